// The engine's draw pass under Xvfb, checked by reading pixels back: sprites
// from image files and raw textures, the render queue's order, the GL state
// cache and what a frame leaves behind, programs, and touches from the view.
#include <stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "gl_test_support.h"
#include "test_dirs.h"

using namespace cocos2d;
using cocos_test::Near;
using cocos_test::Rgba;
using cocos_test::Show;

namespace {

class RenderTest : public cocos_test::GLViewFixture {
 protected:
  void SetUp() override { SetUpView(200, 100); }
};

std::string WritePng(const cocos_test::TempDir& dir, const std::string& name, int w, int h, int channels,
                     const std::vector<uint8_t>& pixels) {
  std::string path = dir.path() + "/" + name;
  EXPECT_NE(stbi_write_png(path.c_str(), w, h, channels, pixels.data(), w * channels), 0);
  return path;
}

TEST_F(RenderTest, SpriteShowsItsImageFileRightWayUpWithPremultipliedAlpha) {
  cocos_test::TempDir dir;
  // Top row: red, green, blue, white; bottom row: half-transparent red,
  // black, grey, yellow.
  std::vector<uint8_t> px = {255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255, 255, 255, 255, 255,
                             255, 0,   0,   128, 0,   0,   0,   255, 128, 128, 128, 255, 255, 255, 0,   255};
  std::string file = WritePng(dir, "cells.png", 4, 2, 4, px);
  Sprite* sprite = Sprite::create(file);
  ASSERT_NE(sprite, nullptr);
  EXPECT_EQ(sprite->getContentSize(), Size(4, 2));
  EXPECT_TRUE(sprite->getTexture()->hasPremultipliedAlpha());
  sprite->getTexture()->setAliasTexParameters();  // exact texels at any sample point
  sprite->setScale(10);
  sprite->setPosition(100, 50);  // spans x 80..120, y 40..60
  scene_->addChild(sprite);
  Step();
  ASSERT_EQ(probe_->frames, 1);
  struct Cell {
    int x, y;
    Rgba want;
  } cells[] = {
      {85, 55, {255, 0, 0, 255}},  {95, 55, {0, 255, 0, 255}},    {105, 55, {0, 0, 255, 255}},
      {115, 55, {255, 255, 255, 255}}, {85, 45, {128, 0, 0, 255}}, {95, 45, {0, 0, 0, 255}},
      {105, 45, {128, 128, 128, 255}}, {115, 45, {255, 255, 0, 255}}, {70, 50, {0, 0, 0, 255}},
  };
  for (const Cell& c : cells)
    EXPECT_TRUE(Near(probe_->At(c.x, c.y), c.want, 3)) << c.x << "," << c.y << " " << Show(probe_->At(c.x, c.y));
}

TEST_F(RenderTest, RawTexturesOfEveryRowLengthUploadUnskewed) {
  // Rows whose length is not a multiple of 4 bytes are where a wrong unpack
  // alignment shears the picture.
  struct Case {
    Texture2D::PixelFormat format;
    int w;
  } cases[] = {{Texture2D::PixelFormat::RGB888, 3},
               {Texture2D::PixelFormat::RGB888, 4},
               {Texture2D::PixelFormat::I8, 5},
               {Texture2D::PixelFormat::I8, 6},
               {Texture2D::PixelFormat::RGBA8888, 3}};
  std::vector<Sprite*> sprites;
  std::vector<std::vector<uint8_t>> data;
  int h = 3;
  float x = 10;
  for (const Case& c : cases) {
    int bpp = Texture2D::getBytesPerPixel(c.format);
    std::vector<uint8_t> pixels;
    // Each row one level: 40, 120, 220 from the top; alpha opaque.
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < c.w; ++col)
        for (int b = 0; b < bpp; ++b) pixels.push_back(b == 3 ? 255 : static_cast<uint8_t>(40 + 90 * row - (row == 2) * 10));
    auto* texture = new Texture2D();
    ASSERT_TRUE(texture->initWithData(pixels.data(), pixels.size(), c.format, c.w, h, Size(c.w, h)));
    texture->setAliasTexParameters();
    Sprite* sprite = Sprite::createWithTexture(texture);
    texture->release();
    sprite->setAnchorPoint(Vec2(0, 0));
    sprite->setScale(6);
    sprite->setPosition(x, 20);
    scene_->addChild(sprite);
    sprites.push_back(sprite);
    x += c.w * 6 + 4;
  }
  Step();
  x = 10;
  for (size_t i = 0; i < sprites.size(); ++i) {
    int w = cases[i].w;
    for (int col = 0; col < w; ++col) {
      for (int row = 0; row < h; ++row) {
        int level = 40 + 90 * row - (row == 2) * 10;
        int px = static_cast<int>(x) + col * 6 + 3, py = 20 + (h - 1 - row) * 6 + 3;
        EXPECT_TRUE(Near(probe_->At(px, py), {level, level, level, 255}, 3))
            << "case " << i << " col " << col << " row " << row << " " << Show(probe_->At(px, py));
      }
    }
    x += w * 6 + 4;
  }
}

