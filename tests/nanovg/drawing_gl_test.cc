// The drawing context on its GL back end, against Cairo: each drawing is made
// once through the context (GL under Xvfb, read back from a framebuffer with a
// stencil buffer) and once through Cairo at the same size; pixels must agree
// away from antialiased edges.
#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nanovg.h"
#include "nanovg_gl2.h"

namespace {

// Checks nanovg's pixels by sending one drawing function through two pens. Drawings() supplies
// functions that talk to an abstract Pen; VgPen turns the calls into nanovg commands and CairoPen
// into Cairo ones. The fixture keeps one hidden window and one framebuffer for the whole process,
// and its ReadBack() hands the GL result over as a Cairo surface so that Differing() can hold it
// against the reference. A GL picture must be cleared, drawn and ended before it is read back. A
// second test uses the same framebuffer for text and compares raw pixels without Cairo.
constexpr int kWidth = 160, kHeight = 120;
constexpr double kPi = 3.14159265358979323846;

// One drawing, expressed through a small pen both renderers follow.
struct Pen {
  virtual ~Pen() = default;
  virtual void Begin() = 0;
  virtual void MoveTo(float x, float y) = 0;
  virtual void LineTo(float x, float y) = 0;
  virtual void BezierTo(float c1x, float c1y, float c2x, float c2y, float x, float y) = 0;
  virtual void Close() = 0;
  virtual void Circle(float cx, float cy, float r) = 0;
  virtual void RoundedRect(float x, float y, float w, float h, float r) = 0;
  virtual void Arc(float cx, float cy, float r, float a0, float a1, bool clockwise) = 0;
  // The default for evenOdd is taken from the static type of the call, so drawings that go through
  // Pen& get false; the overrides declare no default of their own.
  virtual void FillColor(float r, float g, float b, float a, bool evenOdd = false) = 0;
  // c0 and c1 each point to four floats, red, green, blue and alpha from 0 to 1, with the colour
  // not multiplied by alpha.
  virtual void FillLinear(float sx, float sy, float ex, float ey, const float* c0, const float* c1) = 0;
  virtual void FillRadial(float cx, float cy, float inr, float outr, const float* c0, const float* c1) = 0;
  virtual void FillChecker(float x, float y, float cell) = 0;  // 2x2 black/white image, nearest
  virtual void Stroke(float r, float g, float b, float width, int cap, int join) = 0;
  virtual void Scissor(float x, float y, float w, float h) = 0;
  virtual void ResetScissor() = 0;
  // Holes: a sub-path drawn in the same direction that must cut (nanovg needs to be told).
  virtual void MarkHole() = 0;
  // Acts on the sub-path drawn last, as MarkHole() does, so it is called after that sub-path's
  // Close() and before the next MoveTo().
  virtual void KeepDirection() = 0;
};

// Borrows the context and does not free it. Its calls belong between nvgBeginFrame() and
// nvgEndFrame(), because nanovg queues the geometry and draws it at the end of the frame.
class VgPen : public Pen {
 public:
  explicit VgPen(NVGcontext* vg) : vg_(vg) {}
  void Begin() override { nvgBeginPath(vg_); }
  void MoveTo(float x, float y) override { nvgMoveTo(vg_, x, y); }
  void LineTo(float x, float y) override { nvgLineTo(vg_, x, y); }
  void BezierTo(float a, float b, float c, float d, float x, float y) override { nvgBezierTo(vg_, a, b, c, d, x, y); }
  void Close() override { nvgClosePath(vg_); }
  void Circle(float cx, float cy, float r) override { nvgCircle(vg_, cx, cy, r); }
  void RoundedRect(float x, float y, float w, float h, float r) override { nvgRoundedRect(vg_, x, y, w, h, r); }
  void Arc(float cx, float cy, float r, float a0, float a1, bool cw) override {
    nvgArc(vg_, cx, cy, r, a0, a1, cw ? NVG_CW : NVG_CCW);
  }
  void FillColor(float r, float g, float b, float a, bool evenOdd) override {
    if (evenOdd) nvgPathFillRule(vg_, NVG_EVENODD);
    nvgFillColor(vg_, nvgRGBAf(r, g, b, a));
    nvgFill(vg_);
  }
  void FillLinear(float sx, float sy, float ex, float ey, const float* c0, const float* c1) override {
    nvgFillPaint(vg_, nvgLinearGradient(vg_, sx, sy, ex, ey, nvgRGBAf(c0[0], c0[1], c0[2], c0[3]),
                                        nvgRGBAf(c1[0], c1[1], c1[2], c1[3])));
    nvgFill(vg_);
  }
  void FillRadial(float cx, float cy, float inr, float outr, const float* c0, const float* c1) override {
    nvgFillPaint(vg_, nvgRadialGradient(vg_, cx, cy, inr, outr, nvgRGBAf(c0[0], c0[1], c0[2], c0[3]),
                                        nvgRGBAf(c1[0], c1[1], c1[2], c1[3])));
    nvgFill(vg_);
  }
  void FillChecker(float x, float y, float cell) override {
    const unsigned char pixels[16] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    // The image is not deleted here: the fill that uses it is merely queued at this point, so the
    // texture has to outlive this call. nvgDeleteGL2() releases it with the context.
    int image = nvgCreateImageRGBA(vg_, 2, 2, NVG_IMAGE_NEAREST | NVG_IMAGE_REPEATX | NVG_IMAGE_REPEATY, pixels);
    // The pattern size is that of the whole 2x2 image, so each texel covers one cell: a cell of 10
    // gives a tile of 20 by 20 units that starts at (x, y).
    nvgFillPaint(vg_, nvgImagePattern(vg_, x, y, cell * 2, cell * 2, 0, image, 1));
    nvgFill(vg_);
  }
  void Stroke(float r, float g, float b, float width, int cap, int join) override {
    nvgStrokeColor(vg_, nvgRGBf(r, g, b));
    nvgStrokeWidth(vg_, width);
    nvgLineCap(vg_, cap);
    nvgLineJoin(vg_, join);
    nvgStroke(vg_);
  }
  void Scissor(float x, float y, float w, float h) override { nvgScissor(vg_, x, y, w, h); }
  void ResetScissor() override { nvgResetScissor(vg_); }
  void MarkHole() override { nvgPathWinding(vg_, NVG_HOLE); }
  void KeepDirection() override { nvgPathWinding(vg_, NVG_AUTOW); }

