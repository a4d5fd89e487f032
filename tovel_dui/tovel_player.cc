/*
 * Plays media in a window with its own controls, through the local FlvPlayer or on a renderer
 * reached through the casting service. Clicks, Enter and slider moves arrive in Notify and end in
 * Open, Pause, Seek and the like, which pick the target by asking Casting(), that is, whether
 * renderer_ is set. Replies on casting threads reach the window only as posted messages, handled
 * in HandleCustomMessage, while the player's own events go straight to video_. A 500 ms timer
 * feeds the progress display. The object deletes itself in OnFinalMessage.
 */
#include "tovel_dui/tovel_player.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tovel_dui/msg_box.h"
#include "tovel_dui/video_wnd_ui.h"
#include "tovel_rtc/cast/UpnpServer.h"
#include "tovel_rtc/player/flv_player.h"
#include "webrtc/base/logging.h"
#include "webrtc/video_frame.h"

namespace tovel_dui {

using namespace DuiLib;
using tovel_rtc::Upnp;

namespace {

constexpr UINT kCastProgress = WM_USER + 41;  // wParam position ms, lParam duration ms
constexpr UINT kCastVolume = WM_USER + 42;    // wParam volume 0..100
constexpr int kFastStepMs = 30000;
constexpr size_t kMaxPathChars = 2048;
constexpr UINT kConfirmExit = 6;
constexpr UINT kCancelExit = 7;
constexpr tovel_rtc::ColorRef kWhite = 0xFFFFFF;
constexpr tovel_rtc::ColorRef kRed = 0x0000FF;

TovelPlayer* g_player = nullptr;
// The open player's window, for the casting service's threads.
std::atomic<HWND> g_player_hwnd{nullptr};
// Where the full-screen window was, and how it looked, before it filled the screen.
RECT g_saved_rect;
DWORD g_saved_style = 0;

// The casting service calls its listeners on its own thread without holding on to
// them, so the one it knows lives as long as the process and only posts to the
// window that is open then.
class DeviceListRelay : public tovel_rtc::UpnpListener {
 public:
  void onDeviceListChanged(Upnp*) override {
    if (HWND hwnd = g_player_hwnd.load()) PostMessage(hwnd, TovelPlayer::kDeviceListChanged, 0, 0);
  }
};

// Allocated once and not deleted, so a casting thread still calling while the process exits does
// not meet a destroyed static object.
DeviceListRelay& Relay() {
  static DeviceListRelay* relay = new DeviceListRelay();
  return *relay;
}

// UTF-8 to the video window's wide text; a broken sequence becomes U+FFFD.
std::wstring Widen(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the number of continuation bytes, or -1 for a byte that
    // cannot start a sequence. For C3 A9, C3 >> 5 is 6, so extra is 1; code starts as 3 and
    // becomes (3 << 6) | 0x29 = 0xE9, the letter é.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    uint32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // The sign test must come first: -1 cast to size_t wraps, making the sum i - 1, which would
    // pass the size test. A sequence cut off by the end of the text fails here, before a byte past
    // it is read.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    out.push_back(ok ? static_cast<wchar_t>(code) : static_cast<wchar_t>(0xFFFD));
    // After a broken sequence only one byte is skipped, so a valid character right behind it is
    // still decoded.
    i += ok ? extra + 1 : 1;
  }
  return out;
}

// Treats the milliseconds as a time after midnight UTC, so the local time zone cannot shift the
// result: 3725000 ms is 3725 s, shown as 01:02:05 in the C locale.
std::string TimeOfDay(int ms) {
  time_t seconds = ms / 1000;
  struct tm tm_utc {};
  gmtime_r(&seconds, &tm_utc);
  char text[64] = {0};
  strftime(text, sizeof(text), "%X", &tm_utc);
  return text;
}

void SetVisibleIf(CControlUI* control, bool visible) {
  if (control) control->SetVisible(visible);
}

}  // namespace

// Lets strtof convert, then checks that it used up the text: "1.5 " gives 1.5, while "1.5x" and ""
// return false. *rate is written only on success.
bool ParseRateText(const std::string& text, float* rate) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (!*begin) return false;
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(begin, &end);
  // A value out of range shows only in errno, which is why it is cleared before the call. "nan"
  // and "inf" do convert, so isfinite has to refuse them.
  if (end == begin || errno == ERANGE || !std::isfinite(value)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *rate = value;
  return true;
}