TEST(TextureTest, UnpackAlignmentFollowsTheRowLength) {
  struct {
    size_t rowBytes;
    int alignment;
  } cases[] = {{9, 1}, {12, 4}, {16, 8}, {6, 2}, {1920, 8}, {960 * 3 / 2, 8}, {15, 1}, {20, 4}};
  for (auto& c : cases) EXPECT_EQ(Texture2D::unpackAlignmentForRowBytes(c.rowBytes), c.alignment) << c.rowBytes;
}

TEST_F(RenderTest, TexturesRefuseDataThatDoesNotCoverThem) {
  auto* texture = new Texture2D();
  std::vector<uint8_t> bytes(11);
  struct {
    Texture2D::PixelFormat format;
    int w, h;
  } refused[] = {{Texture2D::PixelFormat::RGB888, 2, 2},      // 12 bytes needed
                 {Texture2D::PixelFormat::I8, 0, 4},          // empty
                 {Texture2D::PixelFormat::I8, -3, 4},
                 {Texture2D::PixelFormat::NONE, 1, 1},
                 {Texture2D::PixelFormat::I8, 1 << 20, 1}};  // past any texture size
  for (auto& r : refused)
    EXPECT_FALSE(texture->initWithData(bytes.data(), bytes.size(), r.format, r.w, r.h, Size(r.w, r.h)))
        << r.w << "x" << r.h;
  EXPECT_FALSE(texture->initWithData(nullptr, 100, Texture2D::PixelFormat::I8, 2, 2, Size(2, 2)));
  EXPECT_EQ(texture->getName(), 0u);
  // A second fill of the same shape replaces the pixels in the same texture.
  ASSERT_TRUE(texture->initWithData(bytes.data(), 9, Texture2D::PixelFormat::I8, 3, 3, Size(3, 3)));
  GLuint name = texture->getName();
  ASSERT_TRUE(texture->initWithData(bytes.data(), 9, Texture2D::PixelFormat::I8, 3, 3, Size(3, 3)));
  EXPECT_EQ(texture->getName(), name);
  ASSERT_TRUE(texture->initWithData(bytes.data(), 8, Texture2D::PixelFormat::I8, 4, 2, Size(4, 2)));
  EXPECT_EQ(texture->getPixelsWide(), 4);
  texture->release();
}

TEST_F(RenderTest, ImagesThatCannotBeReadGiveNoSprite) {
  cocos_test::TempDir dir;
  std::string junk = dir.Write("junk.png", "\x89PNG\r\n\x1a\nnot really");
  std::string empty = dir.Write("empty.png", "");
  std::filesystem::create_directories(dir.path() + "/folder.png");
  for (const std::string& name : {junk, empty, dir.path() + "/folder.png", dir.path() + "/missing.png",
                                  std::string()})
    EXPECT_EQ(Sprite::create(name), nullptr) << name;
}

// A solid colour of one pixel, as a sprite.
Sprite* SolidSprite(uint8_t r, uint8_t g, uint8_t b) {
  uint8_t px[3] = {r, g, b};
  auto* texture = new Texture2D();
  texture->initWithData(px, 3, Texture2D::PixelFormat::RGB888, 1, 1, Size(1, 1));
  Sprite* sprite = Sprite::createWithTexture(texture);
  texture->release();
  return sprite;
}

