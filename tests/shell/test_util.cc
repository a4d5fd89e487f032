/*
 * Gives the shell tests their surroundings: scratch folders, saved environment variables, file
 * access, a private copy of the built program, and a way to run a program and collect its exit
 * code and output. A test usually builds an environment with HomeEnv, takes the program's path
 * from ShellProgram or CopyProgram, and starts it with RunProgram, which extends the environment
 * through ProgramEnvironment. Cleanup hangs on destructors, so the objects must outlive the
 * programs that use their folders or settings. The one state shared between calls is the mirrored
 * program folder inside ShellProgram.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/exec_plan.h"

namespace shell_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tovel_shell_test_XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // When mkdtemp failed, path_ is plain "/tmp"; the prefix test keeps that shared folder from
  // being deleted.
  if (path_.rfind("/tmp/tovel_shell_test_", 0) != 0) return;
  // A test may have taken permissions away from its folders, and without them rm could not
  // descend, so they are given back first.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

SavedEnvironment::SavedEnvironment(std::vector<std::string> names) : names_(std::move(names)) {
  for (const std::string& name : names_) {
    const char* v = getenv(name.c_str());
    // values_ runs parallel to names_; nullopt marks a variable that was unset, as distinct from
    // one set to an empty string.
    values_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
}

SavedEnvironment::~SavedEnvironment() {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (values_[i]) setenv(names_[i].c_str(), values_[i]->c_str(), 1);
    else unsetenv(names_[i].c_str());
  }
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file; callers who
  // need the difference ask Exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling symbolic link counts as absent.
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, so sorting makes the list comparable. A folder that cannot be
  // opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& env,
                                            const std::vector<const char*>& keep) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  const char* path = getenv("PATH");
  env_text.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  std::vector<const char*> names = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
  names.insert(names.end(), keep.begin(), keep.end());
  // Variables unset in the test process are left out, not passed on as empty.
  for (const char* name : names)
    if (const char* v = getenv(name)) env_text.push_back(std::string(name) + "=" + v);
  return env_text;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int timeout_ms) {
  RunResult r;
  char out_tmpl[] = "/tmp/tovel_shell_out_XXXXXX";
  char err_tmpl[] = "/tmp/tovel_shell_err_XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  // Prepared before the fork, so the child has little left to do between fork and exec, where a
  // multithreaded process may use only async-signal-safe calls.
  const tovel_test::ExecPlan plan(program, args, ProgramEnvironment(env));
  pid_t pid = fork();
  if (pid == 0) {
    // Output goes to files, not pipes: nobody reads while the parent polls, and a full pipe would
    // block the program.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    plan.Exec();
  }
  int status = 0;
  bool done = false;
  // Polls every 10 ms, so the default of 30000 allows 3000 polls. Only the nominal sleeps are
  // counted, so the real wait can be somewhat longer.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      done = true;
      break;
    }
    usleep(10000);
  }
  // After the kill, the blocking waitpid reaps the child, and exit_code keeps its initial -1.
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else {
    // Follows the shell's convention: an end by SIGSEGV (11) gives 139.
    r.exit_code = 128 + WTERMSIG(status);
  }
  close(out_fd);
  close(err_fd);
  r.out = ReadFile(out_tmpl);
  r.err = ReadFile(err_tmpl);
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

std::map<std::string, std::string> HomeEnv(const std::string& home) {
  // The program uses the stand-in devices, as every test does: what the machine's sound
  // server or cards offer differs from machine to machine.
  return {{"HOME", home},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_RUNTIME_DIR", home + "/run"},
          {"LANG", "en_US.UTF-8"},
          {"TOVEL_DEVICES", "standin"}};
}

namespace {

// A hard link where the file system allows it, else a copy.
bool LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  // Success clears ec, so the result is that of the last attempt.
  if (ec) std::filesystem::copy_file(from, to, ec);
  return !ec;
}

// What the program reads from its own folder, mirrored from the build's bin/ folder without
// any config.ini or other settings a user or developer left there: folders (pages, skin),
// data files, shared libraries and the helper programs; the test programs stay out.
bool MirrorProgramFolder(const std::filesystem::path& bin, const std::filesystem::path& to) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bin, ec)) {
    std::string name = entry.path().filename().string();
    if (name == "config.ini" || name == "luancher.ini") continue;
    // Must come before the type checks below, which follow links and would take a link for its
    // target.
    if (entry.is_symlink()) continue;
    std::filesystem::path target = to / name;
    if (entry.is_directory()) {
      const auto recursive = std::filesystem::copy_options::recursive;
      std::filesystem::copy(entry.path(), target, recursive | std::filesystem::copy_options::create_hard_links, ec);
      if (ec) {
        // A failed linking pass may leave part of the tree behind; it is cleared so that the plain
        // copy does not trip over files already there.
        std::filesystem::remove_all(target, ec);
        std::filesystem::copy(entry.path(), target, recursive, ec);
      }
      if (ec) return false;
      continue;
    }
    if (!entry.is_regular_file()) continue;
    bool executable = (entry.status().permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    // Searching for ".so" anywhere also accepts versioned names such as "libx.so.2".
    bool wanted = !executable || name == "tovel.shell" || name == "webhost" || name.find(".so") != std::string::npos;
    if (wanted && !LinkOrCopy(entry.path(), target)) return false;
  }
  // If bin could not be opened, the loop ran zero times and ec still holds that error.
  return !ec;
}

// The folder of this test process's program, removed when the process ends.
class ProgramFolder {
 public:
  ProgramFolder() {
    std::string tmpl = std::string(TOVEL_BIN_DIR) + "/../test-programs/";
    mkdir(tmpl.c_str(), 0755);
    tmpl += "XXXXXX";
    // On failure path_ stays empty, which makes ShellProgram fall back to the program in bin/.
    if (!mkdtemp(&tmpl[0])) return;
    path_ = tmpl;
    if (!MirrorProgramFolder(TOVEL_BIN_DIR, path_)) ADD_FAILURE() << "could not mirror " << TOVEL_BIN_DIR << " into " << path_;
  }
  // Removing hard links drops only these names; the build's own files stay.
  ~ProgramFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);  // never follows a link
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The build's program, run from a folder of the test's own: what lies beside the program in
// bin/ (a config.ini left by someone trying it) does not reach the tests.
std::string ShellProgram() {
  // Mirrored once, at the first call, and shared by later calls in this process.
  static ProgramFolder folder;
  if (folder.path().empty()) return std::string(TOVEL_BIN_DIR) + "/tovel.shell";
  return folder.path() + "/tovel.shell";
}

namespace {

// Both are needed: either one alone would still let reads and folder searches past the permission
// bits.
constexpr unsigned int kOverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Capabilities are per thread: these calls change only the calling thread's sets.
bool GetCaps(__user_cap_data_struct data[2]) {
  // Version 3 splits the sets into two 32-bit words, hence the array of two; pid 0 means the
  // calling thread.
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &head, data) == 0;
}

bool SetCaps(__user_cap_data_struct data[2]) {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &head, data) == 0;
}

}  // namespace

ScopedFilePermissionsObeyed::ScopedFilePermissionsObeyed() {
  __user_cap_data_struct data[2] = {};
  if (!GetCaps(data)) return;
  if ((data[0].effective & kOverrideBits) == 0) {
    active_ = true;  // permission bits already hold for this thread
    return;
  }
  saved_effective_ = data[0].effective;
  // Only the effective set is reduced. The permitted set keeps the bits, which is what lets the
  // destructor raise them again.
  data[0].effective &= ~kOverrideBits;
  if (!SetCaps(data)) return;
  dropped_ = true;
  active_ = true;
}

ScopedFilePermissionsObeyed::~ScopedFilePermissionsObeyed() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  // Reads the calling thread's current sets and replaces the low effective word, so the object
  // must be destroyed on the thread that created it.
  if (!GetCaps(data)) return;
  data[0].effective = saved_effective_;
  SetCaps(data);
}

}  // namespace shell_test

namespace shell_test {

bool ParseLogLine(const std::string& line, std::string* source, std::string* text) {
  // "[03-04 05:06:07.008] "
  const std::string shape = "[00-00 00:00:00.000] ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A '0' in the shape stands for any digit and other characters must match exactly; ranges are
    // not checked, so month 99 passes.
    if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  size_t p = shape.size();
  // A line of exactly 21 characters, the prefix alone, fails here: indexing at size() yields a
  // null character.
  if (line[p] != '[') return false;
  size_t close = line.find("] ", p);
  if (close == std::string::npos || close == p + 1) return false;
  for (size_t i = p + 1; i < close; ++i)
    if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
  p = close + 2;
  if (p >= line.size() || line[p] != '(') return false;
  // The first "): " ends the source, so the text may contain the same sequence.
  size_t end = line.find("): ", p);
  if (end == std::string::npos) return false;
  std::string inner = line.substr(p + 1, end - p - 1);
  // The last colon is taken, so "Foo::bar:12" splits before 12. The source handed back includes
  // the line number.
  size_t colon = inner.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == inner.size()) return false;
  for (size_t i = colon + 1; i < inner.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(inner[i]))) return false;
  // Both outputs may be null, and they are written only once the whole line has matched.
  if (source) *source = inner;
  if (text) *text = line.substr(end + 3);
  return true;
}

std::string CopyProgram(const TempDir& dir) {
  std::string folder = dir / "app";
  mkdir(folder.c_str(), 0700);
  std::string program = folder + "/tovel.shell";
  // The bytes are copied, not linked, so changes to this file cannot reach the shared mirror.
  // WriteFile sets no execute bit, hence the chmod.
  WriteFile(program, ReadFile(ShellProgram()));
  chmod(program.c_str(), 0700);
  WriteFile(folder + "/lang.ini", ReadFile(std::string(TOVEL_BIN_DIR) + "/lang.ini"));
  return program;
}

}  // namespace shell_test
