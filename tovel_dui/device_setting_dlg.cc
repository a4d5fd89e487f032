/*
 * Runs the device settings dialog, where the user picks microphone, speaker, camera and language,
 * tries them out live, edits the recording numbers and pings a host. ShowDeviceSettingDlg first
 * loads the devices in use and then creates the window, because InitWindow matches the device
 * lists against them. After that Notify turns clicks and selections into starts and stops of the
 * audio loopback, the camera preview and the ping. Ping results, device changes and redraw
 * requests from other threads come back as posted messages to HandleCustomMessage. While ready_ is
 * false the lists are being refilled and selection events start no test; tracker_ is shared with
 * the frame thread under tracker_lock_. "ok" checks the numbers, stops the tests, applies the
 * devices and then saves config.json.
 */
#include "tovel_dui/device_setting_dlg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <vector>

#include "client_mode.h"
#include "ini.h"
#include "janus_config.h"
#include "lang.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "portraitkit/portrait_kit.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/send_log_dlg.h"
#include "tovel_dui/wnd_ui.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "tovel_rtc/devices/ping_test.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "webrtc/base/logging.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

#ifndef TOVEL_NETWORK_TEST_HOST
// Default for the App/NetworkTestHost setting, which StartPing reads only when the Janus client
// has no host. A build may define its own value.
#define TOVEL_NETWORK_TEST_HOST "gateway.tovel.example"
#endif