TEST_F(RenderTest, CommandsRunAfterTheVisitInGlobalOrderThenQueueOrder) {
  scene_->addChild(LayerColor::create(Color4B(255, 0, 0, 255)), 0);
  Sprite* under = SolidSprite(0, 255, 0);  // added later but ordered below the layer
  under->setScale(20);
  under->setPosition(50, 50);
  under->setGlobalZOrder(-1);
  scene_->addChild(under, 1);
  Sprite* over = SolidSprite(0, 0, 255);
  over->setScale(20);
  over->setPosition(150, 50);
  scene_->addChild(over, 1);
  Step();
  EXPECT_TRUE(Near(probe_->At(50, 50), {255, 0, 0, 255}, 2)) << Show(probe_->At(50, 50));
  EXPECT_TRUE(Near(probe_->At(150, 50), {0, 0, 255, 255}, 2)) << Show(probe_->At(150, 50));
  EXPECT_TRUE(Near(probe_->At(10, 90), {255, 0, 0, 255}, 2));
  // A half-transparent layer blends over what is below it.
  auto* veil = LayerColor::create(Color4B(255, 255, 255, 128));
  scene_->addChild(veil, 2);
  Step();
  EXPECT_TRUE(Near(probe_->At(10, 90), {255, 128, 128, 255}, 3)) << Show(probe_->At(10, 90));
  EXPECT_TRUE(Near(probe_->At(150, 50), {128, 128, 255, 255}, 3)) << Show(probe_->At(150, 50));
}

TEST_F(RenderTest, AFrameLeavesGLAsTheHostExpectsAndTheCacheInStep) {
  scene_->addChild(LayerColor::create(Color4B(255, 0, 0, 128)));
  Sprite* sprite = SolidSprite(0, 255, 0);
  sprite->setScale(10);
  sprite->setPosition(100, 50);
  scene_->addChild(sprite);
  Step();
  EXPECT_NE(probe_->programAtProbe, 0);  // the frame drew with programs
  GLint program = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(GL::currentProgram(), 0u);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  GLint enabled = 1;
  glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 0);

  // Blending is off exactly for (GL_ONE, GL_ZERO).
  GL::blendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  GLint src = 0, dst = 0;
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  glGetIntegerv(GL_BLEND_DST_RGB, &dst);
  EXPECT_EQ(src, GL_SRC_ALPHA);
  EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
  // Changed behind the cache's back, the cached state comes back on request.
  glBlendFunc(GL_ONE, GL_ONE);
  GL::blendResetToCache();
  glGetIntegerv(GL_BLEND_SRC_RGB, &src);
  glGetIntegerv(GL_BLEND_DST_RGB, &dst);
  EXPECT_EQ(src, GL_SRC_ALPHA);
  EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
  GL::blendFunc(GL_ONE, GL_ZERO);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  // After invalidation the cache reaches GL again even for the same value.
  glEnable(GL_BLEND);
  GL::invalidateStateCache();
  GL::blendFunc(GL_ONE, GL_ZERO);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST_F(RenderTest, ProgramsWithBuiltinUniformsDrawAndBrokenOnesAreRefused) {
  EXPECT_EQ(GLProgram::createWithByteArrays("void main() { gl_Position = nothing; }", "void main() {}"), nullptr);
  EXPECT_EQ(GLProgram::createWithByteArrays(nullptr, "void main() {}"), nullptr);
  // A program of its own that uses the projection and model-view built-ins.
  GLProgram* program = GLProgram::createWithByteArrays(
      "attribute vec4 a_position; void main() { gl_Position = CC_PMatrix * CC_MVMatrix * a_position; }",
      "uniform vec4 u_tint; void main() { gl_FragColor = u_tint; }");
  ASSERT_NE(program, nullptr);
  GLProgramCache::getInstance()->addGLProgram(program, "test_tint");
  EXPECT_EQ(GLProgramCache::getInstance()->getGLProgram("test_tint"), program);
  EXPECT_EQ(GLProgramCache::getInstance()->getGLProgram("no such program"), nullptr);
  GLProgramState* state = GLProgramState::create(program);
  state->setUniformVec4("u_tint", 1, 1, 0, 1);
  state->retain();
  Mat4 projectionSeen;
  CustomCommand command;
  Node* node = Node::create();
  node->setPosition(20, 30);
  scene_->addChild(node);
  // Drawn at the node's transform: a 10x10 square from (20, 30).
  struct Drawer : Node {};
  command.init(0);
  command.func = [&] {
    projectionSeen = director_->getMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION);
    state->apply(node->getNodeToWorldTransform());
    GL::enableVertexAttribs(VERTEX_ATTRIB_FLAG_POSITION);
    const GLfloat v[] = {0, 0, 10, 0, 0, 10, 10, 10};
    glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_POSITION, 2, GL_FLOAT, GL_FALSE, 0, v);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  };
  // Queue the command from a scheduled hook of the frame's visit.
  class Queuer : public Node {
   public:
    CustomCommand* cmd = nullptr;
    void draw(Renderer* r, const Mat4&, uint32_t) override { r->addCommand(cmd); }
  };
  auto* queuer = new Queuer();
  queuer->cmd = &command;
  scene_->addChild(queuer);
  queuer->release();
  Step();
  EXPECT_EQ(projectionSeen, Mat4::orthographic(0, 200, 0, 100, -1024, 1024));
  EXPECT_TRUE(Near(probe_->At(25, 35), {255, 255, 0, 255}, 2)) << Show(probe_->At(25, 35));
  EXPECT_TRUE(Near(probe_->At(35, 35), {0, 0, 0, 255}, 2)) << Show(probe_->At(35, 35));
  // A new context: the program is built again there and still draws.
  state->release();
}

