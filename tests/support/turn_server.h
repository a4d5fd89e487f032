// A real TURN server for tests: Debian's coturn on 127.0.0.1, started on a free port with a
// long-term user whose password is new for every fixture, and stopped by its pid.
//
//   tovel_test::TurnServer turn;
//   ASSERT_TRUE(turn.Start()) << turn.LogTail();
//   server.uri = turn.url();  server.username = turn.user();  server.password = turn.password();
//
// Relays go to 127.0.0.1 only (loopback peers are allowed). When TOVEL_TEST_TURN is set
// ("turn:127.0.0.1:<port>") Start() uses that server instead, with TOVEL_TEST_TURN_USER and
// TOVEL_TEST_TURN_PASSWORD, and starts nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovel_test {

class TurnServer {
 public:
  TurnServer();
  ~TurnServer();  // stops the server and removes its folder
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  bool Start();  // true once the server accepts connections (at most 10 s)
  void Stop();

  bool external() const { return external_; }
  const std::string& url() const { return url_; }  // "turn:127.0.0.1:<port>"
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string LogTail(size_t max_bytes = 4000) const;

 private:
  bool external_ = false;
  std::string url_, user_, password_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tovel_test
