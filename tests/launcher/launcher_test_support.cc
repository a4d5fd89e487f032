/*
 * Builds the surroundings in which launcher code can run against local servers and throwaway
 * folders. The certificate files are made once and used on both sides: an https LoopbackServer
 * presents the server certificate, and ScopedLauncherEnv gives the CA to the launcher so that its
 * clients accept it. A server has to be started before its url() is used, since the port is chosen
 * then. ScopedLauncherEnv changes process-wide state and its destructor sets defaults, not the
 * earlier values, so two of them must not overlap.
 */
#include "launcher_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher_util.h"
#include "update_worker.h"
#include "support/http_listen.h"

namespace launcher_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "launcher test XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern is the real path afterwards. On failure
  // path_ stays empty and the destructor removes nothing.
  path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // Set separately because the mode of a newly created file is cut by the umask.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link with a missing target still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

const TestCa& GetTestCa() {
  static TestCa ca = [] {
    // Static like the result, because the returned paths point into this folder and must stay
    // valid until the program ends.
    static TempDir dir;
    TestCa made;
    // Quoted for the shell, as the folder's name contains a space.
    std::string d = "'" + dir.path() + "'";
    WriteFile(dir / "ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Launcher Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    // The commands are chained with &&, so one failed step leaves all three paths empty.
    if (system(cmd.c_str()) == 0) {
      made.ca_file = dir / "ca.pem";
      made.cert_file = dir / "server.pem";
      made.key_file = dir / "server.key";
    }
    return made;
  }();
  return ca;
}

LoopbackServer::LoopbackServer(bool https) : https_(https) {
  if (https) {
    const TestCa& ca = GetTestCa();
    server_ = std::make_unique<httplib::SSLServer>(ca.cert_file.c_str(), ca.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

LoopbackServer::~LoopbackServer() {
  // stop() makes the listening call return; the join must come before server_ is destroyed, as the
  // thread still uses it.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool LoopbackServer::Start() {
  if (!server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  return tovel_test::ListenInThread(*server_, thread_);
}

std::string LoopbackServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RequestLog::Add(const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  paths_.push_back(req.path);
  params_.push_back(req.params);
}

std::vector<std::string> RequestLog::Paths() {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_;
}

std::vector<std::string> RequestLog::Params(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> values;
  for (const auto& p : params_) {
    auto it = p.find(name);
    values.push_back(it == p.end() ? std::string("<none>") : it->second);
  }
  return values;
}

ScopedLauncherEnv::ScopedLauncherEnv(const std::string& home, const std::string& primary,
                                     const std::string& fallback)
    : clock_(std::make_shared<Clock>()) {
  // Runs first, so that the assignments below win over what it sets.
  launcher::InitEnvFromProcess();
  launcher::LauncherEnv& env = launcher::Env();
  env.data_root = home + "/data";
  env.config_path = home + "/launcher dir/config.ini";
  std::filesystem::create_directories(home + "/data");
  std::filesystem::create_directories(home + "/launcher dir");
  env.primary_url = primary;
  env.student_fallback_url = env.teacher_fallback_url = fallback;
  env.ca_file = GetTestCa().ca_file;
  // The function shares ownership of the clock, so a copy of it held elsewhere stays usable after
  // this object is gone.
  auto clock = clock_;
  // fetch_add returns the old value: ticking from 1700000000, the first reading is 1700000000 and
  // the next 1700000001.
  env.now_seconds = [clock] { return clock->ticking ? clock->now.fetch_add(1) : clock->now.load(); };
  env.free_bytes = [](const std::string&) { return int64_t{1} << 40; };
  env.start_wait_ms = 30000;
  launcher::Client() = launcher::ClientConfig();
}

ScopedLauncherEnv::~ScopedLauncherEnv() {
  launcher::Env() = launcher::LauncherEnv();
  launcher::InitEnvFromProcess();
  launcher::Client() = launcher::ClientConfig();
}

std::string FakeShellProgram() { return std::string(TOVEL_BIN_DIR) + "/launcher_fake_shell"; }

}  // namespace launcher_test
