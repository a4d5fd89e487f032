// Device, microphone and speaker test, recording and capture requests of a
// trusted page on the in-process back end, over the device object and its
// stand-in devices; written files checked with ffprobe.
#include <filesystem>
#include <string>

#include "cef_test_util.h"
#include "clipsave/test_util.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/media/devices/standin_devices.h"

using namespace cef_test;

namespace {

const char kLobby[] = "http://127.0.0.1:8000/lobby.html";
namespace standin = webrtc::standin;

class DeviceRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = cliptest::MakeTempDir("cef_device");
    // Only files under these folders can be used by the recording requests, so the folder is
    // registered before a test names a path in it. TearDown sets an empty list again, because the
    // setting is process-wide.
    tovel_rtc::SetRecordFolders({dir_});
    standin::ResetDevices();
    page_ = std::make_unique<Page>(kLobby);
  }
  void TearDown() override {
    // The page goes before the device object is shut down, so that it is no longer there to make
    // requests of it. The folder is dealt with last, when the shutdown is over.
    page_.reset();
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    standin::ResetDevices();
    tovel_rtc::SetRecordFolders({});
    cliptest::FinishDir(dir_);
  }
  std::string Invoke(const std::string& name, const CefV8ValueList& args, int wait_ms = 10000) {
    return page_->Invoke(name, args, nullptr, wait_ms);
  }

  std::string dir_;
  std::unique_ptr<Page> page_;
};

TEST_F(DeviceRequests, DeviceChoiceListsAndVolumes) {
  // The rows run in order on one page and lean on each other: a getter's expected reply is what
  // the setter above it stored. A value out of range, such as 300 or -1 for the microphone, is
  // answered with false.
  struct Case {
    const char* name;
    CefV8ValueList args;
    std::string reply;
  } cases[] = {
      {"DeviceMgr.Init", {}, "ok|true"},
      {"DeviceMgr.GetAudioInputDevices", {}, ""},  // checked below
      {"DeviceMgr.SetRecordDevice", {S("Standin Headset Mic")}, "ok|true"},
      {"DeviceMgr.GetRecordDevice", {}, "ok|\"Standin Headset Mic\""},
      {"DeviceMgr.SetRecordDevice", {S("No such microphone")}, "ok|false"},
      {"DeviceMgr.SetPlayDevice", {S("Standin Headphones")}, "ok|true"},
      {"DeviceMgr.GetPlayDevice", {}, "ok|\"Standin Headphones\""},
      {"DeviceMgr.SetVideoDevice", {S("Standin Camera B")}, "ok|true"},
      {"DeviceMgr.GetVideoDevice", {}, "ok|\"Standin Camera B\""},
      {"DeviceMgr.SetSpeakerVolume", {I(200)}, "ok|true"},
      {"DeviceMgr.GetSpeakerVolume", {}, "ok|200"},
      {"DeviceMgr.SetMicrophoneVolume", {S("128abc")}, "ok|true"},  // the int reader's leading digits
      {"DeviceMgr.GetMicrophoneVolume", {}, "ok|128"},
      {"DeviceMgr.SetMicrophoneVolume", {I(300)}, "ok|false"},
      {"DeviceMgr.RevereAudio", {B(true)}, "ok|true"},
      {"DeviceMgr.RevereAudio", {B(false)}, "ok|true"},
      {"AudioTest.SetSpeakerVolume", {I(51)}, "ok|true"},
      {"AudioTest.GetSpeakerVolume", {}, "ok|51"},
      {"AudioTest.SetMicrophoneVolume", {D(102.9)}, "ok|true"},  // doubles truncate
      {"AudioTest.GetMicrophoneVolume", {}, "ok|102"},
      {"AudioTest.SetMicrophoneVolume", {I(-1)}, "ok|false"},
  };
  for (const Case& c : cases) {
    // An empty reply marks a row that is not sent at all; its request is made after the loop,
    // where parts of the answer are searched for.
    if (c.reply.empty()) continue;
    EXPECT_EQ(Invoke(c.name, c.args), c.reply) << c.name << " " << (&c - cases);
  }
  const std::string list = Invoke("DeviceMgr.GetAudioInputDevices", {});
  EXPECT_NE(list.find("\"name\":\"Standin Microphone\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"Standin Headset Mic\""), std::string::npos) << list;
  EXPECT_NE(Invoke("DeviceMgr.GetAudioOutputDevices", {}).find("Standin Headphones"), std::string::npos);
  EXPECT_NE(Invoke("DeviceMgr.GetVideoCaptureDevices", {}).find("Standin Camera A"), std::string::npos);
  // With no devices left the answer is still "ok", holding the text of an empty list. This comes
  // last because the name checks above need the devices; TearDown brings them back.
  standin::SetCameras({});
  standin::SetMicrophones({});
  EXPECT_EQ(Invoke("DeviceMgr.GetVideoCaptureDevices", {}), "ok|\"[]\"");
  EXPECT_EQ(Invoke("DeviceMgr.GetAudioInputDevices", {}), "ok|\"[]\"");
}

