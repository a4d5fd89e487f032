// An X display for one test alone (Xvfb), so that other tests' windows neither cover its
// windows nor take its clicks; TOVEL_TEST_DISPLAY names one started apart instead.
#ifndef TESTS_SHELL_OWN_DISPLAY_H_
#define TESTS_SHELL_OWN_DISPLAY_H_

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program_process.h"
#include "support/janus_gateway.h"
#include "test_util.h"

namespace shell_test {

class OwnDisplay {
 public:
  bool Start(const std::string& log) {
    if (const char* given = getenv("TOVEL_TEST_DISPLAY"); given && *given) {
      name_ = given;
      return true;
    }
    for (int n = 100 + getpid() % 400, tries = 0; tries < 50; ++n, ++tries) {
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(socket.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
      pid_ = tovel_test::SpawnServer(
          {"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-dpi", "96",
           // No reset when the last client leaves: a program started again would meet a
           // server that refuses connections while it resets.
           "-noreset",
           // A key the tests press never repeats, however long a busy machine takes
           // between its press and its release.
           "-ardelay", "30000"}, log);
      if (pid_ < 0) return false;
      name_ = ":" + std::to_string(n);
      if (WaitFor([&] { return access(socket.c_str(), F_OK) == 0 && Xdo({"getdisplaygeometry"}).exit_code == 0; },
                  60))
        return true;
      tovel_test::StopChild(&pid_);  // the number was taken meanwhile: the next one
    }
    return false;
  }
  ~OwnDisplay() { tovel_test::StopChild(&pid_); }
  const std::string& name() const { return name_; }

  RunResult Xdo(const std::vector<std::string>& args) const {
    return RunProgram("/usr/bin/xdotool", args, {{"DISPLAY", name_}}, 60000);
  }
  RunResult Import(const std::vector<std::string>& args) const {
    return RunProgram("/usr/bin/import", args, {{"DISPLAY", name_}}, 60000);
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace shell_test

#endif  // TESTS_SHELL_OWN_DISPLAY_H_
