// The drawing context through its back-end interface: what a fill or a stroke
// hands the back end (paths, vertices, paint, blend factors) for shapes whose
// geometry is known, and the transform and colour functions scripts call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nanovg.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;

// A back end that keeps what it is given.
struct Recorder {
  struct Call {
    bool fill;
    NVGpaint paint;
    NVGcompositeOperationState op;
    // Width handed over for a stroke; 0 for a fill.
    float strokeWidth;
    // Left, top, right, bottom. Strokes come without bounds and keep zeros.
    float bounds[4];
    // Shallow copies: their vertex pointers still refer to memory of the caller. Tests that look
    // at vertices later use fills and strokes, which own their data and share the index of the
    // path.
    std::vector<NVGpath> paths;
    std::vector<std::vector<NVGvertex>> fills, strokes;
  };
  std::vector<Call> calls;
  int flushes = 0;

  static Recorder* Of(void* p) { return static_cast<Recorder*>(p); }
  void Keep(bool fill, NVGpaint* paint, NVGcompositeOperationState op, float width, const float* bounds,
            const NVGpath* paths, int npaths) {
    Call c{fill, *paint, op, width, {0, 0, 0, 0}, {}, {}, {}};
    if (bounds) std::copy(bounds, bounds + 4, c.bounds);
    for (int i = 0; i < npaths; ++i) {
      c.paths.push_back(paths[i]);
      // A count of 0 gives an empty vector, so an entry is added for each path and the indexes
      // stay in step.
      c.fills.emplace_back(paths[i].fill, paths[i].fill + paths[i].nfill);
      c.strokes.emplace_back(paths[i].stroke, paths[i].stroke + paths[i].nstroke);
    }
    calls.push_back(c);
  }
};

// The callbacks are lambdas without captures, as plain function pointers require, so the recorder
// travels through userPtr and must outlive the context. Members not set here stay zero or null.
NVGparams RecorderParams(Recorder* r, int antiAlias = 1) {
  NVGparams p{};
  p.userPtr = r;
  p.edgeAntiAlias = antiAlias;
  p.renderCreate = [](void*) { return 1; };
  p.renderFlush = [](void* u) { Recorder::Of(u)->flushes++; };
  p.renderFill = [](void* u, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor*, float, const float* bounds,
                    const NVGpath* paths, int n) { Recorder::Of(u)->Keep(true, paint, op, 0, bounds, paths, n); };
  p.renderStroke = [](void* u, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor*, float, float width,
                      const NVGpath* paths, int n) { Recorder::Of(u)->Keep(false, paint, op, width, nullptr, paths, n); };
  return p;
}

class DrawingContext : public ::testing::Test {
 protected:
  void SetUp() override {
    NVGparams params = RecorderParams(&rec_);
    vg_ = nvgCreateInternal(&params);
    ASSERT_NE(vg_, nullptr);
    // Each test starts inside an open frame. With a pixel ratio of 1 a unit is a pixel and the
    // antialiasing fringe is one unit wide, which the expected coordinates below build on.
    nvgBeginFrame(vg_, 200, 200, 1);
  }
  void TearDown() override { nvgDeleteInternal(vg_); }

  // Extent of all stroke vertices of the last call.
  void StrokeExtent(float* minx, float* miny, float* maxx, float* maxy) const {
    *minx = *miny = 1e9f;
    *maxx = *maxy = -1e9f;
    // Without vertices the minimum stays at 1e9 and the maximum at -1e9, so the comparisons in the
    // tests fail rather than pass by accident.
    for (const auto& s : rec_.calls.back().strokes)
      for (const NVGvertex& v : s) {
        *minx = std::min(*minx, v.x), *miny = std::min(*miny, v.y);
        *maxx = std::max(*maxx, v.x), *maxy = std::max(*maxy, v.y);
      }
  }

  // The context holds its address from SetUp until TearDown deletes the context. GoogleTest builds
  // a new fixture for each test, so the calls start empty.
  Recorder rec_;
  NVGcontext* vg_ = nullptr;
};

