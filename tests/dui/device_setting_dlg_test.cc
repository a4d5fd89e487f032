// The device settings dialog in a real window over the stand-in devices: lists and the
// remembered choices, "ok" and the settings it saves, rebuilding after plugged devices,
// the network test against loopback, the camera preview with face marks, and the
// room's camera when the class holds it.
#include "tovel_dui/device_setting_dlg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "client_mode.h"
#include "dui_test_support.h"
#include "ini.h"
#include "janus_config.h"
#include "lang.h"
#include "module_path.h"
#include "portraitkit/portrait_kit.h"
#include "support/log_tap.h"
#include "support/map_device_settings.h"
#include "support/sound_server.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "clipsave/test_util.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/devices/standin_devices.h"

using namespace DuiLib;
using tovel_dui::DeviceSettingDlg;

namespace {

using MapSettings = tovel_test::MapDeviceSettings;

// Before the device object is first built: a remembered microphone that is not plugged in.
MapSettings* g_settings = [] {
  auto* s = new MapSettings;
  s->values["Device/MicDev"] = "{gone-microphone}";
  tovel_rtc::JanusDevice::SetSettings(s);
  return s;
}();

// The window layer and the device object's messages of this (main) thread.
bool Pump(const std::function<bool()>& done, int rounds = 1500) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    WaitAndPumpMessages(10);
    if (rtc::Thread* thread = rtc::Thread::Current()) thread->ProcessMessages(0);
  }
  return done();
}

int Count(const std::string& all, const std::string& part) {
  int n = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

int RedPixels(const std::vector<uint8_t>& rgba) {
  int n = 0;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    if (rgba[i] == 255 && rgba[i + 1] == 0 && rgba[i + 2] == 0) ++n;
  return n;
}

class DeviceSettingDlgTest : public ::testing::Test {
 protected:
  static dui_test::TempDir& Home() {
    static dui_test::TempDir home;
    return home;
  }
  static void SetUpTestSuite() {
    setenv("XDG_DATA_HOME", (Home().path() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Home().path() + "/config").c_str(), 1);
    setenv("HOME", Home().path().c_str(), 1);
  }
  // The tests' own config.ini settings are written to the private home, so that the
  // program's config.ini beside the built program is neither made nor changed at exit.
  static void TearDownTestSuite() { AppConfig().Save((Home().path() + "/config.ini").c_str()); }

  void SetUp() override {
    REQUIRE_DISPLAY();
    webrtc::standin::ResetDevices();
    ASSERT_TRUE(CreateFolders(GetWritablePath()));
    SetClientType(ClientTypeFromName("student"));
    ASSERT_TRUE(LangIni().Load((std::string(TOVEL_BIN_DIR) + "/lang.ini").c_str()));
    SetLangId("en");
    CPaintManagerUI::SetTextLookup([](const std::string& key, std::string* text) { return TryGetLocalizedString(key, *text); });
    CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin");
    CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
    ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(1));  // this thread carries the messages
    SetAppConfigStr("App", "NetworkTestHost", "127.0.0.1");
  }

  void TearDown() override {
    if (DeviceSettingDlg* dlg = DeviceSettingDlg::Current()) {
      PostMessage(dlg->GetHWND(), WM_CLOSE, 0, 0);
      EXPECT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
    }
    portraitkit::SetStandInLandmarks({});
    webrtc::standin::ResetDevices();
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
  }

  DeviceSettingDlg* Open() {
    EXPECT_TRUE(tovel_dui::ShowDeviceSettingDlg());
    DeviceSettingDlg* dlg = DeviceSettingDlg::Current();
    if (dlg) Pump([dlg] { return IsWindowVisible(dlg->GetHWND()); });
    return dlg;
  }
  template <class T>
  static T* Get(DeviceSettingDlg* dlg, const char* name) {
    return dynamic_cast<T*>(dlg->FindControl(name));
  }
  static bool Click(DeviceSettingDlg* dlg, const char* name) {
    CControlUI* control = dlg->FindControl(name);
    return control && control->Activate();
  }
  // Shown to the user now: visible itself, inside visible containers, and on the
  // selected page of every tab layout around it.
  static bool ShownNow(CControlUI* control) {
    for (CControlUI* c = control; c; c = c->GetParent()) {
      if (!c->IsVisible()) return false;
      auto* tab = dynamic_cast<CTabLayoutUI*>(c->GetParent());
      if (tab && tab->GetCurSel() != tab->GetItemIndex(c)) return false;
    }
    return control != nullptr;
  }
  static std::vector<std::string> Items(CComboUI* combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo->GetCount(); ++i) items.push_back(combo->GetItemAt(i)->GetText());
    return items;
  }
  static std::string Saved(const char* group, const char* key) {
    JanusConfig fresh(false);
    if (!fresh.load(UserConfig().path())) return "(unreadable)";
    const char* v = fresh.GetStr(group, key, "(none)");
    return v ? v : "(none)";
  }

  static int SavedInt(const char* group, const char* key) {
    JanusConfig fresh(false);
    return fresh.load(UserConfig().path()) ? fresh.GetInt(group, key, -100) : -200;
  }

  tovel_test::LogTap log_;
};

