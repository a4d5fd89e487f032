// The drawing context: state stack, transforms, paints, path commands, and the
// geometry of fills and strokes that the back end draws.
//
// Path commands are stored already transformed. At a fill or stroke they are
// flattened into point lists (curves cut to the tessellation tolerance), and
// each point gets its join data; fills become polygons (plus an antialiasing
// fringe strip), strokes become triangle strips of left/right vertex pairs.
// Vertex u runs across a stroke (0 and 1 at its edges, 0.5 on its centre
// line); v fades a stroke's ends. The back end turns u and v into coverage.
#include "nanovg.h"

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/CCConsole.h"
#include "fontstash.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kKappa = 0.5522847493f;  // control distance of a quarter circle
// The count includes the base state that nvgBeginFrame pushes, so 31 nested nvgSave calls take
// effect and deeper ones are ignored.
constexpr int kMaxStates = 32;
// Counts floats, not commands: 8,388,608 of them, which is 32 MiB for one path.
constexpr size_t kMaxCommandFloats = 8u << 20;  // a runaway script stops adding, logged
// Applied to the file size in nvgCreateImage, which also keeps that size within the int that
// nvgCreateImageMem takes. Image data already in memory is limited by its pixel count instead.
constexpr size_t kMaxImageBytes = 64u << 20;

// Codes are stored as floats in the same array as their operands: two operands follow a move or
// line, six a Bezier, one a winding or fill rule, none a close. AppendCommands and FlattenPaths
// both step by these lengths, so a new command has to be added to both switches, or the walk would
// take operands for commands.
enum Command { kMoveTo = 0, kLineTo = 1, kBezierTo = 2, kClose = 3, kWinding = 4, kFillRule = 5 };

// kCorner is set while flattening and lasts as long as the points do. The other bits depend on the
// stroke width and join style, and CalculateJoins works them out again at each fill or stroke.
enum PointFlags { kCorner = 1, kLeft = 2, kBevel = 4, kInnerBevel = 8 };

// Filled in stages: AddPoint sets the position and corner flag, FlattenPaths the direction and
// length, CalculateJoins the miter vector and remaining flags. AddPoint zeroes it with memset, so
// it has to stay plain data.
struct Point {
  float x, y;
  float dx, dy;    // unit direction to the next point
  float len;       // distance to the next point
  // Scaled so that moving by half-width w times this vector lands on the offset lines of both
  // segments. Its length is 1 on a straight run and about 1.41 at a right angle.
  float dmx, dmy;  // miter vector of the join at this point
  unsigned char flags;
};

// One level of the save stack. nvgSave copies it whole and nvgReset clears it with memset, so
// members must be plain data without constructors or owned memory.
struct State {
  NVGcompositeOperationState compositeOperation;
  int shapeAntiAlias;
  NVGpaint fill;
  NVGpaint stroke;
  // In user units; nvgStroke multiplies it by the transform's average scale when it draws.
  float strokeWidth;
  float miterLimit;
  int lineJoin;
  int lineCap;
  // Multiplied into a copy of the paint at each draw, so changing it later does not affect the
  // stored fill and stroke paints.
  float alpha;
  // Two by three matrix: x' = x*[0] + y*[2] + [4] and y' = x*[1] + y*[3] + [5].
  float xform[6];
  // A negative extent[0] means that no scissor is set; an extent of 0 is a scissor that is set but
  // empty.
  NVGscissor scissor;
  float fontSize;
  float letterSpacing;
  float lineHeight;
  float fontBlur;
  int textAlign;
  int fontId;
};

// Flattened form of the current path. Each NVGpath finds its points by index, but its fill and
// stroke are pointers into verts, so they hold only until the next ExpandFill or ExpandStroke
// refills that array.
struct PathCache {
  std::vector<Point> points;
  std::vector<NVGpath> paths;
  std::vector<NVGvertex> verts;
  float bounds[4];
};

// NaN fails both comparisons and comes back unchanged, so nvgFontSize and nvgFontBlur apply Finite
// first.
float Clampf(float a, float lo, float hi) { return a < lo ? lo : (a > hi ? hi : a); }
// Positive for a left turn on a y-down screen. Going right (1,0) and then up (0,-1) gives 0*0 -
// 1*(-1) = 1.
float Cross(float dx0, float dy0, float dx1, float dy1) { return dx1 * dy0 - dx0 * dy1; }
// Returns the length from before scaling, which FlattenPaths keeps as the segment length. A vector
// no longer than 1e-6 is left as it is, which avoids dividing by almost zero.
float Normalize(float* x, float* y) {
  float d = std::sqrt(*x * *x + *y * *y);
  if (d > 1e-6f) {
    float id = 1.0f / d;
    *x *= id;
    *y *= id;
  }
  return d;
}
// Compares squared distances to save a square root. The test is strict, so with a tolerance of 0
// even identical points count as different.
bool PointEquals(float x1, float y1, float x2, float y2, float tol) {
  float dx = x2 - x1, dy = y2 - y1;
  return dx * dx + dy * dy < tol * tol;
}
// Returns the squared distance, so callers have to compare it with a squared tolerance, as
// nvgArcTo does.
float DistPointSegment(float x, float y, float px, float py, float qx, float qy) {
  float pqx = qx - px, pqy = qy - py, dx = x - px, dy = y - py;
  float d = pqx * pqx + pqy * pqy;
  float t = pqx * dx + pqy * dy;
  // When both ends coincide, d and t are 0, and the result is the distance to that single point.
  if (d > 0) t /= d;
  t = Clampf(t, 0, 1);
  dx = px + t * pqx - x;
  dy = py + t * pqy - y;
  return dx * dx + dy * dy;
}
// Mean length of the matrix rows that produce x and y. scale(2,4) gives 3, and a pure rotation
// gives 1.
float AverageScale(const float* t) {
  return (std::sqrt(t[0] * t[0] + t[2] * t[2]) + std::sqrt(t[1] * t[1] + t[3] * t[3])) * 0.5f;
}
// Number of vertices for an arc whose chords stay within about tol of the circle. For r = 10, tol
// = 0.25 and a half turn, the step is 2*acos(10/10.25) = 0.443, and 3.1416/0.443 rounds up to 8.
int CurveDivs(float r, float arc, float tol) {
  float da = std::acos(r / (r + tol)) * 2.0f;
  // Written as a negation so that NaN, which 0/0 gives when r and tol are both 0, also takes this
  // exit instead of reaching the integer cast.
  if (!(da > 1e-4f)) return 2;
  // The lower bound of 2 matters: the cap and join loops divide by a count minus one. The upper
  // bound limits the vertices spent on one cap.
  return std::clamp(static_cast<int>(std::ceil(arc / da)), 2, 256);
}
// A finite number; anything else from a script counts as 0.
float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }

// Turns a named operation into blend factors for source and destination. The factors are the ones
// for premultiplied colours, as source over has a source factor of one. An unknown value falls
// back to source over.
NVGcompositeOperationState CompositeState(int op) {
  int s, d;
  switch (op) {
    case NVG_SOURCE_IN: s = NVG_DST_ALPHA, d = NVG_ZERO; break;
    case NVG_SOURCE_OUT: s = NVG_ONE_MINUS_DST_ALPHA, d = NVG_ZERO; break;
    case NVG_ATOP: s = NVG_DST_ALPHA, d = NVG_ONE_MINUS_SRC_ALPHA; break;
    case NVG_DESTINATION_OVER: s = NVG_ONE_MINUS_DST_ALPHA, d = NVG_ONE; break;
    case NVG_DESTINATION_IN: s = NVG_ZERO, d = NVG_SRC_ALPHA; break;
    case NVG_DESTINATION_OUT: s = NVG_ZERO, d = NVG_ONE_MINUS_SRC_ALPHA; break;
    case NVG_DESTINATION_ATOP: s = NVG_ONE_MINUS_DST_ALPHA, d = NVG_SRC_ALPHA; break;
    case NVG_LIGHTER: s = NVG_ONE, d = NVG_ONE; break;
    case NVG_COPY: s = NVG_ONE, d = NVG_ZERO; break;
    case NVG_XOR: s = NVG_ONE_MINUS_DST_ALPHA, d = NVG_ONE_MINUS_SRC_ALPHA; break;
    default: s = NVG_ONE, d = NVG_ONE_MINUS_SRC_ALPHA; break;  // source over
  }
  // Colour and alpha use the same pair of factors; only nvgGlobalCompositeBlendFuncSeparate can
  // set them apart.
  return {s, d, s, d};
}

// A solid colour is stored as a gradient with the same colour at both ends, so fills and strokes
// hand the back end a single kind of paint. The paint's transform stays the identity, because
// position makes no difference to it.
void SetPaintColor(NVGpaint* p, NVGcolor color) {
  std::memset(p, 0, sizeof(*p));
  nvgTransformIdentity(p->xform);
  p->radius = 0;
  p->feather = 1;
  p->innerColor = color;
  p->outerColor = color;
}

// Callers pass their own copy of the state's paint. Applied to the stored paint, the alpha would
// be multiplied in again at each draw.
void MultiplyAlpha(NVGpaint* p, float alpha) {
  p->innerColor.a *= alpha;
  p->outerColor.a *= alpha;
}

}  // namespace

struct NVGcontext {
  NVGparams params;
  // The current path as one flat stream of codes and operands. Coordinates are already
  // transformed, so changing the transform between two commands affects only the later one.
  std::vector<float> commands;
  float commandx = 0, commandy = 0;
  std::vector<State> states;
  PathCache cache;
  // Tolerances and fringe are in user-space pixels and shrink as the device ratio grows. At ratio
  // 2 the fringe is 0.5, which is one device pixel.
  float tessTol = 0.25f, distTol = 0.01f, fringeWidth = 1.0f, devicePxRatio = 1.0f;
  // Limits the message to one per path; nvgBeginPath sets it back.
  bool warnedCommands = false;
  std::unique_ptr<nvgtext::FontStash> fonts{new nvgtext::FontStash()};
  // 0 until the first text is drawn; SyncAtlas then creates the texture, and replaces it when the
  // atlas has grown.
  int fontImage = 0;
  std::vector<int> retiredImages;  // atlas textures replaced this frame, deleted after the flush

  // Needs a non-empty stack. Creation and nvgBeginFrame push a state before using this, and
  // nvgRestore leaves the last one in place. The reference becomes invalid when a save makes the
  // vector grow.
  State& state() { return states.back(); }
  void SetDevicePixelRatio(float ratio) {
    tessTol = 0.25f / ratio;
    distTol = 0.01f / ratio;
    fringeWidth = 1.0f / ratio;
    devicePxRatio = ratio;
  }
  void AppendCommands(float* vals, int nvals);
  // The empty path list is what tells FlattenPaths to build again. Vertices stay, as both expand
  // functions clear them before writing.
  void ClearPathCache() {
    cache.points.clear();
    cache.paths.clear();
  }
  void AddPath();
  void AddPoint(float x, float y, int flags);
  void TesselateBezier(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int level,
                       int type);
  void FlattenPaths();
  void CalculateJoins(float w, int lineJoin, float miterLimit);
  void ExpandStroke(float w, float fringe, int lineCap, int lineJoin, float miterLimit);
  void ExpandFill(float w);
};

// Transforms the coordinates inside the caller's array and then appends the array, so callers pass
// a temporary they no longer need.
void NVGcontext::AppendCommands(float* vals, int nvals) {
  // The call is refused as a whole, so a command is not cut off from its operands, and shapes sent
  // in one call, such as nvgRect, go in completely or not at all.
  if (commands.size() + static_cast<size_t>(nvals) > kMaxCommandFloats) {
    if (!warnedCommands) cocos2d::log("nanovg: the path is too long; further commands are dropped");
    warnedCommands = true;
    return;
  }
  const float* t = state().xform;
  int cmd = static_cast<int>(vals[0]);
  if (cmd != kClose && cmd != kWinding && cmd != kFillRule) {
    commandx = vals[nvals - 2];
    commandy = vals[nvals - 1];
  }
  for (int i = 0; i < nvals;) {
    switch (static_cast<int>(vals[i])) {
      case kMoveTo:
      case kLineTo:
        // Input and output are the same two floats. This works because nvgTransformPoint receives
        // the source coordinates by value.
        nvgTransformPoint(&vals[i + 1], &vals[i + 2], t, vals[i + 1], vals[i + 2]);
        i += 3;
        break;
      case kBezierTo:
        nvgTransformPoint(&vals[i + 1], &vals[i + 2], t, vals[i + 1], vals[i + 2]);
        nvgTransformPoint(&vals[i + 3], &vals[i + 4], t, vals[i + 3], vals[i + 4]);
        nvgTransformPoint(&vals[i + 5], &vals[i + 6], t, vals[i + 5], vals[i + 6]);
        i += 7;
        break;
      // The operand is an enum value, not a coordinate, so it is stepped over without being
      // transformed.
      case kWinding:
      case kFillRule:
        i += 2;
        break;
      default:
        i += 1;
    }
  }
  commands.insert(commands.end(), vals, vals + nvals);
}

