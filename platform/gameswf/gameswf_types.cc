/*
 * Does the arithmetic for 2D affine matrices, colour transforms and pixel buffers. Both kinds of
 * transform concatenate so that the argument acts first and the receiver second, after which
 * points or colours pass through the combined result. The image functions check a size before they
 * allocate and return null for one that fails.
 */
#include "gameswf/gameswf_types.h"

#include <algorithm>
#include <cmath>

namespace gameswf {

const matrix matrix::identity;
const cxform cxform::identity;

void matrix::concatenate(const matrix& m) {
  matrix t;
  // The products go to a temporary because later lines still read the old entries, and m may be
  // this same matrix.
  t.m_[0][0] = m_[0][0] * m.m_[0][0] + m_[0][1] * m.m_[1][0];
  t.m_[1][0] = m_[1][0] * m.m_[0][0] + m_[1][1] * m.m_[1][0];
  t.m_[0][1] = m_[0][0] * m.m_[0][1] + m_[0][1] * m.m_[1][1];
  t.m_[1][1] = m_[1][0] * m.m_[0][1] + m_[1][1] * m.m_[1][1];
  t.m_[0][2] = m_[0][0] * m.m_[0][2] + m_[0][1] * m.m_[1][2] + m_[0][2];
  t.m_[1][2] = m_[1][0] * m.m_[0][2] + m_[1][1] * m.m_[1][2] + m_[1][2];
  *this = t;
}

point matrix::transform(point p) const {
  return {m_[0][0] * p.m_x + m_[0][1] * p.m_y + m_[0][2], m_[1][0] * p.m_x + m_[1][1] * p.m_y + m_[1][2]};
}

void matrix::set_inverse(const matrix& m) {
  float det = m.m_[0][0] * m.m_[1][1] - m.m_[0][1] * m.m_[1][0];
  if (det == 0 || !std::isfinite(det)) {
    // A degenerate matrix draws nothing sensible; its inverse is the identity.
    *this = identity;
    // Only the translation is undone here, so a zero-scale matrix moved by 10 gives a plain move
    // by -10.
    m_[0][2] = -m.m_[0][2];
    m_[1][2] = -m.m_[1][2];
    return;
  }
  float inv = 1.0f / det;
  m_[0][0] = m.m_[1][1] * inv;
  m_[1][1] = m.m_[0][0] * inv;
  m_[0][1] = -m.m_[0][1] * inv;
  m_[1][0] = -m.m_[1][0] * inv;
  // Uses the inverted entries just stored, so it must follow them: scale 2 with move 10 gives
  // scale 0.5 and move -5.
  m_[0][2] = -(m_[0][0] * m.m_[0][2] + m_[0][1] * m.m_[1][2]);
  m_[1][2] = -(m_[1][0] * m.m_[0][2] + m_[1][1] * m.m_[1][2]);
}

float matrix::get_x_scale() const { return std::sqrt(m_[0][0] * m_[0][0] + m_[1][0] * m_[1][0]); }
float matrix::get_y_scale() const { return std::sqrt(m_[0][1] * m_[0][1] + m_[1][1] * m_[1][1]); }

void cxform::concatenate(const cxform& c) {
  for (int i = 0; i < 4; i++) {
    // The offset needs the old multiplier, so it is updated first: (0.5, 10) with (2, 20) gives
    // offset 20, multiplier 1.
    m_[i][1] += m_[i][0] * c.m_[i][1];
    m_[i][0] *= c.m_[i][0];
  }
}

rgba cxform::transform(rgba in) const {
  auto ch = [&](int i, uint8_t v) {
    float f = v * m_[i][0] + m_[i][1];
    // Written as a negation so that NaN also becomes 0 before the cast.
    if (!(f >= 0)) f = 0;
    if (f > 255) f = 255;
    return static_cast<uint8_t>(f);
  };
  return {ch(0, in.m_r), ch(1, in.m_g), ch(2, in.m_b), ch(3, in.m_a)};
}

namespace image {

bool size_ok(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         static_cast<size_t>(width) * static_cast<size_t>(height) <= kMaxPixels;
}

std::unique_ptr<rgb> create_rgb(int width, int height) {
  if (!size_ok(width, height)) return nullptr;
  auto im = std::make_unique<rgb>();
  im->m_type = id_image::RGB;
  im->m_width = width;
  im->m_height = height;
  // Rows are padded to a multiple of four bytes: width 5 needs 15 and gets 16.
  im->m_pitch = (width * 3 + 3) & ~3;
  im->m_data.assign(static_cast<size_t>(im->m_pitch) * height, 0);
  return im;
}

std::unique_ptr<rgba> create_rgba(int width, int height) {
  if (!size_ok(width, height)) return nullptr;
  auto im = std::make_unique<rgba>();
  im->m_type = id_image::RGBA;
  im->m_width = width;
  im->m_height = height;
  im->m_pitch = width * 4;
  im->m_data.assign(static_cast<size_t>(im->m_pitch) * height, 0);
  return im;
}

}  // namespace image
}  // namespace gameswf
