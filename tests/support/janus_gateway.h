// A real Janus gateway for tests, started from a generated configuration on free loopback
// ports and stopped by its pid.
//
//   tovel_test::JanusGateway gw;                  // or JanusGateway gw(options)
//   ASSERT_TRUE(gw.Start()) << gw.LogTail();
//   client.Connect(gw.http_url());                // "http://127.0.0.1:<port>/janus"
//   client.Connect(gw.ws_url());                  // "ws://127.0.0.1:<port>"
//   gw.Kill();  gw.Restart();                     // SIGKILL mid-test, then again on the same ports
//
// When TOVEL_TEST_JANUS_HTTP and TOVEL_TEST_JANUS_WS are both set, Start() uses that gateway
// instead and starts nothing; external() is then true and Kill()/Restart() return false
// (tests that need them skip). Its admin API is then the one TOVEL_TEST_JANUS_ADMIN names
// ("http://127.0.0.1:<port>/admin", secret in TOVEL_TEST_JANUS_ADMIN_SECRET); without it
// has_admin() is false and tests that need the admin API skip. The configuration enables the
// HTTP and WebSocket transports (compact JSON), the videoroom and echotest plugins (rooms 1234
// and kCodecRooms exist), full trickle, ICE on "lo" only, no STUN/TURN, and loads tests/support's
// getifaddrs shim into the gateway so ICE works on loopback. The gateway's output goes to log_path().
#pragma once

#include <sys/types.h>

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace tovel_test {

// Video rooms of the configuration whose codecs differ from the default
// VP8/Opus (an external gateway needs them too).
struct JanusCodecRoom {
  long long id;
  const char* videocodec;
  const char* audiocodec;
};
inline constexpr JanusCodecRoom kCodecRooms[] = {{2001, "vp9", "g722"}, {2002, "h264", "pcma"}};

struct JanusGatewayOptions {
  int session_timeout_s = 60;   // the gateway's session time-out (0 = never)
  std::vector<std::string> plugins = {"videoroom", "echotest"};
  bool loopback_ice = true;     // preload the getifaddrs shim (needed for media on loopback)
  int debug_level = 4;          // gateway log level 0..7
  // The admin API (plain HTTP on its own free port) asks for this secret.
  std::string admin_secret = "tovel-test-admin";
};

class JanusGateway {
 public:
  explicit JanusGateway(JanusGatewayOptions options = {});
  ~JanusGateway();  // stops the gateway and removes its folder
  JanusGateway(const JanusGateway&) = delete;
  JanusGateway& operator=(const JanusGateway&) = delete;

  bool Start();    // true once both transports accept connections (at most 20 s)
  void Stop();     // SIGTERM, then SIGKILL after 5 s; waits for the process
  bool Kill();     // SIGKILL now and wait; false for an external gateway
  bool Restart();  // start again on the same ports; false for an external gateway

  bool running() const { return pid_ > 0; }
  bool external() const { return external_; }
  pid_t pid() const { return pid_; }
  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }
  std::string http_url() const;  // base URL of the Janus API over HTTP
  std::string ws_url() const;    // URL of the Janus API over WebSocket
  bool has_admin() const { return !admin_url().empty(); }
  std::string admin_url() const;  // "http://127.0.0.1:<port>/admin", or "" when there is none
  // One admin request: `body` gets "transaction" and "admin_secret"; `session` (may be empty)
  // names the session it is about. The gateway's answer, or null when there was none.
  Json::Value Admin(const std::string& session, Json::Value body) const;
  // Ends a session as the gateway's time-out would; true when the gateway confirmed it.
  bool DestroySession(const std::string& session);
  // Ids of the sessions the gateway holds now.
  std::vector<std::string> ListSessions() const;
  const std::string& dir() const { return dir_; }
  std::string log_path() const { return dir_ + "/janus.log"; }
  std::string LogTail(size_t max_bytes = 4000) const;

 private:
  bool WriteConfig();
  bool Launch();

  JanusGatewayOptions options_;
  bool external_ = false;
  std::string external_http_, external_ws_, external_admin_, external_admin_secret_;
  std::string dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int ws_port_ = 0;
  int admin_port_ = 0;
};

// Ends a child process started by a fixture: SIGTERM, then SIGKILL after 5 s; waits for it and
// sets *pid to -1. Nothing happens when *pid is not positive.
void StopChild(pid_t* pid);
// Starts a server program for a fixture: its output appended to `log`, ended with the test
// process, without the test's sanitizer settings; `env` is set in the child before the start.
// The child's pid, or -1.
pid_t SpawnServer(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::pair<std::string, std::string>>& env = {});
// Ends a fixture's server at once (SIGKILL) and waits for it; false when there was none.
bool KillChild(pid_t* pid);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// True when a TCP connection to 127.0.0.1:port succeeds.
bool LoopbackPortOpen(int port);
// Parses a gateway's JSON text; false (and `out` partly filled) when it is not JSON.
bool ParseJson(const std::string& text, Json::Value* out);

}  // namespace tovel_test
