/*
 * Holds one GL texture and fills it either at once or, when no context exists yet, from a private
 * copy of the pixels that getName() uploads later. Both paths end in upload(), which creates the
 * name or reuses it. The context generation stored with the name tells whether the name still
 * belongs to the present context. Callers should therefore ask getName() each time instead of
 * keeping the number.
 */
#include "renderer/CCTexture2D.h"

#include <GL/glew.h>

#include "base/CCConsole.h"
#include "platform/CCImage.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {
namespace {

struct GLFormat {
  GLint internal;
  GLenum format;
};

// BGRA8888 differs from RGBA8888 only in how the given bytes are read; GL stores both as RGBA. The
// zero pair is not reached from upload(), because initWithData() refuses formats without a pixel
// size.
GLFormat FormatOf(Texture2D::PixelFormat f) {
  switch (f) {
    case Texture2D::PixelFormat::RGBA8888:
      return {GL_RGBA, GL_RGBA};
    case Texture2D::PixelFormat::BGRA8888:
      return {GL_RGBA, GL_BGRA};
    case Texture2D::PixelFormat::RGB888:
      return {GL_RGB, GL_RGB};
    case Texture2D::PixelFormat::A8:
      return {GL_ALPHA, GL_ALPHA};
    case Texture2D::PixelFormat::I8:
      return {GL_LUMINANCE, GL_LUMINANCE};
    case Texture2D::PixelFormat::AI88:
      return {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA};
    default:
      return {0, 0};
  }
}

constexpr int kMaxTextureSide = 16384;

}  // namespace

int Texture2D::getBytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGBA8888:
    case PixelFormat::BGRA8888:
      return 4;
    case PixelFormat::RGB888:
      return 3;
    case PixelFormat::AI88:
      return 2;
    case PixelFormat::A8:
    case PixelFormat::I8:
      return 1;
    default:
      return 0;
  }
}

// Picks the largest alignment that adds no padding to a row. Three RGB888 pixels make 9 bytes and
// give 1; with an alignment of 4, GL would step 12 bytes per row and skew the picture. Five
// RGBA8888 pixels make 20 bytes and give 4.
int Texture2D::unpackAlignmentForRowBytes(size_t rowBytes) {
  if (rowBytes % 8 == 0) return 8;
  if (rowBytes % 4 == 0) return 4;
  if (rowBytes % 2 == 0) return 2;
  return 1;
}

Texture2D::~Texture2D() { releaseGLTexture(); }

// Deleting a stale name could remove another texture that got the same number in the present
// context.
void Texture2D::releaseGLTexture() {
  // A name of an earlier context is gone with that context.
  if (_name && _generation == GL::contextGeneration() && GL::hasContext()) GL::deleteTexture(_name);
  _name = 0;
}

bool Texture2D::initWithData(const void* data, size_t dataLen, PixelFormat pixelFormat, int pixelsWide,
                             int pixelsHigh, const Size& contentSize) {
  int bpp = getBytesPerPixel(pixelFormat);
  if (!data || bpp == 0 || pixelsWide <= 0 || pixelsHigh <= 0 || pixelsWide > kMaxTextureSide ||
      pixelsHigh > kMaxTextureSide) {
    log("Texture2D: refused %dx%d pixels of format %d", pixelsWide, pixelsHigh, static_cast<int>(pixelFormat));
    return false;
  }
  // The side limit keeps this arithmetic in range: 16384 x 16384 x 4 bytes is 2^30, which fits
  // even a 32-bit size_t.
  size_t rowBytes = static_cast<size_t>(pixelsWide) * static_cast<size_t>(bpp);
  if (dataLen < rowBytes * static_cast<size_t>(pixelsHigh)) {
    log("Texture2D: %zu bytes do not cover %dx%d pixels", dataLen, pixelsWide, pixelsHigh);
    return false;
  }
  // Must be compared before the fields below are overwritten. upload() replaces pixels in place
  // when a current name exists, which is valid only if the storage already has this size and
  // format.
  bool sameShape = pixelFormat == _pixelFormat && pixelsWide == _pixelsWide && pixelsHigh == _pixelsHigh;
  if (!sameShape) releaseGLTexture();
  _pixelsWide = pixelsWide;
  _pixelsHigh = pixelsHigh;
  _pixelFormat = pixelFormat;
  _contentSize = contentSize;
  _hasPremultipliedAlpha = false;
  // The caller's buffer need not outlive this call, so the pixels are copied until a context
  // exists.
  if (!GL::hasContext()) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    _pending.assign(bytes, bytes + rowBytes * static_cast<size_t>(pixelsHigh));
    return true;
  }
  _pending.clear();
  upload(data);
  return true;
}

GLuint Texture2D::getName() const {
  if (!_pending.empty() && GL::hasContext()) {
    auto* self = const_cast<Texture2D*>(this);
    std::vector<unsigned char> pixels;
    // Emptying _pending here makes the upload happen once; later calls just return the name.
    pixels.swap(self->_pending);
    self->upload(pixels.data());
  }
  return _name;
}

void Texture2D::upload(const void* data) {
  GLFormat gl = FormatOf(_pixelFormat);
  size_t rowBytes = static_cast<size_t>(_pixelsWide) * static_cast<size_t>(getBytesPerPixel(_pixelFormat));
  // A name from an earlier context is dropped without a GL delete, and new storage is then
  // allocated below.
  if (_name && _generation != GL::contextGeneration()) _name = 0;
  bool reuse = _name != 0;
  if (!_name) {
    glGenTextures(1, &_name);
    _generation = GL::contextGeneration();
    GL::bindTexture2D(_name);
    // Only level 0 is filled, and GL's default minifying filter expects mipmaps, so without this
    // the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  } else {
    GL::bindTexture2D(_name);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignmentForRowBytes(rowBytes));
  // Unpack settings belong to the whole context; values left by other code would make GL read the
  // wrong bytes.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  if (reuse)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, _pixelsWide, _pixelsHigh, gl.format, GL_UNSIGNED_BYTE, data);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, gl.internal, _pixelsWide, _pixelsHigh, 0, gl.format, GL_UNSIGNED_BYTE, data);
  ++_uploads;
}

bool Texture2D::initWithImage(Image* image) {
  if (!image || !image->getDataLen()) {
    log("Texture2D: no image");
    return false;
  }
  if (!initWithData(image->getData(), image->getDataLen(), image->getRenderFormat(), image->getWidth(),
                    image->getHeight(),
                    Size(static_cast<float>(image->getWidth()), static_cast<float>(image->getHeight()))))
    return false;
  // Set after initWithData(), which resets the flag to false.
  _hasPremultipliedAlpha = image->hasPremultipliedAlpha();
  return true;
}

void Texture2D::setTexParameters(const TexParams& params) {
  // getName() may upload waiting pixels first; creating the name sets default filters and
  // wrapping, which would otherwise replace the values given here.
  if (!getName()) return;
  GL::bindTexture2D(_name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(params.minFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(params.magFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(params.wrapS));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(params.wrapT));
}

void Texture2D::setAntiAliasTexParameters() {
  setTexParameters({GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE});
}

void Texture2D::setAliasTexParameters() {
  setTexParameters({GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE});
}

}  // namespace cocos2d
