// Geometry and colour types of the SWF player: 2x3 matrices, colour
// transforms, rectangles, colours and the images the bitmap decoders make.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace gameswf {

struct point {
  float m_x = 0, m_y = 0;
};

struct rect {
  float m_x_min = 0, m_x_max = 0, m_y_min = 0, m_y_max = 0;
  bool point_test(float x, float y) const {
    return x >= m_x_min && x <= m_x_max && y >= m_y_min && y <= m_y_max;
  }
};

struct rgba {
  uint8_t m_r = 255, m_g = 255, m_b = 255, m_a = 255;
};

// SWF matrix: | a b tx | over | c d ty |, stored as m_[row][col].
struct matrix {
  float m_[2][3] = {{1, 0, 0}, {0, 1, 0}};
  static const matrix identity;
  void concatenate(const matrix& m);  // this = this * m
  point transform(point p) const;
  void set_inverse(const matrix& m);
  float get_x_scale() const;
  float get_y_scale() const;
};

// Colour transform: m_[channel][0] multiplier, m_[channel][1] addend (0..255 scale).
struct cxform {
  float m_[4][2] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
  static const cxform identity;
  void concatenate(const cxform& c);
  rgba transform(rgba in) const;
};

namespace image {

enum class id_image { RGB, RGBA, ALPHA };

// A decoded picture: rows of m_pitch bytes, 3, 4 or 1 bytes a pixel.
struct image_base {
  id_image m_type = id_image::RGB;
  int m_width = 0, m_height = 0, m_pitch = 0;
  std::vector<uint8_t> m_data;
  uint8_t* scanline(int y) { return m_data.data() + static_cast<size_t>(y) * m_pitch; }
  int bytes_per_pixel() const { return m_type == id_image::RGB ? 3 : m_type == id_image::RGBA ? 4 : 1; }
};
struct rgb : image_base {};
struct rgba : image_base {};

// Limits on decoded pictures, so that a header cannot ask for a huge buffer.
constexpr int kMaxSide = 8192;
constexpr size_t kMaxPixels = 16u << 20;
bool size_ok(int width, int height);
std::unique_ptr<rgb> create_rgb(int width, int height);
std::unique_ptr<rgba> create_rgba(int width, int height);

}  // namespace image
}  // namespace gameswf
