// A small Janus-like gateway on loopback that answers from a script, for what a real gateway
// will not do on demand (errors to retry, failing long polls, malformed answers, a WebSocket
// that closes or sends odd frames).
//
//   tovel_test::ScriptedGateway gw;
//   gw.set_post_script([](const std::string& path, const Json::Value& req)
//       -> std::optional<tovel_test::ScriptedGateway::HttpReply> { ... or std::nullopt });
//   ASSERT_TRUE(gw.Start());
//   client.Connect(gw.http_url());   // "http://127.0.0.1:<port>/janus"
//   client.Connect(gw.ws_url());     // "ws://127.0.0.1:<port>/"
//
// Without a script (or when a script returns std::nullopt) it answers like a gateway:
// create/attach "success" with a new 64-bit id, detach/destroy "success", keepalive and trickle
// "ack", message "ack" followed by an "event" from the handle with {"echo": <body>} as plugin
// data (over HTTP the event waits for the next long poll). Every request received on either
// transport is recorded.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tovel_test {

class ScriptedGateway {
 public:
  struct HttpReply {
    int status = 200;
    std::string body;
    bool hang = false;  // never answer (until the gateway stops)
  };
  using PostScript = std::function<std::optional<HttpReply>(const std::string& path, const Json::Value& request)>;
  using PollScript = std::function<std::optional<HttpReply>(const std::string& path_and_query)>;
  // Returns the texts to send back for one received WebSocket text message.
  using WsScript = std::function<std::optional<std::vector<std::string>>(const Json::Value& request)>;
  enum class Upgrade { kGood, kBadAccept, kRefuse, kLowercaseHeaderName, kUppercaseValue };

  ScriptedGateway();
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  bool Start();
  void Stop();
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/janus"; }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/"; }
  int http_port() const { return http_port_; }
  int ws_port() const { return ws_port_; }

  void set_post_script(PostScript s);
  void set_poll_script(PollScript s);
  void set_ws_script(WsScript s);
  void set_upgrade(Upgrade u) { upgrade_ = u; }

  // Queues an event for the next long poll (HTTP) or sends it at once (WebSocket).
  void PushEvent(const Json::Value& event);
  bool WsSendRaw(const std::string& bytes);  // bytes as they go on the wire
  bool WsSendText(const std::string& text);  // one unmasked text frame
  void WsCloseConnection();                   // closes the TCP connection of the client
  bool WaitForWsConnection(int timeout_ms);
  // Waits until `count` requests have been recorded.
  bool WaitForRequests(size_t count, int timeout_ms);

  std::vector<Json::Value> requests() const;  // every request received, in order
  std::vector<std::string> request_paths() const;  // path of each request (WebSocket: "ws")
  int poll_count() const { return polls_; }
  std::string last_upgrade_request() const;

  // One server frame (unmasked unless `mask`), with any opcode and payload.
  static std::string Frame(int opcode, const std::string& payload, bool fin = true, bool mask = false);
  // Sec-WebSocket-Accept for a key.
  static std::string AcceptFor(const std::string& key);

 private:
  std::optional<std::vector<std::string>> DefaultAnswers(const Json::Value& req, bool websocket);
  void Record(const std::string& path, const Json::Value& req);
  void WsLoop();
  void WsServe(int fd);

  std::unique_ptr<httplib::Server> http_;
  std::thread http_thread_;
  std::thread ws_thread_;
  int http_port_ = 0;
  int ws_port_ = 0;
  int ws_listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<Upgrade> upgrade_{Upgrade::kGood};
  std::atomic<int> polls_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  PostScript post_script_;
  PollScript poll_script_;
  WsScript ws_script_;
  std::vector<Json::Value> requests_;
  std::vector<std::string> paths_;
  std::deque<Json::Value> events_;
  int ws_fd_ = -1;
  std::mutex ws_write_mu_;
  std::string upgrade_request_;
  long long next_id_ = 4000000000001LL;  // beyond 32 bits on purpose
};

}  // namespace tovel_test
