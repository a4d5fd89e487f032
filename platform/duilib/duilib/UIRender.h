// Software RGBA canvas that the controls paint into; the paint manager puts it into
// the window's GL back buffer. Text comes from DejaVu Sans, with the
// characters it lacks taken from the fonts fontconfig chooses for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "duilib/UIWinApi.h"

namespace DuiLib {

// Colours are 0xAARRGGBB, as the layouts write them ("#FF3060A0").
using ARGB = uint32_t;

// Text alignment flags of DrawText.
constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_TOP = 0x8;

class CRenderCanvas {
 public:
  void Resize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  const uint8_t* Data() const { return pixels_.data(); }
  // The pixels for a painter that writes its rows in place (Width() * 4 bytes a row);
  // it keeps inside the clip rectangle itself.
  uint8_t* MutableData() { return pixels_.data(); }

  void Clear(ARGB color);
  void FillRect(const RECT& rc, ARGB color);
  void DrawRect(const RECT& rc, int size, ARGB color);
  void DrawText(const RECT& rc, const std::string& utf8, ARGB color, int font_size, UINT align);
  // An opaque RGBA picture of `width` x `height` pixels stretched over `rc`.
  void DrawImage(const RECT& rc, const uint8_t* rgba, int width, int height);
  static int MeasureText(const std::string& utf8, int font_size);

  // Painting is limited to the clip rectangle. SetClip narrows it to its part
  // inside `rc` (a container clips its children inside the part being repainted)
  // and returns the previous clip for RestoreClip.
  RECT SetClip(const RECT& rc);
  void RestoreClip(const RECT& rc) { clip_ = rc; }

 private:
  void Blend(int x, int y, ARGB color, int coverage);
  int width_ = 0;
  int height_ = 0;
  RECT clip_;
  std::vector<uint8_t> pixels_;
};

// Copies the canvas into the current GL context's back buffer, covering the window.
void DrawCanvasToCurrentContext(const CRenderCanvas& canvas);
// Copies only the part `rc` of the canvas to the same place of the back buffer.
void DrawCanvasToCurrentContext(const CRenderCanvas& canvas, const RECT& rc);

// Rectangle arithmetic of the painting code; an empty rectangle is no area.
RECT IntersectRect(const RECT& a, const RECT& b);
RECT UnionRect(const RECT& a, const RECT& b);  // the bounding box of both areas

}  // namespace DuiLib