TEST_F(DeviceSettingDlgTest, AMissingRememberedMicrophoneGivesTheFirstWhichOkSaves) {
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  HWND hwnd = dlg->GetHWND();
  // A second opening shows the same window and makes nothing new.
  EXPECT_TRUE(tovel_dui::ShowDeviceSettingDlg());
  EXPECT_EQ(DeviceSettingDlg::Current(), dlg);

  auto* mics = Get<CComboUI>(dlg, "micCombo");
  auto* cameras = Get<CComboUI>(dlg, "cameraCombo");
  ASSERT_TRUE(mics && cameras);
  EXPECT_EQ(Items(mics), (std::vector<std::string>{"Standin Microphone", "Standin Headset Mic"}));
  EXPECT_EQ(mics->GetCurSel(), 0);
  EXPECT_EQ(Items(cameras), (std::vector<std::string>{"Standin Camera A", "Standin Camera B"}));
  EXPECT_EQ(Get<CTabLayoutUI>(dlg, "tab_switch")->GetCurSel(), DeviceSettingDlg::kNetworkPage);
  EXPECT_FALSE(dlg->FindControl("record_opt")->IsVisible()) << "config.ini App/Record is 0";
  auto* langs = Get<CComboUI>(dlg, "cbLang");
  ASSERT_TRUE(langs && langs->GetCurSel() >= 0);
  EXPECT_EQ(langs->GetItemAt(langs->GetCurSel())->GetUserData(), "en");
  // The language can be changed without the recording page, on every page.
  for (const char* page : {"network_opt", "audio_opt", "video_opt"}) {
    ASSERT_TRUE(Click(dlg, page));
    EXPECT_TRUE(ShownNow(langs)) << page;
  }
  ASSERT_TRUE(Click(dlg, "network_opt"));

  // The recording page: a format and a number typed by the user.
  Get<CComboUI>(dlg, "cbFormat")->SelectItem(1);
  dlg->FindControl("edRecFps")->SetText("30");
  cameras->SelectItem(1);
  const std::string first_mic = mics->GetItemAt(0)->GetUserData();
  ASSERT_TRUE(Click(dlg, "ok"));
  EXPECT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(g_settings->values["Device/MicDev"], first_mic);
  EXPECT_EQ(first_mic, "{standin-mic-0}");
  EXPECT_EQ(g_settings->values["Device/Camera"], "Standin Camera B");
  EXPECT_EQ(Saved("Record", "Format"), "mp4");
  EXPECT_EQ(Saved("Record", "Fps"), "30");
  EXPECT_EQ(Saved("Lang", "student"), "en");
}

