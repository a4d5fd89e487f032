// The player window: plays a file, a dropped file or a typed URL (HTTP, RTMP) with
// the media player, shows the picture in a video window, and can hand the same
// media to a television through the casting service instead (the share menu:
// "本地" for this computer, then one entry per renderer found). At most one exists.
#pragma once

#include <string>

#include "duilib/UIlib.h"
#include "tovel_rtc/player/iplayer.h"
#include "tovel_rtc/video/video_wnd.h"

namespace tovel_dui {

class TovelPlayer : public PlayEvent, public DuiLib::WindowImplBase {
 public:
  static constexpr DuiLib::UINT_PTR kProgressTimer = 101;
  static constexpr DuiLib::UINT kMenuLocal = 1001;
  static constexpr DuiLib::UINT kMenuFirstDevice = 1002;
  static constexpr int kMaxMenuDevices = 8;
  // Posted when the casting service's device list changed.
  static constexpr DuiLib::UINT kDeviceListChanged = 1000;

  TovelPlayer();
  ~TovelPlayer() override;

  // The window that is open, or null.
  static TovelPlayer* Instance();

  // Media operations: to the selected renderer when one is, else to the local player.
  void Open(const std::string& url);
  void Stop();
  void Pause();
  void Resume();
  void Seek(int ms);
  void SetVolume(int volume);  // 0..100
  void SetSpeed(float speed);
  float GetSpeed();
  void SetFullScreen(bool full);
  void SelectRenderer(const char* key);
  void RefreshRendererMenu();
  void UpdateControls();
  virtual void UpdateProgress(int positionMs, int durationMs);

  const std::string& url() const { return url_; }
  const std::string& renderer() const { return renderer_; }
  bool paused() const { return paused_; }
  bool full_screen() const { return full_screen_; }
  IPlayer* player() const { return player_; }
  tovel_rtc::CVideoWnd& video() { return video_; }
  DuiLib::HMENU share_menu() const { return share_menu_; }

  // PlayEvent: on the player's threads; they touch the video window only.
  void OnRenderFrame(webrtc::VideoFrame* frame) override;
  void OnSeekDone(unsigned ms, int result) override;
  void OnStat(int jitterMs, int bytesPerSecond) override;
  void OnOpen(const char*) override {}
  void OnClose(int code) override;

  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  DuiLib::CControlUI* CreateControl(const std::string& class_name) override;

 protected:
  const char* GetWindowClassName() const override { return "Tovel Player"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "player.xml"; }
  void OnFinalMessage(DuiLib::HWND hwnd) override;
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                      bool& handled) override;

 private:
  bool Casting() const { return !renderer_.empty(); }
  void OnClick(const std::string& name);
  void OpenFromChooser();
  void ShowShareMenu(DuiLib::CControlUI* button);
  void ForgetMenu();
  void SetVideoText(const char* text, tovel_rtc::ColorRef colour);
  void ShowVolume(int volume);

  IPlayer* player_ = nullptr;
  tovel_rtc::CVideoWnd video_;
  DuiLib::CSliderUI* slider_play_ = nullptr;
  DuiLib::CSliderUI* slider_vol_ = nullptr;
  DuiLib::CControlUI* lb_status_ = nullptr;
  DuiLib::CControlUI* btn_open_ = nullptr;
  DuiLib::CControlUI* btn_stop_ = nullptr;
  DuiLib::CControlUI* btn_pause_ = nullptr;
  DuiLib::CControlUI* btn_play_ = nullptr;
  DuiLib::CControlUI* btn_share_ = nullptr;
  DuiLib::CControlUI* ed_url_ = nullptr;
  DuiLib::CControlUI* ed_rate_ = nullptr;
  bool paused_ = false;
  bool full_screen_ = false;
  std::string renderer_;
  std::string url_;
  DuiLib::HMENU share_menu_ = nullptr;
};

// BaseTopDialog's "player": shows the open player window, or makes one owned by
// `owner` (files may be dropped on it), centred and shown. Null when it cannot be made.
TovelPlayer* ShowPlayerWindow(DuiLib::HWND owner);

// Text to number for the rate box: the whole text (blanks around it allowed) must be
// a finite number; false otherwise.
bool ParseRateText(const std::string& text, float* rate);

}  // namespace tovel_dui