TovelPlayer::TovelPlayer() {
  player_ = new tovel_rtc::FlvPlayer();
  Upnp::getInstance()->start();
  Upnp::getInstance()->addListener(&Relay());
  g_player = this;
}

// The event link is cut first because the player's threads call into this object and its video_;
// only then is the player released.
TovelPlayer::~TovelPlayer() {
  if (player_) {
    player_->set_event(nullptr);  // waits for the event calls under way
    player_->Release();
    player_ = nullptr;
  }
  ForgetMenu();
  // The relay stays registered for the next window; only the count goes down.
  Upnp::getInstance()->stop(true);
  if (g_player == this) g_player = nullptr;
}

TovelPlayer* TovelPlayer::Instance() { return g_player; }

CControlUI* TovelPlayer::CreateControl(const std::string& class_name) {
  if (class_name != "VideoWnd") return nullptr;
  auto* control = new CVideoWndUI(&video_);
  video_.fill = false;
  video_.background = 0;
  if (!control->CreateVideoWindow(m_hWnd, "LocalVideo")) Log(rtc::LS_ERROR, "the player shows no picture");
  return control;
}

void TovelPlayer::InitWindow() {
  slider_play_ = dynamic_cast<CSliderUI*>(FindControl("sliderPlay"));
  slider_vol_ = dynamic_cast<CSliderUI*>(FindControl("sliderVol"));
  lb_status_ = FindControl("lbStatus");
  btn_open_ = FindControl("btnOpen");
  btn_stop_ = FindControl("btnStop");
  btn_pause_ = FindControl("btnPause");
  btn_play_ = FindControl("btnPlay");
  btn_share_ = FindControl("btnShare");
  ed_url_ = FindControl("edUrl");
  ed_rate_ = FindControl("edRate");
  if (slider_vol_) {
    slider_vol_->SetMinValue(0);
    slider_vol_->SetMaxValue(100);
    if (!slider_vol_->IsDragging()) slider_vol_->SetValue(static_cast<int>(player_->volume() * 100));
  }
  // A television can be given this window itself.
  // The stream captures the window by its X11 id.
  if (ed_url_) ed_url_->SetText(Upnp::getInstance()->getWindowUrl(static_cast<intptr_t>(GetX11WindowId(m_hWnd))));
  if (ed_rate_) ed_rate_->SetText("1.0");
  player_->set_event(this);
  // From here on the relay has a window to post to. Device changes before this are not posted, but
  // ShowShareMenu reads the current list itself.
  g_player_hwnd = m_hWnd;
  UpdateControls();
}

void TovelPlayer::Notify(TNotifyUI& msg) {
  const std::string name = msg.pSender ? msg.pSender->GetName() : std::string();
  if (msg.sType == "click") {
    if (name == "closebtn") {
      // The question decides: "取消" keeps the window, so the default close is not run.
      MsgBox box(GetWindowText(m_hWnd).c_str(), "是否退出播放器", true);
      box.AddButton("确定", kConfirmExit);
      box.AddButton("取消", kCancelExit);
      if (box.Show(m_hWnd, 0) == static_cast<int>(kConfirmExit)) Close(IDOK);
      return;
    }
    OnClick(name);
  } else if (msg.sType == "return") {
    if (name == "edUrl" && !msg.pSender->GetText().empty()) {
      Open(msg.pSender->GetText());
    } else if (name == "edRate") {
      // Zero and negative rates are dropped without a log line; like text that is no number, they
      // leave the speed as it was.
      float rate = 0;
      if (!ParseRateText(msg.pSender->GetText(), &rate)) {
        Log(rtc::LS_WARNING, "player: the rate \"" + msg.pSender->GetText() + "\" is not a number");
      } else if (rate > 0) {
        SetSpeed(rate);
      }
    }
  } else if (msg.sType == "valuechanged") {
    if (name == "sliderPlay" && slider_play_) Seek(slider_play_->GetValue());
    else if (name == "sliderVol" && slider_vol_) SetVolume(slider_vol_->GetValue());
  }
  WindowImplBase::Notify(msg);
}

