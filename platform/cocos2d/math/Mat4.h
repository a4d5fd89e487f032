// Column-major 4x4 matrix, the layout OpenGL loads directly.
#pragma once

namespace cocos2d {

struct Mat4 {
  float m[16];

  Mat4() { setIdentity(); }
  void setIdentity() {
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  }
  static Mat4 multiply(const Mat4& a, const Mat4& b);  // a * b
  static Mat4 translation(float x, float y, float z);
  static Mat4 scaling(float x, float y, float z);
  static Mat4 rotationZ(float radians);
  static Mat4 orthographic(float left, float right, float bottom, float top, float znear, float zfar);
  // Applies this matrix to the point (x, y, 0, 1).
  void transformPoint(float x, float y, float* outX, float* outY) const;
  // Applies this matrix to the point (x, y, z, 1), dropping w.
  void transformPoint3(float x, float y, float z, float* outX, float* outY, float* outZ) const;
  // The inverse; the identity when the matrix cannot be inverted.
  Mat4 getInversed() const;
  bool operator==(const Mat4& o) const {
    for (int i = 0; i < 16; ++i)
      if (m[i] != o.m[i]) return false;
    return true;
  }
  bool operator!=(const Mat4& o) const { return !(*this == o); }
  Mat4 operator*(const Mat4& o) const { return multiply(*this, o); }

  static const Mat4 IDENTITY;
};

}  // namespace cocos2d
