// The capture, recording, conversion and log functions of the room class as
// scripts call them, over the device object with the stand-in camera and
// microphone; every file written is checked with ffprobe.
#include <gtest/gtest.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <chrono>
#include <string>
#include <thread>

#include "clipsave/test_util.h"
#include "lua_test_support.h"
#include "support/log_tap.h"
#include "support/media_server_standin.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/devices/standin_devices.h"

using cocos_test::LuaModuleFixture;
using tovel_rtc::JanusDevice;

namespace {

class LuaRoomCaptureTest : public LuaModuleFixture {
 protected:
  static void SetUpTestSuite() {
    speech_dir_ = new std::string(cliptest::MakeTempDir("lua_capture_speech"));
    const std::string spoken = *speech_dir_ + "/spoken.wav";
    ASSERT_EQ(cliptest::Run("espeak-ng -v en-us -s 140 -w '" + spoken + "' 'one two three four five six'"), 0);
    ASSERT_EQ(cliptest::Run("sox '" + spoken + "' -r 48000 -c 1 -b 16 '" + *speech_dir_ + "/mic.wav' pad 0 1"), 0);
  }
  static void TearDownTestSuite() {
    cliptest::Run("rm -rf '" + *speech_dir_ + "'");
    delete speech_dir_;
  }

  void SetUp() override {
    LuaModuleFixture::SetUp();
    dir_ = cliptest::MakeTempDir("lua_capture");
    tovel_rtc::SetRecordFolders({dir_});
    webrtc::standin::ResetDevices();
    auto mics = webrtc::standin::Microphones();
    for (auto& m : mics) m.wav_path = *speech_dir_ + "/mic.wav";
    webrtc::standin::SetMicrophones(mics);
    device_ = JanusDevice::GetInstance();
    // As in the program: the main thread is the signalling thread, pumped between frames.
    ASSERT_TRUE(device_->Init(1));
    device_->SetDefaultVideoDevice("Standin Camera A");
    ASSERT_TRUE(device_->InitDevices());
    Run("R = tovel_rtc.RoomService g_dir = '" + dir_ + "'");
  }
  void TearDown() override {
    device_->Shutdown();
    webrtc::standin::ResetDevices();
    tovel_rtc::SetRecordFolders({});
    cliptest::FinishDir(dir_);
    LuaModuleFixture::TearDown();
  }

  // Runs the main-thread queue and the signalling thread's messages until the
  // Lua expression holds; false after the (generous) time-out.
  static bool PumpRtcUntil(const std::string& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      rtc::Thread::Current()->ProcessMessages(10);
      cocos2d::Director::getInstance()->getScheduler()->update(0);
      if (Run("return (" + condition + ") and 1 or 0") == 1) return true;
    }
    return false;
  }

  static std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    cliptest::Run("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path + "' 2>&1", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
  }

  static inline std::string* speech_dir_ = nullptr;
  std::string dir_;
  JanusDevice* device_ = nullptr;
};