void TovelPlayer::OnClick(const std::string& name) {
  if (name == "btnOpen") {
    if (player_->started()) player_->stop(true);
    InvalidateRect(m_hWnd);
    if (ed_url_ && !ed_url_->GetText().empty()) Open(ed_url_->GetText());
    else OpenFromChooser();
  } else if (name == "btnStop") {
    InvalidateRect(m_hWnd);
    Stop();
    UpdateControls();
  } else if (name == "btnPause") {
    Pause();
    UpdateControls();
  } else if (name == "btnPlay") {
    Resume();
    UpdateControls();
  } else if (name == "btnShare") {
    ShowShareMenu(FindControl("btnShare"));
  } else if (name == "btnVolume" || name == "btnVolumeZero") {
    // The visible button of a pair shows the current state, so clicking btnVolume mutes and swaps
    // it for btnVolumeZero. The first argument of set_mute is true for this pair and false for the
    // video pair below.
    const bool mute = name == "btnVolume";
    player_->set_mute(true, mute);
    SetVisibleIf(FindControl("btnVolume"), !mute);
    SetVisibleIf(FindControl("btnVolumeZero"), mute);
  } else if (name == "btnVideoMute" || name == "btnVideoUnMute") {
    const bool mute = name == "btnVideoMute";
    player_->set_mute(false, mute);
    SetVisibleIf(FindControl("btnVideoMute"), !mute);
    SetVisibleIf(FindControl("btnVideoUnMute"), mute);
  } else if (name == "btnScreenFull" || name == "btnScreenNormal") {
    SetFullScreen(name == "btnScreenFull");
  } else if (name == "btnFastBackward") {
    const unsigned position = player_->position();
    // The position is unsigned, so the step is subtracted only when it fits: 45000 goes to 15000,
    // and 20000 goes to 0 instead of wrapping to a huge value.
    player_->seek(position > static_cast<unsigned>(kFastStepMs) ? position - kFastStepMs : 0);
  } else if (name == "btnFastForward") {
    player_->seek(player_->position() + kFastStepMs);
  } else if (name == "btnPrevious") {
    player_->seek(0);
    player_->resume();
  } else if (name == "btnNext") {
    player_->seek(player_->duration());
  }
}

void TovelPlayer::OpenFromChooser() {
  std::string path;
  if (!ChooseOpenFile(m_hWnd, "Flv file(*.flv)", &path)) return;  // cancelled: nothing changes
  if (path.size() >= kMaxPathChars) {
    Log(rtc::LS_ERROR, "player: the chosen path is longer than " + std::to_string(kMaxPathChars - 1) + " characters");
    return;
  }
  Open(path);
}

LRESULT TovelPlayer::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  handled = false;
  switch (msg) {
    case WM_TIMER:
      if (wparam != kProgressTimer) return 0;
      handled = true;
      if (!Casting()) {
        UpdateProgress(static_cast<int>(player_->position()), static_cast<int>(player_->duration()));
      } else if (HWND hwnd = m_hWnd) {
        // The answer comes on a casting thread: only a post crosses back.
        Upnp::getInstance()->getPositionInfo(renderer_, [hwnd](int code, tovel_rtc::AVPositionInfo info) {
          if (code != 0) return;
          const auto ms = [](float seconds) {
            // Times that are not finite, not positive or too large become 0. The 2e6 s bound keeps
            // the result under 2000000000 ms, which fits the int that the kCastProgress case casts
            // back to.
            return std::isfinite(seconds) && seconds > 0 && seconds < 2e6f ? static_cast<WPARAM>(seconds * 1000) : 0;
          };
          ::DuiLib::PostMessage(hwnd, kCastProgress, ms(info.relTime), static_cast<LPARAM>(ms(info.trackDuration)));
        });
      }
      return 0;
    case kCastProgress:
      // The reply may arrive after the user has gone back to local playback; asking again keeps
      // the renderer's times off the slider.
      if (Casting()) UpdateProgress(static_cast<int>(wparam), static_cast<int>(lparam));
      return 0;
    case kCastVolume:
      if (Casting()) ShowVolume(static_cast<int>(wparam));
      return 0;
    case WM_COMMAND: {
      const UINT id = LOWORD(wparam);
      if (id == kMenuLocal) {
        SelectRenderer("");
        ForgetMenu();
        KillTimer(m_hWnd, kProgressTimer);
      } else if (id >= kMenuFirstDevice && id < kMenuFirstDevice + kMaxMenuDevices) {
        const auto devices = Upnp::getInstance()->devices();
        // Relies on devices() giving the order in which RefreshRendererMenu numbered the entries.
        // Id 1004 gives index 2: two devices are passed over and the third is selected. An index
        // past the end selects nothing.
        size_t index = id - kMenuFirstDevice;
        for (const auto& [key, device] : devices) {
          if (index-- != 0) continue;
          SelectRenderer(device->uuid.c_str());
          break;
        }
        ForgetMenu();
      }
      return 0;
    }
    case WM_DROPFILES: {
      HDROP drop = DropFromWParam(wparam);
      // Index 0xFFFFFFFF asks for the number of files. Of several dropped files only the last is
      // opened: with 3, index 2. DragFinish runs even when no path was read, because it releases
      // the drop.
      const UINT count = DragQueryFile(drop, 0xFFFFFFFFu, nullptr);
      std::string path;
      if (count > 0 && DragQueryFile(drop, count - 1, &path) > 0) Open(path);
      DragFinish(drop);
      return 0;
    }
    case kDeviceListChanged:
      RefreshRendererMenu();
      return 0;
    default:
      return 0;
  }
}

