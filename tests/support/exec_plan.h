// Starting programs from tests whose process has other threads (servers, gateways).
#ifndef TESTS_SUPPORT_EXEC_PLAN_H_
#define TESTS_SUPPORT_EXEC_PLAN_H_

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tovel_test {

// A program's command line and environment, made ready before fork(): the child of a process
// with other threads may only make async-signal-safe calls until it execs, since an
// allocation there can wait for good on a lock another thread held at the fork.
class ExecPlan {
 public:
  ExecPlan(std::string program, const std::vector<std::string>& args, std::vector<std::string> environment)
      : program_(std::move(program)), args_{program_}, env_(std::move(environment)) {
    args_.insert(args_.end(), args.begin(), args.end());
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // This process's environment with |set| applied and the variables in |unset| left out.
  static std::vector<std::string> Inherited(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& unset = {}) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool dropped = set.count(name) != 0;
      for (const std::string& u : unset) dropped = dropped || u == name;
      if (!dropped) out.push_back(entry);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
  }

  // In the forked child: becomes the program (searched in PATH without a '/'), else exits 127.
  [[noreturn]] void Exec() const {
    if (program_.find('/') == std::string::npos) {
      execvpe(program_.c_str(), argv_.data(), envp_.data());
    } else {
      execve(program_.c_str(), argv_.data(), envp_.data());
    }
    _exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace tovel_test

#endif  // TESTS_SUPPORT_EXEC_PLAN_H_