// The three argument forms of each start, their defaults and their argument
// errors. Targets outside the record folders are refused by the device object
// after it logged the values it was given.
TEST_F(LuaRoomCaptureTest, CaptureStartsReadTheirFormsAndDefaults) {
  struct Case {
    const char* call;
    const char* results;  // the returned values, joined with '|'
    const char* logged;   // the device object's line, or "" for an argument error
  } cases[] = {
      {"R.StartCapture()", "0|must have one args", ""},
      {"R.StartScreen()", "0|must have one args", ""},
      {"R.StartWindow('/o/w.flv')", "0|must have two args", ""},
      {"R.StartCapture('')", "0|args error, path args empty", ""},
      {"R.StartCapture({fps = 10})", "0|args error, path args empty", ""},
      {"R.StartCapture({path = 12})", "0|args error, path args empty", ""},
      {"R.StartScreen('', 1)", "0|args error, path args empty", ""},
      {"R.StartWindow(nil, 'cocos')", "0|args error, path args empty", ""},
      {"R.StartCapture('/o/a.flv')", "-1", "StartCapture: /o/a.flv, 1,nFps 25, 512000,32768 return -1"},
      {"R.StartCapture('/o/b.flv', 2, 30)", "-1", "StartCapture: /o/b.flv, 2,nFps 30, 512000,32768 return -1"},
      {"R.StartCapture('/o/c.flv', 0, 5, 320, 240, 1000, 2000)", "-1",
       "StartCapture: /o/c.flv, 0,nFps 5, 1000,2000 return -1"},
      {"R.StartCapture({path = '/o/d.flv', video_bitrate = 7000, audio = true})", "-1",
       "StartCapture: /o/d.flv, 1,nFps 25, 7000,32768 return -1"},
      {"R.StartCapture('/o/e.flv', {path = '/o/f.flv', fps = 2.5, audio = 0})", "-1",
       "StartCapture: /o/f.flv, 0,nFps 2, 512000,32768 return -1"},
      {"R.StartWindow('/o/g.flv', 'nothing')", "-1", "StartWindow: /o/g.flv, 3,nFps 25, 819200,32768, wnd:0 return -1"},
      {"R.StartWindow('/o/h.flv', 4242, {fps = 9})", "-1",
       "StartWindow: /o/h.flv, 3,nFps 9, 819200,32768, wnd:4242 return -1"},
      {"R.StartWindow('/o/i.flv', 77, 1, 12, 640, 480, 5, 6)", "-1",
       "StartWindow: /o/i.flv, 1,nFps 12, 5,6, wnd:77 return -1"},
      {"R.StartScreen('/o/j.flv')", "-1", "StartScreen: /o/j.flv, 3,nFps 25, 819200,32768, screen:0 return -1"},
      {"R.StartScreen('/o/k.flv', 0, 5, 320, 240, 1000, 2000, 3)", "-1",
       "StartScreen: /o/k.flv, 0,nFps 5, 1000,2000, screen:3 return -1"},
      {"R.StartScreen('/o/l.flv', 0, 5, 320, 240, 1000, 2000)", "-1",
       "StartScreen: /o/l.flv, 0,nFps 5, 1000,2000, screen:0 return -1"},
      {"R.StartScreen('/o/m.flv', {screen = 2, fps = 7})", "-1",
       "StartScreen: /o/m.flv, 3,nFps 7, 819200,32768, screen:2 return -1"},
  };
  for (const Case& c : cases) {
    tovel_test::LogTap log;
    const std::string results =
        Eval("(function(...) local t = {} for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end "
             "return table.concat(t, '|') end)(" + std::string(c.call) + ")");
    EXPECT_EQ(results, c.results) << c.call;
    if (*c.logged) EXPECT_TRUE(log.Has(c.logged)) << c.call << "\n" << log.All();
  }
  // "cocos" in any letter case names the engine's view window (here one of
  // its own, without a main window).
  app_.reset();
  auto env = Environment();
  env.createViewInMainWindow = [] { return false; };
  app_ = std::make_unique<tovel_cocos::AppDelegate>(env);
  app_->initGLContextAttrs();
  ASSERT_TRUE(app_->applicationDidFinishLaunching());
  Run("R = tovel_rtc.RoomService");
  GLFWwindow* view = app_->GetCocosHwnd();
  ASSERT_NE(view, nullptr);
  tovel_test::LogTap log;
  Run("R.StartWindow('/o/n.flv', 'CoCoS')");
  EXPECT_TRUE(log.Has("wnd:" + std::to_string(glfwGetX11Window(view)) + " return")) << log.All();
}

