/*
 * Keeps a window's latest I420 picture, text, marks and level, and draws them into RGBA rows on
 * request. Producers hand in planes, which are packed into one buffer under lock_; the frame,
 * level, text and mark setters then release the lock and fire the redraw callback, and the host is
 * expected to answer by calling Paint. Paint lays down the picture with its bars, or a fallback
 * picture when there is none, then the text and last the level bar, so later layers cover earlier
 * ones. The fallback picture is shared by the whole process under its own mutex, and the two locks
 * are never held together.
 */
#include "tovel_rtc/video/video_wnd.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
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

// Allocated on first use and never deleted, so the reference stays valid even for a window painted
// during static destruction.
NoVideoPicture& NoVideo() {
  static NoVideoPicture* pic = new NoVideoPicture();
  return *pic;
}

// The packed I420 planes of a width x height picture.
struct PlaneLayout {
  // Chroma sizes round up so that an odd last column or row keeps its samples: 5x3 gives 15 luma
  // bytes and two 3x2 planes of 6, 27 in total. chromaWidth must stay declared before chromaSize,
  // which reads it, because members initialise in declaration order.
  explicit PlaneLayout(int width, int height)
      : chromaWidth((width + 1) / 2),
        ySize(static_cast<size_t>(width) * height),
        chromaSize(static_cast<size_t>(chromaWidth) * ((height + 1) / 2)) {}
  size_t total() const { return ySize + 2 * chromaSize; }
  int chromaWidth;
  size_t ySize;
  size_t chromaSize;
};

// Rows of RGBA pixels, |stride| bytes apart.
struct Surface {
  uint8_t* px;
  int stride;
  int width;
  int height;
  // Does no bounds check, so callers clip their coordinates first.
  uint8_t* At(int x, int y) const { return px + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; }
};

// Red sits in the low byte of the colour, so 0x0000FF is stored as FF 00 00 FF; alpha is forced
// opaque.
inline void PutPixel(const Surface& s, int x, int y, ColorRef c) {
  uint8_t* p = s.At(x, y);
  p[0] = c & 0xFF;
  p[1] = (c >> 8) & 0xFF;
  p[2] = (c >> 16) & 0xFF;
  p[3] = 0xFF;
}

// The right and bottom edges are exclusive. Clipping here lets callers pass negative or oversized
// boxes, and an empty or reversed box draws nothing.
void FillRect(const Surface& s, int l, int t, int r, int b, ColorRef c) {
  l = std::max(l, 0);
  t = std::max(t, 0);
  r = std::min(r, s.width);
  b = std::min(b, s.height);
  const uint8_t px[4] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                         static_cast<uint8_t>((c >> 16) & 0xFF), 0xFF};
  for (int y = t; y < b; ++y) {
    uint8_t* row = s.At(0, y);
    for (int x = l; x < r; ++x) memcpy(row + static_cast<size_t>(x) * 4, px, 4);
  }
}

// Filled circle of radius 3 centred on (cx, cy), like a small GDI ellipse.
void DrawMark(const Surface& s, int cx, int cy, ColorRef c) {
  for (int dy = -3; dy < 3; ++dy)
    for (int dx = -3; dx < 3; ++dx) {
      // Distance is measured from pixel centres, which keeps the 6x6 mark symmetric: offset (2.5,
      // 1.5) gives 8.5 and is drawn, while the corner (2.5, 2.5) gives 12.5 and is skipped.
      double fx = dx + 0.5, fy = dy + 0.5;
      if (fx * fx + fy * fy > 9.0) continue;
      int x = cx + dx, y = cy + dy;
      if (x >= 0 && y >= 0 && x < s.width && y < s.height) PutPixel(s, x, y, c);
    }
}

// The overlay font has glyphs for printable ASCII only, so any other character becomes '?'.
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
  std::lock_guard<std::mutex> g(lock_);
  title_ = title ? title : "";
  // Negative sizes become 0 here and in Move, because Snapshot multiplies them as size_t and a
  // negative value would turn into a huge allocation.
  rect_ = WndRect{x, y, std::max(width, 0), std::max(height, 0)};
  visible_ = visible;
  created_ = true;
  return true;
}

// Only the flags change: the picture, text and rectangle remain, and Paint does not consult the
// flags.
void CVideoWnd::Destroy() {
  std::lock_guard<std::mutex> g(lock_);
  created_ = false;
  visible_ = false;
}

bool CVideoWnd::created() const {
  std::lock_guard<std::mutex> g(lock_);
  return created_;
}

void CVideoWnd::SetRedrawCallback(std::function<void()> cb) {
  std::lock_guard<std::mutex> g(lock_);
  redraw_ = std::move(cb);
}

void CVideoWnd::Redraw() {
  // Called without the lock: the host may paint (and so lock) from inside its callback.
  std::function<void()> redraw;
  {
    std::lock_guard<std::mutex> g(lock_);
    redraw = redraw_;
  }
  if (redraw) redraw();
}

