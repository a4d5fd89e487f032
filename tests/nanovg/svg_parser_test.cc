// The SVG parser: each document's shapes are drawn by Cairo and compared with
// rsvg-convert's picture of the same file; then the records themselves, units,
// and documents the parser must refuse or cut short.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nanosvg.h"

namespace {

namespace fs = std::filesystem;

// Parses SVG text or files and judges the resulting records in two ways. For pictures, a document
// is written to the fixture's temporary folder, parsed, drawn by DrawWithCairo() and measured by
// Compare() against what an external renderer makes of the same file; SetPaint() and
// GradientPattern() translate the parser's colours and gradient transforms on the way. The other
// tests read fields straight from the linked lists of shapes and paths. Image owns a parse result,
// so the shape, path and gradient pointers taken from it are good only while it lives.
struct ImageDeleter {
  void operator()(NSVGimage* image) const { nsvgDelete(image); }
};
using Image = std::unique_ptr<NSVGimage, ImageDeleter>;

// Takes the text by value because nsvgParse() is given a writable buffer; a literal or const
// string thus gets a copy of its own. A refused document comes back as an empty Image, which
// compares equal to nullptr.
Image Parse(std::string text, const char* units = "px", float dpi = 96) {
  return Image(nsvgParse(text.data(), units, dpi));
}

// Gives each test a fresh folder, so files of the same name from tests running side by side cannot
// meet.
class SvgParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp() writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/svg_parser_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the parser or another process opens it.
    std::ofstream(path) << text;
    return path;
  }

  // An empty path means that no pictures are to be kept, whether the variable is unset or set to
  // nothing.
  fs::path Artifacts() const {
    const char* dir = std::getenv("TOVEL_TEST_ARTIFACTS");
    return dir && *dir ? fs::path(dir) : fs::path();
  }

  std::string dir_;
};

