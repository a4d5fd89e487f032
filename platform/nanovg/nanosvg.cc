// SVG documents to shapes of cubic paths, on pugixml. Elements: svg, g, defs,
// path, rect, circle, ellipse, line, polyline, polygon, linearGradient,
// radialGradient, stop; presentation attributes and the style attribute.
#include "nanosvg.h"

#include <sys/stat.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/CCConsole.h"

namespace {

// The limit for nsvgParseFromFile, compared with the size fstat reports before the text buffer is
// allocated. nsvgParse does not apply it.
constexpr size_t kMaxFileBytes = 16u << 20;
// CubicTo drops segments once finished and open paths together exceed this, and Walk then skips
// the elements that are left. 4u << 20 is 4194304 points.
constexpr size_t kMaxPoints = 4u << 20;  // per document
// Bounds the recursion of Walk and CollectGradients, so deeply nested groups cannot exhaust the
// stack.
constexpr int kMaxDepth = 256;
constexpr float kPi = 3.14159265358979323846f;

// An affine transform (a, b, c, d, e, f): x' = a x + c y + e, y' = b x + d y + f.
struct Xform {
  float m[6] = {1, 0, 0, 1, 0, 0};
  static Xform Of(float a, float b, float c, float d, float e, float f) {
    Xform t;
    t.m[0] = a, t.m[1] = b, t.m[2] = c, t.m[3] = d, t.m[4] = e, t.m[5] = f;
    return t;
  }
  // This transform after `inner`: p -> this(inner(p)).
  Xform operator*(const Xform& inner) const {
    const float* a = m;
    const float* b = inner.m;
    // The linear parts multiply and inner's translation runs through this whole transform.
    // Translate(10, 0) * Scale(2, 2) takes x = 3 to 16; with the operands swapped it would be 26.
    return Of(a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
              a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]);
  }
  void Apply(float x, float y, float* ox, float* oy) const {
    *ox = m[0] * x + m[2] * y + m[4];
    *oy = m[1] * x + m[3] * y + m[5];
  }
  Xform Inverse() const {
    // Worked out in double, since the difference of two nearly equal float products would lose
    // most of its digits.
    double det = static_cast<double>(m[0]) * m[3] - static_cast<double>(m[2]) * m[1];
    // A transform that flattens the plane has no inverse. The identity stands in for it, so
    // callers get finite numbers instead of a division by zero.
    if (std::fabs(det) < 1e-12) return Xform();
    double inv = 1.0 / det;
    // The last two entries are the inverted linear part applied to the negated translation, which
    // makes the offsets cancel when both transforms are combined.
    return Of(static_cast<float>(m[3] * inv), static_cast<float>(-m[1] * inv), static_cast<float>(-m[2] * inv),
              static_cast<float>(m[0] * inv), static_cast<float>((m[2] * m[5] - m[3] * m[4]) * inv),
              static_cast<float>((m[1] * m[4] - m[0] * m[5]) * inv));
  }
  // The mean length of the two transformed unit axes, for values such as a stroke width that can
  // hold just one scale. Scale(2, 4) gives 3, and a pure rotation gives 1.
  float AverageScale() const {
    return (std::sqrt(m[0] * m[0] + m[1] * m[1]) + std::sqrt(m[2] * m[2] + m[3] * m[3])) * 0.5f;
  }
};

// ---- text scanning ------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Takes any run of blanks and commas, so "1,,2" reads like "1 2". The text must be
// null-terminated, because the terminator is what stops the scan.
void SkipSeparators(const char*& s) {
  while (*s && (IsSpace(*s) || *s == ',')) ++s;
}

// A number in SVG syntax ("-1.5e3", ".5", "1.2.3" reads 1.2 then .3). False when none.
bool ReadNumber(const char*& s, float* out) {
  // The separators stay consumed even when no number follows; beyond them `s` moves only on
  // success.
  SkipSeparators(s);
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  // One digit on either side of the point is enough: ".5" and "5." are numbers, while "-" and "."
  // are not.
  bool digits = false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  }
  if (!digits) return false;
  // The exponent is taken only when a digit follows it. In "2em" the number is 2 and "em" is left
  // for Length to read as the unit.
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') ++e;
    if (std::isdigit(static_cast<unsigned char>(*e))) {
      while (std::isdigit(static_cast<unsigned char>(*e))) ++e;
      p = e;
    }
  }
  // Converting a copy of just the scanned characters keeps strtod from accepting more than this
  // syntax: given the original text it would read "0x10" as 16, where the scan stops after "0".
  std::string text(s, p);
  double v = std::strtod(text.c_str(), nullptr);
  // Overflowing input such as "1e999" becomes 0 rather than infinity. The bound lies well below
  // the float maximum, so the cast is defined and later arithmetic has headroom.
  if (!std::isfinite(v) || std::fabs(v) > 1e30) v = 0;
  *out = static_cast<float>(v);
  s = p;
  return true;
}

// An arc flag: a single 0 or 1, with or without separators around it.
bool ReadFlag(const char*& s, float* out) {
  SkipSeparators(s);
  // Reads exactly one character, because flags may be written without gaps. In the arc data "0110"
  // this yields 0, then 1, and leaves "10" as the next coordinate, where ReadNumber would swallow
  // all four digits.
  if (*s != '0' && *s != '1') return false;
  *out = static_cast<float>(*s - '0');
  ++s;
  return true;
}

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// ---- colours ------------------------------------------------------------

unsigned int Rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }

struct NamedColour {
  const char* name;
  unsigned r, g, b;
};
// Names must be written in lower case here, as ParseColour lowers its input before comparing. The
// table is searched from the top, so its order has no other meaning.
const NamedColour kNamedColours[] = {
    {"black", 0, 0, 0},         {"white", 255, 255, 255},   {"red", 255, 0, 0},          {"lime", 0, 255, 0},
    {"green", 0, 128, 0},       {"blue", 0, 0, 255},        {"yellow", 255, 255, 0},     {"cyan", 0, 255, 255},
    {"aqua", 0, 255, 255},      {"magenta", 255, 0, 255},   {"fuchsia", 255, 0, 255},    {"gray", 128, 128, 128},
    {"grey", 128, 128, 128},    {"silver", 192, 192, 192},  {"maroon", 128, 0, 0},       {"olive", 128, 128, 0},
    {"navy", 0, 0, 128},        {"purple", 128, 0, 128},    {"teal", 0, 128, 128},       {"orange", 255, 165, 0},
    {"brown", 165, 42, 42},     {"pink", 255, 192, 203},    {"gold", 255, 215, 0},       {"violet", 238, 130, 238},
    {"indigo", 75, 0, 130},     {"darkgray", 169, 169, 169}, {"darkgrey", 169, 169, 169}, {"lightgray", 211, 211, 211},
    {"lightgrey", 211, 211, 211}, {"darkred", 139, 0, 0},    {"darkgreen", 0, 100, 0},    {"darkblue", 0, 0, 139},
    {"skyblue", 135, 206, 235}, {"tomato", 255, 99, 71},    {"coral", 255, 127, 80},     {"salmon", 250, 128, 114},
    {"khaki", 240, 230, 140},   {"tan", 210, 180, 140},     {"beige", 245, 245, 220},    {"ivory", 255, 255, 240},
    {"crimson", 220, 20, 60},   {"orchid", 218, 112, 214},  {"turquoise", 64, 224, 208}, {"steelblue", 70, 130, 180},
};