 private:
  NVGcontext* vg_;
};

// Mirrors nanovg's habit of keeping the path after a fill or stroke: the _preserve calls leave it
// in place, and Begin() is what drops it. The cairo_t is borrowed and must outlive the pen.
class CairoPen : public Pen {
 public:
  explicit CairoPen(cairo_t* cr) : cr_(cr) {}
  void Begin() override { cairo_new_path(cr_); }
  void MoveTo(float x, float y) override { cairo_move_to(cr_, x, y); }
  void LineTo(float x, float y) override { cairo_line_to(cr_, x, y); }
  void BezierTo(float a, float b, float c, float d, float x, float y) override { cairo_curve_to(cr_, a, b, c, d, x, y); }
  void Close() override { cairo_close_path(cr_); }
  void Circle(float cx, float cy, float r) override {
    // Without a new sub-path, cairo_arc() would draw a line from the current point to the start of
    // the circle.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, cx, cy, r, 0, 2 * kPi);
    cairo_close_path(cr_);
  }
  void RoundedRect(float x, float y, float w, float h, float r) override {
    cairo_new_sub_path(cr_);
    // Four quarter arcs, clockwise from the top right; Cairo adds the straight sides by joining
    // each arc to the end of the last. For (10, 10, 70, 50) with radius 12 the first centre is
    // (68, 22), and its arc runs from (68, 10) to (80, 22).
    cairo_arc(cr_, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr_, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr_, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr_, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr_);
  }
  void Arc(float cx, float cy, float r, float a0, float a1, bool cw) override {
    // With y pointing down, growing angles turn clockwise on screen, which is what cairo_arc()
    // follows. No sub-path is started here, so an arc after other points is joined to them by a
    // line, as nvgArc() does.
    if (cw)
      cairo_arc(cr_, cx, cy, r, a0, a1);
    else
      cairo_arc_negative(cr_, cx, cy, r, a0, a1);
  }
  void FillColor(float r, float g, float b, float a, bool evenOdd) override {
    // A marked hole is cut by counting: a point inside both outlines is crossed twice, which is
    // even and so stays empty. The mark is used up by this fill, and the gradient and checker
    // fills do not look at it.
    cairo_set_fill_rule(cr_, evenOdd || hole_ ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    hole_ = false;
    cairo_set_source_rgba(cr_, r, g, b, a);
    cairo_fill_preserve(cr_);
    // The fill rule is state of the cairo_t, and the other fills do not set it, so it goes back to
    // non-zero here.
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  }
  void FillLinear(float sx, float sy, float ex, float ey, const float* c0, const float* c1) override {
    cairo_pattern_t* p = cairo_pattern_create_linear(sx, sy, ex, ey);
    cairo_pattern_add_color_stop_rgba(p, 0, c0[0], c0[1], c0[2], c0[3]);
    cairo_pattern_add_color_stop_rgba(p, 1, c1[0], c1[1], c1[2], c1[3]);
    cairo_set_source(cr_, p);
    cairo_fill_preserve(cr_);
    // cairo_set_source() holds its own reference, so dropping this one leaves the source usable
    // and avoids a leak.
    cairo_pattern_destroy(p);
  }
  void FillRadial(float cx, float cy, float inr, float outr, const float* c0, const float* c1) override {
    // Two circles with one centre: inside the inner radius the first colour holds, and past the
    // outer one the last colour holds, since Cairo gradients pad by default.
    cairo_pattern_t* p = cairo_pattern_create_radial(cx, cy, inr, cx, cy, outr);
    cairo_pattern_add_color_stop_rgba(p, 0, c0[0], c0[1], c0[2], c0[3]);
    cairo_pattern_add_color_stop_rgba(p, 1, c1[0], c1[1], c1[2], c1[3]);
    cairo_set_source(cr_, p);
    cairo_fill_preserve(cr_);
    cairo_pattern_destroy(p);
  }
  void FillChecker(float x, float y, float cell) override {
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
    uint32_t* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(img));
    // The stride is given in bytes and may exceed the row's width; divided by 4 it steps through
    // 32-bit pixels, so px[stride] is the first pixel of the second row.
    int stride = cairo_image_surface_get_stride(img) / 4;
    px[0] = 0xFF000000, px[1] = 0xFFFFFFFF, px[stride] = 0xFFFFFFFF, px[stride + 1] = 0xFF000000;
    // The pixels were written behind Cairo's back, so it has to be told before it reads the
    // surface as a pattern.
    cairo_surface_mark_dirty(img);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(img);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_matrix_t m;
    // A pattern matrix maps drawing coordinates to image coordinates, the inverse of placing the
    // image. The translation added next is applied first: with x = y = 10 and cell = 10, the point
    // (25, 10) becomes (15, 0) and then (1.5, 0), which lies in the second, white texel.
    cairo_matrix_init_scale(&m, 1.0 / cell, 1.0 / cell);
    cairo_matrix_translate(&m, -x, -y);
    cairo_pattern_set_matrix(p, &m);
    cairo_set_source(cr_, p);
    cairo_fill_preserve(cr_);
    cairo_pattern_destroy(p);
    cairo_surface_destroy(img);
  }
  void Stroke(float r, float g, float b, float width, int cap, int join) override {
    cairo_set_source_rgb(cr_, r, g, b);
    cairo_set_line_width(cr_, width);
    // nanovg has one enum for caps and joins, so each use picks the values that make sense for it;
    // anything else falls to a butt cap here and a mitred join below.
    cairo_set_line_cap(cr_, cap == NVG_ROUND    ? CAIRO_LINE_CAP_ROUND
                            : cap == NVG_SQUARE ? CAIRO_LINE_CAP_SQUARE
                                                : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, join == NVG_ROUND   ? CAIRO_LINE_JOIN_ROUND
                             : join == NVG_BEVEL ? CAIRO_LINE_JOIN_BEVEL
                                                 : CAIRO_LINE_JOIN_MITER);
    // 10 is also nanovg's default limit, which VgPen leaves as it is. With unequal limits a sharp
    // corner could be pointed in one picture and cut off in the other.
    cairo_set_miter_limit(cr_, 10);
    cairo_stroke_preserve(cr_);
  }
  void Scissor(float x, float y, float w, float h) override {
    // Cairo can only narrow a clip, so the state is saved here for ResetScissor() to restore. The
    // flag remembers a single level: a Scissor() is followed by its ResetScissor() before the next
    // one.
    cairo_save(cr_);
    // cairo_clip() takes the whole current path, so leftovers of an earlier shape would become
    // part of the clip. A path meant to be filled is therefore begun after Scissor().
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_clip(cr_);
    scissored_ = true;
  }
  void ResetScissor() override {
    if (scissored_) cairo_restore(cr_);
    scissored_ = false;
  }
  // The nested hole of these drawings cuts under even-odd just as a hole winding does.
  void MarkHole() override { hole_ = true; }
  void KeepDirection() override {}