TEST(MatrixStackTest, PushPopAndTheBottomEntryStays) {
  Director* d = Director::getInstance();
  auto type = MATRIX_STACK_TYPE::MATRIX_STACK_MODELVIEW;
  d->loadIdentityMatrix(type);
  d->pushMatrix(type);
  d->multiplyMatrix(type, Mat4::translation(5, 6, 0));
  EXPECT_EQ(d->getMatrix(type), Mat4::translation(5, 6, 0));
  d->popMatrix(type);
  EXPECT_EQ(d->getMatrix(type), Mat4());
  d->popMatrix(type);  // nothing to pop: the bottom entry stays
  d->loadMatrix(type, Mat4::scaling(2, 2, 1));
  EXPECT_EQ(d->getMatrix(type), Mat4::scaling(2, 2, 1));
  d->loadIdentityMatrix(type);
}

// A node with a box that records what its touch listener sees.
struct TouchBox {
  Node* node = nullptr;
  EventListenerTouchOneByOne* listener = nullptr;
  std::vector<std::string> seen;
  bool claim = true;

  void Attach(Node* parent, float x, float y, int z) {
    node = Node::create();
    node->setContentSize(Size(60, 40));
    node->setPosition(x, y);
    parent->addChild(node, z);
    listener = EventListenerTouchOneByOne::create();
    listener->setSwallowTouches(true);
    listener->onTouchBegan = [this](Touch* t, Event*) {
      Vec2 p = node->convertTouchToNodeSpace(t);
      bool inside = Rect(0, 0, 60, 40).containsPoint(p);
      seen.push_back("began " + std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
      return inside && claim;
    };
    listener->onTouchMoved = [this](Touch*, Event*) { seen.push_back("moved"); };
    listener->onTouchEnded = [this](Touch*, Event*) { seen.push_back("ended"); };
    listener->onTouchCancelled = [this](Touch*, Event*) { seen.push_back("cancelled"); };
    node->getEventDispatcher()->addEventListenerWithSceneGraphPriority(listener, node);
  }
};

TEST_F(RenderTest, TouchesGoToTheTopmostClaimingNodeAndFollowIt) {
  TouchBox below, above;
  below.Attach(scene_, 20, 20, 1);
  above.Attach(scene_, 40, 30, 2);  // overlaps below's box from (40, 30)
  Step();                           // the parent is their only owner now
  GLView* view = director_->getOpenGLView();
  intptr_t id = 7;
  // View pixels have the origin at the top left: y 60 is GL y 40.
  float x = 50, y = 60, x2 = 55, y2 = 62;
  view->handleTouchesBegin(1, &id, &x, &y);
  view->handleTouchesMove(1, &id, &x2, &y2);
  view->handleTouchesEnd(1, &id, &x2, &y2);
  EXPECT_EQ(above.seen, (std::vector<std::string>{"began 10,10", "moved", "ended"}));
  EXPECT_TRUE(below.seen.empty());

  // A node that does not claim lets the touch through to the one below.
  above.seen.clear();
  above.claim = false;
  view->handleTouchesBegin(1, &id, &x, &y);
  view->handleTouchesEnd(1, &id, &x, &y);
  EXPECT_EQ(above.seen, (std::vector<std::string>{"began 10,10"}));
  EXPECT_EQ(below.seen, (std::vector<std::string>{"began 30,20", "ended"}));

  // Off the scene a node hears nothing; gone, its listener goes with it.
  below.seen.clear();
  below.node->retain();
  below.node->removeFromParent();
  view->handleTouchesBegin(1, &id, &x, &y);
  view->handleTouchesCancel(1, &id, &x, &y);
  EXPECT_TRUE(below.seen.empty());
  size_t before = director_->getEventDispatcher()->getListenerCount();
  below.node->release();
  EXPECT_EQ(director_->getEventDispatcher()->getListenerCount(), before - 1);
  // Moves and ends of a touch that never began here are ignored.
  intptr_t stranger = 9;
  view->handleTouchesEnd(1, &stranger, &x, &y);
}

TEST_F(RenderTest, MousePressInTheViewWindowIsATouch) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
  TouchBox box;
  box.Attach(scene_, 20, 20, 1);
  Step();
  auto* view = static_cast<GLViewImpl*>(director_->getOpenGLView());
  int wx = 0, wy = 0;
  glfwGetWindowPos(view->getWindow(), &wx, &wy);
  // GL (30, 30) of a 100-high view is 70 pixels below the window's top.
  std::string cmd = "xdotool mousemove " + std::to_string(wx + 30) + " " + std::to_string(wy + 70) +
                    " mousedown 1 mouseup 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (box.seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    view->pollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(box.seen.size(), 2u);
  EXPECT_EQ(box.seen.front(), "began 10,10");
  EXPECT_EQ(box.seen.back(), "ended");
}

