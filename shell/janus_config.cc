/*
 * Holds the user's settings as a JSON tree of groups and keys, backed by a config.json in the
 * user's application-data folder. Loading replaces the tree; getters and setters work on it in
 * memory and note which keys changed. Saving rereads the file under a folder lock and lays only
 * those noted keys over it, so that instances sharing the file keep each other's changes. A file
 * that exists but cannot be taken in blocks saving over it until the next load. The free functions
 * at the end use one process-wide object.
 */
#include "janus_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "module_path.h"
#include "webrtc/base/json.h"
#include "webrtc/base/logging.h"
#include "win32/module_path.h"

namespace {

// A user's file holds TURN passwords: a new one is the user's only.
constexpr unsigned kNewFileMode = 0600;

// The folder of |path| locked against other processes saving settings there; released
// when the object goes. Saving without the lock (logged) beats losing the change.
class FolderLock {
 public:
  // The slash stays in the folder name, so "/config.json" locks "/"; a bare file name locks the
  // current folder. The lock is advisory: it holds back only processes that also take it.
  explicit FolderLock(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An interrupted wait is tried again. Any other error sets fd_ to -1, which ends the loop and
    // leaves the object without a lock.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      LOG(LS_WARNING) << "JanusConfig: unable to lock " << folder << ": " << strerror(errno);
      close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

bool OnlyWhitespace(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// kEmpty and kBad are kept apart because an empty file may be written over, while a bad one must
// be left as it is.
enum class Parsed { kObject, kEmpty, kBad };

// The file's text as a settings object. An empty or blank file counts as no file.
Parsed ParseSettings(const std::string& data, Json::Value* root, std::string* errors) {
  // Compared as unsigned, because a plain char may be signed and then never equals 0xEF or 0xFF.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t skip = 0;
  if (data.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) skip = 3;
  if (data.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    *errors = "unsupported utf16 bom";
    return Parsed::kBad;
  }
  const char* begin = data.data() + skip;
  const char* end = data.data() + data.size();
  if (OnlyWhitespace(begin, end)) return Parsed::kEmpty;
  rtc::JsonReadOptions options;
  options.keep_comments = true;
  Json::Value parsed;
  if (!rtc::ParseJson(begin, static_cast<size_t>(end - begin), &parsed, errors, "config.json", options))
    return Parsed::kBad;
  // A file holding just the word null counts as empty too.
  if (parsed.isNull()) return Parsed::kEmpty;
  if (!parsed.isObject()) {
    *errors = "the top level is not an object";
    return Parsed::kBad;
  }
  *root = parsed;
  return Parsed::kObject;
}

// Clamps first, since converting a double beyond int's range is undefined. 3.9 gives 3, -3.9 gives
// -3 and 1e12 gives INT_MAX.
int ClampToInt(double d) {
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);  // truncates
}

// A stored value read as an integer; false for arrays, objects and null.
bool IntFromValue(const Json::Value& v, int* out) {
  if (v.isString()) {
    // Reads the leading number and ignores the rest: "12px" gives 12 and "abc" gives 0.
    long n = strtol(v.asCString(), nullptr, 10);
    *out = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    return true;
  }
  if (v.isBool()) {
    *out = v.asBool() ? 1 : 0;
    return true;
  }
  if (v.isNumeric()) {
    if (v.isInt()) *out = v.asInt();
    else if (v.isUInt64() && !v.isInt64()) *out = INT_MAX;
    else if (v.isInt64()) *out = v.asInt64() > INT_MAX ? INT_MAX : v.asInt64() < INT_MIN ? INT_MIN : static_cast<int>(v.asInt64());
    else *out = ClampToInt(v.asDouble());
    return true;
  }
  // *out is left untouched here, which is how GetInt ends up returning its default.
  return false;
}

// Gives SetStr a text to compare with: the number 5 reads as "5". Null, arrays and objects read as
// the empty text.
std::string TextFromValue(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isDouble()) {
    std::ostringstream os;
    os << v.asDouble();
    return os.str();
  }
  return std::string();
}

}  // namespace

JanusConfig::JanusConfig() : root_(Json::objectValue) { LoadDefault(); }

JanusConfig::JanusConfig(bool load_default) : root_(Json::objectValue) {
  if (load_default) LoadDefault();
}

JanusConfig::~JanusConfig() { SaveIfDirty(); }

bool JanusConfig::LoadDefault() { return LoadDefaultFrom(GetUserConfigRoot(), win32::GetModuleBaseName()); }

bool JanusConfig::LoadDefaultFrom(const std::string& app_data_root, const std::string& base_name) {
  if (base_name.empty() || app_data_root.empty()) {
    LOG(LS_WARNING) << "JanusConfig: no application-data folder, settings stay in memory";
    return false;
  }
  std::string folder = app_data_root + "/" + base_name;
  // A failure here is only logged: load still runs, and the settings can be used in memory.
  if (!CreateFolders(folder)) LOG(LS_WARNING) << "JanusConfig: unable to create " << folder;
  std::string file = folder + "/config.json";
  if (!FileExists(file)) {
    // On a first start, settings are taken over from another client mode. The first sibling in
    // this order that has a file is used, and the search ends there even if the copy fails.
    for (const char* sibling : {"tovel.student", "tovel.teacher", "tovel.admin"}) {
      std::string older = app_data_root + "/" + sibling + "/config.json";
      if (!FileExists(older)) continue;
      LOG(LS_INFO) << "copy config from " << sibling;
      std::string data, why;
      if (ReadRegularFile(older, kMaxSettingsFileBytes, &data, &why) != FileReadResult::kRead ||
          !ReplaceFileContent(file, data, kNewFileMode))
        LOG(LS_WARNING) << "JanusConfig: unable to copy " << older << " to " << file;
      break;
    }
  }
  return load(file);
}

// Drops all changes not yet saved. The path is remembered even if no file is there, so a later
// save creates it.
bool JanusConfig::load(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  path_ = path;
  dirty_ = false;
  save_blocked_ = false;
  changed_.clear();
  root_ = Json::Value(Json::objectValue);
  std::string data, why;
  bool result = true;
  switch (ReadRegularFile(path, kMaxSettingsFileBytes, &data, &why)) {
    // No file is the normal first start: the tree stays an empty object and the result is true.
    case FileReadResult::kMissing:
      break;
    case FileReadResult::kRefused:
      // Something is there that is not a file to read: keep it as it is, run on defaults.
      LOG(LS_WARNING) << "JanusConfig::load: unable to read " << path << " (" << why
                      << "), running on defaults, settings are not saved over it";
      save_blocked_ = true;
      result = false;
      break;
    case FileReadResult::kRead: {
      std::string errors;
      Json::Value parsed;
      Parsed kind = ParseSettings(data, &parsed, &errors);
      if (kind == Parsed::kObject) {
        root_ = parsed;
      } else if (kind == Parsed::kEmpty) {
        LOG(LS_INFO) << "JanusConfig::load: " << path << " is empty, starting from defaults";
      } else {
        LOG(LS_WARNING) << "JanusConfig::load: " << path << " does not parse (" << errors
                        << "), running on defaults, the file is kept as it is";
        save_blocked_ = true;
        result = false;
      }
      break;
    }
  }
  LOG(LS_INFO) << "JanusConfig::load: load " << path << " return " << (result ? 1 : 0);
  return result;
}

// Saving to path_ merges with the file on disk. Any other path gets the whole tree as an export,
// without a merge.
bool JanusConfig::save(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (path.empty()) return false;
  // Only the file that failed to load is protected; an export to another path still goes through.
  if (save_blocked_ && path == path_) {
    LOG(LS_WARNING) << "JanusConfig::save: " << path << " was not readable at load, not overwritten";
    return false;
  }
  LOG(LS_INFO) << "JanusConfig::save: " << path;
  // Another instance (another client mode) may have saved since this one loaded: under the
  // folder's lock, the file as it is now takes the keys this process set, and only those.
  FolderLock folder_lock(path);
  // Written as it is when the file is missing or empty, or when the path is not path_.
  Json::Value merged = root_;
  std::string data, why;
  FileReadResult read = ReadRegularFile(path, kMaxSettingsFileBytes, &data, &why);
  if (read == FileReadResult::kRefused && path == path_) {
    LOG(LS_WARNING) << "JanusConfig::save: " << path << " is no longer readable (" << why << "), not overwritten";
    return false;
  }
  if (read == FileReadResult::kRead && path == path_) {
    Json::Value current;
    std::string errors;
    Parsed kind = ParseSettings(data, &current, &errors);
    if (kind == Parsed::kBad) {
      LOG(LS_WARNING) << "JanusConfig::save: " << path << " no longer parses (" << errors << "), not overwritten";
      return false;
    }
    if (kind == Parsed::kObject) {
      // The file on disk is the base. If it now says x=1, y=7 and this process loaded x=1, y=2 and
      // set x=5, the result is x=5, y=7. root_ is not refreshed, so this process goes on reading
      // y=2.
      merged = current;
      for (const auto& [group, key] : changed_) {
        Json::Value& g = merged[group];
        // A group that is no object in the file cannot take keys, so it is replaced by an empty
        // object first.
        if (!g.isObject()) g = Json::Value(Json::objectValue);
        g[key] = root_[group][key];
      }
    }
  }
  std::ostringstream os;
  Json::StyledStreamWriter writer("\t");
  writer.write(os, merged);
  // The file keeps the CR LF line ends it has always had.
  std::string text;
  // Line breaks inside JSON strings are written as escapes, so only the real line ends gain a CR.
  for (char c : os.str()) {
    if (c == '\n') text += '\r';
    text += c;
  }
  if (!ReplaceFileContent(path, text, kNewFileMode)) {
    LOG(LS_WARNING) << "JanusConfig::save: unable to write " << path;
    return false;
  }
  // An export leaves the noted keys in place, because they still have to reach the program's own
  // file.
  if (path == path_) changed_.clear();
  return true;
}

// False means either nothing to save or a failed save. After a failure dirty_ and changed_ stay
// set, so the next call tries again. It calls save with mutex_ already held, which works because
// the mutex is recursive.
bool JanusConfig::SaveIfDirty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!dirty_ || path_.empty()) return false;
  if (!save(path_)) return false;
  dirty_ = false;
  return true;
}

