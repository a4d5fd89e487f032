// SWF movies on the stage under Xvfb, pixels read back: the node's geometry,
// shapes, holes and bitmap fills through the GL render handler, both load
// modes, the asynchronous load and its reference, the Lua module and class,
// frames, repeat, and a real mouse click on a button reaching a Lua handler.
// Every movie is written by the tests' own SWF writer.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "CCLuaEngine.h"
#include "CCLuaStack.h"
#include "tolua++.h"
#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"
#include "gameswf/swf_writer.h"
#include "gl_test_support.h"
#include "test_dirs.h"
#include "tovel_cocos/render_handler_ogles.h"
#include "tovel_cocos/swf_node.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;
using cocos_test::Near;
using cocos_test::Rgba;
using cocos_test::Show;
using tovel_cocos::CCSWFNode;
namespace sw = swftest;

namespace {

const sw::color kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

sw::bytes Square(int id, sw::color c, int x0, int y0, int x1, int y1) {
  sw::shape_builder s;
  s.rect(s.add_fill({0, c}), x0, y0, x1, y1);
  return s.define(32, id);
}

// View 600x450 with the node centred: the 550x400 movie spans GL x 25..575,
// y 25..425 (GL origin bottom left), so movie pixel (x, y) is GL (25 + x, 425 - y).
class SwfNodeTest : public cocos_test::GLViewFixture {
 protected:
  void SetUp() override {
    SetUpView(600, 450);
    gameswf::player::set_create_load_flag(0);
  }
  void TearDown() override {
    gameswf::player::set_create_load_flag(0);
    cocos_test::GLViewFixture::TearDown();
  }
  std::string Write(const std::string& name, const sw::bytes& swf) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()),
                                                static_cast<std::streamsize>(swf.size()));
    return path;
  }
  CCSWFNode* Show(const std::string& path) {
    CCSWFNode* node = CCSWFNode::create(path.c_str(), false, 0);
    if (!node) return nullptr;
    node->setPosition(300, 225);
    scene_->addChild(node);
    Step();
    return node;
  }
  Rgba Movie(int x, int y) const { return probe_->At(25 + x, 425 - y); }

  cocos_test::TempDir dir_;
};

TEST_F(SwfNodeTest, MovieShowsAtItsPixelSizeTopEdgeUpWithHolesOpen) {
  // A red square at the top left, a green ring with a square hole, a blue
  // square at the bottom right.
  sw::shape_builder ring;
  int f = ring.add_fill({0, kGreen});
  ring.rect(f, 2000, 2000, 6000, 6000);
  ring.rect(f, 3000, 3000, 5000, 5000);
  std::string path = Write("stage.swf", sw::movie({Square(1, kRed, 0, 0, 1000, 1000), ring.define(2, 2),
                                                   Square(3, kBlue, 10000, 7000, 11000, 8000),
                                                   sw::place_object2(sw::place(1).at_depth(1)),
                                                   sw::place_object2(sw::place(2).at_depth(2)),
                                                   sw::place_object2(sw::place(3).at_depth(3)), sw::show_frame(),
                                                   sw::end_tag()}));
  CCSWFNode* node = Show(path);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->getContentSize(), Size(11000, 8000));
  EXPECT_FLOAT_EQ(node->getScaleX(), 0.05f);
  EXPECT_FLOAT_EQ(node->getScaleY(), -0.05f);
  EXPECT_EQ(node->getAnchorPoint(), Vec2(0.5f, 0.5f));
  EXPECT_EQ(node->getWidth(), 550);
  EXPECT_EQ(node->getHeight(), 400);
  EXPECT_FALSE(node->isPlaying());  // loaded, not started
  struct Cell {
    int x, y;
    Rgba want;
  } cells[] = {
      {2, 2, {255, 0, 0, 255}},      {47, 47, {255, 0, 0, 255}},    {53, 53, {0, 0, 0, 255}},
      {105, 105, {0, 255, 0, 255}},  {200, 200, {0, 0, 0, 255}},    {290, 290, {0, 255, 0, 255}},
      {547, 397, {0, 0, 255, 255}},  {505, 355, {0, 0, 255, 255}},  {300, 380, {0, 0, 0, 255}},
  };
  for (const Cell& c : cells)
    EXPECT_TRUE(Near(Movie(c.x, c.y), c.want, 8)) << c.x << "," << c.y << " " << cocos_test::Show(Movie(c.x, c.y));
  // Outside the node's box the stage stays as it was.
  EXPECT_TRUE(Near(probe_->At(10, 440), {0, 0, 0, 255}, 8));
  EXPECT_TRUE(Near(probe_->At(590, 10), {0, 0, 0, 255}, 8));
}

