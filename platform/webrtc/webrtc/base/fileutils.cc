/*
 * Implements the file-system helpers on POSIX calls, turning a Pathname into a plain string first.
 * Folder creation goes through MakeDirs, and copying a file through CopyRegularFile; the folder
 * versions of copy and delete recurse over directory entries. The well-known folders are built
 * from environment variables plus the organization and application names, which are process-wide
 * state behind one mutex. Set those names before asking for a folder, since an empty name is left
 * out of the path.
 */
#include "webrtc/base/fileutils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "webrtc/base/logging.h"

namespace rtc {

namespace {

// Created on first use and never deleted, like the two names below, so they stay usable while
// other static objects are being destroyed at exit.
std::mutex& NamesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& OrganizationName() {
  static std::string* s = new std::string;
  return *s;
}
std::string& ApplicationName() {
  static std::string* s = new std::string;
  return *s;
}

// The path without a trailing '/' (except for the root).
std::string Plain(const Pathname& path) {
  std::string p = path.pathname();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Creates the path one level at a time. The mode is narrowed by the umask and applies only to
// folders made here; existing ones keep their permissions.
bool MakeDirs(const std::string& folder, mode_t mode) {
  if (folder.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading '/': "/a/b" yields "/a", then "/a/b" when find
    // returns npos, which also ends the loop.
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    struct stat st;
    if (stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        LOG(LS_WARNING) << "CreateFolder: " << partial << " is not a folder";
        return false;
      }
      continue;
    }
    // EEXIST means that someone else created the name after the stat above, which counts as
    // success.
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      LOG_ERRNO(LS_WARNING) << "CreateFolder: mkdir " << partial;
      return false;
    }
  }
  return true;
}

// Copies into a temporary file in the target's folder and renames it over the target at the end.
// Staying in one folder keeps the rename on one file system, where it replaces the target in a
// single step.
bool CopyRegularFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    LOG_ERRNO(LS_WARNING) << "CopyFile: open " << from;
    return false;
  }
  struct stat st;
  fstat(in, &st);
  // Write beside the target first so that a failed copy leaves it intact.
  std::string tmp = to + ".copy-tmp";
  // Only the permission bits of the source are passed on, and the umask still applies to them.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    LOG_ERRNO(LS_WARNING) << "CopyFile: create " << tmp;
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    // A signal arrived before any data was read; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take less than it was given: if 40000 of 65536 bytes are accepted, the next round
    // sends the remaining 25536.
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  close(in);
  // Some file systems report a failed write only at close, so this has to be checked before the
  // rename makes the copy visible.
  if (close(out) != 0) ok = false;
  if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
  if (!ok) {
    LOG_ERRNO(LS_WARNING) << "CopyFile: " << from << " -> " << to;
    unlink(tmp.c_str());
  }
  return ok;
}

// Uses the variable only when it holds an absolute path. With XDG_CONFIG_HOME unset and HOME
// "/home/u" the result is "/home/u/.config"; without HOME it is "/tmp/.config".
std::string EnvFolder(const char* var, const char* fallback_below_home) {
  const char* value = getenv(var);
  if (value && value[0] == '/') return value;
  const char* home = getenv("HOME");
  std::string base = (home && home[0]) ? home : "/tmp";
  return base + "/" + fallback_below_home;
}

}  // namespace

bool Filesystem::CreateFolder(const Pathname& path) { return MakeDirs(Plain(path), 0755); }

