// The user's settings in config.json under the per-user application-data folder.
#ifndef SHELL_JANUS_CONFIG_H_
#define SHELL_JANUS_CONFIG_H_

#include <json/json.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

class JanusConfig {
 public:
  JanusConfig();  // locates and loads the file (LoadDefault)
  explicit JanusConfig(bool load_default);
  ~JanusConfig();

  JanusConfig(const JanusConfig&) = delete;
  JanusConfig& operator=(const JanusConfig&) = delete;

  // config.json in <application data>/<program base name>/, copied on first run from the
  // folder of an older per-mode program.
  bool LoadDefault();
  bool LoadDefaultFrom(const std::string& app_data_root, const std::string& base_name);

  // A missing, empty or blank file is a successful load of no settings.
  bool load(const std::string& path);
  // Writes the file as it is on disk now with the keys this object set since its load laid
  // over it, under a lock of its folder: instances that save the same file keep each other's
  // changes.
  bool save(const std::string& path);
  // Saves to the known path when dirty; a success clears dirty.
  bool SaveIfDirty();

  int GetInt(const char* group, const char* key, int def);
  // The stored text (valid until that value changes), the default, or null.
  const char* GetStr(const char* group, const char* key, const char* def);
  bool SetInt(const char* group, const char* key, int value);
  bool SetStr(const char* group, const char* key, const char* text);

  const std::string& path() const { return path_; }
  bool dirty() const { return dirty_; }
  // Set when the file exists but could not be read or parsed: it is then never
  // overwritten, and the program runs on defaults.
  bool save_blocked() const { return save_blocked_; }

 private:
  // The key's slot, creating group and slot when missing; null when the group is not
  // an object (a malformed file), in which case nothing is created.
  Json::Value* Slot(const char* group, const char* key);
  void MarkChanged(const char* group, const char* key);

  std::recursive_mutex mutex_;
  std::string path_;
  Json::Value root_;
  bool dirty_ = false;
  bool save_blocked_ = false;
  std::set<std::pair<std::string, std::string>> changed_;  // (group, key) set since the load
};

// The process-wide instance, built on first use and saved at exit when changed.
JanusConfig& UserConfig();
bool SaveUserConfig();
int GetUserConfigInt(const char* group, const char* key, int def);
bool SetUserConfigStr(const char* group, const char* key, const char* text);
float GetFaceDetectParam(const char* key, float def);

#endif  // SHELL_JANUS_CONFIG_H_
