// A PulseAudio daemon of the test's own: its own runtime and state folders, a unix socket
// there (no network), no D-Bus, stopped by its pid. Devices are added and removed with
// pactl; sinks are recorded from their monitors.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovel_test {

class SoundServer {
 public:
  SoundServer() = default;
  ~SoundServer() { Stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Makes the daemon's folders and address without starting it, so that a client can be
  // pointed at a server that comes later.
  bool Prepare() {
    if (!dir_.empty()) return true;
    char tmpl[] = "/tmp/tovel-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    mkdir((dir_ + "/pulse").c_str(), 0700);
    mkdir((dir_ + "/state").c_str(), 0700);
    server_ = "unix:" + dir_ + "/pulse/native";
    return true;
  }

  // Starts the daemon (at the prepared address, if any) with one null sink named `sink`;
  // false when it does not answer.
  bool Start(const std::string& sink) {
    if (pid_ > 0 || !Prepare()) return false;
    pid_ = fork();
    if (pid_ == 0) {
      ApplyEnvironment();
      const int log = open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      const std::string null_sink = "module-null-sink sink_name=" + sink;
      const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/pulse/native";
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
             "--disallow-module-loading=no", "-n", ("--load=" + null_sink).c_str(), ("--load=" + native).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Run("pactl info >/dev/null 2>&1") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    Halt();
    if (!dir_.empty()) {
      Run("rm -rf '" + dir_ + "'");
      dir_.clear();
    }
  }

  // Ends the daemon as a user quitting it would, keeping its folders and address for a
  // later Start.
  void Halt() {
    for (pid_t p : players_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    players_.clear();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // PULSE_SERVER and friends, for this process's own client library.
  void ApplyEnvironment() const {
    setenv("PULSE_RUNTIME_PATH", (dir_ + "/pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ + "/state").c_str(), 1);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }

  // A shell command run with this server's environment; its exit status.
  int Run(const std::string& command) const {
    const std::string line = "export PULSE_RUNTIME_PATH='" + dir_ + "/pulse' PULSE_STATE_PATH='" + dir_ +
                             "/state' PULSE_SERVER='" + server_ + "' DBUS_SESSION_BUS_ADDRESS=disabled:; " + command;
    const int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A command's standard output ("" on failure).
  std::string Output(const std::string& command) const {
    const std::string out = dir_ + "/out.txt";
    if (Run(command + " >'" + out + "' 2>/dev/null") != 0) return "";
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Loads a module; its index, or -1.
  int Load(const std::string& module_and_args) const {
    const std::string out = Output("pactl load-module " + module_and_args);
    return out.empty() ? -1 : atoi(out.c_str());
  }
  bool Unload(int index) const { return Run("pactl unload-module " + std::to_string(index)) == 0; }

  // Records `seconds` of a source (e.g. "<sink>.monitor") as mono 48 kHz samples, through
  // the server's own simple client API (this process must have ApplyEnvironment'd).
  std::vector<int16_t> Record(const std::string& source, double seconds) const {
    const pa_sample_spec spec = {PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = 960 * 2;
    int error = 0;
    pa_simple* rec = pa_simple_new(nullptr, "sound-server-test", PA_STREAM_RECORD, source.c_str(), "monitor", &spec,
                                   nullptr, &attr, &error);
    if (!rec) return {};
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 48000));
    if (pa_simple_read(rec, samples.data(), samples.size() * sizeof(int16_t), &error) < 0) samples.clear();
    pa_simple_free(rec);
    return samples;
  }

  // Plays a sound file into a sink in the background (until it ends, or Stop).
  bool Play(const std::string& sink, const std::string& file) {
    const pid_t pid = fork();
    if (pid == 0) {
      ApplyEnvironment();
      execlp("paplay", "paplay", "-d", sink.c_str(), file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    players_.push_back(pid);
    return true;
  }

  const std::string& dir() const { return dir_; }
  std::string LogTail() const { return Output("tail -20 '" + dir_ + "/daemon.log'"); }

 private:
  pid_t pid_ = -1;
  std::vector<pid_t> players_;
  std::string dir_;
  std::string server_;
};

}  // namespace tovel_test