// A camera capture into a file: statistics, blur rectangles, segments and the
// file, which ffprobe reads in the size the options asked for.
TEST_F(LuaRoomCaptureTest, CameraCaptureRunsWithStatisticsAndBlur) {
  ASSERT_EQ(Run("cap = R.StartCapture({path = g_dir .. '/cap.flv', audio = 0, fps = 15, width = 320, "
                "height = 240}) return cap > 0 and 1 or 0"),
            1);
  ASSERT_TRUE(PumpUntil("(R.GetCaptureStat(cap).encoded or 0) > 15"));
  EXPECT_EQ(Run(R"lua(
    local s = R.GetCaptureStat(cap)
    assert(s.captured >= s.encoded and type(s.start_ms) == 'number')
    assert(R.GetCaptureStat(cap + 100) == false)
    assert(R.SetCaptureBlur(cap, 0, {x = 0.1, y = '0.1', width = 0.5, height = '0.5', method = 2,
                                     args = '17', [1] = 'ignored', bad = {}}) == true)
    assert(R.SetCaptureBlur(cap, 1) == true, 'the defaults')
    assert(R.SetCaptureBlur(cap, 2, {x = 'not a number'}) == true)
    assert(R.ClearCaptureBlur(cap, 1) == true)
    assert(R.ClearCaptureBlur(cap) == true, 'all of them')
    assert(R.ClearCaptureBlur(cap + 100) == false)
    assert(R.NewSegment(cap, g_dir .. '/next.flv') == false, 'only playlists have segments')
    assert(R.NewSegment(cap + 100, g_dir .. '/next.m3u8') == false)
    return 1)lua"),
            1);
  EXPECT_EQ(Run("return R.StopCapture(cap) == true and R.StopCapture(cap) == false and 1 or 0"), 1);
  EXPECT_EQ(Probe(dir_ + "/cap.flv", "stream=codec_type,width,height"), "video,320,240");
}

// Microphone recordings: each gets the id the device object gives it; an MP3
// extension in capitals still makes MP3; a rate outside 8000..48000 starts
// nothing.
TEST_F(LuaRoomCaptureTest, MicrophoneRecordingsToWavAndMp3) {
  ASSERT_EQ(Run(R"lua(
    voice = R.StartMicRecord2(g_dir .. '/voice.MP3', 16000, 1)
    raw = R.StartMicRecord(g_dir .. '/raw.wav', 16000, 1)
    assert(voice > 0 and raw > 0 and voice ~= raw, voice .. ' ' .. raw)
    assert(R.StartMicRecord(g_dir .. '/high.wav', 96000, 1) == 0)
    assert(R.StartMicRecord(g_dir .. '/three.wav', 16000, 3) == 0)
    assert(R.StartMicRecord('/elsewhere/raw.wav', 16000, 1) == 0)
    return 1)lua"),
            1);
  const std::string mp3 = dir_ + "/voice.MP3", wav = dir_ + "/raw.wav";
  auto size = [](const std::string& path) { return cliptest::ReadFile(path).size(); };
  for (int i = 0; i < 1500 && (size(mp3) < 4000 || size(wav) < 40000); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Run("return R.StopMicRecord(raw) and not R.StopMicRecord(raw) and R.StopMicRecord2(voice) "
                "and not R.StopMicRecord2(voice) and 1 or 0"),
            1);
  EXPECT_EQ(Probe(mp3, "format=format_name"), "mp3");
  EXPECT_EQ(Probe(wav, "stream=codec_name,sample_rate,channels"), "pcm_s16le,16000,1");
  EXPECT_FALSE(cliptest::FileExists(dir_ + "/high.wav"));
}

