// SVG parsing for the canvas: an SVG document becomes a list of shapes, each a
// list of paths made of cubic Bezier segments in the document's final
// coordinates (transforms applied), with its fill, stroke and opacity.
//
// A path's points are x0,y0 followed by groups of three points (control 1,
// control 2, end) per segment; lines and arcs are stored as cubics too.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum NSVGpaintType {
  NSVG_PAINT_NONE = 0,
  NSVG_PAINT_COLOR = 1,
  NSVG_PAINT_LINEAR_GRADIENT = 2,
  NSVG_PAINT_RADIAL_GRADIENT = 3
};

enum NSVGspreadType { NSVG_SPREAD_PAD = 0, NSVG_SPREAD_REFLECT = 1, NSVG_SPREAD_REPEAT = 2 };

enum NSVGlineJoin { NSVG_JOIN_MITER = 0, NSVG_JOIN_ROUND = 1, NSVG_JOIN_BEVEL = 2 };

enum NSVGlineCap { NSVG_CAP_BUTT = 0, NSVG_CAP_ROUND = 1, NSVG_CAP_SQUARE = 2 };

enum NSVGfillRule { NSVG_FILLRULE_NONZERO = 0, NSVG_FILLRULE_EVENODD = 1 };

enum NSVGflags { NSVG_FLAGS_VISIBLE = 0x01 };

// Colours are packed with red in the lowest byte, then green, blue, alpha.
typedef struct NSVGgradientStop {
  unsigned int color;
  float offset;
} NSVGgradientStop;

// xform maps document coordinates to the gradient's own space: a linear
// gradient runs from (0,0) to (0,1) there, a radial one is the unit circle.
typedef struct NSVGgradient {
  float xform[6];
  char spread;
  float fx, fy;
  int nstops;
  NSVGgradientStop stops[1];
} NSVGgradient;

typedef struct NSVGpaint {
  char type;
  union {
    unsigned int color;
    NSVGgradient* gradient;
  };
} NSVGpaint;

typedef struct NSVGpath {
  float* pts;
  int npts;
  char closed;
  float bounds[4];  // minx, miny, maxx, maxy of the curve
  struct NSVGpath* next;
} NSVGpath;

typedef struct NSVGshape {
  char id[64];
  NSVGpaint fill;
  NSVGpaint stroke;
  float opacity;
  float strokeWidth;
  float strokeDashOffset;
  float strokeDashArray[8];
  char strokeDashCount;
  char strokeLineJoin;
  char strokeLineCap;
  float miterLimit;
  char fillRule;
  unsigned char flags;
  float bounds[4];
  NSVGpath* paths;
  struct NSVGshape* next;
} NSVGshape;

typedef struct NSVGimage {
  float width;
  float height;
  NSVGshape* shapes;
} NSVGimage;

// Parses a regular file of at most 16 MiB. `units` is the unit of the result
// ("px", "pt", "pc", "mm", "cm", "in"), `dpi` the resolution that converts
// them. Null when the file cannot be read or holds no SVG document.
NSVGimage* nsvgParseFromFile(const char* filename, const char* units, float dpi);

// Parses SVG text (not changed; a copy is parsed). Null for no SVG document.
NSVGimage* nsvgParse(char* input, const char* units, float dpi);

// Frees the image with its shapes, paths and gradients. Null is ignored.
void nsvgDelete(NSVGimage* image);

#ifdef __cplusplus
}
#endif
