// Plain value types shared by the engine: points, sizes, rectangles, colours.
#pragma once

#include <cstdint>

namespace cocos2d {

struct Vec2 {
  float x = 0, y = 0;
  Vec2() = default;
  Vec2(float px, float py) : x(px), y(py) {}
  bool operator==(const Vec2& o) const { return x == o.x && y == o.y; }
  static const Vec2 ZERO;
  static const Vec2 ANCHOR_MIDDLE;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  Vec3() = default;
  Vec3(float px, float py, float pz) : x(px), y(py), z(pz) {}
};

struct Size {
  float width = 0, height = 0;
  Size() = default;
  Size(float w, float h) : width(w), height(h) {}
  bool equals(const Size& o) const { return width == o.width && height == o.height; }
  bool operator==(const Size& o) const { return equals(o); }
  static const Size ZERO;
};

struct Rect {
  Vec2 origin;
  Size size;
  Rect() = default;
  Rect(float x, float y, float w, float h) : origin(x, y), size(w, h) {}
  float getMinX() const { return origin.x; }
  float getMinY() const { return origin.y; }
  float getMaxX() const { return origin.x + size.width; }
  float getMaxY() const { return origin.y + size.height; }
  bool containsPoint(const Vec2& p) const {
    return p.x >= getMinX() && p.x <= getMaxX() && p.y >= getMinY() && p.y <= getMaxY();
  }
  bool equals(const Rect& o) const { return origin == o.origin && size == o.size; }
  static const Rect ZERO;
};

struct Color3B {
  uint8_t r = 0, g = 0, b = 0;
  Color3B() = default;
  Color3B(uint8_t pr, uint8_t pg, uint8_t pb) : r(pr), g(pg), b(pb) {}
};

struct Color4B {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  Color4B() = default;
  Color4B(uint8_t pr, uint8_t pg, uint8_t pb, uint8_t pa) : r(pr), g(pg), b(pb), a(pa) {}
  bool operator==(const Color4B& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  static const Color4B WHITE;
  static const Color4B BLACK;
};

struct Color4F {
  float r = 0, g = 0, b = 0, a = 0;
  Color4F() = default;
  Color4F(float pr, float pg, float pb, float pa) : r(pr), g(pg), b(pb), a(pa) {}
  explicit Color4F(const Color4B& c) : r(c.r / 255.f), g(c.g / 255.f), b(c.b / 255.f), a(c.a / 255.f) {}
};

struct Tex2F {
  float u = 0, v = 0;
  Tex2F() = default;
  Tex2F(float pu, float pv) : u(pu), v(pv) {}
};

// One vertex of a textured, coloured quad: the layout sprites hand to the
// renderer (position, colour, texture coordinate; 24 bytes).
struct V3F_C4B_T2F {
  Vec3 vertices;
  Color4B colors;
  Tex2F texCoords;
};

// Corners in the order top-left, bottom-left, top-right, bottom-right.
struct V3F_C4B_T2F_Quad {
  V3F_C4B_T2F tl, bl, tr, br;
};

// GL blend factors (GL enum values) of a draw.
struct BlendFunc {
  unsigned int src = 0, dst = 0;
  bool operator==(const BlendFunc& o) const { return src == o.src && dst == o.dst; }
  bool operator!=(const BlendFunc& o) const { return !(*this == o); }
  static const BlendFunc DISABLE;                  // GL_ONE, GL_ZERO
  static const BlendFunc ALPHA_PREMULTIPLIED;      // GL_ONE, GL_ONE_MINUS_SRC_ALPHA
  static const BlendFunc ALPHA_NON_PREMULTIPLIED;  // GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA
  static const BlendFunc ADDITIVE;                 // GL_SRC_ALPHA, GL_ONE
};

// Bits per channel of the GL context the views create.
struct GLContextAttrs {
  int redBits = 8, greenBits = 8, blueBits = 8, alphaBits = 8, depthBits = 24, stencilBits = 8;
};

}  // namespace cocos2d