// A colour without alpha; false when the text names none.
bool ParseColour(const std::string& raw, unsigned int* out, float* alpha) {
  std::string text = Trim(raw);
  *alpha = 1.0f;
  if (text.size() >= 2 && text[0] == '#') {
    std::string hex = text.substr(1);
    // Checked before strtoul, which would otherwise accept a sign or a "0x" prefix, or stop
    // quietly at the first bad character.
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    unsigned v = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
    // Each short digit is doubled, and multiplying by 17 does that: "#f80" gives 255, 136, 0, the
    // same as "#ff8800".
    if (hex.size() == 3) {
      unsigned r = (v >> 8) & 0xF, g = (v >> 4) & 0xF, b = v & 0xF;
      *out = Rgb(r * 17, g * 17, b * 17);
      return true;
    }
    if (hex.size() == 6) {
      *out = Rgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
      return true;
    }
    // Any other digit count is refused, including the four and eight digit forms that carry alpha.
    return false;
  }
  // The prefix also matches "rgba". Both forms go through one loop, and the alpha keeps its preset
  // 1 when no fourth number is given.
  if (text.rfind("rgb", 0) == 0) {
    size_t open = text.find('(');
    if (open == std::string::npos) return false;
    const char* s = text.c_str() + open + 1;
    float parts[4] = {0, 0, 0, 1};
    int count = 0;
    while (count < 4) {
      float v;
      if (!ReadNumber(s, &v)) break;
      SkipSeparators(s);
      if (*s == '%') {
        // Percentages of the three channels scale to 0..255 and that of the alpha to 0..1: "20%"
        // is 51 as a channel and 0.2 as the alpha.
        v = count < 3 ? v * 2.55f : v / 100.0f;
        ++s;
      }
      parts[count++] = v;
      SkipSeparators(s);
      // Allows the form "rgb(255 0 0 / 0.5)", where a slash stands before the alpha.
      if (*s == '/') ++s;
    }
    if (count < 3) return false;
    // Clamping comes before the cast, since converting a negative float to unsigned is undefined.
    // Adding 0.5 rounds to the nearest step.
    auto clamp = [](float v) { return static_cast<unsigned>(std::clamp(v, 0.0f, 255.0f) + 0.5f); };
    *out = Rgb(clamp(parts[0]), clamp(parts[1]), clamp(parts[2]));
    *alpha = std::clamp(parts[3], 0.0f, 1.0f);
    return true;
  }
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const NamedColour& c : kNamedColours)
    if (lower == c.name) {
      *out = Rgb(c.r, c.g, c.b);
      return true;
    }
  return false;
}

// Puts the alpha into the top byte and replaces whatever was there. An alpha of 0.5 gives 127.5 +
// 0.5, stored as 128.
unsigned int WithAlpha(unsigned int rgb, float alpha) {
  unsigned a = static_cast<unsigned>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
  return (rgb & 0xFFFFFFu) | (a << 24);
}

// ---- attributes ---------------------------------------------------------

struct Paint {
  // For kGradient only the id is kept. It is resolved when the shape is built, so parsing a paint
  // does not depend on the gradient being known.
  enum Kind { kNone, kColour, kGradient } kind = kNone;
  unsigned int colour = 0;  // rgb
  float colourAlpha = 1.0f;
  std::string gradient;  // id
};

// The state an element draws with. Walk copies the parent's and lets the child's attributes
// overwrite it, so inheritance is that copy. A field that must not be inherited has to be reset
// there, as `id` is.
struct Attributes {
  Xform xform;
  Paint fill;
  Paint stroke;
  unsigned int currentColour = 0;
  float opacity = 1, fillOpacity = 1, strokeOpacity = 1;
  float strokeWidth = 1;
  float dashOffset = 0;
  std::vector<float> dashes;
  char join = NSVG_JOIN_MITER, cap = NSVG_CAP_BUTT;
  float miterLimit = 4;
  char fillRule = NSVG_FILLRULE_NONZERO;
  bool displayed = true;  // display: none hides the whole subtree
  bool visible = true;    // visibility, which a child can set back
  float fontSize = 16;
  std::string id;
  // Stops of gradients read their colour and opacity from these.
  unsigned int stopColour = 0;
  float stopOpacity = 1;
};

// One colour of a gradient, with the offset along it in 0..1. CollectGradients keeps the offsets
// of a list from decreasing.
struct GradientStop {
  unsigned int colour;
  float opacity;
  float offset;
};

// A gradient as its element states it. The flags ending in Set tell a written value from a
// default, which MakeGradient needs in order to know what to take from a gradient referenced by
// href.
struct GradientDef {
  bool radial = false;
  bool userSpace = false, userSpaceSet = false;
  // Kept as text because a length cannot be resolved yet: whether it is a fraction of a box or a
  // user length may be decided by a referenced gradient.
  std::map<std::string, std::string> coords;  // x1.. / cx.. as written
  Xform xform;
  bool xformSet = false;
  char spread = NSVG_SPREAD_PAD;
  bool spreadSet = false;
  std::vector<GradientStop> stops;
  std::string href;
};

// Holds the state of one document, so each parse uses a new object. Parse sets the viewport,
// collects gradients, then walks the elements. For each shape, path data or a basic shape fills
// paths_ in local coordinates, and AddShape turns those into transformed C structures.
class Parser {
 public:
  // A dpi of zero, below zero, too large or NaN falls back to 96, as all of these fail the range
  // test.
  Parser(const char* units, float dpi) : units_(units ? units : "px"), dpi_(dpi > 0 && dpi < 1e5f ? dpi : 96) {}

  NSVGimage* Parse(const char* text, size_t size);

 private:
  float Length(const std::string& text, float reference, bool* ok = nullptr) const;
  void ParseStyleProperty(const std::string& name, const std::string& value, Attributes* a);
  void ParseAttributes(const pugi::xml_node& node, Attributes* a);
  bool ParsePaint(const std::string& value, const Attributes& a, Paint* out);
  static Xform ParseTransform(const std::string& text);
  void CollectGradients(const pugi::xml_node& node, int depth);
  void Walk(const pugi::xml_node& node, const Attributes& parent, int depth);
  void AddShape(const pugi::xml_node& node, const Attributes& a);
  bool ReadPathData(const char* d);
  bool BasicShape(const pugi::xml_node& node, const Attributes& a);
  NSVGgradient* MakeGradient(const Paint& paint, const Attributes& a, float opacity, const float localBounds[4]);
  const GradientDef* FindGradient(const std::string& id, int depth = 0) const;

  // Path building in local coordinates.
  void MoveTo(float x, float y);
  void LineTo(float x, float y);
  void CubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void QuadTo(float cx, float cy, float x, float y);
  void ArcTo(float rx, float ry, float angle, bool large, bool sweep, float x, float y);
  void ClosePath();
  void FinishPath(bool closed);
  bool Full() const { return points_ > kMaxPoints; }

  std::string units_;
  float dpi_;
  // What percentages refer to. Parse sets both before any attribute or gradient is read, since
  // Length results depend on them.
  float viewWidth_ = 100, viewHeight_ = 100;
  std::map<std::string, GradientDef> gradients_;
  // Owned here until Parse links them into the image or frees them. The class has no destructor
  // that would do it, so a new early return in Parse after Walk must free them too.
  std::vector<NSVGshape*> shapes_;
  // Counts the points of finished paths only; CubicTo adds those of the open path when it checks
  // the limit.
  size_t points_ = 0;
  bool warnedFull_ = false;

  // Points are x, y pairs: the start, then three for each cubic. A path of n segments has 3n + 1
  // points, so two segments make 7 points or 14 floats.
  struct LocalPath {
    std::vector<float> pts;
    bool closed = false;
  };
  std::vector<LocalPath> paths_;
  // The subpath being built. Empty means none is open, in which case CubicTo starts one at the
  // current point.
  std::vector<float> current_;
  float curX_ = 0, curY_ = 0, startX_ = 0, startY_ = 0;
};

// Converts to pixels, with `reference` as the value of 100%. A missing attribute arrives as empty
// text and gives 0 with *ok false, so callers that must tell it from a written 0 pass `ok`.
float Parser::Length(const std::string& raw, float reference, bool* ok) const {
  const char* s = raw.c_str();
  float v = 0;
  if (!ReadNumber(s, &v)) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  std::string unit = Trim(s);
  if (unit.empty() || unit == "px") return v;
  // Physical units go through the inch: at 96 dpi, "12pt" is 12 * 96 / 72 = 16 pixels.
  if (unit == "pt") return v * dpi_ / 72.0f;
  if (unit == "pc") return v * dpi_ / 6.0f;
  if (unit == "mm") return v * dpi_ / 25.4f;
  if (unit == "cm") return v * dpi_ / 2.54f;
  if (unit == "in") return v * dpi_;
  if (unit == "%") return v / 100.0f * reference;
  if (unit == "em") return v * 16.0f;
  if (unit == "ex") return v * 16.0f * 0.52f;
  // An unknown unit does not invalidate the number; it counts as pixels.
  return v;
}

