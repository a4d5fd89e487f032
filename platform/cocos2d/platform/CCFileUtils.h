// File access of the engine: search paths for resources and scripts, the
// per-user writable folder, and small whole-file reads and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cocos2d {

// A block of bytes read from a file.
class Data {
 public:
  Data() = default;
  Data(const unsigned char* bytes, size_t size) : _bytes(bytes, bytes + size) {}
  const unsigned char* getBytes() const { return _bytes.data(); }
  size_t getSize() const { return _bytes.size(); }
  bool isNull() const { return _bytes.empty(); }
  void copy(const unsigned char* bytes, size_t size) { _bytes.assign(bytes, bytes + size); }
  void clear() { _bytes.clear(); }
  std::vector<unsigned char>& buffer() { return _bytes; }

 private:
  std::vector<unsigned char> _bytes;
};

class ZipFile;

class FileUtils {
 public:
  static FileUtils* getInstance();
  static void destroyInstance();

  // The full path of a file: an absolute path that exists is returned as it
  // is; a relative one is looked up in each search path in order. Empty when
  // the file is found nowhere.
  std::string fullPathForFilename(const std::string& filename) const;
  bool isFileExist(const std::string& filename) const;
  bool isAbsolutePath(const std::string& path) const;
  bool isDirectoryExist(const std::string& dirPath) const;
  bool createDirectory(const std::string& dirPath) const;  // with missing parents
  bool removeDirectory(const std::string& dirPath) const;  // with its content; links are not followed
  bool removeFile(const std::string& filepath) const;
  long getFileSize(const std::string& filepath) const;
  // Full paths of a folder's entries (folders end with '/'), sorted; empty when
  // the folder cannot be read.
  std::vector<std::string> listFiles(const std::string& dirPath) const;
  std::string getFileExtension(const std::string& filePath) const;

  std::string getStringFromFile(const std::string& filename) const;
  // Whole regular files up to kMaxFileBytes; a name found in no search path is
  // then looked up in the ZIP packages, in the order they were added.
  Data getDataFromFile(const std::string& filename) const;
  static constexpr size_t kMaxFileBytes = 512u << 20;
  // Adds an open archive to the ZIP packages; false for one that is not open.
  bool addZipPackage(std::shared_ptr<ZipFile> zip);
  // Written beside the file and renamed over it once complete: a failed
  // write leaves an existing file as it was. A link is followed and kept,
  // and an existing file keeps its mode. False (logged) on failure.
  bool writeStringToFile(const std::string& text, const std::string& fullPath) const;
  bool writeDataToFile(const Data& data, const std::string& fullPath) const;

  // Search paths end with '/'; relative ones are taken from the default
  // resource root (the program's folder). '\' is accepted for '/'.
  void setSearchPaths(const std::vector<std::string>& searchPaths);
  void addSearchPath(const std::string& path, bool front = false);
  const std::vector<std::string>& getSearchPaths() const { return _searchPaths; }
  void setDefaultResourceRootPath(const std::string& path);
  const std::string& getDefaultResourceRootPath() const { return _defaultResRootPath; }

  // <XDG_DATA_HOME or ~/.local/share>/<program base name>/, created on first
  // use; setWritablePath replaces it.
  std::string getWritablePath() const;
  void setWritablePath(const std::string& path);

  // The running program's folder (ending with '/') and base name (file name
  // without a final four-character extension such as ".exe").
  static std::string getExecutableFolder();
  static std::string getProgramBaseName();

 private:
  FileUtils();
  std::string normalizeFolder(const std::string& path) const;

  std::vector<std::string> _searchPaths;
  std::string _defaultResRootPath;
  mutable std::string _writablePath;
  std::vector<std::shared_ptr<ZipFile>> _zipPackages;
};

}  // namespace cocos2d
