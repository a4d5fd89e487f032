/*
 * Runs a private nginx out of a temporary folder. Start() makes the folder, picks two ports,
 * writes the configuration and hands over to Launch(), which polls until the RTMP port opens or
 * the child exits. Folder, ports and configuration outlive the process, so Restart() only needs to
 * stop and launch again. If the environment names a server instead, external_ makes url() use its
 * address, while Kill() and Restart() decline.
 */
#include "support/nginx_rtmp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/janus_gateway.h"

namespace fs = std::filesystem;

namespace tovel_test {

namespace {
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}

NginxRtmp::NginxRtmp(NginxRtmpOptions options) : options_(options) {}

NginxRtmp::~NginxRtmp() {
  Stop();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string NginxRtmp::url(const std::string& stream) const {
  if (external_) return external_base_ + "/" + stream;
  return "rtmp://127.0.0.1:" + std::to_string(rtmp_port_) + "/live/" + stream;
}

std::string NginxRtmp::recording(const std::string& stream) const {
  if (external_ || !options_.record) return std::string();
  return dir_ + "/rec/" + stream + ".flv";
}

bool NginxRtmp::WriteConfig() {
  // nginx creates tmp/body and its siblings itself, but not their parent folder.
  for (const char* sub : {"/rec", "/www", "/tmp", "/logs"}) fs::create_directories(dir_ + sub);
  std::ostringstream conf;
  // In the foreground and without a master, nginx stays the one process that was spawned, so pid_
  // is the process that serves and takes the signals.
  conf << "load_module " << kRtmpModule << ";\n"
       << "daemon off;\nmaster_process off;\n"
       << "pid " << dir_ << "/nginx.pid;\n"
       << "error_log " << dir_ << "/nginx.log info;\n"
       << "events { worker_connections 256; }\n"
       << "rtmp {\n  server {\n    listen 127.0.0.1:" << rtmp_port_ << ";\n    chunk_size 4096;\n"
       << "    application live {\n      live on;\n      allow publish 127.0.0.1;\n      deny publish all;\n"
       << "      allow play 127.0.0.1;\n      deny play all;\n";
  // With record_unique off the file name carries no timestamp, which is what lets recording()
  // predict it.
  if (options_.record)
    conf << "      record all;\n      record_path " << dir_ << "/rec;\n      record_unique off;\n";
  else
    conf << "      record off;\n";
  conf << "    }\n  }\n}\n"
       << "http {\n";
  if (options_.access_log)
    conf << "  log_format ranges '$request $status \"$http_range\"';\n  access_log " << dir_ << "/access.log ranges;\n";
  else
    conf << "  access_log off;\n";
  conf
       << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
       << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    root " << dir_ << "/www;\n  }\n}\n";
  std::ofstream out(dir_ + "/nginx.conf");
  out << conf.str();
  return static_cast<bool>(out);
}

bool NginxRtmp::Launch() {
  const std::string config = dir_ + "/nginx.conf";
  const std::string log = dir_ + "/nginx.log";
  const pid_t pid = SpawnServer({"nginx", "-c", config, "-p", dir_ + "/", "-e", log}, log);
  if (pid < 0) return false;
  pid_ = pid;
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    // Checked before the port, so a rejected configuration ends the wait at once; the child is
    // then reaped and its pid must not be signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (LoopbackPortOpen(rtmp_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

bool NginxRtmp::Start() {
  if (const char* ext = std::getenv("TOVEL_TEST_RTMP")) {
    // A variable that is set but empty counts as unset.
    if (*ext) {
      external_ = true;
      // Trailing slashes go because url() adds its own: ".../live//" and "cam" give
      // ".../live/cam".
      external_base_ = ext;
      while (!external_base_.empty() && external_base_.back() == '/') external_base_.pop_back();
      return true;
    }
  }
  if (!fs::exists(kRtmpModule)) return false;
  char templ[] = "/tmp/tovel-nginx-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array; on failure dir_ stays empty and
  // the destructor removes nothing.
  if (!mkdtemp(templ)) return false;
  dir_ = templ;
  rtmp_port_ = FreeLoopbackPort();
  http_port_ = FreeLoopbackPort();
  return rtmp_port_ > 0 && http_port_ > 0 && WriteConfig() && Launch();
}

void NginxRtmp::Stop() {
  // Besides skipping a second stop, this keeps kill() from getting 0 or -1, which address whole
  // groups of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool NginxRtmp::Kill() {
  if (external_) return false;
  return KillChild(&pid_);
}

bool NginxRtmp::Restart() {
  // An empty dir_ means Start() never got as far as a folder, so there is no configuration to
  // launch from.
  if (external_ || dir_.empty()) return false;
  Stop();
  return Launch();
}

std::string NginxRtmp::LogTail(size_t max_bytes) const {
  std::ifstream in(dir_ + "/nginx.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 5000-byte log with the default limit is cut to start at byte 1000, possibly in the middle of
  // a line.
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

}  // namespace tovel_test
