#if defined(TOVEL_WITH_ROOM_SERVICE)

#include "tovel_cocos/yuv_node.h"

#include <GL/glew.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramCache.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"
#include "renderer/CCTexture2D.h"
#include "renderer/ccGLStateCache.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"

namespace tovel_cocos {
namespace {

// Frames larger than this cannot become a texture (1.5 x height rows).
constexpr int kMaxFrameSide = 8192;

const char kYuvVertexShader[] =
    "attribute vec4 a_position; attribute vec2 a_texCoord; attribute vec4 a_color; \n#ifdef GL_ES\n"
    " varying lowp vec4 v_fragmentColor; varying mediump vec2 v_texCoord; \n#else\n"
    " varying vec4 v_fragmentColor; varying vec2 v_texCoord; \n#endif\n"
    " void main() { gl_Position = CC_PMatrix * a_position; v_fragmentColor = a_color; v_texCoord = a_texCoord; }";

// One texture per plane, all over the same coordinates; the chroma textures are
// sampled nearest, so each chroma sample covers its 2x2 block. u_range holds the
// black level, the luma scale and the chroma scale of the stream's range.
const char kYuvFragmentShader[] =
    "\n#ifdef GL_ES\n precision mediump float; \n#endif\n"
    " varying vec4 v_fragmentColor; varying vec2 v_texCoord;\n"
    " uniform sampler2D u_textureU; uniform sampler2D u_textureV; uniform vec4 u_range;\n"
    " void main() {\n"
    "  float y = (texture2D(CC_Texture0, v_texCoord).r - u_range.x) * u_range.y;\n"
    "  float u = (texture2D(u_textureU, v_texCoord).r - 0.5) * u_range.z;\n"
    "  float v = (texture2D(u_textureV, v_texCoord).r - 0.5) * u_range.z;\n"
    "  gl_FragColor = v_fragmentColor * vec4(y + 1.403 * v, y - 0.344 * u - 0.714 * v, y + 1.770 * u, 1.0); }";

// Streams shown by nodes on the stage, with how many nodes show each. A frame of
// one of them wakes the engine (the video manager calls from decoding threads).
std::mutex g_watchedMutex;
std::map<std::string, int> g_watched;

void OnFrameStored(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    if (g_watched.find(name) == g_watched.end()) return;
  }
  cocos2d::Director::getInstance()->requestRedraw();
}

CCYuvNode::Conversion g_conversion = CCYuvNode::Conversion::kAuto;

// Software GL runs the conversion shader for every pixel on the CPU; libyuv's
// SIMD conversion and one RGBA upload cost a fraction of that. Asked once per
// context.
bool SoftwareRenderer() {
  static bool checked = false, software = false;
  static uint32_t generation = 0;
  if (!cocos2d::GL::hasContext()) return false;
  if (checked && generation == cocos2d::GL::contextGeneration()) return software;
  checked = true;
  generation = cocos2d::GL::contextGeneration();
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::string renderer = name ? name : "";
  std::string lower = renderer;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  software = false;
  for (const char* soft : {"llvmpipe", "softpipe", "swrast"})
    if (lower.find(soft) != std::string::npos) software = true;
  cocos2d::log("CCYuvNode: GL renderer \"%s\": video converted %s", renderer.c_str(),
               software ? "on the CPU" : "in the shader");
  return software;
}

bool ConvertOnCpu() {
  switch (g_conversion) {
    case CCYuvNode::Conversion::kCpu:
      return true;
    case CCYuvNode::Conversion::kShader:
      return false;
    default:
      return SoftwareRenderer();
  }
}

cocos2d::GLProgram* YuvProgram() {
  cocos2d::GLProgramCache* cache = cocos2d::GLProgramCache::getInstance();
  cocos2d::GLProgram* program = cache->getGLProgram(CCYuvNode::kProgramKey);
  if (!program) {
    program = cocos2d::GLProgram::createWithByteArrays(kYuvVertexShader, kYuvFragmentShader);
    if (program) cache->addGLProgram(program, CCYuvNode::kProgramKey);
  }
  return program;
}

}  // namespace

void CCYuvNode::setConversion(Conversion conversion) { g_conversion = conversion; }

CCYuvNode::CCYuvNode() {
  for (auto*& plane : _planes) plane = new cocos2d::Texture2D();
  _rgba = new cocos2d::Texture2D();
}

