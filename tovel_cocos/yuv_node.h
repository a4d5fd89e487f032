// CCYuvNode: live video of one stream on the stage, as a sprite. While it is
// visible it takes the newest I420 frame of its stream from the video manager
// when it draws and converts it to RGB, BT.601 in the range the stream
// declares (full range when it says nothing). On a hardware GL it uploads the
// three planes into three single-channel textures of their own sizes and
// converts in the fragment shader ("shader_yuv"); on a software GL, where that
// shader runs per pixel on the CPU, it converts with libyuv into one RGBA
// texture drawn with the engine's texture program, or copied with a framebuffer
// blit when it lands one texel per pixel, untinted and opaque.
// While it is on the stage, a new frame of its stream asks the engine for a
// frame; without one nothing is drawn again. Until a frame is there, or when
// the manager does not know the stream, it shows its placeholder image.
// Scripts may push frames themselves (render by Lua). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "2d/CCSprite.h"
#include "renderer/CCCustomCommand.h"

struct lua_State;

namespace cricket {
class VideoFrame;
}
namespace webrtc {
class VideoFrameBuffer;
}
namespace tovel_rtc {
struct I420View;
}

namespace tovel_cocos {

class CCYuvNode : public cocos2d::Sprite {
 public:
  // Key of the conversion program in the engine's program cache.
  static constexpr const char* kProgramKey = "shader_yuv";

  // Where frames are converted: kAuto picks the CPU when the GL renderer is a
  // software one (checked once per context). The others force a path, for
  // diagnostics, tests and benchmarks; frames packed later follow.
  enum class Conversion { kAuto, kShader, kCpu };
  static void setConversion(Conversion conversion);

  // A node of the stream showing the image file until video comes; null when
  // the image cannot be loaded.
  static CCYuvNode* create(const std::string& streamId, const std::string& imageFile);

  // Another id drops the packed frame (the placeholder shows until the new
  // stream delivers); the same id changes nothing.
  void setID(const std::string& streamId);
  const std::string& getID() const { return _streamId; }
  // False once the video manager answered that it does not know the stream.
  bool hasVedioFrame() const { return _streamStamp != -1; }
  void renderByLua(bool on);
  // Packs the frame's planes; null drops the packed frame.
  void updateYUV(const cricket::VideoFrame* frame);

  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) override;
  void onEnter() override;
  void onExit() override;

  // For diagnostics and tests.
  int64_t getStreamStamp() const { return _streamStamp; }
  bool hasPackedFrame() const { return _packedWidth > 0; }
  // Bytes of the three planes of the frame shown (even sides).
  size_t getPackedBytes() const { return static_cast<size_t>(_packedWidth) * _packedHeight * 3 / 2; }
  int getPackedWidth() const { return _packedWidth; }
  int getPackedHeight() const { return _packedHeight; }
  // 0 Y, 1 U, 2 V (the shader path).
  cocos2d::Texture2D* getPlaneTexture(int plane) const { return _planes[plane]; }
  // The converted picture (the CPU path).
  cocos2d::Texture2D* getRgbaTexture() const { return _rgba; }
  // Whether the frame shown was converted on the CPU.
  bool isCpuConverted() const { return _cpuConverted; }
  // Draws done by copying the picture with a framebuffer blit.
  unsigned int getBlitCount() const { return _blits; }
  // Whether the frame shown declared limited (studio) range.
  bool isLimitedRange() const { return _limitedRange; }
  bool isRenderByLua() const { return _renderByLua; }

 protected:
  CCYuvNode();
  ~CCYuvNode() override;
  bool initWithStream(const std::string& streamId, const std::string& imageFile);

 private:
  bool packFrame(const webrtc::VideoFrameBuffer& buffer);
  bool uploadPlane(int plane, const uint8_t* data, int stride, int width, int height);
  bool uploadPlanes(const tovel_rtc::I420View& view, int width, int height);
  bool convertToRgba(const tovel_rtc::I420View& view, int width, int height, bool limited);
  cocos2d::Texture2D* frameTexture() const { return _cpuConverted ? _rgba : _planes[0]; }
  bool drawsOneToOne(const cocos2d::Mat4& transform) const;
  bool blitPicture();
  bool readyBlitFramebuffer();
  void filterRgba(bool nearest);
  void dropPackedFrame();
  void useYuvTextureCoords();
  void watchStream(bool on);

  int64_t _streamStamp = 0;
  cocos2d::Texture2D* _planes[3] = {nullptr, nullptr, nullptr};
  std::vector<uint8_t> _rows;  // a plane's rows without their padding, when it has some
  cocos2d::Texture2D* _rgba = nullptr;
  std::vector<uint8_t> _rgbaPixels;  // the CPU path's picture, kept for the next frame of its size
  bool _cpuConverted = false;
  unsigned int _filteredName = 0;  // the RGBA texture whose filter is _nearest
  bool _nearest = false;
  cocos2d::CustomCommand _blitCommand;
  cocos2d::Mat4 _blitTransform;
  unsigned int _blitFbo = 0, _blitFboTexture = 0;  // a read framebuffer over the RGBA texture
  uint32_t _blitFboGeneration = 0;
  bool _blitUnavailable = false;
  unsigned int _blits = 0;
  int _packedWidth = 0, _packedHeight = 0;
  bool _limitedRange = false;
  std::string _streamId;
  std::string _watched;  // the stream whose frames wake the engine; empty when none
  bool _renderByLua = false;
  bool _yuvCoords = false;  // the quad's texture coordinates are the Y texture's
  cocos2d::GLProgramState* _yuvState = nullptr;
};

// Registers the types "cricket::VideoFrame", "cc.Sprite" and "CCYuvNode" and
// the Lua class CCYuvNode (global) in L.
int register_yuv_node_lua(lua_State* L);

}  // namespace tovel_cocos
