// The canvas node as scripts use it, through the real Lua 5.1 and tolua++ and
// the engine's draw pass under Xvfb (pixels read back with a tolerance):
// handler mode draws where the node is in every visited frame and leaves GL as
// the state cache believes it; drawing-board mode shows its commands only when
// asked and saves its texture (checked with ImageMagick's identify and by its
// pixels); the binding's checks and errors.
#include <stb_image.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tolua++.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCLuaEngine.h"
#include "gl_test_support.h"
#include "lua_script_text.h"
#include "test_dirs.h"
#include "tovel_cocos/canvas_node.h"
#include "tovel_cocos/lua_base.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;
using cocos_test::Near;
using cocos_test::Rgba;
using cocos_test::Show;
using tovel_cocos::CanvasNode;

namespace {

// Read-back colours may differ slightly from the exact value through blending and rounding, so the
// pixel checks allow this much slack.
constexpr int kTolerance = 12;
const Rgba kBlack{0, 0, 0, 255}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255};

// Engine log lines while it lives.
class EngineLog {
 public:
  // The observer captures this object, so the destructor has to take it out again; a log line
  // arriving later would otherwise write into a dead object. The mutex lets a line arrive from
  // another thread while a test searches the list.
  EngineLog() {
    setLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~EngineLog() { setLogObserver(nullptr); }
  // Matches any part of a logged line, so a test need not know the prefix or the rest of the
  // message.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The engine's Lua state with the system module and the canvas class.
class LuaCanvas {
 protected:
  // Registers the bindings in the engine's own Lua state, so test scripts and engine callbacks
  // share one set of globals. The final settop drops whatever the registrations left on the stack.
  void SetUpLua() {
    ScriptEngineManager::getInstance()->setScriptEngine(LuaEngine::getInstance());
    L_ = LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::luaopen_base(L_);
    tovel_cocos::register_canvas_lua(L_);
    lua_settop(L_, 0);
  }
  void TearDownLua() {
    // Canvases the script still holds go with the script.
    Lua("for _, c in ipairs(g_held or {}) do c:release() end");
    // The release above runs as Lua code, so the engine may only be removed after it. A test that
    // never sets g_held is covered by the empty table.
    ScriptEngineManager::getInstance()->removeScriptEngine();
  }
  std::string Lua(const std::string& code) { return cocos_test::RunLuaText(L_, code); }
  std::string Eval(const std::string& expression) { return cocos_test::EvalLuaText(L_, expression); }
  // The node behind a global of the script.
  CanvasNode* Canvas(const char* global) {
    // The cast does not check the type, so the global has to name a canvas. The pointer is
    // borrowed: it is good only as long as something still holds a reference to the node.
    lua_getglobal(L_, global);
    auto* node = static_cast<CanvasNode*>(tolua_tousertype(L_, -1, nullptr));
    lua_pop(L_, 1);
    return node;
  }

  lua_State* L_ = nullptr;
};

// Compares GL with the engine's cache when the renderer reaches it.
class StateCheck : public Node {
 public:
  static StateCheck* create() {
    auto* node = new StateCheck();
    node->autorelease();
    return node;
  }
  // Only queues the comparison. The function runs when the renderer gets to this node's place in
  // the order, so it sees GL as the nodes drawn before it left it.
  void draw(Renderer* renderer, const Mat4&, uint32_t) override {
    command_.init(0);
    command_.func = [this] {
      // Holds the result of the latest frame only; an empty string means that every comparison
      // agreed.
      mismatches.clear();
      auto expect = [this](bool ok, const char* what) {
        if (!ok) mismatches += std::string(what) + "; ";
      };
      GLint v = -1;
      glGetIntegerv(GL_CURRENT_PROGRAM, &v);
      expect(static_cast<GLuint>(v) == GL::currentProgram(), "program");
      GLenum src = 0, dst = 0;
      GL::currentBlendFunc(&src, &dst);
      // In the cache the pair ONE, ZERO stands for blending switched off. GL_BLEND must then be
      // disabled, and the factors are not compared, since GL does not use them.
      bool off = src == GL_ONE && dst == GL_ZERO;
      expect(glIsEnabled(GL_BLEND) == (off ? GL_FALSE : GL_TRUE), "blend switch");
      const GLenum names[4] = {GL_BLEND_SRC_RGB, GL_BLEND_DST_RGB, GL_BLEND_SRC_ALPHA, GL_BLEND_DST_ALPHA};
      // The cache keeps one source and one destination factor, while GL has separate ones for
      // colour and alpha, so the pair is expected twice.
      const GLenum want[4] = {src, dst, src, dst};
      for (int i = 0; i < 4 && !off; ++i) {
        glGetIntegerv(names[i], &v);
        expect(static_cast<GLenum>(v) == want[i], "blend factors");
      }
      glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
      expect(v == GL_TEXTURE0, "active texture unit");
      // This query answers for the active unit, which is why the unit is checked just before it.
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
      expect(v == 0, "texture binding");
      glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &v);
      expect(v == 0, "array buffer");
      expect(!glIsEnabled(GL_CULL_FACE), "cull face");
      for (int i = 0; i < 3; ++i) {
        glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &v);
        // Arrays 0 and 1 have to be enabled and array 2 disabled.
        expect((v != 0) == (i < 2), "vertex attribute arrays");
      }
      // Lets a test tell a check that passed from one that never ran, since mismatches is empty in
      // both cases.
      ++checks;
    };
    renderer->addCommand(&command_);
  }
  std::string mismatches;
  int checks = 0;