TEST_F(DrawingContext, AConvexFillIsInsetByHalfAFringeWithAnEdgeRampAroundIt) {
  nvgBeginPath(vg_);
  nvgRect(vg_, 10, 20, 100, 50);
  nvgFill(vg_);
  ASSERT_EQ(rec_.calls.size(), 1u);
  const auto& call = rec_.calls[0];
  ASSERT_EQ(call.paths.size(), 1u);
  EXPECT_TRUE(call.paths[0].convex);
  EXPECT_TRUE(call.paths[0].closed);
  // The bounds are those of the shape as drawn, without the inset: left 10, bottom 20 + 50 = 70.
  EXPECT_FLOAT_EQ(call.bounds[0], 10);
  EXPECT_FLOAT_EQ(call.bounds[3], 70);
  ASSERT_EQ(call.fills[0].size(), 4u);
  // Half a fringe is 0.5, so the corners move from 10 and 110 to 10.5 and 109.5, and from 20 and
  // 70 to 20.5 and 69.5.
  for (const NVGvertex& v : call.fills[0]) {
    EXPECT_TRUE(std::fabs(v.x - 10.5f) < 1e-4 || std::fabs(v.x - 109.5f) < 1e-4) << v.x;
    EXPECT_TRUE(std::fabs(v.y - 20.5f) < 1e-4 || std::fabs(v.y - 69.5f) < 1e-4) << v.y;
  }
  // Ramp pairs: outside vertex with no coverage, inside vertex with full coverage.
  const auto& ramp = call.strokes[0];
  ASSERT_EQ(ramp.size(), 10u) << "four pairs and the closing pair";
  // Steps by two because the ramp is a strip: the even vertex is the outer one with u 0, the odd
  // one the inner with u 0.5.
  for (size_t i = 0; i < ramp.size(); i += 2) {
    EXPECT_EQ(ramp[i].u, 0.0f);
    EXPECT_EQ(ramp[i + 1].u, 0.5f);
    bool outside = ramp[i].x < 10 || ramp[i].x > 110 || ramp[i].y < 20 || ramp[i].y > 70;
    EXPECT_TRUE(outside) << ramp[i].x << "," << ramp[i].y;
  }
}

TEST_F(DrawingContext, ConvexityWindingAndFillRuleReachTheBackEnd) {
  // A five-pointed star crosses itself: not convex; its rule as asked.
  nvgBeginPath(vg_);
  nvgMoveTo(vg_, 50, 0);
  nvgLineTo(vg_, 80, 100);
  nvgLineTo(vg_, 0, 35);
  nvgLineTo(vg_, 100, 35);
  nvgLineTo(vg_, 20, 100);
  nvgClosePath(vg_);
  nvgPathFillRule(vg_, NVG_EVENODD);
  nvgFill(vg_);
  EXPECT_FALSE(rec_.calls.back().paths[0].convex);
  EXPECT_EQ(rec_.calls.back().paths[0].fillRule, NVG_EVENODD);
  // Follows the path's own pointer, so it has to come straight after the fill, before another path
  // is begun.
  EXPECT_EQ(rec_.calls.back().fills[0].front().x, rec_.calls.back().paths[0].fill[0].x);

  // A square drawn counter-clockwise on screen: made solid by default, kept with NVG_AUTOW.
  auto firstTurn = [&](int winding) {
    nvgBeginPath(vg_);
    nvgMoveTo(vg_, 0, 0);
    nvgLineTo(vg_, 0, 10);
    nvgLineTo(vg_, 10, 10);
    nvgLineTo(vg_, 10, 0);
    nvgClosePath(vg_);
    // 0 stands for making no call at all, which tests the default winding.
    if (winding) nvgPathWinding(vg_, winding);
    nvgFill(vg_);
    const auto& fill = rec_.calls.back().fills[0];
    // Shoelace sum, twice the signed area; its sign tells the direction. The square as drawn gives
    // 0 - 100 - 100 + 0 = -200, so a negative result means the direction was kept and a positive
    // one that the points were reversed. The inset changes the size but not the sign.
    float area = 0;
    for (size_t i = 0; i < fill.size(); ++i) {
      const NVGvertex& a = fill[i];
      const NVGvertex& b = fill[(i + 1) % fill.size()];
      area += a.x * b.y - b.x * a.y;
    }
    return area;
  };
  EXPECT_GT(firstTurn(0), 0) << "solid: turned to the one direction";
  EXPECT_GT(firstTurn(NVG_SOLID), 0);
  EXPECT_LT(firstTurn(NVG_HOLE), 0);
  EXPECT_LT(firstTurn(NVG_AUTOW), 0) << "drawn direction kept";
  // Looks at the last call, the NVG_AUTOW one, whose points run in the negative direction.
  EXPECT_TRUE(rec_.calls.back().paths[0].convex) << "convex whichever way it runs";
}

