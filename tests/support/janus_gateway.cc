/*
 * Runs a private Janus process for a test and talks to its admin API. Start() has WriteConfig()
 * build a folder of edited configuration files with three free ports, then Launch() spawns the
 * process and polls until the ports accept connections. The folder and ports outlive Stop() and
 * Kill(), which is why Restart() and a later Start() come back at the same addresses. pid_ is
 * positive while the fixture has a child to reap and -1 otherwise. With an outside gateway named
 * by the environment, the URL getters return its addresses and no process is started.
 */
#include "support/janus_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "support/exec_plan.h"

namespace fs = std::filesystem;

namespace tovel_test {
namespace {

// WriteConfig() copies the .jcfg files from here and edits only the copies.
const char kConfigSource[] = "/etc/janus";
const char kPluginFolder[] = "/usr/lib/x86_64-linux-gnu/janus/plugins";

// A file that cannot be opened reads as empty text; ReplaceOnce() then finds nothing in it and
// reports the line.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Replaces the first occurrence of `from`; false when it is not there (the packaged
// configuration changed, which the caller reports).
bool ReplaceOnce(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos) {
    std::fprintf(stderr, "JanusGateway: configuration line not found: %s\n", from.c_str());
    return false;
  }
  text->replace(at, from.size(), to);
  return true;
}

// The configuration takes a list of plugins to leave out, so the wanted list is inverted against
// the plugin folder. With "videoroom" wanted and libjanus_videoroom.so and libjanus_sip.so in the
// folder, the result is "libjanus_sip.so". An unreadable folder gives an empty list, because the
// error code overload does not throw.
std::string DisabledPlugins(const std::vector<std::string>& wanted) {
  std::string list;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kPluginFolder, ec)) {
    std::string name = e.path().filename().string();
    // The length is tested first because size() - 3 would wrap around for a shorter name. A name
    // such as "libjanus_sip.so.2" fails the suffix test.
    if (name.size() < 4 || name.substr(name.size() - 3) != ".so") continue;  // versioned links
    bool keep = false;
    for (const auto& w : wanted)
      if (name == "libjanus_" + w + ".so") keep = true;
    if (keep) continue;
    if (!list.empty()) list += ",";
    list += name;
  }
  return list;
}

// The port of "scheme://host:port/..." (0 when the URL names none).
int PortOfUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string authority = url.substr(start, url.find('/', start) - start);
  size_t colon = authority.rfind(':');
  return colon == std::string::npos ? 0 : atoi(authority.c_str() + colon + 1);
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname() reads back. The
// result is 0 when a step fails. The socket is closed before returning, so the port is not
// reserved for the caller.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Makes a real connection and drops it at once, so the server sees a short visit from each probe.
// Whatever listens on the port counts.
bool LoopbackPortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

JanusGateway::JanusGateway(JanusGatewayOptions options) : options_(std::move(options)) {
  const char* http = std::getenv("TOVEL_TEST_JANUS_HTTP");
  const char* ws = std::getenv("TOVEL_TEST_JANUS_WS");
  // Both addresses must be set and not empty; with only one of them the fixture still starts its
  // own gateway.
  if (http && *http && ws && *ws) {
    external_ = true;
    external_http_ = http;
    external_ws_ = ws;
    const char* admin = std::getenv("TOVEL_TEST_JANUS_ADMIN");
    const char* secret = std::getenv("TOVEL_TEST_JANUS_ADMIN_SECRET");
    // When this stays empty, admin_url() is empty too and has_admin() is false.
    if (admin && *admin) external_admin_ = admin;
    if (secret) external_admin_secret_ = secret;
    // Tests that hand a script or a helper only the port find the outside gateway's.
    http_port_ = PortOfUrl(external_http_);
    ws_port_ = PortOfUrl(external_ws_);
  }
}

JanusGateway::~JanusGateway() {
  // The process is ended before its folder goes, since it keeps its log there. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string JanusGateway::http_url() const {
  if (external_) return external_http_;
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/janus";
}

