#include "tovel_rtc/video/video_wnd.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <stb/stb_easy_font.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "tovel_rtc/video/video_frame_access.h"

namespace tovel_rtc {

namespace {

// The shared "no video" picture, RGBA rows.
struct NoVideoPicture {
  std::mutex lock;
  std::vector<uint8_t> rgba;
  int width = 0;
  int height = 0;
};

NoVideoPicture& NoVideo() {
  static NoVideoPicture* pic = new NoVideoPicture();
  return *pic;
}

inline int RowBytes(int width) { return (width * 3 + 3) / 4 * 4; }

inline void PutPixel(uint8_t* rgba, int stride, int x, int y, ColorRef c) {
  uint8_t* p = rgba + y * stride + x * 4;
  p[0] = c & 0xFF;
  p[1] = (c >> 8) & 0xFF;
  p[2] = (c >> 16) & 0xFF;
  p[3] = 0xFF;
}

void FillRect(uint8_t* rgba, int width, int height, int l, int t, int r, int b, ColorRef c) {
  l = std::max(l, 0);
  t = std::max(t, 0);
  r = std::min(r, width);
  b = std::min(b, height);
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) PutPixel(rgba, width * 4, x, y, c);
}

// Filled circle of radius 3 centred on (cx, cy), like a small GDI ellipse.
void DrawMark(uint8_t* rgba, int width, int height, int cx, int cy, ColorRef c) {
  for (int dy = -3; dy < 3; ++dy)
    for (int dx = -3; dx < 3; ++dx) {
      double fx = dx + 0.5, fy = dy + 0.5;
      if (fx * fx + fy * fy > 9.0) continue;
      int x = cx + dx, y = cy + dy;
      if (x >= 0 && y >= 0 && x < width && y < height) PutPixel(rgba, width * 4, x, y, c);
    }
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  s.reserve(w.size());
  for (wchar_t ch : w) s.push_back(ch >= 32 && ch < 127 ? static_cast<char>(ch) : '?');
  return s;
}

}  // namespace

CVideoWnd::CVideoWnd() = default;

CVideoWnd::~CVideoWnd() {
  std::lock_guard<std::mutex> g(lock_);
  picture_.clear();
  points_.clear();
}

bool CVideoWnd::Create(const char* title, int x, int y, int width, int height, bool visible) {
  title_ = title ? title : "";
  rect_ = WndRect{x, y, std::max(width, 0), std::max(height, 0)};
  visible_ = visible;
  created_ = true;
  return true;
}

void CVideoWnd::Destroy() {
  created_ = false;
  visible_ = false;
}

void CVideoWnd::SetRedrawCallback(std::function<void()> cb) { redraw_ = std::move(cb); }

void CVideoWnd::Redraw() {
  if (redraw_) redraw_();
}

void CVideoWnd::ShowFrame(const cricket::VideoFrame* frame) {
  if (!frame) {
    ClearFrame();
    return;
  }
  I420View view;
  if (!GetI420View(*frame, &view)) return;
  ShowI420(view.y, view.strideY, view.u, view.strideU, view.v, view.strideV, view.width, view.height);
}

void CVideoWnd::ShowFrameBuffer(const webrtc::VideoFrameBuffer* buffer) {
  if (!buffer) {
    ClearFrame();
    return;
  }
  I420View view;
  if (!GetI420View(*buffer, &view)) return;
  ShowI420(view.y, view.strideY, view.u, view.strideU, view.v, view.strideV, view.width, view.height);
}

void CVideoWnd::ShowI420(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                         int strideV, int width, int height) {
  // A hidden or not yet created window drops its frames.
  if (!created_ || !visible_) return;
  if (!y || !u || !v || width <= 0 || height <= 0) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (width != picWidth_ || height != picHeight_) {
      picture_.clear();
      picWidth_ = picHeight_ = 0;
      size_t size = static_cast<size_t>(RowBytes(width)) * height;
      try {
        picture_.assign(size, 0);
      } catch (const std::bad_alloc&) {
        picture_.clear();
        return;
      }
      picWidth_ = width;
      picHeight_ = height;
    }
    I420View view;
    view.y = y;
    view.u = u;
    view.v = v;
    view.strideY = strideY;
    view.strideU = strideU;
    view.strideV = strideV;
    view.width = width;
    view.height = height;
    I420ToBgr24(view, picture_.data(), RowBytes(width));
  }
  Redraw();
}

