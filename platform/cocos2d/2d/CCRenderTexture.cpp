/*
 * Draws queued commands into a texture and reads the result back as an image. Setup builds
 * texture, framebuffer and sprite at once; begin(), beginWithClear() and end() then queue
 * callbacks, and the renderer later runs onBegin(), onClear() and onEnd() around the draws queued
 * between them. Saved GL state passes from onBegin() to onEnd() through members, so the two must
 * run in pairs. Reading back and destruction happen outside that queue, in the GL context that was
 * current at creation.
 */
#include "2d/CCRenderTexture.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <vector>

#include "2d/CCSprite.h"
#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "platform/CCFileUtils.h"
#include "platform/CCImage.h"
#include "renderer/CCRenderer.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {
namespace {
constexpr int kMaxSide = 16384;
}

RenderTexture* RenderTexture::create(int w, int h, Texture2D::PixelFormat format, GLuint depthStencilFormat) {
  auto* rt = new RenderTexture();
  if (rt->initWithWidthAndHeight(w, h, format, depthStencilFormat)) {
    rt->autorelease();
    return rt;
  }
  // The destructor copes with a half-built object, since handles not yet made are still zero or
  // null.
  delete rt;
  return nullptr;
}

bool RenderTexture::initWithWidthAndHeight(int w, int h, Texture2D::PixelFormat format, GLuint depthStencilFormat) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    log("RenderTexture: refused size %dx%d", w, h);
    return false;
  }
  if (!GL::hasContext()) {
    log("RenderTexture: no GL context");
    return false;
  }
  int bpp = Texture2D::getBytesPerPixel(format);
  if (bpp == 0) {
    log("RenderTexture: pixel format %d refused", static_cast<int>(format));
    return false;
  }
  // Zero bytes give the texture defined content before the first draw. The product is taken in
  // size_t: 16384 x 16384 at 4 bytes a pixel is 1 GiB.
  std::vector<unsigned char> blank(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(bpp), 0);
  _texture = new Texture2D();
  if (!_texture->initWithData(blank.data(), blank.size(), format, w, h,
                              Size(static_cast<float>(w), static_cast<float>(h))))
    return false;
  _pixelsWide = w;
  _pixelsHigh = h;
  _context = glfwGetCurrentContext();
  _generation = GL::contextGeneration();

  // The caller's bindings are saved here and restored before the status is judged, so an
  // incomplete framebuffer leaves them intact too.
  GLint oldFbo = 0, oldRb = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFbo);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &oldRb);
  glGenFramebuffers(1, &_fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture->getName(), 0);
  if (depthStencilFormat != 0) {
    glGenRenderbuffers(1, &_depthStencil);
    glBindRenderbuffer(GL_RENDERBUFFER, _depthStencil);
    glRenderbufferStorage(GL_RENDERBUFFER, depthStencilFormat, w, h);
    // A packed GL_DEPTH24_STENCIL8 buffer serves both depth and stencil; other formats are
    // attached as depth alone.
    GLenum attachment = depthStencilFormat == GL_DEPTH24_STENCIL8 ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, _depthStencil);
  }
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(oldRb));
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFbo));
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    log("RenderTexture: framebuffer incomplete (0x%04x)", status);
    return false;
  }

  // Row 0 of the framebuffer is the bottom of the picture; its content is
  // premultiplied like everything blended into it.
  _sprite = Sprite::createWithTexture(_texture);
  if (!_sprite) return false;
  _sprite->retain();
  _sprite->setFlippedY(true);
  _sprite->setBlendFunc(BlendFunc::ALPHA_PREMULTIPLIED);
  return true;
}

RenderTexture::~RenderTexture() {
  CC_SAFE_RELEASE(_sprite);
  if (_fbo || _depthStencil) {
    GLFWwindow* previous = nullptr;
    // The names are deleted only in the context that made them: in a later context the same
    // numbers may belong to other objects.
    if (enterOwnContext(&previous)) {
      if (_fbo) glDeleteFramebuffers(1, &_fbo);
      if (_depthStencil) glDeleteRenderbuffers(1, &_depthStencil);
      leaveOwnContext(previous);
    }
  }
  CC_SAFE_RELEASE(_texture);
}

// On false nothing was switched, so leaveOwnContext() is called only after true, with the window
// stored in previous.
bool RenderTexture::enterOwnContext(GLFWwindow** previous) {
  // Names of an earlier context died with it.
  if (_generation != GL::contextGeneration() || !GL::hasContext()) return false;
  *previous = glfwGetCurrentContext();
  if (_context && *previous != _context) glfwMakeContextCurrent(_context);
  return true;
}

void RenderTexture::leaveOwnContext(GLFWwindow* previous) {
  if (_context && previous != _context) glfwMakeContextCurrent(previous);
}

// The queue gets the address of a member and the callback holds this, so the object must live
// until the renderer has run. Draws meant for the texture need the same global z as begin() and
// end() to stay between them.
void RenderTexture::begin() {
  _beginCommand.init(_globalZOrder);
  _beginCommand.func = [this] { onBegin(); };
  Director::getInstance()->getRenderer()->addCommand(&_beginCommand);
}