TEST_F(DeviceSettingDlgTest, AudioPageLoopsTheMicrophoneBackAndVolumesActAtOnceEvenOnCancel) {
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  webrtc::AudioDeviceModule* adm = tovel_rtc::CreateAudioTest()->GetAudioDeviceModule();
  ASSERT_TRUE(adm);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  EXPECT_EQ(Get<CTabLayoutUI>(dlg, "tab_switch")->GetCurSel(), DeviceSettingDlg::kAudioPage);
  auto* mic_level = Get<CProgressUI>(dlg, "progMicVol");
  auto* speaker_level = Get<CProgressUI>(dlg, "progSpeakVol");
  ASSERT_TRUE(mic_level && speaker_level);
  EXPECT_EQ(mic_level->GetMaxValue(), 9);
  // The stand-in microphone's tone comes back on the speaker: both bars move.
  EXPECT_TRUE(Pump([&] { return mic_level->GetValue() > 0 && speaker_level->GetValue() > 0; }))
      << mic_level->GetValue() << " " << speaker_level->GetValue();

  Image shot;
  if (Pump([&] { return CaptureWindowNow(dlg->GetHWND(), &shot); })) dui_test::SaveArtifact(shot, "device_setting_audio.png");

  // Muting the microphone acts on the module at once and drops both bars.
  ASSERT_TRUE(Click(dlg, "btnMicMute"));
  bool muted = false;
  EXPECT_EQ(adm->MicrophoneMute(&muted), 0);
  EXPECT_TRUE(muted);
  EXPECT_EQ(mic_level->GetValue(), 0);
  EXPECT_EQ(speaker_level->GetValue(), 0);
  ASSERT_TRUE(Click(dlg, "btnMicMute"));
  EXPECT_EQ(adm->MicrophoneMute(&muted), 0);
  EXPECT_FALSE(muted);

  // A volume moved by the user is the module's volume at once.
  auto* slider = Get<CSliderUI>(dlg, "sliderSpeakVol");
  ASSERT_TRUE(slider);
  const int volume = (slider->GetMinValue() + slider->GetMaxValue()) / 3;
  slider->SetValue(volume);
  dlg->GetPaintManager().SendNotify(slider, "valuechanged");
  uint32_t actual = 0;
  EXPECT_EQ(adm->SpeakerVolume(&actual), 0);
  EXPECT_EQ(static_cast<int>(actual), volume);

  // Another microphone chosen, then "cancel": the volume stays, the device choice does not.
  const std::string remembered = g_settings->values["Device/MicDev"];
  Get<CComboUI>(dlg, "micCombo")->SelectItem(1);
  ASSERT_TRUE(Click(dlg, "cancel"));
  EXPECT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
  EXPECT_EQ(g_settings->values["Device/MicDev"], remembered);
  EXPECT_EQ(adm->SpeakerVolume(&actual), 0);
  EXPECT_EQ(static_cast<int>(actual), volume);
}

TEST_F(DeviceSettingDlgTest, TestRecordingOfTheMicrophoneEndsAsAnMp3BesideItsWav) {
  tovel_rtc::SetRecordFolders({GetWritablePath()});
  const std::string wav = GetWritablePath() + "mic_test.wav", mp3 = GetWritablePath() + "mic_test.mp3";
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  CControlUI* button = dlg->FindControl("btnRecord");
  ASSERT_TRUE(button);
  ASSERT_TRUE(Click(dlg, "btnRecord"));
  EXPECT_EQ(button->GetText(), "停止");
  // Half a second of 16 kHz mono 16-bit samples.
  EXPECT_TRUE(Pump([&] {
    struct stat st;
    return stat(wav.c_str(), &st) == 0 && st.st_size > 16000;
  })) << log_.All();
  ASSERT_TRUE(Click(dlg, "btnRecord"));
  EXPECT_EQ(button->GetText(), "录制");
  auto wav_streams = cliptest::ProbeStreams(wav);
  ASSERT_EQ(wav_streams.size(), 1u);
  EXPECT_EQ(wav_streams[0].at("sample_rate"), "16000");
  EXPECT_EQ(wav_streams[0].at("channels"), "1");
  auto mp3_streams = cliptest::ProbeStreams(mp3);
  ASSERT_EQ(mp3_streams.size(), 1u);
  EXPECT_EQ(mp3_streams[0].at("codec_name"), "mp3");
  EXPECT_TRUE(cliptest::DecodesCleanly(mp3));
  cliptest::KeepArtifact(wav);
  cliptest::KeepArtifact(mp3);
}

