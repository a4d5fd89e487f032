// An off-screen target: a texture with a framebuffer (and a depth-stencil
// buffer when asked) that queued render commands draw into between begin()
// and end(), shown on the stage through its sprite. begin(), beginWithClear()
// and end() queue commands, so they order with the draws of the same frame.
// saveToFile() reads the texture as it stands now (what the last rendered
// frame put there) and writes an image file. The sprite is centred on the
// node's origin until its owner places it; the node's content size is the
// owner's to set.
#pragma once

#include <functional>
#include <string>

#include "2d/CCNode.h"
#include "renderer/CCCustomCommand.h"
#include "renderer/CCTexture2D.h"
#include "renderer/ccGLTypes.h"

struct GLFWwindow;

namespace cocos2d {

class Image;
class Sprite;

class RenderTexture : public Node {
 public:
  // w x h pixels of the format, with a depth-stencil renderbuffer of that GL
  // format (0 for none). Null (logged) without a GL context, for a size
  // outside 1..16384, or when the framebuffer is incomplete.
  static RenderTexture* create(int w, int h, Texture2D::PixelFormat format, GLuint depthStencilFormat);

  void begin();
  // begin() that first clears colour, depth and stencil to these values.
  void beginWithClear(float r, float g, float b, float a, float depthValue, int stencilValue);
  void end();

  // Shows the texture: visits the sprite with this node's transform.
  void visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) override;

  // Writes the texture as PNG (JPEG for a .jpg or .jpeg name), with alpha when
  // isRGBA. A relative name is taken under the writable path. The file is
  // replaced only once the new one is complete; false (logged) on failure,
  // and then an existing file stays as it was. The callback runs on success.
  bool saveToFile(const std::string& fileName, bool isRGBA = true,
                  std::function<void(RenderTexture*, const std::string&)> callback = nullptr);
  // The pixels as they stand now, top row first; null (logged) when they
  // cannot be read. The caller releases the image.
  Image* newImage(bool flipImage = true);

  Sprite* getSprite() const { return _sprite; }
  int getPixelsWide() const { return _pixelsWide; }
  int getPixelsHigh() const { return _pixelsHigh; }

 protected:
  RenderTexture() = default;
  ~RenderTexture() override;
  bool initWithWidthAndHeight(int w, int h, Texture2D::PixelFormat format, GLuint depthStencilFormat);

 private:
  void onBegin();
  void onClear();
  void onEnd();
  // Makes the context the framebuffer lives in current for a call outside
  // the frame; false when that context is gone.
  bool enterOwnContext(GLFWwindow** previous);
  void leaveOwnContext(GLFWwindow* previous);

  int _pixelsWide = 0, _pixelsHigh = 0;
  GLuint _fbo = 0, _depthStencil = 0;
  uint32_t _generation = 0;
  GLFWwindow* _context = nullptr;
  Texture2D* _texture = nullptr;
  Sprite* _sprite = nullptr;
  CustomCommand _beginCommand, _clearCommand, _endCommand;
  Color4F _clearColor;
  float _clearDepth = 0;
  int _clearStencil = 0;
  // What onBegin found, for onEnd to put back.
  GLint _oldFbo = 0;
  GLint _oldViewport[4] = {0, 0, 0, 0};
  bool _oldScissor = false;
};

}  // namespace cocos2d
