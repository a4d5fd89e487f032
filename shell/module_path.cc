#include "module_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "webrtc/base/logging.h"
#include "win32/module_path.h"

namespace {

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::string();
}

// An XDG variable counts only when it holds an absolute path; a relative one is named once
// in the log and the folder below HOME is used.
std::string XdgOrHome(const char* var, const char* below_home) {
  const char* v = getenv(var);
  if (v && v[0] == '/') return v;
  if (v && *v) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(mutex);
    if (warned.insert(var).second)
      LOG(LS_WARNING) << "ignoring " << var << "=" << v << ": not an absolute path, using HOME" << below_home;
  }
  std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return home + below_home;
}

}  // namespace

std::string MakeModulePath(const std::string& name) {
  std::string folder = win32::GetModuleFolder();
  if (folder.empty()) folder = "./";
  return folder + name;
}

char* MakeModulePath(char* buffer, const char* name) {
  std::string path = MakeModulePath(std::string(name ? name : ""));
  if (path.size() >= kMaxPathBytes) {
    LOG(LS_ERROR) << "MakeModulePath: path longer than " << kMaxPathBytes - 1 << " bytes: " << path;
    buffer[0] = '\0';
    return buffer;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return buffer;
}

std::string GetUserConfigRoot() { return XdgOrHome("XDG_CONFIG_HOME", "/.config"); }

std::string GetUserDataRoot() { return XdgOrHome("XDG_DATA_HOME", "/.local/share"); }

std::string GetWritablePath() {
  std::string root = GetUserDataRoot();
  std::string base = win32::GetModuleBaseName();
  if (root.empty() || base.empty()) return std::string();
  return root + "/" + base + "/";
}

bool CreateFolders(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      LOG(LS_WARNING) << "unable to create folder " << partial << ": " << strerror(errno);
      return false;
    }
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}