TEST_F(DrawingContext, CurvesAreFlattenedWithinTheTolerance) {
  nvgBeginPath(vg_);
  nvgCircle(vg_, 100, 100, 50);
  // Turned off so that the vertices are not inset by half a fringe and can be compared with the
  // radius itself.
  nvgShapeAntiAlias(vg_, 0);
  nvgFill(vg_);
  const auto& fill = rec_.calls.back().fills[0];
  // The radius check alone would accept a coarse polygon, since its corners lie on the circle too.
  // With 20 corners the edges would already dip about 0.6 inside it.
  ASSERT_GT(fill.size(), 20u);
  for (const NVGvertex& v : fill) EXPECT_NEAR(std::hypot(v.x - 100, v.y - 100), 50, 0.3) << v.x << "," << v.y;
  EXPECT_TRUE(rec_.calls.back().strokes[0].empty()) << "no ramp without antialiasing";
}

TEST_F(DrawingContext, StrokeCapsAndJoinsShapeTheOutline) {
  // The line runs along x, so the vertical extent measures the width and the horizontal extent the
  // caps. The checks inside are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  auto strokeLine = [&](int cap) {
    nvgBeginPath(vg_);
    nvgMoveTo(vg_, 50, 100);
    nvgLineTo(vg_, 150, 100);
    nvgStrokeWidth(vg_, 20);
    nvgLineCap(vg_, cap);
    nvgStroke(vg_);
    float x0, y0, x1, y1;
    StrokeExtent(&x0, &y0, &x1, &y1);
    EXPECT_NEAR(y0, 89.5, 0.01) << "half the width and half a fringe";
    EXPECT_NEAR(y1, 110.5, 0.01);
    return std::make_pair(x0, x1);
  };
  auto butt = strokeLine(NVG_BUTT);
  EXPECT_NEAR(butt.first, 49.5, 0.01) << "butt: the end plus the fade";
  EXPECT_NEAR(butt.second, 150.5, 0.01);
  auto square = strokeLine(NVG_SQUARE);
  // The tolerance of 0.6 leaves room for the half fringe on top of 50 - 10 = 40.
  EXPECT_NEAR(square.first, 40, 0.6) << "square: half the width beyond";
  EXPECT_NEAR(square.second, 160, 0.6);
  auto round = strokeLine(NVG_ROUND);
  // Half the width and half a fringe beyond the end: 50 - 10 - 0.5.
  EXPECT_NEAR(round.first, 39.5, 0.6);
  // The width is passed on as set; the fringe shows in the vertices but not in this value.
  EXPECT_EQ(rec_.calls.back().strokeWidth, 20);

  // A right angle: the miter reaches the outer corner, a bevel cuts it, a round
  // join needs more vertices than a bevel.
  auto corner = [&](int join) {
    nvgBeginPath(vg_);
    nvgMoveTo(vg_, 50, 50);
    nvgLineTo(vg_, 100, 50);
    nvgLineTo(vg_, 100, 100);
    nvgStrokeWidth(vg_, 10);
    nvgLineCap(vg_, NVG_BUTT);
    nvgLineJoin(vg_, join);
    nvgStroke(vg_);
    float best = 0;
    // Looks at vertices on the two edges of the stroke, where u is 0 or 1, and adds how far each
    // lies right of and above the corner at (100, 50). The miter tip at (105.5, 44.5) gives 5.5 +
    // 5.5 = 11, while a straight cut from (100, 44.5) to (105.5, 50) gives 5.5.
    for (const NVGvertex& v : rec_.calls.back().strokes[0])
      if (v.u == 0 || v.u == 1) best = std::max(best, (v.x - 100) + (50 - v.y));
    return std::make_pair(best, rec_.calls.back().strokes[0].size());
  };
  auto miter = corner(NVG_MITER);
  auto bevel = corner(NVG_BEVEL);
  auto roundJoin = corner(NVG_ROUND);
  EXPECT_NEAR(miter.first, 11, 0.01) << "the corner at (105.5, 44.5)";
  EXPECT_LT(bevel.first, 9) << "a bevel stays inside the miter";
  EXPECT_GT(roundJoin.second, bevel.second);
  // Depends on the round join being the last one drawn. The clamps to 0 ignore distance back along
  // the two arms, so vertices there count only by how far they stand out; the limit is 5 plus half
  // a fringe.
  for (const NVGvertex& v : rec_.calls.back().strokes[0])
    EXPECT_LE(std::hypot(std::max(0.0f, v.x - 100), std::max(0.0f, 50 - v.y)), 5.5 + 1e-3)
        << "round join within half the width of the corner";
}

