#include "ini.h"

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
  std::string name = path ? path : "";
  std::string data, why;
  FileReadResult read = ReadRegularFile(name, kMaxSettingsFileBytes, &data, &why);
  if (read == FileReadResult::kMissing) {
    // The program's own file is optional (an installation may ship none); a file named on
    // the command line was asked for.
    LOG_V(name == path_ ? rtc::LS_INFO : rtc::LS_WARNING) << "unable to open " << name << " for read, skip load";
    return false;
  }
  sections_.clear();
  dirty_ = false;
  if (read == FileReadResult::kRead && Parse(data, &why)) {
    if (name == path_) save_blocked_ = false;
    return true;
  }
  // What the program cannot take in is the user's: whichever file the content was to come
  // from, it runs on defaults and nothing it holds is written over.
  sections_.clear();
  save_blocked_ = true;
  LOG(LS_WARNING) << "CIni: " << name << " could not be read (" << why
                  << "); running on defaults, the file is kept as it is";
  return false;
}

namespace {

// Text of a settings file: valid UTF-8 without control characters other than tab and line ends.
// The file is taken as bytes, in whatever code page it was written (a Latin-1 title is
// kept as it is). Only a NUL byte marks what is no text file at all (a program, or UTF-16
// without its mark): such a file is left alone rather than read and later rewritten.
bool IsText(const std::string& data) { return data.find('\0') == std::string::npos; }

}  // namespace

bool CIni::Parse(const std::string& data, std::string* why) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t pos = 0;
  if (data.size() < 3) {
    LOG(LS_INFO) << "empty config";
  } else if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    LOG(LS_VERBOSE) << "skip utf8 bom";
    pos = 3;
  }
  if (data.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
    LOG(LS_WARNING) << "unsupported utf16 bom";
    *why = "unsupported utf16 bom";
    return false;
  }
  if (!IsText(data.substr(pos))) {
    *why = "not a text file";
    return false;
  }

  std::string section;
  std::string comment;
  while (pos < data.size()) {
    // Physical lines are taken in pieces of at most 511 bytes, as a 512-byte line buffer does.
    size_t eol = data.find('\n', pos);
    size_t end = eol == std::string::npos ? data.size() : eol + 1;
    if (end - pos > 511) end = pos + 511;
    std::string line = rtc::string_trim(data.substr(pos, end - pos));
    pos = end;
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
  return true;
}

void CIni::Save(const char* path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dirty_ || !path || !*path) return;
  if (save_blocked_) {
    LOG(LS_WARNING) << "CIni: the settings file did not load, changes are not saved over " << path;
    return;
  }
  std::string text;
  for (const auto& [name, entries] : sections_) {
    text += "[" + name + "]\r\n";
    for (const auto& [key, entry] : entries) {
      if (entry.comment.empty()) {
        if (!entry.value.empty()) text += key + "=" + entry.value + "\r\n";
      } else {
        text += entry.comment + key + "=" + entry.value + "\r\n";
      }
    }
    text += "\r\n";
  }
  if (!ReplaceFileContent(path, text, 0644)) {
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
