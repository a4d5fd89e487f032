/*
 * Works out paths from the running executable and the user's environment, and reads, creates and
 * replaces files with plain system calls. Per-user roots come from an XDG variable or the home
 * folder, and GetWritablePath joins the data root with the program's base name. It only composes
 * that path; the folder itself comes into being through CreateFolders. An unknown root is passed
 * up as an empty string.
 */
#include "module_path.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "webrtc/base/logging.h"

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
    // insert reports true only for a name not yet in the set, so a variable is named once per
    // process even if its value changes later.
    if (warned.insert(var).second)
      LOG(LS_WARNING) << "ignoring " << var << "=" << v << ": not an absolute path, using HOME" << below_home;
  }
  std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return home + below_home;
}

}  // namespace

std::string GetModuleFilePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

std::string MakeModulePath(const std::string& name) {
  std::string exe = GetModuleFilePath();
  size_t slash = exe.find_last_of('/');
  // The slash stays in the folder: "/opt/app/shell" gives "/opt/app/". An unreadable executable
  // path has no slash and leads to "./", the current folder.
  std::string folder = slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
  return folder + name;
}

char* MakeModulePath(char* buffer, const char* name) {
  std::string path = MakeModulePath(std::string(name ? name : ""));
  // The NUL needs a byte too, so 259 bytes still fit and 260 are refused.
  if (path.size() >= kMaxPathBytes) {
    LOG(LS_ERROR) << "MakeModulePath: path longer than " << kMaxPathBytes - 1 << " bytes: " << path;
    buffer[0] = '\0';
    return buffer;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return buffer;
}

std::string BaseNameFromPath(const std::string& module_path) {
  size_t sep = module_path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? module_path : module_path.substr(sep + 1);
  // "shell.exe" becomes "shell", while "tovel.shell" stays whole because the character four places
  // from its end is 'h'.
  if (name.size() >= 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  return name;
}

std::string GetProgramBaseName() { return BaseNameFromPath(GetModuleFilePath()); }

std::string GetUserConfigRoot() { return XdgOrHome("XDG_CONFIG_HOME", "/.config"); }

std::string GetUserDataRoot() { return XdgOrHome("XDG_DATA_HOME", "/.local/share"); }

std::string GetWritablePath() {
  std::string root = GetUserDataRoot();
  std::string base = GetProgramBaseName();
  if (root.empty() || base.empty()) return std::string();
  return root + "/" + base + "/";
}

bool CreateFolders(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading '/': "/a/b" yields "/a", then the whole "/a/b"
    // once find returns npos.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      LOG(LS_WARNING) << "unable to create folder " << partial << ": " << strerror(errno);
      return false;
    }
  }
  struct stat st;
  // EEXIST above also covers a plain file of that name, so the last word is whether the full path
  // is a folder.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

FileReadResult ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out, std::string* why) {
  out->clear();
  // O_NONBLOCK: opening a FIFO without a writer must not wait.
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = path.empty() ? ENOENT : errno;
    *why = strerror(err);
    return err == ENOENT || err == ENOTDIR ? FileReadResult::kMissing : FileReadResult::kRefused;
  }
  struct stat st;
  // The open descriptor is examined, not the path, so the file checked is the one read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    close(fd);
    return FileReadResult::kRefused;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    *why = "larger than " + std::to_string(max_bytes) + " bytes";
    close(fd);
    return FileReadResult::kRefused;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      close(fd);
      out->clear();
      return FileReadResult::kRefused;
    }
    if (n == 0) break;
    // st_size was only a snapshot; this test holds the bound while the file grows. Exactly
    // max_bytes is still accepted.
    if (out->size() + static_cast<size_t>(n) > max_bytes) {
      *why = "larger than " + std::to_string(max_bytes) + " bytes";
      close(fd);
      out->clear();
      return FileReadResult::kRefused;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return FileReadResult::kRead;
}

namespace {

// The file a path stands for: symbolic links followed, also to a target that does not exist yet.
std::string LinkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = readlink(current.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return current;  // not a link (or nothing there)
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "/a/link" pointing to "b/c" becomes
    // "/a/b/c".
    if (target[0] != '/') {
      size_t slash = current.find_last_of('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = target;
  }
  return current;  // a loop of links: the rename below fails and is logged
}

}  // namespace

bool ReplaceFileContent(const std::string& path, const std::string& data, unsigned new_mode) {
  if (path.empty()) return false;
  std::string target = LinkTarget(path);
  mode_t mode = static_cast<mode_t>(new_mode) & 07777;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      LOG(LS_WARNING) << "not replacing " << target << ": not a regular file";
      return false;
    }
    mode = st.st_mode & 07777;
  }
  // rename works only within one file system, hence the same folder. mkstemp overwrites the X's in
  // place, so tmp then holds the real name.
  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    LOG(LS_WARNING) << "unable to write beside " << target << ": " << strerror(errno);
    return false;
  }
  // mkstemp creates the file with mode 0600; fchmod sets the wanted bits regardless of the umask.
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands first so that the descriptor is released even after an earlier failure.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    LOG(LS_WARNING) << "unable to write " << target << ": " << strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}