TEST_F(DrawingContext, PaintAlphaCarriesGlobalAlphaAndThinLineCoverage) {
  nvgStrokeColor(vg_, nvgRGBAf(1, 0, 0, 1));
  nvgGlobalAlpha(vg_, 0.5f);
  nvgBeginPath(vg_);
  nvgMoveTo(vg_, 0, 0);
  nvgLineTo(vg_, 10, 0);
  // Half a pixel wide: the stroke is widened to 1 and its alpha lowered instead, to 0.5 * 0.5 =
  // 0.25 and, with the global alpha, to 0.125.
  nvgStrokeWidth(vg_, 0.5f);
  nvgStroke(vg_);
  EXPECT_FLOAT_EQ(rec_.calls.back().strokeWidth, 1) << "no thinner than a pixel";
  EXPECT_FLOAT_EQ(rec_.calls.back().paint.innerColor.a, 0.5f * 0.25f) << "coverage squared times global alpha";

  // The global alpha of 0.5 is still set and scales both ends of the gradient: 1 becomes 0.5 and
  // 0.5 becomes 0.25. The fill reuses the path of the stroke, as only the paint is looked at.
  nvgFillPaint(vg_, nvgLinearGradient(vg_, 0, 0, 0, 10, nvgRGBf(1, 1, 1), nvgRGBAf(0, 0, 0, 0.5f)));
  nvgFill(vg_);
  EXPECT_FLOAT_EQ(rec_.calls.back().paint.innerColor.a, 0.5f);
  EXPECT_FLOAT_EQ(rec_.calls.back().paint.outerColor.a, 0.25f);
}

