// The YUV video node under Xvfb with pixels read back: frames handed to the
// video manager from another thread, the picture against ffmpeg's BT.601
// conversion of the same frame in the range the frame declares, chroma rows of alternating colour,
// scaled and translucent pictures, each on both conversion paths (the shader,
// and libyuv into an RGBA texture, which Xvfb's software GL picks), the
// placeholder cases and the Lua class.
#include <stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "CCLuaStack.h"
#include "gl_test_support.h"
#include "test_dirs.h"
#include "tovel_cocos/yuv_node.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;
using cocos_test::Near;
using cocos_test::Rgba;
using cocos_test::Show;
using tovel_cocos::CCYuvNode;

namespace {

using Conversion = CCYuvNode::Conversion;

const char* Name(Conversion c) {
  return c == Conversion::kCpu ? "cpu" : c == Conversion::kShader ? "shader" : "auto";
}

// Both paths, each forced.
const Conversion kPaths[] = {Conversion::kShader, Conversion::kCpu};

bool SoftwareGl() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::string renderer = name ? name : "";
  return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos ||
         renderer.find("swrast") != std::string::npos;
}

struct Planes {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  Planes(int width, int height) : w(width), h(height) {
    y.assign(static_cast<size_t>(w) * h, 0);
    u.assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v.assign(u.size(), 128);
  }
  cricket::VideoFrame Frame() const {
    int cw = (w + 1) / 2;
    return tovel_rtc::MakeI420Frame(w, h, y.data(), w, u.data(), cw, v.data(), cw, 0);
  }
};

// The shader's conversion of 8-bit Y, U, V (full range).
Rgba Convert(int y, int u, int v) {
  double Y = y / 255.0, U = u / 255.0 - 0.5, V = v / 255.0 - 0.5;
  auto c = [](double x) { return static_cast<int>(std::lround(std::min(1.0, std::max(0.0, x)) * 255)); };
  return {c(Y + 1.403 * V), c(Y - 0.344 * U - 0.714 * V), c(Y + 1.770 * U), 255};
}

// Hands the frame to the video manager from a thread of its own, as decoders do.
void DeliverFromThread(const std::string& stream, const Planes& planes) {
  std::thread([&] {
    cricket::VideoFrame frame = planes.Frame();
    tovel_rtc::IVideoMgr::current()->RenderFrame(stream.c_str(), &frame);
  }).join();
}