TEST_F(SwfNodeTest, CurvesOfAScaledUpNodeStayWithinAFractionOfAPixel) {
  // A 40x40 px movie with a circle of 10 px radius, shown 9 times its size: a
  // 180 px circle on the stage at (120..480, 45..405) from the top left.
  sw::shape_builder circle;
  circle.circle(circle.add_fill({0, kGreen}), 400, 400, 200);
  std::string path = Write("circle.swf", sw::movie({circle.define(22, 1), sw::place_object2(sw::place(1)),
                                                    sw::show_frame(), sw::end_tag()},
                                                   40, 40));
  CCSWFNode* node = Show(path);
  ASSERT_NE(node, nullptr);
  node->setScale(9);
  Step();
  auto at = [&](int x, int y) { return probe_->At(x, 449 - y); };
  auto green = [&](int x, int y) { return Near(at(x, y), {0, 255, 0, 255}, 8); };
  auto black = [&](int x, int y) { return Near(at(x, y), {0, 0, 0, 255}, 8); };
  sw::outline_check c = sw::check_outline(circle.paths[0], 9.0 / 20, 120, 45, 600, 450, 0.75, green, black);
  EXPECT_EQ(c.wrong, 0) << c.first_wrong;
  EXPECT_GT(c.judged, 600 * 450 - 3000);
}

// ffmpeg's MJPEG movie (each frame's bitmap freed and defined again, a frame count
// of 0) played by the node: every frame on the stage is ffmpeg's decode of it.
TEST_F(SwfNodeTest, FfmpegMjpegMovieShowsEachFrameAsFfmpegDecodesIt) {
  const int w = 160, h = 120;
  const std::string path = dir_.path() + "/mjpeg.swf", ref_path = dir_.path() + "/mjpeg.rgb";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -t 1 -c:v mjpeg -q:v 3 -f swf '" +
                         path + "'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + path +
                         "' -sws_flags bicubic+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 '" + ref_path +
                         "'")
                            .c_str()),
            0);
  std::ifstream in(ref_path, std::ios::binary);
  std::vector<uint8_t> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frame_bytes = size_t{w} * h * 3;
  ASSERT_EQ(ref.size(), frame_bytes * 10);
  CCSWFNode* node = Show(path);
  ASSERT_NE(node, nullptr);
  // Only the test's own steps move the movie on: the director's frames carry the real time
  // between them, which on a loaded machine is more than a movie frame.
  node->unscheduleUpdate();
  node->runAction();
  int matched = 0;
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    if (f > 0) node->update(0.1f);
    Step();
    ASSERT_EQ(node->getRoot()->get_current_frame(), f);
    // The movie's pixel (x, y) stands at GL (220 + x, 284 - y) (rows 165..284); its inner part.
    double sum = 0;
    size_t n = 0;
    for (int y = 2; y < h - 2; ++y)
      for (int x = 2; x < w - 2; ++x) {
        Rgba got = probe_->At(220 + x, 284 - y);
        const uint8_t* want = &ref[f * frame_bytes + (static_cast<size_t>(y) * w + x) * 3];
        for (int c = 0; c < 3; ++c) sum += (got[c] - want[c]) * double(got[c] - want[c]);
        n += 3;
      }
    double psnr = 10 * std::log10(255.0 * 255.0 * n / std::max(sum, 1.0));
    EXPECT_GT(psnr, 30) << "frame " << f;
    matched += psnr > 30;
  }
  EXPECT_EQ(matched, 10);
}

// A mask on the GL stage: a circle clips the red square under it (the circle
// itself never shows), a green square above the clip depth is not clipped, and a
// linear gradient draws its stops; the next frame draws the same.
TEST_F(SwfNodeTest, MasksClipAndGradientsDrawOnTheStage) {
  sw::shape_builder circle, gradient;
  circle.circle(circle.add_fill({0, kBlue}), 5500, 4000, 2000);
  sw::shape_builder::fill g;
  g.kind = 0x10;
  g.gradient_sx = g.gradient_sy = 4000 / 32768.0;  // 200 px wide
  g.bitmap_tx = 3000;
  g.bitmap_ty = 7000;
  g.stops = {{0, kRed}, {255, kBlue}};
  gradient.rect(gradient.add_fill(g), 1000, 6000, 5000, 8000);
  std::string path = Write("mask.swf", sw::movie({circle.define(32, 1), Square(2, kRed, 0, 0, 11000, 5000),
                                                  Square(3, kGreen, 0, 0, 1000, 1000), gradient.define(32, 4),
                                                  sw::place_object2(sw::place(1).at_depth(1).clipping(2)),
                                                  sw::place_object2(sw::place(2).at_depth(2)),
                                                  sw::place_object2(sw::place(3).at_depth(3)),
                                                  sw::place_object2(sw::place(4).at_depth(4)), sw::show_frame(),
                                                  sw::end_tag()}));
  CCSWFNode* node = Show(path);
  ASSERT_NE(node, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    struct Cell {
      int x, y;
      Rgba want;
    } cells[] = {
        {275, 200, {255, 0, 0, 255}},  // inside the circle: the red square
        {275, 280, {0, 0, 0, 255}},    // inside the circle, below the red square: nothing
        {150, 200, {0, 0, 0, 255}},    // on the red square, outside the circle
        {25, 25, {0, 255, 0, 255}},    // above the clip depth
        {52, 350, {255, 0, 0, 255}},   // the gradient's first stop
        {248, 350, {0, 0, 255, 255}},  // its last
    };
    for (const Cell& c : cells)
      EXPECT_TRUE(Near(Movie(c.x, c.y), c.want, 24)) << c.x << "," << c.y << " " << cocos_test::Show(Movie(c.x, c.y));
    Rgba mid = Movie(150, 350);
    EXPECT_NEAR(mid[0], 128, 24);
    EXPECT_NEAR(mid[2], 128, 24);
    Step();
  }
}

