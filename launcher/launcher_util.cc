/*
 * Supplies the update run with settings, paths, digests and texts. Replaceable surroundings, such
 * as the clock and the URLs, sit in one static object that InitEnvFromProcess fills and other
 * functions read. Settings go through a thin wrapper that opens the INI file anew on each access,
 * under one process-wide lock. The path helpers build on each other, from the data root to the
 * program's folder to a version's folder, and an empty string from one step makes the next return
 * empty too.
 */
#include "launcher_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <json/json.h>

#include "webrtc/base/json.h"
#include "ini.h"
#include "module_path.h"
#include "sys_info.h"

#ifndef TOVEL_LAUNCHER_VERSION_URL
#define TOVEL_LAUNCHER_VERSION_URL "https://versions.tovel.example"
#endif
#ifndef TOVEL_LAUNCHER_STUDENT_URL
#define TOVEL_LAUNCHER_STUDENT_URL "https://versions2.tovel.example"
#endif
#ifndef TOVEL_LAUNCHER_TEACHER_URL
#define TOVEL_LAUNCHER_TEACHER_URL "https://teacher-versions.tovel.example"
#endif

namespace launcher {

namespace {

constexpr size_t kMaxValueChars = 259;
constexpr size_t kMaxPath = 259;

// One lock serves every settings object, not one per object: two objects may name the same file,
// and each write loads, changes and saves the whole of it.
std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

// The free blocks open to ordinary users are counted in units of f_frsize: 25600 blocks of 4096
// bytes give 104857600.
int64_t SystemFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// The nearest existing folder at or above |path| (for statvfs before D exists).
std::string ExistingAncestor(std::string path) {
  // Cuts one component per round. With only /home/u/.local/share present,
  // /home/u/.local/share/p/bin/1.2 is cut three times. A path that runs out of slashes ends at
  // "/".
  while (!path.empty() && !IsFolder(path)) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.resize(slash);
  }
  return path.empty() ? "/" : path;
}

}  // namespace

LauncherEnv& Env() {
  static LauncherEnv env;
  return env;
}

int64_t NowSeconds() {
  return Env().now_seconds ? Env().now_seconds() : static_cast<int64_t>(time(nullptr));
}

void InitEnvFromProcess() {
  LauncherEnv& env = Env();
  env.now_seconds = [] { return static_cast<int64_t>(time(nullptr)); };
  // The version folder usually does not exist before its first download, and statvfs fails on a
  // missing path, so the nearest existing ancestor is measured instead.
  env.free_bytes = [](const std::string& path) { return SystemFreeBytes(ExistingAncestor(path)); };
  env.primary_url = TOVEL_LAUNCHER_VERSION_URL;
  env.student_fallback_url = TOVEL_LAUNCHER_STUDENT_URL;
  env.teacher_fallback_url = TOVEL_LAUNCHER_TEACHER_URL;
  // A variable that is set but empty counts as unset, here and for the two below, so the built-in
  // value stays.
  if (const char* v = getenv("TOVEL_LAUNCHER_VERSION_URL"); v && *v) env.primary_url = v;
  if (const char* v = getenv("TOVEL_LAUNCHER_FALLBACK_URL"); v && *v)
    env.student_fallback_url = env.teacher_fallback_url = v;
  if (const char* v = getenv("TOVEL_LAUNCHER_CA_FILE"); v && *v) env.ca_file = v;
}

void LauncherLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // For a text that was cut, n is the full length it would have had, not what the buffer holds;
  // hence the strlen below.
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n <= 0) return;
  size_t len = strlen(line);
  // Keeps a line and its newline together when the worker thread and the window thread log at
  // once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  fputs(line, stdout);
  if (line[len - 1] != '\n') fputc('\n', stdout);
  fflush(stdout);
}

CIni::CIni() = default;
CIni::~CIni() = default;

void CIni::SetPath(const std::string& name) {
  path_ = name.find_first_of("/\\") == std::string::npos ? LauncherModulePath(name) : name;
}

int CIni::GetString(const std::string& section, const std::string& key, std::string& text) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  if (path_.empty()) return 0;
  ::CIni file(path_.c_str());
  const char* value = file.GetStr(section.c_str(), key.c_str(), "");
  std::string got = value ? value : "";
  if (got.size() > kMaxValueChars) got.resize(kMaxValueChars);
  if (got.empty()) {
    // The caller's text is left as it was, so it still holds the default that is written here. An
    // empty text writes nothing, which lets a caller probe for a key without creating it.
    if (!text.empty()) {
      file.SetStr(section.c_str(), key.c_str(), text.c_str());
      file.Save(path_.c_str());
    }
    return 0;
  }
  text = got;
  return static_cast<int>(text.size());
}

