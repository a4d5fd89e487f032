// A decoded image (PNG, JPEG, BMP, GIF, TGA through stb_image): 8 bits per
// channel, grey (I8), RGB or RGBA with premultiplied alpha. Files are read
// through FileUtils (regular files, size bound) and images past a side of
// kMaxSide pixels are refused before decoding.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/CCRef.h"
#include "renderer/CCTexture2D.h"

namespace cocos2d {

class Image : public Ref {
 public:
  static constexpr int kMaxSide = 16384;
  // Pixels a decoded file may have (a few bytes of header can claim a gigabyte of them).
  static constexpr long long kMaxFilePixels = 8192LL * 8192;

  Image() = default;
  bool initWithImageFile(const std::string& path);
  bool initWithImageData(const unsigned char* data, size_t dataLen);
  // w x h RGBA pixels (8 bits per component), top row first.
  bool initWithRawData(const unsigned char* data, size_t dataLen, int w, int h, int bitsPerComponent,
                       bool preMulti = false);
  // PNG, or JPEG for a .jpg or .jpeg name; RGB without alpha when isToRGB.
  // Written through FileUtils::writeDataToFile (an existing file survives a
  // failure). False, logged, on failure.
  bool saveToFile(const std::string& filename, bool isToRGB = true);

  const unsigned char* getData() const { return _data.data(); }
  size_t getDataLen() const { return _data.size(); }
  int getWidth() const { return _width; }
  int getHeight() const { return _height; }
  Texture2D::PixelFormat getRenderFormat() const { return _format; }
  bool hasPremultipliedAlpha() const { return _premultiplied; }
  const std::string& getFilePath() const { return _filePath; }

 private:
  std::vector<unsigned char> _data;
  int _width = 0, _height = 0;
  Texture2D::PixelFormat _format = Texture2D::PixelFormat::NONE;
  bool _premultiplied = false;
  std::string _filePath;
};

}  // namespace cocos2d
