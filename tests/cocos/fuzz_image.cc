// Image files as sprites load them: the size check before decoding and the
// decoder itself, on any bytes.
#include <cstddef>
#include <cstdint>

#include "platform/CCImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cocos2d::Image image;
  if (image.initWithImageData(data, size)) {
    // What was decoded covers the size it claims.
    size_t bpp = cocos2d::Texture2D::getBytesPerPixel(image.getRenderFormat());
    if (image.getDataLen() != static_cast<size_t>(image.getWidth()) * image.getHeight() * bpp) __builtin_trap();
  }
  return 0;
}
