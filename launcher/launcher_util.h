// The launcher's small building blocks: its settings, its log, digests, texts and the
// file and folder operations of the update.
#ifndef LAUNCHER_LAUNCHER_UTIL_H_
#define LAUNCHER_LAUNCHER_UTIL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zip_archive.h"  // SplitByChars

namespace Json {
class Value;
}

class CIni;  // the shell's settings file class, which the launcher's thin one wraps

namespace launcher {

// What the launcher takes from its surroundings. The program fills it once at start (before
// any thread); tests replace parts of it so that clock-driven rules run fast and nothing
// outside their own folders is touched.
struct LauncherEnv {
  // Seconds since 1970.
  std::function<int64_t()> now_seconds;
  // Bytes available to the user on the file system of the path; -1 when unknown.
  std::function<int64_t(const std::string& path)> free_bytes;
  // Local application data ("" = $XDG_DATA_HOME, else ~/.local/share).
  std::string data_root;
  // The launcher's config.ini ("" = beside the launcher).
  std::string config_path;
  // Base URLs of the version service: primary, fallback of the student (and every other)
  // mode, fallback of the teacher mode.
  std::string primary_url;
  std::string student_fallback_url;
  std::string teacher_fallback_url;
  // CA bundle given to libcurl for https ("" = the system's store). Verification stays on.
  std::string ca_file;
  // How long the start of the main program may take to confirm itself.
  int start_wait_ms = 30000;
  // Largest update archive written; a server that sends more (or declares more) fails the
  // download. The free space of the archive's file system bounds it further.
  int64_t max_download_bytes = int64_t{2} << 30;
};
LauncherEnv& Env();
// Env().now_seconds, or the system clock before the environment is filled.
int64_t NowSeconds();
// Fills the defaults, then takes TOVEL_LAUNCHER_VERSION_URL, TOVEL_LAUNCHER_FALLBACK_URL (both
// fallbacks) and TOVEL_LAUNCHER_CA_FILE from the environment when set.
void InitEnvFromProcess();

// One log line to standard output (printf rules, at most 1023 characters, newline added).
void LauncherLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The launcher's thin settings file: one INI file, values of at most 259 characters.
class CIni {
 public:
  CIni();
  virtual ~CIni();
  // A name without '/' and '\' is a file beside the launcher.
  void SetPath(const std::string& name);
  const std::string& path() const { return path_; }
  // Reads the value into |text|. When the file gives no text (missing key or empty value) a
  // non-empty |text| is the default, written to the file; result 0. Otherwise |text| becomes
  // the value and the result is its length.
  int GetString(const std::string& section, const std::string& key, std::string& text);
  bool SetString(const std::string& section, const std::string& key, const std::string& value);

 private:
  std::string path_;
};

// The launcher's config.ini (Env().config_path, else beside the launcher).
CIni& AppConfig();
std::string AppConfigPath();
// [App] key: the leading decimal integer of a non-empty value (0 when it has none); else the
// default, written back.
int GetAppInt(const std::string& key, int def);
std::string GetAppString(const std::string& key, const std::string& def);

// The launcher's folder followed by '/' and |name| ("" name: the folder alone).
std::string LauncherModulePath(const std::string& name);

// Local application data, no trailing '/'; "" when unknown.
std::string LocalDataRoot();
// A single path component: 1 to 255 bytes, not "." or "..", no '/', '\' or NUL.
// JSON text from a server or a file, nested at most 64 deep: false for text that is no
// JSON or nests deeper (never an exception).
bool ParseBoundedJson(const std::string& text, Json::Value* root);

bool IsPlainName(const std::string& name);
// A version text that may name a folder: 1 to 64 of [0-9A-Za-z._-], not "." or "..".
bool IsValidVersion(const std::string& version);
// <local data>/<program>/bin/<sub>; "" when the root is unknown, a name is not plain or the
// path would exceed 259 bytes.
std::string GetVersionDir(const std::string& program, const std::string& sub);
// <local data>/<program>; the only tree the launcher ever deletes in.
std::string InstallRoot(const std::string& program);

bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);
// Makes the folder and its parents; true when it exists afterwards.
bool CreateFolderTree(const std::string& path);

// Lower-case hex MD5 of a regular file's content; false when it cannot be read.
bool FileMd5(const std::string& path, std::string* hex);

std::string ReplaceChars(const std::string& text, const std::string& chars, char replacement);
// Percent-encoding of every byte outside [A-Za-z0-9._~-].
std::string UrlEncode(const std::string& text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// User-visible texts 103 to 116 in the language of LANG (ja, ko, zh_CN, else English).
std::string LoadResourceString(int id);
// printf-style format of a text with one %d.
std::string FormatWithInt(const std::string& text, int value);

}  // namespace launcher

#endif  // LAUNCHER_LAUNCHER_UTIL_H_