// Bitmap fills (clipped, repeated, lossless with alpha, JPEG) and translucent
// colours over a white layer: premultiplied blending gives (255, 127, 127) for
// half-transparent red; the same pixels whichever way the movie was loaded.
TEST_F(SwfNodeTest, BitmapFillsBlendPremultipliedInBothLoadModes) {
  auto* white = LayerColor::create(Color4B(255, 255, 255, 255), 600, 450);
  scene_->addChild(white, -1);
  std::vector<sw::color> quad = {kRed, kGreen, kBlue, {0, 0, 0}};
  std::vector<sw::color> half = {{128, 0, 0, 128}};  // premultiplied, as lossless data with alpha is
  std::vector<sw::color> grey(16 * 16, sw::color{200, 200, 200});
  sw::shape_builder clipped, repeated, translucent, alpha_bitmap, jpeg;
  // The 2x2 bitmap at 50 px a texel; cells sit near texel centres, where linear filtering mixes little.
  clipped.rect(clipped.add_fill({0x41, {}, 1, 1000}), 0, 0, 2400, 2400);           // 20 px past the bitmap
  repeated.rect(repeated.add_fill({0x40, {}, 1, 1000}), 3000, 0, 5000, 1000);      // texels 3 and 4 of the row
  translucent.rect(translucent.add_fill({0, {255, 0, 0, 128}}), 5500, 0, 6500, 1000);
  alpha_bitmap.rect(alpha_bitmap.add_fill({0x41, {}, 4, 1000}), 7000, 0, 8000, 1000);
  jpeg.rect(jpeg.add_fill({0x41, {}, 5, 20}), 8400, 0, 8720, 320);
  std::vector<sw::bytes> tags = {sw::lossless(20, 1, 5, 2, 2, quad), sw::lossless(36, 4, 5, 1, 1, half),
                                 sw::define_bits_jpeg2(5, sw::jpeg_encode(16, 16, grey)),
                                 clipped.define(32, 10), repeated.define(32, 11), translucent.define(32, 12),
                                 alpha_bitmap.define(32, 13), jpeg.define(32, 14)};
  for (int i = 0; i < 5; ++i) tags.push_back(sw::place_object2(sw::place(10 + i).at_depth(i + 1)));
  tags.push_back(sw::show_frame());
  tags.push_back(sw::end_tag());
  std::string path = Write("bitmaps.swf", sw::movie(tags, 550, 400, 1, 24, true));

  std::vector<uint8_t> first;
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    gameswf::player::set_create_load_flag(flag);
    CCSWFNode* node = Show(path);
    ASSERT_NE(node, nullptr);
    struct Cell {
      int x, y;
      Rgba want;
    } cells[] = {
        {24, 24, {255, 0, 0, 255}},      {74, 24, {0, 255, 0, 255}},    {24, 74, {0, 0, 255, 255}},
        {115, 115, {0, 0, 0, 255}},      {115, 24, {0, 255, 0, 255}},   {174, 24, {0, 255, 0, 255}},
        {224, 24, {255, 0, 0, 255}},     {300, 25, {255, 127, 127, 255}}, {375, 25, {255, 127, 127, 255}},
        {428, 8, {200, 200, 200, 255}},  {450, 100, {255, 255, 255, 255}},
    };
    for (const Cell& c : cells)
      EXPECT_TRUE(Near(Movie(c.x, c.y), c.want, 16)) << c.x << "," << c.y << " " << cocos_test::Show(Movie(c.x, c.y));
    if (flag == 0) first = probe_->pixels;
    else EXPECT_TRUE(first == probe_->pixels) << "deferred decoding draws other pixels";
    node->removeFromParent();
  }
}

