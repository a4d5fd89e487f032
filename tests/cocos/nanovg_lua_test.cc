// The drawing bindings through the real Lua 5.1 and tolua++: argument rules and
// error texts, records and their fields, references into memory Lua does not
// own, and svgDraw over a context whose back end records what it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#include <tolua++.h>

#include "lua_script_text.h"
#include "nanosvg.h"
#include "nanovg.h"
#include "tovel_cocos/nanovg_lua.h"

namespace {

// One entry is added to both vectors for each fill, so the same index in each describes the same
// fill.
struct Recorded {
  std::vector<NVGpaint> fills;
  std::vector<int> fillPoints;
};

// Runs scripts against a real NVGcontext whose renderFill callback stores its input in rec_, so
// drawing can be checked without a GPU. The context is registered with the bindings and given to
// scripts as the global ctx.
class NanovgLua : public ::testing::Test {
 protected:
  void SetUp() override {
    NVGparams params{};
    params.userPtr = &rec_;
    params.edgeAntiAlias = 0;
    // The callback is a plain function pointer, so the lambda cannot capture anything and reaches
    // the recorder through userPtr.
    params.renderFill = [](void* u, NVGpaint* paint, NVGcompositeOperationState, NVGscissor*, float, const float*,
                           const NVGpath* paths, int n) {
      auto* r = static_cast<Recorded*>(u);
      // The paint is copied because the pointer is only lent for the call, while the tests read it
      // after the script has ended.
      r->fills.push_back(*paint);
      int points = 0;
      // A fill may consist of several paths; their point counts are added into one number.
      for (int i = 0; i < n; ++i) points += paths[i].count;
      r->fillPoints.push_back(points);
    };
    vg_ = nvgCreateInternal(&params);
    ASSERT_NE(vg_, nullptr);
    nvgBeginFrame(vg_, 100, 100, 1);
    // The bindings accept only contexts they have been told about: once this is undone, drawing
    // calls raise an invalid 'self' error.
    tovel_cocos::AddLuaDrawingContext(vg_);
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    tovel_cocos::register_nanovg_lua(L_);
    // The types must be registered before this push, which looks up the metatable of NVGcontext.
    // Lua gets a bare pointer and does not own the context.
    tolua_pushusertype(L_, vg_, "NVGcontext");
    lua_setglobal(L_, "ctx");
  }
  // Lua is closed first, while the context still exists for anything its finalizers may touch. The
  // context is then unregistered before it is freed, so the bindings are not left with a dangling
  // pointer.
  void TearDown() override {
    lua_close(L_);
    tovel_cocos::RemoveLuaDrawingContext(vg_);
    nvgDeleteInternal(vg_);
  }

  std::string Run(const std::string& code) { return cocos_test::RunLuaText(L_, code); }
  std::string Eval(const std::string& expression) { return cocos_test::EvalLuaText(L_, expression); }

