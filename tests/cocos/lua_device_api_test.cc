// The Lua device module through the real Lua 5.1, over the device object and
// its stand-in devices: lists, choice, volumes, the loopback and network
// tests, the preview, microphone recordings and WAV to MP3, with callbacks
// arriving on the main thread only.
#include <gtest/gtest.h>

#include <string>

#include "app_test_support.h"
#include "clipsave/test_util.h"
#include "device_test_util.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/media/devices/standin_devices.h"

using cocos_test::AppFixture;
using device_test::WaitFor;

namespace {

namespace standin = webrtc::standin;

class LuaDeviceApiTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    config_["App/NetworkTestHost"] = "127.0.0.1";
    dir_ = cliptest::MakeTempDir("lua_device");
    tovel_rtc::SetRecordFolders({dir_});
    standin::ResetDevices();
    Launch();
    ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->InitDevices());
  }
  // Undoes SetUp() in reverse, so a recording left open by a failed check loses its device before
  // its folder goes.
  void TearDown() override {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    standin::ResetDevices();
    tovel_rtc::SetRecordFolders({});
    cliptest::FinishDir(dir_);
    AppFixture::TearDown();
  }

  // Runs `code` in a protected call; "ok", or the Lua error.
  std::string Lua(const std::string& code) {
    // The line break before 'end' lets the code finish with a -- comment without swallowing the
    // rest of the wrapper.
    cocos2d::LuaEngine::getInstance()->executeString(
        ("g_err = 'ok' local ok, e = pcall(function()\n" + code + "\nend) if not ok then g_err = tostring(e) end").c_str());
    return Global("g_err");
  }
  void Pump() { cocos2d::Director::getInstance()->getScheduler()->update(0); }
  // Pumps the main thread's queue until the Lua expression holds.
  bool PumpUntil(const std::string& expression, int timeout_ms = 20000) {
    // Each try pumps first and then tests the expression, so one that is false, nil or raises an
    // error counts as not yet true.
    return WaitFor(
        [&] {
          Pump();
          return Lua("assert(" + expression + ")") == "ok";
        },
        timeout_ms);
  }

  std::string dir_;
};

// On a mismatch the assert raises n itself, which puts the actual count in the failure text.
TEST_F(LuaDeviceApiTest, ModuleHasItsFortySixFunctions) {
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    assert(package.loaded['tovel.DeviceApi'] == D)
    local n = 0
    for _, f in pairs(D) do assert(type(f) == 'function') n = n + 1 end
    assert(n == 46, n)
    assert(D.isRestrcited('x') == false and D.goToPermisssion(1) == true and D.openAppSetting() == false)
  )lua"),
            "ok");
}

TEST_F(LuaDeviceApiTest, DeviceListsAndNothingWithoutDevices) {
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    local mics, speakers, cams = D.GetAudioInputDevices(), D.GetAudioOutputDevices(), D.GetVideoCaptureDevices()
    assert(#mics == 2 and mics[1].name == 'Standin Microphone' and mics[2].name == 'Standin Headset Mic')
    assert(#mics[1].id > 0)
    assert(#speakers == 2 and speakers[2].name == 'Standin Headphones')
    assert(#cams == 2 and cams[1].name == 'Standin Camera A')
  )lua"),
            "ok");
  // The lists are emptied after InitDevices() has run, so the next chunk shows that the calls read
  // the devices present now.
  standin::SetMicrophones({});
  standin::SetSpeakers({});
  standin::SetCameras({});
  // select('#', ...) counts returned values and so tells returning nothing from returning nil; the
  // == nil comparison accepts both.
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    assert(D.GetAudioInputDevices() == nil and select('#', D.GetAudioInputDevices()) == 0)
    assert(D.GetAudioOutputDevices() == nil)
    assert(D.GetVideoCaptureDevices() == nil)
  )lua"),
            "ok");
}