 private:
  // A member rather than a local, because the renderer is given its address in draw() and uses it
  // after draw() has returned.
  CustomCommand command_;
};

// Makes a square of one colour by scaling a 1 x 1 texture up to the wanted side.
Sprite* SolidSprite(uint8_t r, uint8_t g, uint8_t b, uint8_t a, float side) {
  uint8_t px[4] = {r, g, b, a};
  auto* texture = new Texture2D();
  texture->initWithData(px, 4, Texture2D::PixelFormat::RGBA8888, 1, 1, Size(1, 1));
  Sprite* sprite = Sprite::createWithTexture(texture);
  // new gave this function a reference of its own. The sprite holds another, so after the release
  // the texture lives as long as the sprite needs it.
  texture->release();
  sprite->setScale(side);
  return sprite;
}

class CanvasNodeTest : public cocos_test::GLViewFixture, public LuaCanvas {
 protected:
  void SetUp() override {
    // The view comes first: the script reads the running scene below, and a canvas created without
    // a GL view gets no drawing context.
    SetUpView(200, 100);
    SetUpLua();
    ASSERT_EQ(Lua("scene = cc.Director:getInstance():getRunningScene()"), "");
  }
  void TearDown() override {
    // The canvases the script holds are released while the view they were made with still exists.
    TearDownLua();
    GLViewFixture::TearDown();
  }
  Rgba At(int x, int y) const { return probe_->At(x, y); }
};