CCYuvNode::~CCYuvNode() {
  watchStream(false);
  if (_blitFbo && _blitFboGeneration == cocos2d::GL::contextGeneration() && cocos2d::GL::hasContext())
    glDeleteFramebuffers(1, &_blitFbo);
  CC_SAFE_RELEASE(_yuvState);
  for (auto*& plane : _planes) CC_SAFE_RELEASE(plane);
  CC_SAFE_RELEASE(_rgba);
}

void CCYuvNode::onEnter() {
  Sprite::onEnter();
  watchStream(true);
}

void CCYuvNode::onExit() {
  watchStream(false);
  Sprite::onExit();
}

void CCYuvNode::watchStream(bool on) {
  std::string wanted = on && _running && !_renderByLua ? _streamId : std::string();
  if (wanted == _watched) return;
  static bool listening = false;
  if (!wanted.empty() && !listening) {
    if (tovel_rtc::IVideoMgr* videos = tovel_rtc::IVideoMgr::current()) {
      videos->SetFrameStoredListener(OnFrameStored);
      listening = true;
    }
  }
  std::lock_guard<std::mutex> lock(g_watchedMutex);
  if (!_watched.empty()) {
    auto it = g_watched.find(_watched);
    if (it != g_watched.end() && --it->second <= 0) g_watched.erase(it);
  }
  _watched = wanted;
  if (!_watched.empty()) ++g_watched[_watched];
}

CCYuvNode* CCYuvNode::create(const std::string& streamId, const std::string& imageFile) {
  auto* node = new CCYuvNode();
  if (node->initWithStream(streamId, imageFile)) {
    node->autorelease();
    return node;
  }
  delete node;
  return nullptr;
}

bool CCYuvNode::initWithStream(const std::string& streamId, const std::string& imageFile) {
  if (!initWithFile(imageFile)) {
    cocos2d::log("CCYuvNode: cannot load the image %s", imageFile.c_str());
    return false;
  }
  _streamId = streamId;
  cocos2d::GLProgram* program = YuvProgram();
  if (!program) {
    cocos2d::log("CCYuvNode: the YUV program does not build");
    return false;
  }
  // The node's own state: its frame-size uniform is the node's alone.
  _yuvState = cocos2d::GLProgramState::create(program);
  _yuvState->retain();
  _yuvState->setUniformVec4("u_range", 0, 1, 1, 0);
  setGLProgramState(_yuvState);
  return true;
}

void CCYuvNode::setID(const std::string& streamId) {
  if (streamId == _streamId) return;
  _streamId = streamId;
  dropPackedFrame();
  watchStream(true);
  cocos2d::Director::getInstance()->requestRedraw();
}

void CCYuvNode::renderByLua(bool on) {
  _renderByLua = on;
  _streamStamp = 0;
  watchStream(true);
  cocos2d::Director::getInstance()->requestRedraw();
}

void CCYuvNode::updateYUV(const cricket::VideoFrame* frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame ? frame->video_frame_buffer() : nullptr;
  if (!buffer) {
    dropPackedFrame();
    return;
  }
  packFrame(*buffer);
  cocos2d::Director::getInstance()->requestRedraw();
}

void CCYuvNode::dropPackedFrame() {
  _rows.clear();
  _rows.shrink_to_fit();
  _rgbaPixels.clear();
  _rgbaPixels.shrink_to_fit();
  _packedWidth = _packedHeight = 0;
}

bool CCYuvNode::uploadPlane(int plane, const uint8_t* data, int stride, int width, int height) {
  size_t bytes = static_cast<size_t>(width) * height;
  if (stride != width) {
    _rows.resize(bytes);
    for (int row = 0; row < height; ++row)
      std::memcpy(&_rows[static_cast<size_t>(row) * width], data + static_cast<size_t>(row) * stride, width);
    data = _rows.data();
  }
  cocos2d::Texture2D* texture = _planes[plane];
  if (!texture->initWithData(data, bytes, cocos2d::Texture2D::PixelFormat::I8, width, height,
                             cocos2d::Size(static_cast<float>(width), static_cast<float>(height))))
    return false;
  if (plane != 0) texture->setAliasTexParameters();
  return true;
}

