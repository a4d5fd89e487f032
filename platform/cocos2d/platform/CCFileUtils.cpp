/*
 * Finds files through an ordered list of folders and reads, lists, writes and deletes them.
 * Relative names to read go through fullPathForFilename(), where the first folder holding a
 * regular file of that name wins. Writing, deleting and the folder checks skip that list, so a
 * relative path there starts from the working directory. The single instance keeps the search
 * list, the root and the packages without a lock, so they must not be changed while another call
 * is running.
 */
#include "platform/CCFileUtils.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/CCConsole.h"
#include "base/ZipUtils.h"

namespace fs = std::filesystem;

namespace cocos2d {
namespace {

FileUtils* g_fileUtils = nullptr;

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

FileUtils* FileUtils::getInstance() {
  if (!g_fileUtils) g_fileUtils = new FileUtils();
  return g_fileUtils;
}

void FileUtils::destroyInstance() {
  delete g_fileUtils;
  g_fileUtils = nullptr;
}

FileUtils::FileUtils() {
  _defaultResRootPath = getExecutableFolder();
  _searchPaths.push_back(_defaultResRootPath);
}

std::string FileUtils::getExecutableFolder() {
  std::string exe = ExecutablePath();
  size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

std::string FileUtils::getProgramBaseName() {
  std::string name = ExecutablePath();
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // "run.exe" becomes "run", while "tool.x86_64" stays whole. getWritablePath() builds its folder
  // from this name, so renaming the executable changes that folder.
  if (name.size() > 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  return name;
}

bool FileUtils::isAbsolutePath(const std::string& path) const { return !path.empty() && path[0] == '/'; }

// With the root "/opt/game/", "res" becomes "/opt/game/res/" and an empty path becomes the root
// itself. The closing slash lets fullPathForFilename() join folder and name by plain
// concatenation.
std::string FileUtils::normalizeFolder(const std::string& path) const {
  std::string p = Slashes(path);
  if (!isAbsolutePath(p)) p = _defaultResRootPath + p;
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

void FileUtils::setSearchPaths(const std::vector<std::string>& searchPaths) {
  _searchPaths.clear();
  bool hasRoot = false;
  for (const auto& path : searchPaths) {
    std::string folder = normalizeFolder(path);
    hasRoot = hasRoot || folder == _defaultResRootPath;
    _searchPaths.push_back(folder);
  }
  // The program's folder is always searched, last.
  if (!hasRoot) _searchPaths.push_back(_defaultResRootPath);
}

void FileUtils::addSearchPath(const std::string& path, bool front) {
  std::string folder = normalizeFolder(path);
  // A folder already listed keeps its place, even when front asks for the first one.
  for (const auto& existing : _searchPaths)
    if (existing == folder) return;
  if (front)
    _searchPaths.insert(_searchPaths.begin(), folder);
  else
    _searchPaths.push_back(folder);
}

void FileUtils::setDefaultResourceRootPath(const std::string& path) {
  std::string old = _defaultResRootPath;
  std::string root = Slashes(path);
  if (!root.empty() && root.back() != '/') root += '/';
  _defaultResRootPath = root;
  // The entry equal to the old root is swapped where it stands; folders that were built from the
  // old root keep their old paths.
  for (auto& folder : _searchPaths)
    if (folder == old) folder = root;
}

std::string FileUtils::fullPathForFilename(const std::string& filename) const {
  if (filename.empty()) return std::string();
  std::string name = Slashes(filename);
  std::error_code ec;
  if (isAbsolutePath(name)) return fs::is_regular_file(name, ec) ? name : std::string();
  for (const auto& folder : _searchPaths) {
    std::string candidate = folder + name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::string();
}

bool FileUtils::isFileExist(const std::string& filename) const { return !fullPathForFilename(filename).empty(); }

bool FileUtils::isDirectoryExist(const std::string& dirPath) const {
  std::error_code ec;
  return fs::is_directory(Slashes(dirPath), ec);
}

bool FileUtils::createDirectory(const std::string& dirPath) const {
  std::error_code ec;
  std::string p = Slashes(dirPath);
  if (fs::is_directory(p, ec)) return true;
  fs::create_directories(p, ec);
  // Success is judged by looking again, since create_directories() also returns false when another
  // process has just made the folder.
  return fs::is_directory(p, ec);
}

bool FileUtils::removeDirectory(const std::string& dirPath) const {
  std::string p = Slashes(dirPath);
  // A trailing separator would make the path stand for a linked folder's target: without it
  // a link is removed as a link, and links inside are never entered either.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  std::error_code ec;
  // remove_all() reports no error for a path that does not exist, so a missing folder counts as
  // removed.
  fs::remove_all(p, ec);
  return !ec;
}

bool FileUtils::removeFile(const std::string& filepath) const {
  std::error_code ec;
  return fs::remove(Slashes(filepath), ec);
}

std::vector<std::string> FileUtils::listFiles(const std::string& dirPath) const {
  std::vector<std::string> out;
  std::string dir = Slashes(dirPath);
  if (!dir.empty() && !isAbsolutePath(dir)) dir = fullPathForFilename(dir);
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return out;
  if (dir.back() != '/') dir += '/';
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A separate error code keeps one entry of unreadable type from ending the loop; it is listed
    // without a slash.
    std::error_code ec2;
    out.push_back(dir + name + (it->is_directory(ec2) ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

long FileUtils::getFileSize(const std::string& filepath) const {
  std::string full = fullPathForFilename(filepath);
  std::error_code ec;
  auto size = full.empty() ? 0 : fs::file_size(full, ec);
  return full.empty() || ec ? -1 : static_cast<long>(size);
}

std::string FileUtils::getFileExtension(const std::string& filePath) const {
  std::string name = Slashes(filePath);
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext;
}

Data FileUtils::getDataFromFile(const std::string& filename) const {
  Data data;
  std::string full = fullPathForFilename(filename);
  // The packages are asked only here, so a file on disk hides a packaged one of the same name. An
  // empty Data can mean not found, refused, unreadable or simply an empty file.
  if (full.empty()) {
    std::string name = Slashes(filename);
    for (const auto& zip : _zipPackages)
      if (zip->getFileData(name, &data)) break;
    return data;
  }
  std::error_code ec;
  // Only regular files, bounded: a FIFO or device would never end.
  if (!fs::is_regular_file(full, ec) || fs::file_size(full, ec) > kMaxFileBytes || ec) {
    log("getDataFromFile: %s is no regular file of at most %zu bytes", full.c_str(), kMaxFileBytes);
    return data;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) return data;
  data.buffer().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return data;
}

bool FileUtils::addZipPackage(std::shared_ptr<ZipFile> zip) {
  if (!zip || !zip->isOpen()) return false;
  _zipPackages.push_back(std::move(zip));
  return true;
}

std::string FileUtils::getStringFromFile(const std::string& filename) const {
  Data data = getDataFromFile(filename);
  return std::string(reinterpret_cast<const char*>(data.getBytes()), data.getSize());
}

bool FileUtils::writeDataToFile(const Data& data, const std::string& fullPath) const {
  std::string target = Slashes(fullPath);
  // Write through links to what they name, so the link stays a link.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) break;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    // A relative link counts from its own folder: "/a/cfg" pointing to "../b/cfg" gives
    // "/a/../b/cfg". The hop limit ends a circle of links.
    target = (next.is_absolute() ? next : fs::path(target).parent_path() / next).string();
  }
  mode_t mode = 0666;  // less the umask, for a new file
  struct stat st;
  bool existing = stat(target.c_str(), &st) == 0;
  // Renaming over a FIFO or device would replace it with a plain file, so anything but a regular
  // file is refused.
  if (existing && !S_ISREG(st.st_mode)) {
    log("FileUtils: not writing %s: not a regular file", target.c_str());
    return false;
  }
  static std::atomic<unsigned> counter{0};
  // The temporary file sits in the target's own folder because rename() cannot cross filesystems.
  // Process id and counter keep parallel writers apart, and O_EXCL makes open() fail rather than
  // reuse a file that is already there.
  std::string temp = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    log("FileUtils: cannot write beside %s: %s", target.c_str(), strerror(errno));
    return false;
  }
  // The umask has trimmed the mode given to open(), so the old permissions are set outright; the
  // mask drops the file type bits, turning 0100640 into 0640.
  bool ok = !existing || fchmod(fd, st.st_mode & 07777) == 0;
  const unsigned char* bytes = data.getBytes();
  size_t done = 0;
  // write() may take only part of the bytes, so done moves on by what was taken. A return of 0
  // counts as failure, which keeps the loop from spinning. Empty data skips the loop and gives an
  // empty file.
  while (ok && done < data.getSize()) {
    ssize_t n = write(fd, bytes + done, data.getSize() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close() stands first in the expression so that the descriptor is closed even after a failed
  // write; it can also report a late write error itself.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    log("FileUtils: cannot write %s: %s", target.c_str(), strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool FileUtils::writeStringToFile(const std::string& text, const std::string& fullPath) const {
  return writeDataToFile(Data(reinterpret_cast<const unsigned char*>(text.data()), text.size()), fullPath);
}

std::string FileUtils::getWritablePath() const {
  if (!_writablePath.empty()) return _writablePath;
  std::string base;
  // A relative XDG_DATA_HOME is passed over in favour of HOME. An empty result, from missing
  // variables or a folder that could not be created, is not remembered, so a later call tries
  // again.
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return std::string();
  }
  std::string path = base + "/" + getProgramBaseName() + "/";
  if (!createDirectory(path)) {
    log("FileUtils: cannot create the writable folder %s", path.c_str());
    return std::string();
  }
  _writablePath = path;
  return _writablePath;
}

// An empty path drops the current setting, and getWritablePath() then works the folder out from
// the environment again.
void FileUtils::setWritablePath(const std::string& path) {
  std::string p = Slashes(path);
  if (!p.empty() && p.back() != '/') p += '/';
  _writablePath = p;
}

}  // namespace cocos2d