// Inside a draw pass: an additive bitmap fill adds its colour to what is
// below, and the node's premultiplied blend is back afterwards in GL and in
// the engine's cache, so a translucent fill drawn next still blends right.
class HandlerPass : public Node {
 public:
  static HandlerPass* create() {
    auto* n = new HandlerPass();
    n->autorelease();
    return n;
  }
  void draw(Renderer* renderer, const Mat4&, uint32_t) override {
    command_.init(0);
    command_.func = [this] { Run(); };
    renderer->addCommand(&command_);
  }
  void Run() {
    GL::blendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gameswf::image::rgba im;
    im.m_type = gameswf::image::id_image::RGBA;
    im.m_width = im.m_height = 1;
    im.m_pitch = 4;
    im.m_data = {255, 0, 0, 255};
    std::unique_ptr<gameswf::bitmap_info> bitmap(handler.create_bitmap_rgba(&im));
    // Projection: view pixels (600x450) to clip space.
    const float projection[16] = {2.0f / 600, 0, 0, 0, 0, 2.0f / 450, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};
    handler.begin_display(projection, 0, 0, 600, 450, 1, 0, 600, 0, 450);
    auto quad = [](float x0, float y0, float x1, float y1) {
      return std::vector<float>{x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
    };
    // Blue under everything on the left half.
    handler.set_color_transform(gameswf::cxform());
    handler.set_fill_color(0, gameswf::rgba{0, 0, 255, 255});
    auto left = quad(0, 0, 300, 450);
    handler.draw_triangles(left.data(), 6);
    gameswf::cxform add;
    add.m_[0][1] = 40;  // an add term: the additive path
    handler.set_color_transform(add);
    gameswf::matrix m;
    handler.set_fill_bitmap(0, bitmap.get(), m, 1, 0);
    auto box = quad(0, 0, 100, 100);
    handler.draw_triangles(box.data(), 6);
    GL::currentBlendFunc(&cachedSrc, &cachedDst);
    glGetIntegerv(GL_BLEND_SRC_RGB, &glSrc);
    glGetIntegerv(GL_BLEND_DST_RGB, &glDst);
    handler.set_color_transform(gameswf::cxform());
    handler.set_fill_color(0, gameswf::rgba{255, 255, 255, 128});
    auto second = quad(150, 0, 250, 100);
    handler.draw_triangles(second.data(), 6);
    // Lines: 20 twips under the identity is one pixel; 100 twips scaled by 2 is ten.
    handler.set_line_color(gameswf::rgba{0, 255, 0, 255});
    handler.set_line_width(20);
    std::vector<float> line = {400, 10, 500, 10};
    handler.draw_line_strip(line.data(), 2);
    widths.push_back(handler.last_line_width());
    gameswf::matrix twice;
    twice.m_[0][0] = twice.m_[1][1] = 2;
    handler.set_matrix(twice);
    handler.set_line_width(100);
    handler.draw_line_strip(line.data(), 2);
    widths.push_back(handler.last_line_width());
    handler.set_matrix(gameswf::matrix());
    handler.end_display();
  }
  gameswf::render_handler_ogles handler;
  GLenum cachedSrc = 0, cachedDst = 0;
  GLint glSrc = 0, glDst = 0;
  std::vector<int> widths;

 private:
  CustomCommand command_;
};

TEST_F(SwfNodeTest, AdditiveBitmapFillGivesTheNodeBlendBackThroughTheCache) {
  auto* pass = HandlerPass::create();
  scene_->addChild(pass);
  Step();
  EXPECT_EQ(pass->cachedSrc, static_cast<GLenum>(GL_ONE));
  EXPECT_EQ(pass->cachedDst, static_cast<GLenum>(GL_ONE_MINUS_SRC_ALPHA));
  EXPECT_EQ(pass->glSrc, GL_ONE);
  EXPECT_EQ(pass->glDst, GL_ONE_MINUS_SRC_ALPHA);
  // The red bitmap added to the blue below: magenta.
  EXPECT_TRUE(Near(probe_->At(50, 50), {255, 0, 255, 255}, 8)) << cocos_test::Show(probe_->At(50, 50));
  // Half-white premultiplied over blue: (128, 128, 255).
  EXPECT_TRUE(Near(probe_->At(200, 50), {128, 128, 255, 255}, 8)) << cocos_test::Show(probe_->At(200, 50));
  EXPECT_EQ(pass->widths, (std::vector<int>{1, 10}));
}

TEST(SwfRenderArithmetic, UniformsAlignmentsAndVisibility) {
  using H = gameswf::render_handler_ogles;
  float c[4];
  H::premultiplied(gameswf::rgba{255, 0, 0, 128}, c);
  EXPECT_NEAR(c[0], 0.50196f, 1e-4);
  EXPECT_NEAR(c[3], 0.50196f, 1e-4);
  EXPECT_EQ(c[1], 0.0f);
  gameswf::matrix m;
  m.m_[0][0] = 2, m.m_[0][1] = 3, m.m_[0][2] = 100, m.m_[1][0] = 4, m.m_[1][1] = 5, m.m_[1][2] = 200;
  float mvp[16];
  H::mvp_of(m, mvp);
  const float want[16] = {2, 4, 0, 0, 3, 5, 0, 0, 0, 0, 1, 0, 100, 200, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mvp[i], want[i]) << i;
  struct {
    int pitch, alignment;
  } rows[] = {{9, 1}, {12, 4}, {16, 8}, {6, 2}, {1, 1}};
  for (auto r : rows) EXPECT_EQ(H::unpack_alignment(r.pitch), r.alignment) << r.pitch;
  gameswf::cxform wild;
  wild.m_[0][0] = 3, wild.m_[1][0] = -1, wild.m_[2][1] = 900, wild.m_[3][1] = -900;
  gameswf::cxform k = H::clamped(wild);
  EXPECT_EQ(k.m_[0][0], 1.0f);
  EXPECT_EQ(k.m_[1][0], 0.0f);
  EXPECT_EQ(k.m_[2][1], 255.0f);
  EXPECT_EQ(k.m_[3][1], -255.0f);

  H handler;  // no GL context: builds nothing, answers geometry
  handler.begin_display(nullptr, 0, 0, 0, 0, 1, 0, 11000, 0, 8000);
  struct {
    gameswf::rect r;
    bool visible;
  } boxes[] = {{{-500, -1, 0, 100}, false},
               {{0, 100, -300, -1}, false},
               {{11000, 12000, 0, 10}, true},  // touches the right edge
               {{-10, 0, 8000, 9000}, true},   // touches the bottom-left corner
               {{11001, 12000, 0, 10}, false}};
  for (auto& b : boxes) EXPECT_EQ(handler.is_visible(b.r), b.visible) << b.r.m_x_min << "," << b.r.m_y_min;
}

TEST_F(SwfNodeTest, PathsThatCannotBeLoadedGiveNoNodeOrNoMovie) {
  EXPECT_EQ(CCSWFNode::create(nullptr, false, 0), nullptr);
  EXPECT_EQ(CCSWFNode::create("", false, 0), nullptr);
  EXPECT_EQ(CCSWFNode::create((dir_.path() + "/missing.swf").c_str(), true, 0), nullptr);
  // A file that is there but is no movie: the node exists with nothing loaded.
  std::string junk = Write("junk.swf", sw::bytes{'n', 'o', 't', ' ', 'a', ' ', 's', 'w', 'f'});
  CCSWFNode* node = CCSWFNode::create(junk.c_str(), false, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->getRoot(), nullptr);
  EXPECT_EQ(node->getWidth(), 0);
  EXPECT_EQ(node->call_method_ex("f", {}), "");
  EXPECT_EQ(node->getVariable("x"), "");
  node->runAction();  // no movie: nothing to play, nothing breaks
  node->set_variable("x", "1");
}

// The asynchronous load keeps the node alive until its completion ran on the
// main thread, and gives the reference back when the queue is dropped.
TEST_F(SwfNodeTest, AsyncLoadHoldsTheNodeUntilItsCompletionRanOrWasDropped) {
  std::string path = Write("small.swf", sw::movie({Square(1, kRed, 0, 0, 1000, 1000), sw::show_frame(),
                                                   sw::end_tag()}, 120, 80));
  Scheduler* scheduler = director_->getScheduler();
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped);
    scheduler->removeAllFunctionsToBePerformedInCocosThread();
    CCSWFNode* node = CCSWFNode::create(path.c_str(), true, 0);
    ASSERT_NE(node, nullptr);
    node->retain();                          // the test's own look at the count
    PoolManager::getInstance()->clear();     // the script let go of it
    EXPECT_EQ(node->getReferenceCount(), 2u);  // the test's and the load's
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scheduler->pendingFunctionCount() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(scheduler->pendingFunctionCount(), 1u);
    EXPECT_EQ(node->getWidth(), 0);  // the movie reaches the node only through the queue
    if (dropped) scheduler->removeAllFunctionsToBePerformedInCocosThread();
    else scheduler->update(0);
    EXPECT_EQ(node->getReferenceCount(), 1u);
    EXPECT_EQ(node->getWidth(), dropped ? 0 : 120);
    node->release();
  }
}