// Names when both arguments are texts, else both read as ints.
TEST_F(DeviceRequests, LoopbackByNamesOrIndexes) {
  // The speaker field of a case is an index into this list, and tells which speaker must receive
  // the sound. In the last row one argument is no text, so both are read as ints, 0 and 1, and
  // speaker 1 plays.
  const auto speakers = standin::Speakers();
  struct Case {
    CefV8ValueList args;
    size_t speaker;
  } cases[] = {
      {{I(0), I(1)}, 1},
      {{S("Standin Headset Mic"), S("Standin Speakers")}, 0},
      {{S("Standin Headset Mic"), I(1), B(true)}, 1},  // the name reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    // Sound left from an earlier row would satisfy the size check below at once, so the recording
    // is emptied before the loop starts.
    standin::ClearSpeakerRecording(speakers[c.speaker].guid);
    ASSERT_EQ(Invoke("AudioTest.StartAudioLoop", c.args), "ok|true");
    EXPECT_TRUE(WaitFor([&] { return standin::SpeakerRecording(speakers[c.speaker].guid).size() > 24000; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return Invoke("AudioTest.GetAudioInLevel", {}) != "ok|0"; }, 10000));
    // The output level may be any number at this moment, so only the success tag is compared.
    EXPECT_EQ(Invoke("AudioTest.GetAudioOutLevel", {}).rfind("ok|", 0), 0u);
    EXPECT_EQ(Invoke("AudioTest.StopLoopback", {}), "ok|true");
  }
}