class YuvNodeTest : public cocos_test::GLViewFixture {
 protected:
  void SetUp() override {
    CCYuvNode::setConversion(Conversion::kAuto);
    SetUpView(kW, kH);
    // A magenta placeholder of the view's size: video frames of that size
    // show one texel per pixel.
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
      px[i] = 255;
      px[i + 1] = 0;
      px[i + 2] = 255;
    }
    placeholder_ = dir_.path() + "/placeholder.png";
    ASSERT_NE(stbi_write_png(placeholder_.c_str(), kW, kH, 3, px.data(), kW * 3), 0);
  }
  void TearDown() override {
    GLViewFixture::TearDown();
    CCYuvNode::setConversion(Conversion::kAuto);
  }
  CCYuvNode* AddNode(const std::string& stream) {
    CCYuvNode* node = CCYuvNode::create(stream, placeholder_);
    EXPECT_NE(node, nullptr);
    if (!node) return nullptr;
    node->setAnchorPoint(Vec2(0, 0));
    node->setPosition(0, 0);
    scene_->addChild(node);
    return node;
  }
  // Pixel of picture row r, column c (rows from the top).
  Rgba Picture(int c, int r) const { return probe_->At(c, kH - 1 - r); }
  bool ShowsPlaceholder() const {
    return Near(Picture(10, 10), {255, 0, 255, 255}, 2) && Near(Picture(kW - 10, kH - 10), {255, 0, 255, 255}, 2);
  }

  static constexpr int kW = 320, kH = 240;
  cocos_test::TempDir dir_;
  std::string placeholder_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(YuvNodeTest, PictureMatchesFfmpegConversionInTheRangeTheStreamDeclares) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ffmpeg";
  std::string yuv = dir_.path() + "/frame.yuv";
  std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                         ":rate=1 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + yuv)
                            .c_str()),
            0);
  std::string i420 = Slurp(yuv);
  ASSERT_EQ(i420.size(), static_cast<size_t>(kW) * kH * 3 / 2);
  Planes planes(kW, kH);
  auto* p = reinterpret_cast<const uint8_t*>(i420.data());
  std::copy(p, p + planes.y.size(), planes.y.begin());
  std::copy(p + planes.y.size(), p + planes.y.size() + planes.u.size(), planes.u.begin());
  std::copy(p + planes.y.size() + planes.u.size(), p + i420.size(), planes.v.begin());

  // ffmpeg reads yuvj420p as full range and yuv420p as limited (studio) range.
  using Range = webrtc::VideoFrameBuffer::ColorRange;
  struct {
    Range declared;
    const char* ffmpegFormat;
    bool limited;
  } cases[] = {{Range::kUnspecified, "yuvj420p", false}, {Range::kFull, "yuvj420p", false},
               {Range::kLimited, "yuv420p", true}};
  CCYuvNode* node = AddNode("teacher");
  // As the renderer makes the node choose, then each path forced.
  for (Conversion path : {Conversion::kAuto, Conversion::kShader, Conversion::kCpu}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(Name(path)) + " " + c.ffmpegFormat);
      CCYuvNode::setConversion(path);
      std::string rgb = dir_.path() + "/frame-" + c.ffmpegFormat + ".rgb";
      ASSERT_EQ(std::system(("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(c.ffmpegFormat) +
                             " -s " + size + " -i " + yuv + " -pix_fmt rgb24 -f rawvideo " + rgb)
                                .c_str()),
                0);
      std::string reference = Slurp(rgb);
      ASSERT_EQ(reference.size(), static_cast<size_t>(kW) * kH * 3);
      std::thread([&] {
        cricket::VideoFrame frame = planes.Frame();
        frame.video_frame_buffer()->set_color_range(c.declared);
        tovel_rtc::IVideoMgr::current()->RenderFrame("teacher", &frame);
      }).join();
      Step();
      ASSERT_TRUE(node->hasPackedFrame());
      EXPECT_TRUE(node->hasVedioFrame());
      EXPECT_EQ(node->isLimitedRange(), c.limited);
      EXPECT_EQ(node->isCpuConverted(), path == Conversion::kAuto ? SoftwareGl() : path == Conversion::kCpu);
      // Both take each chroma sample for its 2x2 block; rounding differs a little.
      size_t close = 0, total = 0;
      double sum = 0;
      for (int r = 0; r < kH; ++r) {
        for (int col = 0; col < kW; ++col) {
          Rgba got = Picture(col, r);
          const auto* want =
              reinterpret_cast<const uint8_t*>(&reference[(static_cast<size_t>(r) * kW + col) * 3]);
          int worst = 0;
          for (int k = 0; k < 3; ++k) {
            int d = std::abs(got[k] - want[k]);
            worst = std::max(worst, d);
            sum += d;
          }
          close += worst <= 12;
          ++total;
        }
      }
      EXPECT_GE(static_cast<double>(close) / total, 0.99) << close << " of " << total;
      EXPECT_LE(sum / (total * 3.0), 2.5) << "mean difference per channel";
    }
  }
}