TEST_F(DrawingContext, CompositeOperationsGiveTheirBlendFactors) {
  const struct {
    int op, src, dst;
  } cases[] = {{NVG_SOURCE_OVER, NVG_ONE, NVG_ONE_MINUS_SRC_ALPHA},
               {NVG_SOURCE_IN, NVG_DST_ALPHA, NVG_ZERO},
               {NVG_DESTINATION_OUT, NVG_ZERO, NVG_ONE_MINUS_SRC_ALPHA},
               {NVG_LIGHTER, NVG_ONE, NVG_ONE},
               {NVG_COPY, NVG_ONE, NVG_ZERO},
               {NVG_XOR, NVG_ONE_MINUS_DST_ALPHA, NVG_ONE_MINUS_SRC_ALPHA}};
  for (const auto& c : cases) {
    nvgGlobalCompositeOperation(vg_, c.op);
    nvgBeginPath(vg_);
    nvgRect(vg_, 0, 0, 5, 5);
    nvgFill(vg_);
    const NVGcompositeOperationState& s = rec_.calls.back().op;
    EXPECT_EQ(s.srcRGB, c.src) << c.op;
    EXPECT_EQ(s.dstRGB, c.dst) << c.op;
    EXPECT_EQ(s.srcAlpha, c.src) << c.op;
  }
  // The first two factors are for colour, the last two for alpha. The pairs differ here, so an
  // alpha factor copied from the colour pair would be noticed, which the table above cannot show.
  nvgGlobalCompositeBlendFuncSeparate(vg_, NVG_ONE, NVG_ZERO, NVG_SRC_ALPHA, NVG_DST_ALPHA);
  nvgFill(vg_);
  EXPECT_EQ(rec_.calls.back().op.dstAlpha, NVG_DST_ALPHA);
}

TEST_F(DrawingContext, StateStackIsBoundedAndTransformsApplyToNewCommands) {
  // Goes on saving well past what a bounded stack holds; saves without room must be dropped
  // without harm.
  for (int i = 0; i < 100; ++i) nvgSave(vg_);
  for (int i = 0; i < 200; ++i) nvgRestore(vg_);  // more restores than saves: ignored
  // The later scale acts on the points first, then the translation: x 0 goes to 100 and x 10 to 10
  // * 2 + 100 = 120. In the other order the left edge would be at 200.
  nvgTranslate(vg_, 100, 0);
  nvgScale(vg_, 2, 2);
  nvgBeginPath(vg_);
  nvgRect(vg_, 0, 0, 10, 10);
  nvgFill(vg_);
  EXPECT_FLOAT_EQ(rec_.calls.back().bounds[0], 100);
  EXPECT_FLOAT_EQ(rec_.calls.back().bounds[2], 120);
  nvgEndFrame(vg_);
  // Fills reach the recorder as they are made; the flush comes once, at the end of the frame.
  EXPECT_EQ(rec_.flushes, 1);

  // Numbers no drawing can use are read as 0.
  nvgBeginFrame(vg_, 200, 200, NAN);
  nvgBeginPath(vg_);
  nvgMoveTo(vg_, NAN, INFINITY);
  nvgLineTo(vg_, 10, 0);
  nvgLineTo(vg_, 10, 10);
  nvgFill(vg_);
  // The other two points share an x of 10, so a left bound of 0 can only come from the point given
  // as NAN.
  EXPECT_FLOAT_EQ(rec_.calls.back().bounds[0], 0);
}

TEST(DrawingTransforms, ComposeInvertAndMapPoints) {
  float t[6], s[6], inv[6];
  nvgTransformTranslate(t, 10, 20);
  nvgTransformScale(s, 2, 3);
  // The second matrix is applied after the first: (1 + 10) * 2 = 22 and (1 + 20) * 3 = 63.
  nvgTransformMultiply(t, s);  // translate, then scale
  float x, y;
  nvgTransformPoint(&x, &y, t, 1, 1);
  EXPECT_FLOAT_EQ(x, 22);
  EXPECT_FLOAT_EQ(y, 63);
  nvgTransformTranslate(t, 10, 20);
  // Here the second matrix is applied before the first: 1 * 2 + 10 = 12 and 1 * 3 + 20 = 23. This
  // t is also the one inverted below, which must take (12, 23) back to (1, 1).
  nvgTransformPremultiply(t, s);  // scale, then translate
  nvgTransformPoint(&x, &y, t, 1, 1);
  EXPECT_FLOAT_EQ(x, 12);
  EXPECT_FLOAT_EQ(y, 23);
  ASSERT_EQ(nvgTransformInverse(inv, t), 1);
  nvgTransformPoint(&x, &y, inv, 12, 23);
  EXPECT_NEAR(x, 1, 1e-5);
  EXPECT_NEAR(y, 1, 1e-5);
  // A scale of 0 in x makes the determinant 0, so no inverse exists.
  nvgTransformScale(s, 0, 2);
  EXPECT_EQ(nvgTransformInverse(inv, s), 0) << "singular: identity and failure";
  // The earlier inverse had 0.5 in this place, so a 1 shows that the output was overwritten on
  // failure.
  EXPECT_EQ(inv[0], 1);
  // A positive angle takes the x axis to the y axis, which is clockwise on a screen where y grows
  // downwards.
  nvgTransformRotate(t, kPi / 2);
  nvgTransformPoint(&x, &y, t, 1, 0);
  EXPECT_NEAR(x, 0, 1e-6);
  EXPECT_NEAR(y, 1, 1e-6);
  EXPECT_FLOAT_EQ(nvgDegToRad(180), kPi);
  EXPECT_FLOAT_EQ(nvgRadToDeg(kPi / 2), 90);
}

