// Shared pieces of the launcher tests: a test CA made with openssl, loopback HTTP(S) servers
// (cpp-httplib) started by the test, temporary folders and the launcher's settings pointed
// at them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher_test {

// A folder under /tmp whose name holds a space, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// A CA and a server certificate for 127.0.0.1 signed by it, made once per test program with
// the openssl command; empty paths when openssl is missing.
struct TestCa {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
const TestCa& GetTestCa();

// An HTTP or HTTPS server on 127.0.0.1 on a free port, serving until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool https);
  ~LoopbackServer();
  httplib::Server& server() { return *server_; }
  // Binds and starts serving; false when that failed.
  bool Start();
  std::string url() const;
  int port() const { return port_; }

 private:
  bool https_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Every request a server saw: path and query, in order.
class RequestLog {
 public:
  void Add(const httplib::Request& req);
  std::vector<std::string> Paths();
  std::vector<std::string> Params(const std::string& name);

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<std::multimap<std::string, std::string>> params_;
};

// Points the launcher's surroundings at a temporary home: data root, config.ini, clock
// (standing still unless told to tick one second per reading), the test CA and the base URLs;
// put back when the object goes.
class ScopedLauncherEnv {
 public:
  ScopedLauncherEnv(const std::string& home, const std::string& primary, const std::string& fallback);
  ~ScopedLauncherEnv();
  struct Clock {
    std::atomic<int64_t> now{1700000000};
    std::atomic<bool> ticking{false};
  };
  Clock& clock() { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_;
};

// The path of the fake main program built beside the tests.
std::string FakeShellProgram();

}  // namespace launcher_test
