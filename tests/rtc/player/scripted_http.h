// A loopback HTTP server whose answers a test writes byte for byte: malformed
// heads, lower-case fields, cut bodies and stalls that a real server would not
// send. One request per connection; every request head is kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovel_test {

// One background thread serves every connection in turn: it polls the listener in 20 ms slices,
// reads a head, records it, asks the script for the reply, then sends the bytes. The script
// therefore runs on that thread, and a slow one holds up the next connection. Only the recorded
// heads are shared while the thread runs, under the mutex; the stalled descriptors belong to the
// thread until the destructor has joined it.
class ScriptedHttp {
 public:
  struct Reply {
    std::string bytes;   // head and body as sent
    bool stall = false;  // keep the connection open afterwards, sending nothing
  };
  using Script = std::function<Reply(const std::string& request)>;

  explicit ScriptedHttp(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    // On failure no thread starts and port() stays 0.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedHttp() {
    stop_ = true;
    // The join comes before the closes because the thread still uses the listener and adds to the
    // stalled list.
    if (thread_.joinable()) thread_.join();
    for (int fd : stalled_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char c;
      // Reading one byte at a time stops exactly after the blank line. A head cut short by 5 s of
      // silence, a hangup or the 64 KiB cap is still recorded and given to the script.
      while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
        head += c;
      }
      {
        // Recorded before replying, so a test that has its answer also finds its request.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      const Reply reply = script_(head);
      size_t sent = 0;
      while (sent < reply.bytes.size()) {
        // MSG_NOSIGNAL turns a client's hangup into an error return instead of a SIGPIPE that
        // would kill the test.
        const ssize_t n = send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (reply.stall)
        stalled_.push_back(fd);
      else
        close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> stalled_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tovel_test