// Recordings by id, the data event of a monitored one, and the page's
// argument cases: four or five arguments, int 1 from a stop.
TEST_F(DeviceRequests, MicrophoneRecordingsAndTheirDataEvent) {
  Recorder data;
  page_->Call("TLRegisterCallback", {S("RoomService.onMicData"), data.Function()});
  const std::string wav = dir_ + "/page.wav", mp3 = dir_ + "/page.Mp3";
  // The refused rate gives 0 and uses up no id: the next start, on the same path, still gets 1.
  EXPECT_EQ(Invoke("RoomService.StartMicRecord", {S(wav), I(96000), I(1), I(0)}), "ok|0");
  EXPECT_EQ(Invoke("RoomService.StartMicRecord", {S(wav), I(16000), I(1), I(0)}), "ok|1");
  EXPECT_EQ(Invoke("RoomService.StartMicRecord", {S(mp3), I(16000), I(1), I(0), I(2)}), "ok|2");
  EXPECT_EQ(Invoke("RoomService.MonitorMicData", {I(2), B(true)}), "ok|1");
  EXPECT_EQ(Invoke("RoomService.MonitorMicData", {I(9), B(true)}), "ok|0");
  const std::string first = data.Wait(0, 20000);
  // The event text is the recording's id, a bar and the quoted data. The three characters matched
  // here are the ones cut off below: in 2|"//uQ" the Base64 runs from position 3 to the quote at
  // 7, four characters.
  ASSERT_EQ(first.rfind("2|\"", 0), 0u) << first;
  EXPECT_TRUE(WaitFor([&] { return Invoke("RoomService.GetRecordLevel", {I(1)}) != "ok|0"; }, 10000));
  EXPECT_EQ(Invoke("RoomService.GetRecordLevel", {I(9)}), "ok|0");
  EXPECT_EQ(Invoke("RoomService.GetRecordVad", {I(9)}), "ok|0");
  EXPECT_EQ(Invoke("RoomService.StopMicRecord", {I(1)}), "ok|1");
  // The first stop ended the recording, so its id is now as unknown as 9 and gives 0.
  EXPECT_EQ(Invoke("RoomService.StopMicRecord", {I(1)}), "ok|0");
  EXPECT_EQ(Invoke("RoomService.MonitorMicData", {I(2), B(false)}), "ok|1");
  EXPECT_EQ(Invoke("RoomService.StopMicRecord", {I(2)}), "ok|1");
  // The event carries MP3 bytes (a frame header), Base64 in element 1.
  const std::string base64 = first.substr(3, first.find('"', 3) - 3);
  std::string bytes;
  // The Base64 alphabet has no single quote, so the text can stand in single quotes in the shell
  // command. Two decoded bytes are kept and printed as hex.
  ASSERT_TRUE(cliptest::Run("printf '%s' '" + base64 + "' | base64 -d | head -c 2 | od -An -tx1", &bytes) == 0);
  EXPECT_NE(bytes.find("ff"), std::string::npos) << bytes;
  // Both recordings have been stopped by now, so the files are complete when they are decoded.
  for (const std::string& path : {wav, mp3}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(cliptest::DecodesCleanly(path));
    cliptest::KeepArtifact(path);
  }
}

TEST_F(DeviceRequests, CapturesAndTheirArgumentForms) {
  TestServices::Get();
  tovel_cef::HostServices services = TestServices::Get().Make();
  // Counts how often the shell is asked for a window. The callback answers 0, meaning none, so
  // both window requests below must end with the same reply.
  int cocos_asked = 0;
  services.cocos_window = [&cocos_asked] {
    ++cocos_asked;
    return 0;
  };
  tovel_cef::SetHostServices(services);
  ASSERT_EQ(Invoke("DeviceMgr.SetVideoDevice", {S("Standin Camera A")}), "ok|true");
  const std::string flv = dir_ + "/camera.flv";
  const std::string id = Invoke("RoomService.StartCapture", {S(flv), I(0), I(15), I(320), I(240), I(300000), I(32000)});
  ASSERT_EQ(id.rfind("ok|", 0), 0u);
  const int capture = std::stoi(id.substr(3));
  ASSERT_GT(capture, 0) << id;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Stopping at once could leave a file without pictures, so the test waits until 15 frames
        // are encoded.
        tovel_rtc::CaptureStat stat{};
        return tovel_rtc::JanusDevice::GetInstance()->GetCaptureStat(capture, &stat) && stat.encoded >= 15;
      },
      20000));
  EXPECT_EQ(Invoke("RoomService.StopCapture", {I(capture)}), "ok|1");
  EXPECT_EQ(Invoke("RoomService.StopCapture", {I(capture)}), "ok|0");
  EXPECT_EQ(cliptest::ProbeStreams(flv).size(), 1u);
  cliptest::KeepArtifact(flv);
  // "Cocos" is not "cocos": no window asked for; "cocos" asks the shell.
  const std::string other =
      Invoke("RoomService.StartWindow", {S(dir_ + "/w.flv"), I(0), I(15), I(320), I(240), I(300000), I(32000), S("Cocos")}, 30000);
  EXPECT_EQ(cocos_asked, 0) << other;
  const std::string cocos =
      Invoke("RoomService.StartWindow", {S(dir_ + "/w2.flv"), I(0), I(15), I(320), I(240), I(300000), I(32000), S("cocos")}, 30000);
  EXPECT_EQ(cocos_asked, 1) << cocos;
  EXPECT_EQ(other, cocos);  // both without a window
  // The callback holds a reference to the local counter, so services without it are put back
  // before the counter goes out of scope.
  tovel_cef::SetHostServices(TestServices::Get().Make());
  // A double screen index reads as screen 0: the same answer as screen 0.
  auto screen = [&](const std::string& name, CefRefPtr<CefV8Value> index) {
    const std::string reply =
        Invoke("RoomService.StartScreen", {S(dir_ + "/" + name), I(0), I(15), I(320), I(240), I(300000), I(32000), index});
    const bool started = reply.rfind("ok|", 0) == 0 && std::stoi(reply.substr(3)) > 0;
    if (started) {
      EXPECT_EQ(Invoke("RoomService.StopCapture", {I(std::stoi(reply.substr(3)))}), "ok|1");
    }
    // A success is returned as a fixed word, not as its id, so that two successful starts compare
    // equal. A failure keeps its whole reply, which lets the comparison hold on a machine without
    // a screen too.
    return started ? std::string("started") : reply;
  };
  const std::string screen0 = screen("s0.flv", I(0));
  EXPECT_EQ(screen("s1.flv", D(7.5)), screen0);  // not read as 7
  const std::string screen7 = screen("s2.flv", I(7));
  EXPECT_EQ(screen7, "ok|-2");  // no such screen
}

