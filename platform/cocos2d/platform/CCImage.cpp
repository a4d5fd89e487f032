/*
 * Turns encoded files or raw RGBA memory into one pixel buffer, and encodes that buffer back to
 * PNG or JPEG. A path is resolved and read through FileUtils, then its bytes go to
 * initWithImageData, which checks the size in the header before it decodes and picks the format
 * from the channel count. Saving works on RGBA pixels, gathers the encoder's output in memory and
 * passes it to FileUtils in one write.
 */
#include "platform/CCImage.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <strings.h>

#include <climits>
#include <cstring>
#include <vector>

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
  // stb_image takes the length as an int, so a larger buffer is refused before the cast could
  // truncate it.
  if (!data || dataLen == 0 || dataLen > static_cast<size_t>(INT_MAX)) return false;
  int len = static_cast<int>(dataLen);
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
    log("Image: unknown image format (%s)", stbi_failure_reason() ? stbi_failure_reason() : "");
    return false;
  }
  // Both limits are needed: 16384x16384 passes the side check but has four times kMaxFilePixels,
  // while 16384x4096 meets the limit exactly and is accepted. The product is taken in long long so
  // that it cannot overflow an int.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxFilePixels) {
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
    // Adding 127 rounds to the nearest value: colour 200 with alpha 128 gives (25600 + 127) / 255
    // = 100. Alpha itself stays unchanged.
    for (size_t i = 0; i + 3 < bytes; i += 4) {
      unsigned a = _data[i + 3];
      for (int c = 0; c < 3; ++c) _data[i + c] = static_cast<unsigned char>((_data[i + c] * a + 127) / 255);
    }
    _premultiplied = true;
  }
  return true;
}

// Copies the first w * h * 4 bytes and ignores any beyond them. preMulti is recorded as given; the
// colours are not multiplied here.
bool Image::initWithRawData(const unsigned char* data, size_t dataLen, int w, int h, int bitsPerComponent,
                            bool preMulti) {
  if (!data || bitsPerComponent != 8 || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide ||
      dataLen < static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
    log("Image: refused raw %dx%d pixels of %zu bytes", w, h, dataLen);
    return false;
  }
  _data.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  _width = w;
  _height = h;
  _format = Texture2D::PixelFormat::RGBA8888;
  _premultiplied = preMulti;
  _filePath.clear();
  return true;
}

namespace {

// Output callback for stb_image_write. It appends, because the encoder may deliver one image in
// several pieces.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size > 0) out->insert(out->end(), bytes, bytes + size);
}

// Ignores case. The length test comes first, since a name shorter than the extension would put the
// pointer before its start.
bool HasExtension(const std::string& name, const char* ext) {
  size_t n = strlen(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

}  // namespace

bool Image::saveToFile(const std::string& filename, bool isToRGB) {
  if (_format != Texture2D::PixelFormat::RGBA8888 || _data.empty() || filename.empty()) {
    log("Image: nothing to save to \"%s\"", filename.c_str());
    return false;
  }
  int channels = isToRGB ? 3 : 4;
  std::vector<unsigned char> pixels;
  if (isToRGB) {
    pixels.reserve(static_cast<size_t>(_width) * _height * 3);
    // Copies three bytes of each four-byte pixel, dropping alpha and leaving the colours as
    // stored.
    for (size_t i = 0; i + 3 < _data.size(); i += 4) pixels.insert(pixels.end(), &_data[i], &_data[i] + 3);
  }
  const unsigned char* source = isToRGB ? pixels.data() : _data.data();
  Data encoded;
  bool jpeg = HasExtension(filename, ".jpg") || HasExtension(filename, ".jpeg");
  // 90 is the JPEG quality. The PNG writer also needs the bytes per row, for example 300 for 100
  // RGB pixels.
  int ok = jpeg ? stbi_write_jpg_to_func(AppendBytes, &encoded.buffer(), _width, _height, channels, source, 90)
                : stbi_write_png_to_func(AppendBytes, &encoded.buffer(), _width, _height, channels, source,
                                         _width * channels);
  if (!ok || encoded.isNull()) {
    log("Image: cannot encode %dx%d pixels for \"%s\"", _width, _height, filename.c_str());
    return false;
  }
  if (!FileUtils::getInstance()->writeDataToFile(encoded, filename)) {
    log("Image: cannot write \"%s\"", filename.c_str());
    return false;
  }
  return true;
}

}  // namespace cocos2d
