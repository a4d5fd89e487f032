// The echo-test handler against a real gateway: our stand-in camera and
// microphone go out through a real peer connection, come back through the
// gateway and reach the video manager and the speaker. Also what a failing
// ICE path and a gateway that sends nonsense do to it.
//
// The test thread is the Janus thread and the signalling thread at once, as
// the program's main thread is; it is pumped while the tests wait.
#include <gtest/gtest.h>

#include <iostream>
#include <stdlib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/janus/janus_test_util.h"
#include "support/janus_gateway.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/room/janus_plugin_echotest_handler.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

using namespace janus_test;
using tovel_rtc::JanusClient2;
using tovel_rtc::JanusDevice;
using tovel_rtc::MemberStats;

namespace {

// ICE of our peer connections on 127.0.0.1 only, like the gateway's.
const bool g_loopback_ice = setenv("TOVEL_ICE_LOOPBACK", "1", 1) == 0;

// The echo handler with a journal of what it trickled and of its statistics;
// every override runs the handler's own behaviour first.
class RecordingEcho : public tovel_rtc::JanusPluginEchoTestHandler {
 public:
  RecordingEcho(JanusClient2* client, bool audio, bool video) : JanusPluginEchoTestHandler(client, audio, video) {}

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    CheckThread();
    const bool before = completedSent();
    JanusPluginEchoTestHandler::OnIceCandidate(candidate);
    if (candidate) trickles.push_back(completedSent() ? "late-candidate" : "candidate");
    if (!before && completedSent()) trickles.push_back("completed");
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    CheckThread();
    const bool before = completedSent();
    JanusPluginEchoTestHandler::OnIceGatheringChange(state);
    if (!before && completedSent()) trickles.push_back("completed");
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    CheckThread();
    ice_states.push_back(state);
    JanusPluginEchoTestHandler::OnIceConnectionChange(state);
  }
  void OnJsep(const Json::Value& jsep) override {
    CheckThread();
    if (on_jsep) on_jsep();
    answer_applied_ms = rtc::TimeMillis();
    JanusPluginEchoTestHandler::OnJsep(jsep);
  }
  void OnStats(const char* member, const MemberStats* stats) override {
    CheckThread();
    JanusPluginEchoTestHandler::OnStats(member, stats);
    Sample s;
    s.member = member ? member : "";
    s.at_ms = rtc::TimeMillis();
    s.bs_send = stats->bsSend;
    s.bs_recv = stats->bsRecv;
    s.audio_bytes = stats->audio.bytes;
    s.video_bytes = stats->video.bytes;
    stats_samples.push_back(s);
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    CheckThread();
    JanusPluginEchoTestHandler::OnSignalingChange(state);
  }
  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    CheckThread();
    JanusPluginEchoTestHandler::OnAddStream(stream);
  }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    CheckThread();
    JanusPluginEchoTestHandler::OnSuccess(desc);
  }
  // Every callback arrives on the signalling thread (this test's thread).
  void CheckThread() {
    ++callbacks;
    if (!JanusThread()->IsCurrent()) ++off_thread_callbacks;
  }

  int callbacks = 0;
  int off_thread_callbacks = 0;
  struct Sample {
    std::string member;
    int64_t at_ms = 0;
    int64_t bs_send = 0, bs_recv = 0, audio_bytes = 0, video_bytes = 0;
  };
  std::vector<std::string> trickles;
  std::vector<int> ice_states;
  std::vector<Sample> stats_samples;
  std::function<void()> on_jsep;
  int64_t answer_applied_ms = 0;
};

using Echo = rtc::RefCountedObject<RecordingEcho>;

// A video window of the video manager: counts the frames shown under its name.
class CountingWindow : public tovel_rtc::IVideoWnd {
 public:
  void ShowFrame(const cricket::VideoFrame* frame) override {
    if (!frame) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame->width();
    height_ = frame->height();
  }
  void ClearFrame() override {}
  bool Show(bool) override { return true; }
  bool IsVisible() override { return true; }
  bool Move(int, int, int, int) override { return true; }
  bool GetRect(tovel_rtc::WndRect*) override { return false; }

  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::pair<int, int> size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {width_, height_};
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0, width_ = 0, height_ = 0;
};

// Frames our camera hands to the peer connection.
class SentFrames : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  void OnFrame(const cricket::VideoFrame&) override { ++frames; }
  std::atomic<int> frames{0};
};