// Must accompany every change that is to reach an existing file: save copies only the keys noted
// here.
void JanusConfig::MarkChanged(const char* group, const char* key) {
  dirty_ = true;
  changed_.emplace(group, key);
}

// The caller must hold mutex_, and the pointer leads into root_. Looking up an absent key creates
// it as null, so callers treat null as not set. A group that holds something other than an object
// is left alone and gives a null pointer.
Json::Value* JanusConfig::Slot(const char* group, const char* key) {
  if (!group || !key) return nullptr;
  if (!root_.isObject()) root_ = Json::Value(Json::objectValue);
  Json::Value& g = root_[group];
  if (g.isNull()) g = Json::Value(Json::objectValue);
  if (!g.isObject()) {
    LOG(LS_WARNING) << "JanusConfig: group " << group << " is not an object, default used for " << key;
    return nullptr;
  }
  return &g[key];
}

int JanusConfig::GetInt(const char* group, const char* key, int def) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Json::Value* v = Slot(group, key);
  if (!v) return def;
  // A missing key takes the default and is noted as changed, so the next save writes it to the
  // file.
  if (v->isNull()) {
    *v = def;
    MarkChanged(group, key);
  }
  int out = def;
  IntFromValue(*v, &out);
  return out;
}

// The result may point into the tree, so it must not be used after that value is set again or the
// settings are reloaded.
const char* JanusConfig::GetStr(const char* group, const char* key, const char* def) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Json::Value* v = Slot(group, key);
  if (!v) return def;
  if (v->isNull()) {
    // A null default is not stored: the slot stays null and nothing is marked for saving.
    if (!def) return nullptr;
    *v = def;
    MarkChanged(group, key);
    return def;
  }
  // A number or other non-text value gives the default (it is left as stored).
  return v->isString() ? v->asCString() : def;
}

