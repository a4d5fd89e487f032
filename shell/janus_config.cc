#include "janus_config.h"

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
#include "webrtc/base/logging.h"
#include "win32/module_path.h"

namespace {

bool ReadWholeFile(const std::string& path, std::string* out, bool* exists) {
  *exists = FileExists(path);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Writes beside |path| and renames over it, so that a failed write never truncates it.
bool WriteFileReplacing(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok &= fflush(f) == 0;
  ok &= fclose(f) == 0;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int ClampToInt(double d) {
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);  // truncates
}

// A stored value read as an integer; false for arrays, objects and null.
bool IntFromValue(const Json::Value& v, int* out) {
  if (v.isString()) {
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
  return false;
}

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
  if (!CreateFolders(folder)) LOG(LS_WARNING) << "JanusConfig: unable to create " << folder;
  std::string file = folder + "/config.json";
  if (!FileExists(file)) {
    for (const char* sibling : {"tovel.student", "tovel.teacher", "tovel.admin"}) {
      std::string older = app_data_root + "/" + sibling + "/config.json";
      if (!FileExists(older)) continue;
      LOG(LS_INFO) << "copy config from " << sibling;
      std::string data;
      bool exists = false;
      if (!ReadWholeFile(older, &data, &exists) || !WriteFileReplacing(file, data))
        LOG(LS_WARNING) << "JanusConfig: unable to copy " << older << " to " << file;
      break;
    }
  }
  return load(file);
}

bool JanusConfig::load(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  path_ = path;
  dirty_ = false;
  save_blocked_ = false;
  std::string data;
  bool exists = false;
  bool result = true;
  if (!ReadWholeFile(path, &data, &exists)) {
    if (exists) {
      // Exists but unreadable: keep it as it is and run on defaults.
      LOG(LS_WARNING) << "JanusConfig::load: unable to read " << path << ", settings are not saved over it";
      save_blocked_ = true;
      result = false;
    }
  } else {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(data.data());
    size_t skip = 0;
    if (data.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) skip = 3;
    if (data.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
      LOG(LS_WARNING) << "JanusConfig::load: unsupported utf16 bom in " << path;
      result = false;
    } else {
      Json::CharReaderBuilder builder;
      builder["collectComments"] = true;
      builder["allowComments"] = true;
      Json::Value parsed;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      const char* begin = data.data() + skip;
      result = reader->parse(begin, data.data() + data.size(), &parsed, &errors);
      if (result && !parsed.isObject() && !parsed.isNull()) {
        errors = "the top level is not an object";
        result = false;
      }
      if (result) {
        root_ = parsed.isNull() ? Json::Value(Json::objectValue) : parsed;
      } else {
        LOG(LS_WARNING) << "JanusConfig::load: " << path << " does not parse (" << errors
                        << "), running on defaults, the file is kept as it is";
      }
    }
    if (!result) {
      save_blocked_ = true;
      root_ = Json::Value(Json::objectValue);
    }
  }
  LOG(LS_INFO) << "JanusConfig::load: load " << path << " return " << (result ? 1 : 0);
  return result;
}

bool JanusConfig::save(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (path.empty()) return false;
  if (save_blocked_ && path == path_) {
    LOG(LS_WARNING) << "JanusConfig::save: " << path << " was not readable at load, not overwritten";
    return false;
  }
  LOG(LS_INFO) << "JanusConfig::save: " << path;
  std::ostringstream os;
  Json::StyledStreamWriter writer("\t");
  writer.write(os, root_);
  // The file keeps the CR LF line ends it has always had.
  std::string text;
  for (char c : os.str()) {
    if (c == '\n') text += '\r';
    text += c;
  }
  if (!WriteFileReplacing(path, text)) {
    LOG(LS_WARNING) << "JanusConfig::save: unable to write " << path;
    return false;
  }
  return true;
}

bool JanusConfig::SaveIfDirty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!dirty_ || path_.empty()) return false;
  if (!save(path_)) return false;
  dirty_ = false;
  return true;
}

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
  if (v->isNull()) {
    *v = def;
    dirty_ = true;
  }
  int out = def;
  IntFromValue(*v, &out);
  return out;
}

const char* JanusConfig::GetStr(const char* group, const char* key, const char* def) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Json::Value* v = Slot(group, key);
  if (!v) return def;
  if (v->isNull()) {
    if (!def) return nullptr;
    *v = def;
    dirty_ = true;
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
  if (!dirty_) {
    int stored = 0;
    IntFromValue(*v, &stored);
    dirty_ = value != stored;
  }
  *v = value;
  return true;
}

bool JanusConfig::SetStr(const char* group, const char* key, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string t = text ? text : "";
  LOG(LS_INFO) << "JanusConfig::SetStr: " << (group ? group : "") << "." << (key ? key : "") << "=" << t;
  Json::Value* v = Slot(group, key);
  if (!v) return true;
  if (!dirty_) dirty_ = t != TextFromValue(*v);
  *v = t;
  return true;
}

JanusConfig& UserConfig() {
  // Function-local static: built on first use, saved by its destructor at exit.
  static JanusConfig config;
  return config;
}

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
