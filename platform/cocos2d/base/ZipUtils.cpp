/*
 * Reads named entries of a ZIP archive into memory through minizip. Both public lookups take the
 * lock and go through locate(), which moves the handle's current entry; getFileData() then reads
 * from that entry, so finding and reading must stay under one lock.
 */
#include "base/ZipUtils.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <vector>

#include "platform/CCFileUtils.h"

namespace cocos2d {

ZipFile::ZipFile(const std::string& zipFile, const std::string& filter) : _filter(filter) {
  struct stat st;
  // Only a regular file: the reader would wait forever on a FIFO.
  if (zipFile.empty() || stat(zipFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  _zip = unzOpen(zipFile.c_str());
}

ZipFile::~ZipFile() {
  if (_zip) unzClose(static_cast<unzFile>(_zip));
}

bool ZipFile::locate(const std::string& fileName) const {
  if (!_zip || fileName.empty() || fileName.compare(0, _filter.size(), _filter) != 0) return false;
  // minizip takes a C string: a name with an embedded NUL would be cut there and could match a
  // different entry.
  if (fileName.find('\0') != std::string::npos) return false;
  return unzLocateFile(static_cast<unzFile>(_zip), fileName.c_str(), 1) == UNZ_OK;
}

bool ZipFile::fileExists(const std::string& fileName) const {
  std::lock_guard<std::mutex> guard(_lock);
  return locate(fileName);
}

bool ZipFile::getFileData(const std::string& fileName, Data* out, size_t maxBytes) const {
  std::lock_guard<std::mutex> guard(_lock);
  if (!locate(fileName)) return false;
  auto zip = static_cast<unzFile>(_zip);
  if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
  std::vector<unsigned char> bytes;
  unsigned char block[8192];
  int n = 0;
  bool ok = true;
  while ((n = unzReadCurrentFile(zip, block, sizeof(block))) > 0) {
    // Checked before the insert, so bytes never grows past maxBytes; an entry of exactly maxBytes
    // still passes.
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
      ok = false;
      break;
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  // Closing checks the entry's CRC once it was read to its end.
  if (unzCloseCurrentFile(zip) != UNZ_OK || n < 0) ok = false;
  if (ok) out->copy(bytes.data(), bytes.size());
  return ok;
}

}  // namespace cocos2d
