/*
 * Packs the log folder into a ZIP archive and posts it to the configured address, one upload at a
 * time. UploadLogArchive claims a process-wide busy flag, then chooses a name, packs, posts and
 * deletes the archive in that order, and stops at the first step that fails. The setters may be
 * called from other threads: address, CA file and user id source share one mutex, and an upload
 * copies what it needs before slow work starts. A failed post leaves the archive on disk, a failed
 * packing does not.
 */
#include "log_upload.h"

#include <curl/curl.h>
#include <dirent.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "client_mode.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "multipart_post.h"
#include "safe_file_name.h"
#include "webrtc/base/json.h"
#include "webrtc/base/logging.h"

#ifndef TOVEL_LOG_UPLOAD_URL
#define TOVEL_LOG_UPLOAD_URL ""
#endif

namespace {

constexpr char kTag[] = "log_upload";
constexpr size_t kMaxLoggedAnswer = 511;

// Claimed with exchange, so of two simultaneous calls just one sees false and goes on.
std::atomic<bool> g_busy{false};

struct Settings {
  std::mutex mutex;
  std::string url = TOVEL_LOG_UPLOAD_URL;
  std::string ca_file;
  std::function<bool(std::string*)> user_id;
};

Settings& GetSettings() {
  static Settings* settings = new Settings;  // used by upload threads until the process ends
  return *settings;
}

// Clears the busy flag on every way out of an upload.
struct BusyGuard {
  ~BusyGuard() { g_busy.store(false); }
};

std::string RoomUserId() {
  std::function<bool(std::string*)> source;
  {
    Settings& s = GetSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied under the lock but called after it is released: the source takes its own lock, and
    // holding both could deadlock or stall the setters.
    source = s.user_id;
  }
  std::string id;
  if (!source || !source(&id)) id.clear();
  return id;
}

// An archive kept by a failed upload in the same second is not overwritten: the new one gets
// "-2", "-3", ... before ".zip".
std::string UnusedName(const std::string& archive) {
  struct stat st {};
  // lstat also sees a dangling link, so a name taken by one counts as used.
  if (archive.empty() || lstat(archive.c_str(), &st) != 0) return archive;
  // Drops the four characters of ".zip", which MakeLogArchiveName puts on every non-empty name.
  std::string stem = archive.substr(0, archive.size() - 4);
  for (int n = 2; n < 1000; ++n) {
    std::string name = stem + "-" + std::to_string(n) + ".zip";
    if (lstat(name.c_str(), &st) != 0) return name;
  }
  // With all the numbers taken, the empty name makes ZipLogFolder refuse, and the upload ends as
  // kLogUploadNoArchive.
  return std::string();
}

}  // namespace

void SetLogUploadUrl(const std::string& url) {
  Settings& s = GetSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.url = url;
}

void SetLogUploadCaFile(const std::string& path) {
  Settings& s = GetSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ca_file = path;
}

void SetLogUploadUserIdSource(std::function<bool(std::string*)> source) {
  Settings& s = GetSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.user_id = std::move(source);
}

int UploadLogArchive() {
  if (g_busy.exchange(true)) {
    LogTagged(kTag, "skip second upload log request for already has one");
    return kLogUploadBusy;
  }
  // Created only after the flag was won; before the check, a refused call would clear the flag of
  // the upload still running.
  BusyGuard guard;
  std::string archive = UnusedName(MakeLogArchiveName());
  if (!ZipLogFolder(archive)) return kLogUploadNoArchive;
  if (!PostLogArchive(archive)) return kLogUploadPostFailed;
  // The post has already succeeded, so a failed delete is only logged and the result stays
  // kLogUploadOk.
  if (unlink(archive.c_str()) != 0) LOG(LS_WARNING) << "log archive " << archive << " could not be deleted";
  return kLogUploadOk;
}

std::string MakeLogArchiveName() {
  std::string writable = GetWritablePath();
  if (writable.empty()) return std::string();
  std::string user = RoomUserId();
  // The name stored on disk serves only when the room configuration gives no id.
  if (user.empty()) user = ReadStoredUserName(writable);
  // The id comes from pages and scripts: it must not add folders or hidden names to the path.
  user = SafeFileName(user, "");
  std::string name = writable + GetClientModeName();
  if (!user.empty()) name += "." + user;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  // 5 March, 14:07:09 local time becomes "_03-05_140709". The resolution is one second, which is
  // why UnusedName is needed.
  strftime(stamp, sizeof(stamp), "_%m-%d_%H%M%S", &local);
  return name + stamp + ".zip";
}