namespace tovel_dui {

using namespace DuiLib;

namespace {

DeviceSettingDlg* g_dialog = nullptr;
// The microphone test recording is one for the whole process.
int g_mic_record_id = 0;

// Top of both level bars, which run from 0 to 9; SetLevel ignores a level outside that range.
constexpr int kLevelMax = 9;
// Upper limit for each device list; entries past the 64th are cut off and cannot be chosen.
constexpr int kMaxDevices = 64;
constexpr int kPingCount = 5;
// A configured preview size or rate beyond these limits makes StartVideoPreview fall back to
// 640x480 at 30 fps.
constexpr int kMaxPreviewSide = 4096;
constexpr int kMaxPreviewFps = 120;
constexpr int kTestRecordRate = 16000;
// 16000 samples times 2 bytes times 600 seconds gives 19,200,000 bytes.
constexpr unsigned kTestRecordMaxBytes = 16000 * 2 * 600;  // ten minutes of 16 kHz mono

// The recording settings: edit box, config.json key, default.
struct RecordNumber {
  const char* control;
  const char* key;
  int def;
  const char* label;  // key of the text the user reads beside the box
};
// FillRecordPage, RecordNumbersValid and SaveConfig all loop over this table, so a new row is
// shown, checked and stored without further code. A row whose control is not in the layout is
// skipped by all three.
constexpr RecordNumber kRecordNumbers[] = {
    {"edVideoBitrate", "VideoBitRate", 512000, "cap_video_bitrate"},
    {"edAudioBitrate", "AudioBitRate", 32768, "cap_audio_bitrate"},
    {"edRecWidth", "MaxWidth", 1440, "cap_width"},
    {"edRecHeight", "MaxHeight", 1024, "cap_height"},
    {"edRecFps", "Fps", 25, "cap_fps"},
};

template <class T>
T* Find(WindowImplBase* w, const char* name) {
  // The cast gives null both for a missing control and for one of another type, so callers have
  // one check for both cases.
  return dynamic_cast<T*>(w->FindControl(name));
}

// The item of a stored index; an index the list does not have is logged and the default
// is shown instead, so that "ok" saves a valid one.
void SelectStored(CComboUI* combo, const char* key, int def) {
  const int index = UserConfig().GetInt("Record", key, def);
  if (index >= 0 && combo->SelectItem(index, false)) return;
  LOG(LS_WARNING) << "DeviceSettingDlg: Record/" << key << " " << index << " is not a choice; " << def << " shown";
  // The default is itself held within the list: with two items and a default of 3, item 1 is
  // selected, and with no items the index is -1, which selects nothing.
  combo->SelectItem(def < combo->GetCount() ? def : combo->GetCount() - 1, false);
}

std::string TestRecordPath(const char* extension) { return GetWritablePath() + "mic_test." + extension; }

// Empty when HOME is unset or empty; without a stored SaveDir, FillRecordPage then leaves the
// folder button's text alone.
std::string DocumentsFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/Documents" : std::string();
}

// A whole number of 1 .. INT_MAX with nothing around it.
bool ParsePositive(const std::string& text, int* out) {
  // INT_MAX, 2147483647, has ten digits, so a longer text is refused before any conversion.
  if (text.empty() || text.size() > 10) return false;
  // strtol would skip leading blanks, take a sign and stop at the first other character, so " 5",
  // "+5" and "25fps" have to be refused here.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtol sets errno on overflow but does not reset it on success, so an old error must be
  // cleared first.
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  // Ten digits can still be too much: 9999999999 fits a 64-bit long and fails against INT_MAX,
  // while a 32-bit long reports it through errno. On failure *out keeps its old value.
  if (errno != 0 || v < 1 || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Refills a combo and selects the entry whose id, or name if by_name is set, equals wanted.
// Without a match the first entry is taken, and if several match, the last one wins. *chosen is 0
// for an empty list too, so it does not prove that a device exists.
void FillCombo(CComboUI* combo, const std::vector<tovel_rtc::DeviceEntry>& list, const std::string& wanted,
               bool by_name, const char* use, const char* add, int* chosen) {
  combo->SelectItem(-1, false);
  combo->RemoveAll();
  int position = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    auto* item = new CListLabelElementUI();
    item->SetText(list[i].name);
    // The text is the name the user reads; the id travels as user data, from which OnOK and Notify
    // take the microphone and speaker back.
    item->SetUserData(list[i].id);
    combo->Add(item);
    if ((by_name ? list[i].name : list[i].id) == wanted) {
      position = static_cast<int>(i);
      LOG(LS_INFO) << use << list[i].id << "," << list[i].name;
    } else {
      LOG(LS_INFO) << add << list[i].id << "," << list[i].name;
    }
  }
  *chosen = position < 0 ? 0 : position;
  if (!list.empty()) combo->SelectItem(*chosen);
}

// Whole ids: a long one (a USB headset's) must still choose its device.
std::vector<tovel_rtc::DeviceEntry> Devices(std::vector<tovel_rtc::DeviceEntry> (tovel_rtc::JanusDevice::*get)()) {
  // The getter arrives as a pointer to member, so input and output lists share this limit.
  std::vector<tovel_rtc::DeviceEntry> list = (tovel_rtc::JanusDevice::GetInstance()->*get)();
  if (list.size() > static_cast<size_t>(kMaxDevices)) list.resize(kMaxDevices);
  return list;
}

// The room's camera capturer when a class runs with that camera.
tovel_rtc::JanusVideoCapturer* RoomCamera(const std::string& camera) {
  // Null when there is no room, handler or capturer, or when the capturer runs with another
  // camera. An empty camera name accepts whichever capturer the room has, which StopVideoPreview
  // uses to ask whether its source is still the room's.
  tovel_rtc::RoomService* room = tovel_rtc::RoomService::Current;
  if (!room || !room->handler()) return nullptr;
  tovel_rtc::JanusVideoCapturer* capturer = room->handler()->GetVideoCapturer();
  if (!capturer || (!camera.empty() && capturer->capture_name() != camera)) return nullptr;
  return capturer;
}

// Sinks join and leave a capturer on the device object's worker thread, where it delivers.
void OnWorker(const std::function<void()>& work) {
  // Invoke blocks until the work has run, so a sink is really removed when this returns. On the
  // worker itself, or when there is none, the work runs directly.
  rtc::Thread* worker = tovel_rtc::JanusDevice::GetInstance()->GetWorkerThread();
  if (!worker || worker->IsCurrent())
    work();
  else
    worker->Invoke<void>(work);
}

// The video window's texts are wide strings (32-bit characters here).
std::wstring WideText(const std::string& utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::wstring out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // Joins a UTF-16 surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A surrogate without its partner is passed on unchanged.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Ping callback; user is the window handle StartPing handed over, not the dialog, so no dialog
// member is touched from the worker.
int PostNetworkResult(int result, int value, void* user) {
  // The worker only posts: a closed dialog's window drops it.
  DuiLib::PostMessage(static_cast<HWND>(user), WM_NETWORK_TEST, static_cast<WPARAM>(result), static_cast<LPARAM>(value));
  return 0;
}

// The preview window drawn into its control's place: here a hosted window is drawn by
// its host rather than being a child window of its own.
class PreviewWndUI : public CWndUI {
 public:
  explicit PreviewWndUI(tovel_rtc::CVideoWnd* video) : video_(video) {}
  std::string GetClass() const override { return "VideoWnd"; }
  void SetPos(RECT rc, bool need_invalidate) override {
    CWndUI::SetPos(rc, need_invalidate);
    // The video window is told its new rectangle too, as the layout moves only the control.
    video_->Move(rc.left, rc.top, rc.Width(), rc.Height());
  }
  void DoPaint(CRenderCanvas& canvas) override {
    const RECT rc = GetPos();
    // A negative side cast to size_t below would ask for an enormous buffer, and an empty place
    // needs no picture.
    if (rc.Width() <= 0 || rc.Height() <= 0) return;
    // Four bytes per pixel, so a 640x480 place takes 1,228,800 bytes. The buffer is kept between
    // paints and need not be allocated anew while the size stays the same.
    pixels_.resize(static_cast<size_t>(rc.Width()) * rc.Height() * 4);
    video_->Paint(pixels_.data(), rc.Width(), rc.Height());
    canvas.DrawImage(rc, pixels_.data(), rc.Width(), rc.Height());
  }

 private:
  // Borrowed: it points to the dialog's preview_, which has to outlive any painting of this
  // control.
  tovel_rtc::CVideoWnd* video_;
  std::vector<uint8_t> pixels_;
};

}  // namespace

DeviceSettingDlg::DeviceSettingDlg() { g_dialog = this; }

// Reached from OnFinalMessage, or from ShowDeviceSettingDlg when the window could not be created.
// The order matters: signals off, tests stopped, and only then the tracker deleted.
DeviceSettingDlg::~DeviceSettingDlg() {
  // No device-change signal reaches the members while they go.
  disconnect_all();
  StopAudioTest();
  if (m_hWnd) KillTimer(m_hWnd, kLevelTimer);
  // The dialog leaves its frame source before the tracker those frames use goes.
  StopVideoPreview();
  // The pointer is cleared only while it still names this dialog, so another dialog's registration
  // would survive.
  if (g_dialog == this) g_dialog = nullptr;
  audio_module_ = nullptr;
  // Taking the lock waits for a Track call still running in OnFrame before the tracker is deleted.
  std::lock_guard<std::mutex> lock(tracker_lock_);
  IPortraitKit::Delete(tracker_);
  tracker_ = nullptr;
}

DeviceSettingDlg* DeviceSettingDlg::Current() { return g_dialog; }

bool DeviceSettingDlg::has_tracker() const {
  // OnFrame uses the tracker on another thread, so even this look at the pointer takes the lock.
  std::lock_guard<std::mutex> lock(tracker_lock_);
  return tracker_ != nullptr;
}

// Must run before the window is created, since RefreshDeviceList preselects the entries that match
// these three values.
void DeviceSettingDlg::LoadConfig() {
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  microphone_id_ = device->GetRecordDevice();
  speaker_id_ = device->GetPlayDevice();
  camera_name_ = device->GetVideoDevice();
  if (tovel_rtc::RoomService* room = tovel_rtc::RoomService::Current) {
    const char* name = room->GetVideoDeviceName();
    // A running room may use another camera than the device object's default; its name takes
    // precedence unless it is null or empty.
    if (name && *name) camera_name_ = name;
  }
  LOG(LS_INFO) << "LoadConfig camera " << camera_name_ << ", speak " << speaker_id_ << ", mic " << microphone_id_;
}

void DeviceSettingDlg::InitWindow() {
  TOVEL_SCOPE_TRACE(5000);
  // Controls named after a text key got their localised texts from the layer.
  audio_test_ = tovel_rtc::CreateAudioTest();
  // Null without an audio test; the volume, mute and boost code then does nothing.
  audio_module_ = audio_test_ ? audio_test_->GetAudioDeviceModule() : nullptr;

  // A control the layout lacks leaves its pointer null, as does one of an unexpected type for the
  // Find lookups, so check these members before use.
  net_output_ = FindControl("netOutput");
  mic_combo_ = Find<CComboUI>(this, "micCombo");
  speak_combo_ = Find<CComboUI>(this, "speakCombo");
  camera_combo_ = Find<CComboUI>(this, "cameraCombo");
  prog_mic_vol_ = Find<CProgressUI>(this, "progMicVol");
  prog_speak_vol_ = Find<CProgressUI>(this, "progSpeakVol");
  slider_mic_vol_ = Find<CSliderUI>(this, "sliderMicVol");
  slider_speak_vol_ = Find<CSliderUI>(this, "sliderSpeakVol");
  btn_mic_mute_ = Find<COptionUI>(this, "btnMicMute");
  btn_speak_mute_ = Find<COptionUI>(this, "btnSpeakMute");
  cb_mic_boost_ = Find<COptionUI>(this, "cbMicBoost");
  tab_switch_ = Find<CTabLayoutUI>(this, "tab_switch");
  for (CProgressUI* bar : {prog_mic_vol_, prog_speak_vol_}) {
    if (!bar) continue;
    bar->SetMinValue(0);
    bar->SetMaxValue(kLevelMax);
  }

  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  // disconnect_all in the destructor undoes this connection.
  if (device->checkDevMgr() && device->GetDeviceManager())
    device->GetDeviceManager()->SignalDevicesChange.connect(this, &DeviceSettingDlg::OnDeviceListChanged);

  // This sets ready_ to true, so it has to come before the page selection at the end of this
  // method.
  RefreshDeviceList();
  FillRecordPage();
  FillLanguages();

  // Face tracking is optional and off unless PortraitKit/Enable is non-zero; without it the
  // preview simply has no landmarks.
  if (GetUserConfigInt("PortraitKit", "Enable", 0) != 0) {
    const char* folder = UserConfig().GetStr("PortraitKit", "ModelDir", "model");
    const std::string model_dir = folder ? folder : "model";
    if (IPortraitKit* tracker = IPortraitKit::New()) {
      if (tracker->Init(model_dir.c_str())) {
        // The tracker is published only after Init succeeded, so OnFrame sees either null or a
        // usable one. Init itself runs outside the lock.
        std::lock_guard<std::mutex> lock(tracker_lock_);
        tracker_ = tracker;
      } else {
        LOG(LS_WARNING) << "DeviceSettingDlg: face tracker without models in " << model_dir;
        IPortraitKit::Delete(tracker);
      }
    }
  }

  // The dialog opens on the network page with no microphone or camera test running.
  if (ready_) {
    StopTests();
    if (tab_switch_) tab_switch_->SelectItem(kNetworkPage);
  }
  if (CControlUI* record = FindControl("record_opt")) record->SetVisible(GetAppConfigInt("App", "Record", 0) != 0);
}

void DeviceSettingDlg::FillRecordPage() {
  JanusConfig& config = UserConfig();
  // A named local, so that the text behind c_str() stays alive if GetStr hands back the default
  // pointer.
  const std::string documents = DocumentsFolder();
  const char* dir = config.GetStr("Record", "SaveDir", documents.c_str());
  if (CControlUI* button = FindControl("btnRecDir"); button && dir && *dir) button->SetText(dir);
  for (const RecordNumber& n : kRecordNumbers)
    if (CControlUI* edit = FindControl(n.control)) edit->SetText(std::to_string(config.GetInt("Record", n.key, n.def)));
  if (auto* box = Find<COptionUI>(this, "cbAutoRecord")) box->Selected(config.GetInt("Record", "AutoRecord", 0) != 0, false);
  if (auto* combo = Find<CComboUI>(this, "cbAudioMode")) SelectStored(combo, "AudioMode", 3);
  // The picture is the screen for 0 and the main window for any other stored value.
  if (auto* combo = Find<CComboUI>(this, "cbVideoMode"))
    combo->SelectItem(config.GetInt("Record", "CaptureMode", 1) != 0 ? 1 : 0, false);
  if (CControlUI* error = FindControl("recError")) error->SetText("");
  if (CControlUI* error = FindControl("devError")) error->SetText("");
  if (auto* combo = Find<CComboUI>(this, "cbFormat")) {
    const char* format = config.GetStr("Record", "Format", "flv");
    // Clearing first means that a stored format not in the list shows as no selection instead of
    // whatever was selected before.
    combo->SelectItem(-1, false);
    for (int i = 0; format && i < combo->GetCount(); ++i) {
      if (combo->GetItemAt(i)->GetText() == format) {
        combo->SelectItem(i, false);
        break;
      }
    }
  }
}

// Lists the language sections by their LOCALE_NAME and keeps the section name as user data, which
// SaveConfig writes to the configuration.
void DeviceSettingDlg::FillLanguages() {
  auto* combo = Find<CComboUI>(this, "cbLang");
  if (!combo) return;
  combo->SelectItem(-1, false);
  combo->RemoveAll();
  std::list<std::string> sections;
  LangIni().GetSections(sections);
  int chosen = 0;
  for (const std::string& section : sections) {
    const char* locale = LangIni().GetStr(section.c_str(), "LOCALE_NAME", "");
    if (!locale || !*locale) continue;
    auto* item = new CListLabelElementUI();
    item->SetText(locale);
    item->SetUserData(section);
    combo->Add(item);
    // Sections without a locale name are skipped, so the position comes from the combo and not
    // from the section count. If the first of three sections is skipped and the third is current,
    // chosen is 1, not 2. An unlisted current language selects the first item.
    if (section == GetLangId()) chosen = combo->GetCount() - 1;
    LOG(LS_INFO) << "addLang " << section;
  }
  if (combo->GetCount() > 0) combo->SelectItem(chosen, false);
}

void DeviceSettingDlg::RefreshDeviceList() {
  TOVEL_SCOPE_TRACE(5000);
  // Until this is true again, Notify ignores item selections and SwitchTab returns at once, so
  // filling the lists cannot start a loopback or a preview.
  ready_ = false;
  // Only a target for FillCombo: microphone and speaker are kept by id, so their positions are
  // dropped. The camera's position is kept, because ApplyConfig passes it to the room.
  int chosen = 0;
  if (mic_combo_)
    FillCombo(mic_combo_, Devices(&tovel_rtc::JanusDevice::AudioInputDeviceList), microphone_id_, false, "useMic ",
              "addMic ", &chosen);
  if (speak_combo_)
    FillCombo(speak_combo_, Devices(&tovel_rtc::JanusDevice::AudioOutputDeviceList), speaker_id_, false, "useSpeak ",
              "addSpeak ", &chosen);
  camera_index_ = 0;
  if (camera_combo_) {
    std::vector<cricket::Device> cameras;
    // This first enumeration only tells how large a buffer the second one needs.
    tovel_rtc::JanusVideoCapturer::GetVideoDevices(&cameras);
    std::vector<tovel_rtc::IdName> list;
    if (!cameras.empty()) {
      list.resize(std::min(cameras.size(), static_cast<size_t>(kMaxDevices)));
      int n = tovel_rtc::JanusDevice::GetInstance()->GetVideoCaptureDevices(list.data(), static_cast<int>(list.size()));
      // The returned count is held to the buffer: for three slots, -1 gives 0 entries, 2 gives 2
      // and 5 gives 3.
      list.resize(static_cast<size_t>(std::clamp(n, 0, static_cast<int>(list.size()))));
    }
    std::vector<tovel_rtc::DeviceEntry> entries;
    for (const tovel_rtc::IdName& camera : list) entries.push_back({camera.id, camera.name});
    // Cameras are matched by name, because camera_name_ holds a name; microphone and speaker are
    // matched by id above.
    FillCombo(camera_combo_, entries, camera_name_, true, "useCamera ", "addCamera ", &camera_index_);
  }
  ready_ = true;
}

void DeviceSettingDlg::OnDeviceListChanged() {
  // Any thread: the window's own thread restarts the timer.
  if (HWND hwnd = m_hWnd) DuiLib::PostMessage(hwnd, WM_DEVICES_CHANGED, 0, 0);
}

// Restarts the delay on each change, so a burst of signals leads to one refresh, kRefreshDelayMs
// after the last of them.
void DeviceSettingDlg::OnDevicesChanged() {
  if (!m_hWnd) return;
  KillTimer(m_hWnd, kRefreshTimer);
  SetTimer(m_hWnd, kRefreshTimer, kRefreshDelayMs);
}

void DeviceSettingDlg::StopTests() {
  StopAudioTest();
  StopVideoPreview();
}

// Stops and restarts the tests even if the page stays the same; the refresh timer relies on this
// to restart the current page's test with the refilled lists.
void DeviceSettingDlg::SwitchTab(int page) {
  if (!ready_) return;
  StopTests();
  if (tab_switch_) tab_switch_->SelectItem(page);
  if (page == kAudioPage) StartAudioTest();
  if (page == kVideoPage) StartVideoPreview();
}

void DeviceSettingDlg::StartAudioTest() {
  if (!audio_test_) return;
  // Combo positions are passed on as device indexes, so the combos must keep the order of the
  // device lists.
  const int mic = mic_combo_ ? mic_combo_->GetCurSel() : 0;
  const int speaker = speak_combo_ ? speak_combo_->GetCurSel() : 0;
  // The level timer runs only if the loopback started, as there is nothing to show otherwise.
  if (audio_test_->StartLoopback(mic, speaker, false) && m_hWnd) SetTimer(m_hWnd, kLevelTimer, kLevelPeriodMs);
  webrtc::AudioDeviceModule* adm = audio_module_;
  if (!adm) return;
  uint32_t low = 0, high = 0, value = 0;
  bool flag = false;
  // The audio module returns 0 for success; after a failed query the control keeps what it showed.
  // The range is set before the value, so the value is not measured against an old range.
  if (slider_speak_vol_ && adm->MinSpeakerVolume(&low) == 0 && adm->MaxSpeakerVolume(&high) == 0) {
    slider_speak_vol_->SetMinValue(static_cast<int>(low));
    slider_speak_vol_->SetMaxValue(static_cast<int>(high));
    if (adm->SpeakerVolume(&value) == 0) slider_speak_vol_->SetValue(static_cast<int>(value));
  }
  if (btn_speak_mute_ && adm->SpeakerMute(&flag) == 0) btn_speak_mute_->Selected(flag, false);
  if (slider_mic_vol_ && adm->MinMicrophoneVolume(&low) == 0 && adm->MaxMicrophoneVolume(&high) == 0) {
    slider_mic_vol_->SetMinValue(static_cast<int>(low));
    slider_mic_vol_->SetMaxValue(static_cast<int>(high));
    if (adm->MicrophoneVolume(&value) == 0) slider_mic_vol_->SetValue(static_cast<int>(value));
  }
  if (btn_mic_mute_ && adm->MicrophoneMute(&flag) == 0) btn_mic_mute_->Selected(flag, false);
  if (cb_mic_boost_) {
    // Stays false if the query fails, which hides the boost box.
    bool available = false;
    adm->MicrophoneBoostIsAvailable(&available);
    cb_mic_boost_->SetVisible(available);
    if (available && adm->MicrophoneBoost(&flag) == 0) cb_mic_boost_->Selected(flag, false);
  }
}

void DeviceSettingDlg::StopAudioTest() {
  if (audio_test_) audio_test_->StopLoopback();
  if (m_hWnd) KillTimer(m_hWnd, kLevelTimer);
}

void DeviceSettingDlg::SetLevel(CProgressUI* bar, int level) {
  // A level outside the bar's range is dropped, not clamped: on 0 to 9 a level of 10 leaves the
  // bar as it is. An unchanged level is not set again.
  if (bar && level >= bar->GetMinValue() && level <= bar->GetMaxValue() && level != bar->GetValue()) bar->SetValue(level);
}

// Runs on each tick of kLevelTimer.
void DeviceSettingDlg::UpdateLevels() {
  if (!audio_test_) return;
  if (webrtc::AudioDeviceModule* adm = audio_module_) {
    // Volumes are read again each time, so a change made outside the dialog moves the sliders too.
    uint32_t value = 0;
    if (slider_mic_vol_ && adm->MicrophoneVolume(&value) == 0) slider_mic_vol_->SetValue(static_cast<int>(value));
    if (slider_speak_vol_ && adm->SpeakerVolume(&value) == 0) slider_speak_vol_->SetValue(static_cast<int>(value));
  }
  const int in = audio_test_->GetMicLevel();
  int out = audio_test_->GetSpeakerLevel();
  // With both levels at 0 the bars keep their last value; that is why the mute buttons in Notify
  // set them to 0 themselves.
  if (in == 0 && out == 0) return;
  bool muted = false;
  // A muted speaker shows 0 whatever level the test measures.
  if (audio_module_ && audio_module_->SpeakerMute(&muted) == 0 && muted) out = 0;
  SetLevel(prog_mic_vol_, in);
  SetLevel(prog_speak_vol_, out);
}

// Returns true once the dialog receives frames, from its own preview or from the room's capturer.
// On failure the preview shows the camera name with the CAMERA_IN_USE text.
bool DeviceSettingDlg::StartVideoPreview() {
  const std::string camera = camera_combo_ ? camera_combo_->GetText() : std::string();
  LOG(LS_INFO) << "DeviceSettingDlg::StartVideoPreview with " << camera;
  // The fallback format. It stays in force without a warning when the configured fps is zero or
  // negative.
  cricket::VideoFormat format(640, 480, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420);
  JanusConfig& config = UserConfig();
  const int fps = config.GetInt("Video", "fps", 15);
  const int width = config.GetInt("Video", "width", 352), height = config.GetInt("Video", "height", 288);
  if (fps > 0 && fps <= kMaxPreviewFps && width > 0 && width <= kMaxPreviewSide && height > 0 &&
      height <= kMaxPreviewSide) {
    // The interval is in nanoseconds: 15 fps gives 66,666,666. The test for fps > 0 above also
    // keeps this from dividing by zero.
    format = cricket::VideoFormat(width, height, 1000000000LL / fps, cricket::FOURCC_ANY);
  } else if (fps > 0) {
    LOG(LS_WARNING) << "DeviceSettingDlg: preview format " << width << "x" << height << "@" << fps
                    << " of config.json is out of range; 640x480@30 instead";
  }
  {
    std::lock_guard<std::mutex> lock(tracker_lock_);
    // The tracker starts afresh, so nothing it kept from earlier pictures carries over to this
    // preview.
    if (tracker_) tracker_->Reset();
  }
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  tovel_rtc::JanusVideoCapturer* source = nullptr;
  bool room = false;
  // The dialog's own preview is tried first. If it cannot start, the room's capturer is shared,
  // provided it runs with the same camera.
  if (device->StartPreview(format, camera.c_str(), nullptr)) {
    source = device->preview_capturer.get();
  } else if ((source = RoomCamera(camera)) != nullptr) {
    room = true;
  }
  if (source) {
    rtc::VideoSinkWants wants;
    // Asks the source for frames already turned upright, so OnFrame need not handle rotation.
    wants.rotation_applied = true;
    OnWorker([this, source, wants] { source->AddOrUpdateSink(this, wants); });
    frame_source_ = source;
    // Remembered so that StopVideoPreview knows which owner to ask whether the capturer still
    // exists.
    source_is_room_ = room;
    preview_.textFormat = tovel_rtc::CVideoWnd::kTextSingleLine | tovel_rtc::CVideoWnd::kTextBottom;
    preview_.textColour = 0;
    // Removes the message an earlier failed start may have left.
    preview_.SetText(L"", 0);
    if (preview_control_) preview_control_->Invalidate();
    return true;
  }
  preview_.SetText(WideText(camera + GetLocalizedString("CAMERA_IN_USE")).c_str(), 0);
  if (preview_control_) preview_control_->Invalidate();
  return false;
}

void DeviceSettingDlg::StopVideoPreview() {
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  // Off the source first: no frame reaches the dialog once this returns.
  if (tovel_rtc::JanusVideoCapturer* source = frame_source_) {
    // The capturer may have been replaced or destroyed meanwhile. Only its address is compared,
    // and it is used only if its owner still holds it.
    const bool still_there = source_is_room_ ? RoomCamera(std::string()) == source : device->preview_capturer.get() == source;
    if (still_there) OnWorker([this, source] { source->RemoveSink(this); });
    frame_source_ = nullptr;
  }
  if (device->StopPreview()) preview_.ClearFrame();
}

// Runs on the thread that delivers the frames. The lock covers the tracking, so Reset and the
// destructor wait for it, but not the drawing.
void DeviceSettingDlg::OnFrame(const cricket::VideoFrame& frame) {
  std::vector<std::pair<int, int>> points;
  {
    std::lock_guard<std::mutex> lock(tracker_lock_);
    tovel_rtc::I420View view;
    // The tracker works on the luma plane alone, with its stride. If there is no tracker, no I420
    // view or no face tracked, points stays empty and the previous landmarks are cleared.
    if (tracker_ && tovel_rtc::GetI420View(frame, &view) && tracker_->Track(view.y, view.width, view.height, view.strideY)) {
      std::vector<IPortraitKit::Point> landmarks;
      tracker_->GetLandmarks(&landmarks);
      for (const auto& p : landmarks) points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
  }
  // Landmarks go in before the picture, so a frame is shown with its own points.
  preview_.SetLandmarks(points);
  preview_.ShowFrame(&frame);
}

void DeviceSettingDlg::StartPing() {
  if (ping_) return;  // one network test at a time
  // An rtc::SignalThread reports SignalWorkDone to the thread it was created on, so that thread
  // needs a message loop.
  if (!rtc::Thread::Current()) {
    LOG(LS_ERROR) << "DeviceSettingDlg::StartPing: no message thread to report on";
    return;
  }
  // The host is taken from the Janus client, then from App/NetworkTestHost, then from the built-in
  // default.
  std::string host = tovel_rtc::RoomService::GetJanusClient()->GetHost();
  if (host.empty()) {
    const char* configured = GetAppConfigStr("App", "NetworkTestHost", TOVEL_NETWORK_TEST_HOST);
    host = configured ? configured : "";
  }
  LOG(LS_INFO) << "DeviceSettingDlg::StartPing " << host;
  if (net_output_) net_output_->SetText(FormatLocalized("TRY_TO_CONNECT", {host}));
  auto* test = new tovel_rtc::PingTest();
  test->SetCallback(PostNetworkResult, m_hWnd);
  test->SignalWorkDone.connect(this, &DeviceSettingDlg::OnPingDone);
  if (!test->Start(host.c_str(), kPingCount)) {
    LOG(LS_WARNING) << "DeviceSettingDlg::StartPing: no host to test";
    test->Destroy(false);
    return;
  }
  // Set only after a successful start, so a failed one does not block the next click.
  ping_ = test;
  test->Release();  // deletes itself once its work is done
}

void DeviceSettingDlg::OnPingDone(rtc::SignalThread* test) {
  LOG(LS_INFO) << "DeviceSettingDlg::OnPingDone";
  // Pointers are only compared, so the end of some other test cannot clear the one that is
  // running.
  if (test == ping_) ping_ = nullptr;
}

// Appends one line for each ping result, below the text StartPing wrote. Result 2 is only logged,
// and an unknown result adds nothing.
void DeviceSettingDlg::OnNetworkResult(int result, int value) {
  if (!net_output_) return;
  std::string line;
  switch (result) {
    case 0: line = GetLocalizedString("PING_FAIL"); break;
    case 1:
      LOG(LS_WARNING) << "DeviceSettingDlg: PING_INVALID_PARAMS";
      line = GetLocalizedString("PING_INVALID_PARAMS");
      break;
    case 2: LOG(LS_WARNING) << "DeviceSettingDlg: PING_TOO_LARGE"; break;
    case 3: line = GetLocalizedString("PING_TIMEOUT"); break;
    case 4: line = FormatLocalized("PING_SUCCESS", {std::to_string(value)}); break;
    case tovel_rtc::PingTest::kNoAddress: line = GetLocalizedString("DNS_ERROR"); break;
    default: break;
  }
  if (line.empty()) return;
  std::string text = net_output_->GetText();
  if (!text.empty()) text += "\r\n";
  net_output_->SetText(text + line);
}

// Stops at the first box that does not hold a positive whole number: "0", an empty text and
// "25fps" all fail. Boxes missing from the layout count as valid.
bool DeviceSettingDlg::RecordNumbersValid() {
  for (const RecordNumber& n : kRecordNumbers) {
    CControlUI* edit = FindControl(n.control);
    int value = 0;
    if (!edit || ParsePositive(edit->GetText(), &value)) continue;
    LOG(LS_ERROR) << "DeviceSettingDlg::OnOK: " << n.key << " \"" << edit->GetText()
                  << "\" is not a positive whole number; nothing saved";
    // The user sees which box is wrong: its page, its text and the reason.
    if (tab_switch_) tab_switch_->SelectItem(kRecordPage);
    if (auto* page = Find<COptionUI>(this, "record_opt")) page->Selected(true, false);
    if (CControlUI* error = FindControl("recError"))
      error->SetText(FormatLocalized("REC_NUMBER_INVALID", {GetLocalizedString(n.label), edit->GetText()}));
    m_PaintManager.SetFocus(edit);
    return false;
  }
  return true;
}

void DeviceSettingDlg::OnOK() {
  TOVEL_SCOPE_TRACE(5000);
  // Checked before anything is changed, so a wrong number leaves devices and settings untouched.
  if (!RecordNumbersValid()) return;
  // Cleared first, so a missing combo or an empty selection leaves an empty value, which
  // ApplyConfig skips.
  camera_name_.clear();
  speaker_id_.clear();
  microphone_id_.clear();
  if (mic_combo_ && mic_combo_->GetCurSel() >= 0) {
    microphone_id_ = mic_combo_->GetItemAt(mic_combo_->GetCurSel())->GetUserData();
    LOG(LS_INFO) << "microphone " << mic_combo_->GetCurSel() << "> " << microphone_id_;
  }
  if (speak_combo_ && speak_combo_->GetCurSel() >= 0) {
    speaker_id_ = speak_combo_->GetItemAt(speak_combo_->GetCurSel())->GetUserData();
    LOG(LS_INFO) << "speaker " << speak_combo_->GetCurSel() << "> " << speaker_id_;
  }
  if (camera_combo_ && camera_combo_->GetCurSel() >= 0) {
    camera_index_ = camera_combo_->GetCurSel();
    camera_name_ = camera_combo_->GetText();
    LOG(LS_INFO) << "camera " << camera_index_ << "> " << camera_name_;
  }
  // The tests end before the new devices are applied, so the loopback and the preview no longer
  // hold them.
  StopTests();
  const std::string failed = ApplyConfig();
  // Settings are saved even if a device was refused, so the other entries are not lost.
  SaveConfig();
  if (!failed.empty()) {
    // The user stays on the device that was not taken and reads why.
    LOG(LS_WARNING) << "DeviceSettingDlg: " << failed;
    if (auto* page = Find<COptionUI>(this, "audio_opt")) page->Selected(true, false);
    SwitchTab(kAudioPage);
    if (CControlUI* error = FindControl("devError")) error->SetText(failed);
    return;
  }
  // Posted, not sent: closing ends in OnFinalMessage deleting this object, while Notify still
  // needs it after OnOK returns.
  if (m_hWnd) PostMessage(WM_CLOSE, 1, 0);
}

// Returns an empty text when microphone and speaker were accepted; if both were refused, the two
// messages are joined with "; ".
std::string DeviceSettingDlg::ApplyConfig() {
  LOG(LS_INFO) << "DeviceSettingDlg::ApplyConfig";
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  std::string failed;
  // Despite the method's name it receives the id from the list; the combo's readable name is used
  // only for the message.
  if (!microphone_id_.empty() && !device->SetRecordDeviceByName(microphone_id_.c_str()))
    failed = "The microphone \"" + (mic_combo_ ? mic_combo_->GetText() : microphone_id_) + "\" cannot be used";
  if (!speaker_id_.empty() && !device->SetPlayDeviceByName(speaker_id_.c_str())) {
    if (!failed.empty()) failed += "; ";
    failed += "The speaker \"" + (speak_combo_ ? speak_combo_->GetText() : speaker_id_) + "\" cannot be used";
  }
  if (!camera_name_.empty()) device->SetDefaultVideoDevice(camera_name_.c_str());
  // The room takes the camera by its list position, the device object above by its name.
  if (tovel_rtc::RoomService* room = tovel_rtc::RoomService::Current) room->SetVideoDevice(camera_index_);
  return failed;
}

// Controls missing from the layout leave their stored values alone. The Set calls come first and
// SaveUserConfig then writes the file.
void DeviceSettingDlg::SaveConfig() {
  LOG(LS_INFO) << "SaveConfig camera " << camera_name_ << ", speak " << speaker_id_ << ", mic " << microphone_id_;
  JanusConfig& config = UserConfig();
  if (CControlUI* dir = FindControl("btnRecDir")) config.SetStr("Record", "SaveDir", dir->GetText().c_str());
  // The numbers are stored as typed; OnOK has already run RecordNumbersValid, so FillRecordPage
  // can read them back with GetInt.
  for (const RecordNumber& n : kRecordNumbers)
    if (CControlUI* edit = FindControl(n.control)) config.SetStr("Record", n.key, edit->GetText().c_str());
  if (CControlUI* format = FindControl("cbFormat")) config.SetStr("Record", "Format", format->GetText().c_str());
  if (auto* combo = Find<CComboUI>(this, "cbAudioMode")) config.SetInt("Record", "AudioMode", combo->GetCurSel());
  if (auto* combo = Find<CComboUI>(this, "cbVideoMode")) config.SetInt("Record", "CaptureMode", combo->GetCurSel());
  if (auto* box = Find<COptionUI>(this, "cbAutoRecord")) config.SetInt("Record", "AutoRecord", box->IsSelected() ? 1 : 0);
  if (auto* combo = Find<CComboUI>(this, "cbLang"); combo && combo->GetCurSel() >= 0)
    config.SetStr("Lang", GetClientModeName(), combo->GetItemAt(combo->GetCurSel())->GetUserData().c_str());
  if (!SaveUserConfig()) LOG(LS_ERROR) << "DeviceSettingDlg::SaveConfig: config.json could not be saved";
}

// The first click starts the test recording, the next one stops it and converts it to mp3. The id
// is process-wide, with 0 for no recording, so closing the dialog does not end a recording and a
// click in a later dialog stops it.
void DeviceSettingDlg::ToggleMicRecord(CControlUI* button) {
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  const std::string wav = TestRecordPath("wav");
  if (g_mic_record_id == 0) {
    int id = device->StartMicRecord(wav.c_str(), kTestRecordRate, 1, kTestRecordMaxBytes);
    if (id <= 0) {
      LOG(LS_WARNING) << "DeviceSettingDlg: the test recording could not start";
      return;
    }
    g_mic_record_id = id;
    button->SetText("停止");
    return;
  }
  device->StopMicRecord(g_mic_record_id);
  button->SetText("录制");
  {
    ScopeTrace trace(2, __FILE__, __LINE__, "tovel_rtc::JanusDevice::Wav2Mp3", 5000);
    // Conversion has to follow StopMicRecord, since it reads the finished wav file.
    device->Wav2Mp3(wav.c_str(), TestRecordPath("mp3").c_str(), 5, 16);
  }
  g_mic_record_id = 0;
}

void DeviceSettingDlg::Notify(TNotifyUI& msg) {
  CControlUI* sender = msg.pSender;
  // Some messages may come without a sender; their name is then empty and matches no branch.
  const std::string name = sender ? sender->GetName() : std::string();
  webrtc::AudioDeviceModule* adm = audio_module_;
  if (msg.sType == "click") {
    if (name == "ok") {
      OnOK();
    } else if (name == "cancel" || name == "closeBtn") {
      if (m_hWnd) PostMessage(WM_CLOSE, 0, 0);
    } else if (name == "netTestBtn") {
      StartPing();
    } else if (name == "btnRecDir") {
      std::string folder;
      // The folder text changes only if a folder was chosen.
      if (ChooseFolder(m_hWnd, sender->GetText(), &folder)) sender->SetText(folder);
    } else if (name == "sendlog") {
      RunSendLogDialog(m_hWnd);
    } else if (name == "network_opt" || name == "record_opt") {
      if (ready_) {
        StopTests();
        if (tab_switch_) tab_switch_->SelectItem(name == "network_opt" ? kNetworkPage : kRecordPage);
      }
    } else if (name == "audio_opt") {
      SwitchTab(kAudioPage);
    } else if (name == "video_opt") {
      if (ready_) {
        StopTests();
        if (tab_switch_) tab_switch_->SelectItem(kVideoPage);
        StartVideoPreview();
      }
    } else if (name == "btnMicMute" || name == "btnSpeakMute") {
      // The option has already taken its new state when its click arrives.
      const bool mute = static_cast<COptionUI*>(sender)->IsSelected();
      if (adm) (name == "btnMicMute" ? adm->SetMicrophoneMute(mute) : adm->SetSpeakerMute(mute));
      // The bars drop at once, since UpdateLevels leaves them alone while both levels read 0.
      if (prog_mic_vol_) prog_mic_vol_->SetValue(0);
      if (prog_speak_vol_) prog_speak_vol_->SetValue(0);
    } else if (name == "btnRecord") {
      ToggleMicRecord(sender);
    }
  } else if (msg.sType == "selectchanged" && name == "cbMicBoost" && cb_mic_boost_) {
    if (adm) {
      adm->SetMicrophoneBoost(cb_mic_boost_->IsSelected());
      bool boost = false;
      // The state is read back after setting; if the device did not take the boost, the box
      // returns to the real state.
      if (adm->MicrophoneBoost(&boost) == 0 && boost != cb_mic_boost_->IsSelected()) cb_mic_boost_->Selected(boost, false);
    }
  } else if (msg.sType == "itemselect") {
    if (sender == camera_combo_ && ready_) {
      camera_name_ = camera_combo_->GetText();
      // The preview is bound to the camera it started with, so a new choice needs a stop and a
      // start.
      StopVideoPreview();
      StartVideoPreview();
    } else if ((sender == mic_combo_ || sender == speak_combo_) && ready_) {
      auto* combo = static_cast<CComboUI*>(sender);
      if (CControlUI* item = combo->GetItemAt(combo->GetCurSel()))
        (sender == mic_combo_ ? microphone_id_ : speaker_id_) = item->GetUserData();
      // The loopback got its device indexes when it started, so it must be restarted to use the
      // new choice.
      StopAudioTest();
      StartAudioTest();
    }
  } else if (msg.sType == "valuechanged" && (name == "sliderMicVol" || name == "sliderSpeakVol") && adm) {
    auto* slider = static_cast<CSliderUI*>(sender);
    const bool mic = name == "sliderMicVol";
    // A negative slider value would become a huge unsigned volume, so it is raised to 0.
    const uint32_t volume = static_cast<uint32_t>(std::max(0, slider->GetValue()));
    mic ? adm->SetMicrophoneVolume(volume) : adm->SetSpeakerVolume(volume);
    // With Audio/ReadAfterSet on, the slider moves to the volume the device reports, which can
    // differ from the one requested.
    if (GetAppConfigInt("Audio", "ReadAfterSet", 0) != 0) {
      uint32_t actual = 0;
      if ((mic ? adm->MicrophoneVolume(&actual) : adm->SpeakerVolume(&actual)) == 0)
        slider->SetValue(static_cast<int>(actual));
    }
  }
  // The base class sees every message, including those handled above.
  WindowImplBase::Notify(msg);
}

CControlUI* DeviceSettingDlg::CreateControl(const std::string& class_name) {
  // Null for every other class name, as this dialog supplies only the preview control.
  if (class_name != "VideoWnd") return nullptr;
  preview_.Create("LocalVideo", 0, 0, 0, 0, true);
  preview_.background = 0xE8E8E8;  // the black texts stay readable without a picture
  // The handle is copied so that the callback, run on the capture thread, does not touch the
  // dialog. The window must therefore exist before this control is created.
  HWND hwnd = m_hWnd;
  // Frames arrive on the capture thread; the window's thread repaints.
  preview_.SetRedrawCallback([hwnd] { DuiLib::PostMessage(hwnd, WM_PREVIEW_REDRAW, 0, 0); });
  auto* control = new PreviewWndUI(&preview_);
  preview_control_ = control;
  return control;
}

LRESULT DeviceSettingDlg::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  // Stays false for messages and timers that are not the dialog's own, so they are not reported as
  // handled.
  handled = false;
  switch (msg) {
    case WM_NETWORK_TEST:
      handled = true;
      OnNetworkResult(static_cast<int>(wparam), static_cast<int>(lparam));
      return 0;
    case WM_DEVICES_CHANGED:
      handled = true;
      OnDevicesChanged();
      return 0;
    case WM_PREVIEW_REDRAW:
      handled = true;
      if (preview_control_) preview_control_->Invalidate();
      return 0;
    case WM_TIMER:
      if (wparam == kRefreshTimer) {
        handled = true;
        // SetTimer repeats, so the timer is killed on its first tick to refresh only once.
        KillTimer(m_hWnd, kRefreshTimer);
        RefreshDeviceList();
        // Entering the current page again restarts its test, which may have been running on a
        // device that is gone.
        SwitchTab(tab_switch_ ? tab_switch_->GetCurSel() : kNetworkPage);
      } else if (wparam == kLevelTimer) {
        handled = true;
        UpdateLevels();
      }
      return 0;
    default:
      return 0;
  }
}

void DeviceSettingDlg::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  // The dialog frees itself with its window; nothing may use the object after this call.
  delete this;
}

// Keeps to one dialog: an existing one is shown again, and the result tells whether its window is
// still there.
bool ShowDeviceSettingDlg() {
  if (DeviceSettingDlg* dialog = DeviceSettingDlg::Current()) {
    if (IsWindow(dialog->GetHWND())) ::DuiLib::ShowWindow(dialog->GetHWND(), SW_SHOWNORMAL);
    return IsWindow(dialog->GetHWND());
  }
  HWND owner = BaseTopDialog::MainWindowHandle();
  // A minimised owner is restored first, because Windows-style owned windows are hidden along with
  // it.
  if (owner && IsIconic(owner)) ::DuiLib::ShowWindow(owner, SW_RESTORE);
  auto* dialog = new DeviceSettingDlg();
  dialog->LoadConfig();
  if (!dialog->CreateDuiWindow(owner, "", WS_POPUPWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME, 0)) {
    LOG(LS_ERROR) << "the device settings dialog cannot be created";
    // Without a window OnFinalMessage cannot be relied on to free the dialog, so it is deleted
    // here.
    delete dialog;
    return false;
  }
  dialog->CenterWindow();
  ::DuiLib::ShowWindow(dialog->GetHWND(), SW_SHOWNORMAL);
  return true;
}

}  // namespace tovel_dui
