// What the casting tests share: the network namespace they run in, the real
// renderer (gmediarender) started there, waiting for the service's answers.
//
// Every test process moves into a network namespace of its own before its
// first test (needs root; CI runs as root): a veth pair with 127.0.0.2/32 on
// tv0, route_localnet, and a route for 239.0.0.0/8 on tv0, so multicast stays
// inside and no datagram leaves the machine. The namespace ends with the
// process. With TOVEL_TEST_DLNA_RENDERER=<friendly name> the tests use that
// renderer instead and make no namespace: run them inside the renderer's own
// namespace (e.g. `ip netns exec`), never on a network with other hosts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tovel_rtc/cast/UpnpServer.h"

namespace cast_test {

// True when the tests may run; otherwise `why` says what is missing.
bool NetworkReady(std::string* why);
// True when TOVEL_TEST_DLNA_RENDERER names a renderer started apart.
bool ExternalRenderer();

#define CAST_REQUIRE_NETWORK()                                   \
  do {                                                           \
    std::string why_;                                            \
    if (!cast_test::NetworkReady(&why_)) GTEST_SKIP() << why_;   \
  } while (0)

// gmediarender on tv0 with fake sinks, a free port and a fresh uuid.
class Renderer {
 public:
  ~Renderer();  // stops it and removes its log
  bool Start();  // true once the renderer says it is ready
  void Stop();  // by pid; false-free for an external renderer (does nothing)
  bool external() const { return external_; }
  const std::string& name() const { return name_; }
  std::string log_text() const;  // the log's last 8 KiB

 private:
  pid_t pid_ = -1;
  bool external_ = false;
  std::string name_;
  std::string log_;
};

// Polls `done` every 20 ms; false when it is still false after `seconds`.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One answer of an asynchronous call: Wait() gives it, or the default with
// `answered` false after a generous time-out.
template <typename T>
class Answer {
 public:
  void Set(int code, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
    value_ = value;
    answered_ = true;
    cond_.notify_all();
  }
  bool Wait(int seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return answered_; });
  }
  int code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  T value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool answered_ = false;
  int code_ = -100;
  T value_{};
};

// Runs `command` with /bin/sh; its exit status, its output in `out`.
int Shell(const std::string& command, std::string* out = nullptr);

// The device the service lists under `friendly_name`, or null.
std::shared_ptr<tovel_rtc::Device> FindByName(tovel_rtc::Upnp* upnp, const std::string& friendly_name);

}  // namespace cast_test