TEST_F(CanvasNodeTest, HandlerRunsOncePerVisitedFrameAndDrawsWhereTheNodeIs) {
  EngineLog log;
  // The handler records what it was given, so the checks after each frame can read it back from
  // globals. The rectangle covers node x 0 to 20 and y 0 to 10, which at position (50, 20) is
  // window x 50 to 70 and y 20 to 30.
  ASSERT_EQ(Lua(R"lua(
    calls, args, same = 0, -1, nil
    canvas = base.c.createCanvas(function(...)
      calls = calls + 1
      args = select('#', ...)
      local vg = ...
      same = rawequal(vg, canvas:getVG())
      nvgBeginPath(vg)
      nvgRect(vg, 0, 0, 20, 10)  -- node coordinates, y up
      nvgFillColor(vg, nvgRGB(255, 0, 0))
      nvgFill(vg)
    end)
    g_held = {canvas}
    canvas:setPosition(50, 20)
    scene:addChild(canvas)
  )lua"),
            "");
  ASSERT_NE(Canvas("canvas"), nullptr);
  EXPECT_FALSE(Canvas("canvas")->isDrawingBoard());

  // Zero width or height: skipped, the function is never called.
  for (const char* size : {"0, 30", "40, 0"}) {
    ASSERT_EQ(Lua(std::string("canvas:setContentSize(") + size + ")"), "");
    Step();
    EXPECT_EQ(Eval("calls"), "0") << size;
    EXPECT_TRUE(Near(At(60, 25), kBlack, kTolerance)) << Show(At(60, 25));
  }

  ASSERT_EQ(Lua("canvas:setContentSize(40, 30)"), "");
  Step();
  EXPECT_EQ(Eval("calls"), "1");
  EXPECT_EQ(Eval("args"), "1");
  EXPECT_EQ(Eval("same"), "true") << "getVG gives the context the function receives";
  EXPECT_TRUE(Near(At(60, 25), kRed, kTolerance)) << Show(At(60, 25));  // node (10, 5)
  // This is node (10, 15): inside the 40 x 30 node but above the rectangle, whose top edge is at
  // 10.
  EXPECT_TRUE(Near(At(60, 35), kBlack, kTolerance)) << "y grows upwards " << Show(At(60, 35));
  EXPECT_TRUE(Near(At(10, 5), kBlack, kTolerance)) << "not at the window's origin " << Show(At(10, 5));
  Step();
  Step();
  // One call for each of the three frames since the size stopped being empty.
  EXPECT_EQ(Eval("calls"), "3");

  // The drawing-board requests and the save do nothing here but the log line.
  ASSERT_EQ(Lua("canvas:dirty() canvas:clear(0, 0, 1, 1) canvas:saveToFile('handler.png')"), "");
  EXPECT_TRUE(log.Has("saveToFile should work in drawingBoard mode"));
  Step();
  EXPECT_TRUE(Near(At(60, 25), kRed, kTolerance)) << Show(At(60, 25));
  // This is node (30, 25), inside the node but outside the red rectangle. Had clear(0, 0, 1, 1)
  // taken effect, it would be blue.
  EXPECT_TRUE(Near(At(80, 45), kBlack, kTolerance)) << "no clear colour " << Show(At(80, 45));
  EXPECT_FALSE(std::filesystem::exists(FileUtils::getInstance()->getWritablePath() + "handler.png"));

  ASSERT_EQ(Lua("canvas:setVisible(false)"), "");
  Step();
  // The fourth call belongs to the visible frame before; the hidden frame adds none.
  EXPECT_EQ(Eval("calls"), "4");
  EXPECT_TRUE(Near(At(60, 25), kBlack, kTolerance)) << Show(At(60, 25));
}

TEST_F(CanvasNodeTest, AfterAFrameGLMatchesTheCacheAndTheNextSpriteIsRightEvenAfterAnError) {
  // A sprite of the same kind before the canvas primes the cache's blend
  // function; the handler draws with its own blend factors and fails on its
  // first call after drawing.
  Sprite* before = SolidSprite(0, 255, 0, 128, 10);
  before->setPosition(150, 80);
  scene_->addChild(before, 0);
  ASSERT_EQ(Lua(R"lua(
    calls = 0
    canvas = base.c.createCanvas(function(vg)
      calls = calls + 1
      nvgGlobalCompositeBlendFunc(vg, NVG_ONE, NVG_ZERO)
      nvgBeginPath(vg)
      nvgRect(vg, 0, 0, 100, 60)
      nvgFillColor(vg, nvgRGB(255, 0, 0))
      nvgFill(vg)
      if calls == 1 then error('broken handler') end
    end)
    g_held = {canvas}
    canvas:setContentSize(100, 60)
    scene:addChild(canvas, 1)
  )lua"),
            "");
  auto* check = StateCheck::create();
  // The local z orders 0 to 3 fix the drawing order: first sprite, canvas, state check, second
  // sprite. The check therefore sees GL directly after the canvas and before another sprite can
  // set the state anew.
  scene_->addChild(check, 2);
  Sprite* after = SolidSprite(0, 255, 0, 128, 20);  // half-transparent green over the red
  after->setPosition(50, 30);
  scene_->addChild(after, 3);

  // The handler fails in frame 1 and finishes normally in frame 2; both must leave the same GL
  // state and the same picture.
  for (int frame = 1; frame <= 2; ++frame) {
    Step();
    EXPECT_EQ(Eval("calls"), std::to_string(frame)) << "called again after an error";
    EXPECT_EQ(check->checks, frame);
    EXPECT_EQ(check->mismatches, "") << "frame " << frame;
    // Inside the 100 x 60 canvas but clear of the second sprite, which covers x 40 to 60 and y 20
    // to 40.
    EXPECT_TRUE(Near(At(80, 50), kRed, kTolerance)) << "drawn although the function failed " << Show(At(80, 50));
    // Alpha 128 of 255 leaves 127 of the red and adds 128 of green. With the handler's ONE, ZERO
    // factors still in force, the sprite would replace the red completely.
    EXPECT_TRUE(Near(At(50, 30), Rgba{127, 128, 0, 255}, kTolerance)) << "blended sprite " << Show(At(50, 30));
    EXPECT_TRUE(Near(At(150, 80), Rgba{0, 128, 0, 255}, kTolerance)) << Show(At(150, 80));
  }
}