TEST_F(DeviceSettingDlgTest, RecordingNumbersThatAreNotWholeNumbersAreRefusedOnOk) {
  const std::string before = Saved("Record", "VideoBitRate");
  for (const char* bad : {"", "abc", "12a", "-5", "0", " 7", "1e6", "99999999999"}) {
    SCOPED_TRACE(std::string("\"") + bad + "\"");
    DeviceSettingDlg* dlg = DeviceSettingDlg::Current() ? DeviceSettingDlg::Current() : Open();
    ASSERT_TRUE(dlg);
    dlg->FindControl("edVideoBitrate")->SetText(bad);
    log_.Clear();
    ASSERT_TRUE(Click(dlg, "ok"));
    Pump([] { return false; }, 5);
    EXPECT_EQ(DeviceSettingDlg::Current(), dlg) << "the dialog stays open";
    EXPECT_TRUE(log_.Has("is not a positive whole number")) << log_.All();
    EXPECT_EQ(Saved("Record", "VideoBitRate"), before);
    // The dialog says what is wrong, on the page of the box.
    CControlUI* error = dlg->FindControl("recError");
    ASSERT_TRUE(error);
    EXPECT_TRUE(ShownNow(error));
    EXPECT_EQ(error->GetText(), std::string("Video bit rate: \"") + bad + "\" is not a positive whole number");
  }
  DeviceSettingDlg* dlg = DeviceSettingDlg::Current();
  dlg->FindControl("edVideoBitrate")->SetText("800000");
  ASSERT_TRUE(Click(dlg, "ok"));
  EXPECT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
  EXPECT_EQ(Saved("Record", "VideoBitRate"), "800000");
}

TEST_F(DeviceSettingDlgTest, StoredChoicesAndPreviewSizesOutOfRangeGiveTheDefaults) {
  struct Case {
    int audio_mode, capture_mode, width, fps;
  } cases[] = {{99, -1, 100000, 15}, {-7, 4, 352, 100000}, {4, 1000, -5, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.audio_mode) + " " + std::to_string(c.capture_mode));
    UserConfig().SetInt("Record", "AudioMode", c.audio_mode);
    UserConfig().SetInt("Record", "CaptureMode", c.capture_mode);
    UserConfig().SetInt("Video", "width", c.width);
    UserConfig().SetInt("Video", "fps", c.fps);
    DeviceSettingDlg* dlg = Open();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(Get<CComboUI>(dlg, "cbAudioMode")->GetCurSel(), 3);
    EXPECT_EQ(Get<CComboUI>(dlg, "cbVideoMode")->GetCurSel(), 1);
    log_.Clear();
    ASSERT_TRUE(Click(dlg, "video_opt"));
    EXPECT_TRUE(log_.Has("is out of range; 640x480@30 instead")) << log_.All();
    EXPECT_TRUE(Pump([dlg] { return dlg->preview().pictureWidth() > 0; }));
    ASSERT_TRUE(Click(dlg, "ok"));
    ASSERT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
    EXPECT_EQ(SavedInt("Record", "AudioMode"), 3) << "a valid choice is saved";
    EXPECT_EQ(SavedInt("Record", "CaptureMode"), 1);
  }
  UserConfig().SetInt("Video", "width", 352);
  UserConfig().SetInt("Video", "fps", 15);
}

