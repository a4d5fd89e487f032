// A window that shows one video stream. The drawing (picture, letterbox bars,
// overlay text, face marks, level bar) is kept apart from the native window:
// CVideoWnd paints its client area into an RGBA surface; the window layer that
// hosts it copies that surface to the screen when told to redraw.
#ifndef TOVEL_RTC_VIDEO_WND_H_
#define TOVEL_RTC_VIDEO_WND_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovel_rtc/room/room_types.h"
#include "tovel_rtc/video/video_types.h"

namespace cricket {
class VideoFrame;
}
namespace webrtc {
class VideoFrameBuffer;
}

namespace tovel_rtc {

class IVideoWnd {
 public:
  virtual void ShowFrame(const cricket::VideoFrame* frame) = 0;
  virtual void UpdateLevel(const MemberStats* stats) { (void)stats; }
  virtual void ClearFrame() = 0;
  // Returns whether the window was visible before.
  virtual bool Show(bool show) = 0;
  virtual bool IsVisible() = 0;
  virtual bool Move(int x, int y, int width, int height) = 0;
  virtual bool GetRect(WndRect* out) = 0;
  virtual ~IVideoWnd() = default;

  // Stream name shown by this window; read and written by the video manager.
  char name[64] = {0};
};

// Colours are 0x00BBGGRR, like the design's COLORREF.
typedef uint32_t ColorRef;

// Threads: frames and levels arrive on decoding and statistics threads, painting happens
// on the host's thread and the rest on the main thread. Everything below lock_ is read and
// written under it; the redraw callback is called without it. The public fields are the
// owner's settings, set on the main thread before frames flow.
class CVideoWnd : public IVideoWnd {
 public:
  // Text layout flags (the single-line bottom-left layout is the default).
  static constexpr uint32_t kTextLeft = 0x0;
  static constexpr uint32_t kTextCenter = 0x1;
  static constexpr uint32_t kTextRight = 0x2;
  static constexpr uint32_t kTextTop = 0x0;
  static constexpr uint32_t kTextVCenter = 0x4;
  static constexpr uint32_t kTextBottom = 0x8;
  static constexpr uint32_t kTextSingleLine = 0x20;

  CVideoWnd();
  ~CVideoWnd() override;

  // Makes the window (here: its drawing state) with a client rectangle in
  // parent coordinates. Frames are dropped until it exists and is visible.
  bool Create(const char* title, int x, int y, int width, int height, bool visible = true);
  void Destroy();
  bool created() const;

  void ShowFrame(const cricket::VideoFrame* frame) override;
  void UpdateLevel(const MemberStats* stats) override;
  void ClearFrame() override;
  bool Show(bool show) override;
  bool IsVisible() override;
  bool Move(int x, int y, int width, int height) override;
  bool GetRect(WndRect* out) override;

  virtual void ShowFrameBuffer(const webrtc::VideoFrameBuffer* buffer);
  // Converts one I420 picture into the window's picture (the core of
  // ShowFrameBuffer, usable by any producer of I420 planes).
  void ShowI420(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                int strideV, int width, int height);

  void SetText(const wchar_t* text, ColorRef colour);
  void SetLandmarks(const std::vector<std::pair<int, int>>& points);

  // Paints the client area into |rgba| (width*height*4 bytes, top row first,
  // R,G,B,A byte order) exactly as the window shows it.
  void Paint(uint8_t* rgba, int width, int height);
  // The same into rows |stride| bytes apart (a part of a larger surface), so the
  // host paints straight into its own pixels.
  void Paint(uint8_t* rgba, int stride, int width, int height);
  // Convenience: paints the whole client area into a new buffer.
  std::vector<uint8_t> Snapshot();

  // Called after every change that needs a redraw (the host invalidates its
  // native window); may run on any thread.
  void SetRedrawCallback(std::function<void()> cb);

  // Loads the shared "no video" picture (PNG, JPEG, BMP...). 0 on success,
  // -1 when the file cannot be read.
  static int LoadImageFile(const char* path);
  static void UnloadImage();

  // Fields the owners set directly.
  bool levelMark = false;
  ColorRef background = 0;
  bool fill = true;
  uint32_t textFormat = kTextSingleLine | kTextBottom;
  ColorRef textColour = 0xFFFFFF;

  int level() const;
  int pictureWidth();
  int pictureHeight();

 private:
  void Redraw();

  mutable std::mutex lock_;  // guards every member below
  std::vector<std::pair<int, int>> points_;
  int level_ = 0;
  std::wstring text_;
  // The latest picture as it came, I420 planes packed (Y, U, V): it is scaled and
  // converted once, at painting, straight into the target's pixels.
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> scaled_;  // scratch: the picture scaled to the area it is drawn into
  int picWidth_ = 0;
  int picHeight_ = 0;

  bool created_ = false;
  bool visible_ = false;
  WndRect rect_;
  std::string title_;
  std::function<void()> redraw_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_VIDEO_WND_H_