  Recorded rec_;
  NVGcontext* vg_ = nullptr;
  lua_State* L_ = nullptr;
};

TEST_F(NanovgLua, ArgumentsFollowTheCallingConventions) {
  // Colour bytes are truncated and wrap at 256: 256 gives 0, -1 gives 255 (1.0 as a float), 1.9
  // gives 1 and 300 gives 44. Array arguments may be plain numbers, and the result comes back as a
  // value: nvgTransformScale(0, 2, 3) gives 2, the first element of the matrix. The inverse of a
  // singular matrix reports 0 first and then 1, from the identity matrix.
  const struct {
    const char* code;
    const char* value;
  } cases[] = {
      {"(function() local c = nvgRGB(256, -1, 1.9) return c.r..','..c.g..','..math.floor(c.b*255+0.5)..','..c.a end)()",
       "0,1,1,1"},
      {"math.floor(nvgRGBA(1, 2, 3, 300).a * 255 + 0.5)", "44"},
      {"nvgTransformIdentity(5)", "1"},
      {"nvgTransformScale(0, 2, 3)", "2"},
      {"select('#', nvgTextMetrics(ctx, 0, 0, 0))", "3"},
      {"nvgFindFont(ctx, nil)", "-1"},
      {"nvgFindFont(ctx, 'none')", "-1"},
      {"nvgText(ctx, 1, 2, 'abc', nil)", "1"},  // no font: the start
      {"select(2, nvgTransformInverse(1, 0))", "1"},
      {"nvgTransformInverse(1, 0)", "0"},
      {"(function() local p = nvgLinearGradient(ctx, 0, 0, 0, 10, nvgRGB(1,2,3), nvgRGB(4,5,6)) return p.xform[0] end)()",
       "1"},
      {"nvgDegToRad(180) > 3.14", "true"},
      {"nvgAddFallbackFont(ctx, 'a', nil)", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.value) << c.code;
}

TEST_F(NanovgLua, MismatchedArgumentsRaiseTheFunctionsErrors) {
  // Too few, too many and mistyped arguments all give the error of the function called. A 2x2 RGBA
  // image needs 16 bytes, so the five of 'short' are refused. A paint's xform has six elements, so
  // index 6 is just past the end.
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"nvgRGBA(1, 2, 3)", "error in function 'nvgRGBA'."},
      {"nvgRGBA(1, 2, 3, 4, 5)", "error in function 'nvgRGBA'."},
      {"nvgRGBA(1, 2, nil, 4)", "error in function 'nvgRGBA'."},
      {"nvgText(ctx, 1, 2, 'abc')", "error in function 'nvgText'."},
      {"nvgText(ctx, 1, 2, 'abc', 'c')", "error in function 'nvgText'."},
      {"nvgBeginPath(nil)", "error in function 'nvgBeginPath'."},
      {"nvgFillColor(ctx, nil)", "error in function 'nvgFillColor'."},
      {"nvgFillPaint(ctx, nvgRGB(1,2,3))", "error in function 'nvgFillPaint'."},
      {"svgDraw(ctx, nil)", "error in function 'svgDraw'."},
      {"nvgCreateImageRGBA(ctx, 2, 2, 0, 'short')", "error in function 'nvgCreateImageRGBA'."},
      {"local p = nvgRadialGradient(ctx, 0, 0, 1, 2, nvgRGB(1,2,3), nvgRGB(4,5,6)) return p.xform[6]",
       "array indexing out of range."},
      {"local p = nvgRadialGradient(ctx, 0, 0, 1, 2, nvgRGB(1,2,3), nvgRGB(4,5,6)) return p.xform['x']",
       "invalid type in array indexing."},
      {"local c = nvgRGB(1, 2, 3) c.r = 'red'", "invalid type in variable assignment."},
  };
  for (const auto& c : cases) {
    // Run gives back the error text, and an empty text if nothing was raised, so a call that is
    // wrongly accepted fails the search.
    std::string error = Run(c.code);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.code << " -> " << error;
  }
}

TEST_F(NanovgLua, PaintColoursReferToTheirPaintAndKeepItAlive) {
  // The write through inner shows up in p.innerColor, which proves that it is a reference and not
  // a copy. After p is dropped and collected, inner must still read 0.5.
  EXPECT_EQ(Run("p = nvgLinearGradient(ctx, 0, 0, 0, 10, nvgRGBf(1, 0, 0), nvgRGBf(0, 0, 1))\n"
                "inner = p.innerColor\n"
                "inner.g = 0.5\n"
                "p.outerColor = nvgRGBf(0, 1, 0)\n"
                "g1 = p.innerColor.g\n"
                "p = nil\n"
                "collectgarbage() collectgarbage()\n"
                "g2 = inner.g\n"),
            "");
  EXPECT_EQ(Eval("g1"), "0.5");
  EXPECT_EQ(Eval("g2"), "0.5") << "the paint lives while its colour is referenced";
  // The referenced colour also works as an argument for a new paint. The fill that reaches the
  // back end must carry its green value of 0.5.
  EXPECT_EQ(Run("nvgFillPaint(ctx, nvgLinearGradient(ctx, 0, 0, 0, 10, inner, inner)) nvgBeginPath(ctx) "
                "nvgRect(ctx, 0, 0, 10, 10) nvgFill(ctx)"),
            "");
  ASSERT_EQ(rec_.fills.size(), 1u);
  EXPECT_FLOAT_EQ(rec_.fills[0].innerColor.g, 0.5f);
}

TEST_F(NanovgLua, RecordsOfGoneOwnersRaiseInsteadOfReadingFreedMemory) {
  // Three levels of records are kept in globals: the image, its first shape and that shape's first
  // path. The shape and the path live in memory owned by the image.
  ASSERT_EQ(Run("img = nsvgParse('<svg width=\"10\" height=\"20\"><rect id=\"r\" width=\"5\" height=\"5\"/></svg>', "
                "'px', 96)\n"
                "shape = img.shapes\n"
                "path = shape.paths\n"),
            "");
  EXPECT_EQ(Eval("img.height"), "20");
  EXPECT_EQ(Eval("shape.id"), "r");
  EXPECT_EQ(Eval("shape.next"), "nil");
  // Bounds are ordered min x, min y, max x, max y, so index 2 is the right edge of the rectangle,
  // 5.
  EXPECT_EQ(Eval("path.bounds[2]"), "5");
  EXPECT_EQ(Run("shape.id = string.rep('x', 100)"), "");
  // The id is a fixed array of 64 chars in nanosvg, so 100 characters are cut to 63 plus the
  // terminator.
  EXPECT_EQ(Eval("#shape.id"), "63");
  EXPECT_EQ(Eval("nsvgParse('not svg', 'px', 96)"), "nil");

  // Deleting the image frees its shapes and paths too, yet the Lua globals remain. Each later use
  // must raise an error, including those through the inner records.
  ASSERT_EQ(Run("nsvgDelete(img)"), "");
  EXPECT_NE(Run("return shape.id").find("invalid 'self' in accessing variable 'id'"), std::string::npos);
  EXPECT_NE(Run("return path.bounds[0]").find("invalid 'self'"), std::string::npos);
  EXPECT_NE(Run("svgDraw(ctx, img)").find("invalid 'self' in function 'svgDraw'"), std::string::npos);

  tovel_cocos::RemoveLuaDrawingContext(vg_);
  EXPECT_NE(Run("nvgBeginPath(ctx)").find("invalid 'self' in function 'nvgBeginPath'"), std::string::npos)
      << "a context whose canvas is gone";
  // Registered again so that TearDown finds the context as SetUp left it.
  tovel_cocos::AddLuaDrawingContext(vg_);
}