// The picture list says what the stored value means: 0 records the screen, any other
// value the main window; the labels follow the values both ways.
TEST_F(DeviceSettingDlgTest, PictureChoicesAgreeWithTheStoredCaptureMode) {
  struct Case {
    int stored;
    const char* shown;
    int saved;
  } cases[] = {{0, "Screen", 0}, {1, "Window", 1}, {2, "Window", 1}, {-3, "Window", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    UserConfig().SetInt("Record", "CaptureMode", c.stored);
    DeviceSettingDlg* dlg = Open();
    ASSERT_TRUE(dlg);
    auto* combo = Get<CComboUI>(dlg, "cbVideoMode");
    EXPECT_EQ(Items(combo), (std::vector<std::string>{"Screen", "Window"}));
    ASSERT_GE(combo->GetCurSel(), 0);
    EXPECT_EQ(combo->GetItemAt(combo->GetCurSel())->GetText(), c.shown);
    ASSERT_TRUE(Click(dlg, "ok"));
    ASSERT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
    EXPECT_EQ(SavedInt("Record", "CaptureMode"), c.saved);
  }
  UserConfig().SetInt("Record", "CaptureMode", 1);
}

TEST_F(DeviceSettingDlgTest, ListsAreRebuiltOnceAfterTheLastOfSeveralDeviceChanges) {
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  auto* mics = Get<CComboUI>(dlg, "micCombo");
  ASSERT_EQ(mics->GetCount(), 2);
  log_.Clear();
  // Three changes in a row (a headset plugged in, out, and in again under a new name).
  auto list = webrtc::standin::Microphones();
  auto plugged = list;
  plugged.push_back({"USB Headset", "{usb-headset}", 660, 8000, ""});
  webrtc::standin::SetMicrophones(plugged);
  webrtc::standin::SetMicrophones(list);
  plugged.back().name = "USB Headset 2";
  webrtc::standin::SetMicrophones(plugged);
  EXPECT_EQ(mics->GetCount(), 2) << "not at once";
  ASSERT_TRUE(Pump([&] { return mics->GetCount() == 3; }));
  EXPECT_EQ(mics->GetItemAt(2)->GetText(), "USB Headset 2");
  // One rebuild, and the audio page's test started again on the new list.
  Pump([] { return false; }, 80);
  const std::string all = log_.All();
  EXPECT_EQ(Count(all, "addMic {usb-headset}"), 1) << all;
  EXPECT_EQ(Get<CTabLayoutUI>(dlg, "tab_switch")->GetCurSel(), DeviceSettingDlg::kAudioPage);
}

// A headset of the desktop's sound server whose id is longer than 63 characters: chosen in
// the list and taken with "ok", it is the speaker from then on (the dialog opened again shows
// it, and the microphone's tone looped back is heard on that sink).
TEST_F(DeviceSettingDlgTest, ASpeakerWithALongIdIsTakenAndHeardOnIt) {
  tovel_test::SoundServer server;
  ASSERT_TRUE(server.Start("spk")) << server.LogTail();
  server.ApplyEnvironment();
  unsetenv("TOVEL_DEVICES");
  const std::string usb = "alsa_output.usb-Tovel_Test_Headset_0123456789ABCDEFXYZ-00.analog-stereo";
  ASSERT_EQ(usb.size(), 71u);
  ASSERT_GE(server.Load("module-null-sink sink_name=" + usb + " sink_properties=device.description=Headset"), 0)
      << server.LogTail();
  ASSERT_GE(server.Load("module-sine-source source_name=vmic frequency=1000 rate=48000"), 0);
  ASSERT_EQ(server.Run("pactl set-default-sink spk && pactl set-default-source vmic"), 0);
  auto cleanup = [&] {
    if (DeviceSettingDlg* dlg = DeviceSettingDlg::Current()) {
      PostMessage(dlg->GetHWND(), WM_CLOSE, 0, 0);
      Pump([] { return DeviceSettingDlg::Current() == nullptr; });
    }
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    setenv("TOVEL_DEVICES", "standin", 1);
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } at_end{cleanup};

  auto choose_headset = [&](DeviceSettingDlg* dlg) {
    auto* speakers = Get<CComboUI>(dlg, "speakCombo");
    for (int i = 0; speakers && i < speakers->GetCount(); ++i)
      if (speakers->GetItemAt(i)->GetUserData() == usb) {
        speakers->SelectItem(i);
        return true;
      }
    return false;
  };
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  ASSERT_TRUE(choose_headset(dlg)) << "the list holds the whole id";
  ASSERT_TRUE(Click(dlg, "ok"));
  ASSERT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; })) << "closed: the choice was taken";
  EXPECT_EQ(g_settings->values["Device/SpeakDev"], usb);
  EXPECT_EQ(std::string(tovel_rtc::JanusDevice::GetInstance()->GetPlayDevice()), usb);

  // Opened again: the headset is the chosen speaker, and the test loop plays into it.
  dlg = Open();
  ASSERT_TRUE(dlg);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  auto* speakers = Get<CComboUI>(dlg, "speakCombo");
  ASSERT_GE(speakers->GetCurSel(), 0);
  EXPECT_EQ(speakers->GetItemAt(speakers->GetCurSel())->GetUserData(), usb);
  double hz = 0;
  EXPECT_TRUE(Pump([&] {
    const auto played = server.Record(usb + ".monitor", 0.5);
    hz = played.size() > 12000
             ? webrtc::standin::ZeroCrossingFrequency(played.data() + 6000, played.size() - 6000, 48000)
             : 0;
    return std::abs(hz - 1000) <= 30;
  }, 60)) << "the headset played " << hz << " Hz";

  // The page's and the scripts' lists give ids cut to 63 characters: one still chooses it.
  std::vector<tovel_rtc::IdName> cut(16);
  const int n = tovel_rtc::JanusDevice::GetInstance()->GetAudioOutputDevices(cut.data(), 16);
  bool listed = false;
  for (int i = 0; i < n; ++i) listed = listed || usb.compare(0, 63, cut[i].id) == 0;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(tovel_rtc::JanusDevice::GetInstance()->SetPlayDeviceByName(usb.substr(0, 63).c_str()));

}