// Touch routing: a touch on a button belongs to the movie; inside the box on
// nothing only with swallow-all; outside the box never; nothing while the node
// is not interactable. A node below that claims everything shows which.
std::vector<std::string> g_commands;

TEST_F(SwfNodeTest, TouchesOnButtonsAreTheMoviesAndTheRestFallThrough) {
  sw::as_assembler release;
  release.get_url("FSCommand:up", "");
  std::string path = Write("button.swf", sw::movie({Square(1, kGreen, 0, 0, 2000, 2000),
                                                    sw::define_button2(2, {{0x0F, 1, 1}}, {{0x0008, release.finish()}}),
                                                    sw::place_object2(sw::place(2).at(2000, 2000)), sw::show_frame(),
                                                    sw::end_tag()}));
  g_commands.clear();
  gameswf::register_fscommand_callback(
      [](gameswf::character*, const char* command, const char*) { g_commands.push_back(command); });
  auto* below = Node::create();
  below->setContentSize(Size(600, 450));
  scene_->addChild(below, -1);
  int belowBegan = 0;
  auto* listener = EventListenerTouchOneByOne::create();
  listener->setSwallowTouches(true);
  listener->onTouchBegan = [&](Touch*, Event*) { return ++belowBegan > 0; };
  below->getEventDispatcher()->addEventListenerWithSceneGraphPriority(listener, below);
  CCSWFNode* node = Show(path);
  ASSERT_NE(node, nullptr);
  GLView* view = director_->getOpenGLView();
  struct Row {
    const char* what;
    float x, y;  // view pixels from the top left; movie (x, y) is (25 + x, 25 + y)
    bool swallowAll, interactable, movieClaims;
    size_t commands;
  } rows[] = {
      {"on the button", 175, 175, false, true, true, 1},
      {"inside, on nothing", 425, 325, false, true, false, 0},
      {"inside, on nothing, swallow all", 425, 325, true, true, true, 0},
      {"outside the box, swallow all", 5, 5, true, true, false, 0},
      {"on the button, not interactable", 175, 175, false, false, false, 0},
  };
  intptr_t id = 3;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    node->setSwallowAll(r.swallowAll);
    node->setInteractable(r.interactable);
    belowBegan = 0;
    g_commands.clear();
    float x = r.x, y = r.y;
    view->handleTouchesBegin(1, &id, &x, &y);
    view->handleTouchesEnd(1, &id, &x, &y);
    EXPECT_EQ(belowBegan, r.movieClaims ? 0 : 1);
    EXPECT_EQ(g_commands.size(), r.commands);
  }
  gameswf::register_fscommand_callback(nullptr);
}