void CVideoWnd::UpdateLevel(const MemberStats* stats) {
  if (!levelMark || !stats) return;
  level_ = stats->volIn + stats->volOut;
  Redraw();
}

void CVideoWnd::ClearFrame() {
  {
    std::lock_guard<std::mutex> g(lock_);
    picture_.clear();
    picWidth_ = picHeight_ = 0;
  }
  Redraw();
}

bool CVideoWnd::Show(bool show) {
  bool was = visible_;
  visible_ = show;
  Redraw();
  return was;
}

bool CVideoWnd::IsVisible() { return created_ && visible_; }

bool CVideoWnd::Move(int x, int y, int width, int height) {
  if (!created_) return false;
  rect_ = WndRect{x, y, std::max(width, 0), std::max(height, 0)};
  Redraw();
  return true;
}

bool CVideoWnd::GetRect(WndRect* out) {
  if (!created_ || !out) return false;
  *out = rect_;
  return true;
}

void CVideoWnd::SetText(const wchar_t* text, ColorRef colour) {
  if (text) text_ = text;
  textColour = colour;
  textFormat = kTextSingleLine | kTextBottom;
  Redraw();
}

void CVideoWnd::SetLandmarks(const std::vector<std::pair<int, int>>& points) {
  {
    std::lock_guard<std::mutex> g(lock_);
    points_ = points;
  }
  Redraw();
}

int CVideoWnd::pictureWidth() {
  std::lock_guard<std::mutex> g(lock_);
  return picWidth_;
}

int CVideoWnd::pictureHeight() {
  std::lock_guard<std::mutex> g(lock_);
  return picHeight_;
}

std::vector<uint8_t> CVideoWnd::Snapshot() {
  std::vector<uint8_t> out(static_cast<size_t>(rect_.width) * rect_.height * 4);
  if (!out.empty()) Paint(out.data(), rect_.width, rect_.height);
  return out;
}