// A speaker chosen in the list and unplugged, while the user looks at another page, before
// "ok": the user reads that it was not taken and stays in the dialog.
TEST_F(DeviceSettingDlgTest, AChosenSpeakerUnpluggedBeforeOkIsSaid) {
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  ASSERT_TRUE(Click(dlg, "audio_opt"));
  auto* speakers = Get<CComboUI>(dlg, "speakCombo");
  ASSERT_EQ(Items(speakers), (std::vector<std::string>{"Standin Speakers", "Standin Headphones"}));
  speakers->SelectItem(1);
  ASSERT_TRUE(Click(dlg, "network_opt"));
  const std::string remembered = g_settings->values["Device/SpeakDev"];
  // Not pumped meanwhile: the dialog has not rebuilt its lists when "ok" is pressed.
  webrtc::standin::SetSpeakers({webrtc::standin::Speakers()[0]});
  ASSERT_TRUE(Click(dlg, "ok"));
  Pump([] { return false; }, 5);
  EXPECT_EQ(DeviceSettingDlg::Current(), dlg) << "the dialog stays open";
  CControlUI* error = dlg->FindControl("devError");
  ASSERT_TRUE(error);
  EXPECT_TRUE(ShownNow(error));
  EXPECT_EQ(error->GetText(), "The speaker \"Standin Headphones\" cannot be used");
  EXPECT_EQ(g_settings->values["Device/SpeakDev"], remembered);
  Image shot;
  if (Pump([&] { return CaptureWindowNow(dlg->GetHWND(), &shot); })) dui_test::SaveArtifact(shot, "device_setting_failed_speaker.png");
}

TEST_F(DeviceSettingDlgTest, ASecondNetworkTestWhileOneRunsIsIgnored) {
  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  CControlUI* output = dlg->FindControl("netOutput");
  ASSERT_TRUE(output);
  log_.Clear();
  ASSERT_TRUE(Click(dlg, "netTestBtn"));
  ASSERT_TRUE(dlg->network_test_running());
  EXPECT_EQ(output->GetText(), "Connecting to 127.0.0.1...");
  ASSERT_TRUE(Click(dlg, "netTestBtn"));  // while the first runs
  // The results are window messages; the end of the work comes on the thread's own queue.
  ASSERT_TRUE(Pump([&] { return !dlg->network_test_running() && Count(output->GetText(), "\r\n") >= 5; }, 3000))
      << output->GetText();
  EXPECT_EQ(Count(log_.All(), "DeviceSettingDlg::StartPing 127.0.0.1"), 1) << log_.All();
  // Five lines of results (answers with their times where echo requests may be sent).
  std::string text = output->GetText();
  EXPECT_EQ(Count(text, "\r\n"), 5) << text;
  EXPECT_EQ(Count(text, "Network OK, ") + Count(text, "Network test failed"), 5) << text;
  Image shot;
  if (Pump([&] { return CaptureWindowNow(dlg->GetHWND(), &shot); })) dui_test::SaveArtifact(shot, "device_setting_network.png");
  // After the work-done signal a new test starts.
  ASSERT_TRUE(Click(dlg, "netTestBtn"));
  EXPECT_TRUE(dlg->network_test_running());
  EXPECT_EQ(output->GetText(), "Connecting to 127.0.0.1...");
  ASSERT_TRUE(Pump([dlg] { return !dlg->network_test_running(); }, 3000));
}