// Order matters in this chunk, as a refused or partial choice is checked against the one before
// it: the unknown microphone leaves 'Standin Headset Mic' chosen, and the empty play name leaves
// 'Standin Headphones'.
TEST_F(LuaDeviceApiTest, ChoiceVolumesMuteAndBoost) {
  // 0/0 is NaN and 1/0 is infinity; both are refused like 256 and -1. The text 'x' converts to 0,
  // which is in range, so it is accepted and sets volume 0. Mute follows Lua truth: 1 mutes, nil
  // unmutes.
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    local r = D.SetRecordDevice('Standin Headset Mic') assert(r == 1 and D.GetRecordDevice() == 'Standin Headset Mic', tostring(r) .. D.GetRecordDevice())
    assert(D.SetRecordDevice('No such microphone') == 0 and D.GetRecordDevice() == 'Standin Headset Mic')
    assert(D.SetPlayDevice('Standin Headphones') == 1 and D.GetPlayDevice() == 'Standin Headphones')
    assert(D.SetAudioDevice('Standin Microphone', '') == 1)
    local one, rec, play = D.GetAudioDevice()
    assert(one == 1 and rec == 'Standin Microphone' and play == 'Standin Headphones')
    assert(D.SetDefaultVideoDevice('Standin Camera B') == true and D.DefaultVideoDevice() == 'Standin Camera B')

    for _, v in ipairs({0, 1, 128, 255}) do
      assert(D.SetSpeakerVolume(v) == true and D.GetSpeakerVolume() == v, v)
      assert(D.SetMicrophoneVolume(v) == true and D.GetMicrophoneVolume() == v, v)
    end
    -- Outside the byte scale or not a number: refused, never an error.
    for _, bad in ipairs({256, -1, 0/0, 1/0}) do
      assert(D.SetSpeakerVolume(bad) == false and D.SetMicrophoneVolume(bad) == false)
    end
    assert(D.SetSpeakerVolume('x') == true and D.GetSpeakerVolume() == 0)  -- converted default 0

    assert(D.SetSpeakerMute(true) == true and D.GetSpeakerMute() == true)
    assert(D.SetSpeakerMute(false) == true and D.GetSpeakerMute() == false)
    assert(D.SetMicrophoneMute(1) == true and D.GetMicrophoneMute() == true)
    assert(D.SetMicrophoneMute(nil) == true and D.GetMicrophoneMute() == false)
    assert(D.GetMicrophoneScale() == 1)
    assert(D.SetMicrophoneScale(0.5) == true and D.GetMicrophoneScale() == 0.5)
    assert(D.SetMicrophoneScale(0/0) == false and D.GetMicrophoneScale() == 0.5)
    assert(D.SetMicrophoneScale(1) == true)
    assert(D.GetMicrophoneBoost() == 0 and D.SetMicrophoneBoost(0) == true)
    assert(type(D.MicrophoneBoostAvailable()) == 'boolean')
    assert(D.GetLoudspeakerStatus() == false)
    assert(D.GetAudioCaptureDetectTime() == 60)
    assert(D.SetAudioCaptureDetectTime(0) == nil and D.GetAudioCaptureDetectTime() == 0)
    D.SetAudioCaptureDetectTime(60)
  )lua"),
            "ok");
}

// Names when both are texts, else indexes (a name then reads as 0).
TEST_F(LuaDeviceApiTest, LoopbackByNamesOrIndexes) {
  const auto speakers = standin::Speakers();
  // The speaker that receives sound shows how the arguments were read. In the last case one
  // argument is a number, so 1 picks the second speaker.
  struct Case {
    const char* call;
    size_t speaker;
  } cases[] = {
      {"D.StartAudioLoopback(0, 1)", 1},
      {"D.StartAudioLoopback('Standin Headset Mic', 'Standin Speakers')", 0},
      {"D.StartAudioLoopback('Standin Headset Mic', 1, true)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Speaker 1 serves two cases; without this, sound left from the first would satisfy the wait
    // of the third.
    standin::ClearSpeakerRecording(speakers[c.speaker].guid);
    ASSERT_EQ(Lua(std::string("local D = tovel.DeviceApi assert(") + c.call + " == true)"), "ok");
    EXPECT_TRUE(WaitFor([&] { return standin::SpeakerRecording(speakers[c.speaker].guid).size() > 24000; }, 20000));
    EXPECT_EQ(Lua(R"lua(
      local D = tovel.DeviceApi
      local first, input, output = D.GetAudioLoopLevel()
      assert(first == false and input >= 0 and input <= 9 and output >= 0 and output <= 9)
      assert(D.StopAudioLoopback() == true)
    )lua"),
              "ok");
  }
}

// 352x288 unless width and height are both given.
TEST_F(LuaDeviceApiTest, PreviewFormatAndCameraSwitch) {
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  // Runs one whole preview and returns its size as text, or an empty text without a capturer or
  // format. It stops the preview because a second start is refused while one runs. The checks are
  // non-fatal, as gtest's fatal ones need a function returning void.
  auto format_of = [&](const std::string& args) {
    EXPECT_EQ(Lua("assert(tovel.DeviceApi.StartVideoPreview(" + args + ") == true)"), "ok");
    std::string got;
    if (device->preview_capturer && device->preview_capturer->GetCaptureFormat())
      got = std::to_string(device->preview_capturer->GetCaptureFormat()->width) + "x" +
            std::to_string(device->preview_capturer->GetCaptureFormat()->height);
    EXPECT_EQ(Lua("assert(tovel.DeviceApi.StopVideoPreview() == true)"), "ok");
    return got;
  };
  // This size is the reference: a width of 1280 alone must give it again, and width and height
  // together must replace it.
  const std::string plain = format_of("'Standin Camera A'");
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(format_of("'Standin Camera A', 1280"), plain);
  EXPECT_EQ(format_of("'Standin Camera A', 1280, 720"), "1280x720");
  // No preview is left running here, so the first stop returns false. The refused second start
  // does not end the running preview, since the stop after it still returns true.
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    assert(D.StopVideoPreview() == false)
    assert(D.SetPreviewDevice(1) == false)  -- no preview
    assert(D.StartVideoPreview('Standin Camera A') == true)
    assert(D.SetPreviewDevice(1) == true and D.SetPreviewDevice('Standin Camera A') == true)
    assert(D.StartVideoPreview('Standin Camera B') == false)  -- one at a time
    assert(D.StopVideoPreview() == true)
    assert(D.StartVideoPreview('No such camera') == false)
  )lua"),
            "ok");
}

