/*
 * Decides whether a path may be used as a recording's target or source. Both checks resolve links
 * and ".." through the file system and compare the result with the record folders, which
 * SetRecordFolders replaces as a whole. They work on a copy of that list, so the mutex is not held
 * during file system calls. While the list is empty, file targets are refused; what can still pass
 * are the bare words, the bare ".flv" and rtmp URLs, where the rule permits them.
 */
#include "tovel_rtc/record/record_path.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "webrtc/base/logging.h"

namespace tovel_rtc {

// Extensions must be given in lower case with their dot, since CheckRecordTarget lowers only the
// path's side before comparing.
const RecordTargetRule kMicRecordTarget{{".wav", ".mp3"}, false, true, false};
const RecordTargetRule kCaptureTarget{{".flv", ".mp4", ".m3u8"}, true, false, true};
const RecordTargetRule kMp3FileTarget{{".mp3"}, false, false, false};
const RecordTargetRule kRecognizerCopyTarget{{".wav", ".mp3", ".pcm", ".raw"}, false, false, false};

namespace {

// The platform's path buffers hold 260 characters with the terminator.
constexpr size_t kMaxTargetPath = 259;

// Guards g_folders.
std::mutex g_mutex;
std::vector<std::string> g_folders;

// Returns an empty string when the path does not exist or cannot be resolved; callers treat that
// as a refusal or skip the folder.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool Inside(const std::string& resolved, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    const std::string real = Resolve(folder);
    if (real.empty()) continue;
    if (resolved == real) return true;
    // The added slash keeps "/rec" from matching "/recordings". The root already ends in one, and
    // "//" would match nothing.
    const std::string prefix = real == "/" ? real : real + "/";
    if (resolved.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Returns false in every case, so that a check can log and refuse in one statement.
bool Refuse(const char* path, const char* why) {
  LOG(LS_WARNING) << "refused record target " << (path ? path : "(null)") << ": " << why;
  return false;
}

// rtmp://host[:port]/app[/stream...], nothing blank or unprintable.
bool WellFormedRtmp(const std::string& url) {
  if (url.size() < 7 || strncasecmp(url.c_str(), "rtmp://", 7) != 0) return false;
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7F) return false;
  const size_t slash = url.find('/', 7);
  if (slash == std::string::npos || slash + 1 >= url.size()) return false;
  std::string host = url.substr(7, slash - 7);
  const size_t colon = host.rfind(':');
  // A host with "]" is a bracketed IPv6 address, whose own colons would be mistaken for a port.
  if (colon != std::string::npos && host.find(']') == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    // Length and digits are tested first, so std::stoi gets a number it can convert; 99999 passes
    // those tests and fails the range.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535)
      return false;
    host = host.substr(0, colon);
  }
  if (host.empty() || host.find('@') != std::string::npos) return false;
  return true;
}

}  // namespace

void SetRecordFolders(const std::vector<std::string>& folders) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folders.clear();
  for (const std::string& f : folders)
    if (!f.empty()) g_folders.push_back(f);
  for (const std::string& f : g_folders) LOG(LS_INFO) << "record folder " << f;
}

std::vector<std::string> GetRecordFolders() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_folders;
}

bool CheckRecordTarget(const char* path, const RecordTargetRule& rule) {
  if (!path || !*path) return Refuse(path, "empty");
  const std::string text = path;
  // The URL is decided here, as the file rules below would refuse anything with "://".
  if (rule.rtmp && strncasecmp(path, "rtmp://", 7) == 0)
    return WellFormedRtmp(text) ? true : Refuse(path, "not a well-formed rtmp URL");
  if (rule.bare_words && (strcasecmp(path, "mp3") == 0 || strcasecmp(path, "wav") == 0)) return true;
  if (rule.bare_flv && text == ".flv") return true;
  if (text.size() > kMaxTargetPath) return Refuse(path, "too long");
  if (text.find("://") != std::string::npos) return Refuse(path, "not a file");
  std::string norm = text;
  std::replace(norm.begin(), norm.end(), '\\', '/');
  const size_t slash = norm.rfind('/');
  const std::string name = slash == std::string::npos ? norm : norm.substr(slash + 1);
  // "a.wav" gives ".", "/a.wav" gives "/" and "/rec/a.wav" gives "/rec".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : norm.substr(0, slash));
  if (name.empty() || name == "." || name == "..") return Refuse(path, "no file name");
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  bool known = false;
  for (const char* e : rule.extensions) known = known || ext == e;
  if (!known) return Refuse(path, "extension not written by this operation");
  // Only the folder is resolved, because the file itself may not exist yet and realpath would then
  // fail.
  const std::string real_folder = Resolve(folder);
  if (real_folder.empty()) return Refuse(path, "no such folder");
  const std::vector<std::string> allowed = GetRecordFolders();
  if (!Inside(real_folder, allowed)) return Refuse(path, "outside the record folders");
  const std::string full = (real_folder == "/" ? "" : real_folder) + "/" + name;
  struct stat st;
  // lstat reports a link as a link. A name that does not exist yet passes.
  if (lstat(full.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Writing follows the link: its target must be allowed as well.
      const std::string target = Resolve(full);
      // A link whose target does not exist resolves to nothing and is refused too.
      if (target.empty() || !Inside(target, allowed)) return Refuse(path, "a link to outside the record folders");
      // stat follows the link, so st now describes the target.
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(path, "not a regular file");
    } else if (!S_ISREG(st.st_mode)) {
      return Refuse(path, "not a regular file");
    }
  }
  return true;
}

// A source must already exist, so the whole path is resolved, final link included, and the type
// test and the folder test both apply to the real file. `folder` selects whether a directory or a
// regular file is wanted.
bool CheckRecordSource(const char* path, const std::vector<std::string>& extra_folders, bool folder) {
  if (!path || !*path) return Refuse(path, "empty");
  if (strstr(path, "://")) return Refuse(path, "not a file");
  std::string norm = path;
  std::replace(norm.begin(), norm.end(), '\\', '/');
  const std::string real = Resolve(norm);
  struct stat st;
  if (real.empty() || stat(real.c_str(), &st) != 0) return Refuse(path, "no such file");
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Refuse(path, folder ? "not a folder" : "not a regular file");
  std::vector<std::string> allowed = GetRecordFolders();
  // Added to the local copy, so the extra folders count for this call only.
  allowed.insert(allowed.end(), extra_folders.begin(), extra_folders.end());
  if (!Inside(real, allowed)) return Refuse(path, "outside the allowed folders");
  return true;
}

}  // namespace tovel_rtc