// Starts a subpath at the present end of the point array. Its count begins at 0 and grows in
// AddPoint. Winding and fill rule are defaults that a later command for this subpath can replace.
void NVGcontext::AddPath() {
  NVGpath path;
  std::memset(&path, 0, sizeof(path));
  path.first = static_cast<int>(cache.points.size());
  path.winding = NVG_CCW;
  path.fillRule = NVG_NONZERO;
  cache.paths.push_back(path);
}

// Appends to the newest subpath. A point within distTol of the previous one is merged into it,
// which keeps out segments too short to have a usable direction.
void NVGcontext::AddPoint(float x, float y, int flags) {
  if (cache.paths.empty()) return;
  NVGpath& path = cache.paths.back();
  // The count check confines merging to one subpath; without it, a subpath that starts where the
  // previous one ended would lose its first point.
  if (path.count > 0 && !cache.points.empty()) {
    Point& last = cache.points.back();
    if (PointEquals(last.x, last.y, x, y, distTol)) {
      // The flags are combined, so a corner that falls on a smooth curve point still gets its
      // join.
      last.flags |= static_cast<unsigned char>(flags);
      return;
    }
  }
  Point p;
  std::memset(&p, 0, sizeof(p));
  p.x = x;
  p.y = y;
  p.flags = static_cast<unsigned char>(flags);
  cache.points.push_back(p);
  path.count++;
}

// Halves the curve by repeated midpoints until each piece is flat enough, then adds only the
// piece's end point. The start has to be in the cache already, which FlattenPaths ensures.
void NVGcontext::TesselateBezier(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                                 int level, int type) {
  // Bounds the recursion, so one curve adds at most 2^10 = 1024 points.
  if (level > 10) return;
  float dx = x4 - x1, dy = y4 - y1;
  // d2 and d3 are the distances of the two control points from the chord, each multiplied by the
  // chord's length.
  float d2 = std::fabs((x2 - x4) * dy - (y2 - y4) * dx);
  float d3 = std::fabs((x3 - x4) * dy - (y3 - y4) * dx);
  // Both sides carry the squared chord length, so no division is needed. With a chord from 0 to
  // 10, tolerance 0.25 and both controls 0.2 off it, (2+2)^2 = 16 is below 25 and the piece is
  // flat; at 0.3 off, 36 is not, and it is split.
  if ((d2 + d3) * (d2 + d3) < tessTol * (dx * dx + dy * dy)) {
    AddPoint(x4, y4, type);
    return;
  }
  float x12 = (x1 + x2) * 0.5f, y12 = (y1 + y2) * 0.5f;
  float x23 = (x2 + x3) * 0.5f, y23 = (y2 + y3) * 0.5f;
  float x34 = (x3 + x4) * 0.5f, y34 = (y3 + y4) * 0.5f;
  float x123 = (x12 + x23) * 0.5f, y123 = (y12 + y23) * 0.5f;
  float x234 = (x23 + x34) * 0.5f, y234 = (y23 + y34) * 0.5f;
  float x1234 = (x123 + x234) * 0.5f, y1234 = (y123 + y234) * 0.5f;
  // The split point lies inside the curve, so it gets flag 0 and is not treated as a corner. The
  // second half passes on the caller's flag for the real end. The order of the two calls keeps the
  // points in drawing order.
  TesselateBezier(x1, y1, x12, y12, x123, y123, x1234, y1234, level + 1, 0);
  TesselateBezier(x1234, y1234, x234, y234, x34, y34, x4, y4, level + 1, type);
}

// Replays the commands into subpaths and points, then for each subpath drops a repeated end point,
// sets the direction of turning, and computes segment directions and bounds. These steps build on
// each other and have to stay in this order.
void NVGcontext::FlattenPaths() {
  // A stroke after a fill of the same path reuses the points. A path should therefore be complete
  // before its first fill or stroke, since only nvgBeginPath causes a new build.
  if (!cache.paths.empty()) return;  // made already for this path
  for (size_t i = 0; i < commands.size();) {
    switch (static_cast<int>(commands[i])) {
      case kMoveTo:
        AddPath();
        AddPoint(commands[i + 1], commands[i + 2], kCorner);
        i += 3;
        break;
      case kLineTo:
        // A line with no move before it starts a subpath at its own end point.
        if (cache.paths.empty()) AddPath();
        AddPoint(commands[i + 1], commands[i + 2], kCorner);
        i += 3;
        break;
      case kBezierTo:
        if (cache.paths.empty()) AddPath();
        if (!cache.points.empty() && cache.paths.back().count > 0) {
          const Point& last = cache.points.back();
          // The start coordinates are passed by value, so it does no harm that AddPoint may move
          // the array that last refers to.
          TesselateBezier(last.x, last.y, commands[i + 1], commands[i + 2], commands[i + 3], commands[i + 4],
                          commands[i + 5], commands[i + 6], 0, kCorner);
        } else {
          // With no start point there is no curve to cut, so only its end is kept.
          AddPoint(commands[i + 5], commands[i + 6], kCorner);
        }
        i += 7;
        break;
      case kClose:
        if (!cache.paths.empty()) cache.paths.back().closed = 1;
        i += 1;
        break;
      case kWinding:
        // Applies to the newest subpath, so nvgPathWinding has to come after the shape it is meant
        // for and before the next one. The fill rule works in the same way.
        if (!cache.paths.empty()) cache.paths.back().winding = static_cast<int>(commands[i + 1]);
        i += 2;
        break;
      case kFillRule:
        if (!cache.paths.empty()) cache.paths.back().fillRule = static_cast<int>(commands[i + 1]);
        i += 2;
        break;
      default:
        i += 1;
    }
  }
  // Starts inside out, so that the first point sets all four sides.
  cache.bounds[0] = cache.bounds[1] = 1e6f;
  cache.bounds[2] = cache.bounds[3] = -1e6f;
  for (NVGpath& path : cache.paths) {
    Point* pts = cache.points.data() + path.first;
    // A closed shape whose last point repeats its first.
    if (path.count > 1) {
      Point& p0 = pts[path.count - 1];
      if (PointEquals(p0.x, p0.y, pts[0].x, pts[0].y, distTol)) {
        // Without this the closing segment would have almost no length, and the join at the seam
        // would have no usable direction.
        path.count--;
        path.closed = 1;
      }
    }
    // Solids turn one way and holes the other; NVG_AUTOW keeps the drawn direction.
    if (path.count > 2 && path.winding != NVG_AUTOW) {
      // Twice the signed area, summed over a fan of triangles from the first point; positive means
      // clockwise on a y-down screen. A 10 by 10 nvgRect under the identity transform gives -200,
      // so the default winding reverses it.
      float area = 0;
      for (int k = 2; k < path.count; ++k)
        area += (pts[k - 1].x - pts[0].x) * (pts[k].y - pts[0].y) - (pts[k].x - pts[0].x) * (pts[k - 1].y - pts[0].y);
      // The reversal has to come before the loop below, because each point stores the direction to
      // whichever point follows it.
      if ((path.winding == NVG_CCW && area < 0) || (path.winding == NVG_CW && area > 0))
        std::reverse(pts, pts + path.count);
    }
    for (int k = 0; k < path.count; ++k) {
      Point& p = pts[k];
      // Wraps round, so the last point holds the segment back to the first, even in an open path.
      // ExpandStroke does not draw that segment when the path is open.
      Point& next = pts[(k + 1) % path.count];
      p.dx = next.x - p.x;
      p.dy = next.y - p.y;
      // dx and dy hold the full difference until this call turns them into a unit vector and
      // returns its length.
      p.len = Normalize(&p.dx, &p.dy);
      // Covers the flattened points only; stroke width and fringe are not included.
      cache.bounds[0] = std::min(cache.bounds[0], p.x);
      cache.bounds[1] = std::min(cache.bounds[1], p.y);
      cache.bounds[2] = std::max(cache.bounds[2], p.x);
      cache.bounds[3] = std::max(cache.bounds[3], p.y);
    }
  }
}

// Miter vectors of every join, which side is outside, and where a join needs a
// bevel (too sharp for the miter limit) or an inner bevel (segments too short).
void NVGcontext::CalculateJoins(float w, int lineJoin, float miterLimit) {
  // A width of 0, used for fills without antialiasing, makes every segment count as short, and the
  // limit below then stays at its floor of 1.01.
  float iw = w > 0 ? 1.0f / w : 0.0f;
  for (NVGpath& path : cache.paths) {
    Point* pts = cache.points.data() + path.first;
    // The point before the first is the last one. This needs at least one point per subpath, and
    // FlattenPaths adds one right after each AddPath.
    Point* p0 = &pts[path.count - 1];
    Point* p1 = &pts[0];
    int nleft = 0, nright = 0;
    float turning = 0;
    path.nbevel = 0;
    for (int j = 0; j < path.count; ++j) {
      // Left-hand normals of the segments into and out of the point: direction (1,0) gives (0,-1),
      // which is up on the screen.
      float dlx0 = p0->dy, dly0 = -p0->dx, dlx1 = p1->dy, dly1 = -p1->dx;
      p1->dmx = (dlx0 + dlx1) * 0.5f;
      p1->dmy = (dly0 + dly1) * 0.5f;
      float dmr2 = p1->dmx * p1->dmx + p1->dmy * p1->dmy;
      if (dmr2 > 1e-6f) {
        // Dividing the averaged normal by its squared length gives the miter vector. At a right
        // angle the average is (0.5,-0.5), its square 0.5 and the scale 2, giving (1,-1). The cap
        // of 600 holds when the path almost doubles back and the square nears 0.
        float scale = std::min(1.0f / dmr2, 600.0f);
        p1->dmx *= scale;
        p1->dmy *= scale;
      }
      // Removes what an earlier fill or stroke with another width or join left on the shared
      // points, and keeps only the corner mark.
      p1->flags = (p1->flags & kCorner) ? kCorner : 0;
      float turn = Cross(p0->dx, p0->dy, p1->dx, p1->dy);
      // Adds the signed angle turned at this point. A simple closed shape adds up to one full
      // turn, which the convexity test below relies on.
      turning += std::atan2(turn, p0->dx * p1->dx + p0->dy * p1->dy);
      if (turn > 0) {
        nleft++;
        p1->flags |= kLeft;
      } else if (turn < 0) {
        nright++;
      }
      // Length of the shorter neighbouring segment, measured in half-widths. A miter longer than
      // this would put the inner vertex beyond the end of that segment.
      float limit = std::max(1.01f, std::min(p0->len, p1->len) * iw);
      // True when the miter length 1/sqrt(dmr2) exceeds the limit. At a right angle with w = 10,
      // segments of 20 give 0.5*4 = 2 and pass; segments of 5 give 0.5*1.01^2 = 0.51 and get an
      // inner bevel.
      if (dmr2 * limit * limit < 1.0f) p1->flags |= kInnerBevel;
      if (p1->flags & kCorner) {
        // Reached for corners only, so the points inside a flattened curve keep plain joins in
        // every join style. With a miter limit of 10, the first test holds once dmr2 falls below
        // 0.01.
        if (dmr2 * miterLimit * miterLimit < 1.0f || lineJoin == NVG_BEVEL || lineJoin == NVG_ROUND)
          p1->flags |= kBevel;
      }
      if (p1->flags & (kBevel | kInnerBevel)) path.nbevel++;
      p0 = p1++;
    }
    // Every turn one way (straight runs aside) and one turn in all: convex,
    // whichever way it was drawn. A star turns one way twice round.
    path.convex = (nleft == 0 || nright == 0) && std::fabs(turning) < 2 * kPi + 0.1f ? 1 : 0;
  }
}