// Colours are packed with red in the lowest byte and alpha in the highest: 0x800000FF gives red 1,
// green 0, blue 0 and alpha 128 / 255, about 0.5.
void SetColour(cairo_t* cr, unsigned int c) {
  cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

// Inverts the affine map x' = m[0]x + m[2]y + m[4], y' = m[1]x + m[3]y + m[5]; the determinant
// must not be zero. For {0.5, 0, 0, 0.25, -1, -1} it is 0.125 and the result is {2, 0, 0, 4, 2,
// 4}: the point (2, 4), which the map sends to the origin, comes back from there.
void Invert(const float* m, double* out) {
  // Computed in double, as the difference of two close float products could lose most of its
  // digits.
  double det = static_cast<double>(m[0]) * m[3] - static_cast<double>(m[2]) * m[1];
  double inv = 1.0 / det;
  out[0] = m[3] * inv;
  out[1] = -m[1] * inv;
  out[2] = -m[2] * inv;
  out[3] = m[0] * inv;
  out[4] = (m[2] * m[5] - m[3] * m[4]) * inv;
  out[5] = (m[1] * m[4] - m[0] * m[5]) * inv;
}

void Apply(const double* m, double x, double y, double* ox, double* oy) {
  *ox = m[0] * x + m[2] * y + m[4];
  *oy = m[1] * x + m[3] * y + m[5];
}

// The gradient as a Cairo pattern, read back from the record's transform.
cairo_pattern_t* GradientPattern(const NSVGpaint& paint) {
  const NSVGgradient* g = paint.gradient;
  double inv[6];
  // The record's transform leads from the drawing to the gradient's own unit space, while Cairo
  // wants points in the drawing, hence the inverse.
  Invert(g->xform, inv);
  cairo_pattern_t* p;
  if (paint.type == NSVG_PAINT_LINEAR_GRADIENT) {
    double x0, y0, x1, y1;
    // In unit space a linear gradient runs along y, from 0 at the first stop to 1 at the last, so
    // these two points are its ends.
    Apply(inv, 0, 0, &x0, &y0);
    Apply(inv, 0, 1, &x1, &y1);
    p = cairo_pattern_create_linear(x0, y0, x1, y1);
  } else {
    double cx, cy, ex, ey, fx, fy;
    // In unit space a radial gradient is a circle of radius 1 about the origin. Its radius in the
    // drawing is the distance between the images of (0, 0) and (1, 0), which holds as long as the
    // transform scales both directions alike.
    Apply(inv, 0, 0, &cx, &cy);
    Apply(inv, 1, 0, &ex, &ey);
    Apply(inv, g->fx, g->fy, &fx, &fy);
    // The inner circle is a point at the focus, so the first stop's colour starts there and the
    // last is reached on the outer circle.
    p = cairo_pattern_create_radial(fx, fy, 0, cx, cy, std::hypot(ex - cx, ey - cy));
  }
  for (int i = 0; i < g->nstops; ++i) {
    unsigned int c = g->stops[i].color;
    cairo_pattern_add_color_stop_rgba(p, g->stops[i].offset, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      ((c >> 16) & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
  }
  cairo_pattern_set_extend(p, g->spread == NSVG_SPREAD_REFLECT  ? CAIRO_EXTEND_REFLECT
                              : g->spread == NSVG_SPREAD_REPEAT ? CAIRO_EXTEND_REPEAT
                                                                : CAIRO_EXTEND_PAD);
  // The caller owns the pattern and has to destroy it.
  return p;
}

// Anything that is not a plain colour is taken for a gradient, so callers rule out NSVG_PAINT_NONE
// first, as DrawWithCairo() does for fill and stroke.
void SetPaint(cairo_t* cr, const NSVGpaint& paint) {
  if (paint.type == NSVG_PAINT_COLOR) {
    SetColour(cr, paint.color);
  } else {
    cairo_pattern_t* p = GradientPattern(paint);
    cairo_set_source(cr, p);
    // The context keeps its own reference to the source, so this one can go.
    cairo_pattern_destroy(p);
  }
}

// The parsed shapes drawn by Cairo: the reference rasteriser of these tests.
cairo_surface_t* DrawWithCairo(const NSVGimage* image, int width, int height) {
  // A new surface is fully transparent, and Compare() relies on that for the reference too: alpha
  // above zero means drawn on.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // The pixel size was rounded from the image's size, so this stretches a fractional size to fill
  // the surface exactly.
  cairo_scale(cr, width / image->width, height / image->height);
  for (const NSVGshape* s = image->shapes; s; s = s->next) {
    if (!(s->flags & NSVG_FLAGS_VISIBLE)) continue;
    cairo_new_path(cr);
    for (const NSVGpath* p = s->paths; p; p = p->next) {
      cairo_move_to(cr, p->pts[0], p->pts[1]);
      // Points lie in one flat array as x, y pairs, and a segment takes three of them after the
      // shared start. With 7 points, i is 1 and then 4, which draws two curves; a tail short of
      // three points would be skipped.
      for (int i = 1; i + 2 < p->npts; i += 3)
        cairo_curve_to(cr, p->pts[i * 2], p->pts[i * 2 + 1], p->pts[i * 2 + 2], p->pts[i * 2 + 3], p->pts[i * 2 + 4],
                       p->pts[i * 2 + 5]);
      if (p->closed) cairo_close_path(cr);
    }
    // Opacity applies to fill and stroke together, so they are painted into a group first. Faded
    // one by one, the fill would show through the inner half of the stroke: with a width of 8, a
    // band 4 units wide.
    if (s->opacity < 1) cairo_push_group(cr);
    if (s->fill.type != NSVG_PAINT_NONE) {
      SetPaint(cr, s->fill);
      cairo_set_fill_rule(cr, s->fillRule == NSVG_FILLRULE_EVENODD ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
      cairo_fill_preserve(cr);
    }
    if (s->stroke.type != NSVG_PAINT_NONE && s->strokeWidth > 0) {
      SetPaint(cr, s->stroke);
      cairo_set_line_width(cr, s->strokeWidth);
      cairo_set_line_cap(cr, s->strokeLineCap == NSVG_CAP_ROUND    ? CAIRO_LINE_CAP_ROUND
                             : s->strokeLineCap == NSVG_CAP_SQUARE ? CAIRO_LINE_CAP_SQUARE
                                                                   : CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, s->strokeLineJoin == NSVG_JOIN_ROUND   ? CAIRO_LINE_JOIN_ROUND
                              : s->strokeLineJoin == NSVG_JOIN_BEVEL ? CAIRO_LINE_JOIN_BEVEL
                                                                     : CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, s->miterLimit);
      // Cairo wants doubles where the record has floats. A shape without dashes gives an empty
      // list, which switches dashing off and so clears the pattern left by an earlier shape.
      std::vector<double> dashes(s->strokeDashArray, s->strokeDashArray + s->strokeDashCount);
      cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), s->strokeDashOffset);
      cairo_stroke_preserve(cr);
    }
    cairo_new_path(cr);
    if (s->opacity < 1) {
      // Runs under the same condition as the push above, since the two have to stay paired.
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, s->opacity);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

struct Difference {
  // Starts at 1, so pictures of unequal size, for which Compare() returns early, count as entirely
  // different.
  double differing = 1;  // fraction of pixels off by more than the tolerance
  double covered = 0;    // fraction of the reference that is drawn on
};

Difference Compare(cairo_surface_t* a, cairo_surface_t* b) {
  Difference d;
  int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return d;
  int off = 0, drawn = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* ra = cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a);
    const uint8_t* rb = cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b);
    // Steps in bytes, four to a pixel, so x + k picks a channel.
    for (int x = 0; x < w * 4; x += 4) {
      int worst = 0;
      for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(ra[x + k] - rb[x + k]));
      // Antialiased edges are not left out here; the tolerance of 48 levels absorbs most of their
      // differences, and the test's limit allows for the rest.
      if (worst > 48) ++off;
      // Looks at the reference's alpha, which is byte 3 of a native ARGB32 pixel on a
      // little-endian machine.
      if (rb[x + 3] > 0) ++drawn;
    }
  }
  d.differing = static_cast<double>(off) / (w * h);
  d.covered = static_cast<double>(drawn) / (w * h);
  return d;
}