 private:
  cairo_t* cr_;
  bool hole_ = false;
  bool scissored_ = false;
};

// The name labels failures and becomes part of the picture file names. The function runs once per
// renderer, so it must issue the same calls both times.
struct Drawing {
  const char* name;
  std::function<void(Pen&)> draw;
};

void Star(Pen& p, float cx, float cy, float r) {
  for (int i = 0; i < 5; ++i) {
    // Steps of 144 degrees visit every second tip, starting at the top. Star(p, 40, 60, 38) begins
    // at (40, 22) and goes on to about (62.3, 90.7). The edges cross, and the pentagon in the
    // middle is wound twice: filled under non-zero, empty under even-odd.
    double a = -kPi / 2 + i * 4 * kPi / 5;
    float x = cx + static_cast<float>(std::cos(a)) * r, y = cy + static_cast<float>(std::sin(a)) * r;
    if (i == 0)
      p.MoveTo(x, y);
    else
      p.LineTo(x, y);
  }
  // Adds the fifth edge, from the last tip back to the first.
  p.Close();
}

// A fade to transparent red: both renderers mix it alike (premultiplied or not).
const float kRed[4] = {1, 0, 0, 1}, kBlue[4] = {0, 0, 1, 1}, kClear[4] = {1, 0, 0, 0};

// Coordinates stay inside the 160 by 120 canvas, mostly with one shape on the left and one on the
// right, so that a wrong result can be placed at a glance in the saved pictures.
std::vector<Drawing> Drawings() {
  return {
      {"convex_and_concave",
       [](Pen& p) {
         p.Begin();
         // Convex, which nanovg can fill directly. The next shape has a notch reaching up to (120,
         // 40), which makes it concave and sends it through the stencil buffer.
         p.MoveTo(10, 10), p.LineTo(70, 20), p.LineTo(60, 80), p.LineTo(15, 60), p.Close();
         p.FillColor(0.2f, 0.6f, 0.3f, 1);
         p.Begin();
         p.MoveTo(90, 10), p.LineTo(150, 10), p.LineTo(150, 100), p.LineTo(120, 40), p.LineTo(90, 100), p.Close();
         p.FillColor(0.8f, 0.2f, 0.2f, 1);
       }},
      {"star_nonzero_and_evenodd",
       [](Pen& p) {
         p.Begin();
         Star(p, 40, 60, 38);
         p.KeepDirection();
         p.FillColor(0.5f, 0, 0.5f, 1);
         p.Begin();
         Star(p, 120, 60, 38);
         p.FillColor(0.5f, 0, 0.5f, 1, true);
       }},
      {"holes_by_winding_and_direction",
       [](Pen& p) {
         p.Begin();
         p.MoveTo(10, 10), p.LineTo(70, 10), p.LineTo(70, 110), p.LineTo(10, 110), p.Close();
         // Runs in the same direction as the outer outline, so under non-zero the inside would
         // count 2 and be filled; the mark on the next line is what makes it a hole.
         p.MoveTo(25, 30), p.LineTo(55, 30), p.LineTo(55, 90), p.LineTo(25, 90), p.Close();
         p.MarkHole();
         p.FillColor(0, 0.4f, 0.8f, 1);
         // Drawn the other way round: a hole under the non-zero rule by direction alone.
         p.Begin();
         p.MoveTo(90, 10), p.LineTo(150, 10), p.LineTo(150, 110), p.LineTo(90, 110), p.Close();
         // By default nanovg turns a sub-path round to the solid direction. That would undo the
         // opposite order used for the inner outline, so both sub-paths ask to be left alone.
         p.KeepDirection();
         // Goes down the left side first, against the outer outline: the windings +1 and -1 add up
         // to 0 inside, and that area stays empty.
         p.MoveTo(105, 30), p.LineTo(105, 90), p.LineTo(135, 90), p.LineTo(135, 30), p.Close();
         p.KeepDirection();
         p.FillColor(0, 0.4f, 0.8f, 1);
       }},
      {"rounded_rects_circles_arcs",
       [](Pen& p) {
         p.Begin();
         p.RoundedRect(10, 10, 70, 50, 12);
         p.FillColor(1, 0.6f, 0, 1);
         p.Begin();
         p.Circle(120, 40, 28);
         // Partly transparent over white, which tests blending: the green channel ends at 0.7 *
         // 0.5 + 0.3 = 0.65.
         p.FillColor(0, 0.5f, 0.5f, 0.7f);
         p.Begin();
         // From (70, 95) through the bottom at (50, 115) to (30, 95); Close() then adds the flat
         // side.
         p.Arc(50, 95, 20, 0, static_cast<float>(kPi), true);
         p.Close();
         p.FillColor(0.3f, 0.3f, 0.9f, 1);
         p.Begin();
         // Counter-clockwise from 0 to 1.5 pi is a quarter turn, not three: both libraries take 2
         // pi off the end angle, giving -pi / 2, so the arc goes from (138, 95) up to (120, 77).
         p.Arc(120, 95, 18, 0, static_cast<float>(kPi) * 1.5f, false);
         p.Stroke(0, 0, 0, 4, NVG_BUTT, NVG_MITER);
       }},
      {"caps_and_joins",
       [](Pen& p) {
         const int caps[3] = {NVG_BUTT, NVG_ROUND, NVG_SQUARE};
         const int joins[3] = {NVG_MITER, NVG_ROUND, NVG_BEVEL};
         for (int i = 0; i < 3; ++i) {
           float x = 20 + i * 50.0f;
           p.Begin();
           // The tip is sharp but within the miter limit: a leg is about 71.6 long and 15 wide, so
           // the miter is about 4.8 line widths against a limit of 10, and it stays pointed.
           p.MoveTo(x, 95), p.LineTo(x + 15, 25), p.LineTo(x + 30, 95);
           p.Stroke(0.1f, 0.1f, 0.6f, 10, caps[i], joins[i]);
         }
         p.Begin();
         p.MoveTo(10, 110), p.BezierTo(50, 80, 110, 130, 150, 105);
         p.Stroke(0.7f, 0, 0, 3, NVG_ROUND, NVG_ROUND);
       }},
      {"gradients",
       [](Pen& p) {
         p.Begin();
         p.MoveTo(10, 10), p.LineTo(75, 10), p.LineTo(75, 110), p.LineTo(10, 110), p.Close();
         p.FillLinear(10, 10, 75, 110, kRed, kBlue);
         p.Begin();
         p.Circle(118, 60, 38);
         p.FillRadial(118, 60, 5, 38, kRed, kClear);
       }},
      {"image_pattern_and_scissor",
       [](Pen& p) {
         p.Begin();
         p.MoveTo(10, 10), p.LineTo(70, 10), p.LineTo(70, 110), p.LineTo(10, 110), p.Close();
         // The cells start at the rectangle's corner, giving 6 columns and 10 rows. Pixels along
         // cell borders are left out by Differing(), which keeps the inner 8 by 8 pixels of a
         // cell.
         p.FillChecker(10, 10, 10);
         // The circle spans x from 80 to 160 and y from 20 to 100, so the scissor cuts it on the
         // left, on the right and at the bottom.
         p.Scissor(90, 20, 50, 60);
         p.Begin();
         p.Circle(120, 60, 40);
         p.FillColor(0.9f, 0.1f, 0.5f, 1);
         p.ResetScissor();
       }},
  };
}

// A GL context with a framebuffer that has a stencil buffer.
class DrawingGl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failure here leaves window_ null, and SetUp() turns that into a skip, so machines without
    // a display do not report an error.
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    window_ = glfwCreateWindow(kWidth, kHeight, "drawing", nullptr, nullptr);
    if (!window_) return;
    // GLEW looks up its functions through the current context, so this comes before glewInit().
    glfwMakeContextCurrent(window_);
    glewExperimental = GL_TRUE;
    glewInit();
    glGenFramebuffers(1, &fbo_);
    // Stays bound from here on: the drawing, the status check and glReadPixels() all rely on it,
    // and a hidden window's own buffer need not hold valid pixels.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glGenRenderbuffers(2, rbo_);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo_[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo_[0]);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo_[1]);
    // nanovg needs stencil bits for concave fills and for the stencil strokes these tests ask for;
    // without them such shapes would come out wrong.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kWidth, kHeight);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rbo_[1]);
  }
  // The context lives to the end of the process: the GL driver's own buffers
  // stay reachable instead of being reported as leaks of a torn-down context.
  void SetUp() override {
    if (!window_) GTEST_SKIP() << "no GL context (needs an X display, e.g. xvfb-run)";
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // nanovg leaves the viewport to its caller, and the initial one follows the window, whose size
    // in pixels may differ from the framebuffer's.
    glViewport(0, 0, kWidth, kHeight);
  }

  // The framebuffer as Cairo's premultiplied ARGB32, top row first.
  static cairo_surface_t* ReadBack() {
    std::vector<unsigned char> rgba(kWidth * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The caller owns the surface and destroys it.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // GL counts rows from the bottom and Cairo from the top: y = 0 reads row 119, which starts
        // at byte 119 * 160 * 4 = 76160.
        const unsigned char* in = &rgba[((kHeight - 1 - y) * kWidth + x) * 4];
        // Packed without multiplying by alpha: the canvas is cleared to opaque white and blended
        // onto, so its alpha is 1 and both forms are equal.
        uint32_t px = (uint32_t(in[3]) << 24) | (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) = px;
      }
    cairo_surface_mark_dirty(s);
    return s;
  }

  static GLFWwindow* window_;
  static GLuint fbo_, rbo_[2];
};
GLFWwindow* DrawingGl::window_ = nullptr;
GLuint DrawingGl::fbo_ = 0;
GLuint DrawingGl::rbo_[2] = {0, 0};

