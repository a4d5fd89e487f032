// INI files of the program: config.ini (start-up switches) and lang.ini (texts).
#ifndef SHELL_INI_H_
#define SHELL_INI_H_

#include <list>
#include <map>
#include <mutex>
#include <string>

class CIni {
 public:
  struct Entry {
    std::string value;
    std::string comment;  // comment lines that stood above the key, each ending in "\n"
  };
  using Section = std::map<std::string, Entry>;

  // A name without '/' or '\' is placed in the program's folder. Loads the file.
  explicit CIni(const char* file_name);
  virtual ~CIni();

  CIni(const CIni&) = delete;
  CIni& operator=(const CIni&) = delete;

  // Replaces the whole content by the file's; the save path stays. False when there is no
  // file (content kept) or when it is no readable text file within the size bound (UTF-16,
  // binary, a FIFO or device): the content is then emptied and saving refused.
  bool Load(const char* path);
  // Writes the content to |path| when something changed it.
  void Save(const char* path);

  int GetInt(const char* sec, const char* key, int def);
  // The stored text (valid until that value changes) or |def|.
  const char* GetStr(const char* sec, const char* key, const char* def);
  bool SetInt(const char* sec, const char* key, int value);
  bool SetStr(const char* sec, const char* key, const char* text);
  int GetSections(std::list<std::string>& names);

  bool HasSection(const std::string& sec);
  bool HasKey(const std::string& sec, const std::string& key);

  const std::string& path() const { return path_; }
  bool dirty() const { return dirty_; }
  // True once a file that exists could not be taken in; saving is then refused so that no
  // user's file is replaced by defaults.
  bool save_blocked() const { return save_blocked_; }

  // Characters trimmed from both ends of every line, key and value.
  static const char* const TrimChars;

 private:
  // Replaces the content by the text's; false (with the reason) for text that is no settings file.
  bool Parse(const std::string& data, std::string* why);

  std::mutex mutex_;
  std::string path_;
  std::map<std::string, Section> sections_;
  bool dirty_ = false;
  bool save_blocked_ = false;
};

// The process-wide config.ini object, built on first use beside the program and saved
// at process exit when changed.
CIni& AppConfig();
int GetAppConfigInt(const char* sec, const char* key, int def);
const char* GetAppConfigStr(const char* sec, const char* key, const char* def);
bool SetAppConfigInt(const char* sec, const char* key, int value);
bool SetAppConfigStr(const char* sec, const char* key, const char* text);
// Content now comes from |path|; saving still goes to the program's own config.ini.
void LoadAppConfig(const char* path);

#endif  // SHELL_INI_H_
