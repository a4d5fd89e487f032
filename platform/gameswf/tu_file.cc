/*
 * Gives access to a file's bytes, whether from a named resource or from a memory buffer. A named
 * resource is opened directly where possible; otherwise its bytes are written to a numbered copy
 * in a temporary folder and that copy is opened. The copy counter is shared by all instances and
 * guarded by a mutex. Reading is bounded by a size limit.
 */
#include "gameswf/tu_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "gameswf/gameswf.h"
#include "platform/CCFileUtils.h"

namespace gameswf {

namespace {
std::mutex& copy_mutex() {
  static std::mutex m;
  return m;
}
int g_copy_counter = 0;
}  // namespace

int tu_file::last_copy_number() {
  std::lock_guard<std::mutex> lock(copy_mutex());
  return g_copy_counter;
}

bool tu_file::open_regular(const std::string& path, const char* mode) {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return false;
  struct stat st;
  // Checks the handle already opened, so the answer concerns the very file that will be read;
  // fopen alone can succeed on a directory.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_error("error: '%s' is not a regular file\n", path.c_str());
    std::fclose(f);
    return false;
  }
  m_file = f;
  m_path = path;
  m_error = false;
  return true;
}

tu_file::tu_file(const char* name, const char* mode) {
  if (!name || !mode) return;
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string full = fu->fullPathForFilename(name);
  cocos2d::Data data = fu->getDataFromFile(full.empty() ? std::string(name) : full);
  if (!full.empty() && open_regular(full, mode)) return;
  if (data.isNull()) return;
  int number;
  {
    std::lock_guard<std::mutex> lock(copy_mutex());
    // Taken under the lock so that two threads never write to the same copy name.
    number = ++g_copy_counter;
  }
  char file_name[64];
  std::snprintf(file_name, sizeof file_name, "%d.swf", number);
  std::string folder = fu->getWritablePath() + "temp/";
  fu->createDirectory(folder);
  std::string copy = folder + file_name;
  // A link planted at the copy's name is replaced, not followed.
  ::unlink(copy.c_str());
  if (FILE* out = std::fopen(copy.c_str(), "wb+")) {
    std::fwrite(data.getBytes(), 1, data.getSize(), out);
    // Closing flushes the bytes before the copy is opened again in the caller's mode.
    std::fclose(out);
  }
  open_regular(copy, mode);
}

tu_file::tu_file(const uint8_t* data, size_t size) : m_memory(data, data + size), m_in_memory(true), m_error(false) {}

tu_file::~tu_file() {
  if (m_file) std::fclose(m_file);
}

bool tu_file::read_all(std::vector<uint8_t>* out) {
  out->clear();
  if (m_error) return false;
  if (m_in_memory) {
    if (m_memory.size() > kMaxFileBytes) return false;
    *out = m_memory;
    return true;
  }
  uint8_t buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, m_file);
    if (n == 0) break;
    // Tested before appending, so out never grows past the limit.
    if (out->size() + n > kMaxFileBytes) {
      log_error("error: '%s' is larger than %zu bytes\n", m_path.c_str(), kMaxFileBytes);
      out->clear();
      return false;
    }
    out->insert(out->end(), buf, buf + n);
  }
  // fread returns 0 both at the end and on failure; only ferror tells them apart.
  return !std::ferror(m_file);
}

}  // namespace gameswf
