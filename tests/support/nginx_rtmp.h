// A real nginx with the RTMP module for tests, started from a generated
// configuration on free loopback ports and stopped by its pid.
//
//   tovel_test::NginxRtmp nginx;                 // or NginxRtmp nginx({.record = true})
//   ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
//   capture.Start(nginx.url("cam").c_str());      // "rtmp://127.0.0.1:<port>/live/cam"
//   nginx.recording("cam");                       // <dir>/rec/cam.flv once the publish ended
//   nginx.Kill();  nginx.Restart();               // SIGKILL mid-test, then again on the same ports
//
// Application "live" (live on; with record = true every publish is recorded
// to rec/<stream>.flv), a static HTTP root at <dir>/www on http_port().
// When TOVEL_TEST_RTMP names a server ("rtmp://127.0.0.1:<port>/live"),
// Start() uses it and starts nothing; external() is then true, Kill(),
// Restart() return false and recording() is empty (tests that need them skip).
#pragma once

#include <sys/types.h>

#include <string>

namespace tovel_test {

struct NginxRtmpOptions {
  bool record = false;
  // HTTP requests are logged to access_log() as "<request line> <status> <Range header>".
  bool access_log = false;
};

class NginxRtmp {
 public:
  explicit NginxRtmp(NginxRtmpOptions options = {});
  ~NginxRtmp();  // stops nginx and removes its folder
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  bool Start();    // true once the RTMP port accepts connections (at most 10 s)
  void Stop();     // SIGTERM, then SIGKILL after 5 s; waits for the process
  bool Kill();     // SIGKILL now and wait; false for an external server
  bool Restart();  // start again on the same ports; false for an external server

  bool external() const { return external_; }
  int rtmp_port() const { return rtmp_port_; }
  int http_port() const { return http_port_; }
  // "rtmp://127.0.0.1:<port>/live/<stream>"
  std::string url(const std::string& stream) const;
  // The recorded FLV of a stream; "" for an external server or without record.
  std::string recording(const std::string& stream) const;
  const std::string& dir() const { return dir_; }
  // The static HTTP root (<dir>/www) and the access log; "" for an external server.
  std::string www() const { return external_ ? std::string() : dir_ + "/www"; }
  std::string access_log() const { return external_ || !options_.access_log ? std::string() : dir_ + "/access.log"; }
  std::string LogTail(size_t max_bytes = 4000) const;

 private:
  bool WriteConfig();
  bool Launch();

  NginxRtmpOptions options_;
  bool external_ = false;
  std::string external_base_;
  std::string dir_;
  pid_t pid_ = -1;
  int rtmp_port_ = 0;
  int http_port_ = 0;
};

}  // namespace tovel_test