Xform Parser::ParseTransform(const std::string& text) {
  Xform result;
  const char* s = text.c_str();
  while (*s) {
    SkipSeparators(s);
    const char* nameStart = s;
    while (std::isalpha(static_cast<unsigned char>(*s))) ++s;
    std::string name(nameStart, s);
    while (IsSpace(*s)) ++s;
    // Anything that is not a name with an opening bracket ends the list. The transforms read
    // before it still count.
    if (name.empty() || *s != '(') break;
    ++s;
    float v[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
    float x;
    while (n < 6 && ReadNumber(s, &x)) v[n++] = x;
    while (*s && *s != ')') ++s;
    // Surplus arguments were skipped up to the bracket, so the next function starts in the right
    // place.
    if (*s == ')') ++s;
    // Stays the identity for an unknown function or too few arguments, which then has no effect on
    // the product.
    Xform t;
    if (name == "matrix" && n == 6) {
      t = Xform::Of(v[0], v[1], v[2], v[3], v[4], v[5]);
    } else if (name == "translate" && n >= 1) {
      t = Xform::Of(1, 0, 0, 1, v[0], n > 1 ? v[1] : 0);
    } else if (name == "scale" && n >= 1) {
      // A single argument scales both axes.
      t = Xform::Of(v[0], 0, 0, n > 1 ? v[1] : v[0], 0, 0);
    } else if (name == "rotate" && n >= 1) {
      float a = v[0] * kPi / 180.0f, c = std::cos(a), sn = std::sin(a);
      t = Xform::Of(c, sn, -sn, c, 0, 0);
      // Turning about a point moves that point to the origin, turns, and moves it back. With
      // rotate(90, 10, 0) the point (10, 0) stays where it is.
      if (n >= 3) t = Xform::Of(1, 0, 0, 1, v[1], v[2]) * t * Xform::Of(1, 0, 0, 1, -v[1], -v[2]);
    } else if (name == "skewX" && n >= 1) {
      t = Xform::Of(1, 0, std::tan(v[0] * kPi / 180.0f), 1, 0, 0);
    } else if (name == "skewY" && n >= 1) {
      t = Xform::Of(1, std::tan(v[0] * kPi / 180.0f), 0, 1, 0, 0);
    }
    // Each new transform goes on the right, so the last one written is applied to a point first:
    // "translate(5) rotate(90)" turns (1, 0) into (0, 1) and then moves it to (5, 1).
    result = result * t;
  }
  return result;
}

// Fills *out only on success. On an unreadable value it stays untouched, so the paint inherited
// from the parent remains in force.
bool Parser::ParsePaint(const std::string& raw, const Attributes& a, Paint* out) {
  std::string value = Trim(raw);
  if (value == "none") {
    out->kind = Paint::kNone;
    return true;
  }
  if (value == "currentColor") {
    out->kind = Paint::kColour;
    out->colour = a.currentColour;
    out->colourAlpha = 1;
    return true;
  }
  if (value.rfind("url(", 0) == 0) {
    size_t hash = value.find('#');
    size_t close = value.find(')');
    // The id lies between the hash and the bracket. A reference without a hash cannot point into
    // this document and is refused.
    if (hash == std::string::npos || close == std::string::npos || close < hash) return false;
    out->kind = Paint::kGradient;
    out->gradient = value.substr(hash + 1, close - hash - 1);
    return true;
  }
  unsigned int colour;
  float alpha;
  if (!ParseColour(value, &colour, &alpha)) return false;
  out->kind = Paint::kColour;
  out->colour = colour;
  out->colourAlpha = alpha;
  return true;
}

// Applies one property, whether it came as an attribute or from a style list. Names it does not
// know fall through without effect, which matters because ParseAttributes also passes in geometry
// such as "x" or "d".
void Parser::ParseStyleProperty(const std::string& name, const std::string& rawValue, Attributes* a) {
  std::string value = Trim(rawValue);
  // SVG measures percentages that belong to neither axis against sqrt((w² + h²) / 2). For a 100 by
  // 100 view that is 100, for 300 by 400 about 353.6.
  float diag = std::sqrt(viewWidth_ * viewWidth_ + viewHeight_ * viewHeight_) / std::sqrt(2.0f);
  auto number = [&](float fallback) {
    const char* s = value.c_str();
    float v;
    return ReadNumber(s, &v) ? v : fallback;
  };
  if (name == "fill") {
    ParsePaint(value, *a, &a->fill);
  } else if (name == "stroke") {
    ParsePaint(value, *a, &a->stroke);
  } else if (name == "color") {
    float alpha;
    ParseColour(value, &a->currentColour, &alpha);
  } else if (name == "opacity") {
    a->opacity = std::clamp(number(1), 0.0f, 1.0f);
  } else if (name == "fill-opacity") {
    a->fillOpacity = std::clamp(number(1), 0.0f, 1.0f);
  } else if (name == "stroke-opacity") {
    a->strokeOpacity = std::clamp(number(1), 0.0f, 1.0f);
  } else if (name == "stroke-width") {
    a->strokeWidth = std::max(0.0f, Length(value, diag));
  } else if (name == "stroke-dashoffset") {
    a->dashOffset = Length(value, diag);
  } else if (name == "stroke-dasharray") {
    // Cleared for any value, so that "none" on a child removes the dashes it inherited.
    a->dashes.clear();
    // Reading stops at eight entries, the most AddShape copies into a shape. A negative length
    // loses its sign.
    if (value != "none") {
      const char* s = value.c_str();
      float v;
      while (a->dashes.size() < 8 && ReadNumber(s, &v)) a->dashes.push_back(std::fabs(v));
    }
  } else if (name == "stroke-linejoin") {
    a->join = value == "round" ? NSVG_JOIN_ROUND : value == "bevel" ? NSVG_JOIN_BEVEL : NSVG_JOIN_MITER;
  } else if (name == "stroke-linecap") {
    a->cap = value == "round" ? NSVG_CAP_ROUND : value == "square" ? NSVG_CAP_SQUARE : NSVG_CAP_BUTT;
  } else if (name == "stroke-miterlimit") {
    a->miterLimit = std::max(1.0f, number(4));
  } else if (name == "fill-rule") {
    a->fillRule = value == "evenodd" ? NSVG_FILLRULE_EVENODD : NSVG_FILLRULE_NONZERO;
  } else if (name == "display") {
    // Nothing sets the flag back to true, so a child cannot reappear inside a hidden subtree.
    // Visibility below is assigned both ways instead.
    if (value == "none") a->displayed = false;
  } else if (name == "visibility") {
    a->visible = value != "hidden" && value != "collapse";
  } else if (name == "font-size") {
    a->fontSize = Length(value, a->fontSize);
  } else if (name == "stop-color") {
    float alpha;
    if (ParseColour(value, &a->stopColour, &alpha)) a->stopOpacity *= alpha;
  } else if (name == "stop-opacity") {
    a->stopOpacity = std::clamp(number(1), 0.0f, 1.0f);
  }
}

// Expects `a` to hold the inherited state and overwrites what this element states.
void Parser::ParseAttributes(const pugi::xml_node& node, Attributes* a) {
  // Presentation attributes first, then the style attribute, which wins.
  for (pugi::xml_attribute attr : node.attributes()) {
    std::string name = attr.name();
    // The style text must wait until all attributes are read, and the transform is combined once
    // at the end; neither is a property by itself.
    if (name == "style" || name == "transform") continue;
    if (name == "id") {
      a->id = attr.value();
      continue;
    }
    ParseStyleProperty(name, attr.value(), a);
  }
  if (pugi::xml_attribute style = node.attribute("style")) {
    std::string text = style.value();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(';', start);
      // The last declaration needs no semicolon; it runs to the end of the text.
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(start, end - start);
      size_t colon = item.find(':');
      // Splits at the first colon, and a piece without one is ignored.
      if (colon != std::string::npos) ParseStyleProperty(Trim(item.substr(0, colon)), item.substr(colon + 1), a);
      start = end + 1;
    }
  }
  // The element's own transform goes on the right, so it acts on the points before those of its
  // ancestors.
  if (pugi::xml_attribute t = node.attribute("transform")) a->xform = a->xform * ParseTransform(t.value());
}