// The name becomes the stem of the files written, inside a quoted shell command too, so it has to
// be distinct and free of quotes and slashes.
struct Drawing {
  const char* name;
  const char* svg;
};

// Each document states its width and height, which set the size of both pictures, and paints well
// over a twentieth of its canvas, which the coverage check demands. Even-odd and non-zero stars
// stand side by side, so mixing up the two rules changes one of them.
const Drawing kDrawings[] = {
    {"rect_and_stroke",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="120">
        <rect x="20" y="20" width="160" height="80" fill="#3a7" stroke="navy" stroke-width="6"/></svg>)svg"},
    {"rounded_circle_ellipse",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="120">
        <rect x="10" y="10" width="80" height="60" rx="15" fill="rgb(200,40,40)"/>
        <circle cx="140" cy="40" r="30" fill="#fc0" stroke="#000" stroke-width="3"/>
        <ellipse cx="100" cy="95" rx="70" ry="15" style="fill:blue;fill-opacity:0.6"/></svg>)svg"},
    {"every_path_command",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160">
        <path d="M20,20 L60,20 l20,20 H120 h10 V60 v10 C140,90 160,90 170,70 c10,-20 30,-20 40,0
                 S230,110 210,120 s-30,10 -40,0 Q150,140 120,130 q-20,-10 -40,0 T40,130 t-20,-20 Z"
              fill="#8ad" stroke="#222" stroke-width="2" stroke-linejoin="round"/></svg>)svg"},
    {"arcs",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160">
        <path d="M20,80 A40,30 0 0,1 100,80 A40,30 0 1,0 180,80 a30,30 0 0 1 40 40 Z" fill="none"
              stroke="#c03" stroke-width="5"/>
        <path d="M60,140 a50,20 30 1 1 100,0z" fill="#0a8"/></svg>)svg"},
    {"star_even_odd_and_nonzero",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120">
        <polygon points="60,5 90,110 10,45 110,45 30,110" fill="purple" fill-rule="evenodd"/>
        <polygon points="180,5 210,110 130,45 230,45 150,110" fill="purple"/></svg>)svg"},
    {"groups_with_transforms",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200">
        <g transform="translate(100,100)" fill="orange" stroke="black" stroke-width="2">
          <g transform="rotate(30)"><rect x="-60" y="-10" width="120" height="20"/></g>
          <g transform="scale(1.5,0.5) rotate(-45)"><rect x="-30" y="-30" width="60" height="60" fill="teal" stroke="none"/></g>
          <g transform="matrix(1,0,0.5,1,0,60) skewY(10)"><circle r="15" fill="red"/></g>
        </g></svg>)svg"},
    {"view_box_lines_and_caps",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="150" viewBox="0 0 100 50">
        <polyline points="10,40 30,10 50,40 70,10 90,40" fill="none" stroke="#05f" stroke-width="4"
                  stroke-linecap="round" stroke-linejoin="bevel"/>
        <line x1="10" y1="46" x2="90" y2="46" stroke="#f50" stroke-width="3" stroke-linecap="square"/></svg>)svg"},
    {"gradients",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="240" height="120">
        <defs>
          <linearGradient id="lin" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient>
          <linearGradient id="user" gradientUnits="userSpaceOnUse" x1="130" y1="0" x2="230" y2="0">
            <stop offset="0%" style="stop-color:yellow"/><stop offset="100%" style="stop-color:green"/>
          </linearGradient>
        </defs>
        <rect x="10" y="10" width="100" height="100" fill="url(#lin)"/>
        <rect x="130" y="10" width="100" height="100" fill="url(#user)"/></svg>)svg"},
    {"radial_and_opacity",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="120">
        <defs><radialGradient id="rad" cx="0.5" cy="0.5" r="0.5">
          <stop offset="0" stop-color="white"/><stop offset="1" stop-color="black"/></radialGradient></defs>
        <rect x="10" y="10" width="100" height="100" fill="url(#rad)"/>
        <rect x="100" y="30" width="80" height="60" fill="red" stroke="blue" stroke-width="8" opacity="0.5"/></svg>)svg"},
};