std::string JanusGateway::ws_url() const {
  if (external_) return external_ws_;
  return "ws://127.0.0.1:" + std::to_string(ws_port_);
}

std::string JanusGateway::admin_url() const {
  if (external_) return external_admin_;
  // The port is 0 until WriteConfig() has chosen one, so there is no admin URL before the first
  // Start().
  if (!admin_port_) return "";
  return "http://127.0.0.1:" + std::to_string(admin_port_) + "/admin";
}

Json::Value JanusGateway::Admin(const std::string& session, Json::Value body) const {
  std::string url = admin_url();
  // "http://host:port/base": the client wants host and port apart from the path.
  size_t host = url.find("://");
  // This is also the way out when there is no admin API, because an empty URL has no "://".
  if (host == std::string::npos) return Json::Value();
  host += 3;
  size_t slash = url.find('/', host);
  std::string authority = url.substr(host, slash == std::string::npos ? std::string::npos : slash - host);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  size_t colon = authority.rfind(':');
  int port = colon == std::string::npos ? 80 : atoi(authority.c_str() + colon + 1);
  httplib::Client http(authority.substr(0, colon), port);
  http.set_connection_timeout(5);
  http.set_read_timeout(10);
  body["transaction"] = "tovel-admin";
  body["admin_secret"] = external_ ? external_admin_secret_ : options_.admin_secret;
  // The session goes into the path, so session "42" is posted to "/admin/42"; an empty one
  // addresses the gateway as a whole.
  if (!session.empty()) path += "/" + session;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  auto res = http.Post(path.c_str(), Json::writeString(w, body), "application/json");
  Json::Value out;
  // Only a missing response or a body that does not parse gives null; the HTTP status is not
  // looked at.
  if (!res || !ParseJson(res->body, &out)) return Json::Value();
  return out;
}

bool JanusGateway::DestroySession(const std::string& session) {
  Json::Value body;
  body["janus"] = "destroy_session";
  Json::Value res = Admin(session, body);
  // Admin() returns null when there was no answer, so the type is checked before the member is
  // read.
  return res.isObject() && res["janus"] == "success";
}

std::vector<std::string> JanusGateway::ListSessions() const {
  Json::Value body;
  body["janus"] = "list_sessions";
  Json::Value res = Admin("", body);
  std::vector<std::string> out;
  // An error reply has no "sessions" array and gives the same empty list as a gateway without
  // sessions.
  if (!res.isObject() || !res["sessions"].isArray()) return out;
  for (const auto& s : res["sessions"])
    if (s.isIntegral()) out.push_back(std::to_string(s.asUInt64()));
  return out;
}

std::string JanusGateway::LogTail(size_t max_bytes) const {
  if (dir_.empty()) return "";
  std::string log = ReadFile(log_path());
  // Keeps the end of the log: of 10000 bytes with a limit of 4000, the text starts at byte 6000,
  // possibly in the middle of a line.
  if (log.size() > max_bytes) log = log.substr(log.size() - max_bytes);
  return log;
}