// begin() goes first so that the clear hits the texture. The values wait in members because
// onClear() runs later.
void RenderTexture::beginWithClear(float r, float g, float b, float a, float depthValue, int stencilValue) {
  begin();
  _clearColor = Color4F(r, g, b, a);
  _clearDepth = depthValue;
  _clearStencil = stencilValue;
  _clearCommand.init(_globalZOrder);
  _clearCommand.func = [this] { onClear(); };
  Director::getInstance()->getRenderer()->addCommand(&_clearCommand);
}

void RenderTexture::end() {
  _endCommand.init(_globalZOrder);
  _endCommand.func = [this] { onEnd(); };
  Director::getInstance()->getRenderer()->addCommand(&_endCommand);
}

void RenderTexture::onBegin() {
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_oldFbo);
  glGetIntegerv(GL_VIEWPORT, _oldViewport);
  _oldScissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
  glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  glViewport(0, 0, _pixelsWide, _pixelsHigh);
  // The view's scissor box is the window's, not the texture's.
  glDisable(GL_SCISSOR_TEST);
  Director* director = Director::getInstance();
  director->pushMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION);
  // One unit is one pixel, with the origin at the bottom left: in a 256x128 texture, (256, 128) is
  // the top right corner. onEnd() pops this matrix.
  director->loadMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION,
                       Mat4::orthographic(0, static_cast<float>(_pixelsWide), 0, static_cast<float>(_pixelsHigh),
                                          -1024, 1024));
}

// glClear() obeys the write masks, so they are opened first; a closed depth mask would leave old
// depth values behind. It obeys the scissor test too, which onBegin() has already turned off, so
// the whole texture is cleared.
void RenderTexture::onClear() {
  GLfloat oldColor[4];
  GLfloat oldDepth = 0;
  GLint oldStencil = 0;
  glGetFloatv(GL_COLOR_CLEAR_VALUE, oldColor);
  glGetFloatv(GL_DEPTH_CLEAR_VALUE, &oldDepth);
  glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &oldStencil);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glStencilMask(0xffffffff);
  glClearColor(_clearColor.r, _clearColor.g, _clearColor.b, _clearColor.a);
  glClearDepth(_clearDepth);
  glClearStencil(_clearStencil);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glClearColor(oldColor[0], oldColor[1], oldColor[2], oldColor[3]);
  glClearDepth(oldDepth);
  glClearStencil(oldStencil);
}

void RenderTexture::onEnd() {
  Director::getInstance()->popMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(_oldFbo));
  glViewport(_oldViewport[0], _oldViewport[1], _oldViewport[2], _oldViewport[3]);
  if (_oldScissor) glEnable(GL_SCISSOR_TEST);
}

// The sprite is not in the child list, so it is visited directly; children added with addChild()
// are not visited here.
void RenderTexture::visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) {
  if (!_visible || !_sprite) return;
  uint32_t flags = processParentFlags(parentTransform, parentFlags);
  _sprite->visit(renderer, _modelViewTransform, flags);
}

Image* RenderTexture::newImage(bool flipImage) {
  GLFWwindow* previous = nullptr;
  if (!_fbo || !enterOwnContext(&previous)) {
    log("RenderTexture: the texture's GL context is gone");
    return nullptr;
  }
  size_t row = static_cast<size_t>(_pixelsWide) * 4;
  std::vector<unsigned char> pixels(row * static_cast<size_t>(_pixelsHigh));
  GLint oldFbo = 0, oldPack = 4;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFbo);
  glGetIntegerv(GL_PACK_ALIGNMENT, &oldPack);
  glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  // Alignment 1 packs the rows tightly to match the buffer: three pixels are 12 bytes, which an
  // alignment of 8 would pad to 16.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, _pixelsWide, _pixelsHigh, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, oldPack);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFbo));
  leaveOwnContext(previous);
  // glReadPixels() delivers the bottom row first; with a height of 4, output row 0 is copied from
  // row 3.
  if (flipImage) {
    std::vector<unsigned char> flipped(pixels.size());
    for (int y = 0; y < _pixelsHigh; ++y)
      std::copy_n(&pixels[static_cast<size_t>(_pixelsHigh - 1 - y) * row], row, &flipped[static_cast<size_t>(y) * row]);
    pixels.swap(flipped);
  }
  auto* image = new Image();
  if (!image->initWithRawData(pixels.data(), pixels.size(), _pixelsWide, _pixelsHigh, 8, true)) {
    image->release();
    return nullptr;
  }
  return image;
}

bool RenderTexture::saveToFile(const std::string& fileName, bool isRGBA,
                               std::function<void(RenderTexture*, const std::string&)> callback) {
  if (fileName.empty()) {
    log("RenderTexture: no file name to save to");
    return false;
  }
  FileUtils* files = FileUtils::getInstance();
  std::string fullPath = fileName;
  // The two parts are joined as they are, so the writable path has to end with a separator.
  if (!files->isAbsolutePath(fileName)) {
    std::string writable = files->getWritablePath();
    if (writable.empty()) {
      log("RenderTexture: no writable path for %s", fileName.c_str());
      return false;
    }
    fullPath = writable + fileName;
  }
  Image* image = newImage(true);
  if (!image) return false;
  bool saved = image->saveToFile(fullPath, !isRGBA);
  image->release();
  if (!saved) {
    log("RenderTexture: could not save %s", fullPath.c_str());
    return false;
  }
  // Runs before this method returns and gets the resolved path, not the relative name passed in.
  if (callback) callback(this, fullPath);
  return true;
}

}  // namespace cocos2d