TEST_F(SvgParser, DrawingsAgreeWithTheReferenceRenderer) {
  for (const Drawing& d : kDrawings) {
    SCOPED_TRACE(d.name);
    std::string svg = Write(std::string(d.name) + ".svg", d.svg);
    // Read through the file function, so that both renderers work from the same bytes on disk.
    Image image(nsvgParseFromFile(svg.c_str(), "px", 96));
    ASSERT_NE(image, nullptr);
    ASSERT_NE(image->shapes, nullptr);
    int w = static_cast<int>(std::lround(image->width)), h = static_cast<int>(std::lround(image->height));
    std::string png = dir_ + "/" + d.name + ".png";
    std::string command = "rsvg-convert -w " + std::to_string(w) + " -h " + std::to_string(h) + " -o '" + png +
                          "' '" + svg + "'";
    // A missing rsvg-convert gives a non-zero status as well, so the test fails instead of passing
    // without a reference.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    cairo_surface_t* reference = cairo_image_surface_create_from_png(png.c_str());
    // Cairo reports an unreadable PNG through the status of the surface it returns, not by a null
    // pointer.
    ASSERT_EQ(cairo_surface_status(reference), CAIRO_STATUS_SUCCESS);
    cairo_surface_t* ours = DrawWithCairo(image.get(), w, h);
    Difference diff = Compare(ours, reference);
    if (!Artifacts().empty()) {
      fs::create_directories(Artifacts());
      cairo_surface_write_to_png(ours, (Artifacts() / (std::string(d.name) + "_parsed.png")).c_str());
      cairo_surface_write_to_png(reference, (Artifacts() / (std::string(d.name) + "_rsvg.png")).c_str());
    }
    EXPECT_GT(diff.covered, 0.05) << "the reference draws something";
    // For a canvas of 200 by 120 this allows fewer than 240 pixels.
    EXPECT_LT(diff.differing, 0.01) << "pixels off beyond the antialiased edges";
    cairo_surface_destroy(ours);
    cairo_surface_destroy(reference);
  }
}

