/*
 * Plays a gateway over two transports: httplib handles POSTs and long polls, while a hand-written
 * loop accepts one WebSocket client at a time and decodes its frames. Each asks the test's script
 * first; without a reply, POSTs and WebSocket messages fall back to DefaultAnswers() and polls to
 * the event queue. mu_ guards scripts, records, events and the current socket, cv_ announces
 * changes, and ws_write_mu_ keeps writes to the client from mixing. An object runs once, since
 * Stop() sets stopping_ for good.
 */
#include "support/scripted_gateway.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/janus_gateway.h"
#include "support/http_listen.h"

namespace tovel_test {
namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  // An empty indentation puts the whole value on one line.
  b["indentation"] = "";
  return Json::writeString(b, v);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string HeaderValue(const std::string& request, const std::string& name) {
  // Case-insensitive search of "\r\n<name>:" in the request head.
  std::string lower_req = request, lower_name = "\r\n" + name + ":";
  // tolower() is undefined for negative values, so each char goes through unsigned char.
  for (auto& c : lower_req) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "Key" is not found
  // inside "Sec-WebSocket-Key".
  size_t at = lower_req.find(lower_name);
  if (at == std::string::npos) return "";
  size_t start = at + lower_name.size();
  size_t end = request.find("\r\n", start);
  // Cut from the original request, not the lowercased copy: the WebSocket key is base64, where
  // case matters.
  std::string v = request.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

}  // namespace

ScriptedGateway::ScriptedGateway() = default;

ScriptedGateway::~ScriptedGateway() { Stop(); }

std::string ScriptedGateway::AcceptFor(const std::string& key) {
  // The WebSocket standard fixes this suffix; the answer is the base64 of the SHA-1 over key and
  // suffix. The 20 digest bytes become 28 characters plus a terminator, well within out.
  std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(src.data()), src.size(), digest);
  unsigned char out[64] = {0};
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string ScriptedGateway::Frame(int opcode, const std::string& payload, bool fin, bool mask) {
  std::string f;
  // The top bit marks the last fragment and the low four bits hold the opcode, so a complete text
  // frame starts with 0x81.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  uint64_t len = payload.size();
  unsigned char m = mask ? 0x80 : 0;
  // The length takes the shortest of three forms, high byte first: 125 fits in the second byte,
  // 300 becomes 126, 0x01, 0x2c, and 70000 becomes 127 and eight bytes.
  if (len <= 125) {
    f.push_back(static_cast<char>(m | len));
  } else if (len <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  if (mask) {
    // A constant key makes the same payload give the same bytes on every call.
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f += payload;
  }
  return f;
}

void ScriptedGateway::set_post_script(PostScript s) {
  // Scripts can be swapped while the gateway runs: a handler copies the current one under mu_ and
  // calls it after unlocking, so a script may itself call PushEvent() or requests() without
  // deadlock.
  std::lock_guard<std::mutex> l(mu_);
  post_script_ = std::move(s);
}
void ScriptedGateway::set_poll_script(PollScript s) {
  std::lock_guard<std::mutex> l(mu_);
  poll_script_ = std::move(s);
}
void ScriptedGateway::set_ws_script(WsScript s) {
  std::lock_guard<std::mutex> l(mu_);
  ws_script_ = std::move(s);
}

void ScriptedGateway::Record(const std::string& path, const Json::Value& req) {
  std::lock_guard<std::mutex> l(mu_);
  // Both lists grow under one lock, so index i in requests() and in request_paths() means the same
  // request.
  requests_.push_back(req);
  paths_.push_back(path);
  cv_.notify_all();
}

std::vector<Json::Value> ScriptedGateway::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<std::string> ScriptedGateway::request_paths() const {
  std::lock_guard<std::mutex> l(mu_);
  return paths_;
}

std::string ScriptedGateway::last_upgrade_request() const {
  std::lock_guard<std::mutex> l(mu_);
  return upgrade_request_;
}

bool ScriptedGateway::WaitForRequests(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // The count is a total since construction, not of new requests: after two recorded requests,
  // waiting for one more means passing 3.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

// What a gateway would answer; over HTTP the first text is the POST answer and the rest
// become events for the long poll.
std::optional<std::vector<std::string>> ScriptedGateway::DefaultAnswers(const Json::Value& req, bool websocket) {
  (void)websocket;
  // An empty list means silence on the WebSocket and an empty 200 body over HTTP.
  if (!req.isObject()) return std::vector<std::string>{};
  // A missing or non-string verb becomes "" and ends in the error answer at the bottom.
  std::string verb = req.get("janus", "").isString() ? req["janus"].asString() : "";
  Json::Value ans(Json::objectValue);
  ans["transaction"] = req.get("transaction", "");
  // Held to the end because next_id_ changes below. mu_ is not recursive, so callers must not hold
  // it.
  std::lock_guard<std::mutex> l(mu_);
  if (verb == "create" || verb == "attach") {
    ans["janus"] = "success";
    // Sessions and handles draw from the same counter, so their ids never coincide within one
    // gateway.
    ans["data"]["id"] = Json::Int64(next_id_++);
    return std::vector<std::string>{Compact(ans)};
  }
  if (verb == "detach" || verb == "destroy") {
    ans["janus"] = "success";
    return std::vector<std::string>{Compact(ans)};
  }
  if (verb == "keepalive" || verb == "trickle") {
    ans["janus"] = "ack";
    return std::vector<std::string>{Compact(ans)};
  }
  if (verb == "message") {
    ans["janus"] = "ack";
    Json::Value ev(Json::objectValue);
    ev["janus"] = "event";
    ev["transaction"] = req.get("transaction", "");
    // A WebSocket message carries handle_id itself; the POST handler fills it in from the path
    // before calling.
    ev["sender"] = req.get("handle_id", Json::Int64(0));
    ev["plugindata"]["plugin"] = "janus.plugin.scripted";
    ev["plugindata"]["data"]["echo"] = req.get("body", Json::Value());
    if (req.isMember("jsep")) ev["jsep"] = req["jsep"];
    return std::vector<std::string>{Compact(ans), Compact(ev)};
  }
  ans["janus"] = "error";
  ans["error"]["code"] = 457;
  ans["error"]["reason"] = "Unhandled request '" + verb + "'";
  return std::vector<std::string>{Compact(ans)};
}

void ScriptedGateway::PushEvent(const Json::Value& event) {
  bool sent = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the check happens under mu_, because WsSendText() locks it again. If there is no client
    // or the send fails, the event is queued for a long poll instead.
    if (ws_fd_ >= 0) sent = true;
  }
  if (sent && WsSendText(Compact(event))) return;
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back(event);
  cv_.notify_all();
}

bool ScriptedGateway::Start() {
  http_ = std::make_unique<httplib::Server>();
  // One request per connection: a lingering keep-alive read would hold up Stop().
  http_->set_keep_alive_max_count(1);
  http_->set_read_timeout(2, 0);
  // Matches /janus with anything below it, optionally behind one leading path segment.
  http_->Post(R"((/[^/]+)?/janus(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    Json::Value parsed;
    // A body that is not JSON is still recorded, as a JSON string, so a test can inspect it.
    if (!ParseJson(req.body, &parsed)) parsed = Json::Value(req.body);
    Record(req.path, parsed);
    PostScript script;
    {
      std::lock_guard<std::mutex> l(mu_);
      script = post_script_;
    }
    std::optional<HttpReply> reply;
    if (script) reply = script(req.path, parsed);
    if (!reply) {
      // The handle of an HTTP request is in its path: the default event names it as sender.
      Json::Value with_ids = parsed;
      if (with_ids.isObject()) {
        // <relay prefix>/janus/<session>/<handle>
        std::string rest = req.path.substr(req.path.find("/janus") + 6);
        size_t count = 0;
        // For "/janus/11/22" rest is "/11/22": two slashes, so 22 becomes handle_id. "/janus/11"
        // leaves one slash, a session request, and gets none. Only this copy changes; the recorded
        // request stays as received.
        for (char c : rest) count += c == '/';
        if (count >= 2) with_ids["handle_id"] = Json::Int64(atoll(rest.c_str() + rest.rfind('/') + 1));
      }
      auto texts = DefaultAnswers(with_ids, false);
      reply = HttpReply{};
      if (texts && !texts->empty()) {
        reply->body = texts->front();
        // Later texts go through PushEvent(), so they reach a connected WebSocket client or else
        // the next poll. mu_ must be free here, since PushEvent() takes it.
        for (size_t i = 1; i < texts->size(); ++i) {
          Json::Value ev;
          ParseJson((*texts)[i], &ev);
          PushEvent(ev);
        }
      }
    }
    if (reply->hang) {
      std::unique_lock<std::mutex> l(mu_);
      // Ties up this server thread until Stop(); the wait releases mu_, so other requests go on.
      cv_.wait(l, [this] { return stopping_.load(); });
      return;
    }
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  });
  http_->Get(R"((/[^/]+)?/janus(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    ++polls_;
    // Rebuilds what the script sees, for example "/janus/11?rid=5&maxev=3".
    std::string full = req.path;
    if (req.has_param("rid")) full += "?rid=" + req.get_param_value("rid");
    if (req.has_param("maxev")) full += "&maxev=" + req.get_param_value("maxev");
    PollScript script;
    {
      std::lock_guard<std::mutex> l(mu_);
      script = poll_script_;
    }
    std::optional<HttpReply> reply;
    if (script) reply = script(full);
    if (!reply) {
      reply = HttpReply{};
      std::unique_lock<std::mutex> l(mu_);
      // An idle poll lasts at most a second and then gets a keepalive; a new event or Stop() ends
      // it early.
      cv_.wait_for(l, std::chrono::milliseconds(1000), [this] { return !events_.empty() || stopping_.load(); });
      if (events_.empty()) {
        reply->body = "{\"janus\":\"keepalive\"}";
      } else {
        Json::Value arr(Json::arrayValue);
        // With seven events queued, this poll returns five and the next one two, oldest first.
        while (!events_.empty() && arr.size() < 5) {
          arr.append(events_.front());
          events_.pop_front();
        }
        reply->body = Compact(arr);
      }
    }
    if (reply->hang) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stopping_.load(); });
      return;
    }
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  });
  // The port has to be bound before the listening thread starts, and http_url() needs its number.
  http_port_ = http_->bind_to_any_port("127.0.0.1");
  if (http_port_ <= 0) return false;
  if (!ListenInThread(*http_, http_thread_)) return false;

  ws_listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ws_listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port in a is zero, so the system picks one and getsockname() writes it back. As listen()
  // comes before the thread starts, a client that connects right after Start() waits in the
  // backlog. On failure the HTTP side is already running and is ended by Stop().
  if (bind(ws_listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ws_listen_fd_, 4) != 0 ||
      getsockname(ws_listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  ws_port_ = ntohs(a.sin_port);
  ws_thread_ = std::thread([this] { WsLoop(); });
  return true;
}

void ScriptedGateway::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (stopping_.exchange(true)) return;
  {
    // stopping_ was set without mu_. Taking the lock before notifying means a handler that has
    // just tested the flag is already asleep, so it cannot miss the wake-up and hang the join
    // below.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  if (http_) http_->stop();
  if (http_thread_.joinable()) http_thread_.join();
  // Shutting the connection down gets WsServe() out of its wait; the listening socket is closed
  // only after the thread that polls it has ended.
  WsCloseConnection();
  if (ws_thread_.joinable()) ws_thread_.join();
  if (ws_listen_fd_ >= 0) close(ws_listen_fd_);
  ws_listen_fd_ = -1;
}

bool ScriptedGateway::WaitForWsConnection(int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // ws_fd_ is set just before the upgrade answer is written, so this can return true before the
  // client has read that answer, and also for a refused upgrade.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return ws_fd_ >= 0; });
}

bool ScriptedGateway::WsSendRaw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    // mu_ is released before the write lock is taken. WsServe() nests them the other way round, so
    // holding both here could deadlock.
    fd = ws_fd_;
  }
  if (fd < 0) return false;
  std::lock_guard<std::mutex> w(ws_write_mu_);
  return WriteAll(fd, bytes);
}