TEST_F(YuvNodeTest, ChromaRowsTwoPictureRowsHighShowInTheirOwnColour) {
  // Chroma rows alternate between two colours, so picture rows alternate in
  // pairs; the last chroma column of even rows has a third colour, which must
  // not bleed into the first column of the odd rows packed beside it.
  Planes planes(kW, kH);
  std::fill(planes.y.begin(), planes.y.end(), 128);
  int cw = kW / 2, ch = kH / 2;
  for (int row = 0; row < ch; ++row) {
    for (int col = 0; col < cw; ++col) {
      bool even = row % 2 == 0;
      planes.u[row * cw + col] = even ? (col == cw - 1 ? 128 : 200) : 60;
      planes.v[row * cw + col] = even ? (col == cw - 1 ? 230 : 60) : 200;
    }
  }
  CCYuvNode* node = AddNode("stripes");
  Rgba evenColour = Convert(128, 200, 60), oddColour = Convert(128, 60, 200),
       edgeColour = Convert(128, 128, 230);
  for (Conversion path : kPaths) {
    SCOPED_TRACE(Name(path));
    CCYuvNode::setConversion(path);
    DeliverFromThread("stripes", planes);
    Step();
    ASSERT_TRUE(node->hasPackedFrame());
    int wrong = 0;
    for (int r = 0; r < kH; ++r) {
      bool even = (r / 2) % 2 == 0;
      for (int c : {0, 1, 37, kW / 2, kW - 4}) {
        Rgba want = even ? evenColour : oddColour;
        if (!Near(Picture(c, r), want, 4) && ++wrong < 10)
          ADD_FAILURE() << "row " << r << " col " << c << " " << Show(Picture(c, r)) << " want "
                        << Show(want);
      }
      if (even && !Near(Picture(kW - 1, r), edgeColour, 4) && ++wrong < 10)
        ADD_FAILURE() << "row " << r << " last col " << Show(Picture(kW - 1, r)) << " want "
                      << Show(edgeColour);
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(YuvNodeTest, ScaledPictureStaysSmoothAndTranslucentNodeBlends) {
  // A half-size frame of one-pixel columns, black and white, is stretched over
  // the node twice as big: sampled linearly, most pixels are between the two.
  Planes columns(kW / 2, kH / 2);
  for (int r = 0; r < columns.h; ++r)
    for (int c = 0; c < columns.w; ++c) columns.y[static_cast<size_t>(r) * columns.w + c] = c % 2 ? 255 : 0;
  Planes grey(kW, kH);
  std::fill(grey.y.begin(), grey.y.end(), 200);
  CCYuvNode* node = AddNode("scaled");
  for (Conversion path : kPaths) {
    SCOPED_TRACE(Name(path));
    CCYuvNode::setConversion(path);
    node->setOpacity(255);
    DeliverFromThread("scaled", columns);
    Step();
    ASSERT_TRUE(node->hasPackedFrame());
    int between = 0;
    for (int c = 20; c < 120; ++c) {
      int level = Picture(c, kH / 2)[0];
      between += level > 20 && level < 235;
    }
    EXPECT_GE(between, 60) << "of 100 pixels in a row";

    // Half opacity over a red background: half the picture, half the red.
    director_->setClearColor(Color4F(1, 0, 0, 1));
    node->setOpacity(128);
    DeliverFromThread("scaled", grey);
    Step();
    EXPECT_TRUE(Near(Picture(kW / 2, kH / 2), {228, 100, 100, 255}, 4)) << Show(Picture(kW / 2, kH / 2));
    director_->setClearColor(Color4F(0, 0, 0, 1));
  }
}

// Draws a node into a render texture in every frame, before the texture is shown.
class PaintInto : public Node {
 public:
  static PaintInto* create(RenderTexture* target, Node* node) {
    auto* painter = new PaintInto();
    painter->autorelease();
    painter->target_ = target;
    painter->node_ = node;
    painter->addChild(node);  // kept alive; drawn only here
    node->setVisible(false);
    return painter;
  }
  void visit(Renderer* renderer, const Mat4&, uint32_t) override {
    target_->beginWithClear(0, 0, 0, 1, 0, 0);
    node_->setVisible(true);
    node_->visit(renderer, Mat4::IDENTITY, 0);  // texture pixels as coordinates
    node_->setVisible(false);
    target_->end();
  }

 private:
  RenderTexture* target_ = nullptr;
  Node* node_ = nullptr;
};

TEST_F(YuvNodeTest, PictureLandsWhereTheNodeIsWhereverItIsDrawn) {
  // Grey levels that differ from one pixel to the next in both directions.
  Planes pattern(kW, kH);
  auto level = [](int col, int row) { return 20 + (col * 7 + row * 13) % 200; };
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) pattern.y[static_cast<size_t>(r) * kW + c] = static_cast<uint8_t>(level(c, r));
  // What view pixel (x, row from the top) shows of a picture whose top-left
  // pixel is at view pixel (left, top): its own level or the black background.
  auto want = [&](int x, int row, int left, int top) -> Rgba {
    int c = x - left, r = row - top;
    if (c < 0 || c >= kW || r < 0 || r >= kH) return {0, 0, 0, 255};
    int l = level(c, r);
    return {l, l, l, 255};
  };
  auto check = [&](int left, int top) {
    int wrong = 0;
    for (int row = 0; row < kH; row += 7)
      for (int x = 0; x < kW; x += 5)
        if (!Near(Picture(x, row), want(x, row, left, top), 2) && ++wrong < 5)
          ADD_FAILURE() << x << "," << row << " " << Show(Picture(x, row)) << " want "
                        << Show(want(x, row, left, top));
    return wrong;
  };
  CCYuvNode* node = AddNode("pattern");
  for (Conversion path : kPaths) {
    SCOPED_TRACE(Name(path));
    CCYuvNode::setConversion(path);
    // On the stage: whole, cut by the left and bottom edges, cut by the right and top edges.
    const struct {
      float x, y;
    } places[] = {{0, 0}, {-37, -23}, {50, 41}};
    for (auto& place : places) {
      SCOPED_TRACE(std::to_string(place.x) + "," + std::to_string(place.y));
      node->setPosition(place.x, place.y);
      unsigned blits = node->getBlitCount();
      DeliverFromThread("pattern", pattern);
      Step();
      ASSERT_TRUE(node->hasPackedFrame());
      EXPECT_EQ(check(static_cast<int>(place.x), static_cast<int>(-place.y)), 0);
      EXPECT_EQ(node->getBlitCount(), blits + (path == Conversion::kCpu ? 1 : 0));
    }
  }

  // Inside a render texture half the view's size, shown centred on the stage:
  // the texture holds the picture's bottom-left quarter.
  node->removeFromParent();
  RenderTexture* target = RenderTexture::create(kW / 2, kH / 2, Texture2D::PixelFormat::RGBA8888, 0);
  ASSERT_NE(target, nullptr);
  CCYuvNode* painted = CCYuvNode::create("pattern", placeholder_);
  ASSERT_NE(painted, nullptr);
  painted->setAnchorPoint(Vec2(0, 0));
  scene_->addChild(PaintInto::create(target, painted), 0);
  target->setPosition(kW / 2, kH / 2);
  scene_->addChild(target, 1);
  for (Conversion path : kPaths) {
    SCOPED_TRACE(std::string("render texture, ") + Name(path));
    CCYuvNode::setConversion(path);
    DeliverFromThread("pattern", pattern);
    Step();
    ASSERT_TRUE(painted->hasPackedFrame());
    int wrong = 0;
    for (int row = kH / 4; row < kH * 3 / 4; row += 7) {
      for (int x = kW / 4; x < kW * 3 / 4; x += 5) {
        // Texture pixel (x - kW/4) from the left, (row - kH/4) from the top;
        // the quarter starts kH/2 rows down the picture.
        Rgba w = want(x - kW / 4, row - kH / 4 + kH / 2, 0, 0);
        if (!Near(Picture(x, row), w, 2) && ++wrong < 5)
          ADD_FAILURE() << x << "," << row << " " << Show(Picture(x, row)) << " want " << Show(w);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(YuvNodeTest, PlaceholderShowsUntilItsStreamDelivers) {
  CCYuvNode* node = AddNode("nobody");
  EXPECT_TRUE(node->hasVedioFrame());  // nothing asked yet
  Step();
  EXPECT_TRUE(ShowsPlaceholder()) << Show(Picture(10, 10));
  EXPECT_FALSE(node->hasVedioFrame());

  // A known stream shows its frame; the same id keeps it.
  Planes grey(kW, kH);
  std::fill(grey.y.begin(), grey.y.end(), 90);
  DeliverFromThread("pupil", grey);
  node->setID("pupil");
  Step();
  EXPECT_TRUE(Near(Picture(10, 10), {90, 90, 90, 255}, 2)) << Show(Picture(10, 10));
  EXPECT_TRUE(node->hasVedioFrame());
  node->setID("pupil");
  Step();  // no new frame came: the packed one still shows
  EXPECT_TRUE(Near(Picture(10, 10), {90, 90, 90, 255}, 2)) << Show(Picture(10, 10));

  // Another id: the placeholder until that stream delivers.
  node->setID("latecomer");
  Step();
  EXPECT_TRUE(ShowsPlaceholder()) << Show(Picture(10, 10));
  Planes light(kW, kH);
  std::fill(light.y.begin(), light.y.end(), 200);
  DeliverFromThread("latecomer", light);
  Step();
  EXPECT_TRUE(Near(Picture(10, 10), {200, 200, 200, 255}, 2)) << Show(Picture(10, 10));

  // The stream goes away: the placeholder comes back.
  std::thread([] { tovel_rtc::IVideoMgr::current()->RenderFrame("latecomer", nullptr); }).join();
  Step();
  EXPECT_TRUE(ShowsPlaceholder()) << Show(Picture(10, 10));
  EXPECT_FALSE(node->hasVedioFrame());
}

TEST_F(YuvNodeTest, FramesPushedByLuaAreExactlyWhatShows) {
  CCYuvNode* node = AddNode("pushed");
  Planes managed(kW, kH);
  std::fill(managed.y.begin(), managed.y.end(), 30);
  DeliverFromThread("pushed", managed);  // never taken in this mode
  node->renderByLua(true);
  EXPECT_TRUE(node->hasVedioFrame());
  Step();
  EXPECT_TRUE(ShowsPlaceholder()) << Show(Picture(10, 10));
  for (int level : {60, 160}) {
    Planes own(kW, kH);
    std::fill(own.y.begin(), own.y.end(), level);
    cricket::VideoFrame frame = own.Frame();
    node->updateYUV(&frame);
    Step();
    EXPECT_TRUE(Near(Picture(10, 10), {level, level, level, 255}, 2)) << level << " " << Show(Picture(10, 10));
  }
  node->updateYUV(nullptr);
  Step();
  EXPECT_TRUE(ShowsPlaceholder()) << Show(Picture(10, 10));
}

TEST_F(YuvNodeTest, TexturesFollowTheFrameSize) {
  CCYuvNode* node = AddNode("sizes");
  node->renderByLua(true);
  Planes vga(640, 480);
  cricket::VideoFrame frame = vga.Frame();
  for (Conversion path : kPaths) {
    SCOPED_TRACE(Name(path));
    CCYuvNode::setConversion(path);
    node->updateYUV(&frame);
    EXPECT_EQ(node->getPackedBytes(), 460800u);
    // The shader's three planes at their own sizes, or one RGBA picture.
    struct Side {
      Texture2D* texture;
      int w, h;
    };
    std::vector<Side> sides;
    if (path == Conversion::kShader)
      sides = {{node->getPlaneTexture(0), 640, 480},
               {node->getPlaneTexture(1), 320, 240},
               {node->getPlaneTexture(2), 320, 240}};
    else
      sides = {{node->getRgbaTexture(), 640, 480}};
    for (auto& side : sides) {
      EXPECT_EQ(side.texture->getPixelsWide(), side.w);
      EXPECT_EQ(side.texture->getPixelsHigh(), side.h);
    }
    // The quad shows the picture whole.
    EXPECT_FLOAT_EQ(node->getQuad().tl.texCoords.v, 0.0f);
    EXPECT_FLOAT_EQ(node->getQuad().bl.texCoords.v, 1.0f);
    EXPECT_FLOAT_EQ(node->getQuad().br.texCoords.u, 1.0f);
    // Same size: the same textures, their pixels replaced once each.
    std::vector<GLuint> names;
    std::vector<unsigned> uploads;
    for (auto& side : sides) {
      names.push_back(side.texture->getName());
      uploads.push_back(side.texture->getUploadCount());
    }
    node->updateYUV(&frame);
    for (size_t i = 0; i < sides.size(); ++i) {
      EXPECT_EQ(sides[i].texture->getName(), names[i]) << i;
      EXPECT_EQ(sides[i].texture->getUploadCount(), uploads[i] + 1) << i;
    }
    Planes small(160, 120);
    cricket::VideoFrame smallFrame = small.Frame();
    node->updateYUV(&smallFrame);
    EXPECT_EQ(node->getPackedBytes(), 160u * 120 * 3 / 2);

    // Frames of any size: odd sides lose their last row or column, frames that
    // cannot become a texture are refused and the last picture stays.
    struct {
      int w, h;
      size_t bytes;
    } cases[] = {{3, 3, 6}, {161, 121, 160u * 120 * 3 / 2}, {1, 1, 0}, {9000, 4, 0}, {2, 9000, 0}};
    for (auto& c : cases) {
      node->updateYUV(&smallFrame);
      Planes odd(c.w, c.h);
      cricket::VideoFrame f = odd.Frame();
      node->updateYUV(&f);
      EXPECT_EQ(node->getPackedBytes(), c.bytes ? c.bytes : 160u * 120 * 3 / 2) << c.w << "x" << c.h;
    }
    Step();
  }
}

class YuvNodeLuaTest : public YuvNodeTest {
 protected:
  void SetUp() override {
    YuvNodeTest::SetUp();
    stack_ = LuaStack::create();
    stack_->retain();
    L_ = stack_->getLuaState();
    tovel_cocos::register_yuv_node_lua(L_);
    lua_pushstring(L_, placeholder_.c_str());
    lua_setglobal(L_, "g_image");
  }
  void TearDown() override {
    stack_->release();
    YuvNodeTest::TearDown();
  }
  std::string Run(const std::string& code) {
    if (luaL_loadstring(L_, code.c_str()) || lua_pcall(L_, 0, 0, 0)) {
      std::string error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?";
      lua_pop(L_, 1);
      return error;
    }
    return "";
  }
  std::string Eval(const std::string& expression) {
    EXPECT_EQ(Run("g_r = tostring(" + expression + ")"), "") << expression;
    lua_getglobal(L_, "g_r");
    std::string r = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
    lua_pop(L_, 1);
    return r;
  }
  LuaStack* stack_ = nullptr;
  lua_State* L_ = nullptr;
};

TEST_F(YuvNodeLuaTest, ScriptsCreateAndDriveNodes) {
  EXPECT_EQ(Run("g_node, g_file = CCYuvNode:create('s1', g_image)"), "");
  EXPECT_EQ(Eval("tolua.type(g_node)"), "CCYuvNode");
  EXPECT_EQ(Eval("g_file == g_image"), "true");
  EXPECT_EQ(Eval("g_node:getID()"), "s1");
  EXPECT_EQ(Eval("g_node:setID('s2')"), "s2");
  EXPECT_EQ(Eval("g_node:setID(nil)"), "");
  EXPECT_EQ(Eval("g_node:getID()"), "");
  EXPECT_EQ(Run("g_node:renderByLua(true)"), "");
  EXPECT_EQ(Eval("g_node:hasVedioFrame()"), "true");
  EXPECT_EQ(Run("g_node:updateYUV(nil)"), "");
  // Sprite and node methods reach it through its bases.
  EXPECT_EQ(Run("g_node:setPosition(5, 6); g_node:setFlippedY(false)"), "");
  EXPECT_EQ(Eval("select(2, g_node:getPosition())"), "6");
  EXPECT_EQ(Run("g_bad, g_badfile = CCYuvNode:create('s1', 'no such image.png')"), "");
  EXPECT_EQ(Eval("g_bad"), "nil");
  EXPECT_EQ(Eval("g_badfile"), "no such image.png");
}

TEST_F(YuvNodeLuaTest, WrongArgumentsRaiseTheBindingsErrors) {
  Run("g_node = CCYuvNode:create('s', g_image)");
  struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"CCYuvNode:create('s')", "error in function 'create'."},
      {"CCYuvNode:create({}, g_image)", "error in function 'create'."},
      {"g_node:setID()", "error in function 'setID'."},
      {"g_node:setID('a', 'b')", "error in function 'setID'."},
      {"g_node:renderByLua(1)", "error in function 'renderByLua'."},
      {"g_node:updateYUV('frame')", "error in function 'updateYUV'."},
      {"g_node:getID(1)", "error in function 'getID'."},
      {"g_node.hasVedioFrame(nil)", "invalid 'self' in function 'hasVedioFrame'"},
  };
  for (auto& c : cases) {
    std::string error = Run(c.code);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.code << " -> " << error;
  }
  // A node destroyed while Lua holds it.
  Run("g_lost = CCYuvNode:create('s', g_image)");
  PoolManager::getInstance()->clear();
  std::string error = Run("g_lost:getID()");
  EXPECT_NE(error.find("invalid 'self' in function 'getID'"), std::string::npos) << error;
}

}  // namespace