TEST_F(SvgParser, FillsTheRecordsAsDrawn) {
  Image image = Parse(R"svg(<svg width="100" height="50">
      <rect id="box" x="10" y="5" width="20" height="10" fill="#ff0000" fill-opacity="0.5"
            stroke="blue" stroke-width="2" stroke-dasharray="3,1" stroke-linecap="round"/>
      <g opacity="0.25" display="none"><circle cx="5" cy="5" r="2"/></g>
      <path d="M0,0 L10,0 L10,10" fill="none" stroke="none" visibility="hidden"/></svg>)svg");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 100);
  EXPECT_EQ(image->height, 50);
  NSVGshape* rect = image->shapes;
  ASSERT_NE(rect, nullptr);
  EXPECT_STREQ(rect->id, "box");
  EXPECT_EQ(rect->fill.type, NSVG_PAINT_COLOR);
  // Half of 255 is 127.5, and the expected 0x80 is 128: the parser has to round the alpha up, not
  // cut it off.
  EXPECT_EQ(rect->fill.color, 0x800000FFu) << "red in the lowest byte, alpha from fill-opacity";
  EXPECT_EQ(rect->stroke.color, 0xFFFF0000u);
  EXPECT_EQ(rect->strokeWidth, 2);
  EXPECT_EQ(rect->strokeDashCount, 2);
  EXPECT_EQ(rect->strokeLineCap, NSVG_CAP_ROUND);
  EXPECT_EQ(rect->flags, NSVG_FLAGS_VISIBLE);
  ASSERT_NE(rect->paths, nullptr);
  EXPECT_TRUE(rect->paths->closed);
  EXPECT_EQ((rect->paths->npts - 1) % 3, 0) << "a start point and three points per segment";
  // Bounds are minimum x, minimum y, maximum x and maximum y, so index 3 is 5 + 10 = 15. The
  // stroke is not included: with its width of 2 the right edge would be 31 instead of 30.
  EXPECT_FLOAT_EQ(rect->paths->bounds[0], 10);
  EXPECT_FLOAT_EQ(rect->paths->bounds[3], 15);
  EXPECT_FLOAT_EQ(rect->bounds[2], 30);

  // Shapes follow one another in document order, and hidden ones keep their record with the
  // visible flag cleared, so a renderer has to test the flag, as DrawWithCairo() does.
  NSVGshape* circle = rect->next;
  ASSERT_NE(circle, nullptr);
  EXPECT_EQ(circle->flags, 0) << "display: none hides it";
  // Set on the group and not on the circle, so this shows that the group's opacity reaches its
  // child.
  EXPECT_FLOAT_EQ(circle->opacity, 0.25f);
  NSVGshape* path = circle->next;
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->flags, 0);
  EXPECT_EQ(path->fill.type, NSVG_PAINT_NONE);
  // The path has no closing command; filling would close it, but the record has to say that it is
  // open.
  EXPECT_FALSE(path->paths->closed);
  EXPECT_EQ(path->next, nullptr);
}

TEST_F(SvgParser, CurveBoundsFollowTheCurveNotItsControlPoints) {
  Image image = Parse(R"svg(<svg width="100" height="100"><path d="M0,0 C0,100 100,100 100,0"/></svg>)svg");
  ASSERT_NE(image, nullptr);
  const float* b = image->shapes->paths->bounds;
  // Between end points at 0 and control points at 100, y is 300t(1 - t), which peaks at 75 for t =
  // 0.5.
  EXPECT_NEAR(b[3], 75, 0.01) << "the cubic's lowest point, not its control points at 100";
  EXPECT_NEAR(b[2], 100, 0.01);
}

TEST_F(SvgParser, ConvertsToTheAskedUnits) {
  // A 96 px square at 96 dpi: one inch, 25.4 mm, 72 pt.
  const std::string svg = R"svg(<svg width="96" height="48"><rect width="96" height="48" stroke="#000" stroke-width="96"/></svg>)svg";
  const struct {
    const char* units;
    // The dpi is the number of pixels to an inch, so it matters to inches but not to pixels: 96 px
    // at 48 dpi stay 96 px, yet make 2 in.
    float dpi, width;
  } cases[] = {{"px", 96, 96}, {"in", 96, 1}, {"mm", 96, 25.4f}, {"pt", 96, 72}, {"px", 48, 96}, {"in", 48, 2}};
  for (const auto& c : cases) {
    Image image = Parse(svg, c.units, c.dpi);
    ASSERT_NE(image, nullptr);
    EXPECT_NEAR(image->width, c.width, 1e-3) << c.units << " at " << c.dpi;
    EXPECT_NEAR(image->height, c.width / 2, 1e-3) << c.units;
    EXPECT_NEAR(image->shapes->paths->bounds[2], c.width, 1e-3) << c.units;
    // Lengths in the style are converted along with the points; a stroke left in pixels would have
    // the wrong weight beside a converted outline.
    EXPECT_NEAR(image->shapes->strokeWidth, c.width, 1e-3) << c.units;
  }
  Image sized = Parse(R"svg(<svg width="1in" height="2cm"/>)svg", "px", 96);
  ASSERT_NE(sized, nullptr);
  EXPECT_NEAR(sized->width, 96, 1e-3);
  // A centimetre is 1 / 2.54 inch, so 2 cm at 96 dpi come to about 75.59 px.
  EXPECT_NEAR(sized->height, 2 / 2.54 * 96, 1e-2);
}