// Runs over the whole tree before Walk does. A shape may therefore use a gradient defined further
// down, and gradients may refer to each other in any order.
void Parser::CollectGradients(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) return;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string name = child.name();
    if (name == "linearGradient" || name == "radialGradient") {
      GradientDef def;
      def.radial = name == "radialGradient";
      for (const char* key : {"x1", "y1", "x2", "y2", "cx", "cy", "r", "fx", "fy"})
        if (pugi::xml_attribute at = child.attribute(key)) def.coords[key] = at.value();
      if (pugi::xml_attribute u = child.attribute("gradientUnits")) {
        def.userSpace = std::string(u.value()) == "userSpaceOnUse";
        def.userSpaceSet = true;
      }
      if (pugi::xml_attribute t = child.attribute("gradientTransform")) {
        def.xform = ParseTransform(t.value());
        def.xformSet = true;
      }
      if (pugi::xml_attribute sp = child.attribute("spreadMethod")) {
        std::string v = sp.value();
        def.spread = v == "reflect" ? NSVG_SPREAD_REFLECT : v == "repeat" ? NSVG_SPREAD_REPEAT : NSVG_SPREAD_PAD;
        def.spreadSet = true;
      }
      pugi::xml_attribute href = child.attribute("xlink:href");
      if (!href) href = child.attribute("href");
      // Only references into this document are followed; the hash is dropped so that the rest
      // matches a key of gradients_.
      if (href && href.value()[0] == '#') def.href = href.value() + 1;
      for (pugi::xml_node stop : child.children("stop")) {
        // A stop starts from default attributes, not from those of the elements around it.
        Attributes sa;
        ParseAttributes(stop, &sa);
        GradientStop gs;
        gs.colour = sa.stopColour;
        gs.opacity = sa.stopOpacity;
        bool ok = false;
        // With a reference of 1, "50%" and "0.5" both give 0.5. A missing offset reads as 0.
        gs.offset = std::clamp(Length(stop.attribute("offset").value(), 1.0f, &ok), 0.0f, 1.0f);
        // Offsets must not decrease, so one smaller than its predecessor is raised to it: 0.6
        // followed by 0.3 becomes 0.6 and 0.6.
        if (!def.stops.empty()) gs.offset = std::max(gs.offset, def.stops.back().offset);
        if (def.stops.size() < 1024) def.stops.push_back(gs);
      }
      std::string id = child.attribute("id").value();
      // Without an id nothing could refer to the gradient, so it is dropped. A repeated id
      // replaces the earlier definition.
      if (!id.empty()) gradients_[id] = std::move(def);
      continue;
    }
    CollectGradients(child, depth + 1);
  }
}

// The pointer leads into gradients_ and stays valid because the map no longer changes once
// CollectGradients is done.
const GradientDef* Parser::FindGradient(const std::string& id, int depth) const {
  auto it = gradients_.find(id);
  return it == gradients_.end() || depth > 16 ? nullptr : &it->second;
}

// Builds the C gradient for one shape, or returns null if it is unknown or has no stops. `lb` is
// the shape's box before its transform. The caller owns the block, which FreeShape releases
// together with the shape.
NSVGgradient* Parser::MakeGradient(const Paint& paint, const Attributes& a, float opacity, const float lb[4]) {
  const GradientDef* def = FindGradient(paint.gradient);
  if (!def) return nullptr;
  // Missing parts come from the referenced gradient, following href links (bounded).
  std::vector<GradientStop> stops = def->stops;
  std::map<std::string, std::string> coords = def->coords;
  bool userSpace = def->userSpace, userSpaceSet = def->userSpaceSet, xformSet = def->xformSet,
       spreadSet = def->spreadSet;
  Xform gxform = def->xform;
  char spread = def->spread;
  const GradientDef* ref = def;
  // The step limit ends the loop when gradients refer to each other in a circle.
  for (int i = 0; i < 16 && !ref->href.empty(); ++i) {
    ref = FindGradient(ref->href);
    if (!ref) break;
    // Stops are taken over as a whole list, never mixed from two gradients.
    if (stops.empty()) stops = ref->stops;
    // emplace leaves existing keys alone, so the nearer gradient's coordinates win over those of a
    // more distant one.
    for (const auto& [k, v] : ref->coords) coords.emplace(k, v);
    if (!userSpaceSet && ref->userSpaceSet) userSpace = ref->userSpace, userSpaceSet = true;
    if (!xformSet && ref->xformSet) gxform = ref->xform, xformSet = true;
    if (!spreadSet && ref->spreadSet) spread = ref->spread, spreadSet = true;
  }
  if (stops.empty()) return nullptr;

  // Gradient coordinates: fractions of the shape's box, or user lengths.
  float bx = lb[0], by = lb[1], bw = lb[2] - lb[0], bh = lb[3] - lb[1];
  auto coord = [&](const char* key, const char* fallback, float reference) {
    auto it = coords.find(key);
    std::string text = it == coords.end() ? fallback : it->second;
    // In box units a plain number is already a fraction, and a percentage is taken of 1.
    if (!userSpace) {
      bool ok;
      float v = Length(text, 1.0f, &ok);  // "50%" -> 0.5
      return v;
    }
    return Length(text, reference);
  };
  float diag = std::sqrt(viewWidth_ * viewWidth_ + viewHeight_ * viewHeight_) / std::sqrt(2.0f);
  // Maps the unit square onto the shape's box. For a box from x = 10 to 30, the fraction 0.5 lands
  // at 0.5 * 20 + 10 = 20.
  Xform box = userSpace ? Xform() : Xform::Of(bw, 0, 0, bh, bx, by);
  // Read from right to left: the gradient's own transform, then the box, then the element's
  // transform into the document.
  Xform toDocument = a.xform * box * gxform;
  Xform unit;  // gradient space -> gradient coordinates
  float fx = 0, fy = 0;
  // The kind follows the gradient the shape names, even when stops and coordinates come from one
  // of the other kind.
  if (!def->radial) {
    float x1 = coord("x1", "0%", viewWidth_), y1 = coord("y1", "0%", viewHeight_);
    float x2 = coord("x2", "100%", viewWidth_), y2 = coord("y2", "0%", viewHeight_);
    float dx = x2 - x1, dy = y2 - y1;
    // Sends (0, 0) to the start point and (0, 1) to the end point, so after inversion y is the
    // position along the gradient. The x axis is perpendicular and equally long.
    unit = Xform::Of(dy, -dx, dx, dy, x1, y1);
  } else {
    float cx = coord("cx", "50%", viewWidth_), cy = coord("cy", "50%", viewHeight_);
    float r = coord("r", "50%", diag);
    float fxc = coords.count("fx") ? coord("fx", "50%", viewWidth_) : cx;
    float fyc = coords.count("fy") ? coord("fy", "50%", viewHeight_) : cy;
    // Keeps the divisions for the focal point below finite.
    if (r <= 0) r = 1e-6f;
    // Sends the unit circle to the gradient's circle. The focal point is therefore stored in radii
    // from the centre: cx = 50, r = 40 and fx = 70 give 0.5.
    unit = Xform::Of(r, 0, 0, r, cx, cy);
    fx = (fxc - cx) / r;
    fy = (fyc - cy) / r;
  }
  size_t n = stops.size();
  // The structure already contains one stop, so n - 1 more are added. The check for empty stops
  // above ensures that n is at least 1.
  auto* g = static_cast<NSVGgradient*>(std::calloc(1, sizeof(NSVGgradient) + sizeof(NSVGgradientStop) * (n - 1)));
  if (!g) return nullptr;
  // Stored inverted, because a renderer starts from a document position and needs the matching
  // place in the gradient.
  Xform inverse = (toDocument * unit).Inverse();
  std::memcpy(g->xform, inverse.m, sizeof(g->xform));
  g->spread = spread;
  g->fx = fx;
  g->fy = fy;
  g->nstops = static_cast<int>(n);
  for (size_t i = 0; i < n; ++i) {
    g->stops[i].color = WithAlpha(stops[i].colour, stops[i].opacity * opacity);
    g->stops[i].offset = stops[i].offset;
  }
  return g;
}