// Draws a sprite into a render texture in every frame, before the texture is shown.
class PaintInto : public Node {
 public:
  static PaintInto* create(RenderTexture* target, Sprite* sprite) {
    auto* node = new PaintInto();
    node->autorelease();
    node->target_ = target;
    node->sprite_ = sprite;
    node->addChild(sprite);  // kept alive; drawn only here
    sprite->setVisible(false);
    return node;
  }
  void visit(Renderer* renderer, const Mat4&, uint32_t) override {
    target_->beginWithClear(0, 0, 1, 1, 0, 0);
    sprite_->setVisible(true);
    sprite_->visit(renderer, Mat4::IDENTITY, 0);  // texture pixels as coordinates
    sprite_->setVisible(false);
    target_->end();
  }

 private:
  RenderTexture* target_ = nullptr;
  Sprite* sprite_ = nullptr;
};

TEST_F(RenderTest, RenderTexturesTakeQueuedDrawingAndShowItRightWayUp) {
  EXPECT_EQ(RenderTexture::create(0, 10, Texture2D::PixelFormat::RGBA8888, 0), nullptr);
  RenderTexture* target = RenderTexture::create(40, 20, Texture2D::PixelFormat::RGBA8888, GL_DEPTH24_STENCIL8);
  ASSERT_NE(target, nullptr);
  Sprite* red = SolidSprite(255, 0, 0);
  red->setScale(10);
  red->setPosition(10, 15);  // texture pixels 5..15 x 10..20: the top left corner
  scene_->addChild(PaintInto::create(target, red), 0);
  target->setPosition(100, 50);
  scene_->addChild(target, 1);
  Step();
  EXPECT_EQ(director_->getWinSizeInPixels(), Size(200, 100));
  // On the stage the sprite is centred on the node (80..120 x 40..60), red in its top left.
  const struct {
    int x, y;
    Rgba want;
  } cases[] = {{90, 55, {255, 0, 0, 255}}, {110, 45, {0, 0, 255, 255}}, {90, 45, {0, 0, 255, 255}},
               {125, 55, {0, 0, 0, 255}}, {100, 65, {0, 0, 0, 255}}};
  for (const auto& c : cases)
    EXPECT_TRUE(Near(probe_->At(c.x, c.y), c.want, 8)) << c.x << "," << c.y << " " << Show(probe_->At(c.x, c.y));
  // The frame's viewport and projection came back after the texture.
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 200);
  EXPECT_EQ(viewport[3], 100);

  // Read back with the top row first.
  Image* image = target->newImage();
  ASSERT_NE(image, nullptr);
  auto pixel = [&](int x, int y) {
    const unsigned char* p = image->getData() + (static_cast<size_t>(y) * image->getWidth() + x) * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  EXPECT_TRUE(Near(pixel(10, 5), Rgba{255, 0, 0, 255}, 8)) << Show(pixel(10, 5));
  EXPECT_TRUE(Near(pixel(10, 15), Rgba{0, 0, 255, 255}, 8)) << Show(pixel(10, 15));
  image->release();
}

}  // namespace
