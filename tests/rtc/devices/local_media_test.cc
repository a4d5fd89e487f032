// Capture constraints and codec defaults of local media.
#include <gtest/gtest.h>

#include "tovel_rtc/devices/janus_local_media.h"
#include "webrtc/media/base/videocapturer.h"

namespace {

// A capturer offering fixed formats, for the constraint rules.
class FormatsOnly : public cricket::VideoCapturer {
 public:
  // 640x480 is listed at 30 and at 15 fps but 320x240 only at 30, so the table below can tell a
  // rate taken as asked from one replaced by what the camera lists.
  FormatsOnly() : cricket::VideoCapturer(nullptr) {
    const int64_t i30 = cricket::VideoFormat::FpsToInterval(30);
    const int64_t i15 = cricket::VideoFormat::FpsToInterval(15);
    SetSupportedFormats({cricket::VideoFormat(320, 240, i30, cricket::FOURCC_I420),
                         cricket::VideoFormat(640, 480, i30, cricket::FOURCC_I420),
                         cricket::VideoFormat(640, 480, i15, cricket::FOURCC_I420)});
  }
  cricket::CaptureState Start(const cricket::VideoFormat&) override { return cricket::CS_RUNNING; }
  void Stop() override {}
  bool IsRunning() override { return false; }
  bool IsScreencast() const override { return false; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }
};

// Mandatory entries come first, then optional ones, each followed by a space. Order counts in the
// comparisons, so a constraint added in another place fails a test even when its value is right.
std::string Dump(const webrtc::FakeConstraints& c) {
  std::string out;
  for (auto& e : c.GetMandatory()) out += "M:" + e.key + "=" + e.value + " ";
  for (auto& e : c.GetOptional()) out += "O:" + e.key + "=" + e.value + " ";
  return out;
}

TEST(LocalMedia, VideoConstraintsFollowTheProcessWideFormats) {
  struct Case {
    const char* what;
    int fps, w, h;        // DefaultVideoParam
    int min_fps, min_w, min_h;
    float min_ar, max_ar;
    const char* expect;
  } cases[] = {
      {"none", 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {"default only", 15, 640, 480, 0, 0, 0, 0, 0, "M:maxWidth=640 M:maxHeight=480 M:maxFrameRate=15 "},
      {"fps 0 gives the device rate", 0, 640, 480, 0, 0, 0, 0, 0,
       "M:maxWidth=640 M:maxHeight=480 M:maxFrameRate=30 "},
      {"a rate the camera does not list at that size gives the one it lists", 15, 320, 240, 0, 0, 0, 0, 0,
       "M:maxWidth=320 M:maxHeight=240 M:maxFrameRate=30 "},
      {"minimum strictly below", 15, 640, 480, 5, 320, 480, 0, 0,
       "M:maxWidth=640 M:maxHeight=480 M:maxFrameRate=15 M:minWidth=320 M:minFrameRate=5 "},
      {"minimum without default", 0, 0, 0, 10, 320, 0, 0, 0, "M:minWidth=320 M:minFrameRate=10 "},
      {"min rate alone adds nothing", 0, 0, 0, 10, 0, 0, 0, 0, ""},
      {"aspect ratios", 0, 0, 0, 0, 0, 0, 1.25f, 1.5f, "O:minAspectRatio=1.25 O:maxAspectRatio=1.5 "},
  };
  FormatsOnly capturer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tovel_rtc::DefaultCaptureFormat =
        c.w || c.h ? tovel_rtc::MakeCaptureFormat(c.fps, c.w, c.h) : cricket::VideoFormat();
    // Width and height both 0 stand for no format, and the rate is dropped with them: the minimum
    // 10, 0, 0 becomes an empty VideoFormat before BuildVideoConstraints runs.
    tovel_rtc::MinCaptureFormat =
        c.min_w || c.min_h ? tovel_rtc::MakeCaptureFormat(c.min_fps, c.min_w, c.min_h) : cricket::VideoFormat();
    // Set in each round, zeros included, so that one case's ratios do not reach the next.
    tovel_rtc::SetVideoAspectRatio(c.min_ar, c.max_ar);
    webrtc::FakeConstraints out;
    tovel_rtc::BuildVideoConstraints(&capturer, &out);
    EXPECT_EQ(Dump(out), c.expect);
  }
  // These settings belong to the process, so they are emptied again for the tests that run after
  // this one.
  tovel_rtc::DefaultCaptureFormat = cricket::VideoFormat();
  tovel_rtc::MinCaptureFormat = cricket::VideoFormat();
  tovel_rtc::SetVideoAspectRatio(0, 0);
}

TEST(LocalMedia, FormatFromFrameRate) {
  tovel_rtc::DefaultVideoParam(0, 640, 480);
  // The interval is in nanoseconds: 1000000000 / 100000 is 10000 fps, far above the rates that
  // FormatsOnly lists.
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.interval, 100000);
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.fourcc, static_cast<uint32_t>(cricket::FOURCC_ANY));
  tovel_rtc::DefaultVideoParam(15, 352, 288);
  // Worked back from the interval: 1000000000 / 15 is cut to 66666666 ns, and dividing by that
  // gives 15 again.
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.framerate(), 15);
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.width, 352);
  tovel_rtc::DefaultCaptureFormat = cricket::VideoFormat();
}

TEST(LocalMedia, AudioParamsAppendInCallOrder) {
  webrtc::FakeConstraints own;
  tovel_rtc::AppendAudioParam(&own, 1, 0);
  tovel_rtc::AppendAudioParam(&own, 0, 1);
  // The second call adds to the list and replaces nothing, so both keys stand twice with opposite
  // values, in the order of the calls.
  EXPECT_EQ(Dump(own),
            "M:echoCancellation=false M:googAutoGainControl=true M:echoCancellation=true M:googAutoGainControl=false ");
  tovel_rtc::DefaultAgcParam(3, 9);
  ASSERT_TRUE(tovel_rtc::DefaultAudioConstraints());
  EXPECT_EQ(Dump(*tovel_rtc::DefaultAudioConstraints()),
            "M:googAutoGainControl=true M:tx_agc_target_dbov=3 M:tx_agc_digital_compression_gain=9 ");
}

TEST(LocalMedia, CodecNamesAreCheckedWithoutCase) {
  struct Case {
    bool audio;
    const char* name;
    bool ok;
  } cases[] = {{true, "OPUS", true}, {true, "isac16", true}, {true, "mp3x", false}, {true, nullptr, false},
               {false, "H264", true}, {false, "vp9", true},  {false, "av1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    // The default carries over from case to case: after isac16 is taken, mp3x and null must both
    // leave isac16 in place.
    const std::string before = c.audio ? tovel_rtc::GetDefaultAudioCodec() : tovel_rtc::GetDefaultVideoCodec();
    EXPECT_EQ(c.audio ? tovel_rtc::DefaultAudioCodec(c.name) : tovel_rtc::DefaultVideoCodec(c.name), c.ok);
    const std::string after = c.audio ? tovel_rtc::GetDefaultAudioCodec() : tovel_rtc::GetDefaultVideoCodec();
    // A name that is taken reads back as it was spelled, OPUS in capitals. The std::string is
    // built only when ok holds, so the null name never reaches it.
    EXPECT_EQ(after, c.ok ? std::string(c.name) : before);
  }
}

}  // namespace