// ---- path building ------------------------------------------------------

void Parser::FinishPath(bool closed) {
  // Eight floats are a start point and one cubic, the least that can be drawn. A lone move is
  // discarded here.
  if (current_.size() >= 8) {
    points_ += current_.size() / 2;
    paths_.push_back({std::move(current_), closed});
  }
  // Needed after the move as well: a moved-from vector has no specified content, and the next path
  // relies on an empty one.
  current_.clear();
}

void Parser::MoveTo(float x, float y) {
  // A subpath that was still open is kept as an open one before the new one begins.
  FinishPath(false);
  current_ = {x, y};
  curX_ = startX_ = x;
  curY_ = startY_ = y;
}

// Lines, quadratics and arcs all end up here, so this is the one place that enforces the point
// limit and advances the current point.
void Parser::CubicTo(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  // Drawing may go on after a close without a new move; the subpath then starts at the current
  // point, which ClosePath has set back to the start.
  if (current_.empty()) current_ = {curX_, curY_};
  if (points_ + current_.size() / 2 > kMaxPoints) {
    if (!warnedFull_) cocos2d::log("nsvg: the document has more than %zu points; the rest is dropped", kMaxPoints);
    warnedFull_ = true;
    return;
  }
  current_.insert(current_.end(), {c1x, c1y, c2x, c2y, x, y});
  curX_ = x;
  curY_ = y;
}

void Parser::LineTo(float x, float y) {
  float dx = x - curX_, dy = y - curY_;
  // Control points at one and two thirds make the cubic a straight line with even speed: from 0 to
  // 9 they are 3 and 6.
  CubicTo(curX_ + dx / 3.0f, curY_ + dy / 3.0f, x - dx / 3.0f, y - dy / 3.0f, x, y);
}

void Parser::QuadTo(float cx, float cy, float x, float y) {
  // The exact cubic for a quadratic has its controls two thirds of the way from each end to the
  // single control point. For 0, 6, 12 on one axis they are 4 and 8.
  CubicTo(curX_ + 2.0f / 3.0f * (cx - curX_), curY_ + 2.0f / 3.0f * (cy - curY_), x + 2.0f / 3.0f * (cx - x),
          y + 2.0f / 3.0f * (cy - y), x, y);
}

void Parser::ClosePath() {
  if (current_.empty()) return;
  // The closing edge becomes a real segment, unless the path already ends exactly at its start.
  if (curX_ != startX_ || curY_ != startY_) LineTo(startX_, startY_);
  FinishPath(true);
  // LineTo has already moved there unless the point limit dropped the segment, so the position is
  // set explicitly.
  curX_ = startX_;
  curY_ = startY_;
}

// An elliptical arc from the current point, as cubic pieces of at most 90 degrees.
void Parser::ArcTo(float rx, float ry, float angleDeg, bool large, bool sweep, float x, float y) {
  float x1 = curX_, y1 = curY_;
  if (x1 == x && y1 == y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  // An ellipse without extent in one direction degenerates to a straight line, and the divisions
  // by the radii below need them to be nonzero.
  if (rx < 1e-6f || ry < 1e-6f) {
    LineTo(x, y);
    return;
  }
  double phi = angleDeg * kPi / 180.0, cp = std::cos(phi), sp = std::sin(phi);
  double dx = (x1 - x) / 2.0, dy = (y1 - y) / 2.0;
  // Half the chord, turned into the frame of the ellipse's axes with the chord's midpoint as
  // origin. There the two end points are (x1p, y1p) and its negative.
  double x1p = cp * dx + sp * dy, y1p = -sp * dx + cp * dy;
  double lambda = (x1p * x1p) / (static_cast<double>(rx) * rx) + (y1p * y1p) / (static_cast<double>(ry) * ry);
  double Rx = rx, Ry = ry;
  // Above 1, the radii are too small to reach both points, and both grow by the same factor until
  // they just do. Circles of radius 5 for points 20 apart give lambda = 100 / 25 = 4, so the
  // radius becomes 10.
  if (lambda > 1) {
    double s = std::sqrt(lambda);
    Rx *= s;
    Ry *= s;
  }
  double num = Rx * Rx * Ry * Ry - Rx * Rx * y1p * y1p - Ry * Ry * x1p * x1p;
  double den = Rx * Rx * y1p * y1p + Ry * Ry * x1p * x1p;
  // After such growth the numerator is about zero and may round to slightly below it, which the
  // square root must not see.
  double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
  // Two ellipses pass through both points; the flags choose the centre by its side of the chord.
  if (large == sweep) coef = -coef;
  double cxp = coef * Rx * y1p / Ry, cyp = -coef * Ry * x1p / Rx;
  double cx = cp * cxp - sp * cyp + (x1 + x) / 2.0, cy = sp * cxp + cp * cyp + (y1 + y) / 2.0;
  auto angle = [](double ux, double uy, double vx, double vy) {
    double a = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    return a;
  };
  // Directions from the centre to the start and the end, scaled to the unit circle. Their angle is
  // the sweep of the arc.
  double ux = (x1p - cxp) / Rx, uy = (y1p - cyp) / Ry, vx = (-x1p - cxp) / Rx, vy = (-y1p - cyp) / Ry;
  double theta = angle(1, 0, ux, uy);
  double delta = angle(ux, uy, vx, vy);
  // atan2 gives the shorter way round. When its direction disagrees with the sweep flag, a full
  // turn is added or taken away: 90 degrees becomes -270.
  if (!sweep && delta > 0) delta -= 2 * kPi;
  if (sweep && delta < 0) delta += 2 * kPi;
  // One cubic for each started quarter turn, so 200 degrees take three. The small subtraction
  // keeps rounding from turning an exact quarter into two pieces.
  int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 2) - 1e-6)));
  double step = delta / segments;
  // Handle length for an arc piece on the unit circle, about 0.5523 for a quarter turn. It is
  // negative for a negative step, which turns the handles the right way.
  double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < segments; ++i) {
    double a0 = theta + i * step, a1 = a0 + step;
    double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
    auto map = [&](double ex, double ey, float* ox, float* oy) {
      *ox = static_cast<float>(cp * Rx * ex - sp * Ry * ey + cx);
      *oy = static_cast<float>(sp * Rx * ex + cp * Ry * ey + cy);
    };
    float p1x, p1y, p2x, p2y, ex, ey;
    map(c0 - k * s0, s0 + k * c0, &p1x, &p1y);
    map(c1 + k * s1, s1 - k * c1, &p2x, &p2y);
    if (i == segments - 1) {
      // The last piece ends at the given point itself instead of a computed one, so rounding
      // errors neither pile up nor make ClosePath add a tiny edge.
      ex = x, ey = y;
    } else {
      map(c1, s1, &ex, &ey);
    }
    CubicTo(p1x, p1y, p2x, p2y, ex, ey);
  }
}