// Drawing-board mode: what the board shows at window (x, y) for a 64 x 32
// canvas placed at (20, 10); board coordinates have y downwards.
class DrawingBoardTest : public CanvasNodeTest {
 protected:
  void SetUp() override {
    CanvasNodeTest::SetUp();
    // Saves with a relative name now land in the temporary folder, where the tests look for them.
    FileUtils::getInstance()->setWritablePath(dir_.path());
    // The context is fetched once and kept in vg. The rect helper only issues drawing commands on
    // it; each test decides with dirty() or clear() when they reach the texture.
    ASSERT_EQ(Lua(R"lua(
      board = base.c.createCanvas()
      g_held = {board}
      board:setContentSize(64, 32)
      board:setPosition(20, 10)
      scene:addChild(board)
      vg = board:getVG()
      function rect(x, y, w, h, r, g, b)
        nvgBeginPath(vg)
        nvgRect(vg, x, y, w, h)
        nvgFillColor(vg, nvgRGB(r, g, b))
        nvgFill(vg)
      end
    )lua"),
              "");
  }
  void TearDown() override {
    CanvasNodeTest::TearDown();
    FileUtils::getInstance()->setWritablePath("");
  }
  // Turns board coordinates into window ones: the board starts at (20, 10), and its row 0 is the
  // highest of 32 rows. Board(4, 4) thus reads window (24, 37).
  Rgba Board(int x, int y) const { return At(20 + x, 10 + 31 - y); }

  cocos_test::TempDir dir_;
};

