#if defined(TOVEL_WITH_ROOM_SERVICE)

#include "tovel_cocos/yuv_node.h"

#include <cstring>

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramCache.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"
#include "renderer/CCTexture2D.h"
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

// The quad shows the Y band, v in [0, 2/3] of a texture 1.5 H rows high. A
// picture row r has chroma row r/2, which lies in texture row H + r/4 (U) or
// H + H/4 + r/4 (V): in the left half of that row for an even chroma row, in
// the right half for an odd one. Chroma is sampled at the centre of its texel,
// so it never blends across the middle of the row into the other half.
const char kYuvFragmentShader[] =
    "\n#ifdef GL_ES\n precision highp float; \n#endif\n"
    " varying vec4 v_fragmentColor; varying vec2 v_texCoord; uniform vec2 u_frameSize;\n"
    " void main() {\n"
    "  float h = u_frameSize.y; float w = u_frameSize.x; float texH = 1.5 * h;\n"
    "  float yv = min(v_texCoord.y, (h - 0.5) / texH);\n"
    "  float y = texture2D(CC_Texture0, vec2(v_texCoord.x, yv)).r;\n"
    "  float row = min(floor(v_texCoord.y * texH), h - 1.0);\n"
    "  float crow = floor(row / 2.0);\n"
    "  float trow = floor(crow / 2.0);\n"
    "  float side = mod(crow, 2.0) * 0.5;\n"
    "  float ccol = min(floor(v_texCoord.x * w * 0.5), w * 0.5 - 1.0);\n"
    "  float cx = side + (ccol + 0.5) / w;\n"
    "  float u = texture2D(CC_Texture0, vec2(cx, (h + trow + 0.5) / texH)).r;\n"
    "  float v = texture2D(CC_Texture0, vec2(cx, (h + h / 4.0 + trow + 0.5) / texH)).r;\n"
    "  u = u - 0.5; v = v - 0.5;\n"
    "  float r = y + 1.403 * v; float g = y - 0.344 * u - 0.714 * v; float b = y + 1.770 * u;\n"
    "  gl_FragColor = v_fragmentColor * vec4(r, g, b, 1); }";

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

CCYuvNode::CCYuvNode() : _yuvTexture(new cocos2d::Texture2D()) {}

CCYuvNode::~CCYuvNode() {
  CC_SAFE_RELEASE(_yuvState);
  CC_SAFE_RELEASE(_yuvTexture);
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
  setGLProgramState(_yuvState);
  return true;
}

void CCYuvNode::setID(const std::string& streamId) {
  if (streamId == _streamId) return;
  _streamId = streamId;
  dropPackedFrame();
}

void CCYuvNode::renderByLua(bool on) {
  _renderByLua = on;
  _streamStamp = 0;
}

void CCYuvNode::updateYUV(const cricket::VideoFrame* frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame ? frame->video_frame_buffer() : nullptr;
  if (!buffer) {
    dropPackedFrame();
    return;
  }
  packFrame(*buffer);
}

void CCYuvNode::dropPackedFrame() {
  _packed.clear();
  _packed.shrink_to_fit();
  _packedWidth = _packedHeight = 0;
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
  size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
  if (_packed.size() != bytes || _packedWidth != w || _packedHeight != h) {
    _packed.assign(bytes, 0);
    _packedWidth = w;
    _packedHeight = h;
  }
  uint8_t* out = _packed.data();
  for (int row = 0; row < h; ++row, out += w) std::memcpy(out, view.y + static_cast<size_t>(row) * view.strideY, w);
  int cw = w / 2, ch = h / 2;
  for (int row = 0; row < ch; ++row, out += cw) std::memcpy(out, view.u + static_cast<size_t>(row) * view.strideU, cw);
  for (int row = 0; row < ch; ++row, out += cw) std::memcpy(out, view.v + static_cast<size_t>(row) * view.strideV, cw);
  if (!_yuvTexture->initWithData(_packed.data(), bytes, cocos2d::Texture2D::PixelFormat::I8, w, h * 3 / 2,
                                 cocos2d::Size(static_cast<float>(w), static_cast<float>(h * 3 / 2)))) {
    dropPackedFrame();
    return false;
  }
  _yuvState->setUniformVec2("u_frameSize", static_cast<float>(w), static_cast<float>(h));
  _yuvCoords = false;
  useYuvTextureCoords();
  return true;
}

void CCYuvNode::useYuvTextureCoords() {
  if (_yuvCoords || _packed.empty()) return;
  // The YUV texture stands in for the sprite's texture while the coordinates
  // are computed; the sprite keeps its placeholder.
  cocos2d::Texture2D* placeholder = _texture;
  _texture = _yuvTexture;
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
  if (_streamStamp == -1 || _packed.empty()) {
    setTextureRect(cocos2d::Rect(0, 0, _texture->getContentSize().width, _texture->getContentSize().height));
    _yuvCoords = false;
    _trianglesCommand.init(_globalZOrder, _texture->getName(),
                           cocos2d::GLProgramState::getOrCreateWithGLProgramName(
                               cocos2d::GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP),
                           _blendFunc, triangles, transform, flags);
  } else {
    useYuvTextureCoords();
    _trianglesCommand.init(_globalZOrder, _yuvTexture->getName(), _yuvState, _blendFunc, triangles, transform,
                           flags);
  }
  renderer->addCommand(&_trianglesCommand);
}

}  // namespace tovel_cocos

#endif  // TOVEL_WITH_ROOM_SERVICE
