// Small helpers of the shell tests: temporary folders, files and running the program.
#ifndef TESTS_SHELL_TEST_UTIL_H_
#define TESTS_SHELL_TEST_UTIL_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell_test {

// A fresh folder under /tmp, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Environment variables put back as they were (set or unset) when the object goes.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::vector<std::string> names);
  ~SavedEnvironment();

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> values_;
};

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> ListFolder(const std::string& dir);

struct RunResult {
  int exit_code = -1;  // -1: did not end in time (killed)
  std::string out;
  std::string err;
};

// Runs |program| with |args| and an environment made only of |env| (plus PATH), waiting at
// most |timeout_ms|.
// The environment of a program the tests start: |env| plus PATH, the sanitizer options of the
// test run and the variables named in |keep|.
std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& env,
                                            const std::vector<const char*>& keep = {});

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int timeout_ms = 30000);

// The environment of a program run whose per-user folders all live in |home|.
std::map<std::string, std::string> HomeEnv(const std::string& home);

// The built program in a folder of this test process's own (with its pages, skin and texts).
std::string ShellProgram();
// A copy of the program with its texts in <dir>/app/, where a test can put a config.ini beside it.
std::string CopyProgram(const TempDir& dir);

// Makes the calling thread obey file permission bits for as long as it lives: as root it
// takes the overriding of read, write and search permission out of the thread's effective
// capabilities (and puts it back at the end). active() is false when that was not possible.
class ScopedFilePermissionsObeyed {
 public:
  ScopedFilePermissionsObeyed();
  ~ScopedFilePermissionsObeyed();
  ScopedFilePermissionsObeyed(const ScopedFilePermissionsObeyed&) = delete;
  ScopedFilePermissionsObeyed& operator=(const ScopedFilePermissionsObeyed&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool dropped_ = false;
  unsigned int saved_effective_ = 0;
};

}  // namespace shell_test

#endif  // TESTS_SHELL_TEST_UTIL_H_

namespace shell_test {
// True when |line| (without its line feed) has the log layout
// "[MM-DD hh:mm:ss.mmm] [tid] (source:line): text"; gives the source and the text.
bool ParseLogLine(const std::string& line, std::string* source, std::string* text);
}  // namespace shell_test
