// A GL texture of 8-bit pixels: RGBA8888, BGRA8888 (RGBA with the pixels
// given in B, G, R, A byte order), RGB888, A8, I8 (luminance) or AI88.
// Filled from raw pixels (initWithData) or from a decoded Image. Rows
// are tightly packed; the unpack alignment is chosen from the row length. A
// texture filled again keeps its GL name, and a fill of the same size and
// format only replaces the pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/CCRef.h"
#include "base/ccTypes.h"
#include "renderer/ccGLTypes.h"

namespace cocos2d {

class Image;

class Texture2D : public Ref {
 public:
  enum class PixelFormat { NONE, RGBA8888, RGB888, A8, I8, AI88, BGRA8888 };

  // Bytes per pixel of a format; 0 for NONE.
  static int getBytesPerPixel(PixelFormat format);
  // GL_UNPACK_ALIGNMENT for rows of that many bytes: 8, 4, 2 or 1.
  static int unpackAlignmentForRowBytes(size_t rowBytes);

  Texture2D() = default;

  // dataLen must cover pixelsWide x pixelsHigh pixels of the format; false
  // (logged) otherwise.
  bool initWithData(const void* data, size_t dataLen, PixelFormat pixelFormat, int pixelsWide, int pixelsHigh,
                    const Size& contentSize);
  bool initWithImage(Image* image);

  // The GL name; pixels given before there was a GL context are uploaded now.
  GLuint getName() const;
  int getPixelsWide() const { return _pixelsWide; }
  int getPixelsHigh() const { return _pixelsHigh; }
  PixelFormat getPixelFormat() const { return _pixelFormat; }
  const Size& getContentSize() const { return _contentSize; }
  Size getContentSizeInPixels() const {
    return Size(static_cast<float>(_pixelsWide), static_cast<float>(_pixelsHigh));
  }
  bool hasPremultipliedAlpha() const { return _hasPremultipliedAlpha; }
  // Texture size equals the pixel size here (no power-of-two padding).
  float getMaxS() const { return 1.0f; }
  float getMaxT() const { return 1.0f; }

  struct TexParams {
    GLuint minFilter, magFilter, wrapS, wrapT;
  };
  void setTexParameters(const TexParams& params);
  void setAntiAliasTexParameters();
  void setAliasTexParameters();
  // Number of GL uploads so far (diagnostics and tests).
  unsigned int getUploadCount() const { return _uploads; }

 protected:
  ~Texture2D() override;

 private:
  void releaseGLTexture();
  void upload(const void* data);

  GLuint _name = 0;
  uint32_t _generation = 0;
  int _pixelsWide = 0, _pixelsHigh = 0;
  PixelFormat _pixelFormat = PixelFormat::NONE;
  Size _contentSize;
  bool _hasPremultipliedAlpha = false;
  unsigned int _uploads = 0;
  std::vector<unsigned char> _pending;  // pixels waiting for a context
};

}  // namespace cocos2d