// Share of pixels away from edges (the reference's 3x3 neighbourhood is one
// colour) that differ clearly; `covered`: share of the reference drawn on.
double Differing(cairo_surface_t* a, cairo_surface_t* b, double* covered) {
  auto at = [](cairo_surface_t* s, int x, int y) {
    return cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
  };
  int off = 0, drawn = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* pb = at(b, x, y);
      // The background is white, so a colour channel clearly below 255 means paint. Edge pixels
      // count here too, as this comes before the test for flatness.
      if (pb[0] < 250 || pb[1] < 250 || pb[2] < 250) ++drawn;
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy)
        for (int dx = -1; dx <= 1 && flat; ++dx) {
          // At the border the neighbour is clamped to the canvas, so an outer pixel is compared
          // with itself instead of memory outside the image.
          int nx = std::clamp(x + dx, 0, kWidth - 1), ny = std::clamp(y + dy, 0, kHeight - 1);
          const unsigned char* pn = at(b, nx, ny);
          // The slack of 8 lets a gentle gradient pass as flat: the linear one here changes by
          // about 3 levels at most between neighbours, while the edge of a shape jumps much
          // further.
          for (int k = 0; k < 4; ++k) flat = flat && std::abs(pn[k] - pb[k]) <= 8;
        }
      if (!flat) continue;
      const unsigned char* pa = at(a, x, y);
      int worst = 0;
      for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(pa[k] - pb[k]));
      // Far looser than the slack above, so rounding in blending or gradients is ignored and a
      // wrong colour or missing shape is not.
      if (worst > 48) ++off;
    }
  *covered = static_cast<double>(drawn) / (kWidth * kHeight);
  // Divided by the whole canvas, not by the flat pixels alone, so the limit means the same number
  // of pixels for each drawing.
  return static_cast<double>(off) / (kWidth * kHeight);
}