// ---- Lua --------------------------------------------------------------------

class SwfNodeLuaTest : public SwfNodeTest {
 protected:
  void SetUp() override {
    SwfNodeTest::SetUp();
    L_ = LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::register_gameswf_module(L_);
    ASSERT_EQ(Run("gameswf.registerCallback(function(name, cmd, args) g_cmd = cmd .. '|' .. args end, "
                  "function(err, line) end)"),
              "");
  }
  void TearDown() override {
    Run("g_node = nil; g_cmd = nil; g_done = nil; collectgarbage()");
    gameswf::register_log_callback(nullptr);
    gameswf::register_fscommand_callback(nullptr);
    SwfNodeTest::TearDown();
  }
  std::string Run(const std::string& code) {
    int top = lua_gettop(L_);
    std::string error;
    if (luaL_loadstring(L_, code.c_str()) || lua_pcall(L_, 0, 0, 0))
      error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?";
    lua_settop(L_, top);
    return error;
  }
  std::string Eval(const std::string& expression) {
    EXPECT_EQ(Run("g_r = tostring(" + expression + ")"), "") << expression;
    lua_getglobal(L_, "g_r");
    std::string r = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
    lua_pop(L_, 1);
    return r;
  }
  void SetPath(const std::string& path) {
    lua_pushstring(L_, path.c_str());
    lua_setglobal(L_, "g_path");
  }
  CCSWFNode* Global(const char* name) {
    lua_getglobal(L_, name);
    auto* node = static_cast<CCSWFNode*>(tolua_tousertype(L_, -1, nullptr));
    lua_pop(L_, 1);
    return node;
  }
  lua_State* L_ = nullptr;
  static inline std::thread::id g_test_thread;
};