// A null frame clears the picture, whereas a frame whose planes cannot be read is skipped and the
// previous picture stays.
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
  if (!y || !u || !v || width <= 0 || height <= 0) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A hidden or not yet created window drops its frames.
    if (!created_ || !visible_) return;
    const PlaneLayout layout(width, height);
    // The buffer is reused while the size stays the same. The recorded size must always match the
    // buffer, so it is zeroed before the resize; if allocation fails, the window has no picture
    // and the next frame tries again.
    if (width != picWidth_ || height != picHeight_) {
      picture_.clear();
      picWidth_ = picHeight_ = 0;
      try {
        picture_.resize(layout.total());
      } catch (const std::bad_alloc&) {
        picture_.clear();
        return;
      }
      picWidth_ = width;
      picHeight_ = height;
    }
    // Only a copy here, on the frame's thread: the conversion happens once, at painting,
    // at the size the picture is shown.
    uint8_t* dy = picture_.data();
    uint8_t* du = dy + layout.ySize;
    uint8_t* dv = du + layout.chromaSize;
    libyuv::I420Copy(y, strideY, u, strideU, v, strideV, dy, width, du, layout.chromaWidth, dv,
                     layout.chromaWidth, width, height);
  }
  Redraw();
}

// Levels are ignored, without a redraw, unless the owner has switched levelMark on.
void CVideoWnd::UpdateLevel(const MemberStats* stats) {
  if (!levelMark || !stats) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    level_ = stats->volIn + stats->volOut;
  }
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

// Returns the previous flag alone, even for a window not yet created, while IsVisible also
// requires creation.
bool CVideoWnd::Show(bool show) {
  bool was;
  {
    std::lock_guard<std::mutex> g(lock_);
    was = visible_;
    visible_ = show;
  }
  Redraw();
  return was;
}

bool CVideoWnd::IsVisible() {
  std::lock_guard<std::mutex> g(lock_);
  return created_ && visible_;
}

bool CVideoWnd::Move(int x, int y, int width, int height) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!created_) return false;
    rect_ = WndRect{x, y, std::max(width, 0), std::max(height, 0)};
  }
  Redraw();
  return true;
}

bool CVideoWnd::GetRect(WndRect* out) {
  std::lock_guard<std::mutex> g(lock_);
  if (!created_ || !out) return false;
  *out = rect_;
  return true;
}

// Null text keeps the current text and changes only its look. The layout is reset to single-line
// bottom on each call, so an owner wanting another textFormat must set it afterwards.
void CVideoWnd::SetText(const wchar_t* text, ColorRef colour) {
  if (text) {
    std::lock_guard<std::mutex> g(lock_);
    text_ = text;
  }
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

int CVideoWnd::level() const {
  std::lock_guard<std::mutex> g(lock_);
  return level_;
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
  WndRect rect;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The rectangle is copied and the lock released first, because Paint takes the same
    // non-recursive mutex.
    rect = rect_;
  }
  std::vector<uint8_t> out(static_cast<size_t>(rect.width) * rect.height * 4);
  if (!out.empty()) Paint(out.data(), rect.width, rect.height);
  return out;
}

void CVideoWnd::Paint(uint8_t* rgba, int width, int height) { Paint(rgba, width * 4, width, height); }