// Returns false at the first fault, but the segments read before it stay in the path, and AddShape
// draws them.
bool Parser::ReadPathData(const char* s) {
  // Stays set between rounds, so further numbers repeat the command: "L 1 2 3 4" draws two lines.
  char command = 0;
  float lastCx = 0, lastCy = 0;  // reflected control point of S/T
  char lastCommand = 0;
  while (*s) {
    SkipSeparators(s);
    if (!*s) break;
    if (std::isalpha(static_cast<unsigned char>(*s))) {
      command = *s++;
      if (command == 'Z' || command == 'z') {
        ClosePath();
        lastCommand = 'Z';
        continue;
      }
    } else if (!command) {
      return false;
    }
    bool rel = std::islower(static_cast<unsigned char>(command));
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
    float v[7];
    auto read = [&](int count) {
      for (int i = 0; i < count; ++i) {
        // The fourth and fifth arc arguments are flags, which may stand without separators and so
        // need ReadFlag.
        bool flag = upper == 'A' && (i == 3 || i == 4);
        if (!(flag ? ReadFlag(s, &v[i]) : ReadNumber(s, &v[i]))) return false;
      }
      return true;
    };
    // Relative coordinates count from the current point as it was before this segment, control
    // points included.
    float ox = rel ? curX_ : 0, oy = rel ? curY_ : 0;
    switch (upper) {
      case 'M':
        if (!read(2)) return false;
        MoveTo(ox + v[0], oy + v[1]);
        // "m 10 10 5 0" from the origin moves to (10, 10) and draws a line to (15, 10).
        command = rel ? 'l' : 'L';  // further pairs are lines
        break;
      case 'L':
        if (!read(2)) return false;
        LineTo(ox + v[0], oy + v[1]);
        break;
      case 'H':
        if (!read(1)) return false;
        LineTo(ox + v[0], curY_);
        break;
      case 'V':
        if (!read(1)) return false;
        LineTo(curX_, oy + v[0]);
        break;
      case 'C':
        if (!read(6)) return false;
        lastCx = ox + v[2], lastCy = oy + v[3];
        CubicTo(ox + v[0], oy + v[1], lastCx, lastCy, ox + v[4], oy + v[5]);
        break;
      case 'S': {
        if (!read(4)) return false;
        bool smooth = lastCommand == 'C' || lastCommand == 'S';
        // The first control point mirrors the last one of the previous cubic at the current point:
        // with 7 before and the current point at 10 it is 13. After any other command it is the
        // current point.
        float c1x = smooth ? 2 * curX_ - lastCx : curX_, c1y = smooth ? 2 * curY_ - lastCy : curY_;
        lastCx = ox + v[0], lastCy = oy + v[1];
        CubicTo(c1x, c1y, lastCx, lastCy, ox + v[2], oy + v[3]);
        break;
      }
      case 'Q':
        if (!read(4)) return false;
        lastCx = ox + v[0], lastCy = oy + v[1];
        QuadTo(lastCx, lastCy, ox + v[2], oy + v[3]);
        break;
      case 'T': {
        if (!read(2)) return false;
        bool smooth = lastCommand == 'Q' || lastCommand == 'T';
        // The mirrored control point is stored again, so that a chain of T commands keeps
        // mirroring its own result.
        lastCx = smooth ? 2 * curX_ - lastCx : curX_;
        lastCy = smooth ? 2 * curY_ - lastCy : curY_;
        QuadTo(lastCx, lastCy, ox + v[0], oy + v[1]);
        break;
      }
      case 'A':
        if (!read(7)) return false;
        ArcTo(v[0], v[1], v[2], v[3] != 0, v[4] != 0, ox + v[5], oy + v[6]);
        break;
      default:
        return false;  // an unknown command ends the data, as SVG asks
    }
    lastCommand = upper == 'M' ? 'M' : upper;
  }
  return true;
}

// Returns true when the name is a known shape, even if its size leaves nothing to draw, and false
// for any other element, which AddShape then ignores.
bool Parser::BasicShape(const pugi::xml_node& node, const Attributes&) {
  std::string name = node.name();
  float diag = std::sqrt(viewWidth_ * viewWidth_ + viewHeight_ * viewHeight_) / std::sqrt(2.0f);
  auto len = [&](const char* key, float reference) { return Length(node.attribute(key).value(), reference); };
  // The handle length with which a cubic approximates a quarter circle of radius 1.
  constexpr float kKappa = 0.5522847493f;
  auto ellipse = [&](float cx, float cy, float rx, float ry) {
    if (rx <= 0 || ry <= 0) return;
    MoveTo(cx + rx, cy);
    CubicTo(cx + rx, cy + ry * kKappa, cx + rx * kKappa, cy + ry, cx, cy + ry);
    CubicTo(cx - rx * kKappa, cy + ry, cx - rx, cy + ry * kKappa, cx - rx, cy);
    CubicTo(cx - rx, cy - ry * kKappa, cx - rx * kKappa, cy - ry, cx, cy - ry);
    CubicTo(cx + rx * kKappa, cy - ry, cx + rx, cy - ry * kKappa, cx + rx, cy);
    ClosePath();
  };
  if (name == "rect") {
    float x = len("x", viewWidth_), y = len("y", viewHeight_);
    float w = len("width", viewWidth_), h = len("height", viewHeight_);
    // empty() tests whether the attribute is missing, not whether its text is empty. If just one
    // radius is present, it serves for both axes.
    bool hasRx = !node.attribute("rx").empty(), hasRy = !node.attribute("ry").empty();
    float rx = std::fabs(len("rx", viewWidth_)), ry = std::fabs(len("ry", viewHeight_));
    if (hasRx && !hasRy) ry = rx;
    if (hasRy && !hasRx) rx = ry;
    // A corner may take at most half a side: with a width of 10, an rx of 8 becomes 5 and the two
    // corners meet in the middle.
    rx = std::min(rx, w / 2);
    ry = std::min(ry, h / 2);
    if (w <= 0 || h <= 0) return true;
    if (rx < 1e-5f || ry < 1e-5f) {
      MoveTo(x, y);
      LineTo(x + w, y);
      LineTo(x + w, y + h);
      LineTo(x, y + h);
    } else {
      MoveTo(x + rx, y);
      LineTo(x + w - rx, y);
      // The control points are measured from the sharp corner here, hence 1 - kKappa of the
      // radius.
      CubicTo(x + w - rx * (1 - kKappa), y, x + w, y + ry * (1 - kKappa), x + w, y + ry);
      LineTo(x + w, y + h - ry);
      CubicTo(x + w, y + h - ry * (1 - kKappa), x + w - rx * (1 - kKappa), y + h, x + w - rx, y + h);
      LineTo(x + rx, y + h);
      CubicTo(x + rx * (1 - kKappa), y + h, x, y + h - ry * (1 - kKappa), x, y + h - ry);
      LineTo(x, y + ry);
      CubicTo(x, y + ry * (1 - kKappa), x + rx * (1 - kKappa), y, x + rx, y);
    }
    ClosePath();
    return true;
  }
  if (name == "circle") {
    float r = len("r", diag);
    ellipse(len("cx", viewWidth_), len("cy", viewHeight_), r, r);
    return true;
  }
  if (name == "ellipse") {
    ellipse(len("cx", viewWidth_), len("cy", viewHeight_), len("rx", viewWidth_), len("ry", viewHeight_));
    return true;
  }
  if (name == "line") {
    MoveTo(len("x1", viewWidth_), len("y1", viewHeight_));
    LineTo(len("x2", viewWidth_), len("y2", viewHeight_));
    FinishPath(false);
    return true;
  }
  if (name == "polyline" || name == "polygon") {
    const char* s = node.attribute("points").value();
    float x, y;
    bool first = true;
    // An x without a y at the end of the list is dropped.
    while (ReadNumber(s, &x) && ReadNumber(s, &y)) {
      if (first)
        MoveTo(x, y);
      else
        LineTo(x, y);
      first = false;
    }
    if (name == "polygon")
      ClosePath();
    else
      FinishPath(false);
    return true;
  }
  return false;
}

// Bounds of one cubic segment, from its end points and the curve's extremes.
void CubicBounds(const float* p, float b[4]) {
  // The end points always belong to the curve. Control points do not, so using them would make the
  // box too large: 0, 3, 3, 0 reaches just 2.25.
  b[0] = std::min(p[0], p[6]), b[2] = std::max(p[0], p[6]);
  b[1] = std::min(p[1], p[7]), b[3] = std::max(p[1], p[7]);
  for (int axis = 0; axis < 2; ++axis) {
    double v0 = p[axis], v1 = p[2 + axis], v2 = p[4 + axis], v3 = p[6 + axis];
    // Derivative: 3(a t^2 + b t + c).
    double a = -v0 + 3 * v1 - 3 * v2 + v3, bb = 2 * (v0 - 2 * v1 + v2), c = v1 - v0;
    double roots[2];
    int n = 0;
    // Without a quadratic term the derivative has at most one root, and none at all on an evenly
    // spaced line.
    if (std::fabs(a) < 1e-12) {
      if (std::fabs(bb) > 1e-12) roots[n++] = -c / bb;
    } else {
      double disc = bb * bb - 4 * a * c;
      if (disc >= 0) {
        double sq = std::sqrt(disc);
        roots[n++] = (-bb + sq) / (2 * a);
        roots[n++] = (-bb - sq) / (2 * a);
      }
    }
    for (int i = 0; i < n; ++i) {
      double t = roots[i];
      // Only extremes strictly inside the segment add anything, as its ends are already counted.
      if (t <= 0 || t >= 1) continue;
      double mt = 1 - t;
      float v = static_cast<float>(mt * mt * mt * v0 + 3 * mt * mt * t * v1 + 3 * mt * t * t * v2 + t * t * t * v3);
      b[axis] = std::min(b[axis], v);
      b[2 + axis] = std::max(b[2 + axis], v);
    }
  }
}

