// Archives built at test time with minizip's writer, which stores any entry
// name as given (hostile ones included).
#pragma once

#include <minizip/zip.h>

#include <string>
#include <utility>
#include <vector>

namespace cocos_test {

// (name, content) entries; a name ending with '/' is a folder entry.
inline bool MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  bool ok = true;
  for (const auto& [name, content] : entries) {
    ok = ok && zipOpenNewFileInZip(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace cocos_test
