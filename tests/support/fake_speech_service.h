// A WebSocket service on 127.0.0.1 that stands in for the cloud speech services: it accepts
// connections one after another (plain, or TLS with a certificate of a test CA), answers the
// upgrade, records every frame a client sends (checking that it is masked) and sends what the
// test gives it.
//
//   tovel_test::FakeSpeechService service;
//   ASSERT_TRUE(service.Start());            // or Start(&ca) for wss
//   recognizer.Init(service.url("/openapi/stream/upload"), ...);
//   ASSERT_TRUE(service.WaitForFrames(3, 20000));
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovel_test {

// A CA and a server certificate for 127.0.0.1 and localhost, made by openssl in a folder.
struct TestCa {
  std::string dir, ca_file, cert_file, key_file;
  bool Make();  // false when openssl failed
  ~TestCa();
};

class FakeSpeechService {
 public:
  struct Frame {
    int connection = 0;  // 1 for the first connection
    int opcode = 0;
    std::string payload;
  };

  FakeSpeechService() = default;
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  bool Start(const TestCa* tls = nullptr);
  void Stop();
  std::string url(const std::string& path) const;
  int port() const { return port_; }

  // Sends bytes as one frame of the opcode to the current connection.
  void Send(int opcode, const std::string& payload);
  // Closes the current connection with a close frame carrying code, then the TCP connection.
  void CloseConnection(int code = 1000);

  bool WaitForFrames(size_t count, int timeout_ms);
  bool WaitForConnections(int count, int timeout_ms);
  std::vector<Frame> frames() const;
  int connections() const;
  bool unmasked_frame_seen() const;

 private:
  void Loop();
  void Serve(int fd);

  struct Impl;
  Impl* impl_ = nullptr;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::deque<std::string> outgoing_;
  bool close_requested_ = false;
  bool stopping_ = false;
  int connections_ = 0;
  bool unmasked_ = false;
};

}  // namespace tovel_test
