// A tovel.shell run in the background for the windowed program tests, and waiting
// on conditions.
#ifndef TESTS_SHELL_PROGRAM_PROCESS_H_
#define TESTS_SHELL_PROGRAM_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/exec_plan.h"
#include "test_util.h"
#include "win32/window_registry.h"

namespace shell_test {

inline bool HaveDisplay() { return getenv("DISPLAY") && *getenv("DISPLAY"); }

// A program running in the background with its output in files.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& out_prefix)
      : out_(out_prefix + ".out"), err_(out_prefix + ".err") {
    const tovel_test::ExecPlan plan(program, args, ProgramEnvironment(env, {"DISPLAY", "XAUTHORITY"}));
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      plan.Exec();
    }
  }
  ~Process() {
    if (pid_ > 0 && Running()) {
      // A failed test's program that is still running may be why it failed: what each of its
      // threads was doing, and its children, say so.
      if (::testing::Test::HasFailure()) DumpStacks();
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool Running() {
    Poll();
    return status_ < 0;
  }
  // The exit status once it ended within `seconds`; -1 when still running.
  int Wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  void DumpStacks() const {
    const std::string pid = std::to_string(pid_);
    const std::string command = "ps --ppid " + pid + " -p " + pid + " -o pid,stat,etime,args 2>&1; " +
                                "command -v gdb >/dev/null && timeout 60 gdb -p " + pid +
                                " -batch -nx -ex 'thread apply all bt 30' 2>&1 | grep -v '^\\[New LWP'";
    fprintf(stderr, "--- program %d still running; its threads:\n", pid_);
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[1024];
      while (fgets(line, sizeof line, p)) fputs(line, stderr);
      pclose(p);
    }
    fprintf(stderr, "--- end of program %d\n", pid_);
  }
  void Poll() {
    int status = 0;
    if (status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

inline bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The registered top-level window of that process and class.
inline bool FindWindowOf(pid_t pid, const std::string& cls, win32::WindowInfo* found) {
  for (const auto& info : win32::WindowRegistry::List()) {
    if (info.pid == pid && info.class_name == cls) {
      *found = info;
      return true;
    }
  }
  return false;
}

}  // namespace shell_test

#endif  // TESTS_SHELL_PROGRAM_PROCESS_H_