// Results reach Lua only when the main thread runs its queue, one call per
// echo; an empty host text means the configured host.
TEST_F(LuaDeviceApiTest, NetworkTestCallsBackOncePerEcho) {
  ASSERT_EQ(Lua(R"lua(
    pings = {}
    local D = tovel.DeviceApi
    assert(D.StartNetworkTest(function(r, ms) table.insert(pings, r .. ':' .. type(ms)) end, '127.0.0.1', 3) == true)
    assert(D.StartNetworkTest(function(r, ms) table.insert(pings, 'default' .. r) end, '', 2) == true)
  )lua"),
            "ok");
  // Lua() does not run the queue, so even an echo that has already arrived must not show yet.
  EXPECT_EQ(Lua("assert(#pings == 0)"), "ok");
  EXPECT_TRUE(PumpUntil("#pings == 5"));
  // The second result of gsub is the number of replacements, so it counts the entries of each test
  // however they were mixed.
  EXPECT_EQ(Lua(R"lua(
    local text = table.concat(pings, ',')
    local _, direct = text:gsub('4:number', '')
    local _, default = text:gsub('default4', '')
    assert(direct == 3 and default == 2, text)
  )lua"),
            "ok");
}

TEST_F(LuaDeviceApiTest, MicrophoneRecordingsByIdToFilesAndFunctions) {
  // The capital extension checks that the file name decides the format whatever its case: this
  // recording passes 0 as fourth value and must still be MP3.
  const std::string wav = dir_ + "/one.wav", mp3 = dir_ + "/two.MP3";
  ASSERT_EQ(Lua("wav, mp3 = '" + wav + "', '" + mp3 + "'"), "ok");
  // The five refused starts return 0 and use up no id, so the first accepted one gets 1 and the
  // next 2.
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    assert(D.StartMicRecord(wav, 96000, 1) == 0)
    assert(D.StartMicRecord(wav, 16000, 3) == 0)
    assert(D.StartMicRecord(wav) == 0)  -- rate and channels 0
    assert(D.StartMicRecord(wav, 16000, 1, -5) == 0)
    assert(D.StartMicRecord({}, 16000, 1) == 0)
    assert(D.StartMicRecord(wav, 16000, 1) == 1)
    assert(D.StartMicRecord(mp3, 16000, 1, 0, 2) == 2)
    blocks = {}
    assert(D.MonitorMicData(2, function(data, vad, extra)
      assert(extra == nil) table.insert(blocks, #data .. ':' .. vad) end) == true)
    assert(D.MonitorMicData(99, function() end) == false)
    assert(D.GetRecordLevel(99) == 0 and D.GetRecordVad('x') == 0)
  )lua"),
            "ok");
  EXPECT_TRUE(PumpUntil("#blocks >= 20 and tovel.DeviceApi.GetRecordLevel(1) > 0"));
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    assert(D.StopMicRecord(1) == true and D.StopMicRecord(1) == false)
    assert(D.GetRecordLevel(1) == 0 and D.GetRecordLevel(2) > 0)
    assert(D.MonitorMicData(2, 'not a function') == true)  -- removes the function
  )lua"),
            "ok");
  // Blocks queued before the function was removed are drained first, so the count in seen is
  // settled. Recording 2 goes on during the 200 ms, and the second pump would deliver new blocks
  // if the function were still attached.
  Pump();
  ASSERT_EQ(Lua("seen = #blocks"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Pump();
  EXPECT_EQ(Lua("assert(#blocks == seen, #blocks .. ' ' .. seen)"), "ok");
  EXPECT_EQ(Lua("assert(tovel.DeviceApi.StopMicRecord(2) == true)"), "ok");
  for (const std::string& path : {wav, mp3}) {
    SCOPED_TRACE(path);
    const auto streams = cliptest::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), path == mp3 ? "mp3" : "pcm_s16le");
    EXPECT_TRUE(cliptest::DecodesCleanly(path));
    cliptest::KeepArtifact(path);
  }

  // To a function: MP3 bytes when the fourth value is non-zero.
  EXPECT_EQ(Lua(R"lua(
    frames = ''
    id = tovel.DeviceApi.StartMicRecord(function(data, vad) frames = frames .. data end, 16000, 1, 1)
    assert(id == 1, id)
  )lua"),
            "ok");
  EXPECT_TRUE(PumpUntil("#frames > 4000"));
  EXPECT_EQ(Lua("assert(tovel.DeviceApi.StopMicRecord(id) == true)"), "ok");
  // An MP3 frame opens with eleven set bits: 0xFF, then a byte of at least 0xE0. A leading ID3 tag
  // is accepted instead; 'and' binds tighter than 'or'.
  EXPECT_EQ(Lua(R"lua(
    local b1, b2 = frames:byte(1, 2)
    assert(b1 == 0xFF and b2 >= 0xE0 or frames:sub(1, 3) == 'ID3', b1)
  )lua"),
            "ok");
}