bool CIni::SetString(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  if (path_.empty()) return false;
  ::CIni file(path_.c_str());
  // Checked before the value is set, so that a file that could not be read is not replaced by one
  // holding just this key.
  if (file.save_blocked()) {
    LauncherLog("settings file %s is unreadable, %s not saved", path_.c_str(), key.c_str());
    return false;
  }
  std::string v = value.size() > kMaxValueChars ? value.substr(0, kMaxValueChars) : value;
  if (!file.SetStr(section.c_str(), key.c_str(), v.c_str())) return false;
  file.Save(path_.c_str());
  // The result of the save is taken from the dirty flag: changes still pending mean that the value
  // did not reach the file.
  return !file.dirty();
}

std::string AppConfigPath() {
  return Env().config_path.empty() ? LauncherModulePath("config.ini") : Env().config_path;
}

CIni& AppConfig() {
  static CIni ini;
  std::string path = AppConfigPath();
  // The path is compared on each call because Env().config_path may be replaced after the first
  // use.
  if (ini.path() != path) ini.SetPath(path);
  return ini;
}

int GetAppInt(const std::string& key, int def) {
  std::string text;
  if (AppConfig().GetString("App", key, text) > 0) {
    size_t i = 0;
    bool negative = false;
    // Reads an optional sign, then digits up to the first other character: "12abc" gives 12, "-5"
    // gives -5 and "abc" gives 0. The cap inside the loop keeps the product small enough for long
    // long, so "-9999999999" ends as -2147483647.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
      value = value * 10 + (text[i] - '0');
      if (value > 0x7fffffffLL) value = 0x7fffffffLL;  // saturate instead of overflowing
    }
    return static_cast<int>(negative ? -value : value);
  }
  // The first read passed an empty text and so wrote nothing; this second one passes the default
  // as text, which puts it into the file.
  text = std::to_string(def);
  AppConfig().GetString("App", key, text);
  return def;
}

std::string GetAppString(const std::string& key, const std::string& def) {
  std::string text = def;
  AppConfig().GetString("App", key, text);
  return text;
}