TEST_F(SwfNodeLuaTest, AsyncCreateCompletesOnlyWhenTheMainQueueRuns) {
  SetPath(Write("stage.swf", sw::movie({Square(1, kRed, 0, 0, 1000, 1000), sw::show_frame(), sw::end_tag()})));
  ASSERT_EQ(Run("g_node = gameswf.asyn_createSWFNode(g_path, function() g_done = on_main_marker end)"), "");
  ASSERT_EQ(Run("g_node:retain()"), "");
  EXPECT_EQ(Eval("tolua.type(g_node)"), "CCSWFNode");
  EXPECT_EQ(Eval("g_node:getWidth()"), "0");
  Scheduler* scheduler = director_->getScheduler();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (scheduler->pendingFunctionCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Eval("g_done"), "nil");
  EXPECT_EQ(Eval("g_node:getWidth()"), "0");
  Run("on_main_marker = 'ran'");
  while (Eval("g_done") == "nil" && std::chrono::steady_clock::now() < deadline) scheduler->update(0);
  EXPECT_EQ(Eval("g_done"), "ran");
  EXPECT_EQ(Eval("g_node:getWidth()"), "550");
  EXPECT_EQ(Eval("g_node:getHeight()"), "400");
  EXPECT_EQ(Eval("g_node:getRepeat()"), "false");
  Run("g_node:release()");

  // Completion only with exactly two arguments; unknown paths give nil.
  Run("g_done = nil");
  ASSERT_EQ(Run("g_other = gameswf.asyn_createSWFNode(g_path, function() g_done = 1 end, 'extra')"), "");
  for (int i = 0; i < 200 && scheduler->pendingFunctionCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  scheduler->update(0);
  scheduler->update(0);
  EXPECT_EQ(Eval("g_done"), "nil");
  EXPECT_EQ(Eval("gameswf.asyn_createSWFNode(g_path .. '.missing')"), "nil");
  EXPECT_EQ(Eval("CCSWFNode:create(g_path .. '.missing', false)"), "nil");
}

TEST_F(SwfNodeLuaTest, TenFrameMovieStopsOnItsLastFrameAndLoopsWithRepeat) {
  std::vector<sw::bytes> tags = {Square(1, kRed, 0, 0, 1000, 1000), sw::place_object2(sw::place(1))};
  for (int i = 0; i < 10; ++i) tags.push_back(sw::show_frame());
  tags.push_back(sw::end_tag());
  SetPath(Write("ten.swf", sw::movie(tags, 550, 400, 10, 30)));
  ASSERT_EQ(Run("g_node = CCSWFNode:create(g_path, false)"), "");
  CCSWFNode* node = Global("g_node");
  ASSERT_NE(node, nullptr);
  scene_->addChild(node);
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(node->getRoot()->get_current_frame(), 0);  // not started: it stays
  ASSERT_EQ(Run("g_node:swf_runAction()"), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (node->isPlaying() && std::chrono::steady_clock::now() < deadline) Step();
  EXPECT_FALSE(node->isPlaying());
  EXPECT_EQ(node->getRoot()->get_current_frame(), 9);
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(node->getRoot()->get_current_frame(), 9);

  ASSERT_EQ(Run("g_node:setRepeat(true); g_node:swf_runAction()"), "");
  EXPECT_EQ(Eval("g_node:getRepeat()"), "true");
  int last = 0, wraps = 0;
  while (wraps < 2 && std::chrono::steady_clock::now() < deadline) {
    Step();
    int frame = node->getRoot()->get_current_frame();
    if (frame < last) ++wraps;
    last = frame;
  }
  EXPECT_EQ(wraps, 2);
  EXPECT_TRUE(node->isPlaying());
  ASSERT_EQ(Run("g_node:goto_frame(4); g_node:swf_stopAction()"), "");
  EXPECT_EQ(node->getRoot()->get_current_frame(), 4);
  EXPECT_FALSE(node->isPlaying());
}

TEST_F(SwfNodeLuaTest, ArgumentsAreCheckedAndTypedCallsKeepTheirTypes) {
  // f(a, b, c, d) returns the types and values it was given, joined.
  sw::as_assembler body;
  sw::as_assembler code;
  body.push({sw::reg{1}}).op(sw::A_TYPEOF).push({std::string(":")}).op(sw::A_ADD2);
  body.push({sw::reg{1}}).op(sw::A_ADD2).push({std::string(",")}).op(sw::A_ADD2);
  body.push({sw::reg{2}}).op(sw::A_TYPEOF).op(sw::A_ADD2).push({std::string(",")}).op(sw::A_ADD2);
  body.push({sw::reg{3}}).op(sw::A_TYPEOF).op(sw::A_ADD2).push({std::string(",")}).op(sw::A_ADD2);
  body.push({sw::reg{4}}).op(sw::A_ADD2).op(sw::A_RETURN);
  code.define_function2("f", {"a", "b", "c", "d"}, 5, 0, body);
  code.set_var("v", std::string("seven"));
  SetPath(Write("calls.swf", sw::movie({sw::do_action(code.finish()), sw::show_frame(), sw::end_tag()})));
  ASSERT_EQ(Run("g_node = CCSWFNode:create(g_path, false)"), "");
  EXPECT_EQ(Eval("gameswf.call_method_ex(g_node, 'f', 1, '2', true, 'x')"), "number:1,number,boolean,x");
  EXPECT_EQ(Eval("g_node:get_variable('v')"), "seven");
  ASSERT_EQ(Run("g_node:set_variable('v', 'eight')"), "");
  EXPECT_EQ(Eval("g_node:get_variable('v')"), "eight");
  EXPECT_EQ(Eval("g_node:call_method('f', 'z')"), "string:z,undefined,undefined,undefined");
  EXPECT_EQ(Eval("select('#', gameswf.call_method_ex(nil, 'f'))"), "0");

  struct {
    const char* code;
    const char* error;
  } bad[] = {
      {"gameswf.call_method_ex(g_node, 'f', {})", "error arguments in function '_call_method_ex'"},
      {"gameswf.call_method_ex({}, 'f')", "error self in function '_call_method_ex'"},
      {"CCSWFNode:create(g_path)", "error in function 'create'."},
      {"g_node:setRepeat()", "setRepeat"},
      {"g_node:swf_runAction(1)", "swf_runAction"},
      {"CCSWFNode.swf_runAction(nil)", "swf_runAction"},
      {"g_node:goto_frame('x')", "goto_frame"},
  };
  for (auto& b : bad) {
    std::string error = Run(b.code);
    EXPECT_NE(error.find(b.error), std::string::npos) << b.code << ": " << error;
  }
  // Settings take what they are given; stop_all_sounds with or without an argument.
  EXPECT_EQ(Run("gameswf.set_create_load_flag(1.4); gameswf.set_case_insensitive(nil); "
                "gameswf.set_builtin_json(true); gameswf.stop_all_sounds(); gameswf.stop_all_sounds(3)"),
            "");
  EXPECT_EQ(gameswf::player::get_create_load_flag(), 1);
  EXPECT_FALSE(gameswf::player::get_case_insensitive());
  gameswf::player::set_case_insensitive(true);
  EXPECT_EQ(Run("gameswf.set_create_load_flag('x')"), "");
  EXPECT_EQ(gameswf::player::get_create_load_flag(), 0);
  // A node gone while Lua still holds its userdata is an invalid self.
  PoolManager::getInstance()->clear();
  std::string error = Run("g_node:swf_runAction()");
  EXPECT_NE(error.find("invalid 'self' in function 'swf_runAction'"), std::string::npos) << error;
  Run("gameswf.call_method_ex(g_node, 'f', 1)");  // an error or nothing, but nothing called
}

// Log lines and load reports made on a loader thread reach Lua on the main
// thread, when its queue runs; a later two-argument registration keeps the
// report function.
TEST_F(SwfNodeLuaTest, LoaderThreadCallbacksReachLuaOnTheMainThread) {
  lua_register(L_, "on_main", [](lua_State* L) {
    lua_pushboolean(L, std::this_thread::get_id() == g_test_thread);
    return 1;
  });
  g_test_thread = std::this_thread::get_id();
  ASSERT_EQ(Run("g_lines = {}; g_reports = 0; "
                "local function log(err, line) g_lines[#g_lines + 1] = {err, line, on_main()} end; "
                "gameswf.registerCallback(nil, log, function(report) "
                "  g_reports = g_reports + 1; g_report = report; g_report_main = on_main() end); "
                "gameswf.registerCallback(nil, log)"),
            "");
  SetPath(Write("junk.swf", sw::bytes(64, 'x')));
  Scheduler* scheduler = director_->getScheduler();
  auto wait_posted = [&] {
    for (int i = 0; i < 6000 && scheduler->pendingFunctionCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  ASSERT_EQ(Run("g_junk = gameswf.asyn_createSWFNode(g_path, function() g_done = true end); g_junk:retain()"), "");
  wait_posted();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loader finish its lines
  EXPECT_EQ(Eval("#g_lines"), "0");  // nothing reaches Lua before the queue runs
  for (int i = 0; i < 5; ++i) scheduler->update(0);
  EXPECT_EQ(Eval("#g_lines > 0"), "true");
  EXPECT_EQ(Eval("g_lines[1][1]"), "true");
  EXPECT_EQ(Eval("g_lines[1][2]:find('SWF header') ~= nil"), "true");
  EXPECT_EQ(Eval("g_lines[1][3]"), "true");
  EXPECT_EQ(Eval("g_done"), "nil");  // a failed load completes nothing
  Run("g_junk:release()");

  SetPath(Write("ok.swf", sw::movie({Square(1, kRed, 0, 0, 1000, 1000), sw::show_frame(), sw::end_tag()})));
  ASSERT_EQ(Run("g_ok = gameswf.asyn_createSWFNode(g_path, function() g_done = true end); g_ok:retain()"), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Eval("g_done") == "nil" && std::chrono::steady_clock::now() < deadline) scheduler->update(0);
  EXPECT_EQ(Eval("g_reports"), "1");
  EXPECT_EQ(Eval("g_report_main"), "true");
  EXPECT_EQ(Eval("#g_report['32']"), "1");  // one DefineShape3
  EXPECT_EQ(Eval("type(g_report['32'][1]) == 'table' and next(g_report['32'][1]) == nil"), "true");
  Run("g_ok:release()");
  gameswf::register_load_report_callback(nullptr);
}

// A real mouse click on the movie's button (xdotool moves and presses the X
// pointer) runs its release action, whose fscommand reaches the Lua handler.
TEST_F(SwfNodeLuaTest, ClickOnAButtonSendsItsFscommandToLua) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
  sw::as_assembler release;
  release.get_url("FSCommand:clicked", "yes");
  // The button's shape spans movie pixels 100..200 both ways.
  std::string path = Write("button.swf", sw::movie({Square(1, kGreen, 0, 0, 2000, 2000),
                                                    sw::define_button2(2, {{0x0F, 1, 1}}, {{0x0008, release.finish()}}),
                                                    sw::place_object2(sw::place(2).at(2000, 2000)), sw::show_frame(),
                                                    sw::end_tag()}));
  SetPath(path);
  ASSERT_EQ(Run("g_node = CCSWFNode:create(g_path, false)"), "");
  CCSWFNode* node = Global("g_node");
  ASSERT_NE(node, nullptr);
  node->setPosition(300, 225);
  scene_->addChild(node);
  Step();
  EXPECT_TRUE(Near(Movie(150, 150), {0, 255, 0, 255}, 8));
  auto* view = static_cast<GLViewImpl*>(director_->getOpenGLView());
  // Away from the top-left corner, where other tests' windows open.
  const int kX = 640, kY = 320;
  glfwSetWindowPos(view->getWindow(), kX, kY);
  int wx = 0, wy = 0;
  auto moved = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    view->pollEvents();
    glfwGetWindowPos(view->getWindow(), &wx, &wy);
  } while ((wx != kX || wy != kY) && std::chrono::steady_clock::now() < moved);
  Step();
  // Movie pixel (150, 150) is view pixel (175, 175) from the window's top left.
  std::string cmd = "xdotool mousemove " + std::to_string(wx + 175) + " " + std::to_string(wy + 175) +
                    " mousedown 1 mouseup 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Eval("g_cmd") == "nil" && std::chrono::steady_clock::now() < deadline) {
    view->pollEvents();
    Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Eval("g_cmd"), "clicked|yes");
}

}  // namespace