TEST(DrawingColours, ConstructorsAndMixing) {
  // Hue is a fraction of a full turn and wraps: 1/3 is green, -1/3 is the same as 2/3, blue. With
  // saturation 0 the lightness alone gives a grey. A mixing factor of 7 is held to 1, and byte
  // alphas are divided by 255, so 51 becomes 0.2.
  const struct {
    NVGcolor c;
    float r, g, b, a;
  } cases[] = {
      {nvgRGB(255, 0, 1), 1, 0, 1 / 255.0f, 1},
      {nvgRGBA(0, 51, 102, 0), 0, 0.2f, 0.4f, 0},
      {nvgHSL(0, 1, 0.5f), 1, 0, 0, 1},
      {nvgHSL(1.0f / 3.0f, 1, 0.5f), 0, 1, 0, 1},
      {nvgHSLA(-1.0f / 3.0f, 1, 0.5f, 128), 0, 0, 1, 128 / 255.0f},
      {nvgHSL(0.5f, 0, 0.25f), 0.25f, 0.25f, 0.25f, 1},
      {nvgLerpRGBA(nvgRGBf(0, 0, 0), nvgRGBf(1, 1, 1), 0.25f), 0.25f, 0.25f, 0.25f, 1},
      {nvgLerpRGBA(nvgRGBf(0, 0, 0), nvgRGBf(1, 1, 1), 7), 1, 1, 1, 1},
      {nvgTransRGBA(nvgRGBf(1, 1, 1), 51), 1, 1, 1, 0.2f},
      {nvgTransRGBAf(nvgRGBf(1, 1, 1), 0.7f), 1, 1, 1, 0.7f},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_NEAR(cases[i].c.r, cases[i].r, 1e-5) << i;
    EXPECT_NEAR(cases[i].c.g, cases[i].g, 1e-5) << i;
    EXPECT_NEAR(cases[i].c.b, cases[i].b, 1e-5) << i;
    EXPECT_NEAR(cases[i].c.a, cases[i].a, 1e-5) << i;
  }
}

TEST(DrawingContextStart, ABackEndThatCannotStartGivesNoContext) {
  NVGparams params{};
  // Returning 0 reports a failed start. The other callbacks are null here, so giving up must work
  // without them.
  params.renderCreate = [](void*) { return 0; };
  EXPECT_EQ(nvgCreateInternal(&params), nullptr);
  EXPECT_EQ(nvgCreateInternal(nullptr), nullptr);
}

}  // namespace

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kDejaVuBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

class DrawingText : public DrawingContext {
 protected:
  void SetUp() override {
    DrawingContext::SetUp();
    // The base set-up has run by now, and TearDown still deletes the context after a skip; only
    // the test body is left out.
    if (access(kDejaVu, R_OK) != 0) GTEST_SKIP() << "needs fonts-dejavu-core";
    font_ = nvgCreateFont(vg_, "sans", kDejaVu);
    ASSERT_GE(font_, 0);
    nvgFontFaceId(vg_, font_);
    nvgFontSize(vg_, 20);
  }
  int font_ = -1;
};