TEST_F(LuaDeviceApiTest, Wav2Mp3NumbersItsTasksAndAlwaysCallsBack) {
  const std::string wav = dir_ + "/tone.wav", mp3 = dir_ + "/tone.mp3";
  ASSERT_EQ(cliptest::Run("sox -n -r 16000 -c 1 -b 16 '" + wav + "' synth 1 sine 440"), 0);
  ASSERT_EQ(Lua("wav, mp3, missing = '" + wav + "', '" + mp3 + "', '" + dir_ + "/none.wav'"), "ok");
  // Neither function may run inside Wav2Mp3() itself, not even for the missing source, so done is
  // still empty at the end of the chunk.
  EXPECT_EQ(Lua(R"lua(
    done = {}
    local D = tovel.DeviceApi
    local first = D.Wav2Mp3(wav, mp3, function(paths) table.insert(done, paths) end)
    local second = D.Wav2Mp3(missing, mp3 .. '.mp3', function(paths) table.insert(done, paths) end)
    assert(second == first + 1)
    assert(#done == 0)
  )lua"),
            "ok");
  EXPECT_TRUE(PumpUntil("#done == 2"));
  // The tasks may finish in either order, so results are looked up by source path. The task
  // without a source reports its pair of paths in the same form, with no sign of failure.
  EXPECT_EQ(Lua(R"lua(
    local seen = {}
    for _, p in ipairs(done) do assert(#p == 2) seen[p[1]] = p[2] end
    assert(seen[wav] == mp3 and seen[missing] == mp3 .. '.mp3')
  )lua"),
            "ok");
  EXPECT_TRUE(cliptest::DecodesCleanly(mp3));
  cliptest::KeepArtifact(mp3);
}

// Wrong argument types read as the converted defaults; nothing raises.
TEST_F(LuaDeviceApiTest, WrongArgumentTypesNeverRaise) {
  // Each round passes one odd value as all five arguments, and i runs one past the nine entries to
  // give nil again. That makes ten rounds for 42 functions, 46 less the four skipped. The last two
  // lines try two of the skipped ones with chosen arguments.
  EXPECT_EQ(Lua(R"lua(
    local D = tovel.DeviceApi
    local odd = {nil, true, {}, function() end, 'text', 1e300, -1e300, 0/0, coroutine.create(function() end)}
    local skip = {StartAudioLoopback = true, StartNetworkTest = true, StartVideoPreview = true, Wav2Mp3 = true}
    for name, f in pairs(D) do
      if not skip[name] then
        for i = 1, #odd + 1 do
          local ok, e = pcall(f, odd[i], odd[i], odd[i], odd[i], odd[i])
          assert(ok, name .. ': ' .. tostring(e))
        end
      end
    end
    assert(D.StartNetworkTest(nil, '127.0.0.1', 0) == false)
    assert(D.StartAudioLoopback({}, {}) == true and D.StopAudioLoopback() == true)
  )lua"),
            "ok");
}

}  // namespace