TEST_F(DeviceSettingDlgTest, CameraPreviewShowsFramesAndTheTrackersMarks) {
  dui_test::TempDir models;
  models.Write(portraitkit::kAlignModel, "model");
  models.Write(portraitkit::kDetectModel, "model");
  UserConfig().SetInt("PortraitKit", "Enable", 1);
  UserConfig().SetStr("PortraitKit", "ModelDir", models.path().c_str());
  DeviceSettingDlg* dlg = Open();
  UserConfig().SetInt("PortraitKit", "Enable", 0);
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->has_tracker());
  ASSERT_TRUE(Click(dlg, "video_opt"));
  ASSERT_TRUE(Pump([dlg] { return dlg->preview().pictureWidth() > 0; })) << log_.All();
  const std::vector<uint8_t> plain = dlg->preview().Snapshot();
  portraitkit::SetStandInLandmarks({{40, 40}, {80, 40}, {60, 60}, {45, 80}, {75, 80}});
  std::vector<uint8_t> marked;
  EXPECT_TRUE(Pump([&] {
    marked = dlg->preview().Snapshot();
    return RedPixels(marked) >= RedPixels(plain) + 5 * 20;
  })) << RedPixels(marked) << " red pixels";

  // The dialog under the display: its pages, the picture and the marks.
  Image shot;
  ASSERT_TRUE(Pump([&] { return CaptureWindowNow(dlg->GetHWND(), &shot); }));
  dui_test::SaveArtifact(shot, "device_setting_video.png");
  if (const char* out = std::getenv("TOVEL_DEVICE_DLG_SHOT")) SavePng(out, shot);

  // Leaving the page stops the preview; another camera restarts it.
  ASSERT_TRUE(Click(dlg, "network_opt"));
  EXPECT_FALSE(tovel_rtc::JanusDevice::GetInstance()->preview_capturer);
}

TEST_F(DeviceSettingDlgTest, TrackerWithoutModelsIsLeftOutAndABusyCameraIsSaid) {
  UserConfig().SetInt("PortraitKit", "Enable", 1);
  UserConfig().SetStr("PortraitKit", "ModelDir", "/nonexistent-models");
  auto cameras = webrtc::standin::Cameras();
  for (auto& c : cameras) c.can_open = false;
  webrtc::standin::SetCameras(cameras);
  DeviceSettingDlg* dlg = Open();
  UserConfig().SetInt("PortraitKit", "Enable", 0);
  ASSERT_TRUE(dlg);
  EXPECT_FALSE(dlg->has_tracker());
  EXPECT_TRUE(log_.Has("face tracker without models in /nonexistent-models")) << log_.All();
  ASSERT_TRUE(Click(dlg, "video_opt"));
  EXPECT_FALSE(tovel_rtc::JanusDevice::GetInstance()->preview_capturer);
  EXPECT_EQ(dlg->preview().pictureWidth(), 0);
}

