#include "ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module_path.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/stringutils.h"

const char* const CIni::TrimChars = rtc::kWhitespace;

namespace {

bool Usable(const char* s) { return s && *s; }

}  // namespace

CIni::CIni(const char* file_name) {
  std::string name = file_name ? file_name : "";
  if (name.find_first_of("/\\") == std::string::npos) name = MakeModulePath(name);
  if (name.size() >= kMaxPathBytes) {
    LOG(LS_ERROR) << "CIni: path longer than " << kMaxPathBytes - 1 << " bytes, not used: " << name;
    name.clear();
  }
  path_ = name;
  if (!path_.empty()) Load(path_.c_str());
}

CIni::~CIni() { Save(path_.c_str()); }

bool CIni::Load(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = LoadLocked(path);
  if (path && path_ == path) {
    // The user's file is protected from being replaced when it exists but did not load.
    save_blocked_ = !ok && FileExists(path);
    if (save_blocked_)
      LOG(LS_WARNING) << "CIni: " << path << " could not be read; running on defaults, the file is kept as it is";
  }
  return ok;
}

bool CIni::LoadLocked(const char* path) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) {
    LOG(LS_WARNING) << "unable to open " << (path ? path : "") << " for read, skip load";
    return false;
  }
  sections_.clear();
  dirty_ = false;

  unsigned char bom[3] = {0, 0, 0};
  size_t got = fread(bom, 1, 3, f);
  if (got < 3) {
    LOG(LS_INFO) << "empty config";
    rewind(f);
  } else if (bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
    LOG(LS_VERBOSE) << "skip utf8 bom";
  } else if ((bom[0] == 0xFE && bom[1] == 0xFF) || (bom[0] == 0xFF && bom[1] == 0xFE)) {
    LOG(LS_WARNING) << "unsupported utf16 bom";
    fclose(f);
    return false;
  } else {
    LOG(LS_VERBOSE) << "no bom";
    rewind(f);
  }

  std::string section;
  std::string comment;
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) {
    std::string line = rtc::string_trim(buf);
    if (line.empty()) continue;
    if (line[0] == ';' || line[0] == '#') {
      comment += line + "\n";
      continue;
    }
    if (line[0] == '[') {
      if (line.back() == ']' && line.size() >= 2) section = line.substr(1, line.size() - 2);
      comment.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = rtc::string_trim(line.substr(0, eq));
    std::string value = rtc::string_trim(line.substr(eq + 1));
    Section& sec = sections_[section];
    if (sec.find(key) == sec.end()) sec[key] = Entry{value, comment};
    comment.clear();
  }
  fclose(f);
  return true;
}

void CIni::Save(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dirty_ || !path || !*path) return;
  if (save_blocked_ && path_ == path) {
    LOG(LS_WARNING) << "CIni: " << path << " was not readable at load, changes are not saved over it";
    return;
  }
  // Written beside the file and renamed over it, so a failed write never truncates it.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) {
    LOG(LS_WARNING) << "unable to open " << path << " for write, skip Save";
    return;
  }
  bool ok = true;
  for (const auto& [name, entries] : sections_) {
    ok &= fprintf(f, "[%s]\r\n", name.c_str()) >= 0;
    for (const auto& [key, entry] : entries) {
      if (entry.comment.empty()) {
        if (!entry.value.empty()) ok &= fprintf(f, "%s=%s\r\n", key.c_str(), entry.value.c_str()) >= 0;
      } else {
        ok &= fprintf(f, "%s%s=%s\r\n", entry.comment.c_str(), key.c_str(), entry.value.c_str()) >= 0;
      }
    }
    ok &= fputs("\r\n", f) >= 0;
  }
  ok &= fflush(f) == 0;
  ok &= fclose(f) == 0;
  if (!ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    LOG(LS_WARNING) << "unable to open " << path << " for write, skip Save";
    return;
  }
  LOG(LS_INFO) << "save " << sections_.size() << " section to " << path;
  dirty_ = false;
}

int CIni::GetInt(const char* sec, const char* key, int def) {
  if (!Usable(sec) || !Usable(key)) {
    LOG(LS_WARNING) << "CIni::GetInt: without sec or key, return def " << def;
    return def;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Section& s = sections_[sec];
  auto it = s.find(key);
  if (it == s.end()) return def;
  return atoi(it->second.value.c_str());
}

const char* CIni::GetStr(const char* sec, const char* key, const char* def) {
  if (!Usable(sec) || !Usable(key)) {
    LOG(LS_WARNING) << "CIni::GetStr: without sec or key, return def " << (def ? def : "(null)");
    return def;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Section& s = sections_[sec];
  auto it = s.find(key);
  if (it == s.end()) return def;
  return it->second.value.c_str();
}

bool CIni::SetInt(const char* sec, const char* key, int value) {
  if (!Usable(sec) || !Usable(key)) {
    LOG(LS_WARNING) << "CIni::SetInt: without sec or key";
    return false;
  }
  return SetStr(sec, key, std::to_string(value).c_str());
}

bool CIni::SetStr(const char* sec, const char* key, const char* text) {
  if (!Usable(sec) || !Usable(key)) {
    LOG(LS_WARNING) << "CIni::SetStr: without sec or key";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& e = sections_[sec][key];
  std::string v = text ? text : "";
  if (e.value != v) {
    e.value = v;
    dirty_ = true;
  }
  return true;
}

int CIni::GetSections(std::list<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  names.clear();
  for (const auto& kv : sections_) names.push_back(kv.first);
  return static_cast<int>(names.size());
}

bool CIni::HasSection(const std::string& sec) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sections_.count(sec) != 0;
}

bool CIni::HasKey(const std::string& sec, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sections_.find(sec);
  return it != sections_.end() && it->second.count(key) != 0;
}

CIni& AppConfig() {
  // Function-local static: built on first use, saved by its destructor at exit.
  static CIni config("config.ini");
  return config;
}

int GetAppConfigInt(const char* sec, const char* key, int def) { return AppConfig().GetInt(sec, key, def); }
const char* GetAppConfigStr(const char* sec, const char* key, const char* def) {
  return AppConfig().GetStr(sec, key, def);
}
bool SetAppConfigInt(const char* sec, const char* key, int value) { return AppConfig().SetInt(sec, key, value); }
bool SetAppConfigStr(const char* sec, const char* key, const char* text) {
  return AppConfig().SetStr(sec, key, text);
}
void LoadAppConfig(const char* path) { AppConfig().Load(path); }