// Runs on the main thread and, through OnStat and OnClose, on the player's threads, so it must not
// touch the controls.
void TovelPlayer::SetVideoText(const char* text, tovel_rtc::ColorRef colour) {
  const std::wstring wide = Widen(text);
  video_.SetText(wide.c_str(), colour);
}

void TovelPlayer::Open(const std::string& url) {
  // Stored before anything else because UpdateControls takes a non-empty url_ to mean that there
  // is media, and SelectRenderer opens it again on a new target.
  url_ = url;
  video_.ClearFrame();
  if (Casting()) {
    // Without this the local player would go on playing beside the renderer.
    if (player_->started()) player_->stop(true);
    SetVideoText("投屏中...", kWhite);
    std::string target = url;
    // Text without "://" is taken for a local path, which a renderer cannot fetch, so the address
    // returned by setMediaFile is sent in its place.
    if (target.find("://") == std::string::npos) target = Upnp::getInstance()->setMediaFile(target.c_str());
    Upnp::getInstance()->setAVTransportURI(renderer_, target, nullptr);
  } else {
    if (!player_->start(url.c_str())) Log(rtc::LS_WARNING, "player: \"" + url + "\" cannot be played");
    SetVideoText("", kWhite);
  }
  UpdateControls();
}

void TovelPlayer::Stop() {
  if (Casting()) Upnp::getInstance()->stopRender(renderer_, nullptr);
  else if (player_->started()) player_->stop(true);
  if (slider_play_) slider_play_->SetValue(0);
  video_.ClearFrame();
  SetVideoText("", kWhite);
}

void TovelPlayer::Pause() {
  if (Casting()) Upnp::getInstance()->pause(renderer_, nullptr);
  else player_->pause();
  // Set for either target, so that SelectRenderer can pause the next one as well.
  paused_ = true;
}

void TovelPlayer::Resume() {
  if (Casting()) Upnp::getInstance()->play(renderer_, nullptr);
  else player_->resume();
  paused_ = false;
}

void TovelPlayer::Seek(int ms) {
  if (ms < 0) ms = 0;
  // The renderer takes seconds, the slider and the local player milliseconds: 90500 is sent as
  // 90.5.
  if (Casting()) Upnp::getInstance()->seek(renderer_, static_cast<float>(ms) / 1000.0f, nullptr);
  else player_->seek(static_cast<unsigned>(ms));
}

void TovelPlayer::SetVolume(int volume) {
  volume = std::clamp(volume, 0, 100);
  if (Casting()) Upnp::getInstance()->setVolume(renderer_, volume, nullptr);
  else player_->set_volume(static_cast<float>(volume) / 100.0f);
}

void TovelPlayer::SetSpeed(float speed) {
  if (Casting()) Upnp::getInstance()->playWithSpeed(renderer_, speed, nullptr);
  else player_->set_speed(speed);
}

float TovelPlayer::GetSpeed() {
  if (!Casting()) return player_->speed();
  auto render = Upnp::getInstance()->getRender(renderer_);
  return render ? render->speed() : 1.0f;
}

// Brings the buttons, the rate box and the timer into line with url_ and paused_, so it has to run
// after either changes. The timer runs only while there is media that is not paused.
void TovelPlayer::UpdateControls() {
  const bool playing = !url_.empty();
  if (!playing || paused_) {
    if (lb_status_) lb_status_->SetText("");
    KillTimer(m_hWnd, kProgressTimer);
  } else {
    SetTimer(m_hWnd, kProgressTimer, 500);
  }
  SetVisibleIf(btn_play_, paused_);
  SetVisibleIf(btn_pause_, !paused_);
  if (btn_stop_) btn_stop_->SetEnabled(playing);
  if (ed_rate_) {
    ed_rate_->SetEnabled(playing);
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", GetSpeed());
    ed_rate_->SetText(text);
  }
}