namespace {

// Vertices of a strip made of (left, right) pairs.
struct Strip {
  std::vector<NVGvertex>* out;
  float u0, u1;
  void Vertex(float x, float y, float u, float v) { out->push_back({x, y, u, v}); }
  // Left comes first throughout. Swapping the order at one place would twist the triangles there
  // and turn u round.
  void Pair(float lx, float ly, float rx, float ry, float v = 1) {
    Vertex(lx, ly, u0, v);
    Vertex(rx, ry, u1, v);
  }
};

// A bevelled or rounded join: the outer side turns around the join point,
// both segments keep their full width up to it.
void OuterJoin(Strip& s, const Point& p0, const Point& p1, float w, bool round, int ncap) {
  // p0 carries the direction of the segment that arrives at p1, and p1 that of the segment that
  // leaves it.
  float nx0 = p0.dy, ny0 = -p0.dx, nx1 = p1.dy, ny1 = -p1.dx;
  float px = p1.x, py = p1.y;
  bool leftOuter = !(p1.flags & kLeft);  // turning right: the left side is outside
  // Ends the arriving segment at its full width; the last Pair of this function starts the leaving
  // one in the same way.
  s.Pair(px + nx0 * w, py + ny0 * w, px - nx0 * w, py - ny0 * w);
  float a0, a1;
  if (leftOuter) {
    a0 = std::atan2(ny0, nx0);
    a1 = std::atan2(ny1, nx1);
    // These two lines bring the sweep into the range from -pi to pi, so the arc takes the short
    // way round even where atan2 jumps from pi to -pi.
    if (a1 < a0) a1 += 2 * kPi;
    if (a1 - a0 > kPi) a1 -= 2 * kPi;
  } else {
    // The outside is on the right here, so the arc runs between the negated normals.
    a0 = std::atan2(-ny0, -nx0);
    a1 = std::atan2(-ny1, -nx1);
    if (a1 < a0) a1 += 2 * kPi;
    if (a1 - a0 > kPi) a1 -= 2 * kPi;
  }
  // A round join takes the share of a half circle that it turns through: a quarter turn with ncap
  // = 8 gives 4 points. A bevel needs just the two ends. The clamp depends on ncap being at least
  // 2, which CurveDivs ensures.
  int n = round ? std::clamp(static_cast<int>(std::ceil((std::fabs(a1 - a0) / kPi) * ncap)), 2, ncap) : 2;
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts the first and last points exactly on the two segment edges.
    float a = a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(n - 1);
    float ox = std::cos(a) * w, oy = std::sin(a) * w;
    // Rim points alternate with the centre point, which makes the strip act as a fan. The centre
    // takes the place of the inner side, so the left and right order of the strip is kept.
    if (leftOuter) {
      s.Vertex(px + ox, py + oy, s.u0, 1);
      s.Vertex(px, py, 0.5f, 1);
    } else {
      s.Vertex(px, py, 0.5f, 1);
      s.Vertex(px + ox, py + oy, s.u1, 1);
    }
  }
  s.Pair(px + nx1 * w, py + ny1 * w, px - nx1 * w, py - ny1 * w);
}

// Expects a unit direction and the half-width already widened by half a fringe. It leaves the
// strip on a full-width pair, from which the first segment continues.
void CapStart(Strip& s, const Point& p, float dx, float dy, float w, int cap, float aa, int ncap) {
  float nx = dy, ny = -dx;
  if (cap == NVG_ROUND) {
    // Half a circle behind the start, as a fan around the centre.
    for (int i = 0; i < ncap; ++i) {
      // The angle runs from the right edge, round behind the start, to the left edge, where the
      // Pair after the loop takes over.
      float a = static_cast<float>(i) / static_cast<float>(ncap - 1) * kPi;
      float ax = std::cos(a) * w, ay = std::sin(a) * w;
      s.Vertex(p.x - nx * ax - dx * ay, p.y - ny * ax - dy * ay, s.u0, 1);
      s.Vertex(p.x, p.y, 0.5f, 1);
    }
    s.Pair(p.x + nx * w, p.y + ny * w, p.x - nx * w, p.y - ny * w);
    return;
  }
  // How far the solid part reaches behind the point. With a fringe of 1 and w = 5.5, a square cap
  // is solid to 4.5 and fades out at 5.5, centred on the true end at 5. A butt cap is solid from
  // 0.5 inside and fades out 0.5 outside.
  float d = cap == NVG_SQUARE ? w - aa : -aa * 0.5f;
  float px = p.x - dx * d, py = p.y - dy * d;
  // The outer pair has v = 0 and the next has v = 1; that step is the fade along the stroke's end.
  s.Pair(px + nx * w - dx * aa, py + ny * w - dy * aa, px - nx * w - dx * aa, py - ny * w - dy * aa, 0);
  s.Pair(px + nx * w, py + ny * w, px - nx * w, py - ny * w);
}

// Mirror image of CapStart: the full-width pair comes first to finish the last segment, and the
// fade or fan follows it.
void CapEnd(Strip& s, const Point& p, float dx, float dy, float w, int cap, float aa, int ncap) {
  float nx = dy, ny = -dx;
  if (cap == NVG_ROUND) {
    s.Pair(p.x + nx * w, p.y + ny * w, p.x - nx * w, p.y - ny * w);
    for (int i = 0; i < ncap; ++i) {
      float a = static_cast<float>(i) / static_cast<float>(ncap - 1) * kPi;
      float ax = std::cos(a) * w, ay = std::sin(a) * w;
      s.Vertex(p.x, p.y, 0.5f, 1);
      // Rim points run from the right edge, round ahead of the end, to the left edge. Each follows
      // the centre point, the opposite order to CapStart.
      s.Vertex(p.x - nx * ax + dx * ay, p.y - ny * ax + dy * ay, s.u0, 1);
    }
    return;
  }
  float d = cap == NVG_SQUARE ? w - aa : -aa * 0.5f;
  float px = p.x + dx * d, py = p.y + dy * d;
  s.Pair(px + nx * w, py + ny * w, px - nx * w, py - ny * w);
  s.Pair(px + nx * w + dx * aa, py + ny * w + dy * aa, px - nx * w + dx * aa, py - ny * w + dy * aa, 0);
}

}  // namespace

// Here w is half the stroke width. The function computes the joins, then writes one strip per
// subpath: a ring for closed ones, and start cap, inner joins and end cap for open ones.
void NVGcontext::ExpandStroke(float w, float fringe, int lineCap, int lineJoin, float miterLimit) {
  float aa = fringe;
  Strip strip{&cache.verts, 0.0f, 1.0f};
  if (aa == 0.0f) strip.u0 = strip.u1 = 0.5f;  // no antialiasing: full coverage everywhere
  // Taken from the half-width before the fringe is added. The same count serves caps and round
  // joins.
  int ncap = CurveDivs(w, kPi, tessTol);
  // Moves each edge out by half a fringe, so that the coverage ramp is centred on the stroke's
  // true edge.
  w += aa * 0.5f;
  // Has to follow the widening, because the inner bevel test compares segment lengths with the
  // width really drawn.
  CalculateJoins(w, lineJoin, miterLimit);
  cache.verts.clear();
  // Offsets, one for every subpath, including those skipped below. A missing entry would shift the
  // ranges of all later subpaths.
  std::vector<size_t> starts;
  for (NVGpath& path : cache.paths) {
    starts.push_back(cache.verts.size());
    path.fill = nullptr;
    path.nfill = 0;
    // A single point has no direction, so it draws nothing, not even caps.
    if (path.count < 2) continue;
    Point* pts = cache.points.data() + path.first;
    bool loop = path.closed != 0;
    const Point* p0;
    const Point* p1;
    int s, e;
    // In a closed path every point is a join. In an open one the first and last points get caps,
    // so the join loop covers only those between; with two points it does not run at all.
    if (loop) {
      p0 = &pts[path.count - 1];
      p1 = &pts[0];
      s = 0;
      e = path.count;
    } else {
      p0 = &pts[0];
      p1 = &pts[1];
      s = 1;
      e = path.count - 1;
      float dx = p1->x - p0->x, dy = p1->y - p0->y;
      Normalize(&dx, &dy);
      CapStart(strip, *p0, dx, dy, w, lineCap, aa, ncap);
    }
    size_t loopStart = cache.verts.size();
    for (int j = s; j < e; ++j) {
      if (p1->flags & (kBevel | kInnerBevel)) {
        bool round = lineJoin == NVG_ROUND;
        if (p1->flags & kBevel || round) {
          OuterJoin(strip, *p0, *p1, w, round, ncap);
        } else {
          // A miter join whose inner point would overshoot short segments.
          OuterJoin(strip, *p0, *p1, w, false, ncap);
        }
      } else {
        // A plain miter join needs one pair: the same vector is added for the left vertex and
        // subtracted for the right.
        strip.Pair(p1->x + p1->dmx * w, p1->y + p1->dmy * w, p1->x - p1->dmx * w, p1->y - p1->dmy * w);
      }
      p0 = p1++;
    }
    if (loop) {
      // Repeats the first pair to close the ring. The vertices are copied out first, because
      // appending may move the array.
      NVGvertex a = cache.verts[loopStart], b = cache.verts[loopStart + 1];
      strip.Vertex(a.x, a.y, strip.u0, 1);
      strip.Vertex(b.x, b.y, strip.u1, 1);
    } else {
      // The join loop has moved on, so p1 is now the last point and p0 the one before it.
      float dx = p1->x - p0->x, dy = p1->y - p0->y;
      Normalize(&dx, &dy);
      CapEnd(strip, *p1, dx, dy, w, lineCap, aa, ncap);
    }
  }
  // Pointers only once the vertex array has stopped growing.
  for (size_t i = 0; i < cache.paths.size(); ++i) {
    // A strip ends where the next subpath's begins, and the last one at the end of the array.
    size_t end = i + 1 < cache.paths.size() ? starts[i + 1] : cache.verts.size();
    cache.paths[i].stroke = end > starts[i] ? cache.verts.data() + starts[i] : nullptr;
    cache.paths[i].nstroke = static_cast<int>(end - starts[i]);
  }
}

// w is the fringe width, or 0 for no antialiasing. Each subpath writes its polygon first and then,
// with a fringe, the edge strip; the pointers are set at the end, when the array no longer moves.
void NVGcontext::ExpandFill(float w) {
  float aa = fringeWidth;
  bool fringe = w > 0.0f;
  // Fills use miter joins whatever the stroke settings are. The 2.4 limit is the same number as
  // the cap on the miter vectors below.
  CalculateJoins(w, NVG_MITER, 2.4f);
  // Holds for a single subpath only: two convex ones may still overlap or form a hole.
  bool convex = cache.paths.size() == 1 && cache.paths[0].convex;
  cache.verts.clear();
  std::vector<std::pair<size_t, size_t>> ranges;  // fill start, stroke start
  for (NVGpath& path : cache.paths) {
    Point* pts = cache.points.data() + path.first;
    float woff = 0.5f * aa;
    size_t fillStart = cache.verts.size();
    // Left normals point away from a path's own inside when it turns clockwise
    // on screen (positive area); o flips them for paths drawn the other way.
    float area = 0;
    for (int k = 2; k < path.count; ++k)
      area += (pts[k - 1].x - pts[0].x) * (pts[k].y - pts[0].y) - (pts[k].x - pts[0].x) * (pts[k - 1].y - pts[0].y);
    // The area is computed again here because NVG_AUTOW subpaths keep their drawn direction, so
    // their sign is not known in advance.
    float o = area < 0 ? -1.0f : 1.0f;
    // Miter vectors capped so that sharp corners do not throw the fringe far off.
    auto capped = [o](const Point& p, float* mx, float* my) {
      *mx = p.dmx * o, *my = p.dmy * o;
      float l2 = *mx * *mx + *my * *my;
      if (l2 > 2.4f * 2.4f) {
        // Shortens the vector without turning it. At a fringe of 1, half of 2.4 lets a sharp
        // corner's fringe reach at most 1.2 from the point.
        float k = 2.4f / std::sqrt(l2);
        *mx *= k;
        *my *= k;
      }
    };
    for (int j = 0; j < path.count; ++j) {
      float mx, my;
      capped(pts[j], &mx, &my);
      // A single convex shape is pulled in to where its ramp reaches full coverage, so polygon and
      // strip meet without overlapping. Other shapes keep their true outline.
      if (fringe && convex)
        cache.verts.push_back({pts[j].x - mx * woff, pts[j].y - my * woff, 0.5f, 1});  // inset by half the fringe
      else
        cache.verts.push_back({pts[j].x, pts[j].y, 0.5f, 1});
    }
    size_t strokeStart = cache.verts.size();
    if (fringe && path.count > 1) {
      // The edge ramp: no coverage half a fringe outside, full half a fringe inside.
      for (int j = 0; j < path.count; ++j) {
        float mx, my;
        capped(pts[j], &mx, &my);
        // The outside vertex has u = 0 and the inside one 0.5, so a fill's edge uses the left half
        // of a stroke's profile, from no coverage to full.
        cache.verts.push_back({pts[j].x + mx * woff, pts[j].y + my * woff, 0.0f, 1});
        cache.verts.push_back({pts[j].x - mx * woff, pts[j].y - my * woff, 0.5f, 1});
      }
      // Copied before appending for the same reason as in ExpandStroke, then repeated to close the
      // strip.
      NVGvertex a = cache.verts[strokeStart], b = cache.verts[strokeStart + 1];
      cache.verts.push_back({a.x, a.y, 0.0f, 1});
      cache.verts.push_back({b.x, b.y, 0.5f, 1});
    }
    ranges.push_back({fillStart, strokeStart});
  }
  for (size_t i = 0; i < cache.paths.size(); ++i) {
    size_t fillStart = ranges[i].first, strokeStart = ranges[i].second;
    // A subpath's strip ends where the next one's polygon starts, as the two kinds alternate in
    // the array.
    size_t end = i + 1 < cache.paths.size() ? ranges[i + 1].first : cache.verts.size();
    NVGpath& path = cache.paths[i];
    path.fill = cache.verts.data() + fillStart;
    path.nfill = static_cast<int>(strokeStart - fillStart);
    path.stroke = end > strokeStart ? cache.verts.data() + strokeStart : nullptr;
    path.nstroke = static_cast<int>(end - strokeStart);
  }
}

