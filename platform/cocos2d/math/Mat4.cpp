#include "math/Mat4.h"

#include <cmath>

namespace cocos2d {

const Mat4 Mat4::IDENTITY;

Mat4 Mat4::multiply(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a.m[k * 4 + row] * b.m[col * 4 + k];
      r.m[col * 4 + row] = sum;
    }
  }
  return r;
}

Mat4 Mat4::translation(float x, float y, float z) {
  Mat4 r;
  r.m[12] = x;
  r.m[13] = y;
  r.m[14] = z;
  return r;
}

Mat4 Mat4::scaling(float x, float y, float z) {
  Mat4 r;
  r.m[0] = x;
  r.m[5] = y;
  r.m[10] = z;
  return r;
}

Mat4 Mat4::rotationZ(float radians) {
  Mat4 r;
  float c = std::cos(radians), s = std::sin(radians);
  r.m[0] = c;
  r.m[1] = s;
  r.m[4] = -s;
  r.m[5] = c;
  return r;
}

Mat4 Mat4::orthographic(float left, float right, float bottom, float top, float znear, float zfar) {
  Mat4 r;
  r.m[0] = 2.0f / (right - left);
  r.m[5] = 2.0f / (top - bottom);
  r.m[10] = -2.0f / (zfar - znear);
  r.m[12] = -(right + left) / (right - left);
  r.m[13] = -(top + bottom) / (top - bottom);
  r.m[14] = -(zfar + znear) / (zfar - znear);
  return r;
}

void Mat4::transformPoint(float x, float y, float* outX, float* outY) const {
  *outX = m[0] * x + m[4] * y + m[12];
  *outY = m[1] * x + m[5] * y + m[13];
}

}  // namespace cocos2d