TEST_F(DeviceSettingDlgTest, TheRoomsCameraPreviewsWhenTheClassHoldsIt) {
  tovel_rtc::RoomService room("me", 1234, true, "", 1);
  ASSERT_TRUE(room.SetVideoDevice("Standin Camera B"));
  ASSERT_TRUE(room.Preview(false, true));
  ASSERT_STREQ(room.GetVideoDeviceName(), "Standin Camera B");
  // The class holds the camera: nobody else can open it now.
  auto cameras = webrtc::standin::Cameras();
  cameras[1].can_open = false;
  webrtc::standin::SetCameras(cameras);

  DeviceSettingDlg* dlg = Open();
  ASSERT_TRUE(dlg);
  auto* combo = Get<CComboUI>(dlg, "cameraCombo");
  EXPECT_EQ(combo->GetText(), "Standin Camera B") << "the room's camera is preselected";
  ASSERT_TRUE(Click(dlg, "video_opt"));
  EXPECT_FALSE(tovel_rtc::JanusDevice::GetInstance()->preview_capturer);
  EXPECT_TRUE(Pump([dlg] { return dlg->preview().pictureWidth() > 0; })) << log_.All();
  // Closing takes the dialog off the room's camera, which keeps running.
  PostMessage(dlg->GetHWND(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
  room.UnPreview();
}


// Words of Latin letters (and digits) in a text that are not names of products or file formats.
std::vector<std::string> EnglishWords(const std::string& text) {
  static const std::set<std::string> kNames = {"Tovel", "DevTools", "flv", "mp4", "m3u8"};
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
      continue;
    }
    const auto letters = std::count_if(word.begin(), word.end(), [](char l) { return std::isalpha(static_cast<unsigned char>(l)); });
    if (letters >= 2 && !kNames.count(word)) words.push_back(word);
    word.clear();
  }
  return words;
}

// The texts and tool tips of a control tree that contain English words, one line each.
std::string EnglishTextsOf(CControlUI* root, const std::set<std::string>& skipped) {
  std::string found;
  if (!root) return "(no controls)";
  root->FindControl([&](CControlUI* c) {
    for (CControlUI* p = c; p; p = p->GetParent())
      if (skipped.count(p->GetName())) return false;
    for (const std::string& text : {c->GetText(), c->GetToolTip()})
      if (!EnglishWords(text).empty()) found += "  " + c->GetName() + ": \"" + text + "\"\n";
    return false;
  });
  return found;
}

// In a Chinese interface every text that the program itself shows is Chinese: the
// settings dialog (its buttons, page names, captions and list items, and its error
// line), and the layouts of the main window, its menu and the player window as the
// program builds them. Device names, paths and the network test's host are the user's.
TEST_F(DeviceSettingDlgTest, TheChineseInterfaceShowsNoEnglishTextOfItsOwn) {
  for (const char* lang : {"zh-CN", "zh-TW"}) {
    SCOPED_TRACE(lang);
    SetLangId(lang);
    DeviceSettingDlg* dlg = Open();
    ASSERT_TRUE(dlg);
    std::string ok;
    ASSERT_TRUE(TryGetLocalizedString("ok", ok));
    EXPECT_EQ(dlg->FindControl("ok")->GetText(), ok);
    dlg->FindControl("edVideoBitrate")->SetText("-5");
    ASSERT_TRUE(Click(dlg, "ok"));
    Pump([] { return false; }, 5);
    ASSERT_FALSE(dlg->FindControl("recError")->GetText().empty());
    // Languages are listed by their own names.
    const std::set<std::string> users = {"micCombo", "speakCombo", "cameraCombo", "netOutput", "btnRecDir", "LocalVideo",
                                         "cbLang"};
    EXPECT_EQ(EnglishTextsOf(dlg->GetPaintManager().GetRoot(), users), "");
    PostMessage(dlg->GetHWND(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(Pump([] { return DeviceSettingDlg::Current() == nullptr; }));
    for (const char* layout : {"admin_room.xml", "menu.xml", "player.xml", "msgbox.xml", "log_reason.xml"}) {
      SCOPED_TRACE(layout);
      std::unique_ptr<CControlUI> root(CDialogBuilder().Create(layout));
      ASSERT_TRUE(root);
      EXPECT_EQ(EnglishTextsOf(root.get(), {}), "");
    }
  }
  SetLangId("en");
}

}  // namespace
