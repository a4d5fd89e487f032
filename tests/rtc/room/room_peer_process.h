// Starts the room_peer helper as a child process and talks to it over its stdin and stdout:
// commands go out as lines, every event line that comes back is kept with its arrival time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace room_test {

class PeerProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // `env`: variables set for the helper on top of this process's.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return false;
    }
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
  }

  pid_t pid() const { return pid_; }

  bool Send(const std::string& command) {
    std::string line = command + "\n";
    return to_ >= 0 && write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // Waits for a line (after index `from`) for which `match` holds; its index, or -1. `match`
  // runs under the lock: it must not call back into this object.
  int WaitFor(const std::function<bool(const std::string&)>& match, int timeout_ms, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i].text)) {
          found = static_cast<int>(i);
          return true;
        }
      return eof_;
    });
    return found;
  }
  // Polls `cond` (which may call back into this object) until it holds; false on time-out.
  static bool PollUntil(const std::function<bool()>& cond, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits for a line starting with `prefix`; the whole line, or "" on time-out.
  std::string WaitPrefix(const std::string& prefix, int timeout_ms, size_t from = 0) {
    int i = WaitFor([&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; }, timeout_ms, from);
    return i < 0 ? std::string() : At(static_cast<size_t>(i)).text;
  }
  Line At(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < lines_.size() ? lines_[i] : Line{};
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string Transcript() {
    std::string all;
    for (const Line& l : Lines()) all += l.text + "\n";
    return all;
  }
  bool HasPrefix(const std::string& prefix) {
    for (const Line& l : Lines())
      if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Asks the helper to quit and returns its exit status (-1 when it had to be killed).
  int Quit(int timeout_ms = 20000) {
    if (pid_ <= 0) return exit_status_;
    Send("quit");
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Finish();
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return -1;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    Finish();
  }

 private:
  void Finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

  void ReadLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(from_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back({pending.substr(0, eol), Clock::now()});
        pending.erase(0, eol + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool eof_ = false;
};

}  // namespace room_test