TEST_F(DrawingText, TextAdvancesAndDrawsGlyphQuadsFromTheAtlas) {
  // The return value is the x where the next text would start, not a width, so the limits include
  // the starting x of 10.
  float advance = nvgText(vg_, 10, 50, "Hello", nullptr);
  EXPECT_GT(advance, 10 + 40);
  EXPECT_LT(advance, 10 + 70);
  // The text bounds agree with the advance and span the line's height.
  float b[4];
  float w = nvgTextBounds(vg_, 10, 50, "Hello", nullptr, b);
  EXPECT_NEAR(w, advance - 10, 1e-3);
  EXPECT_LE(b[0], 11);
  EXPECT_NEAR(b[2], advance, 2);
  float asc, desc, lineh;
  nvgTextMetrics(vg_, &asc, &desc, &lineh);
  EXPECT_NEAR(asc, 20 * 0.928, 0.5) << "DejaVu Sans ascender";
  // The descender is negative, as it lies below the baseline; that is why the bottom edge below is
  // 50 - desc, about 54.7.
  EXPECT_NEAR(desc, -20 * 0.236, 0.5);
  EXPECT_NEAR(b[1], 50 - asc, 0.01);
  EXPECT_NEAR(b[3], 50 - desc, 0.01);
  // Alignment: centred text is centred on x, top-aligned text hangs below y.
  nvgTextAlign(vg_, NVG_ALIGN_CENTER | NVG_ALIGN_TOP);
  nvgTextBounds(vg_, 100, 50, "Hello", nullptr, b);
  EXPECT_NEAR((b[0] + b[2]) / 2, 100, 2);
  EXPECT_NEAR(b[1], 50, 0.01);
  // An empty text or no font draws nothing and advances nothing.
  EXPECT_EQ(nvgText(vg_, 5, 5, "", nullptr), 5);
  // No font has this id, so the text is skipped and x comes back unchanged.
  nvgFontFaceId(vg_, 99);
  EXPECT_EQ(nvgText(vg_, 5, 5, "abc", nullptr), 5);
}

TEST_F(DrawingText, GlyphPositionsFollowTheUtf8Sequences) {
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the \xff escape. The sequences take 1, 2, 3, 1 and 1 bytes, so the glyphs start at offsets
  // 0, 1, 3, 6 and 7.
  const char text[] = "a\xc3\xa9\xe4\xb8\xad\xff" "b";  // a, e-acute, a CJK ideograph, a stray byte, b
  NVGglyphPosition pos[10];
  int n = nvgTextGlyphPositions(vg_, 0, 0, text, nullptr, pos, 10);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(pos[0].str, text);
  EXPECT_EQ(pos[1].str, text + 1);
  EXPECT_EQ(pos[2].str, text + 3);
  EXPECT_EQ(pos[3].str, text + 6) << "a byte that starts no sequence is one glyph";
  EXPECT_EQ(pos[4].str, text + 7);
  for (int i = 1; i < n; ++i) EXPECT_GT(pos[i].x, pos[i - 1].x);
  EXPECT_EQ(nvgTextGlyphPositions(vg_, 0, 0, text, nullptr, pos, 2), 2) << "at most the room given";
}

