#include "platform/CCImage.h"

#include <stb_image.h>

#include <climits>

#include "base/CCConsole.h"
#include "platform/CCFileUtils.h"

namespace cocos2d {

bool Image::initWithImageFile(const std::string& path) {
  std::string full = FileUtils::getInstance()->fullPathForFilename(path);
  if (full.empty()) {
    log("Image: no file %s", path.c_str());
    return false;
  }
  Data data = FileUtils::getInstance()->getDataFromFile(full);
  if (data.isNull()) {
    log("Image: cannot read %s", full.c_str());
    return false;
  }
  _filePath = full;
  if (!initWithImageData(data.getBytes(), data.getSize())) {
    log("Image: cannot decode %s", full.c_str());
    return false;
  }
  return true;
}

bool Image::initWithImageData(const unsigned char* data, size_t dataLen) {
  if (!data || dataLen == 0 || dataLen > static_cast<size_t>(INT_MAX)) return false;
  int len = static_cast<int>(dataLen);
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
    log("Image: unknown image format (%s)", stbi_failure_reason() ? stbi_failure_reason() : "");
    return false;
  }
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    log("Image: size %dx%d refused", w, h);
    return false;
  }
  // Grey stays one channel; grey with alpha becomes RGBA.
  int want = channels == 1 ? 1 : channels == 3 ? 3 : 4;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, want);
  if (!pixels) {
    log("Image: decoding failed (%s)", stbi_failure_reason() ? stbi_failure_reason() : "");
    return false;
  }
  size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(want);
  _data.assign(pixels, pixels + bytes);
  stbi_image_free(pixels);
  _width = w;
  _height = h;
  _premultiplied = false;
  if (want == 1) {
    _format = Texture2D::PixelFormat::I8;
  } else if (want == 3) {
    _format = Texture2D::PixelFormat::RGB888;
  } else {
    _format = Texture2D::PixelFormat::RGBA8888;
    for (size_t i = 0; i + 3 < bytes; i += 4) {
      unsigned a = _data[i + 3];
      for (int c = 0; c < 3; ++c) _data[i + c] = static_cast<unsigned char>((_data[i + c] * a + 127) / 255);
    }
    _premultiplied = true;
  }
  return true;
}

}  // namespace cocos2d