bool CCYuvNode::packFrame(const webrtc::VideoFrameBuffer& buffer) {
  tovel_rtc::I420View view;
  if (!tovel_rtc::GetI420View(buffer, &view) || !view.y || !view.u || !view.v) {
    cocos2d::log("CCYuvNode: frame of stream %s has no I420 planes", _streamId.c_str());
    return false;
  }
  // The packed layout needs even sides: an odd last row or column is left out.
  int w = view.width & ~1, h = view.height & ~1;
  if (w < 2 || h < 2 || w > kMaxFrameSide || h > kMaxFrameSide || view.strideY < view.width ||
      view.strideU < (view.width + 1) / 2 || view.strideV < (view.width + 1) / 2) {
    cocos2d::log("CCYuvNode: frame %dx%d of stream %s refused", view.width, view.height, _streamId.c_str());
    return false;
  }
  bool limited = buffer.color_range() == webrtc::VideoFrameBuffer::ColorRange::kLimited;
  bool cpu = ConvertOnCpu();
  if (!(cpu ? convertToRgba(view, w, h, limited) : uploadPlanes(view, w, h))) {
    dropPackedFrame();
    return false;
  }
  if (cpu) {
    _rows.clear();
    _rows.shrink_to_fit();
  } else {
    _rgbaPixels.clear();
    _rgbaPixels.shrink_to_fit();
    if (limited)
      _yuvState->setUniformVec4("u_range", 16.0f / 255, 255.0f / 219, 255.0f / 224, 0);
    else
      _yuvState->setUniformVec4("u_range", 0, 1, 1, 0);
    _yuvState->setUniformTexture("u_textureU", _planes[1]->getName());
    _yuvState->setUniformTexture("u_textureV", _planes[2]->getName());
  }
  if (w != _packedWidth || h != _packedHeight || cpu != _cpuConverted) _yuvCoords = false;
  _packedWidth = w;
  _packedHeight = h;
  _limitedRange = limited;
  _cpuConverted = cpu;
  useYuvTextureCoords();
  return true;
}

bool CCYuvNode::uploadPlanes(const tovel_rtc::I420View& view, int w, int h) {
  int cw = w / 2, ch = h / 2;
  return uploadPlane(0, view.y, view.strideY, w, h) && uploadPlane(1, view.u, view.strideU, cw, ch) &&
         uploadPlane(2, view.v, view.strideV, cw, ch);
}

bool CCYuvNode::convertToRgba(const tovel_rtc::I420View& view, int w, int h, bool limited) {
  // libyuv's ARGB is B, G, R, A in memory, the order of a software GL's
  // window, so a blit of it is a plain copy. Limited range is expanded
  // (BT.601 studio); full or undeclared is taken as it is (JPEG).
  size_t stride = static_cast<size_t>(w) * 4;
  _rgbaPixels.resize(stride * h);
  auto convert = limited ? libyuv::I420ToARGB : libyuv::J420ToARGB;
  if (convert(view.y, view.strideY, view.u, view.strideU, view.v, view.strideV, _rgbaPixels.data(),
              static_cast<int>(stride), w, h) != 0) {
    cocos2d::log("CCYuvNode: frame %dx%d of stream %s does not convert", w, h, _streamId.c_str());
    return false;
  }
  // Same size and format: the texture keeps its storage and only its pixels change.
  return _rgba->initWithData(_rgbaPixels.data(), _rgbaPixels.size(),
                             cocos2d::Texture2D::PixelFormat::BGRA8888, w, h,
                             cocos2d::Size(static_cast<float>(w), static_cast<float>(h)));
}

bool CCYuvNode::drawsOneToOne(const cocos2d::Mat4& transform) const {
  const float* m = transform.m;
  if (std::fabs(m[1]) > 1e-4f || std::fabs(m[4]) > 1e-4f) return false;
  cocos2d::Size win = cocos2d::Director::getInstance()->getWinSize();
  if (win.width <= 0 || win.height <= 0) return false;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  float w = (_quad.br.vertices.x - _quad.bl.vertices.x) * m[0] * static_cast<float>(viewport[2]) / win.width;
  float h = (_quad.tl.vertices.y - _quad.bl.vertices.y) * m[5] * static_cast<float>(viewport[3]) / win.height;
  return std::fabs(std::fabs(w) - static_cast<float>(_packedWidth)) < 0.5f &&
         std::fabs(std::fabs(h) - static_cast<float>(_packedHeight)) < 0.5f;
}

