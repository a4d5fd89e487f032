// A ZIP archive the engine reads resources from: entries by name, optionally
// only those whose names begin with a filter prefix.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace cocos2d {

class Data;

class ZipFile {
 public:
  // Opens the archive; isOpen() tells whether that worked.
  explicit ZipFile(const std::string& zipFile, const std::string& filter = std::string());
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  bool isOpen() const { return _zip != nullptr; }
  bool fileExists(const std::string& fileName) const;
  // The whole entry; false for a missing entry, a corrupt one or one larger
  // than maxBytes.
  bool getFileData(const std::string& fileName, Data* out, size_t maxBytes = kMaxEntryBytes) const;

  static constexpr size_t kMaxEntryBytes = 256u << 20;

 private:
  bool locate(const std::string& fileName) const;

  void* _zip = nullptr;
  std::string _filter;
  mutable std::mutex _lock;  // the archive handle keeps a current entry
};

}  // namespace cocos2d