// ---- C interface ------------------------------------------------------------

extern "C" {

// Copies the parameters, so the caller's structure is not needed afterwards. Returns null when the
// back end reports 0 from renderCreate.
NVGcontext* nvgCreateInternal(NVGparams* params) {
  if (!params) return nullptr;
  auto* ctx = new NVGcontext();
  ctx->params = *params;
  // Pushes the first state, which nvgReset then fills in; nvgReset needs a state on the stack.
  nvgSave(ctx);
  nvgReset(ctx);
  ctx->SetDevicePixelRatio(1.0f);
  if (ctx->params.renderCreate && ctx->params.renderCreate(ctx->params.userPtr) == 0) {
    cocos2d::log("nanovg: the back end could not start");
    // This also calls renderDelete, so a back end has to cope with that call after its own
    // renderCreate failed.
    nvgDeleteInternal(ctx);
    return nullptr;
  }
  return ctx;
}

NVGparams* nvgInternalParams(NVGcontext* ctx) { return &ctx->params; }

// Textures go first, while the back end that deletes them still exists. Null is ignored.
void nvgDeleteInternal(NVGcontext* ctx) {
  if (!ctx) return;
  for (int image : ctx->retiredImages) nvgDeleteImage(ctx, image);
  if (ctx->fontImage) nvgDeleteImage(ctx, ctx->fontImage);
  if (ctx->params.renderDelete) ctx->params.renderDelete(ctx->params.userPtr);
  delete ctx;
}

void nvgBeginFrame(NVGcontext* ctx, float windowWidth, float windowHeight, float devicePixelRatio) {
  // Starts from a single default state, so saves left open in the last frame do not build up.
  ctx->states.clear();
  nvgSave(ctx);
  nvgReset(ctx);
  float ratio = Finite(devicePixelRatio);
  // NaN and infinity arrive here as 0 and are replaced by 1, as are zero, negative and tiny ratios
  // that would blow up the tolerances.
  ctx->SetDevicePixelRatio(ratio > 1e-3f ? ratio : 1.0f);
  if (ctx->params.renderViewport)
    ctx->params.renderViewport(ctx->params.userPtr, Finite(windowWidth), Finite(windowHeight), ctx->devicePxRatio);
}

// Replaced atlas textures are not released here; they wait for the next nvgEndFrame or for the
// context's deletion.
void nvgCancelFrame(NVGcontext* ctx) {
  if (ctx->params.renderCancel) ctx->params.renderCancel(ctx->params.userPtr);
}

void nvgEndFrame(NVGcontext* ctx) {
  // Has to come before the deletions: draws made earlier in the frame may still name an atlas
  // texture that was replaced later on.
  if (ctx->params.renderFlush) ctx->params.renderFlush(ctx->params.userPtr);
  for (int image : ctx->retiredImages) nvgDeleteImage(ctx, image);
  ctx->retiredImages.clear();
}

void nvgGlobalCompositeOperation(NVGcontext* ctx, int op) { ctx->state().compositeOperation = CompositeState(op); }

void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, int sfactor, int dfactor) {
  nvgGlobalCompositeBlendFuncSeparate(ctx, sfactor, dfactor, sfactor, dfactor);
}

void nvgGlobalCompositeBlendFuncSeparate(NVGcontext* ctx, int srcRGB, int dstRGB, int srcAlpha, int dstAlpha) {
  ctx->state().compositeOperation = {srcRGB, dstRGB, srcAlpha, dstAlpha};
}

NVGcolor nvgRGB(unsigned char r, unsigned char g, unsigned char b) { return nvgRGBA(r, g, b, 255); }
NVGcolor nvgRGBf(float r, float g, float b) { return nvgRGBAf(r, g, b, 1.0f); }
NVGcolor nvgRGBA(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return nvgRGBAf(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}
NVGcolor nvgRGBAf(float r, float g, float b, float a) {
  NVGcolor c;
  c.r = r, c.g = g, c.b = b, c.a = a;
  return c;
}
// Replaces the alpha rather than multiplying it.
NVGcolor nvgTransRGBA(NVGcolor c, unsigned char a) {
  c.a = a / 255.0f;
  return c;
}
NVGcolor nvgTransRGBAf(NVGcolor c, float a) {
  c.a = a;
  return c;
}
// Blends alpha in the same way as the colour channels. u outside 0 to 1 gives the nearer end
// colour.
NVGcolor nvgLerpRGBA(NVGcolor c0, NVGcolor c1, float u) {
  u = Clampf(u, 0.0f, 1.0f);
  NVGcolor c;
  for (int i = 0; i < 4; ++i) c.rgba[i] = c0.rgba[i] * (1.0f - u) + c1.rgba[i] * u;
  return c;
}
NVGcolor nvgHSL(float h, float s, float l) { return nvgHSLA(h, s, l, 255); }

// One channel of the HSL conversion: rises from m1 to m2 over the first sixth of the circle, stays
// there to one half, falls until two thirds, then stays at m1. One wrap is enough, as the caller
// passes at most a third beyond either end.
static float Hue(float h, float m1, float m2) {
  if (h < 0) h += 1;
  if (h > 1) h -= 1;
  if (h < 1.0f / 6.0f) return m1 + (m2 - m1) * h * 6.0f;
  if (h < 3.0f / 6.0f) return m2;
  if (h < 4.0f / 6.0f) return m1 + (m2 - m1) * (2.0f / 3.0f - h) * 6.0f;
  return m1;
}

// Hue is a fraction of a full turn. h = 0, s = 1, l = 0.5 gives m2 = 1 and m1 = 0, and the three
// lookups a third of a turn apart give red 1, green 0 and blue 0.
NVGcolor nvgHSLA(float h, float s, float l, unsigned char a) {
  h = std::fmod(Finite(h), 1.0f);
  // fmod keeps the sign of its argument, so -0.25 stays negative and becomes 0.75 here.
  if (h < 0.0f) h += 1.0f;
  s = Clampf(s, 0.0f, 1.0f);
  l = Clampf(l, 0.0f, 1.0f);
  float m2 = l <= 0.5f ? l * (1 + s) : l + s - l * s;
  float m1 = 2 * l - m2;
  NVGcolor c;
  c.r = Clampf(Hue(h + 1.0f / 3.0f, m1, m2), 0.0f, 1.0f);
  c.g = Clampf(Hue(h, m1, m2), 0.0f, 1.0f);
  c.b = Clampf(Hue(h - 1.0f / 3.0f, m1, m2), 0.0f, 1.0f);
  c.a = a / 255.0f;
  return c;
}

// Pushes a copy of the top state, or a zeroed one when the stack is empty; the caller then has to
// run nvgReset to make that one usable.
void nvgSave(NVGcontext* ctx) {
  if (static_cast<int>(ctx->states.size()) >= kMaxStates) return;
  if (ctx->states.empty())
    ctx->states.emplace_back();
  else
    ctx->states.push_back(ctx->states.back());
}

void nvgRestore(NVGcontext* ctx) {
  // The base state stays, so surplus restores do nothing and state() remains usable.
  if (ctx->states.size() <= 1) return;
  ctx->states.pop_back();
}

// Changes only the top state; saved ones below it come back unchanged on nvgRestore. The memset
// also clears fields that have no line of their own here.
void nvgReset(NVGcontext* ctx) {
  State& s = ctx->state();
  std::memset(&s, 0, sizeof(s));
  SetPaintColor(&s.fill, nvgRGBA(255, 255, 255, 255));
  SetPaintColor(&s.stroke, nvgRGBA(0, 0, 0, 255));
  s.compositeOperation = CompositeState(NVG_SOURCE_OVER);
  s.shapeAntiAlias = 1;
  s.strokeWidth = 1.0f;
  s.miterLimit = 10.0f;
  s.lineCap = NVG_BUTT;
  s.lineJoin = NVG_MITER;
  s.alpha = 1.0f;
  nvgTransformIdentity(s.xform);
  // Negative marks the scissor as absent, which nvgIntersectScissor tests for.
  s.scissor.extent[0] = -1.0f;
  s.scissor.extent[1] = -1.0f;
  s.fontSize = 16.0f;
  s.letterSpacing = 0.0f;
  s.lineHeight = 1.0f;
  s.fontBlur = 0.0f;
  s.textAlign = NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE;
  s.fontId = 0;
}

// Antialiasing also needs edgeAntiAlias in the parameters; nvgFill and nvgStroke check both.
void nvgShapeAntiAlias(NVGcontext* ctx, int enabled) { ctx->state().shapeAntiAlias = enabled; }
void nvgStrokeWidth(NVGcontext* ctx, float width) { ctx->state().strokeWidth = std::max(0.0f, Finite(width)); }
void nvgMiterLimit(NVGcontext* ctx, float limit) { ctx->state().miterLimit = Finite(limit); }
void nvgLineCap(NVGcontext* ctx, int cap) { ctx->state().lineCap = cap; }
void nvgLineJoin(NVGcontext* ctx, int join) { ctx->state().lineJoin = join; }
void nvgGlobalAlpha(NVGcontext* ctx, float alpha) { ctx->state().alpha = Finite(alpha); }

// The new transform acts on points before the existing one. After translate(10,0) and scale(2,2),
// the point (1,0) is first doubled to 2 and then moved to 12.
void nvgTransform(NVGcontext* ctx, float a, float b, float c, float d, float e, float f) {
  float t[6] = {a, b, c, d, e, f};
  nvgTransformPremultiply(ctx->state().xform, t);
}
void nvgResetTransform(NVGcontext* ctx) { nvgTransformIdentity(ctx->state().xform); }
void nvgTranslate(NVGcontext* ctx, float x, float y) {
  float t[6];
  nvgTransformTranslate(t, x, y);
  nvgTransformPremultiply(ctx->state().xform, t);
}
void nvgRotate(NVGcontext* ctx, float angle) {
  float t[6];
  nvgTransformRotate(t, angle);
  nvgTransformPremultiply(ctx->state().xform, t);
}
void nvgSkewX(NVGcontext* ctx, float angle) {
  float t[6];
  nvgTransformSkewX(t, angle);
  nvgTransformPremultiply(ctx->state().xform, t);
}
void nvgSkewY(NVGcontext* ctx, float angle) {
  float t[6];
  nvgTransformSkewY(t, angle);
  nvgTransformPremultiply(ctx->state().xform, t);
}
void nvgScale(NVGcontext* ctx, float x, float y) {
  float t[6];
  nvgTransformScale(t, x, y);
  nvgTransformPremultiply(ctx->state().xform, t);
}
// Writes six floats; a null pointer is ignored.
void nvgCurrentTransform(NVGcontext* ctx, float* xform) {
  if (xform) std::memcpy(xform, ctx->state().xform, sizeof(float) * 6);
}

void nvgTransformIdentity(float* t) {
  t[0] = 1, t[1] = 0, t[2] = 0, t[3] = 1, t[4] = 0, t[5] = 0;
}
void nvgTransformTranslate(float* t, float tx, float ty) {
  t[0] = 1, t[1] = 0, t[2] = 0, t[3] = 1, t[4] = tx, t[5] = ty;
}
void nvgTransformScale(float* t, float sx, float sy) {
  t[0] = sx, t[1] = 0, t[2] = 0, t[3] = sy, t[4] = 0, t[5] = 0;
}
void nvgTransformRotate(float* t, float a) {
  float cs = std::cos(a), sn = std::sin(a);
  t[0] = cs, t[1] = sn, t[2] = -sn, t[3] = cs, t[4] = 0, t[5] = 0;
}
void nvgTransformSkewX(float* t, float a) {
  t[0] = 1, t[1] = 0, t[2] = std::tan(a), t[3] = 1, t[4] = 0, t[5] = 0;
}
void nvgTransformSkewY(float* t, float a) {
  t[0] = 1, t[1] = std::tan(a), t[2] = 0, t[3] = 1, t[4] = 0, t[5] = 0;
}
// t = t then s (s applied after t).
void nvgTransformMultiply(float* t, const float* s) {
  // Elements 0, 2 and 4 wait in temporaries because the lines for 1, 3 and 5 still read their old
  // values. t and s have to be different arrays, as writes to t would otherwise change s midway.
  float t0 = t[0] * s[0] + t[1] * s[2];
  float t2 = t[2] * s[0] + t[3] * s[2];
  float t4 = t[4] * s[0] + t[5] * s[2] + s[4];
  t[1] = t[0] * s[1] + t[1] * s[3];
  t[3] = t[2] * s[1] + t[3] * s[3];
  t[5] = t[4] * s[1] + t[5] * s[3] + s[5];
  t[0] = t0;
  t[2] = t2;
  t[4] = t4;
}
// t = s then t.
void nvgTransformPremultiply(float* t, const float* s) {
  // Works on a copy, as the multiplication overwrites its left operand and s is const.
  float s2[6];
  std::memcpy(s2, s, sizeof(float) * 6);
  nvgTransformMultiply(s2, t);
  std::memcpy(t, s2, sizeof(float) * 6);
}
// Returns 1 on success. For a matrix that is almost flat, it returns 0 and writes the identity, so
// a caller that ignores the result still gets usable numbers. inv and t have to be different
// arrays.
int nvgTransformInverse(float* inv, const float* t) {
  double det = static_cast<double>(t[0]) * t[3] - static_cast<double>(t[2]) * t[1];
  // The limit is absolute: scaling by 0.0005 both ways has determinant 2.5e-7 and already counts
  // as not invertible.
  if (det > -1e-6 && det < 1e-6) {
    nvgTransformIdentity(inv);
    return 0;
  }
  double invdet = 1.0 / det;
  inv[0] = static_cast<float>(t[3] * invdet);
  inv[2] = static_cast<float>(-t[2] * invdet);
  inv[4] = static_cast<float>((static_cast<double>(t[2]) * t[5] - static_cast<double>(t[3]) * t[4]) * invdet);
  inv[1] = static_cast<float>(-t[1] * invdet);
  inv[3] = static_cast<float>(t[0] * invdet);
  inv[5] = static_cast<float>((static_cast<double>(t[1]) * t[4] - static_cast<double>(t[0]) * t[5]) * invdet);
  return 1;
}
void nvgTransformPoint(float* dx, float* dy, const float* t, float sx, float sy) {
  *dx = sx * t[0] + sy * t[2] + t[4];
  *dy = sx * t[1] + sy * t[3] + t[5];
}
float nvgDegToRad(float deg) { return deg / 180.0f * kPi; }
float nvgRadToDeg(float rad) { return rad / kPi * 180.0f; }

void nvgStrokeColor(NVGcontext* ctx, NVGcolor color) { SetPaintColor(&ctx->state().stroke, color); }
// The paint is fixed to the transform in force at this call, so later transforms move the path but
// not the paint. nvgFillPaint does the same.
void nvgStrokePaint(NVGcontext* ctx, NVGpaint paint) {
  State& s = ctx->state();
  s.stroke = paint;
  nvgTransformMultiply(s.stroke.xform, s.xform);
}
void nvgFillColor(NVGcontext* ctx, NVGcolor color) { SetPaintColor(&ctx->state().fill, color); }
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint) {
  State& s = ctx->state();
  s.fill = paint;
  nvgTransformMultiply(s.fill.xform, s.xform);
}

