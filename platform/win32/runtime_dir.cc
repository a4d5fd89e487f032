/*
 * Chooses a folder that belongs to the current user and opens files in it for locks, events and
 * the window registry. GetRuntimeDir tries its candidates in order on each call and caches
 * nothing, so a changed environment can change the answer. GetRuntimePath builds a file path from
 * an object name, and OpenUserOnlyFile opens such a path; both pass failure on as an empty string
 * or -1.
 */
#include "win32/runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "webrtc/base/logging.h"

namespace win32 {

namespace {

// <home>/.cache/runtime-<uid>, its parents made user-only when missing; "" without a home.
std::string HomeRuntimeDir() {
  std::string home;
  const char* env = getenv("HOME");
  if (env && env[0] == '/') {
    home = env;
  } else if (struct passwd* pw = getpwuid(getuid())) {
    if (pw->pw_dir && pw->pw_dir[0] == '/') home = pw->pw_dir;
  }
  if (home.empty()) return std::string();
  std::string cache = home + "/.cache";
  // mkdir makes one level only, so the home folder itself must exist. An existing .cache is
  // accepted as it is.
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return cache + "/runtime-" + std::to_string(getuid());
}

}  // namespace

bool EnsureUserOnlyDir(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    LOG_ERRNO(LS_ERROR) << "runtime folder: cannot create " << path;
    return false;
  }
  // lstat does not follow a symbolic link, so a link here fails the folder test below even when it
  // points to a folder.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    LOG_ERRNO(LS_ERROR) << "runtime folder: cannot stat " << path;
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    LOG(LS_ERROR) << "runtime folder: " << path << " is not a folder of this user";
    return false;
  }
  // 077 covers the group and other bits: mode 0755 leaves 055 and is changed to 0700.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    LOG_ERRNO(LS_ERROR) << "runtime folder: cannot make " << path << " user-only";
    return false;
  }
  return true;
}

std::string GetRuntimeDir() {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (xdg && xdg[0] == '/') {
    dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    // $XDG_RUNTIME_DIR is made by the session; only check that it is ours.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return dir;
    LOG(LS_WARNING) << "XDG_RUNTIME_DIR " << dir << " is unusable; using /tmp";
  }
  dir = "/tmp/" + std::to_string(getuid());
  struct stat st;
  // Tested first so that a foreign folder leads to the fallback without an error in the log. A
  // missing folder is not taken; EnsureUserOnlyDir creates it.
  bool taken = lstat(dir.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != getuid());
  if (!taken && EnsureUserOnlyDir(dir)) return dir;
  // Another user may have made /tmp/<uid> first: a folder of our own in our home instead.
  std::string own = HomeRuntimeDir();
  if (!own.empty() && EnsureUserOnlyDir(own)) {
    // exchange returns the old value, so the warning appears once per process although this runs
    // on each call.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) LOG(LS_WARNING) << "runtime folder " << dir << " is not ours; using " << own;
    return own;
  }
  LOG(LS_ERROR) << "no runtime folder of this user: locks, events and the window registry are off";
  return std::string();
}

std::string GetRuntimePath(const std::string& name, const std::string& suffix) {
  if (name.empty()) return std::string();
  std::string dir = GetRuntimeDir();
  if (dir.empty()) return std::string();
  std::string safe;
  // '%' is escaped too, which keeps names distinct: "a/b" becomes "a%2Fb", while "a%2Fb" becomes
  // "a%252Fb". The unsigned type keeps bytes from 0x80 up positive for isalnum and two digits long
  // in the escape.
  for (unsigned char c : name) {
    if (isalnum(c) || c == '.' || c == '_' || c == '-') {
      safe += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      safe += buf;
    }
  }
  // "." and ".." are no object names.
  if (safe == "." || safe == "..") safe = "%2E" + safe.substr(1);
  return dir + "/" + safe + suffix;
}

int OpenUserOnlyFile(const std::string& path) {
  if (path.empty()) return -1;
  // No O_TRUNC: another process may be using the contents. O_CLOEXEC keeps a started program from
  // inheriting the descriptor, and with it a flock that would outlive this process.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_ERRNO(LS_ERROR) << "cannot open " << path;
    return -1;
  }
  struct stat st;
  // Examines the opened descriptor rather than the path, so the file checked is the file used.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    LOG(LS_ERROR) << path << " is not a file of this user";
    close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  return fd;
}

}  // namespace win32
