// The device settings window: pages for the network test, the microphone and speaker
// (with a live loopback and level bars), the camera preview (with face marks when the
// tracker is on) and the recording options. Device choices are applied and saved on
// "ok"; volumes, mutes and boost act at once on the loopback test's audio device.
#pragma once

#include <mutex>
#include <string>

#include "duilib/UIlib.h"
#include "tovel_rtc/video/video_wnd.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosinkinterface.h"

class IPortraitKit;

namespace rtc {
class SignalThread;
}
namespace webrtc {
class AudioDeviceModule;
}

namespace tovel_rtc {
class IAudioTest;
class JanusVideoCapturer;
class PingTest;
}  // namespace tovel_rtc

namespace tovel_dui {

// Window messages of the dialog: network-test results (wParam result, lParam value),
// a device list change seen on some thread, a new preview picture to draw.
constexpr DuiLib::UINT WM_NETWORK_TEST = DuiLib::WM_USER + 12;
constexpr DuiLib::UINT WM_DEVICES_CHANGED = DuiLib::WM_USER + 13;
constexpr DuiLib::UINT WM_PREVIEW_REDRAW = DuiLib::WM_USER + 14;

class DeviceSettingDlg : public rtc::VideoSinkInterface<cricket::VideoFrame>,
                         public DuiLib::WindowImplBase,
                         public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  // Timers of the window.
  static constexpr DuiLib::UINT_PTR kRefreshTimer = 500;  // one-shot, after a device change
  static constexpr DuiLib::UINT_PTR kLevelTimer = 501;    // levels while the audio test runs
  static constexpr int kRefreshDelayMs = 500;
  static constexpr int kLevelPeriodMs = 300;
  enum Page { kNetworkPage = 0, kAudioPage = 1, kVideoPage = 2, kRecordPage = 3 };

  DeviceSettingDlg();
  ~DeviceSettingDlg() override;

  // The one dialog of the process while it lives, else null.
  static DeviceSettingDlg* Current();

  // Before the window is made: the remembered devices (the room's camera first).
  void LoadConfig();

  void OnOK();
  // "" when every chosen device was taken, else what the user is told.
  std::string ApplyConfig();
  void SaveConfig();
  void RefreshDeviceList();
  bool StartVideoPreview();
  void StopVideoPreview();
  void StartAudioTest();
  void StopAudioTest();
  void SwitchTab(int page);
  void StartPing();
  void OnPingDone(rtc::SignalThread* test);
  void UpdateLevels();
  void OnDevicesChanged();

  // Capture thread.
  void OnFrame(const cricket::VideoFrame& frame) override;

  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  DuiLib::CControlUI* CreateControl(const std::string& class_name) override;

  bool ready() const { return ready_; }
  bool network_test_running() const { return ping_ != nullptr; }
  bool has_tracker() const;
  tovel_rtc::CVideoWnd& preview() { return preview_; }

 protected:
  const char* GetWindowClassName() const override { return "Tovel BaseDialog"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "device_setting.xml"; }
  void OnFinalMessage(DuiLib::HWND hwnd) override;
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                      bool& handled) override;

 private:
  void StopTests();
  void OnNetworkResult(int result, int value);
  void ToggleMicRecord(DuiLib::CControlUI* button);
  void FillRecordPage();
  void FillLanguages();
  // The recording numbers as typed; false (logged, the box focused) when one is not a
  // positive whole number.
  bool RecordNumbersValid();
  void SetLevel(DuiLib::CProgressUI* bar, int level);
  // Devices-changed signal of the device manager: may come on any thread.
  void OnDeviceListChanged();

  std::string microphone_id_;
  std::string speaker_id_;
  int camera_index_ = -1;
  std::string camera_name_;

  // Guards the tracker against the capture thread's OnFrame.
  mutable std::mutex tracker_lock_;
  IPortraitKit* tracker_ = nullptr;

  tovel_rtc::PingTest* ping_ = nullptr;
  tovel_rtc::IAudioTest* audio_test_ = nullptr;
  webrtc::AudioDeviceModule* audio_module_ = nullptr;
  // Where the preview frames come from while it runs (the device object's preview
  // capturer or the room's camera), to take the dialog off it again.
  tovel_rtc::JanusVideoCapturer* frame_source_ = nullptr;
  bool source_is_room_ = false;
  int mic_record_id_ = 0;

  DuiLib::CControlUI* net_output_ = nullptr;
  DuiLib::CComboUI* mic_combo_ = nullptr;
  DuiLib::CComboUI* speak_combo_ = nullptr;
  DuiLib::CComboUI* camera_combo_ = nullptr;
  DuiLib::CProgressUI* prog_mic_vol_ = nullptr;
  DuiLib::CProgressUI* prog_speak_vol_ = nullptr;
  DuiLib::CSliderUI* slider_mic_vol_ = nullptr;
  DuiLib::CSliderUI* slider_speak_vol_ = nullptr;
  DuiLib::COptionUI* btn_mic_mute_ = nullptr;
  DuiLib::COptionUI* btn_speak_mute_ = nullptr;
  DuiLib::COptionUI* cb_mic_boost_ = nullptr;
  DuiLib::CTabLayoutUI* tab_switch_ = nullptr;
  DuiLib::CControlUI* preview_control_ = nullptr;

  tovel_rtc::CVideoWnd preview_;
  bool ready_ = false;
};

// The opener behind the main window's "settingbtn", its tray menu entry and the
// scripts' showOption: shows the existing dialog, else makes one as a popup owned by
// the main window, centred and shown. False when no dialog could be shown.
bool ShowDeviceSettingDlg();

}  // namespace tovel_dui
