/*
 * Runs a TURN server as a child process for a fixture, or hands out the address and login of one
 * named by the environment. The constructor makes that choice; Start() then either returns at once
 * or makes a folder, a port and a password, spawns the server and polls until the port opens. The
 * folder holds the log that LogTail() reads back, and it outlives Stop(), so the log stays
 * readable until the destructor removes it.
 */
#include "support/turn_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/janus_gateway.h"

namespace tovel_test {

namespace {

std::string RandomHex(size_t length) {
  std::random_device rd;
  std::string out;
  const char digits[] = "0123456789abcdef";
  while (out.size() < length) out += digits[rd() % 16];
  return out;
}

}  // namespace

TurnServer::TurnServer() {
  const char* url = std::getenv("TOVEL_TEST_TURN");
  // A variable that is set but empty counts as unset, so Start() then spawns its own server.
  if (url && *url) {
    external_ = true;
    url_ = url;
    const char* user = std::getenv("TOVEL_TEST_TURN_USER");
    const char* password = std::getenv("TOVEL_TEST_TURN_PASSWORD");
    user_ = user ? user : "";
    password_ = password ? password : "";
  }
}

TurnServer::~TurnServer() {
  Stop();
  if (!dir_.empty()) {
    // With an error_code a failed removal is reported in ec instead of thrown, as an exception
    // must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TurnServer::LogTail(size_t max_bytes) const {
  if (dir_.empty()) return "";
  std::ifstream in(dir_ + "/turn.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  if (log.size() > max_bytes) log = log.substr(log.size() - max_bytes);
  return log;
}

bool TurnServer::Start() {
  if (external_ || pid_ > 0) return true;
  if (dir_.empty()) {
    // mkdtemp() writes the chosen name over the X's, so it needs a writable array.
    char templ[] = "/tmp/tovel-turn-XXXXXX";
    if (!mkdtemp(templ)) return false;
    dir_ = templ;
  }
  const int port = FreeLoopbackPort();
  if (!port) return false;
  user_ = "tovel";
  password_ = "pw" + RandomHex(20);
  url_ = "turn:127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1",
                                        "--listening-port=" + std::to_string(port), "--relay-ip=127.0.0.1",
                                        "--user=" + user_ + ":" + password_, "--realm=tovel.test",
                                        "--lt-cred-mech", "--no-tls", "--no-dtls", "--no-cli",
                                        // Without it every loopback peer is refused ("Forbidden IP").
                                        "--allow-loopback-peers", "--userdb=" + dir_ + "/turndb",
                                        "--pidfile=" + dir_ + "/turn.pid", "--log-file=stdout"};
  pid_t pid = SpawnServer(args, dir_ + "/turn.log");
  if (pid < 0) return false;
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A successful waitpid() also reaps the child, so pid_ is cleared at once: the number may
    // later belong to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      std::fprintf(stderr, "TurnServer: turnserver exited early, log:\n%s\n", LogTail().c_str());
      pid_ = -1;
      return false;
    }
    if (LoopbackPortOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "TurnServer: turnserver did not open its port, log:\n%s\n", LogTail().c_str());
  Stop();
  return false;
}

void TurnServer::Stop() { StopChild(&pid_); }

}  // namespace tovel_test