// Conversions run on a thread of their own; each callback gets the two paths
// on the main thread, also when the conversion failed.
TEST_F(LuaRoomCaptureTest, Wav2Mp3NumbersTasksAndAnswersOnTheMainThread) {
  const std::string wav = dir_ + "/tone.wav";
  ASSERT_EQ(cliptest::Run("sox -n -r 16000 -c 1 -b 16 '" + wav + "' synth 1 sine 440"), 0);
  ASSERT_EQ(Run(R"lua(
    done = {}
    local function note(t) table.insert(done, {t[1], t[2], on_main()}) end
    first = R.Wav2Mp3(g_dir .. '/tone.wav', g_dir .. '/tone.mp3', note)
    second = R.Wav2Mp3(g_dir .. '/missing.wav', g_dir .. '/missing.mp3', note)
    assert(#done == 0, 'nothing before the queue runs')
    return 1)lua"),
            1);
  EXPECT_EQ(Eval("first .. ',' .. second"), "1,2");
  ASSERT_TRUE(PumpUntil("#done == 2"));
  EXPECT_EQ(Run("for _, d in ipairs(done) do assert(d[3], 'on the main thread') end "
                "local a, b = done[1], done[2] if a[1]:find('missing') then a, b = b, a end "
                "return (a[1] == g_dir .. '/tone.wav' and a[2] == g_dir .. '/tone.mp3' and "
                "b[1] == g_dir .. '/missing.wav' and b[2] == g_dir .. '/missing.mp3') and 1 or 0"),
            1);
  EXPECT_EQ(Probe(dir_ + "/tone.mp3", "stream=codec_name,sample_rate"), "mp3,16000");
}

// The log upload reports its result to the callback; a user id given first is
// stored as the room configuration value "userId".
TEST_F(LuaRoomCaptureTest, UploadLogAnswersWithItsResult) {
  ASSERT_EQ(Run(R"lua(
    results = {}
    assert(select('#', R.UploadLog('u42', function(r) table.insert(results, r) end)) == 0)
    assert(R.GetConfigArgs('userId') == 'u42')
    R.UploadLog(function(r) table.insert(results, r) end)
    return 1)lua"),
            1);
  ASSERT_TRUE(PumpUntil("#results == 2"));
  // Without a log folder there is no archive to send; a second upload may have met the first.
  EXPECT_EQ(Run("for _, r in ipairs(results) do assert(r == 1 or r == 2, r) end return 1"), 1);
}

// The media-server functions: connections by id on the process-wide map,
// and their events reaching the script's callback on the main thread.
TEST_F(LuaRoomCaptureTest, MediaServerConnectionsAndTheirEvents) {
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  tovel_test::MediaServerStandIn server(rtc::Thread::Current());
  ASSERT_TRUE(server.Start());
  if (!server.external())
    server.set_script([](const tovel_test::MediaServerStandIn::Request& r)
                          -> std::optional<tovel_test::MediaServerStandIn::Reply> {
      if (r.target.find("stream=refused&") == std::string::npos) return std::nullopt;
      return tovel_test::MediaServerStandIn::Reply{200, "{\"code\":-1}"};
    });
  Run("g_base = 'webrtc://" + server.host() + "/live/'");
  ASSERT_EQ(Run(R"lua(
    events = {}
    R.rtcSetEvent(function(id, code, text) table.insert(events, id .. '|' .. code .. '|' .. text .. '|' ..
                                                        tostring(on_main())) end)
    assert(R.rtcCloseAll() == 0)
    assert(R.rtcPublish('x', 'h/live') == nil, 'no stream in the URL')
    local m = R.rtcGetMedia('nobody')
    assert(m.audio == true and m.video == true and m.data == true)
    assert(R.rtcSetMedia('nobody') == false and R.rtcClose('nobody') == false and R.rtcExist('nobody') == false)
    assert(R.rtcPublish(nil, g_base .. 'cam') == 'cam', 'named after the stream')
    assert(R.rtcSubscribe('viewer', g_base .. 'cam', {audio = true, video = 1}, 0) == 'viewer')
    assert(R.rtcEcho(nil, g_base .. 'refused', {audio = true}) == 'refused')
    assert(R.rtcExist('cam') and R.rtcExist('viewer') and R.rtcExist('refused'))
    assert(#events == 0, 'events come through the main-thread queue')
    return 1)lua"),
            1);
  ASSERT_TRUE(PumpRtcUntil("table.concat(events, ','):find('refused|400|{\"code\":-1}|true', 1, true)")) << Eval("table.concat(events, ',')");
  ASSERT_TRUE(PumpRtcUntil("table.concat(events, ','):find('viewer|201|OnAddStream|true', 1, true)")) << Eval("table.concat(events, ',')");
  ASSERT_TRUE(PumpRtcUntil("table.concat(events, ','):find('cam|401|iceConnectionChange connected|true', 1, true)"))
      << Eval("table.concat(events, ',')");
  EXPECT_EQ(Run(R"lua(
    assert(R.rtcSetMedia('viewer', {audio = true}) == true)
    local m = R.rtcGetMedia('viewer')
    assert(m.audio == true and m.video == false and m.data == false)
    assert(R.rtcSetMedia('viewer') == true, 'all on')
    assert(R.rtcGetMedia('viewer').video == true)
    assert(R.rtcClose('cam') == true and R.rtcExist('cam') == false and R.rtcClose('cam') == false)
    assert(R.rtcCloseAll() == 2)
    assert(R.rtcCloseAll() == 0)
    return 1)lua"),
            1);
  unsetenv("TOVEL_ICE_LOOPBACK");
}

}  // namespace