TEST_F(DrawingBoardTest, CommandsShowOnlyAfterDirtyOrClear) {
  CanvasNode* board = Canvas("board");
  ASSERT_NE(board, nullptr);
  EXPECT_TRUE(board->isDrawingBoard());
  ASSERT_EQ(Lua("board:saveToFile('early.png')"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/early.png")) << "before the first visit: nothing";

  // The first visit renders once, without clearing.
  ASSERT_EQ(Lua("rect(0, 0, 16, 8, 255, 0, 0)"), "");
  Step();
  EXPECT_TRUE(Near(Board(4, 4), kRed, kTolerance)) << Show(Board(4, 4));
  EXPECT_TRUE(Near(Board(40, 20), kBlack, kTolerance)) << Show(Board(40, 20));

  // Later commands wait for dirty(), then land on top of the earlier drawing.
  ASSERT_EQ(Lua("rect(16, 0, 16, 8, 0, 255, 0)"), "");
  Step();
  // A second frame shows that the commands are not merely one frame late.
  Step();
  EXPECT_TRUE(Near(Board(20, 4), kBlack, kTolerance)) << Show(Board(20, 4));
  ASSERT_EQ(Lua("board:dirty()"), "");
  Step();
  EXPECT_TRUE(Near(Board(20, 4), kGreen, kTolerance)) << Show(Board(20, 4));
  // The red from the first visit is still there, so dirty() adds to the texture without clearing
  // it.
  EXPECT_TRUE(Near(Board(4, 4), kRed, kTolerance)) << Show(Board(4, 4));

  // Two clears before a frame: one, in the last colour, then the commands.
  ASSERT_EQ(Lua("board:clear(1, 1, 0, 1) board:clear(0, 0, 1, 1) rect(32, 0, 8, 8, 255, 255, 255)"), "");
  Step();
  // This point was red before, so the clear wiped the earlier drawing. The white rectangle issued
  // after it survives in the next check, and the far corner shows that the whole texture was
  // cleared.
  EXPECT_TRUE(Near(Board(4, 4), kBlue, kTolerance)) << Show(Board(4, 4));
  EXPECT_TRUE(Near(Board(36, 4), kWhite, kTolerance)) << Show(Board(36, 4));
  EXPECT_TRUE(Near(Board(60, 28), kBlue, kTolerance)) << Show(Board(60, 28));
  EXPECT_TRUE(Near(Board(-5, 4), kBlack, kTolerance)) << "outside the board " << Show(Board(-5, 4));

  // The texture keeps its size when the node's changes; a hidden board
  // shows nothing.
  ASSERT_EQ(Lua("board:setContentSize(128, 64)"), "");
  Step();
  RenderTexture* texture = board->getRenderTexture();
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->getPixelsWide(), 64);
  EXPECT_EQ(texture->getPixelsHigh(), 32);
  EXPECT_EQ(texture->getContentSize(), Size(64, 32));
  EXPECT_TRUE(Near(Board(4, 4), kBlue, kTolerance)) << Show(Board(4, 4));
  ASSERT_EQ(Lua("board:setVisible(false)"), "");
  Step();
  EXPECT_TRUE(Near(Board(4, 4), kBlack, kTolerance)) << Show(Board(4, 4));

  // clear() without a colour clears to transparent.
  ASSERT_EQ(Lua("board:setVisible(true) board:clear()"), "");
  Step();
  // The transparent texture lets the black window through. The board is visible again here, so
  // leftover blue would show.
  EXPECT_TRUE(Near(Board(4, 4), kBlack, kTolerance)) << Show(Board(4, 4));
}

// Returns format, width, height and channels as one line of text. Error output is folded in, so a
// failing check prints the reason as well.
std::string Identify(const std::string& path) {
  std::string command = "identify -format '%m %w %h %[channels]' '" + path + "' 2>&1";
  // pclose runs as the deleter on every way out. If popen fails, the pointer is null, the loop
  // below does not run and the result is an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof(buf), pipe.get())) out += buf;
  return out;
}

TEST_F(DrawingBoardTest, SavesItsTextureAsPngUnderTheWritablePath) {
  ASSERT_EQ(Lua("board:clear(0, 0, 1, 1) rect(0, 0, 16, 8, 255, 0, 0) rect(48, 24, 16, 8, 255, 255, 255)"), "");
  Step();
  ASSERT_EQ(Lua("board:saveToFile('board.png')"), "");
  std::string file = dir_.path() + "/board.png";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Twelve characters reach just past the size into the channel text; the next check looks for the
  // alpha part anywhere in it.
  EXPECT_EQ(Identify(file).substr(0, 12), "PNG 64 32 sr") << Identify(file);
  EXPECT_NE(Identify(file).find("rgba"), std::string::npos) << "saved with alpha: " << Identify(file);

  int w = 0, h = 0, n = 0;
  // Asking for four channels fixes the layout at four bytes per pixel, whatever the file itself
  // stores.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load(file.c_str(), &w, &h, &n, 4), stbi_image_free);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 32);
  auto pixel = [&](int x, int y) {
    // Rows lie one after another from the top. Pixel (56, 28) starts at byte (28 * 64 + 56) * 4 =
    // 7392.
    const stbi_uc* p = px.get() + (static_cast<size_t>(y) * w + x) * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  // The file's first row is the board's top.
  const struct {
    int x, y;
    Rgba want;
  } cases[] = {{4, 4, kRed}, {56, 28, kWhite}, {30, 16, kBlue}, {60, 2, kBlue}};
  // The points would expose an upside-down file: (4, 4) would then be blue instead of red, and
  // (60, 2) would fall into the white rectangle instead of the blue ground.
  for (const auto& c : cases) {
    EXPECT_TRUE(Near(pixel(c.x, c.y), c.want, kTolerance)) << c.x << "," << c.y << " " << Show(pixel(c.x, c.y));
    EXPECT_EQ(pixel(c.x, c.y)[3], 255);
  }
}

TEST_F(DrawingBoardTest, AFailedSaveIsLoggedAndLosesNoFile) {
  EngineLog log;
  // The board needs one visit before there is a texture to save.
  Step();
  RenderTexture* texture = Canvas("board")->getRenderTexture();
  ASSERT_NE(texture, nullptr);

  EXPECT_FALSE(texture->saveToFile("no_such_folder/x.png"));
  EXPECT_TRUE(log.Has("could not save"));

  // An existing file keeps its content when the new one cannot be written
  // completely (a file size limit holds even for root).
  std::string keep = dir_.Write("keep.png", "earlier picture");
  // Writing beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, it turns
  // into a failed write that saveToFile can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. Eight bytes are
  // too few for any complete PNG.
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  // The result is kept and checked later, so that the limit and the signal are back to normal
  // before the test framework or anything else writes output.
  bool saved = texture->saveToFile("keep.png");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(saved);
  std::ifstream in(keep, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier picture");
  // A failed save must also remove the temporary file it was writing.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();

  // A successful save keeps the file's mode and a link stays a link.
  ASSERT_EQ(chmod(keep.c_str(), 0640), 0);
  // The link points at keep.png, so the save below has to go through it to the real file.
  std::filesystem::create_symlink(keep, dir_.path() + "/link.png");
  EXPECT_TRUE(texture->saveToFile("link.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() + "/link.png"));
  struct stat st {};
  ASSERT_EQ(stat(keep.c_str(), &st), 0);
  // The mask drops the file type bits and keeps only the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The old text has been replaced by a picture, which proves that the save through the link
  // reached its target.
  EXPECT_EQ(Identify(keep).substr(0, 9), "PNG 64 32") << Identify(keep);
}

TEST_F(CanvasNodeTest, TheLuaClassChecksItsArgumentsAndGoneCanvasesRaise) {
  // The script owns one reference to c. It keeps c alive when a case below adds it to the scene
  // and removes it again, until the single c:release() near the end.
  ASSERT_EQ(Lua("c = base.c.createCanvas() g_held = {c}"), "");
  // Eval takes one expression and gives its value as text, so cases with several steps are wrapped
  // in a function called on the spot.
  const struct {
    const char* code;
    const char* value;
  } values[] = {
      {"tolua.type(c)", "CanvasNode"},
      {"c:isEnabled()", "true"},  // ccui.Widget
      {"(function() c:setContentSize(3, 4) return c:getContentSize().height end)()", "4"},  // cc.Node
      {"tolua.type(c:getVG())", "NVGcontext"},
      // The engine hands a canvas out by its own type.
      {"(function() c:setTag(77) scene:addChild(c) local t = tolua.type(scene:getChildByTag(77)) "
       "c:removeFromParent() return t end)()",
       "CanvasNode"},
      {"(function() local d = base.c.createCanvas(function() end, 2) local b = tolua.type(d) d:release() "
       "return b end)()",
       "CanvasNode"},
  };
  for (const auto& v : values) EXPECT_EQ(Eval(v.code), v.value) << v.code;
  // createCanvas with anything but one function makes a drawing board.
  ASSERT_EQ(Lua("d1 = base.c.createCanvas(function() end, 2) d2 = base.c.createCanvas(5) "
                "d3 = base.c.createCanvas(function() end)"),
            "");
  EXPECT_TRUE(Canvas("d1")->isDrawingBoard());
  EXPECT_TRUE(Canvas("d2")->isDrawingBoard());
  EXPECT_FALSE(Canvas("d3")->isDrawingBoard());
  ASSERT_EQ(Lua("d1:release() d2:release() d3:release()"), "");

  // Two wordings are expected. Wrong arguments, or a self of another class, give "error in
  // function"; a nil self gives "invalid 'self'".
  const struct {
    const char* code;
    const char* error;
  } errors[] = {
      {"c:saveToFile(nil)", "error in function 'saveToFile'."},
      {"c:saveToFile()", "error in function 'saveToFile'."},
      {"c:saveToFile('a', 'b')", "error in function 'saveToFile'."},
      {"c:dirty(1)", "error in function 'dirty'."},
      {"c:clear(1, 2, 3, 4, 5)", "error in function 'clear'."},
      {"c:clear('red')", "error in function 'clear'."},
      {"c:getVG(1)", "error in function 'getVG'."},
      {"c.dirty(nil)", "invalid 'self' in function 'dirty'"},
      {"c.getVG(nil)", "invalid 'self' in function 'getVG'"},
      {"c.dirty(cc.Node:create())", "error in function 'dirty'."},
  };
  for (const auto& e : errors) {
    std::string error = Lua(e.code);
    EXPECT_NE(error.find(e.error), std::string::npos) << e.code << " -> " << error;
  }

  // Once the canvas is gone, its context and the canvas itself raise
  // instead of reaching freed memory.
  ASSERT_EQ(Lua("vg = c:getVG() c:release() g_held = {}"), "");
  // The Lua values still exist but no longer lead to an object, so the calls fail with the same
  // message as a nil self.
  const struct {
    const char* code;
    const char* error;
  } gone[] = {
      {"nvgBeginPath(vg)", "invalid 'self' in function 'nvgBeginPath'"},
      {"nvgFillColor(vg, nvgRGB(1, 2, 3))", "invalid 'self' in function 'nvgFillColor'"},
      {"c:dirty()", "invalid 'self' in function 'dirty'"},
      {"c:getVG()", "invalid 'self' in function 'getVG'"},
  };
  for (const auto& e : gone) {
    std::string error = Lua(e.code);
    EXPECT_NE(error.find(e.error), std::string::npos) << e.code << " -> " << error;
  }
}

// No GL view: the context cannot be made.
class CanvasWithoutGL : public ::testing::Test, public LuaCanvas {
 protected:
  void SetUp() override {
    // A precondition: a view left over from another test would give the canvases a context and
    // make this test meaningless.
    ASSERT_EQ(Director::getInstance()->getOpenGLView(), nullptr);
    SetUpLua();
  }
  void TearDown() override { TearDownLua(); }
};

TEST_F(CanvasWithoutGL, ACanvasWithoutContextIsLoggedAndDrawsNothing) {
  EngineLog log;
  ASSERT_EQ(Lua("called = false board = base.c.createCanvas() live = base.c.createCanvas(function() called = true end) "
                "g_held = {board, live} board:setContentSize(10, 10) live:setContentSize(10, 10)"),
            "");
  EXPECT_TRUE(log.Has("CanvasNode: no drawing context"));
  EXPECT_EQ(Eval("board:getVG()"), "nil");
  EXPECT_EQ(Eval("live:getVG()"), "nil");
  Renderer* renderer = Director::getInstance()->getRenderer();
  for (const char* name : {"board", "live"}) {
    CanvasNode* node = Canvas(name);
    ASSERT_NE(node, nullptr);
    // Without a view there is no frame to step through, so the test calls the two drawing entry
    // points itself.
    node->visit(renderer, Mat4::IDENTITY, 0);
    node->onDraw(Mat4::IDENTITY, 0);
    EXPECT_EQ(node->getRenderTexture(), nullptr) << name;
  }
  // Drops whatever the visits queued without running it, before the nodes are released.
  renderer->clean();
  EXPECT_EQ(Eval("called"), "false");
  // The nil from getVG() is refused by the argument check, so such a script gets an ordinary Lua
  // error.
  EXPECT_NE(Lua("nvgBeginPath(board:getVG())").find("error in function 'nvgBeginPath'"), std::string::npos);
}

}  // namespace