bool CCYuvNode::readyBlitFramebuffer() {
  GLuint texture = _rgba->getName();
  uint32_t generation = cocos2d::GL::contextGeneration();
  if (_blitFbo && _blitFboTexture == texture && _blitFboGeneration == generation) return true;
  if (_blitFbo && _blitFboGeneration == generation) glDeleteFramebuffers(1, &_blitFbo);
  _blitFbo = 0;
  if (!texture) return false;
  if (!glGenFramebuffers || !glBlitFramebuffer) {
    _blitUnavailable = true;
    return false;
  }
  GLint oldRead = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &oldRead);
  glGenFramebuffers(1, &_blitFbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, _blitFbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(oldRead));
  if (!complete) {
    cocos2d::log("CCYuvNode: no framebuffer over the picture; it is drawn as a quad");
    glDeleteFramebuffers(1, &_blitFbo);
    _blitFbo = 0;
    _blitUnavailable = true;
    return false;
  }
  _blitFboTexture = texture;
  _blitFboGeneration = generation;
  return true;
}

bool CCYuvNode::blitPicture() {
  // Checked when the command runs: a render texture may have changed the
  // target, its projection and viewport since the node was visited.
  if (_blitUnavailable || glIsEnabled(GL_STENCIL_TEST) || glIsEnabled(GL_DEPTH_TEST)) return false;
  cocos2d::Mat4 m =
      cocos2d::Director::getInstance()->getMatrix(cocos2d::MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION) *
      _blitTransform;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The quad's bottom-left and top-right corners in window pixels: the
  // picture must land unrotated, unmirrored, one texel per pixel.
  float px[2], py[2];
  const cocos2d::Vec3* corners[2] = {&_quad.bl.vertices, &_quad.tr.vertices};
  for (int i = 0; i < 2; ++i) {
    const cocos2d::Vec3& c = *corners[i];
    float w = m.m[3] * c.x + m.m[7] * c.y + m.m[11] * c.z + m.m[15];
    if (std::fabs(w - 1.0f) > 1e-5f) return false;
    float x = m.m[0] * c.x + m.m[4] * c.y + m.m[8] * c.z + m.m[12];
    float y = m.m[1] * c.x + m.m[5] * c.y + m.m[9] * c.z + m.m[13];
    px[i] = static_cast<float>(viewport[0]) + (x + 1.0f) * 0.5f * static_cast<float>(viewport[2]);
    py[i] = static_cast<float>(viewport[1]) + (y + 1.0f) * 0.5f * static_cast<float>(viewport[3]);
  }
  if (std::fabs(m.m[1]) > 1e-6f || std::fabs(m.m[4]) > 1e-6f ||
      std::fabs(px[1] - px[0] - static_cast<float>(_packedWidth)) > 0.01f ||
      std::fabs(py[1] - py[0] - static_cast<float>(_packedHeight)) > 0.01f)
    return false;
  if (!readyBlitFramebuffer()) return false;
  // Where the picture goes, cut to the viewport and the scissor box.
  long x0 = std::lround(px[0]), y0 = std::lround(py[0]);
  long cx0 = std::max<long>(x0, viewport[0]), cx1 = std::min<long>(x0 + _packedWidth, viewport[0] + viewport[2]);
  long cy0 = std::max<long>(y0, viewport[1]), cy1 = std::min<long>(y0 + _packedHeight, viewport[1] + viewport[3]);
  bool scissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
  if (scissor) {
    GLint box[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_SCISSOR_BOX, box);
    cx0 = std::max<long>(cx0, box[0]);
    cx1 = std::min<long>(cx1, box[0] + box[2]);
    cy0 = std::max<long>(cy0, box[1]);
    cy1 = std::min<long>(cy1, box[1] + box[3]);
  }
  ++_blits;
  if (cx0 >= cx1 || cy0 >= cy1) return true;
  // Texture row 0 is the picture's top row; window rows count from the bottom.
  GLint oldRead = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &oldRead);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, _blitFbo);
  if (scissor) glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(static_cast<GLint>(cx0 - x0), static_cast<GLint>(_packedHeight - (cy0 - y0)),
                    static_cast<GLint>(cx1 - x0), static_cast<GLint>(_packedHeight - (cy1 - y0)),
                    static_cast<GLint>(cx0), static_cast<GLint>(cy0), static_cast<GLint>(cx1),
                    static_cast<GLint>(cy1), GL_COLOR_BUFFER_BIT, GL_NEAREST);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(oldRead));
  return true;
}

