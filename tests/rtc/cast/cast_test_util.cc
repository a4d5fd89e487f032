/*
 * Gives the casting tests a private network and a renderer to talk to. A global test environment
 * builds the namespace before the first test and leaves its outcome in two file-level variables,
 * which NetworkReady() hands to each fixture so that it can skip with a reason. Renderer then
 * starts gmediarender on the tv0 link made there, so the set-up has to come first. When an
 * external renderer is named, neither the namespace nor the child process is made.
 */
#include "cast_test_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/janus_gateway.h"

namespace cast_test {

namespace {

// False until SetUp has gone through every step, so an early return leaves the tests skipped with
// the reason in g_why.
bool g_ready = false;
std::string g_why = "the network namespace was not set up";

class CastNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (ExternalRenderer()) {
      g_ready = true;
      return;
    }
    if (geteuid() != 0) {
      g_why = "needs root to make a network namespace of its own (or TOVEL_TEST_DLNA_RENDERER)";
      return;
    }
    // Moves the calling thread, and threads and processes it creates later inherit the namespace;
    // it must therefore come before the service or a peer starts a thread.
    if (unshare(CLONE_NEWNET) != 0) {
      g_why = "unshare(CLONE_NEWNET) failed";
      return;
    }
    // The order matters: the veth pair must exist and be up before tv0 gets its address and the
    // group's route.
    const char* steps[] = {
        "ip link set lo up",
        // No duplicate-address wait on the new links: the renderer binds at once.
        "sysctl -qw net.ipv6.conf.default.accept_dad=0 || true",
        "ip link add tv0 type veth peer name tv1",
        "ip link set tv0 up",
        "ip link set tv1 up",
        "ip addr add 127.0.0.2/32 dev tv0",
        "sysctl -qw net.ipv4.conf.all.route_localnet=1",
        "sysctl -qw net.ipv4.conf.tv0.route_localnet=1",
        "ip route add 239.0.0.0/8 dev tv0",
    };
    for (const char* step : steps) {
      if (Shell(std::string(step) + " 2>&1") != 0) {
        g_why = std::string("namespace set-up failed at: ") + step;
        return;
      }
    }
    g_ready = true;
  }
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new CastNetwork);

}  // namespace

bool NetworkReady(std::string* why) {
  if (!g_ready) *why = g_why;
  return g_ready;
}

bool ExternalRenderer() {
  const char* name = std::getenv("TOVEL_TEST_DLNA_RENDERER");
  // A variable that is set but empty counts as not set.
  return name && *name;
}

// Reads to the end of the output before pclose(), so a command that prints much does not block on
// a full pipe. Gives -1 when the command could not be started or did not exit normally.
int Shell(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Renderer::Start() {
  if (ExternalRenderer()) {
    external_ = true;
    name_ = std::getenv("TOVEL_TEST_DLNA_RENDERER");
    return true;
  }
  std::random_device random;
  char uuid[64];
  // The fixed 4 and 8 mark a random (version 4) UUID; the masks keep each number within its field,
  // so 0xffff fits in four digits.
  std::snprintf(uuid, sizeof(uuid), "%08x-%04x-4%03x-8%03x-%08x%04x", random(), random() & 0xffff,
                random() & 0xfff, random() & 0xfff, random(), random() & 0xffff);
  // The process id keeps the name distinct, since Discover() finds the renderer by name.
  name_ = "Tovel Test TV " + std::to_string(getpid());
  char dir[] = "/tmp/tovel_cast_XXXXXX";
  log_ = std::string(mkdtemp(dir) ? dir : "/tmp") + "/gmediarender.log";
  // The renderer takes ports of the dynamic range only; the namespace is new, so any is free.
  const int port = 49152 + static_cast<int>(random() % 16000);
  pid_ = tovel_test::SpawnServer({"gmediarender", "-I", "tv0", "-p", std::to_string(port), "-u", uuid, "-f", name_,
                                  "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe",
                                  "fakesink sync=true"},
                                 log_);
  if (pid_ <= 0) return false;
  // It answers searches before it has finished setting itself up, and a control request in that
  // time can abort it on an assertion of its own.
  return WaitUntil([&] { return log_text().find("Ready for rendering") != std::string::npos; });
}

std::string Renderer::log_text() const {
  std::string text;
  FILE* f = log_.empty() ? nullptr : std::fopen(log_.c_str(), "rb");
  if (!f) return text;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  // For a log of 10000 bytes reading starts at 1808, leaving the last 8192; a shorter log is read
  // from its beginning.
  std::fseek(f, size > 8192 ? size - 8192 : 0, SEEK_SET);
  char buf[8192];
  const size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  return text.assign(buf, n);
}

void Renderer::Stop() {
  // For an external renderer pid_ is still -1, so nothing is stopped.
  if (pid_ > 0) tovel_test::StopChild(&pid_);
}

Renderer::~Renderer() {
  // The child is stopped first, so it no longer writes to the log when the file and then its
  // directory are removed.
  Stop();
  if (!log_.empty()) {
    std::remove(log_.c_str());
    rmdir(log_.substr(0, log_.rfind('/')).c_str());
  }
}

std::shared_ptr<tovel_rtc::Device> FindByName(tovel_rtc::Upnp* upnp, const std::string& friendly_name) {
  for (const auto& entry : upnp->devices())
    if (entry.second->friendlyName == friendly_name) return entry.second;
  return nullptr;
}

}  // namespace cast_test