TEST_F(DeviceRequests, Wav2Mp3AnswersLater) {
  const std::string wav = dir_ + "/tone.wav", three = dir_ + "/three.wav";
  ASSERT_EQ(cliptest::Run("sox -n -r 16000 -c 2 -b 16 '" + wav + "' synth 1 sine 440"), 0);
  ASSERT_EQ(cliptest::Run("sox -n -r 16000 -c 3 -b 16 '" + three + "' synth 1 sine 440"), 0);
  const std::string converted = Invoke("RoomService.Wav2Mp3", {S(wav), S(dir_ + "/tone.mp3"), I(5), I(64)}, 30000);
  ASSERT_EQ(converted.rfind("ok|", 0), 0u);
  EXPECT_GT(std::stoi(converted.substr(3)), 0);
  EXPECT_TRUE(cliptest::DecodesCleanly(dir_ + "/tone.mp3"));
  // Three channels, or a source that does not exist, still give an "ok" reply; the 0 inside it is
  // what tells of the failure.
  EXPECT_EQ(Invoke("RoomService.Wav2Mp3", {S(three), S(dir_ + "/three.mp3"), I(5), I(0)}, 30000), "ok|0");
  EXPECT_EQ(Invoke("RoomService.Wav2Mp3", {S(dir_ + "/none.wav"), S(dir_ + "/none.mp3"), I(5), I(0)}, 30000), "ok|0");
  // A WAV outside the recording folders is not converted (its MP3 could be read back).
  const std::string outside = cliptest::MakeTempDir("cef_device_outside");
  ASSERT_EQ(cliptest::Run("sox -n -r 16000 -c 1 -b 16 '" + outside + "/private.wav' synth 1 sine 440"), 0);
  EXPECT_EQ(Invoke("RoomService.Wav2Mp3", {S(outside + "/private.wav"), S(dir_ + "/private.mp3"), I(5), I(64)}, 30000),
            "ok|0");
  // The reply alone would not show whether an output file had been made.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/private.mp3"));
  // This folder is not under dir_, so TearDown does not reach it.
  std::filesystem::remove_all(outside);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