// ---- images ----

int nvgCreateImage(NVGcontext* ctx, const char* filename, int imageFlags) {
  // Reads the whole file into memory and passes it to nvgCreateImageMem. Returns 0 on failure,
  // which is therefore not a usable image handle.
  if (!filename) return 0;
  // O_NONBLOCK keeps the open from waiting on a named pipe; the S_ISREG test below then turns such
  // a file away.
  int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    cocos2d::log("nanovg: cannot open image %s", filename);
    return 0;
  }
  struct stat st;
  // Checked on the open descriptor, so it is the opened file that is tested, whatever the path
  // names by then.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > static_cast<off_t>(kMaxImageBytes)) {
    cocos2d::log("nanovg: %s is no regular image file of at most %zu bytes", filename, kMaxImageBytes);
    close(fd);
    return 0;
  }
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may deliver less than asked, so it repeats. If the file ends early or reading fails, only
  // the bytes received go to the decoder.
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return nvgCreateImageMem(ctx, imageFlags, data.data(), static_cast<int>(got));
}

int nvgCreateImageMem(NVGcontext* ctx, int imageFlags, unsigned char* data, int ndata) {
  if (!data || ndata <= 0) return 0;
  int w = 0, h = 0, n = 0;
  // Reads just the header, so an oversized picture is refused before memory is spent on its
  // pixels. The product is taken in 64 bits because two large int sizes could overflow. At the
  // limit the RGBA pixels take 1 GiB.
  if (!stbi_info_from_memory(data, ndata, &w, &h, &n) || w <= 0 || h <= 0 ||
      static_cast<long long>(w) * h > 16384LL * 16384LL) {
    cocos2d::log("nanovg: image data is no picture of a size this can draw");
    return 0;
  }
  // Both are global stb_image settings for iPhone-style PNG files: they restore straight alpha and
  // the usual red and blue order.
  stbi_set_unpremultiply_on_load(1);
  stbi_convert_iphone_png_to_rgb(1);
  // The final 4 asks for RGBA whatever the file holds, which matches the texture type used below.
  unsigned char* img = stbi_load_from_memory(data, ndata, &w, &h, &n, 4);
  if (!img) {
    cocos2d::log("nanovg: image data cannot be decoded: %s", stbi_failure_reason());
    return 0;
  }
  int image = nvgCreateImageRGBA(ctx, w, h, imageFlags, img);
  // The pixels are released at once, so the back end must be done with them when the texture call
  // returns.
  stbi_image_free(img);
  return image;
}

int nvgCreateImageRGBA(NVGcontext* ctx, int w, int h, int imageFlags, const unsigned char* data) {
  if (w <= 0 || h <= 0 || !ctx->params.renderCreateTexture) return 0;
  return ctx->params.renderCreateTexture(ctx->params.userPtr, NVG_TEXTURE_RGBA, w, h, imageFlags, data);
}

// Replaces the whole picture, so data must cover the size the back end reports. An image whose
// size it does not know is skipped.
void nvgUpdateImage(NVGcontext* ctx, int image, const unsigned char* data) {
  int w = 0, h = 0;
  if (!ctx->params.renderGetTextureSize || !ctx->params.renderUpdateTexture) return;
  if (!ctx->params.renderGetTextureSize(ctx->params.userPtr, image, &w, &h)) return;
  ctx->params.renderUpdateTexture(ctx->params.userPtr, image, 0, 0, w, h, data);
}

// Either output may be null. Both become 0 when the back end sets no size.
void nvgImageSize(NVGcontext* ctx, int image, int* w, int* h) {
  int tw = 0, th = 0;
  if (ctx->params.renderGetTextureSize) ctx->params.renderGetTextureSize(ctx->params.userPtr, image, &tw, &th);
  if (w) *w = tw;
  if (h) *h = th;
}

void nvgDeleteImage(NVGcontext* ctx, int image) {
  if (ctx->params.renderDeleteTexture) ctx->params.renderDeleteTexture(ctx->params.userPtr, image);
}

// ---- paints ----

NVGpaint nvgLinearGradient(NVGcontext*, float sx, float sy, float ex, float ey, NVGcolor icol, NVGcolor ocol) {
  NVGpaint p;
  std::memset(&p, 0, sizeof(p));
  const float large = 1e5f;
  float dx = ex - sx, dy = ey - sy;
  float d = std::sqrt(dx * dx + dy * dy);
  if (d > 0.0001f) {
    dx /= d;
    dy /= d;
  } else {
    // With start and end on the same spot there is no direction, so the gradient runs downwards.
    dx = 0;
    dy = 1;
  }
  // Gradient space: y runs along the gradient; a very wide box whose edge is the start.
  p.xform[0] = dy;
  p.xform[1] = -dx;
  p.xform[2] = dx;
  p.xform[3] = dy;
  p.xform[4] = sx - dx * large;
  p.xform[5] = sy - dy * large;
  p.extent[0] = large;
  // The box edge falls in the middle of the gradient, and the feather spreads it to both ends.
  // From x = 0 to 100 the centre is at -100000 and the half size 100050, so the edge is at 50 and
  // the ramp of 100 covers 0 to 100.
  p.extent[1] = large + d * 0.5f;
  p.radius = 0.0f;
  // At least 1, so that two equal points give a narrow ramp rather than a zero feather.
  p.feather = std::max(1.0f, d);
  p.innerColor = icol;
  p.outerColor = ocol;
  return p;
}

NVGpaint nvgRadialGradient(NVGcontext*, float cx, float cy, float inr, float outr, NVGcolor icol, NVGcolor ocol) {
  NVGpaint p;
  std::memset(&p, 0, sizeof(p));
  // The circle lies midway between the radii and the feather spans the gap: 20 and 60 give radius
  // 40 and feather 40, a ramp from 20 to 60. Extents equal to the radius turn the rounded box into
  // a circle.
  float r = (inr + outr) * 0.5f, f = outr - inr;
  nvgTransformIdentity(p.xform);
  p.xform[4] = cx;
  p.xform[5] = cy;
  p.extent[0] = r;
  p.extent[1] = r;
  p.radius = r;
  p.feather = std::max(1.0f, f);
  p.innerColor = icol;
  p.outerColor = ocol;
  return p;
}

NVGpaint nvgBoxGradient(NVGcontext*, float x, float y, float w, float h, float r, float f, NVGcolor icol,
                        NVGcolor ocol) {
  NVGpaint p;
  std::memset(&p, 0, sizeof(p));
  nvgTransformIdentity(p.xform);
  // The paint is stored from its centre with half sizes, so the corner and full size passed in are
  // converted.
  p.xform[4] = x + w * 0.5f;
  p.xform[5] = y + h * 0.5f;
  p.extent[0] = w * 0.5f;
  p.extent[1] = h * 0.5f;
  p.radius = r;
  p.feather = std::max(1.0f, f);
  p.innerColor = icol;
  p.outerColor = ocol;
  return p;
}

NVGpaint nvgImagePattern(NVGcontext*, float cx, float cy, float w, float h, float angle, int image, float alpha) {
  NVGpaint p;
  std::memset(&p, 0, sizeof(p));
  nvgTransformRotate(p.xform, angle);
  p.xform[4] = cx;
  p.xform[5] = cy;
  // Full width and height, whereas the gradients store halves. The point (cx, cy) becomes the
  // origin of the pattern's space, and the angle turns the pattern about it.
  p.extent[0] = w;
  p.extent[1] = h;
  p.image = image;
  // White leaves the picture's own colours unchanged, so only alpha has an effect.
  p.innerColor = p.outerColor = nvgRGBAf(1, 1, 1, alpha);
  return p;
}

// ---- scissor ----

void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h) {
  State& s = ctx->state();
  // A negative size becomes an empty scissor. Left negative, it would read as no scissor at all.
  w = std::max(0.0f, w);
  h = std::max(0.0f, h);
  nvgTransformIdentity(s.scissor.xform);
  s.scissor.xform[4] = x + w * 0.5f;
  s.scissor.xform[5] = y + h * 0.5f;
  // Fixes the scissor to the present transform; later transforms do not move it.
  nvgTransformMultiply(s.scissor.xform, s.xform);
  s.scissor.extent[0] = w * 0.5f;
  s.scissor.extent[1] = h * 0.5f;
}

void nvgIntersectScissor(NVGcontext* ctx, float x, float y, float w, float h) {
  State& s = ctx->state();
  // With nothing to intersect, the new rectangle simply becomes the scissor.
  if (s.scissor.extent[0] < 0) {
    nvgScissor(ctx, x, y, w, h);
    return;
  }
  // The old scissor in the current space, as an axis-aligned box, intersected.
  float pxform[6], invxform[6];
  std::memcpy(pxform, s.scissor.xform, sizeof(pxform));
  float ex = s.scissor.extent[0], ey = s.scissor.extent[1];
  nvgTransformInverse(invxform, s.xform);
  // Takes the old scissor from its own space to the screen and then back through the inverse into
  // the current user space.
  nvgTransformMultiply(pxform, invxform);
  // Half size of the upright box around the old, possibly rotated scissor. At 45 degrees, half
  // sizes of 10 become 10*0.707 + 10*0.707 = 14.1, so the result can be larger than the true
  // overlap.
  float tex = ex * std::fabs(pxform[0]) + ey * std::fabs(pxform[2]);
  float tey = ex * std::fabs(pxform[1]) + ey * std::fabs(pxform[3]);
  float ax = pxform[4] - tex, ay = pxform[5] - tey, aw = tex * 2, ah = tey * 2;
  float minx = std::max(ax, x), miny = std::max(ay, y);
  float maxx = std::min(ax + aw, x + w), maxy = std::min(ay + ah, y + h);
  // Rectangles that do not meet give a negative difference, which becomes 0: an empty scissor that
  // hides everything, not a missing one.
  nvgScissor(ctx, minx, miny, std::max(0.0f, maxx - minx), std::max(0.0f, maxy - miny));
}

void nvgResetScissor(NVGcontext* ctx) {
  State& s = ctx->state();
  std::memset(s.scissor.xform, 0, sizeof(s.scissor.xform));
  s.scissor.extent[0] = -1.0f;
  s.scissor.extent[1] = -1.0f;
}

// ---- paths ----

void nvgBeginPath(NVGcontext* ctx) {
  ctx->commands.clear();
  ctx->warnedCommands = false;
  ctx->ClearPathCache();
}

void nvgMoveTo(NVGcontext* ctx, float x, float y) {
  float vals[] = {kMoveTo, Finite(x), Finite(y)};
  ctx->AppendCommands(vals, 3);
}