TEST_F(DrawingGl, DrawingsAgreeWithCairoAwayFromEdges) {
  // Stencil strokes keep a stroke that overlaps itself from being blended twice; the debug flag
  // makes the back end check for GL errors.
  NVGcontext* vg = nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES | NVG_DEBUG);
  ASSERT_NE(vg, nullptr);
  const char* artifacts = std::getenv("TOVEL_TEST_ARTIFACTS");
  for (const Drawing& d : Drawings()) {
    SCOPED_TRACE(d.name);
    glClearColor(1, 1, 1, 1);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // A pixel ratio of 1 makes one drawing unit one pixel, as in the Cairo picture.
    nvgBeginFrame(vg, kWidth, kHeight, 1);
    VgPen vgPen(vg);
    d.draw(vgPen);
    // The queued drawing reaches GL here, so the error check and the read-back have to follow.
    nvgEndFrame(vg);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    cairo_surface_t* ours = ReadBack();

    cairo_surface_t* ref = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(ref);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    CairoPen cairoPen(cr);
    d.draw(cairoPen);
    cairo_destroy(cr);
    // Finishes pending drawing before Differing() reads the surface's memory directly.
    cairo_surface_flush(ref);

    double covered = 0;
    double off = Differing(ours, ref, &covered);
    if (artifacts && *artifacts) {
      std::filesystem::create_directories(artifacts);
      cairo_surface_write_to_png(ours, (std::string(artifacts) + "/" + d.name + "_canvas.png").c_str());
      cairo_surface_write_to_png(ref, (std::string(artifacts) + "/" + d.name + "_cairo.png").c_str());
    }
    // Guards against two blank pictures agreeing: more than 960 of the 19200 pixels must be drawn
    // on. The next limit allows at most 38 bad ones.
    EXPECT_GT(covered, 0.05);
    EXPECT_LT(off, 0.002) << "pixels off away from the antialiased edges";
    cairo_surface_destroy(ours);
    cairo_surface_destroy(ref);
  }
  nvgDeleteGL2(vg);
}