bool JanusGateway::WriteConfig() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char templ[] = "/tmp/tovel-janus-XXXXXX";
  if (!mkdtemp(templ)) return false;
  // Set as soon as the folder exists, so the destructor removes it even when a later step fails.
  dir_ = templ;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kConfigSource, ec)) {
    if (e.path().extension() == ".jcfg") fs::copy_file(e.path(), dir_ + "/" + e.path().filename().string(), ec);
  }
  // Each call closes its socket before returning, so the kernel may hand out the same port twice.
  // The loops draw again until all three differ.
  http_port_ = FreeLoopbackPort();
  ws_port_ = FreeLoopbackPort();
  while (ws_port_ == http_port_) ws_port_ = FreeLoopbackPort();
  admin_port_ = FreeLoopbackPort();
  while (admin_port_ == http_port_ || admin_port_ == ws_port_) admin_port_ = FreeLoopbackPort();
  if (!http_port_ || !ws_port_ || !admin_port_) return false;

  // &= does not short-circuit, so every replacement is tried and one run reports all the lines
  // that were not found.
  bool ok = true;
  std::string core = ReadFile(dir_ + "/janus.jcfg");
  ok &= ReplaceOnce(&core, "configs_folder = \"/etc/janus\"", "configs_folder = \"" + dir_ + "\"");
  ok &= ReplaceOnce(&core, "#interface = \"1.2.3.4\"", "interface = \"127.0.0.1\"");
  // The search text includes the leading '#', so replacing it also turns a commented-out setting
  // into an active one. The other patterns with a '#' work the same way.
  ok &= ReplaceOnce(&core, "#session_timeout = 60",
                    "session_timeout = " + std::to_string(options_.session_timeout_s));
  ok &= ReplaceOnce(&core, "#full_trickle = true", "full_trickle = true");
  ok &= ReplaceOnce(&core, "#ignore_mdns = true", "ignore_mdns = true");
  // Changes the key as well as the value: the ignore list becomes an enforce list that names only
  // "lo".
  ok &= ReplaceOnce(&core, "ice_ignore_list = \"vmnet\"", "ice_enforce_list = \"lo\"");
  ok &= ReplaceOnce(&core, "#disable = \"libjanus_voicemail.so,libjanus_recordplay.so\"",
                    "disable = \"" + DisabledPlugins(options_.plugins) + "\"");
  // The transports named here are switched off; HTTP and WebSocket are absent from the list
  // because the tests connect through them.
  ok &= ReplaceOnce(&core, "#disable = \"libjanus_rabbitmq.so\"",
                    "disable = \"libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,libjanus_rabbitmq.so\"");
  ok &= ReplaceOnce(&core, "admin_secret = \"janusoverlord\"", "admin_secret = \"" + options_.admin_secret + "\"");
  ok &= WriteFile(dir_ + "/janus.jcfg", core);

  std::string http = ReadFile(dir_ + "/janus.transport.http.jcfg");
  ok &= ReplaceOnce(&http, "json = \"indented\"", "json = \"compact\"");
  ok &= ReplaceOnce(&http, "port = 8088", "port = " + std::to_string(http_port_));
  ok &= ReplaceOnce(&http, "#ip = \"192.168.0.1\"", "ip = \"127.0.0.1\"");
  // The admin API, for tests that end a session as a time-out or a restart would.
  ok &= ReplaceOnce(&http, "admin_http = false", "admin_http = true");
  ok &= ReplaceOnce(&http, "admin_port = 7088", "admin_port = " + std::to_string(admin_port_));
  ok &= ReplaceOnce(&http, "#admin_ip = \"192.168.0.1\"", "admin_ip = \"127.0.0.1\"");
  ok &= WriteFile(dir_ + "/janus.transport.http.jcfg", http);

  // Rooms of other codecs, beside the packaged ones.
  std::string room = ReadFile(dir_ + "/janus.plugin.videoroom.jcfg");
  // Appends one block per room to the end of the text. {2001, "vp9", "g722"} becomes "room-2001"
  // with the description "vp9/g722".
  for (const JanusCodecRoom& r : kCodecRooms) {
    room += "room-" + std::to_string(r.id) + ": {\n\tdescription = \"" + r.videocodec + "/" + r.audiocodec +
            "\"\n\tpublishers = 6\n\tbitrate = 512000\n\tfir_freq = 10\n\tvideocodec = \"" + r.videocodec +
            "\"\n\taudiocodec = \"" + r.audiocodec + "\"\n}\n";
  }
  ok &= WriteFile(dir_ + "/janus.plugin.videoroom.jcfg", room);

  std::string ws = ReadFile(dir_ + "/janus.transport.websockets.jcfg");
  ok &= ReplaceOnce(&ws, "json = \"indented\"", "json = \"compact\"");
  ok &= ReplaceOnce(&ws, "ws_port = 8188", "ws_port = " + std::to_string(ws_port_));
  ok &= ReplaceOnce(&ws, "#ws_ip = \"192.168.0.1\"", "ws_ip = \"127.0.0.1\"");
  ok &= WriteFile(dir_ + "/janus.transport.websockets.jcfg", ws);
  return ok;
}