void nvgLineTo(NVGcontext* ctx, float x, float y) {
  float vals[] = {kLineTo, Finite(x), Finite(y)};
  ctx->AppendCommands(vals, 3);
}

void nvgBezierTo(NVGcontext* ctx, float c1x, float c1y, float c2x, float c2y, float x, float y) {
  float vals[] = {kBezierTo, Finite(c1x), Finite(c1y), Finite(c2x), Finite(c2y), Finite(x), Finite(y)};
  ctx->AppendCommands(vals, 7);
}

// The current point is kept untransformed for the curves that start at it.
static void CurrentPoint(NVGcontext* ctx, float* x, float* y) {
  float inv[6];
  nvgTransformInverse(inv, ctx->state().xform);
  nvgTransformPoint(x, y, inv, ctx->commandx, ctx->commandy);
}

void nvgQuadTo(NVGcontext* ctx, float cx, float cy, float x, float y) {
  float x0, y0;
  CurrentPoint(ctx, &x0, &y0);
  // An exact conversion: each cubic control lies two thirds of the way from its end to the
  // quadratic control. With ends at 0 and 6 and the control at 3, the cubic controls are 2 and 4.
  nvgBezierTo(ctx, x0 + 2.0f / 3.0f * (cx - x0), y0 + 2.0f / 3.0f * (cy - y0), x + 2.0f / 3.0f * (cx - x),
              y + 2.0f / 3.0f * (cy - y), x, y);
}

void nvgArcTo(NVGcontext* ctx, float x1, float y1, float x2, float y2, float radius) {
  // The rounding needs a point to come from, so the call does nothing on an empty path.
  if (ctx->commands.empty()) return;
  float x0, y0;
  CurrentPoint(ctx, &x0, &y0);
  // Degenerate corners become a line to the corner.
  if (PointEquals(x0, y0, x1, y1, ctx->distTol) || PointEquals(x1, y1, x2, y2, ctx->distTol) ||
      DistPointSegment(x1, y1, x0, y0, x2, y2) < ctx->distTol * ctx->distTol || radius < ctx->distTol) {
    nvgLineTo(ctx, x1, y1);
    return;
  }
  float dx0 = x0 - x1, dy0 = y0 - y1, dx1 = x2 - x1, dy1 = y2 - y1;
  Normalize(&dx0, &dy0);
  Normalize(&dx1, &dy1);
  // Angle between the two legs at the corner. The clamp matters because rounding can push the dot
  // product just past 1, where acos gives NaN.
  float a = std::acos(Clampf(dx0 * dx1 + dy0 * dy1, -1.0f, 1.0f));
  // Distance from the corner to the points where the circle touches the legs; at a right angle it
  // equals the radius.
  float d = radius / std::tan(a / 2.0f);
  // A very sharp corner puts those points far away, so a line to the corner is drawn instead.
  if (d > 10000.0f) {
    nvgLineTo(ctx, x1, y1);
    return;
  }
  float cx, cy, a0, a1;
  int dir;
  // The sign tells on which side the second leg lies, and so the circle's side and turning.
  // Arriving rightwards at (0,0) and leaving downwards with radius 10 gives centre (-10,10) and an
  // arc from -pi/2 to 0, which is from (-10,0) to (0,10).
  if (Cross(dx0, dy0, dx1, dy1) > 0.0f) {
    cx = x1 + dx0 * d + dy0 * radius;
    cy = y1 + dy0 * d + -dx0 * radius;
    a0 = std::atan2(dx0, -dy0);
    a1 = std::atan2(-dx1, dy1);
    dir = NVG_CW;
  } else {
    cx = x1 + dx0 * d + -dy0 * radius;
    cy = y1 + dy0 * d + dx0 * radius;
    a0 = std::atan2(-dx0, dy0);
    a1 = std::atan2(dx1, -dy1);
    dir = NVG_CCW;
  }
  // The path is not empty here, so nvgArc starts with a line from the current point to the first
  // touching point.
  nvgArc(ctx, cx, cy, radius, a0, a1, dir);
}

void nvgClosePath(NVGcontext* ctx) {
  float vals[] = {kClose};
  ctx->AppendCommands(vals, 1);
}

void nvgPathWinding(NVGcontext* ctx, int dir) {
  float vals[] = {kWinding, static_cast<float>(dir)};
  ctx->AppendCommands(vals, 2);
}

// Any value other than NVG_EVENODD is stored as NVG_NONZERO.
void nvgPathFillRule(NVGcontext* ctx, int rule) {
  float vals[] = {kFillRule, static_cast<float>(rule == NVG_EVENODD ? NVG_EVENODD : NVG_NONZERO)};
  ctx->AppendCommands(vals, 2);
}

// An arc as cubic pieces of at most a quarter turn each; NVG_CW turns with
// growing angles (clockwise on a y-down screen).
void nvgArc(NVGcontext* ctx, float cx, float cy, float r, float a0, float a1, int dir) {
  cx = Finite(cx), cy = Finite(cy), r = Finite(r), a0 = Finite(a0), a1 = Finite(a1);
  // An arc that opens the path starts it; otherwise a line joins it to what was drawn before.
  int move = ctx->commands.empty() ? kMoveTo : kLineTo;
  float da = a1 - a0;
  // Makes the sweep follow dir: from 0 to a full turn for NVG_CW, the negative of that otherwise.
  // From 0 to -pi/2 with NVG_CW becomes 3*pi/2. A request for a full turn or more becomes exactly
  // one, so the loops run at most once.
  if (dir == NVG_CW) {
    if (std::fabs(da) >= kPi * 2) {
      da = kPi * 2;
    } else {
      while (da < 0.0f) da += kPi * 2;
    }
  } else {
    if (std::fabs(da) >= kPi * 2) {
      da = -kPi * 2;
    } else {
      while (da > 0.0f) da -= kPi * 2;
    }
  }
  // Number of quarter turns, rounded to the nearest and at least 1: three quarters give 3 pieces,
  // a full circle 4.
  int ndivs = std::clamp(static_cast<int>(std::fabs(da) / (kPi * 0.5f) + 0.5f), 1, 5);
  float hda = (da / static_cast<float>(ndivs)) / 2.0f;
  // Control distance as a fraction of the radius for half a piece's angle. For a quarter turn,
  // 4/3*(1 - cos 45)/sin 45 = 0.5523, the value of kKappa.
  float kappa = std::fabs(4.0f / 3.0f * (1.0f - std::cos(hda)) / std::sin(hda));
  if (dir == NVG_CCW) kappa = -kappa;
  std::vector<float> vals;
  float px = 0, py = 0, ptanx = 0, ptany = 0;
  for (int i = 0; i <= ndivs; ++i) {
    float a = a0 + da * (static_cast<float>(i) / static_cast<float>(ndivs));
    float dx = std::cos(a), dy = std::sin(a);
    float x = cx + dx * r, y = cy + dy * r;
    // Tangent at this point, as long as the control distance. The negative kappa above turns it
    // round for the other direction.
    float tanx = -dy * r * kappa, tany = dx * r * kappa;
    if (i == 0) {
      vals.insert(vals.end(), {static_cast<float>(move), x, y});
    } else {
      // A piece leaves the previous point along its tangent and arrives against this one's, so
      // neighbouring pieces join smoothly.
      vals.insert(vals.end(), {kBezierTo, px + ptanx, py + ptany, x - tanx, y - tany, x, y});
    }
    px = x, py = y, ptanx = tanx, ptany = tany;
  }
  ctx->AppendCommands(vals.data(), static_cast<int>(vals.size()));
}

void nvgRect(NVGcontext* ctx, float x, float y, float w, float h) {
  x = Finite(x), y = Finite(y), w = Finite(w), h = Finite(h);
  // Down, right and up: counterclockwise on a y-down screen when both sizes are positive. Four
  // points of three floats plus the close make 13.
  float vals[] = {kMoveTo, x, y, kLineTo, x, y + h, kLineTo, x + w, y + h, kLineTo, x + w, y, kClose};
  ctx->AppendCommands(vals, 13);
}

void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r) {
  nvgRoundedRectVarying(ctx, x, y, w, h, r, r, r, r);
}

void nvgRoundedRectVarying(NVGcontext* ctx, float x, float y, float w, float h, float radTopLeft, float radTopRight,
                           float radBottomRight, float radBottomLeft) {
  x = Finite(x), y = Finite(y), w = Finite(w), h = Finite(h);
  // Radii this small would be invisible, so the curves are left out.
  if (radTopLeft < 0.1f && radTopRight < 0.1f && radBottomRight < 0.1f && radBottomLeft < 0.1f) {
    nvgRect(ctx, x, y, w, h);
    return;
  }
  // A radius is limited to half of each side separately, so a corner may become elliptical: radius
  // 30 in a 100 by 20 box gives 30 across and 10 down. The signs make it work for negative sizes
  // too.
  float halfw = std::fabs(w) * 0.5f, halfh = std::fabs(h) * 0.5f;
  float sx = w < 0 ? -1.0f : 1.0f, sy = h < 0 ? -1.0f : 1.0f;
  float rxBL = std::min(radBottomLeft, halfw) * sx, ryBL = std::min(radBottomLeft, halfh) * sy;
  float rxBR = std::min(radBottomRight, halfw) * sx, ryBR = std::min(radBottomRight, halfh) * sy;
  float rxTR = std::min(radTopRight, halfw) * sx, ryTR = std::min(radTopRight, halfh) * sy;
  float rxTL = std::min(radTopLeft, halfw) * sx, ryTL = std::min(radTopLeft, halfh) * sy;
  // Controls are placed from the box corner here, not from the curve's end, hence one minus the
  // usual factor.
  const float k = 1 - kKappa;
  float vals[] = {kMoveTo,   x,
                  y + ryTL,  kLineTo,
                  x,         y + h - ryBL,
                  kBezierTo, x,
                  y + h - ryBL * k, x + rxBL * k,
                  y + h,     x + rxBL,
                  y + h,     kLineTo,
                  x + w - rxBR, y + h,
                  kBezierTo, x + w - rxBR * k,
                  y + h,     x + w,
                  y + h - ryBR * k, x + w,
                  y + h - ryBR, kLineTo,
                  x + w,     y + ryTR,
                  kBezierTo, x + w,
                  y + ryTR * k, x + w - rxTR * k,
                  y,         x + w - rxTR,
                  y,         kLineTo,
                  x + rxTL,  y,
                  kBezierTo, x + rxTL * k,
                  y,         x,
                  y + ryTL * k, x,
                  y + ryTL,  kClose};
  ctx->AppendCommands(vals, static_cast<int>(sizeof(vals) / sizeof(vals[0])));
}

void nvgEllipse(NVGcontext* ctx, float cx, float cy, float rx, float ry) {
  cx = Finite(cx), cy = Finite(cy), rx = Finite(rx), ry = Finite(ry);
  // Four quarter curves starting at the leftmost point and passing the bottom first, the same
  // turning direction as nvgRect.
  float vals[] = {kMoveTo,   cx - rx,          cy,           kBezierTo, cx - rx,         cy + ry * kKappa,
                  cx - rx * kKappa, cy + ry,   cx,           cy + ry,   kBezierTo,       cx + rx * kKappa,
                  cy + ry,   cx + rx,          cy + ry * kKappa, cx + rx, cy,             kBezierTo,
                  cx + rx,   cy - ry * kKappa, cx + rx * kKappa, cy - ry, cx,             cy - ry,
                  kBezierTo, cx - rx * kKappa, cy - ry,      cx - rx,   cy - ry * kKappa, cx - rx,
                  cy,        kClose};
  ctx->AppendCommands(vals, static_cast<int>(sizeof(vals) / sizeof(vals[0])));
}

void nvgCircle(NVGcontext* ctx, float cx, float cy, float r) { nvgEllipse(ctx, cx, cy, r, r); }

// Shows the result of the latest fill or stroke; before one, the path list is empty.
void nvgDebugDumpPathCache(NVGcontext* ctx) {
  cocos2d::log("nanovg: %zu paths", ctx->cache.paths.size());
  for (size_t i = 0; i < ctx->cache.paths.size(); ++i) {
    const NVGpath& p = ctx->cache.paths[i];
    cocos2d::log(" - path %zu: %d points, %d fill, %d stroke vertices, closed %d, convex %d", i, p.count, p.nfill,
                 p.nstroke, p.closed, p.convex);
  }
}

// Flattens if needed, builds the polygons and fringe, and passes them with a paint copy that
// includes the global alpha. Path and state stay as they are, so the same path can then be
// stroked.
void nvgFill(NVGcontext* ctx) {
  State& state = ctx->state();
  NVGpaint fillPaint = state.fill;
  ctx->FlattenPaths();
  if (ctx->params.edgeAntiAlias && state.shapeAntiAlias)
    ctx->ExpandFill(ctx->fringeWidth);
  else
    ctx->ExpandFill(0.0f);
  MultiplyAlpha(&fillPaint, state.alpha);
  // An empty path ends here without a call to the back end.
  if (ctx->params.renderFill && !ctx->cache.paths.empty())
    ctx->params.renderFill(ctx->params.userPtr, &fillPaint, state.compositeOperation, &state.scissor,
                           ctx->fringeWidth, ctx->cache.bounds, ctx->cache.paths.data(),
                           static_cast<int>(ctx->cache.paths.size()));
}