void CVideoWnd::Paint(uint8_t* rgba, int stride, int width, int height) {
  if (!rgba || width <= 0 || height <= 0 || stride < width * 4) return;
  const Surface out{rgba, stride, width, height};
  std::unique_lock<std::mutex> g(lock_);
  // Text and level are copied so that they can be drawn after the lock is released.
  const std::wstring overlay = text_;
  const int level = level_;
  if (!picture_.empty() && picWidth_ > 0 && picHeight_ > 0) {
    int l = 0, t = 0, r = width, b = height;
    if (!fill) {
      float aspect = static_cast<float>(picWidth_) / static_cast<float>(picHeight_);
      // The window is narrower than the picture's shape, so bars go above and below. A 640x320
      // picture in a 400x300 window has aspect 2; 400 < 600, so h is 200, bar is 50 and the
      // picture fills rows 50 to 249. In an 800x300 window the other branch gives w 600 and side
      // bars of 100.
      if (width < static_cast<int>(height * aspect)) {
        int h = static_cast<int>(width / aspect);
        int bar = (height - h) / 2;
        t = bar;
        b = bar + h;
        FillRect(out, 0, 0, width, bar, background);
        // Starting at b rather than at height - bar gives the lower bar the spare row when the
        // leftover height is odd.
        FillRect(out, 0, b, width, height, background);
      } else {
        int w = static_cast<int>(height * aspect);
        int bar = (width - w) / 2;
        l = bar;
        r = bar + w;
        FillRect(out, 0, 0, bar, height, background);
        FillRect(out, r, 0, width, height, background);
      }
    }
    l = std::max(l, 0);
    t = std::max(t, 0);
    r = std::min(r, width);
    b = std::min(b, height);
    const int aw = r - l, ah = b - t;
    // A very elongated picture can round down to zero rows or columns, leaving nothing to scale.
    if (aw > 0 && ah > 0) {
      // One scaling (nearest pixel, the cheap mode the window uses) and one conversion,
      // written straight into the target's rows.
      I420View view;
      const PlaneLayout source(picWidth_, picHeight_);
      view.y = picture_.data();
      view.u = view.y + source.ySize;
      view.v = view.u + source.chromaSize;
      view.strideY = picWidth_;
      view.strideU = view.strideV = source.chromaWidth;
      view.width = picWidth_;
      view.height = picHeight_;
      bool ready = true;
      // At equal size the stored planes are converted directly; otherwise they are scaled into
      // scaled_ and the view is pointed there. Both buffers are guarded by lock_, so it stays held
      // through the conversion.
      if (aw != picWidth_ || ah != picHeight_) {
        const PlaneLayout target(aw, ah);
        try {
          scaled_.resize(target.total());
        } catch (const std::bad_alloc&) {
          ready = false;
        }
        if (ready) {
          uint8_t* sy = scaled_.data();
          uint8_t* su = sy + target.ySize;
          uint8_t* sv = su + target.chromaSize;
          ready = libyuv::I420Scale(view.y, view.strideY, view.u, view.strideU, view.v, view.strideV, view.width,
                                    view.height, sy, aw, su, target.chromaWidth, sv, target.chromaWidth, aw, ah,
                                    libyuv::kFilterNone) == 0;
          view.y = sy;
          view.u = su;
          view.v = sv;
          view.strideY = aw;
          view.strideU = view.strideV = target.chromaWidth;
          view.width = aw;
          view.height = ah;
        }
      }
      // If allocation, scaling or conversion fails, the area gets the background colour instead of
      // keeping whatever the target held.
      if (!ready || !I420ToRgba(view, out.At(l, t), stride)) FillRect(out, l, t, r, b, background);
    }
    if (!points_.empty() && aw > 0 && ah > 0) {
      double sx = static_cast<double>(aw) / picWidth_;
      double sy = static_cast<double>(ah) / picHeight_;
      for (const auto& p : points_)
        DrawMark(out, static_cast<int>(p.first * sx), static_cast<int>(p.second * sy), 0x0000FF);
    }
    g.unlock();
  } else {
    // Released before the shared picture's mutex is taken, so the two locks never nest.
    g.unlock();
    NoVideoPicture& nv = NoVideo();
    std::lock_guard<std::mutex> ng(nv.lock);
    // The scaler treats pixels as four-byte units, so RGBA order passes through unchanged. The
    // fallback is stretched over the whole area, whatever fill says.
    if (nv.rgba.empty() || libyuv::ARGBScale(nv.rgba.data(), nv.width * 4, nv.width, nv.height, rgba, stride, width,
                                             height, libyuv::kFilterNone) != 0)
      FillRect(out, 0, 0, width, height, background);
  }

  if (!overlay.empty()) {
    std::string text = Narrow(overlay);
    if (textFormat & kTextSingleLine) std::replace(text.begin(), text.end(), '\n', ' ');
    // One buffer per thread, reused between paints. A quad takes 64 bytes, so it holds 1024 boxes
    // and longer text is cut off there.
    static thread_local std::vector<char> quads(64 * 1024);
    int tw = stb_easy_font_width(const_cast<char*>(text.c_str()));
    int th = stb_easy_font_height(const_cast<char*>(text.c_str()));
    float ox = 0, oy = 0;
    // Right wins over centre, and bottom over vertical centre, if both flags are set. Text wider
    // than the window gets a negative offset here, and FillRect clips it.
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
      // A vertex spans four floats, so indexes 0 and 8 start the first and third vertices, which
      // are opposite corners of the box.
      int x0 = static_cast<int>(v[0]), y0 = static_cast<int>(v[1]);
      int x1 = static_cast<int>(v[8]), y1 = static_cast<int>(v[9]);
      FillRect(out, std::min(x0, x1), std::min(y0, y1), std::max(x0, x1),
               std::max(y0, y1), textColour);
    }
  }

  if (levelMark) {
    // Full width stands for 32727: level 16000 in a 320-pixel window gives 156 pixels. The level
    // is a sum of two volumes and may exceed that, so 40000 gives 391 and is clamped to 320. The
    // colour changes above 80% of full scale.
    int64_t w = static_cast<int64_t>(width) * level / 32727;
    ColorRef c = level > 26181.6 ? 0x000080 : 0x3CC215;  // dark red : green (RGB 21,194,60)
    FillRect(out, 0, 0, static_cast<int>(std::clamp<int64_t>(w, 0, width)), 5, c);
  }
}

int CVideoWnd::LoadImageFile(const char* path) {
  if (!path || !*path) return -1;
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels yields RGBA whatever the file holds, matching the width * 4 row size
  // used in Paint. A failed load leaves the earlier picture in place, and no window is told to
  // redraw.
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
  // An empty buffer makes later paints without a video picture use the background colour.
  nv.rgba.clear();
  nv.width = nv.height = 0;
}

}  // namespace tovel_rtc