TEST_F(SvgParser, KeepsSixtyThreeBytesOfAnIdAndCutsBadPathData) {
  std::string id(100, 'x');
  Image image = Parse("<svg width='10' height='10'><path id='" + id + "' d='M0,0 L5,0 L5,5 Lfoo 9,9'/></svg>");
  ASSERT_NE(image, nullptr);
  // The id field holds 64 bytes with its closing zero, so 63 of the 100 characters remain.
  EXPECT_EQ(std::strlen(image->shapes->id), 63u);
  // Lines are stored as cubics: 1 start point and 3 for each of the two good lines make 7. The bad
  // command ends the path, and the numbers after it are not taken as another line.
  EXPECT_EQ(image->shapes->paths->npts, 7) << "drawn up to the fault: start and two lines";
}

TEST_F(SvgParser, RefusesWhatIsNoSvgDocument) {
  // Nothing at all, plain text, another root element, and a root tag that never ends.
  for (const char* text : {"", "not xml <", "<html/>", "<svg"}) {
    std::string copy = text;
    EXPECT_EQ(nsvgParse(copy.data(), "px", 96), nullptr) << text;
  }
  EXPECT_EQ(nsvgParse(nullptr, "px", 96), nullptr);
  EXPECT_EQ(nsvgParseFromFile((dir_ + "/missing.svg").c_str(), "px", 96), nullptr);
  EXPECT_EQ(nsvgParseFromFile(dir_.c_str(), "px", 96), nullptr) << "a folder";
  std::string fifo = dir_ + "/pipe.svg";
  // Opening a pipe for reading waits for a writer, and there is none, so a parser that tried it
  // would hang here. The file type has to be checked first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(nsvgParseFromFile(fifo.c_str(), "px", 96), nullptr) << "no regular file: not opened for reading";
  // Deleting null has to be harmless; reaching the end of the test is the proof.
  nsvgDelete(nullptr);
}

TEST_F(SvgParser, ParsesAPrivateCopyAndSurvivesDeepOrHugeDocuments) {
  std::string text = R"svg(<svg width="10" height="10"><rect width="5" height="5"/></svg>)svg";
  const std::string before = text;
  Image image = Parse(text);
  EXPECT_NE(image, nullptr);
  EXPECT_EQ(text, before) << "the caller's text is not written into";

  std::string deep = "<svg width='10' height='10'>";
  // The tags are closed again below, so the depth is the one unusual thing about this document.
  for (int i = 0; i < 5000; ++i) deep += "<g>";
  deep += "<rect width='5' height='5'/>";
  for (int i = 0; i < 5000; ++i) deep += "</g>";
  deep += "</svg>";
  Image deepImage = Parse(deep);
  ASSERT_NE(deepImage, nullptr);
  EXPECT_EQ(deepImage->shapes, nullptr) << "elements below the nesting bound are left out";

  std::string many = "<svg width='10' height='10'><path d='M0,0";
  // Asks for 1 + 3 * 1500000 = 4500001 points, more than the 4194308 allowed below, so the bound
  // is really reached.
  for (int i = 0; i < 1500000; ++i) many += " L1,1";
  many += "'/></svg>";
  Image big = Parse(many);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(big->shapes, nullptr);
  EXPECT_LE(big->shapes->paths->npts, (4 << 20) + 4) << "points past the bound are dropped";

  // The two gradients refer to each other, so following the references without a limit would never
  // end. The second rectangle names a gradient that does not exist.
  Image cyclic = Parse(R"svg(<svg width="10" height="10" xmlns:xlink="http://www.w3.org/1999/xlink">
      <linearGradient id="a" xlink:href="#b"/><linearGradient id="b" xlink:href="#a"/>
      <rect width="5" height="5" fill="url(#a)"/><rect width="5" height="5" fill="url(#nothing)"/></svg>)svg");
  ASSERT_NE(cyclic, nullptr);
  EXPECT_EQ(cyclic->shapes->fill.type, NSVG_PAINT_NONE) << "gradients without stops paint nothing";
  EXPECT_EQ(cyclic->shapes->next->fill.type, NSVG_PAINT_NONE);
}

}  // namespace