// Needs at least one point. Neighbouring segments share an end point, so the index moves on by
// three points while each call reads four.
void PathBounds(const float* pts, int npts, float b[4]) {
  b[0] = b[2] = pts[0];
  b[1] = b[3] = pts[1];
  for (int i = 0; i + 3 < npts; i += 3) {
    float sb[4];
    CubicBounds(&pts[i * 2], sb);
    b[0] = std::min(b[0], sb[0]), b[1] = std::min(b[1], sb[1]);
    b[2] = std::max(b[2], sb[2]), b[3] = std::max(b[3], sb[3]);
  }
}

// Releases a shape with its paths and gradients. The following shape in a list is not touched, so
// callers must read `next` first.
void FreeShape(NSVGshape* shape) {
  for (NSVGpath* p = shape->paths; p;) {
    NSVGpath* next = p->next;
    std::free(p->pts);
    std::free(p);
    p = next;
  }
  // The gradient pointer is meaningful only for these two paint types.
  if (shape->fill.type == NSVG_PAINT_LINEAR_GRADIENT || shape->fill.type == NSVG_PAINT_RADIAL_GRADIENT)
    std::free(shape->fill.gradient);
  if (shape->stroke.type == NSVG_PAINT_LINEAR_GRADIENT || shape->stroke.type == NSVG_PAINT_RADIAL_GRADIENT)
    std::free(shape->stroke.gradient);
  std::free(shape);
}

void Parser::AddShape(const pugi::xml_node& node, const Attributes& a) {
  // Path state is shared by all elements, so whatever the previous one left must go before this
  // one draws.
  paths_.clear();
  current_.clear();
  curX_ = curY_ = startX_ = startY_ = 0;
  std::string name = node.name();
  if (name == "path") {
    if (!ReadPathData(node.attribute("d").value()))
      cocos2d::log("nsvg: path \"%s\" has bad data; drawn up to the fault", a.id.c_str());
    // Keeps a last subpath that was not closed. After a closing command nothing is open and this
    // does nothing.
    FinishPath(false);
  } else if (!BasicShape(node, a)) {
    return;
  }
  if (paths_.empty()) return;

  auto* shape = static_cast<NSVGshape*>(std::calloc(1, sizeof(NSVGshape)));
  if (!shape) return;
  // Long ids are cut to fit and still end with a terminator.
  std::snprintf(shape->id, sizeof(shape->id), "%s", a.id.c_str());
  shape->opacity = a.opacity;
  // The points are stored transformed, so the stroke width and dash lengths have to be scaled too,
  // with one factor for both axes.
  float scale = a.xform.AverageScale();
  shape->strokeWidth = a.strokeWidth * scale;
  shape->strokeDashOffset = a.dashOffset * scale;
  float dashSum = 0;
  for (size_t i = 0; i < a.dashes.size() && i < 8; ++i) {
    shape->strokeDashArray[i] = a.dashes[i] * scale;
    dashSum += a.dashes[i];
  }
  // Dashes that add up to zero would never advance along the line, so such a list counts as a
  // solid stroke.
  shape->strokeDashCount = dashSum > 1e-6f ? static_cast<char>(std::min<size_t>(a.dashes.size(), 8)) : 0;
  shape->strokeLineJoin = a.join;
  shape->strokeLineCap = a.cap;
  shape->miterLimit = a.miterLimit;
  shape->fillRule = a.fillRule;
  // Hidden shapes are still delivered, only without the flag, so the caller decides what to do
  // with them.
  shape->flags = a.displayed && a.visible ? NSVG_FLAGS_VISIBLE : 0;

  // The box before the transform, needed for gradients whose coordinates are fractions of the
  // shape.
  float local[4] = {0, 0, 0, 0};
  bool first = true;
  NSVGpath** tail = &shape->paths;
  for (const LocalPath& lp : paths_) {
    int npts = static_cast<int>(lp.pts.size() / 2);
    float lb[4];
    PathBounds(lp.pts.data(), npts, lb);
    if (first) {
      std::memcpy(local, lb, sizeof(local));
    } else {
      local[0] = std::min(local[0], lb[0]), local[1] = std::min(local[1], lb[1]);
      local[2] = std::max(local[2], lb[2]), local[3] = std::max(local[3], lb[3]);
    }
    auto* path = static_cast<NSVGpath*>(std::calloc(1, sizeof(NSVGpath)));
    float* pts = static_cast<float*>(std::malloc(sizeof(float) * lp.pts.size()));
    if (!path || !pts) {
      // One of the two allocations may have succeeded, and free accepts null for the other. The
      // paths built so far are kept.
      std::free(path);
      std::free(pts);
      break;
    }
    // Transforming the control points transforms the whole curve, since cubics are preserved by
    // affine maps.
    for (int i = 0; i < npts; ++i) a.xform.Apply(lp.pts[i * 2], lp.pts[i * 2 + 1], &pts[i * 2], &pts[i * 2 + 1]);
    path->pts = pts;
    path->npts = npts;
    path->closed = lp.closed ? 1 : 0;
    // Taken from the transformed points, because transforming the local box would give too large a
    // result for a rotated shape.
    PathBounds(pts, npts, path->bounds);
    if (first) {
      std::memcpy(shape->bounds, path->bounds, sizeof(shape->bounds));
    } else {
      shape->bounds[0] = std::min(shape->bounds[0], path->bounds[0]);
      shape->bounds[1] = std::min(shape->bounds[1], path->bounds[1]);
      shape->bounds[2] = std::max(shape->bounds[2], path->bounds[2]);
      shape->bounds[3] = std::max(shape->bounds[3], path->bounds[3]);
    }
    first = false;
    *tail = path;
    // Appending through a pointer to the last link keeps the order of the document without a
    // search.
    tail = &path->next;
  }
  if (!shape->paths) {
    FreeShape(shape);
    return;
  }
  auto setPaint = [&](const Paint& p, float opacity, NSVGpaint* out) {
    // Remains in force when a gradient is unknown or has no stops, so that the paint is left out
    // and the shape itself survives.
    out->type = NSVG_PAINT_NONE;
    if (p.kind == Paint::kColour) {
      out->type = NSVG_PAINT_COLOR;
      out->color = WithAlpha(p.colour, p.colourAlpha * opacity);
    } else if (p.kind == Paint::kGradient) {
      const GradientDef* def = FindGradient(p.gradient);
      NSVGgradient* g = def ? MakeGradient(p, a, opacity, local) : nullptr;
      if (g) {
        out->type = def->radial ? NSVG_PAINT_RADIAL_GRADIENT : NSVG_PAINT_LINEAR_GRADIENT;
        out->gradient = g;
      }
    }
  };
  setPaint(a.fill, a.fillOpacity, &shape->fill);
  setPaint(a.stroke, a.strokeOpacity, &shape->stroke);
  shapes_.push_back(shape);
}

// Goes through the children in document order, which is the order in which the shapes end up in
// the image.
void Parser::Walk(const pugi::xml_node& node, const Attributes& parent, int depth) {
  if (depth > kMaxDepth) {
    cocos2d::log("nsvg: elements nested deeper than %d are ignored", kMaxDepth);
    return;
  }
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element || Full()) continue;
    std::string name = child.name();
    // Skipped with everything inside them, since their content is not drawn in place. The
    // gradients were already gathered by CollectGradients.
    if (name == "defs" || name == "linearGradient" || name == "radialGradient" || name == "title" ||
        name == "desc" || name == "metadata" || name == "style" || name == "text" || name == "clipPath" ||
        name == "mask" || name == "pattern" || name == "symbol" || name == "marker")
      continue;
    // Each child gets its own copy, so what it sets affects its subtree but not its siblings.
    Attributes a = parent;
    a.id.clear();
    ParseAttributes(child, &a);
    if (name == "g" || name == "a" || name == "switch") {
      Walk(child, a, depth + 1);
    } else if (name == "svg") {
      Walk(child, a, depth + 1);  // nested documents draw in their parent's space
    } else {
      AddShape(child, a);
    }
  }
}