TEST_F(NanovgLua, GlyphPositionsKeepTheirMeasuredTextAlive) {
  // A negative handle means the font could not be loaded. Without a font there are no glyphs to
  // measure, so the test is skipped.
  if (nvgCreateFont(vg_, "sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf") < 0)
    GTEST_SKIP() << "needs fonts-dejavu-core";
  nvgFontFace(vg_, "sans");
  // Both records are locals of this test and are lent to Lua by pointer, so they must not be used
  // by scripts after the test body ends.
  NVGglyphPosition position{};
  NVGtextRow row{};
  tolua_pushusertype(L_, &position, "NVGglyphPosition");
  lua_setglobal(L_, "pos");
  tolua_pushusertype(L_, &row, "NVGtextRow");
  lua_setglobal(L_, "row");
  // Six glyphs are measured and room for ten is claimed, but pos is a single record, so only one
  // may be written. With nil in its place, as in the next check, the count is 0.
  EXPECT_EQ(Eval("nvgTextGlyphPositions(ctx, 0, 0, string.rep('ab', 3), nil, pos, 10)"), "1") << "one record given";
  EXPECT_EQ(Eval("nvgTextGlyphPositions(ctx, 0, 0, 'abc', nil, nil, 10)"), "0");
  // The text is built by string.rep, so the chunk has no constant that would keep it alive. After
  // the collections, pos.str can be read only if the binding itself held on to the string.
  ASSERT_EQ(Run("nvgTextGlyphPositions(ctx, 0, 0, string.rep('xy', 2), nil, pos, 1) collectgarbage() collectgarbage()"),
            "");
  EXPECT_EQ(Eval("pos.str"), "xyxy") << "from the glyph to the end of the whole text, kept alive";
  // A width of 1000 fits both words, which gives one row. Its end points just past the last
  // character, so as text it is empty. The field needs brackets because "end" is a Lua keyword.
  EXPECT_EQ(Eval("nvgTextBreakLines(ctx, 'one two', nil, 1000, row, 5)"), "1");
  EXPECT_EQ(Eval("row.start"), "one two");
  EXPECT_EQ(Eval("row['end']"), "");
}

TEST_F(NanovgLua, SvgDrawFollowsTheShapes) {
  // A cubic whose control points lie on its line is drawn as a line: two points, not a flattened curve.
  ASSERT_EQ(Run("img = nsvgParse('<svg width=\"100\" height=\"100\">"
                "<path d=\"M0,0 C10,10 20,20 30,30 L0,30 Z\" opacity=\"0.5\" fill=\"#ff0000\"/>"
                "<path d=\"M0,0 C0,50 50,50 50,0 Z\" fill=\"#0000ff\"/>"
                "<rect width=\"5\" height=\"5\" fill=\"none\" stroke=\"none\"/></svg>', 'px', 96)\n"
                "svgDraw(ctx, img)\n"
                "nsvgDelete(img)\n"),
            "");
  // The image is already deleted here, which is fine because the recorder holds copies.
  ASSERT_EQ(rec_.fills.size(), 2u) << "the shape with neither fill nor stroke is skipped";
  // The points are (0,0), (30,30) and (0,30); closing the path adds none. The second path has a
  // real curve, which is flattened into many short lines.
  EXPECT_EQ(rec_.fillPoints[0], 3);
  EXPECT_GT(rec_.fillPoints[1], 8);
  EXPECT_FLOAT_EQ(rec_.fills[0].innerColor.a, 0.5f);
  // The second path sets no opacity of its own, so its 0.5 can only come from the first.
  EXPECT_FLOAT_EQ(rec_.fills[1].innerColor.a, 0.5f) << "the global alpha stays for the following shapes";
  EXPECT_FLOAT_EQ(rec_.fills[1].innerColor.b, 1.0f);
}

}  // namespace