bool JanusConfig::SetInt(const char* group, const char* key, int value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LOG(LS_INFO) << "JanusConfig::SetInt: " << (group ? group : "") << "." << (key ? key : "") << "=" << value;
  Json::Value* v = Slot(group, key);
  if (!v) return true;
  int stored = 0;
  IntFromValue(*v, &stored);
  // Compared by its integer reading before the value is replaced, so setting 5 over a stored "5"
  // does not count as a change.
  if (value != stored) MarkChanged(group, key);
  *v = value;
  return true;
}

bool JanusConfig::SetStr(const char* group, const char* key, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string t = text ? text : "";
  LOG(LS_INFO) << "JanusConfig::SetStr: " << (group ? group : "") << "." << (key ? key : "") << "=" << t;
  Json::Value* v = Slot(group, key);
  if (!v) return true;
  // The texts are compared, so setting "5" over the number 5 marks nothing, although the value in
  // memory becomes a string.
  if (t != TextFromValue(*v)) MarkChanged(group, key);
  *v = t;
  return true;
}

JanusConfig& UserConfig() {
  // Function-local static: built on first use, saved by its destructor at exit.
  static JanusConfig config;
  return config;
}

// The setters change memory only; this writes the changes out without waiting for the exit.
bool SaveUserConfig() { return UserConfig().SaveIfDirty(); }

int GetUserConfigInt(const char* group, const char* key, int def) { return UserConfig().GetInt(group, key, def); }

bool SetUserConfigStr(const char* group, const char* key, const char* text) {
  return UserConfig().SetStr(group, key, text);
}

float GetFaceDetectParam(const char* key, float def) {
  const char* text = UserConfig().GetStr("FaceDetect", key, "");
  if (!text) return def;
  return static_cast<float>(atof(text));
}
