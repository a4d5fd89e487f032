#ifndef WEBRTC_BASE_FILEUTILS_H_
#define WEBRTC_BASE_FILEUTILS_H_

#include <ctime>
#include <string>

#include "webrtc/base/pathutils.h"

namespace rtc {

enum FileTimeType { FTT_CREATED, FTT_MODIFIED, FTT_ACCESSED };

// File-system helpers. Failures log a warning and return false.
class Filesystem {
 public:
  // Creates the folder and its missing parents (the whole path names the
  // folder, with or without a trailing '/').
  static bool CreateFolder(const Pathname& path);
  static bool IsFolder(const Pathname& path);
  static bool IsFile(const Pathname& path);
  static bool IsAbsent(const Pathname& path);

  static bool DeleteFile(const Pathname& filename);
  static bool DeleteEmptyFolder(const Pathname& folder);
  static bool DeleteFolderContents(const Pathname& folder);
  static bool DeleteFolderAndContents(const Pathname& folder);
  // Deletes the file or the folder with its contents.
  static bool CleanAndDeleteFolder(const Pathname& folder) { return DeleteFolderAndContents(folder); }

  // Copies a file (the target is replaced) or, for a folder, its whole tree.
  static bool CopyFile(const Pathname& old_path, const Pathname& new_path);
  static bool CopyFolder(const Pathname& old_path, const Pathname& new_path);
  static bool MoveFile(const Pathname& old_path, const Pathname& new_path);

  static bool GetFileSize(const Pathname& path, size_t* size);
  static bool GetFileTime(const Pathname& path, FileTimeType which, time_t* time);

  // The running program (/proc/self/exe).
  static bool GetAppPathname(Pathname* path);
  // The per-user application-data folder: per_user: $XDG_CONFIG_HOME (else
  // ~/.config); otherwise the local data folder $XDG_DATA_HOME (else
  // ~/.local/share); then the organization and application names when set,
  // e.g. "~/.config/tovel.shell/". Created (user-only) when missing.
  static bool GetAppDataFolder(Pathname* path, bool per_user);
  // $TMPDIR or /tmp, plus the application name; `append` adds a folder.
  static bool GetTemporaryFolder(Pathname& path, bool create, const std::string* append);
  static bool GetWorkingDirectory(Pathname* path);

  static void SetOrganizationName(const std::string& organization);
  static void GetOrganizationName(std::string* organization);
  static void SetApplicationName(const std::string& application);
  static void GetApplicationName(std::string* application);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_FILEUTILS_H_
