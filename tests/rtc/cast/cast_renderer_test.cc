// The casting service against a real renderer (gmediarender with fake sinks)
// in the test's own network namespace: discovery by search, playing a local
// MP4 through "/media", volume, pause, seek, stop, and the byebye of a
// renderer that goes away; a window of the X server (xvfb-run) cast live
// through the device object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "../capture/painted_window.h"
#include "cast_test_util.h"
#include "tovel_rtc/cast/device_capture_source.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/base/logging.h"

namespace {

using cast_test::Answer;
using cast_test::WaitUntil;
using tovel_rtc::AVPositionInfo;
using tovel_rtc::TransportInfo;
using tovel_rtc::Upnp;

// Both counters are atomic, so a test can read them while the service is still calling the
// listener, whichever thread it calls from.
class CountingListener : public tovel_rtc::UpnpListener {
 public:
  void onDeviceListChanged(Upnp*) override { ++changes; }
  void onSoapResult(int, int, const std::map<std::string, std::string>&) override { ++results; }
  std::atomic<int> changes{0};
  std::atomic<int> results{0};
};

class RendererTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here before the test body, but TearDown still runs.
  // The members set so far therefore tell TearDown what there is to undo.
  void SetUp() override {
    CAST_REQUIRE_NETWORK();
    if (getenv("CAST_DEBUG")) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    char dir[] = "/tmp/tovel_cast_media_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Set once mkdtemp has filled in the name, so the removal in TearDown acts on a directory this
    // test made.
    dir_ = dir;
    ASSERT_TRUE(renderer_.Start());
    upnp_ = Upnp::getInstance();
    // Added before start(), so changes reported from the first moment are counted.
    upnp_->addListener(&listener_);
    upnp_->start();
    ASSERT_TRUE(upnp_->running());
  }
  // The listener is a member of the fixture while the service is a singleton that outlives it, so
  // it is removed before the fixture goes away.
  void TearDown() override {
    if (upnp_) {
      upnp_->removeListener(&listener_);
      // With false the service stops however many starts were counted, so the next test begins
      // from a stopped one.
      upnp_->stop(false);
    }
    renderer_.Stop();
    if (!dir_.empty()) cast_test::Shell("rm -rf '" + dir_ + "'");
  }

  // Searches again every 4 s (the renderer may still be starting) until it is listed.
  std::shared_ptr<tovel_rtc::Device> Discover() {
    // Ten rounds of 4 s give the renderer about 40 s in all; after that the result is null and the
    // caller's assertion prints the renderer's log.
    std::shared_ptr<tovel_rtc::Device> found;
    for (int round = 0; round < 10 && !found; ++round) {
      upnp_->search();
      // The predicate assigns `found` as it tests it, so the device that ends the wait is also the
      // one returned.
      WaitUntil([&] { return (found = cast_test::FindByName(upnp_, renderer_.name())) != nullptr; }, 4);
    }
    return found;
  }

  // Turns the asynchronous query into a blocking one. A time-out or a non-zero code gives a text
  // that equals no transport state, so comparisons just fail and the text shows up in the message.
  std::string State(const std::string& uuid) {
    Answer<std::string> answer;
    upnp_->getTransportInfo(uuid, [&](int code, TransportInfo info) { answer.Set(code, info.state); });
    return answer.Wait() && answer.code() == 0 ? answer.value() : "(no answer)";
  }

  // The relTime the renderer reports, or -100 when no good answer came; that value keeps a check
  // such as `>= 12.0f` false.
  float RelTime(const std::string& uuid) {
    Answer<float> answer;
    upnp_->getPositionInfo(uuid, [&](int code, AVPositionInfo info) { answer.Set(code, info.relTime); });
    return answer.Wait() && answer.code() == 0 ? answer.value() : -100;
  }

  // Runs one operation to its end: `call` gets the callback to hand on and returns the request
  // number. Number 0 means nothing was sent (-100), a missing answer gives -101, otherwise the
  // answer's own code comes back. A result of 0 thus means both sent and accepted.
  int Result(const std::function<int(tovel_rtc::UpnpRender::ResultCallback)>& call) {
    Answer<std::string> answer;
    const int number = call([&](int code, const std::string& message) { answer.Set(code, message); });
    if (number == 0) return -100;
    return answer.Wait() ? answer.code() : -101;
  }

  cast_test::Renderer renderer_;
  CountingListener listener_;
  // Stays null when SetUp ends before the service is touched; TearDown checks for that.
  Upnp* upnp_ = nullptr;
  std::string dir_;
};