std::string ReadStoredUserName(const std::string& writable) {
  std::string data, why;
  FileReadResult read = ReadRegularFile(writable + "userdata", kMaxSettingsFileBytes, &data, &why);
  // No userdata file is a normal state and passes silently; a file that exists but is refused is
  // logged.
  if (read == FileReadResult::kMissing) return std::string();
  if (read == FileReadResult::kRefused) {
    LOG(LS_WARNING) << "userdata not read: " << why;
    return std::string();
  }
  rtc::JsonReadOptions options;
  options.allow_comments = true;
  options.max_depth = 64;
  Json::Value root;
  std::string errors;
  if (!rtc::ParseJson(data, &root, &errors, "userdata", options) || !root.isObject()) {
    LOG(LS_WARNING) << "userdata is not a JSON object: " << errors;
    return std::string();
  }
  const Json::Value* name = root.find("username", "username" + 8);
  if (name && name->isString()) return name->asString();
  // Reached also when "username" exists but is not a string.
  const Json::Value* info = root.find("userInfo", "userInfo" + 8);
  if (info && info->isObject()) {
    name = info->find("username", "username" + 8);
    if (name && name->isString()) return name->asString();
  }
  return std::string();
}

// Recurses with the same root_length, so nested entries keep their subfolder: with root "/a/log/"
// (7 bytes), "/a/log/x/f" is stored as "x/f". A failed entry turns the result false but the walk
// goes on with the rest.
bool ZipFolder(launcher::ZipArchive& zip, const std::string& folder, size_t root_length) {
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  DIR* d = opendir(dir.c_str());
  if (!d) {
    LOG(LS_ERROR) << "log folder " << dir << " cannot be read";
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // ".", ".." and hidden files stay out
    std::string path = dir + name;
    std::string entry = path.size() > root_length ? path.substr(root_length) : name;
    struct stat st {};
    // lstat describes a link itself, so links match neither the folder nor the file branch and are
    // skipped; this also keeps the recursion out of link cycles.
    if (lstat(path.c_str(), &st) != 0) {
      LOG(LS_ERROR) << "log file " << path << " vanished while packing";
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      if (!zip.AddFolder(entry) || !ZipFolder(zip, path, root_length)) ok = false;
    } else if (S_ISREG(st.st_mode)) {
      if (!zip.AddFile(entry, path)) {
        LOG(LS_ERROR) << "log file " << path << " could not be added to the archive";
        ok = false;
      }
    } else {
      LOG(LS_INFO) << "log archive skips " << path << " (not a regular file or folder)";
    }
  }
  closedir(d);
  return ok;
}

// All or nothing: one file that cannot be added fails the whole archive, which is then deleted.
bool ZipLogFolder(const std::string& archive) {
  std::string folder = GetLogFolder();
  if (folder.empty()) {
    LogTagged(kTag, "no log folder: logging was never set up");
    return false;
  }
  if (archive.empty()) {
    LogTagged(kTag, "no writable folder for the log archive");
    return false;
  }
  // The current file is closed and complete before it is packed.
  LogViewStream::GetInstance()->RotateFiles();
  size_t slash = archive.find_last_of('/');
  if (slash != std::string::npos) CreateFolders(archive.substr(0, slash));
  launcher::ZipArchive zip;
  bool ok = zip.Create(archive);
  if (ok) {
    ok = ZipFolder(zip, folder, folder.size());
    // Close stands first so that it runs even after a failed ZipFolder; with the operands swapped,
    // the archive would stay open.
    ok = zip.Close() && ok;
  }
  if (!ok) {
    LogTagged(kTag, "log archive " + archive + " could not be written");
    unlink(archive.c_str());  // a half-written archive is of no use to anyone
  }
  return ok;
}

bool PostLogArchive(const std::string& archive) {
  if (archive.empty()) return false;
  curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  printf("curl %d.%d.%d ver %s\n", 7, 40, 0, version && version->version ? version->version : "?");
  MultipartPost post;
  {
    Settings& s = GetSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the copies are made under the lock; the transfer that follows may be long and must not
    // block the setters.
    post.url = s.url;
    post.ca_file = s.ca_file;
  }
  post.file_part = "ufile01";
  post.file_path = archive;
  MultipartResponse answer = PostMultipartFile(post, "log archive");
  char head[64];
  snprintf(head, sizeof(head), " return %d\n%ld: ", answer.curl_code, answer.status);
  std::string text = "sendlog " + archive + head + answer.body;
  // The limit covers the whole entry, archive path included, so a long error page cannot flood the
  // log.
  if (text.size() > kMaxLoggedAnswer) text.resize(kMaxLoggedAnswer);
  LogTagged(kTag, text);
  // Integer division accepts 200 to 299: 204 gives 2, 302 gives 3.
  return answer.status / 100 == 2;
}