// Spawns the gateway and polls every 50 ms for up to 20 s. On an early exit or a time-out it
// prints the log tail, and the child has been reaped and pid_ is -1 when it returns false.
bool JanusGateway::Launch() {
  std::string config = dir_ + "/janus.jcfg";
  std::string log = log_path();
  std::string level = std::to_string(options_.debug_level);
  std::string preload = std::string(TOVEL_BIN_DIR) + "/libtovel_loopback_ifaddrs.so";
  // When the shim has not been built, the gateway is started without it instead of failing here.
  bool use_preload = options_.loopback_ice && fs::exists(preload);
  std::vector<std::pair<std::string, std::string>> env;
  if (use_preload) env.emplace_back("LD_PRELOAD", preload);
  pid_t pid = SpawnServer({"janus", "-C", config, "-F", dir_, "-o", "-d", level}, log, env);
  if (pid < 0) return false;
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. Getting the pid back means it has exited
    // and is now reaped, so pid_ must be cleared before anything signals that number again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      std::fprintf(stderr, "JanusGateway: gateway exited early, log:\n%s\n", LogTail().c_str());
      pid_ = -1;
      return false;
    }
    if (LoopbackPortOpen(http_port_) && LoopbackPortOpen(ws_port_) && LoopbackPortOpen(admin_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "JanusGateway: gateway did not open its ports, log:\n%s\n", LogTail().c_str());
  Stop();
  return false;
}

bool JanusGateway::Start() {
  if (external_) return true;
  // A second Start() changes nothing. After Stop() the folder is still there, so WriteConfig() is
  // skipped and the ports stay the same.
  if (pid_ > 0) return true;
  if (dir_.empty() && !WriteConfig()) return false;
  return Launch();
}

bool JanusGateway::Restart() {
  if (external_ || dir_.empty()) return false;
  // Does nothing after Kill(), which has already set pid_ to -1.
  Stop();
  // The ports were released by the dead process; the gateway binds them again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A launch may fail while a port cannot be bound yet, so it is repeated. The limit is checked
  // only between attempts; one that waits its full 20 s exceeds it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool JanusGateway::Kill() {
  if (external_) return false;
  return KillChild(&pid_);
}

void JanusGateway::Stop() { StopChild(&pid_); }

pid_t SpawnServer(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty()) return -1;
  std::map<std::string, std::string> set(env.begin(), env.end());
  // The sanitizer settings of the test are not meant for the server.
  const ExecPlan plan(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                      ExecPlan::Inherited(set, {"ASAN_OPTIONS", "LSAN_OPTIONS"}));
  // Taken before fork() so that the child can tell whether its parent is still the same. The plan
  // is also built before the fork, because in the child of a threaded process the allocator's lock
  // may be held by a thread that no longer exists.
  pid_t parent = getpid();
  pid_t pid = fork();
  // Returns in the parent, with the child's pid or with -1 when fork() failed. Everything below
  // runs in the child.
  if (pid != 0) return pid;
  // The server must not outlive a test that crashed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl(). If it died earlier, the child
  // has a new parent by now and leaves here. On Linux the signal follows the thread that forked,
  // so a server spawned from a short-lived thread ends with that thread.
  if (getppid() != parent) _exit(127);
  // Appending keeps the output of earlier runs, so after a Restart() the log holds both.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  plan.Exec();
}

bool KillChild(pid_t* pid) {
  // kill() takes 0 and -1 as a whole group of processes, so a cleared pid must never reach it.
  if (*pid <= 0) return false;
  kill(*pid, SIGKILL);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
  return true;
}

void StopChild(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process. SIGKILL
  // cannot be caught, which lets the wait below block.
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  return r->parse(text.data(), text.data() + text.size(), out, &errs);
}

}  // namespace tovel_test
