// The network test against 127.0.0.1: answered echoes, and (in a network namespace of the
// test's own where echoes are ignored and no name resolves) time-outs and a host without an
// address. Nothing leaves the machine.
#include "tovel_rtc/devices/ping_test.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "webrtc/base/thread.h"
#include "webrtc/base/winping.h"

namespace {

// Filled by Collect while RunTest polls it, so both take mu.
struct Results {
  std::mutex mu;
  std::vector<std::pair<int, int>> reports;
  bool finished() {
    std::lock_guard<std::mutex> lock(mu);
    return !reports.empty() && reports.back().first == tovel_rtc::PingTest::kFinished;
  }
};

// The user pointer is the Results handed to StartNetworkTest, which must outlive the run since
// reports are written straight into it.
int Collect(int result, int value, void* user) {
  Results* r = static_cast<Results*>(user);
  std::lock_guard<std::mutex> lock(r->mu);
  r->reports.push_back({result, value});
  return 0;
}

// Runs a network test to its end (the work-done message handled on this thread); its reports.
std::vector<std::pair<int, int>> RunTest(const char* host, int count) {
  // Makes the calling thread an rtc::Thread, so that Current() below has one to return and
  // messages can be handled here.
  rtc::AutoThread main_thread;
  Results results;
  if (!tovel_rtc::StartNetworkTest(host, count, Collect, &results)) return {};
  rtc::Thread* self = rtc::Thread::Current();
  // A run that never finishes ends after 60 seconds with the reports it has, so the callers' count
  // checks fail instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!results.finished() && std::chrono::steady_clock::now() < deadline) self->ProcessMessages(20);
  self->ProcessMessages(100);  // the work-done message: the test deletes itself
  std::lock_guard<std::mutex> lock(results.mu);
  return results.reports;
}

TEST(PingTestTest, RefusedArgumentsStartNothing) {
  tovel_rtc::PingTest* test = new tovel_rtc::PingTest();
  EXPECT_FALSE(test->Start(nullptr, 5));
  EXPECT_FALSE(test->Start("", 5));
  EXPECT_FALSE(test->Start("127.0.0.1", 0));
  test->Destroy(false);
  rtc::AutoThread main_thread;
  Results results;
  EXPECT_FALSE(tovel_rtc::StartNetworkTest("127.0.0.1", 0, Collect, &results));
  EXPECT_TRUE(results.reports.empty());
}

TEST(PingTestTest, LoopbackAnswersEveryEcho) {
  if (!rtc::WinPing().IsValid())
    GTEST_SKIP() << "no ICMP socket for this user (root, or net.ipv4.ping_group_range including its group)";
  auto reports = RunTest("127.0.0.1", 5);
  // One report for each of the 5 echoes and one for the end; fatal, since reports[5] is read
  // below.
  ASSERT_EQ(reports.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reports[i].first, rtc::WinPing::PING_SUCCESS) << i;
    EXPECT_GE(reports[i].second, 0);
    EXPECT_LT(reports[i].second, 1000);
  }
  EXPECT_EQ(reports[5], std::make_pair(int{tovel_rtc::PingTest::kFinished}, 0));
}

// In a child of its own network namespace (only a loopback that ignores echoes, no name
// server): writes its reports to `out`, one "result value" line each. Exit status 77 when the
// namespace cannot be made.
int RunInQuietNamespace(int out) {
  // The first try needs privilege; the second adds a user namespace, in which an ordinary user
  // gets rights over the new network. Either one changes the calling process itself, which is why
  // this runs in a forked child.
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 77;
  // IFF_UP is added to the flags just read, because a new namespace starts with its loopback down.
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
  close(s);
  // Written after unshare, so both settings apply to the new namespace alone. Neither write is
  // checked; the WinPing probe below decides whether a ping socket can be had.
  std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
  if (!rtc::WinPing().IsValid()) return 77;
  std::string text;
  for (const auto& r : RunTest("127.0.0.1", 3)) text += std::to_string(r.first) + " " + std::to_string(r.second) + "\n";
  text += "--\n";
  for (const auto& r : RunTest("no-such-host.invalid", 3))
    text += std::to_string(r.first) + " " + std::to_string(r.second) + "\n";
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

TEST(PingTestTest, IgnoredEchoesTimeOutAndAnUnknownHostHasNoAddress) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // _exit leaves out the exit handlers and buffered output that the fork copied from the parent.
    _exit(RunInQuietNamespace(fds[1]));
  }
  // If the parent kept its write end open, the read loop would never see the end of the pipe.
  close(fds[1]);
  std::string text;
  char buf[512];
  // Read to the end before waitpid, so that the child cannot block on a full pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(text);
  std::vector<std::pair<int, int>> timed_out;
  int result = 0, value = 0;
  while (in >> result >> value) timed_out.push_back({result, value});
  // Extraction stopped at the -- line, so these are the first run's reports: 3 time-outs and the
  // finish.
  ASSERT_EQ(timed_out.size(), 4u) << text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(timed_out[i].first, rtc::WinPing::PING_TIMEOUT) << text;
    EXPECT_GE(timed_out[i].second, 950) << "each about a second: " << text;
  }
  EXPECT_EQ(timed_out[3].first, tovel_rtc::PingTest::kFinished);
  // The stop at -- left the stream failed, and nothing more can be read until that is cleared; sep
  // then takes what is left of the separator.
  in.clear();
  std::string sep;
  in >> sep;
  std::vector<std::pair<int, int>> unknown;
  while (in >> result >> value) unknown.push_back({result, value});
  // Asked for 3 echoes, the run reports kNoAddress once and not per echo, then finishes as usual.
  EXPECT_EQ(unknown, (std::vector<std::pair<int, int>>{{tovel_rtc::PingTest::kNoAddress, 0},
                                                       {tovel_rtc::PingTest::kFinished, 0}}))
      << text;
}

}  // namespace