void CCYuvNode::filterRgba(bool nearest) {
  // A texture made again (another size) starts with linear filtering.
  GLuint name = _rgba->getName();
  if (name == _filteredName && nearest == _nearest) return;
  if (nearest)
    _rgba->setAliasTexParameters();
  else
    _rgba->setAntiAliasTexParameters();
  _filteredName = name;
  _nearest = nearest;
}

void CCYuvNode::useYuvTextureCoords() {
  if (_yuvCoords || !hasPackedFrame()) return;
  // The frame's texture stands in for the sprite's texture while the
  // coordinates are computed; the sprite keeps its placeholder.
  cocos2d::Texture2D* placeholder = _texture;
  _texture = frameTexture();
  float c = cocos2d::Director::getInstance()->getContentScaleFactor();
  setTextureCoords(cocos2d::Rect(0, 0, _packedWidth / c, _packedHeight / c));
  _texture = placeholder;
  _yuvCoords = true;
}

void CCYuvNode::draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) {
  if (!renderer || !_texture) return;
  if (flags & FLAGS_DIRTY_MASK) _insideBounds = renderer->checkVisibility(transform, _contentSize);
  // Outside the view nothing is taken and nothing is drawn.
  if (!_insideBounds) return;
  if (!_renderByLua) {
    tovel_rtc::FrameBufferRef buffer = tovel_rtc::IVideoMgr::current()->TakeNewFrame(_streamId.c_str(), &_streamStamp);
    if (buffer) packFrame(*buffer);
  }
  cocos2d::TrianglesCommand::Triangles triangles;
  triangles.verts = &_quad.tl;
  triangles.vertCount = 4;
  triangles.indices = _indices;
  triangles.indexCount = 6;
  if (_streamStamp == -1 || !hasPackedFrame()) {
    setTextureRect(cocos2d::Rect(0, 0, _texture->getContentSize().width, _texture->getContentSize().height));
    _yuvCoords = false;
    _trianglesCommand.init(_globalZOrder, _texture->getName(),
                           cocos2d::GLProgramState::getOrCreateWithGLProgramName(
                               cocos2d::GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP),
                           _blendFunc, triangles, transform, flags);
  } else {
    useYuvTextureCoords();
    // Video is opaque: where the blend would give the picture itself, GL
    // need not read the window back under it.
    cocos2d::BlendFunc blend = _blendFunc;
    if (_quad.tl.colors.a == 255 && blend.dst == GL_ONE_MINUS_SRC_ALPHA &&
        (blend.src == GL_ONE || blend.src == GL_SRC_ALPHA))
      blend = cocos2d::BlendFunc::DISABLE;
    if (_cpuConverted) {
      // One texel per window pixel: nearest sampling gives the picture for
      // much less work in a software rasteriser; scaled pictures stay smooth.
      filterRgba(drawsOneToOne(transform));
      _trianglesCommand.init(_globalZOrder, _rgba->getName(),
                             cocos2d::GLProgramState::getOrCreateWithGLProgramName(
                                 cocos2d::GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP),
                             blend, triangles, transform, flags);
      // An opaque, untinted picture shown whole may be copied instead of
      // rasterised, when the command finds it lands one texel per pixel.
      const cocos2d::Color4B& tint = _quad.tl.colors;
      bool whole = _quad.tl.texCoords.u == 0 && _quad.tl.texCoords.v == 0 && _quad.br.texCoords.u == 1 &&
                   _quad.br.texCoords.v == 1;
      if (blend == cocos2d::BlendFunc::DISABLE && tint.r == 255 && tint.g == 255 && tint.b == 255 &&
          tint.a == 255 && whole) {
        _blitTransform = transform;
        _blitCommand.init(_globalZOrder);
        _blitCommand.func = [this, renderer] {
          if (!blitPicture()) renderer->drawTriangles(_trianglesCommand);
        };
        renderer->addCommand(&_blitCommand);
        return;
      }
    } else {
      _trianglesCommand.init(_globalZOrder, _planes[0]->getName(), _yuvState, blend, triangles, transform,
                             flags);
    }
  }
  renderer->addCommand(&_trianglesCommand);
}

}  // namespace tovel_cocos

#endif  // TOVEL_WITH_ROOM_SERVICE