NSVGimage* Parser::Parse(const char* text, size_t size) {
  pugi::xml_document doc;
  // load_buffer parses a copy, so the caller's text remains unchanged.
  pugi::xml_parse_result result = doc.load_buffer(text, size, pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    cocos2d::log("nsvg: no XML document: %s at offset %td", result.description(), result.offset);
    return nullptr;
  }
  pugi::xml_node svg = doc.child("svg");
  if (!svg) {
    cocos2d::log("nsvg: the document has no svg element");
    return nullptr;
  }
  // The viewport: width/height, viewBox; the view box fits into the viewport
  // keeping its aspect (centred) unless preserveAspectRatio says "none".
  float vb[4] = {0, 0, 0, 0};
  bool hasViewBox = false;
  if (pugi::xml_attribute v = svg.attribute("viewBox")) {
    const char* s = v.value();
    // Counts only when all four numbers are there and the size is positive, which allows the
    // divisions by it below.
    hasViewBox = ReadNumber(s, &vb[0]) && ReadNumber(s, &vb[1]) && ReadNumber(s, &vb[2]) && ReadNumber(s, &vb[3]) &&
                 vb[2] > 0 && vb[3] > 0;
  }
  bool ok = false;
  float width = Length(svg.attribute("width").value(), hasViewBox ? vb[2] : 100, &ok);
  // A percentage would need a surrounding page to refer to, so it is treated like a missing size.
  bool hasWidth = ok && width > 0 && std::string(svg.attribute("width").value()).find('%') == std::string::npos;
  float height = Length(svg.attribute("height").value(), hasViewBox ? vb[3] : 100, &ok);
  bool hasHeight = ok && height > 0 && std::string(svg.attribute("height").value()).find('%') == std::string::npos;
  if (!hasWidth) width = hasViewBox ? vb[2] : 0;
  if (!hasHeight) height = hasViewBox ? vb[3] : 0;
  // With a view box, percentages inside the document are relative to the box and not to the outer
  // size.
  viewWidth_ = hasViewBox ? vb[2] : (width > 0 ? width : 100);
  viewHeight_ = hasViewBox ? vb[3] : (height > 0 ? height : 100);

  Attributes root;
  root.fill.kind = Paint::kColour;  // black unless said otherwise
  if (hasViewBox && width > 0 && height > 0) {
    float sx = width / vb[2], sy = height / vb[3];
    std::string aspect = svg.attribute("preserveAspectRatio").value();
    if (aspect.find("none") != std::string::npos) {
      root.xform = Xform::Of(sx, 0, 0, sy, -vb[0] * sx, -vb[1] * sy);
    } else {
      bool slice = aspect.find("slice") != std::string::npos;
      // "slice" covers the whole viewport and lets the rest hang over; otherwise the drawing fits
      // inside. A 100 by 50 box in 200 by 200 fits with a scale of 2, leaving 100 free vertically,
      // so centring shifts it by 50.
      float s = slice ? std::max(sx, sy) : std::min(sx, sy);
      float tx = -vb[0] * s, ty = -vb[1] * s;
      float ex = width - vb[2] * s, ey = height - vb[3] * s;
      if (aspect.find("xMid") != std::string::npos || aspect.empty()) tx += ex / 2;
      if (aspect.find("xMax") != std::string::npos) tx += ex;
      if (aspect.find("YMid") != std::string::npos || aspect.empty()) ty += ey / 2;
      if (aspect.find("YMax") != std::string::npos) ty += ey;
      root.xform = Xform::Of(s, 0, 0, s, tx, ty);
    }
  }
  // Must come after the viewport is known and before Walk, which looks the gradients up.
  CollectGradients(svg, 0);
  // Reads the root's own attributes on top of the defaults and the viewport transform, so Walk
  // passes them on to every shape.
  ParseAttributes(svg, &root);
  root.id.clear();
  Walk(svg, root, 0);

  auto* image = static_cast<NSVGimage*>(std::calloc(1, sizeof(NSVGimage)));
  if (!image) {
    for (NSVGshape* s : shapes_) FreeShape(s);
    return nullptr;
  }
  if (width <= 0 || height <= 0) {
    // No size given: the drawing's own extent.
    float b[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < shapes_.size(); ++i)
      for (int k = 0; k < 2; ++k) b[2 + k] = std::max(b[2 + k], shapes_[i]->bounds[2 + k]);
    // Only the side that is missing is filled in; a given one stays.
    if (width <= 0) width = b[2];
    if (height <= 0) height = b[3];
  }
  // Results in the asked unit.
  float unit = Length("1" + units_, 1.0f);
  // Pixels to the asked unit: for "mm" at 96 dpi one unit is 96 / 25.4 pixels, so a width of 96
  // becomes 25.4.
  float k = unit > 0 ? 1.0f / unit : 1.0f;
  image->width = width * k;
  image->height = height * k;
  NSVGshape** tail = &image->shapes;
  for (NSVGshape* s : shapes_) {
    if (k != 1.0f) {
      for (NSVGpath* p = s->paths; p; p = p->next) {
        for (int i = 0; i < p->npts * 2; ++i) p->pts[i] *= k;
        for (float& b : p->bounds) b *= k;
      }
      for (float& b : s->bounds) b *= k;
      s->strokeWidth *= k;
      for (NSVGpaint* paint : {&s->fill, &s->stroke})
        if (paint->type == NSVG_PAINT_LINEAR_GRADIENT || paint->type == NSVG_PAINT_RADIAL_GRADIENT) {
          Xform g;
          std::memcpy(g.m, paint->gradient->xform, sizeof(g.m));
          // The stored matrix leads from document pixels to gradient space, so scaled positions
          // must first be brought back to pixels.
          g = g * Xform::Of(1 / k, 0, 0, 1 / k, 0, 0);
          std::memcpy(paint->gradient->xform, g.m, sizeof(g.m));
        }
    }
    *tail = s;
    tail = &s->next;
  }
  // The image owns the shapes from here on, and nsvgDelete releases them.
  shapes_.clear();
  return image;
}

}  // namespace

extern "C" NSVGimage* nsvgParse(char* input, const char* units, float dpi) {
  if (!input) return nullptr;
  Parser parser(units, dpi);
  // The input must be null-terminated, as its length is measured here. It is only read, despite
  // the non-const pointer.
  return parser.Parse(input, std::strlen(input));
}

extern "C" NSVGimage* nsvgParseFromFile(const char* filename, const char* units, float dpi) {
  if (!filename) return nullptr;
  // Not blocking: a FIFO must not hang the open before the regular-file check.
  int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    cocos2d::log("nsvg: cannot open %s", filename);
    return nullptr;
  }
  struct stat st;
  // Asked of the open descriptor and not of the path, so the answer concerns the very file that is
  // read. Directories and pipes are turned away as well.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    cocos2d::log("nsvg: %s is no regular file of at most %zu bytes", filename, kMaxFileBytes);
    close(fd);
    return nullptr;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may deliver less than asked for, so it repeats until the buffer is full, the file ends or
  // an error occurs.
  while (got < text.size()) {
    ssize_t n = read(fd, &text[got], text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Cuts off the unread rest if the file turned out shorter than reported, so the parser does not
  // see trailing zero bytes.
  text.resize(got);
  Parser parser(units, dpi);
  return parser.Parse(text.data(), text.size());
}

// Counterpart of both parse functions, whose null result it accepts. The image and its parts come
// from calloc and malloc, hence free and not delete.
extern "C" void nsvgDelete(NSVGimage* image) {
  if (!image) return;
  for (NSVGshape* s = image->shapes; s;) {
    NSVGshape* next = s->next;
    FreeShape(s);
    s = next;
  }
  std::free(image);
}