bool ScriptedGateway::WsSendText(const std::string& text) { return WsSendRaw(Frame(1, text)); }

void ScriptedGateway::WsCloseConnection() {
  std::lock_guard<std::mutex> l(mu_);
  // Only a shutdown: WsLoop() owns the descriptor and closes it once WsServe() returns. Closing it
  // here could let the number be reused while still being read.
  if (ws_fd_ >= 0) shutdown(ws_fd_, SHUT_RDWR);
}

void ScriptedGateway::WsLoop() {
  while (!stopping_) {
    pollfd p{ws_listen_fd_, POLLIN, 0};
    // The 100 ms limit is how the loop gets to notice stopping_.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept(ws_listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Served on this same thread, so further clients wait in the backlog until this one is gone.
    WsServe(fd);
    {
      std::lock_guard<std::mutex> l(mu_);
      // Cleared before the close so that later senders find no connection; the write lock then
      // lets a write in progress finish first.
      ws_fd_ = -1;
    }
    std::lock_guard<std::mutex> w(ws_write_mu_);
    close(fd);
  }
}

void ScriptedGateway::WsServe(int fd) {
  std::string buf;
  char tmp[4096];
  // The upgrade request.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) return;
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t head_end = buf.find("\r\n\r\n") + 4;
  std::string head = buf.substr(0, head_end);
  // Whatever followed the head stays in buf as the start of the first frame.
  buf.erase(0, head_end);
  {
    std::lock_guard<std::mutex> l(mu_);
    upgrade_request_ = head;
  }
  std::string accept = AcceptFor(HeaderValue(head, "Sec-WebSocket-Key"));
  std::string answer;
  // Read once per connection, so set_upgrade() takes effect from the next upgrade on. kBadAccept
  // sends a constant instead of the value computed from the key.
  switch (upgrade_.load()) {
    case Upgrade::kGood:
      answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: janus-protocol\r\n\r\n";
      break;
    case Upgrade::kUppercaseValue:
      answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WEBSOCKET\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
      break;
    case Upgrade::kBadAccept:
      answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      break;
    case Upgrade::kLowercaseHeaderName:
      answer = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
      break;
    case Upgrade::kRefuse:
      answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      break;
  }
  {
    // The connection is usable for WsSendRaw before the client can see the answer: a test
    // that sends as soon as its client is open must not find it missing. Holding the write
    // lock keeps any such bytes behind the answer.
    std::lock_guard<std::mutex> w(ws_write_mu_);
    {
      std::lock_guard<std::mutex> l(mu_);
      ws_fd_ = fd;
      cv_.notify_all();
    }
    if (!WriteAll(fd, answer)) return;
  }
  // Outlives single frames, because a message may arrive in fragments.
  std::string message;
  while (!stopping_) {
    // Decode every complete client frame in the buffer.
    for (;;) {
      // Each break in this loop leaves an incomplete frame in buf until the next recv() adds to
      // it.
      if (buf.size() < 2) break;
      const unsigned char* b = reinterpret_cast<const unsigned char*>(buf.data());
      int opcode = b[0] & 0x0f;
      bool fin = b[0] & 0x80;
      bool masked = b[1] & 0x80;
      uint64_t len = b[1] & 0x7f;
      size_t off = 2;
      if (len == 126) {
        if (buf.size() < 4) break;
        // Bytes 0x01 0x2c give 300.
        len = (uint64_t(b[2]) << 8) | b[3];
        off = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        off = 10;
      }
      if (len > (1u << 24)) return;  // not a client of ours
      // A masked frame with 300 payload bytes needs 4 + 4 + 300 = 308 bytes.
      size_t need = off + (masked ? 4 : 0) + static_cast<size_t>(len);
      if (buf.size() < need) break;
      std::string payload = buf.substr(off + (masked ? 4 : 0), static_cast<size_t>(len));
      if (masked)
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ b[off + i % 4]);
      // Must come after the unmasking, as b points into buf and the mask key is read through it.
      buf.erase(0, need);
      if (opcode == 8) return;
      // A ping gets its payload back as opcode 10 and is not recorded. Like the pong below, it
      // leaves message alone, so it may arrive between two fragments.
      if (opcode == 9) {
        std::lock_guard<std::mutex> w(ws_write_mu_);
        WriteAll(fd, Frame(10, payload));
        continue;
      }
      if (opcode == 10) {
        Json::Value pong(Json::objectValue);
        pong["pong"] = true;
        // Recorded so that a test can wait for a pong with WaitForRequests().
        Record("ws-pong", pong);
        continue;
      }
      // Opcode 1 or 2 starts a message and 0 continues it: "ab" without fin and then "cd" with it
      // are handled once, as "abcd".
      if (opcode == 1 || opcode == 2) message = payload;
      if (opcode == 0) message += payload;
      if (!fin) continue;
      Json::Value req;
      if (!ParseJson(message, &req)) req = Json::Value(message);
      Record("ws", req);
      WsScript script;
      {
        std::lock_guard<std::mutex> l(mu_);
        script = ws_script_;
      }
      std::optional<std::vector<std::string>> out;
      if (script) out = script(req);
      // Only a missing value brings in the default; an empty list from the script sends nothing.
      if (!out) out = DefaultAnswers(req, true);
      // Locked after the script has run, so frames the script sends itself go out ahead of its
      // answers, and held over the loop so nothing gets between those answers.
      std::lock_guard<std::mutex> w(ws_write_mu_);
      for (const auto& t : *out) WriteAll(fd, Frame(1, t));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace tovel_test