void TovelPlayer::UpdateProgress(int positionMs, int durationMs) {
  if (lb_status_) lb_status_->SetText(TimeOfDay(durationMs) + " / " + TimeOfDay(positionMs));
  if (!slider_play_) return;
  // The range is set before the value, since a position beyond the old maximum would fail the test
  // below. A duration of 0 leaves the range alone.
  if (durationMs != 0 && durationMs != slider_play_->GetMaxValue()) slider_play_->SetMaxValue(durationMs);
  // While the user drags the thumb, progress updates must not pull it away.
  if (!slider_play_->IsDragging() && positionMs >= slider_play_->GetMinValue() &&
      positionMs <= slider_play_->GetMaxValue())
    slider_play_->SetValue(positionMs);
}

void TovelPlayer::ShowVolume(int volume) {
  if (slider_vol_ && !slider_vol_->IsDragging()) slider_vol_->SetValue(volume);
}

// A null or empty key means local playback. The old renderer is stopped while renderer_ still
// names it; after the assignment Casting() speaks of the new target. Stop() would not do here,
// because it resets the slider, whose value is needed further down to continue at the same
// position.
void TovelPlayer::SelectRenderer(const char* key) {
  const std::string next = key ? key : "";
  if (next == renderer_) return;
  if (Casting()) Upnp::getInstance()->stopRender(renderer_, nullptr);
  renderer_ = next;
  if (btn_open_) {
    if (Casting()) {
      HWND hwnd = m_hWnd;
      // The lambda keeps the window handle and not this, since the object may be gone when the
      // answer comes.
      Upnp::getInstance()->getVolume(renderer_, [hwnd](int code, int volume) {
        if (code == 0) ::DuiLib::PostMessage(hwnd, kCastVolume, static_cast<WPARAM>(std::clamp(volume, 0, 100)), 0);
      });
    } else {
      ShowVolume(static_cast<int>(player_->volume() * 100));
    }
  }
  if (!url_.empty()) {
    // The same media continues on the new target, where it was and as it was.
    const int position = slider_play_ ? slider_play_->GetValue() : 0;
    Open(url_);
    if (position > 0) Seek(position);
    if (paused_) Pause();
  }
}

// Devices found while the menu is open arrive as kDeviceListChanged, and RefreshRendererMenu adds
// them to share_menu_, which is why the menu is a member. The user's choice comes back as
// WM_COMMAND.
void TovelPlayer::ShowShareMenu(CControlUI* button) {
  if (!button) return;
  Upnp::getInstance()->search();
  ForgetMenu();
  share_menu_ = CreatePopupMenu();
  AppendMenu(share_menu_, MF_STRING | (Casting() ? MF_UNCHECKED : MF_CHECKED), kMenuLocal, "本地");
  RefreshRendererMenu();
  RECT rc = button->GetPos();
  POINT pt{rc.left, rc.bottom};
  ClientToScreen(m_hWnd, &pt);
  TrackPopupMenu(share_menu_, TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, m_hWnd, nullptr);
}

// Clearing the handle makes a second call harmless and tells RefreshRendererMenu that there is no
// menu to update.
void TovelPlayer::ForgetMenu() {
  if (share_menu_) DestroyMenu(share_menu_);
  share_menu_ = nullptr;
}

// Edits the menu in place, since it may be on screen. Position 0 is the local entry, so devices
// take positions 1 to 8 with ids 1002 to 1009.
void TovelPlayer::RefreshRendererMenu() {
  const auto devices = Upnp::getInstance()->devices();
  if (!share_menu_) return;
  LOG(LS_INFO) << "refresh with " << devices.size() << " Devices";
  UINT position = 1;
  for (const auto& [key, device] : devices) {
    if (position > static_cast<UINT>(kMaxMenuDevices)) break;
    const UINT id = kMenuFirstDevice + position - 1;
    const UINT check = device->uuid == renderer_ ? MF_CHECKED : MF_UNCHECKED;
    if (static_cast<int>(position) < GetMenuItemCount(share_menu_))
      ModifyMenu(share_menu_, position, MF_BYPOSITION | MF_STRING | check, id, device->friendlyName);
    else
      AppendMenu(share_menu_, MF_STRING | check, id, device->friendlyName);
    ++position;
  }
  // position is now one past the last device. If the menu had the local entry and 3 devices and 1
  // device is left, position is 2, and entry 2 is removed until the count is down to 2.
  while (GetMenuItemCount(share_menu_) > static_cast<int>(position))
    RemoveMenu(share_menu_, position, MF_BYPOSITION);
  CheckMenuItem(share_menu_, kMenuLocal, MF_BYCOMMAND | (Casting() ? MF_UNCHECKED : MF_CHECKED));
}