bool Filesystem::IsFolder(const Pathname& path) {
  struct stat st;
  return stat(Plain(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Filesystem::IsFile(const Pathname& path) {
  struct stat st;
  return stat(Plain(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Not the opposite of IsFile: when stat fails for another reason, such as a denied permission,
// both return false. A link whose target is missing counts as absent, because stat follows links.
bool Filesystem::IsAbsent(const Pathname& path) {
  struct stat st;
  return stat(Plain(path).c_str(), &st) != 0 && errno == ENOENT;
}

// A file that does not exist is a failure here too, since unlink reports it.
bool Filesystem::DeleteFile(const Pathname& filename) {
  if (IsFolder(filename)) {
    LOG(LS_WARNING) << "DeleteFile: " << filename.pathname() << " is a folder";
    return false;
  }
  if (unlink(Plain(filename).c_str()) != 0) {
    LOG_ERRNO(LS_WARNING) << "DeleteFile: " << filename.pathname();
    return false;
  }
  return true;
}

bool Filesystem::DeleteEmptyFolder(const Pathname& folder) {
  if (rmdir(Plain(folder).c_str()) != 0) {
    LOG_ERRNO(LS_WARNING) << "DeleteEmptyFolder: " << folder.pathname();
    return false;
  }
  return true;
}

// Carries on after an entry that cannot be deleted, so as much as possible is removed, and reports
// the failure at the end.
bool Filesystem::DeleteFolderContents(const Pathname& folder) {
  std::string dir = Plain(folder);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    LOG_ERRNO(LS_WARNING) << "DeleteFolderContents: " << dir;
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string child = dir + "/" + e->d_name;
    struct stat st;
    // lstat: a link to a folder is removed, never followed.
    if (lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Unlike &&, the &= operator does not short-circuit, so this subfolder is emptied even if an
      // earlier entry failed.
      ok &= DeleteFolderAndContents(Pathname(child + "/"));
    } else if (unlink(child.c_str()) != 0) {
      LOG_ERRNO(LS_WARNING) << "DeleteFolderContents: " << child;
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

bool Filesystem::DeleteFolderAndContents(const Pathname& folder) {
  // rmdir works only on an empty folder, so it is tried only after the contents are gone.
  return DeleteFolderContents(folder) && DeleteEmptyFolder(folder);
}

bool Filesystem::CopyFile(const Pathname& old_path, const Pathname& new_path) {
  if (IsFolder(old_path)) return CopyFolder(old_path, new_path);
  return CopyRegularFile(Plain(old_path), Plain(new_path));
}

// Merges into a target that already exists: files of the same name are replaced and other files
// there stay. An entry that fails does not stop the rest, but makes the result false.
bool Filesystem::CopyFolder(const Pathname& old_path, const Pathname& new_path) {
  std::string from = Plain(old_path), to = Plain(new_path);
  if (!MakeDirs(to, 0755)) return false;
  DIR* d = opendir(from.c_str());
  if (!d) {
    LOG_ERRNO(LS_WARNING) << "CopyFolder: " << from;
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string child = from + "/" + e->d_name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok &= CopyFolder(Pathname(child + "/"), Pathname(to + "/" + e->d_name + "/"));
    } else if (S_ISREG(st.st_mode)) {
      ok &= CopyRegularFile(child, to + "/" + e->d_name);
    }
  }
  closedir(d);
  return ok;
}

bool Filesystem::MoveFile(const Pathname& old_path, const Pathname& new_path) {
  if (rename(Plain(old_path).c_str(), Plain(new_path).c_str()) == 0) return true;
  // rename cannot cross file systems and says so with EXDEV; only then is the source copied, and
  // it is deleted only if the copy reported success. errno is tested first, before another call
  // can change it.
  if (errno == EXDEV && CopyFile(old_path, new_path)) {
    return IsFolder(old_path) ? DeleteFolderAndContents(old_path) : DeleteFile(old_path);
  }
  LOG_ERRNO(LS_WARNING) << "MoveFile: " << old_path.pathname() << " -> " << new_path.pathname();
  return false;
}

// On failure *size keeps its old value.
bool Filesystem::GetFileSize(const Pathname& path, size_t* size) {
  struct stat st;
  if (stat(Plain(path).c_str(), &st) != 0) return false;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

bool Filesystem::GetFileTime(const Pathname& path, FileTimeType which, time_t* time) {
  struct stat st;
  if (stat(Plain(path).c_str(), &st) != 0) return false;
  switch (which) {
    case FTT_CREATED:
      *time = st.st_ctime;
      break;
    case FTT_MODIFIED:
      *time = st.st_mtime;
      break;
    case FTT_ACCESSED:
      *time = st.st_atime;
      break;
  }
  return true;
}

bool Filesystem::GetAppPathname(Pathname* path) {
  char buf[4096];
  // readlink adds no terminator. Asking for at most 4095 bytes leaves room for the '\0' stored at
  // buf[n] below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    LOG_ERRNO(LS_ERROR) << "GetAppPathname: readlink /proc/self/exe";
    return false;
  }
  buf[n] = '\0';
  path->SetPathname(buf);
  return true;
}

// For per_user with HOME "/home/u", XDG_CONFIG_HOME unset and only the application name "app" set,
// the folder is "app" below "/home/u/.config". The path is filled in even when creating the folder
// fails.
bool Filesystem::GetAppDataFolder(Pathname* path, bool per_user) {
  std::string base = per_user ? EnvFolder("XDG_CONFIG_HOME", ".config") : EnvFolder("XDG_DATA_HOME", ".local/share");
  path->SetPathname(base + "/", "");
  std::string organization, application;
  GetOrganizationName(&organization);
  GetApplicationName(&application);
  if (!organization.empty()) path->AppendFolder(organization);
  if (!application.empty()) path->AppendFolder(application);
  return MakeDirs(Plain(*path), 0700);
}

// Ignores a TMPDIR that is not absolute. Without create the path is only composed and the result
// is true, whether or not the folder exists.
bool Filesystem::GetTemporaryFolder(Pathname& path, bool create, const std::string* append) {
  const char* tmp = getenv("TMPDIR");
  path.SetPathname(std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/", "");
  std::string application;
  GetApplicationName(&application);
  if (!application.empty()) path.AppendFolder(application);
  if (append) path.AppendFolder(*append);
  return !create || MakeDirs(Plain(path), 0700);
}

bool Filesystem::GetWorkingDirectory(Pathname* path) {
  char buf[4096];
  // getcwd fails when the path does not fit the buffer or the folder has been removed; *path is
  // then left unchanged.
  if (!getcwd(buf, sizeof(buf))) return false;
  path->SetPathname(std::string(buf) + "/", "");
  return true;
}

void Filesystem::SetOrganizationName(const std::string& organization) {
  std::lock_guard<std::mutex> lock(NamesMutex());
  OrganizationName() = organization;
}

// Copies the name out under the lock, so the caller's string is unaffected by a later Set call.
void Filesystem::GetOrganizationName(std::string* organization) {
  std::lock_guard<std::mutex> lock(NamesMutex());
  *organization = OrganizationName();
}

void Filesystem::SetApplicationName(const std::string& application) {
  std::lock_guard<std::mutex> lock(NamesMutex());
  ApplicationName() = application;
}

void Filesystem::GetApplicationName(std::string* application) {
  std::lock_guard<std::mutex> lock(NamesMutex());
  *application = ApplicationName();
}

}  // namespace rtc