void nvgStroke(NVGcontext* ctx) {
  State& state = ctx->state();
  float scale = AverageScale(state.xform);
  // Points are already transformed, so the width has to be scaled separately. Only the average
  // scale is used: width 2 under scale(2,4) becomes 6 in every direction. The result is capped at
  // 200.
  float strokeWidth = Clampf(state.strokeWidth * scale, 0.0f, 200.0f);
  NVGpaint strokePaint = state.stroke;
  if (strokeWidth < ctx->fringeWidth) {
    // A line thinner than a pixel: a pixel-wide line with its coverage as alpha.
    float alpha = Clampf(strokeWidth / ctx->fringeWidth, 0.0f, 1.0f);
    // The alpha is squared, so a line half a fringe wide is drawn with a quarter of its alpha.
    MultiplyAlpha(&strokePaint, alpha * alpha);
    strokeWidth = ctx->fringeWidth;
  }
  MultiplyAlpha(&strokePaint, state.alpha);
  // After a fill of the same path this returns at once, and only the joins and vertices are built
  // again.
  ctx->FlattenPaths();
  if (ctx->params.edgeAntiAlias && state.shapeAntiAlias)
    ctx->ExpandStroke(strokeWidth * 0.5f, ctx->fringeWidth, state.lineCap, state.lineJoin, state.miterLimit);
  else
    ctx->ExpandStroke(strokeWidth * 0.5f, 0.0f, state.lineCap, state.lineJoin, state.miterLimit);
  if (ctx->params.renderStroke && !ctx->cache.paths.empty())
    ctx->params.renderStroke(ctx->params.userPtr, &strokePaint, state.compositeOperation, &state.scissor,
                             ctx->fringeWidth, strokeWidth, ctx->cache.paths.data(),
                             static_cast<int>(ctx->cache.paths.size()));
}

}  // extern "C"

// ---- fonts and text -----------------------------------------------------------

namespace {

constexpr size_t kMaxFontFileBytes = nvgtext::FontStash::kMaxFontBytes;

// Glyphs are rasterised at their size on the screen (the transform's scale and
// the device ratio), at most four times the font size.
float FontScale(NVGcontext* ctx) { return std::min(AverageScale(ctx->state().xform) * ctx->devicePxRatio, 4.0f); }

// Sizes are given to the font code in scaled pixels. Positions it returns are in those units as
// well, so callers multiply by 1/scale to get back to user units.
nvgtext::TextStyle Style(NVGcontext* ctx, float scale) {
  const State& s = ctx->state();
  nvgtext::TextStyle style;
  style.font = s.fontId;
  style.size = s.fontSize * scale;
  style.blur = s.fontBlur * scale;
  style.spacing = s.letterSpacing * scale;
  return style;
}

// Reads a non-empty regular file within the font size limit. False means that it could not be
// opened, failed those tests or gave no bytes.
bool ReadRegularFile(const char* path, std::vector<unsigned char>* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            st.st_size <= static_cast<off_t>(kMaxFontFileBytes);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Cuts the buffer to the bytes received, so no zero padding follows when the file turned out
    // shorter.
    out->resize(got);
  }
  close(fd);
  return ok && !out->empty();
}

// Moves the baseline origin for the vertical part of the alignment.
float VerticalOffset(NVGcontext* ctx, const nvgtext::TextStyle& style, int align) {
  float asc = 0, desc = 0, lineh = 0;
  ctx->fonts->Metrics(style, &asc, &desc, &lineh);
  // y grows downwards and the descender is treated as negative. With an ascender of 12 and
  // descender of -4, the baseline moves by 12 for top, 4 for middle and -4 for bottom; baseline
  // alignment leaves it in place.
  if (align & NVG_ALIGN_TOP) return asc;
  if (align & NVG_ALIGN_MIDDLE) return (asc + desc) * 0.5f;
  if (align & NVG_ALIGN_BOTTOM) return desc;
  return 0;
}

// Left alignment is what remains when neither bit is set. The width has to be in the same scaled
// units as the origin it is added to.
float HorizontalOffset(int align, float width) {
  if (align & NVG_ALIGN_CENTER) return -width * 0.5f;
  if (align & NVG_ALIGN_RIGHT) return -width;
  return 0;
}

// The atlas texture brought up to date with the glyphs rasterised so far.
bool SyncAtlas(NVGcontext* ctx) {
  nvgtext::FontStash& fs = *ctx->fonts;
  int rect[4];
  bool grew = false;
  bool dirty = fs.TakeDirty(rect, &grew);
  // A grown atlas has a new size, so it gets a new texture with all glyphs instead of a partial
  // update.
  if (!ctx->fontImage || grew) {
    if (!ctx->params.renderCreateTexture) return false;
    int image = ctx->params.renderCreateTexture(ctx->params.userPtr, NVG_TEXTURE_ALPHA, fs.AtlasWidth(),
                                                fs.AtlasHeight(), 0, fs.AtlasData());
    if (!image) return false;
    // Not deleted yet, because text drawn earlier in this frame refers to the old texture.
    if (ctx->fontImage) ctx->retiredImages.push_back(ctx->fontImage);
    ctx->fontImage = image;
    return true;
  }
  // The rectangle holds two corners, so width and height are differences. The data pointer is that
  // of the whole atlas, not of the changed part.
  if (dirty && ctx->params.renderUpdateTexture)
    ctx->params.renderUpdateTexture(ctx->params.userPtr, ctx->fontImage, rect[0], rect[1], rect[2] - rect[0],
                                    rect[3] - rect[1], fs.AtlasData());
  return true;
}

// One laid-out glyph, remembered for positions and line breaking.
struct Laid {
  // Both pointers refer to the caller's text, so the record is usable only as long as that text.
  const char* str;
  const char* next;
  uint32_t codepoint;
  float x, nextx, minx, maxx;
};

std::vector<Laid> LayOut(NVGcontext* ctx, const nvgtext::TextStyle& style, float x, float y, const char* string,
                         const char* end) {
  std::vector<Laid> out;
  ctx->fonts->Layout(style, x, y, string, end, [&](const nvgtext::GlyphStep& st) {
    out.push_back({st.str, st.next, st.codepoint, st.x, st.nextx, st.minx, st.maxx});
    // The font code goes on while the callback returns true; here every glyph is wanted.
    return true;
  });
  return out;
}

bool IsSpace(uint32_t c) { return c == ' ' || c == '\t' || c == 0x00a0 || c == 0x3000; }
// 0x2028 is Unicode's line separator. A carriage return followed by a line feed is joined into one
// break by nvgTextBreakLines.
bool IsNewline(uint32_t c) { return c == '\n' || c == '\r' || c == 0x2028; }
// Scripts written without spaces break between any two characters.
bool IsBreakAnywhere(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

}  // namespace

extern "C" {

// Uses the first face of the file, index 0. Like the other font creators, it gives -1 when its
// input is unusable.
int nvgCreateFont(NVGcontext* ctx, const char* name, const char* filename) {
  return nvgCreateFontAtIndex(ctx, name, filename, 0);
}

int nvgCreateFontAtIndex(NVGcontext* ctx, const char* name, const char* filename, const int fontIndex) {
  if (!name || !filename) return -1;
  std::vector<unsigned char> data;
  if (!ReadRegularFile(filename, &data)) {
    cocos2d::log("nanovg: font file %s is no readable regular file of at most %zu bytes", filename, kMaxFontFileBytes);
    return -1;
  }
  return ctx->fonts->AddFont(name, std::move(data), fontIndex);
}

int nvgCreateFontMem(NVGcontext* ctx, const char* name, unsigned char* data, int ndata, int freeData) {
  return nvgCreateFontMemAtIndex(ctx, name, data, ndata, freeData, 0);
}

// With freeData set, this function owns the buffer and releases it on the failure path too, so the
// caller must not free it again. The buffer has to come from malloc.
int nvgCreateFontMemAtIndex(NVGcontext* ctx, const char* name, unsigned char* data, int ndata, int freeData,
                            const int fontIndex) {
  if (!name || !data || ndata <= 0) {
    if (freeData) std::free(data);
    return -1;
  }
  // The copy comes before the free, and the font keeps using the copy.
  std::vector<unsigned char> copy(data, data + ndata);
  if (freeData) std::free(data);
  return ctx->fonts->AddFont(name, std::move(copy), fontIndex);
}

int nvgFindFont(NVGcontext* ctx, const char* name) { return name ? ctx->fonts->FindFont(name) : -1; }

int nvgAddFallbackFontId(NVGcontext* ctx, int baseFont, int fallbackFont) {
  return ctx->fonts->AddFallback(baseFont, fallbackFont) ? 1 : 0;
}

// Names are looked up first; a null name is passed on as -1.
int nvgAddFallbackFont(NVGcontext* ctx, const char* baseFont, const char* fallbackFont) {
  return nvgAddFallbackFontId(ctx, nvgFindFont(ctx, baseFont), nvgFindFont(ctx, fallbackFont));
}

void nvgResetFallbackFontsId(NVGcontext* ctx, int baseFont) { ctx->fonts->ResetFallbacks(baseFont); }

void nvgResetFallbackFonts(NVGcontext* ctx, const char* baseFont) {
  nvgResetFallbackFontsId(ctx, nvgFindFont(ctx, baseFont));
}

void nvgFontSize(NVGcontext* ctx, float size) { ctx->state().fontSize = Clampf(Finite(size), 0.0f, 4096.0f); }
void nvgFontBlur(NVGcontext* ctx, float blur) { ctx->state().fontBlur = Clampf(Finite(blur), 0.0f, 20.0f); }
void nvgTextLetterSpacing(NVGcontext* ctx, float spacing) { ctx->state().letterSpacing = Finite(spacing); }
void nvgTextLineHeight(NVGcontext* ctx, float lineHeight) { ctx->state().lineHeight = Finite(lineHeight); }
void nvgTextAlign(NVGcontext* ctx, int align) { ctx->state().textAlign = align; }
// Stored without a check; the text functions test the id with Valid before they use it.
void nvgFontFaceId(NVGcontext* ctx, int font) { ctx->state().fontId = font; }
void nvgFontFace(NVGcontext* ctx, const char* font) { ctx->state().fontId = nvgFindFont(ctx, font); }

// Draws one line and returns the x where the next text would go, in user units. If nothing can be
// drawn, it returns x unchanged. A null end means the text runs to its terminating zero.
float nvgText(NVGcontext* ctx, float x, float y, const char* string, const char* end) {
  State& state = ctx->state();
  if (!string || !ctx->fonts->Valid(state.fontId) || state.fontSize <= 0) return x;
  if (!end) end = string + std::strlen(string);
  float scale = FontScale(ctx), invscale = 1.0f / scale;
  nvgtext::TextStyle style = Style(ctx, scale);
  // Centre and right alignment need the width before the first glyph is placed, so the text is
  // measured and then laid out again.
  float width = ctx->fonts->Measure(style, 0, 0, string, end, nullptr);
  float ox = x * scale + HorizontalOffset(state.textAlign, width);
  float oy = y * scale + VerticalOffset(ctx, style, state.textAlign);
  std::vector<NVGvertex> verts;
  float advanceEnd = ox;
  ctx->fonts->Layout(style, ox, oy, string, end, [&](const nvgtext::GlyphStep& st) {
    // Recorded before the quad test, so characters without a picture, such as spaces, still move
    // the end.
    advanceEnd = st.nextx;
    if (!st.hasQuad) return true;
    const nvgtext::GlyphQuad& q = st.quad;
    float c[8];
    // Corners go back to user units and then through the transform one by one, so rotated and
    // skewed text keeps its shape. They are stored in the order top left, top right, bottom right,
    // bottom left.
    nvgTransformPoint(&c[0], &c[1], state.xform, q.x0 * invscale, q.y0 * invscale);
    nvgTransformPoint(&c[2], &c[3], state.xform, q.x1 * invscale, q.y0 * invscale);
    nvgTransformPoint(&c[4], &c[5], state.xform, q.x1 * invscale, q.y1 * invscale);
    nvgTransformPoint(&c[6], &c[7], state.xform, q.x0 * invscale, q.y1 * invscale);
    // Two triangles that share the diagonal from top left to bottom right, both in the same
    // turning direction.
    verts.push_back({c[0], c[1], q.s0, q.t0});
    verts.push_back({c[4], c[5], q.s1, q.t1});
    verts.push_back({c[2], c[3], q.s1, q.t0});
    verts.push_back({c[0], c[1], q.s0, q.t0});
    verts.push_back({c[6], c[7], q.s0, q.t1});
    verts.push_back({c[4], c[5], q.s1, q.t1});
    return true;
  });
  // The atlas is uploaded after the layout and before the draw, so glyphs rasterised just now are
  // in the texture when it is used.
  if (!verts.empty() && SyncAtlas(ctx) && ctx->params.renderTriangles) {
    NVGpaint paint = state.fill;
    // The fill paint supplies the colour, and the atlas takes the place of any image it had.
    paint.image = ctx->fontImage;
    MultiplyAlpha(&paint, state.alpha);
    ctx->params.renderTriangles(ctx->params.userPtr, &paint, state.compositeOperation, &state.scissor, verts.data(),
                                static_cast<int>(verts.size()), ctx->fringeWidth);
  }
  // The offset for centre or right alignment is part of this result, since the pen started at ox.
  return advanceEnd * invscale;
}

// Returns the text's advance width, not an end position as nvgText does. bounds may be null, and
// is set to zeros when the font or text is unusable.
float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* string, const char* end, float* bounds) {
  State& state = ctx->state();
  if (!string || !ctx->fonts->Valid(state.fontId)) {
    if (bounds) bounds[0] = bounds[1] = bounds[2] = bounds[3] = 0;
    return 0;
  }
  float scale = FontScale(ctx), invscale = 1.0f / scale;
  nvgtext::TextStyle style = Style(ctx, scale);
  float width = ctx->fonts->Measure(style, 0, 0, string, end, nullptr);
  float ox = x * scale + HorizontalOffset(state.textAlign, width);
  float oy = y * scale + VerticalOffset(ctx, style, state.textAlign);
  float b[4];
  // Measured a second time at the aligned origin, because the first pass only supplied the width
  // for the alignment.
  float advance = ctx->fonts->Measure(style, ox, oy, string, end, b);
  if (bounds) {
    // The line's full height, whatever the glyphs' ink.
    float asc = 0, desc = 0, lineh = 0;
    ctx->fonts->Metrics(style, &asc, &desc, &lineh);
    bounds[0] = b[0] * invscale;
    bounds[1] = (oy - asc) * invscale;
    bounds[2] = b[2] * invscale;
    bounds[3] = (oy - desc) * invscale;
  }
  return advance * invscale;
}