// Entering saves the rectangle and style that leaving puts back, so the calls must alternate:
// entering twice would save the full-screen state as the one to restore. If one of the three
// controls is missing, nothing changes.
void TovelPlayer::SetFullScreen(bool full) {
  CControlUI* to_full = FindControl("btnScreenFull");
  CControlUI* to_normal = FindControl("btnScreenNormal");
  CControlUI* caption = FindControl("ctnCaption");
  if (!to_full || !to_normal || !caption) return;
  if (full) {
    GetWindowRect(m_hWnd, &g_saved_rect);
    g_saved_style = GetWindowStyle(m_hWnd);
    SetWindowStyle(m_hWnd, WS_POPUP);
    SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                 SWP_SHOWWINDOW);
  } else {
    SetWindowStyle(m_hWnd, g_saved_style);
    SetWindowPos(m_hWnd, HWND_NOTOPMOST, g_saved_rect.left, g_saved_rect.top, g_saved_rect.Width(),
                 g_saved_rect.Height(), SWP_SHOWWINDOW);
  }
  full_screen_ = full;
  to_normal->SetVisible(full);
  caption->SetVisible(!full);
  to_full->SetVisible(!full);
}

void TovelPlayer::OnRenderFrame(webrtc::VideoFrame* frame) {
  if (!frame) {
    video_.ClearFrame();
    return;
  }
  // The local reference keeps the pixels alive until ShowFrameBuffer returns.
  auto buffer = frame->video_frame_buffer();
  video_.ShowFrameBuffer(buffer.get());
}

void TovelPlayer::OnSeekDone(unsigned ms, int result) {
  LOG(LS_VERBOSE) << "onSeekDone " << ms << " " << result << ", position " << (player_ ? player_->position() : 0);
}

void TovelPlayer::OnStat(int jitterMs, int bytesPerSecond) {
  char text[96];
  // 153600 bytes per second prints as 150.00 KB/s.
  std::snprintf(text, sizeof(text), "Jitter %d ms, Speed %5.2f KB/s", jitterMs, bytesPerSecond / 1024.0);
  SetVideoText(text, kWhite);
}

void TovelPlayer::OnClose(int code) {
  // 1 is the end of a file: only a source that failed or broke off says so.
  if (code != 1) SetVideoText("Rtmp连接失败", kRed);
}

// Stop ends playback on whichever target is in use while the members still exist. The deletion
// must stay last, and a pointer obtained from ShowPlayerWindow is invalid from then on.
void TovelPlayer::OnFinalMessage(HWND hwnd) {
  Stop();
  if (g_player_hwnd.load() == hwnd) g_player_hwnd = nullptr;
  WindowImplBase::OnFinalMessage(hwnd);
  delete this;
}

TovelPlayer* ShowPlayerWindow(HWND owner) {
  if (TovelPlayer* open = TovelPlayer::Instance()) {
    if (HWND hwnd = open->GetHWND(); hwnd && IsWindow(hwnd)) ::DuiLib::ShowWindow(hwnd, SW_SHOWNORMAL);
    return open;
  }
  // An owned window stays hidden while its owner is minimised, so the owner is restored first.
  if (owner && IsIconic(owner)) ::DuiLib::ShowWindow(owner, SW_RESTORE);
  auto* player = new TovelPlayer();
  constexpr DWORD kStyle = WS_POPUPWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME;
  if (!player->CreateDuiWindow(owner, "", kStyle, WS_EX_ACCEPTFILES)) {
    Log(rtc::LS_ERROR, "the player window cannot be created");
    delete player;
    return nullptr;
  }
  DragAcceptFiles(player->GetHWND(), true);
  player->CenterWindow();
  ::DuiLib::ShowWindow(player->GetHWND(), SW_SHOWNORMAL);
  return player;
}

}  // namespace tovel_dui