std::string LauncherModulePath(const std::string& name) {
  std::string path = MakeModulePath(name);
  // An empty name leaves the folder with its trailing slash, which is removed here; the size test
  // spares the root "/".
  if (name.empty() && path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LocalDataRoot() {
  std::string root = Env().data_root.empty() ? GetUserDataRoot() : Env().data_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The length 3 is needed: without it the string would end before the NUL, and names containing
  // NUL would pass.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool IsValidVersion(const std::string& version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  for (unsigned char c : version)
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string InstallRoot(const std::string& program) {
  std::string root = LocalDataRoot();
  // An empty program name is not plain either, so the result can never be the data root itself.
  if (root.empty() || !IsPlainName(program)) return std::string();
  return root + "/" + program;
}

std::string GetVersionDir(const std::string& program, const std::string& sub) {
  std::string base = InstallRoot(program);
  if (base.empty() || !IsPlainName(sub)) return std::string();
  std::string path = base + "/bin/" + sub;
  if (path.size() > kMaxPath) {
    LauncherLog("version folder path too long: %s", path.c_str());
    return std::string();
  }
  return path;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing here, while IsFolder below
  // follows links and reports their target.
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolderTree(const std::string& path) {
  if (path.size() < 2) return IsFolder(path);
  return CreateFolders(path);
}

bool FileMd5(const std::string& path, std::string* hex) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the fstat below then turns
  // away whatever is not a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  uint8_t digest[16];
  // mmap refuses a length of zero, so an empty file is hashed without a mapping.
  if (size == 0) {
    Md5("", 0, digest);
  } else {
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      close(fd);
      return false;
    }
    Md5(data, size, digest);
    munmap(data, size);
  }
  close(fd);
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (uint8_t b : digest) {
    hex->push_back(kHex[b >> 4]);
    hex->push_back(kHex[b & 15]);
  }
  return true;
}

std::string ReplaceChars(const std::string& text, const std::string& chars, char replacement) {
  std::string out = text;
  for (char& c : out)
    if (chars.find(c) != std::string::npos) c = replacement;
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a value of 0x80 or more would otherwise give a negative index into
  // the digits. A space becomes %20 and the two UTF-8 bytes of é become %C3%A9.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {

struct TextRow {
  int id;
  const char* en;
  const char* ja;
  const char* ko;
  const char* zh;
};

// Searched by id, so the order of rows does not matter. A text with %d needs it in all four
// languages, since FormatWithInt leaves a text without it unchanged.
const TextRow kTexts[] = {
    {103, "brimo launcher", "Brimo English", "Brimo", "Brimo英语"},
    {104, "downloading update...", "更新プログラムをダウンロードしています。", "다운로드 중...", "正在下载更新..."},
    {105, "unzip the setup files...", "解凍中...", "압축 해제 중 ...", "正在解压..."},
    {106, "unzip files error，please info the developer",
     "ファイルの解凍に失敗しました。サポートセンターに連絡して、再試行してください",
     "압축 해제에 실패하였습니다. 고객센터에 연락하십시오.", "文件解压失败，请通知客服，后重试"},
    {107, "file check error, code %d",
     "ファイルチェックエラーが発生しました。エラーコード%d。サポートセンターに連絡して、再試行してください",
     "오류 코드 %d，파일에 오류가 발생하였습니다.고객센터에 연락하십시오", "文件检验出错，错误码%d，请通知客服后重试"},
    {108, "net error，please check network and retry",
     "ネットワークエラーです。ネットワークの接続状況を確認して、もう一度お試しください",
     "인터넷 오류가 발생하였습니다. 인터넷 상태를 점검하신 후 다시 시도해 주십시오.", "网络错误，请检查网络后重试"},
    {109, "download files error，please check network and retry",
     "更新をダウンロードしようとした際にエラーが発生しました。ネットワークの接続状況を確認して、もう一度お試しください",
     "다운로드에 실패하였습니다. 인터넷 상태를 점검하신 후 다시 시도해 주십시오.", "更新下载错误，请检查网络后重试"},
    {110, "retry", "再試行してください", "다시 하기", "重试"},
    {111, "checking update..", "更新プログラムを確認しています", "업데이트 점검 중", "正在检查更新"},
    {112, "select a dir", "パスを選択", "경로를 선택해 주십시오.", "选择路径"},
    {113, "all files", "すべてのファイル", "모든 파일", "所有文件"},
    {114, "can not execute the app",
     "プログラムを実行できません。修正をお試しいただく、またはサポートセンターに連絡してください",
     "프로그램을 운행할 수 없습니다. 복구를 하시거나 고객센터에 연락하십시오.", "无法运行程序，请尝试修复或联系客服"},
    {115, "fix it", "今すぐ修正する", "복구", "立即修复"},
    {116, "<a>clear cache</a>", "<a>キャッシュを削除</a>", "<a>캐시 삭제</a>", "<a>清空缓存</a>"},
};

// 0 English, 1 Japanese, 2 Korean, 3 Simplified Chinese.
int UiLanguage() {
  const char* lang = nullptr;
  // The first variable that is not empty wins, in the order that POSIX gives for message texts.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) {
      lang = v;
      break;
    }
  }
  if (!lang) return 0;
  std::string l = lang;
  if (l.rfind("ja", 0) == 0) return 1;
  if (l.rfind("ko", 0) == 0) return 2;
  // Only the Simplified regions and a bare "zh" match: "zh_CN.UTF-8" gives 3, while "zh_TW.UTF-8"
  // falls through to English.
  if (l.rfind("zh_CN", 0) == 0 || l.rfind("zh_SG", 0) == 0 || l == "zh" || l.rfind("zh.", 0) == 0) return 3;
  return 0;
}

}  // namespace

std::string LoadResourceString(int id) {
  int lang = UiLanguage();
  for (const TextRow& row : kTexts) {
    if (row.id != id) continue;
    switch (lang) {
      case 1: return row.ja;
      case 2: return row.ko;
      case 3: return row.zh;
      default: return row.en;
    }
  }
  return std::string();
}

std::string FormatWithInt(const std::string& text, int value) {
  std::string out = text;
  // Replaces the first %d as plain text instead of passing a table text to printf, so any other
  // percent sign stays literal. With 3, "code %d" becomes "code 3".
  size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(value));
  return out;
}

bool ParseBoundedJson(const std::string& text, Json::Value* root) {
  rtc::JsonReadOptions options;
  options.max_depth = 64;
  return rtc::ParseJson(text, root, nullptr, "version service answer", options);
}

}  // namespace launcher