TEST_F(DrawingText, LinesBreakAtSpacesNewlinesAndInsideLongWords) {
  const char text[] = "one two three\nfour  Supercalifragilistic";
  NVGtextRow rows[10];
  // The row width is measured from the font instead of fixed: five units more than "one two"
  // needs, which is too little for the next word.
  float oneTwo = nvgTextBounds(vg_, 0, 0, "one two", nullptr, nullptr);
  int n = nvgTextBreakLines(vg_, text, nullptr, oneTwo + 5, rows, 10);
  ASSERT_GE(n, 4);
  auto row = [&](int i) { return std::string(rows[i].start, rows[i].end); };
  EXPECT_EQ(row(0), "one two");
  EXPECT_EQ(row(1), "three");
  EXPECT_EQ(row(2), "four");
  EXPECT_EQ(std::string(rows[2].next, 4), "Supe") << "spaces between rows are skipped";
  // The long word fits no row, so it is cut into pieces, and each piece has to keep within the
  // limit.
  for (int i = 3; i < n; ++i) EXPECT_LE(rows[i].width, oneTwo + 5 + 1e-3) << row(i);
  EXPECT_EQ(std::string(rows[3].start, 4), "Supe");
  // sizeof counts the terminating zero, so one less is the end of the text: the last row leaves
  // nothing over.
  EXPECT_EQ(rows[n - 1].next, text + sizeof(text) - 1);
  // The space at which the row was broken does not count towards its width.
  EXPECT_NEAR(rows[0].width, oneTwo, 1e-3);
  EXPECT_EQ(nvgTextBreakLines(vg_, text, nullptr, 1000, rows, 1), 1);

  float b[4];
  nvgTextBoxBounds(vg_, 0, 0, oneTwo + 5, text, nullptr, b);
  float lineh;
  nvgTextMetrics(vg_, nullptr, nullptr, &lineh);
  // The distance between first and last row is n - 1 line heights, and the box must be taller than
  // that.
  EXPECT_GT(b[3] - b[1], lineh * (n - 1));
  EXPECT_LE(b[2], oneTwo + 5 + 1);
}

TEST_F(DrawingText, FallbackFontsAndFontsThatCannotBeRead) {
  EXPECT_EQ(nvgFindFont(vg_, "sans"), font_);
  EXPECT_EQ(nvgFindFont(vg_, "missing"), -1);
  EXPECT_EQ(nvgFindFont(vg_, nullptr), -1);
  int bold = nvgCreateFontAtIndex(vg_, "bold", kDejaVuBold, 0);
  ASSERT_GE(bold, 0);
  EXPECT_EQ(nvgAddFallbackFont(vg_, "sans", "bold"), 1);
  EXPECT_EQ(nvgAddFallbackFont(vg_, "sans", "missing"), 0);
  // No font has the id 42, so there is nothing to attach the fallback to, although the fallback
  // itself is valid.
  EXPECT_EQ(nvgAddFallbackFontId(vg_, 42, bold), 0);
  nvgResetFallbackFonts(vg_, "missing");  // no effect, no failure
  nvgResetFallbackFontsId(vg_, font_);

  EXPECT_EQ(nvgCreateFont(vg_, "dir", "/tmp"), -1) << "a folder";
  EXPECT_EQ(nvgCreateFontAtIndex(vg_, "face", kDejaVu, 7), -1) << "no such face in the file";
  std::vector<unsigned char> junk(4096);
  // A fixed pattern, cut to a byte, keeps the junk the same from run to run.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<unsigned char>(i * 37 + 11);
  // The final 0 leaves the memory with the vector, which frees it; a 1 would make the library free
  // it as well.
  EXPECT_EQ(nvgCreateFontMem(vg_, "junk", junk.data(), static_cast<int>(junk.size()), 0), -1);
  // A truncated real font: FreeType refuses it or draws what it has, never reads past it.
  FILE* f = fopen(kDejaVu, "rb");
  ASSERT_NE(f, nullptr);
  // Taken from malloc because the final 1 in the call below hands the buffer to the library, which
  // releases it with free. This test therefore does not free it, whether or not the font is
  // accepted.
  auto* part = static_cast<unsigned char*>(malloc(20000));
  size_t got = fread(part, 1, 20000, f);
  fclose(f);
  int cut = nvgCreateFontMem(vg_, "cut", part, static_cast<int>(got), 1);  // freed by the call
  // Both outcomes are allowed. If the font was accepted, drawing text makes FreeType load glyphs
  // from the cut data.
  if (cut >= 0) {
    nvgFontFaceId(vg_, cut);
    nvgText(vg_, 0, 20, "Hello", nullptr);
  }
}

}  // namespace
