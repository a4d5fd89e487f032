// CCYuvNode: live video of one stream on the stage, as a sprite. While it is
// visible it takes the newest I420 frame of its stream from the video manager
// once per drawn frame, packs the three planes into one single-channel
// texture (Y rows, then two U rows per texture row, then V likewise) and
// converts to RGB in the fragment shader ("shader_yuv"). Until a frame is
// there, or when the manager does not know the stream, it shows its
// placeholder image. Scripts may push frames themselves (render by Lua).
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "2d/CCSprite.h"

struct lua_State;

namespace cricket {
class VideoFrame;
}
namespace webrtc {
class VideoFrameBuffer;
}

namespace tovel_cocos {

class CCYuvNode : public cocos2d::Sprite {
 public:
  // Key of the conversion program in the engine's program cache.
  static constexpr const char* kProgramKey = "shader_yuv";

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

  // For diagnostics and tests.
  int64_t getStreamStamp() const { return _streamStamp; }
  bool hasPackedFrame() const { return !_packed.empty(); }
  size_t getPackedBytes() const { return _packed.size(); }
  const uint8_t* getPackedData() const { return _packed.data(); }
  int getPackedWidth() const { return _packedWidth; }
  int getPackedHeight() const { return _packedHeight; }
  cocos2d::Texture2D* getYuvTexture() const { return _yuvTexture; }
  bool isRenderByLua() const { return _renderByLua; }

 protected:
  CCYuvNode();
  ~CCYuvNode() override;
  bool initWithStream(const std::string& streamId, const std::string& imageFile);

 private:
  bool packFrame(const webrtc::VideoFrameBuffer& buffer);
  void dropPackedFrame();
  void useYuvTextureCoords();

  int64_t _streamStamp = 0;
  cocos2d::Texture2D* _yuvTexture = nullptr;
  std::vector<uint8_t> _packed;
  int _packedWidth = 0, _packedHeight = 0;
  std::string _streamId;
  bool _renderByLua = false;
  bool _yuvCoords = false;  // the quad's texture coordinates are the YUV texture's
  cocos2d::GLProgramState* _yuvState = nullptr;
};

// Registers the types "cricket::VideoFrame", "cc.Sprite" and "CCYuvNode" and
// the Lua class CCYuvNode (global) in L.
int register_yuv_node_lua(lua_State* L);

}  // namespace tovel_cocos