// What the speaker plays, as the audio device module's observers see it.
class PlayoutTap : public JanusAudioObserver {
 public:
  void OnRecordedData(const int16_t*, size_t, size_t, uint32_t) override {}
  void OnPlayoutData(const int16_t* s, size_t n, size_t ch, uint32_t rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    for (size_t i = 0; i < n; ++i) played_.push_back(s[i * ch]);
  }
  std::vector<int16_t> Take(uint32_t* rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    *rate = rate_;
    std::vector<int16_t> out;
    out.swap(played_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> played_;
  uint32_t rate_ = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EchoGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JanusThread();
    webrtc::standin::ResetDevices();
    device_ = JanusDevice::GetInstance();
    // The signalling thread is this (already wrapped) thread.
    ASSERT_TRUE(device_->Init(2));
    // The format the program publishes in a class.
    tovel_rtc::DefaultVideoParam(15, 640, 480);
    ASSERT_TRUE(device_->InitDevices());
    adm_ = device_->GetAudioDeviceModule();
    ASSERT_TRUE(adm_);
  }
  void TearDown() override {
    if (adm_) adm_->transport()->RemoveObserver(&tap_);
    tovel_rtc::IVideoMgr::current()->ClearWindows();
    Pump(50);
    device_->Shutdown();
    webrtc::standin::ResetDevices();
  }

  JanusDevice* device_ = nullptr;
  JanusAudioDeviceModule* adm_ = nullptr;
  PlayoutTap tap_;
  // Outlives the test body: the video manager keeps showing frames in it
  // until TearDown takes it away, even when an assertion ends the body early.
  CountingWindow window_;
};

TEST_F(EchoGatewayTest, OwnMediaComesBackThroughTheGateway) {
  tovel_test::JanusGatewayOptions options;
  options.debug_level = 5;  // the gateway then logs the end of our candidates
  tovel_test::JanusGateway gw(options);
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  ASSERT_TRUE(adm_->transport()->AddObserver(&tap_));

  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  rtc::scoped_refptr<Echo> echo(new Echo(&client, true, true));
  ASSERT_TRUE(client.AttachPlugin(echo.get()));
  client.Connect(gw.ws_url());

  // Attached, "ok", offer, answer, ICE and DTLS: the gateway says "webrtcup".
  ASSERT_TRUE(WaitFor([&] { return echo->webrtcUp(); }, 20000)) << gw.LogTail();
  EXPECT_TRUE(echo->remoteDescriptionSet());
  EXPECT_EQ(echo->pendingCandidates(), 0u);
  ASSERT_TRUE(echo->localStream());
  EXPECT_EQ(echo->localStream()->label(), "stream_label");

  // The echoed stream is rendered under the handle id followed by its label.
  ASSERT_TRUE(WaitFor([&] { return echo->remoteStream() != nullptr; }, 10000));
  const std::string label = echo->remoteStream()->label();
  EXPECT_FALSE(label.empty());
  const std::string name = echo->GetHandleId() + label;
  EXPECT_EQ(echo->GetStreamName(false), name);
  CountingWindow& window = window_;
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  ASSERT_TRUE(mgr->SetWindow(0, &window));
  ASSERT_TRUE(mgr->SetVideoName(0, name.c_str()));
  ASSERT_TRUE(WaitFor([&] { return window.frames() >= 10; }, 15000)) << gw.LogTail();
  ASSERT_TRUE(echo->localVideoTrack());
  SentFrames sent;
  echo->localVideoTrack()->AddOrUpdateSink(&sent, rtc::VideoSinkWants());
  const int64_t start = rtc::TimeMillis();
  const int first = window.frames();
  // The camera runs at 15 fps, never faster; what comes back is what went out, less what
  // a loaded machine drops (its real-time queues drop late frames), so the test waits for
  // frames rather than judging how many came in a given time.
  ASSERT_TRUE(WaitFor([&] { return sent.frames >= 30 && window.frames() - first >= 5; }, 60000))
      << sent.frames << " sent, " << window.frames() - first << " received";
  const int received = window.frames() - first;
  const int64_t took = rtc::TimeMillis() - start;
  echo->localVideoTrack()->RemoveSink(&sent);
  EXPECT_LE(sent.frames * 1000.0 / took, 17.0) << sent.frames << " in " << took << " ms";
  EXPECT_LE(received, sent.frames + 3);
  EXPECT_EQ(window.size(), std::make_pair(640, 480));
  int64_t stamp = -1;
  EXPECT_TRUE(mgr->GetLastFrame(name.c_str(), &stamp));

  // The microphone's 440 Hz tone comes back and is played: judged on 100 ms
  // pieces so that a gap on a loaded machine does not spoil the measure.
  uint32_t rate = 0;
  tap_.Take(&rate);
  Pump(2000);
  std::vector<int16_t> played = tap_.Take(&rate);
  ASSERT_GT(rate, 0u);
  const size_t piece = rate / 10;
  std::vector<double> freqs;
  double loudest = 0;
  for (size_t at = 0; at + piece <= played.size(); at += piece) {
    const double level = webrtc::standin::RmsLevel(&played[at], piece);
    loudest = std::max(loudest, level);
    if (level > 500) freqs.push_back(webrtc::standin::ZeroCrossingFrequency(&played[at], piece, rate));
  }
  EXPECT_GT(loudest, 500);
  ASSERT_GE(freqs.size(), 5u) << "of " << played.size() / piece << " pieces";
  std::sort(freqs.begin(), freqs.end());
  EXPECT_NEAR(freqs[freqs.size() / 2], 440, 15);

  // Our candidates went out one by one and ended with one {"completed":true},
  // which the gateway took as the end of our candidates.
  ASSERT_FALSE(echo->trickles.empty());
  EXPECT_EQ(echo->trickles.back(), "completed");
  EXPECT_EQ(std::count(echo->trickles.begin(), echo->trickles.end(), "completed"), 1);
  EXPECT_EQ(std::count(echo->trickles.begin(), echo->trickles.end(), "late-candidate"), 0);
  EXPECT_GE(echo->trickledCandidates(), 1);
  if (gw.external()) {
    // Said in the output only: the rest of the test ran and counts.
    std::cout << "not checked: the gateway took the end of our candidates (its own log; needs a gateway of the "
                 "test's own)\n";
  } else {
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(gw.log_path()).find("No more remote candidates") != std::string::npos; }, 5000))
        << gw.LogTail();
  }

  // Member statistics every 500 ms: bytes sent and received keep growing.
  ASSERT_TRUE(echo->loadStats(500));
  ASSERT_TRUE(WaitFor([&] { return echo->stats_samples.size() >= 8; }, 10000));
  echo->loadStats(-1);
  std::vector<int64_t> cycle_starts;
  int64_t send_first = -1, send_last = 0, recv_first = -1, recv_last = 0;
  for (const auto& s : echo->stats_samples) {
    // Samples of one cycle arrive together; the next cycle is half a period or more later.
    if (cycle_starts.empty() || s.at_ms - cycle_starts.back() > 250) cycle_starts.push_back(s.at_ms);
    if (s.bs_send > 0) {
      if (send_first < 0) send_first = s.bs_send;
      send_last = s.bs_send;
    }
    if (s.bs_recv > 0) {
      if (recv_first < 0) recv_first = s.bs_recv;
      recv_last = s.bs_recv;
    }
  }
  EXPECT_GT(send_first, 0);
  EXPECT_GT(recv_first, 0);
  EXPECT_GT(send_last, send_first);
  EXPECT_GT(recv_last, recv_first);
  // A cycle is timed from the start of the one before; its figures arrive when the statistics
  // are gathered, which a loaded machine delays now and then, so one gap alone may be short
  // after a late one. Their mean is the period.
  ASSERT_GE(cycle_starts.size(), 3u);
  const double mean_gap =
      static_cast<double>(cycle_starts.back() - cycle_starts.front()) / static_cast<double>(cycle_starts.size() - 1);
  EXPECT_GE(mean_gap, 400);
  EXPECT_LE(mean_gap, 1500);
  const MemberStats* own = echo->GetLocalStats();
  ASSERT_TRUE(own);

  EXPECT_GT(echo->callbacks, 10);
  EXPECT_EQ(echo->off_thread_callbacks, 0);

  // Nothing disconnected the session; closing ends the peer connection.
  EXPECT_TRUE(signals.reasons.empty());
  for (int s : echo->ice_states) EXPECT_NE(s, webrtc::PeerConnectionInterface::kIceConnectionFailed);
  mgr->ClearWindows();
  echo->Close();
  EXPECT_FALSE(echo->peerConnection());
  ASSERT_TRUE(WaitFor([&] { return !client.IsAttached(echo.get()); }, 5000));
  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
  EXPECT_EQ(signals.reasons, std::vector<int>{0});
}