// Values are in user units and any output may be null. Without a valid font all are 0.
void nvgTextMetrics(NVGcontext* ctx, float* ascender, float* descender, float* lineh) {
  State& state = ctx->state();
  float asc = 0, desc = 0, lh = 0;
  if (ctx->fonts->Valid(state.fontId)) {
    float scale = FontScale(ctx), invscale = 1.0f / scale;
    ctx->fonts->Metrics(Style(ctx, scale), &asc, &desc, &lh);
    asc *= invscale;
    desc *= invscale;
    // The line height setting stretches only the distance between lines; ascender and descender
    // stay those of the font.
    lh *= invscale * state.lineHeight;
  }
  if (ascender) *ascender = asc;
  if (descender) *descender = desc;
  if (lineh) *lineh = lh;
}

// Fills in one entry per glyph and returns the number written. Vertical alignment is not applied,
// as only x values are reported.
int nvgTextGlyphPositions(NVGcontext* ctx, float x, float y, const char* string, const char* end,
                          NVGglyphPosition* positions, int maxPositions) {
  State& state = ctx->state();
  if (!string || !positions || maxPositions <= 0 || !ctx->fonts->Valid(state.fontId)) return 0;
  if (!end) end = string + std::strlen(string);
  float scale = FontScale(ctx), invscale = 1.0f / scale;
  nvgtext::TextStyle style = Style(ctx, scale);
  float width = ctx->fonts->Measure(style, 0, 0, string, end, nullptr);
  float ox = x * scale + HorizontalOffset(state.textAlign, width);
  int n = 0;
  ctx->fonts->Layout(style, ox, y * scale, string, end, [&](const nvgtext::GlyphStep& st) {
    positions[n].str = st.str;
    positions[n].x = st.x * invscale;
    // The range covers both the advance and the ink, so a space has a width and a glyph that
    // overhangs is fully included.
    positions[n].minx = std::min(st.x, st.minx) * invscale;
    positions[n].maxx = std::max(st.nextx, st.maxx) * invscale;
    // Returning false stops the layout once the array is full, which keeps n in range.
    return ++n < maxPositions;
  });
  return n;
}

// Lays out the whole text once, then cuts the glyph list into rows at newlines, after words, or
// between characters of scripts without spaces. It returns the rows filled; to go on, call it
// again from the last row's next.
int nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, float breakRowWidth, NVGtextRow* rows,
                      int maxRows) {
  State& state = ctx->state();
  if (!string || !rows || maxRows <= 0 || !ctx->fonts->Valid(state.fontId)) return 0;
  if (!end) end = string + std::strlen(string);
  float scale = FontScale(ctx), invscale = 1.0f / scale;
  // Compared with glyph positions, so it has to be in the same scaled units.
  float limit = Finite(breakRowWidth) * scale;
  std::vector<Laid> glyphs = LayOut(ctx, Style(ctx, scale), 0, 0, string, end);
  int nrows = 0;
  size_t i = 0;
  // Rows never start with spaces; each ends after its last visible glyph.
  auto emit = [&](size_t first, size_t last, const char* next) {
    NVGtextRow& row = rows[nrows++];
    row.start = glyphs[first].str;
    row.end = glyphs[last].next;
    row.next = next;
    // Rows are cut from one long line, so everything is measured from the row's first glyph.
    float x0 = glyphs[first].x;
    row.width = (glyphs[last].nextx - x0) * invscale;
    float minx = 0, maxx = 0;
    for (size_t k = first; k <= last; ++k) {
      // Both extremes start at 0, so the range includes the row's origin.
      minx = std::min(minx, glyphs[k].minx - x0);
      maxx = std::max(maxx, glyphs[k].maxx - x0);
    }
    row.minx = minx * invscale;
    row.maxx = maxx * invscale;
  };
  while (i < glyphs.size() && nrows < maxRows) {
    // Skip the spaces a row would start with; a newline ends an empty row.
    while (i < glyphs.size() && IsSpace(glyphs[i].codepoint)) ++i;
    // Spaces at the end of the text produce no row of their own.
    if (i >= glyphs.size()) break;
    if (IsNewline(glyphs[i].codepoint)) {
      NVGtextRow& row = rows[nrows++];
      // Moves to the line feed of a pair, so that the two characters make one empty row, not two.
      size_t nl = i + (glyphs[i].codepoint == '\r' && i + 1 < glyphs.size() && glyphs[i + 1].codepoint == '\n' ? 1 : 0);
      row.start = row.end = glyphs[i].str;
      row.next = glyphs[nl].next;
      row.width = row.minx = row.maxx = 0;
      i = nl + 1;
      continue;
    }
    size_t first = i, lastVisible = i;
    // SIZE_MAX stands for not known yet. A break can be used only when both values are set.
    size_t breakLast = SIZE_MAX, breakNext = SIZE_MAX;  // last good break: row end, next row start
    float x0 = glyphs[first].x;
    size_t k = i;
    bool ended = false;
    for (; k < glyphs.size(); ++k) {
      uint32_t c = glyphs[k].codepoint;
      if (IsNewline(c)) {
        size_t nl = k + (c == '\r' && k + 1 < glyphs.size() && glyphs[k + 1].codepoint == '\n' ? 1 : 0);
        emit(first, lastVisible, glyphs[nl].next);
        i = nl + 1;
        ended = true;
        break;
      }
      if (IsSpace(c)) {
        // A break after the word; the next row starts at the next word.
        breakLast = lastVisible;
        // The next row's start is not known until a visible glyph follows; several spaces in a row
        // are passed over in this way.
        breakNext = SIZE_MAX;
        continue;
      }
      // First visible glyph after the spaces, where the next row would begin.
      if (breakLast != SIZE_MAX && breakNext == SIZE_MAX) breakNext = k;
      // Lets the row break right before this character. After a space the word break already
      // covers that position.
      if (k > first && IsBreakAnywhere(c) && !IsSpace(glyphs[k - 1].codepoint)) {
        breakLast = k - 1;
        breakNext = k;
      }
      // The first glyph is accepted whatever its width, so each row takes at least one and the
      // loop advances even with a width of 0.
      if (k > first && glyphs[k].nextx - x0 > limit) {
        // With glyphs 10 wide and a limit of 50, "aaa bbb" overflows at its second b, which ends
        // at 60. The row becomes "aaa", and the next one starts at the first b.
        if (breakLast != SIZE_MAX && breakNext != SIZE_MAX && breakNext <= k) {
          emit(first, breakLast, glyphs[breakNext].str);
          i = breakNext;
        } else {
          emit(first, k - 1, glyphs[k].str);  // one word longer than the row
          i = k;
        }
        ended = true;
        break;
      }
      lastVisible = k;
    }
    if (!ended) {
      // The rest of the text fits. Its next pointer is the end, which tells callers such as
      // nvgTextBox to stop.
      emit(first, lastVisible, end);
      i = glyphs.size();
    }
  }
  return nrows;
}

// Breaks the text into rows and draws each with nvgText, moving y down by the line height. Rows
// are fetched two at a time, so no limit on their number is needed.
void nvgTextBox(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string, const char* end) {
  State& state = ctx->state();
  if (!string || !ctx->fonts->Valid(state.fontId)) return;
  if (!end) end = string + std::strlen(string);
  int oldAlign = state.textAlign;
  int halign = state.textAlign & (NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT);
  int valign = state.textAlign & (NVG_ALIGN_TOP | NVG_ALIGN_MIDDLE | NVG_ALIGN_BOTTOM | NVG_ALIGN_BASELINE);
  float lineh = 0;
  nvgTextMetrics(ctx, nullptr, nullptr, &lineh);
  // Each row is placed horizontally below by its own width, so nvgText must not align it a second
  // time. The old setting is put back at the end.
  state.textAlign = NVG_ALIGN_LEFT | valign;
  NVGtextRow rows[2];
  int n;
  while ((n = nvgTextBreakLines(ctx, string, end, breakRowWidth, rows, 2)) > 0) {
    for (int i = 0; i < n; ++i) {
      const NVGtextRow& row = rows[i];
      float rx = x;
      // A row 50 wide in a box of 200 starts 75 to the right of x when centred and 150 when
      // right-aligned.
      if (halign & NVG_ALIGN_CENTER) rx = x + breakRowWidth * 0.5f - row.width * 0.5f;
      if (halign & NVG_ALIGN_RIGHT) rx = x + breakRowWidth - row.width;
      nvgText(ctx, rx, y, row.start, row.end);
      // Empty rows move down as well, which keeps blank lines in the text.
      y += lineh;
    }
    // Continues behind the last row's newline or skipped spaces. Starting again from the row's end
    // would produce an extra empty row for each newline.
    string = rows[n - 1].next;
    if (string >= end) break;
  }
  state.textAlign = oldAlign;
}

// Follows the same row breaking and alignment as nvgTextBox, without drawing. With no usable font
// or text, the box is the single point (x, y).
void nvgTextBoxBounds(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string, const char* end,
                      float* bounds) {
  State& state = ctx->state();
  float minx = x, maxx = x, miny = y, maxy = y;
  if (string && ctx->fonts->Valid(state.fontId)) {
    if (!end) end = string + std::strlen(string);
    int halign = state.textAlign & (NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT);
    float asc = 0, desc = 0, lineh = 0;
    nvgTextMetrics(ctx, &asc, &desc, &lineh);
    float scale = FontScale(ctx);
    // Divided by the scale because the offset comes in scaled pixels while everything else here is
    // in user units.
    float voff = VerticalOffset(ctx, Style(ctx, scale), state.textAlign) / scale;
    // Top of the first line. Bottom starts at the same height, so text without any rows has a
    // height of 0.
    miny = maxy = y + voff - asc;
    NVGtextRow rows[2];
    int n;
    bool any = false;
    float rowY = y;
    while ((n = nvgTextBreakLines(ctx, string, end, breakRowWidth, rows, 2)) > 0) {
      for (int i = 0; i < n; ++i) {
        const NVGtextRow& row = rows[i];
        float dx = 0;
        if (halign & NVG_ALIGN_CENTER) dx = breakRowWidth * 0.5f - row.width * 0.5f;
        if (halign & NVG_ALIGN_RIGHT) dx = breakRowWidth - row.width;
        float rminx = x + dx + row.minx, rmaxx = x + dx + row.maxx;
        // The first row replaces the starting values; merging with them would stretch the box to x
        // even when centred rows begin further right.
        if (!any) {
          minx = rminx, maxx = rmaxx;
          any = true;
        } else {
          minx = std::min(minx, rminx), maxx = std::max(maxx, rmaxx);
        }
        // Overwritten by each row, so the last one decides the bottom, and no extra line spacing
        // is added below it.
        maxy = rowY + voff - desc;
        rowY += lineh;
      }
      string = rows[n - 1].next;
      if (string >= end) break;
    }
  }
  if (bounds) {
    bounds[0] = minx;
    bounds[1] = miny;
    bounds[2] = maxx;
    bounds[3] = maxy;
  }
}

}  // extern "C"