// One long scenario on one renderer: each step starts from the state the step before left, so the
// order matters.
TEST_F(RendererTest, SearchPlayVolumePauseSeekStopAndByebye) {
  auto device = Discover();
  ASSERT_TRUE(device) << "renderer not found; its log: " << renderer_.log_text();
  EXPECT_FALSE(device->ControlUrl(0).empty());
  EXPECT_FALSE(device->ControlUrl(1).empty());
  EXPECT_GT(listener_.changes.load(), 0);
  const std::string uuid = device->uuid;

  const std::string mp4 = dir_ + "/lesson.mp4";
  // Thirty seconds of test picture and tone, long enough for the seek to 12 s below to land inside
  // the clip.
  ASSERT_EQ(0, cast_test::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi "
                                "-i sine=frequency=440 -t 30 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
                                mp4 + "' 2>&1"));
  const std::string url = upnp_->setMediaFile(mp4.c_str());
  ASSERT_FALSE(url.empty());
  // A find result of 0 means the URL begins with the service's own prefix.
  EXPECT_EQ(0u, url.find(upnp_->urlPrefix() + "/"));

  // No play() follows: setting the URI is expected to start playback by itself, as the state check
  // below shows.
  ASSERT_EQ(0, Result([&](auto cb) { return upnp_->setAVTransportURI(uuid, url, cb); }));
  std::string state = State(uuid);
  EXPECT_TRUE(state == "PLAYING" || state == "TRANSITIONING") << state;
  // Playback may already have advanced, so movement is measured from this first reading and not
  // from zero.
  const float first = RelTime(uuid);
  EXPECT_TRUE(WaitUntil([&] { return RelTime(uuid) > first; }, 30)) << "position does not move from " << first;
  EXPECT_GT(listener_.results.load(), 0);

  ASSERT_EQ(0, Result([&](auto cb) { return upnp_->setVolume(uuid, 30, cb); }));
  Answer<int> volume;
  upnp_->getVolume(uuid, [&](int code, int v) { volume.Set(code, v); });
  ASSERT_TRUE(volume.Wait());
  EXPECT_EQ(0, volume.code());
  EXPECT_EQ(30, volume.value());

  EXPECT_EQ(0, Result([&](auto cb) { return upnp_->pause(uuid, cb); }));
  // The reply to pause can come before the renderer has changed state, so the state is polled.
  EXPECT_TRUE(WaitUntil([&] { return State(uuid) == "PAUSED_PLAYBACK"; })) << State(uuid);
  // The seek is made while paused, and play() then resumes from the new place.
  EXPECT_EQ(0, Result([&](auto cb) { return upnp_->seek(uuid, 12.0f, cb); }));
  EXPECT_EQ(0, Result([&](auto cb) { return upnp_->play(uuid, cb); }));
  EXPECT_TRUE(WaitUntil([&] { return RelTime(uuid) >= 12.0f; })) << RelTime(uuid);
  EXPECT_EQ(0, Result([&](auto cb) { return upnp_->stopRender(uuid, cb); }));
  EXPECT_TRUE(WaitUntil([&] { return State(uuid) == "STOPPED"; })) << State(uuid);

  // Stop() does nothing to a renderer started apart, so the wait for its removal could not end
  // well.
  if (renderer_.external()) GTEST_SKIP() << "a renderer started apart is not stopped by the test";
  renderer_.Stop();
  // No search runs here, so the device has to leave the list through the renderer's own
  // announcement.
  EXPECT_TRUE(WaitUntil([&] { return !upnp_->findDevice(uuid); })) << "no byebye removed the renderer";
}

TEST_F(RendererTest, AWindowIsCastLiveAndTheCaptureEndsWithTheRenderer) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  auto device = Discover();
  ASSERT_TRUE(device) << "renderer not found; its log: " << renderer_.log_text();
  const std::string uuid = device->uuid;
  capture_test::PaintedWindow window(320, 240, 0x00FF00);
  ASSERT_TRUE(window.ok());
  webrtc::standin::ResetDevices();
  tovel_rtc::JanusDevice* janus = tovel_rtc::JanusDevice::GetInstance();
  // A local object lent to the singleton service, so it has to be detached before this test
  // returns.
  tovel_rtc::DeviceCaptureSource source(janus);
  upnp_->SetCaptureSource(&source);

  // Asking for the URL starts no capture; that happens when the renderer fetches it.
  const std::string url = upnp_->getWindowUrl(window.id());
  ASSERT_EQ(0, Result([&](auto cb) { return upnp_->setAVTransportURI(uuid, url, cb); })) << renderer_.log_text();
  // The renderer's fetch started the capture, and it plays the stream.
  EXPECT_TRUE(WaitUntil([&] { return janus->LastWindowCaptureId() != 0; })) << renderer_.log_text();
  const std::string state = State(uuid);
  EXPECT_TRUE(state == "PLAYING" || state == "TRANSITIONING") << state;
  const float first = RelTime(uuid);
  EXPECT_TRUE(WaitUntil([&] { return RelTime(uuid) > first; }, 30)) << "position does not move from " << first;

  // Stopping lets the renderer close its connection: the capture ends with its last client.
  EXPECT_EQ(0, Result([&](auto cb) { return upnp_->stopRender(uuid, cb); }));
  EXPECT_TRUE(WaitUntil([&] { return janus->LastWindowCaptureId() == 0; })) << "the capture goes on";
  upnp_->stop(false);  // no request of the renderer reaches the source after this
  upnp_->SetCaptureSource(nullptr);
  upnp_->getWindowUrl(0);
  janus->Shutdown();
  webrtc::standin::ResetDevices();
}

// An unknown uuid gives request number 0 and no callback, which is what Result() relies on to
// return without waiting.
TEST_F(RendererTest, OperationsOnAnUnknownDeviceSendNothing) {
  bool called = false;
  EXPECT_EQ(0, upnp_->play("uuid:nobody", [&](int, const std::string&) { called = true; }));
  EXPECT_EQ(0, upnp_->getVolume("uuid:nobody", [&](int, int) { called = true; }));
  EXPECT_EQ(0, upnp_->stopRender("uuid:nobody", [&](int, const std::string&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