// The gateway freezes right after it answered: its media port no longer
// answers. The session ends with reason 4 well before anything else gives up.
TEST_F(EchoGatewayTest, UnreachableMediaPortEndsTheSessionWithReason4) {
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  if (gw.external()) GTEST_SKIP() << "needs to stop the gateway's process";

  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  rtc::scoped_refptr<Echo> echo(new Echo(&client, true, true));
  bool frozen = false;
  echo->on_jsep = [&] {
    if (!frozen) frozen = kill(gw.pid(), SIGSTOP) == 0;
  };
  ASSERT_TRUE(client.AttachPlugin(echo.get()));
  client.Connect(gw.ws_url());
  ASSERT_TRUE(WaitFor([&] { return frozen; }, 20000)) << gw.LogTail();
  const int64_t answered = rtc::TimeMillis();
  EXPECT_TRUE(echo->remoteDescriptionSet());

  const bool ended = WaitFor([&] { return !signals.reasons.empty(); }, 30000);
  const int64_t took = rtc::TimeMillis() - answered;
  kill(gw.pid(), SIGCONT);
  ASSERT_TRUE(ended) << "no disconnect " << took << " ms after the answer";
  EXPECT_EQ(signals.reasons, std::vector<int>{4});
  EXPECT_LE(took, 20000);
  EXPECT_FALSE(echo->webrtcUp());
  ASSERT_FALSE(echo->ice_states.empty());
  EXPECT_EQ(echo->ice_states.back(), webrtc::PeerConnectionInterface::kIceConnectionFailed);
  EXPECT_FALSE(client.IsConnected());
  Pump(200);
  EXPECT_EQ(signals.reasons.size(), 1u);
}

}  // namespace