void CVideoWnd::Paint(uint8_t* rgba, int width, int height) {
  if (!rgba || width <= 0 || height <= 0) return;
  const int stride = width * 4;
  std::unique_lock<std::mutex> g(lock_);
  if (!picture_.empty() && picWidth_ > 0 && picHeight_ > 0) {
    int l = 0, t = 0, r = width, b = height;
    if (!fill) {
      float aspect = static_cast<float>(picWidth_) / static_cast<float>(picHeight_);
      if (width < static_cast<int>(height * aspect)) {
        int h = static_cast<int>(width / aspect);
        int bar = (height - h) / 2;
        t = bar;
        b = bar + h;
        FillRect(rgba, width, height, 0, 0, width, bar, background);
        FillRect(rgba, width, height, 0, b, width, height, background);
      } else {
        int w = static_cast<int>(height * aspect);
        int bar = (width - w) / 2;
        l = bar;
        r = bar + w;
        FillRect(rgba, width, height, 0, 0, bar, height, background);
        FillRect(rgba, width, height, r, 0, width, height, background);
      }
    }
    const int aw = r - l, ah = b - t;
    const int rowBytes = RowBytes(picWidth_);
    // Nearest-pixel stretch, the cheap mode the window uses.
    for (int dy = 0; dy < ah; ++dy) {
      int y = t + dy;
      if (y < 0 || y >= height) continue;
      int sy = static_cast<int>(static_cast<int64_t>(dy) * picHeight_ / ah);
      const uint8_t* src = picture_.data() + static_cast<size_t>(sy) * rowBytes;
      uint8_t* dst = rgba + static_cast<size_t>(y) * stride;
      for (int dx = 0; dx < aw; ++dx) {
        int x = l + dx;
        if (x < 0 || x >= width) continue;
        int sx = static_cast<int>(static_cast<int64_t>(dx) * picWidth_ / aw);
        const uint8_t* s = src + sx * 3;
        uint8_t* d = dst + x * 4;
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 0xFF;
      }
    }
    if (!points_.empty() && aw > 0 && ah > 0) {
      double sx = static_cast<double>(aw) / picWidth_;
      double sy = static_cast<double>(ah) / picHeight_;
      for (const auto& p : points_)
        DrawMark(rgba, width, height, static_cast<int>(p.first * sx), static_cast<int>(p.second * sy),
                 0x0000FF);
    }
    g.unlock();
  } else {
    g.unlock();
    NoVideoPicture& nv = NoVideo();
    std::lock_guard<std::mutex> ng(nv.lock);
    if (!nv.rgba.empty()) {
      for (int y = 0; y < height; ++y) {
        int sy = static_cast<int>(static_cast<int64_t>(y) * nv.height / height);
        for (int x = 0; x < width; ++x) {
          int sx = static_cast<int>(static_cast<int64_t>(x) * nv.width / width);
          memcpy(rgba + static_cast<size_t>(y) * stride + x * 4,
                 nv.rgba.data() + (static_cast<size_t>(sy) * nv.width + sx) * 4, 4);
        }
      }
    } else {
      FillRect(rgba, width, height, 0, 0, width, height, background);
    }
  }

  if (!text_.empty()) {
    std::string text = Narrow(text_);
    if (textFormat & kTextSingleLine) std::replace(text.begin(), text.end(), '\n', ' ');
    static thread_local std::vector<char> quads(64 * 1024);
    int tw = stb_easy_font_width(const_cast<char*>(text.c_str()));
    int th = stb_easy_font_height(const_cast<char*>(text.c_str()));
    float ox = 0, oy = 0;
    if (textFormat & kTextRight)
      ox = static_cast<float>(width - tw);
    else if (textFormat & kTextCenter)
      ox = static_cast<float>((width - tw) / 2);
    if (textFormat & kTextBottom)
      oy = static_cast<float>(height - th);
    else if (textFormat & kTextVCenter)
      oy = static_cast<float>((height - th) / 2);
    unsigned char colour[4] = {0, 0, 0, 255};
    int n = stb_easy_font_print(ox, oy, const_cast<char*>(text.c_str()), colour, quads.data(),
                                static_cast<int>(quads.size()));
    // Each quad is 4 vertices of {x, y, z, colour}: an axis-aligned box.
    const float* v = reinterpret_cast<const float*>(quads.data());
    for (int q = 0; q < n; ++q, v += 16) {
      int x0 = static_cast<int>(v[0]), y0 = static_cast<int>(v[1]);
      int x1 = static_cast<int>(v[8]), y1 = static_cast<int>(v[9]);
      FillRect(rgba, width, height, std::min(x0, x1), std::min(y0, y1), std::max(x0, x1),
               std::max(y0, y1), textColour);
    }
  }

  if (levelMark) {
    int64_t w = static_cast<int64_t>(width) * level_ / 32727;
    ColorRef c = level_ > 26181.6 ? 0x000080 : 0x3CC215;  // dark red : green (RGB 21,194,60)
    FillRect(rgba, width, height, 0, 0, static_cast<int>(std::clamp<int64_t>(w, 0, width)), 5, c);
  }
}

int CVideoWnd::LoadImageFile(const char* path) {
  if (!path || !*path) return -1;
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path, &w, &h, &n, 4);
  if (!data) return -1;
  NoVideoPicture& nv = NoVideo();
  std::lock_guard<std::mutex> g(nv.lock);
  nv.rgba.assign(data, data + static_cast<size_t>(w) * h * 4);
  nv.width = w;
  nv.height = h;
  stbi_image_free(data);
  return 0;
}

void CVideoWnd::UnloadImage() {
  NoVideoPicture& nv = NoVideo();
  std::lock_guard<std::mutex> g(nv.lock);
  nv.rgba.clear();
  nv.width = nv.height = 0;
}

}  // namespace tovel_rtc