// Chinese text set in a Latin font: the characters the font lacks are drawn from
// the installed font that has them, never as the font's missing-glyph box.
TEST_F(DrawingGl, CharactersTheFontLacksComeFromAnInstalledFont) {
  const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  NVGcontext* vg = nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES);
  ASSERT_NE(vg, nullptr);
  int font = nvgCreateFont(vg, "sans", kDejaVu);
  // nvgCreateFont() gives -1 when the file cannot be loaded, so a machine without this font fails
  // here and not in the comparisons below.
  ASSERT_GE(font, 0);
  // Draws one text on a cleared canvas and returns the raw bytes. Rows stay bottom first, which
  // does no harm as results are only counted or compared with one another.
  auto draw = [&](const std::string& text) {
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    nvgBeginFrame(vg, kWidth, kHeight, 1);
    nvgFontFaceId(vg, font);
    nvgFontSize(vg, 48);
    nvgFillColor(vg, nvgRGBA(0, 0, 0, 255));
    nvgText(vg, 10, 70, text.c_str(), nullptr);
    nvgEndFrame(vg);
    std::vector<unsigned char> rgba(kWidth * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return rgba;
  };
  auto inked = [](const std::vector<unsigned char>& px) {
    int dark = 0;
    // The text is black on white, so the red channel alone tells ink from paper; 128 is the middle
    // of an antialiased edge.
    for (size_t i = 0; i < px.size(); i += 4) dark += px[i] < 128;
    return dark;
  };
  const std::vector<unsigned char> box = draw("\xF4\x8F\xBF\xBD");  // a private-use character of no font
  // The comparisons below rest on this picture: were it blank, differing from it would prove no
  // more than that something was drawn.
  ASSERT_GT(inked(box), 0) << "the missing-glyph box is drawn";
  // One character at a time: each of the texts the canvas shows in Chinese.
  for (const char* ch : {"老", "师", "录", "制", "确", "定", "取", "消", "简", "繁", "，", "あ", "한"}) {
    std::vector<unsigned char> px = draw(ch);
    // Needed beside the next check, because a character drawn as nothing would also differ from
    // the box.
    EXPECT_GT(inked(px), 20) << ch;
    EXPECT_NE(px, box) << ch << " is drawn as the missing-glyph box";
  }
  // Latin text and a Chinese character differ even when drawn after the fallback is loaded.
  EXPECT_NE(draw("A"), draw("老"));
  nvgDeleteGL2(vg);
}

}  // namespace
