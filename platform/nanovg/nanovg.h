// Vector drawing of the canvas: paths, fills and strokes with antialiased
// edges, paints (colours, gradients, image patterns), transforms and scissor.
// The geometry is made here; a back end (see nvgCreateInternal) draws it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Callers hold only a pointer, since the struct's fields are not declared here and can change
// without touching them. The pointer comes from nvgCreateInternal and ends with nvgDeleteInternal.
typedef struct NVGcontext NVGcontext;

// The union lays r, g, b, a over rgba[0..3], so writing g changes rgba[1]; keep both orders the
// same. Channels are floats where 1.0 is full, so a byte of 255 becomes 1.0.
typedef struct NVGcolor {
  union {
    float rgba[4];
    struct {
      float r, g, b, a;
    };
  };
} NVGcolor;

// One struct serves gradients and image patterns. A gradient is a rounded box of half-size extent,
// blending from innerColor to outerColor over feather: with feather 10, the blend starts 5 units
// inside the edge and ends 5 units outside. A nonzero image selects the pattern instead.
typedef struct NVGpaint {
  float xform[6];
  float extent[2];
  float radius;
  float feather;
  NVGcolor innerColor;
  NVGcolor outerColor;
  int image;
} NVGpaint;

// NVG_CCW and NVG_CW share the values 1 and 2 with NVG_SOLID and NVG_HOLE, which lets
// nvgPathWinding take either enum. Renumber them together or not at all.
enum NVGwinding { NVG_CCW = 1, NVG_CW = 2, NVG_AUTOW = 3 };
enum NVGsolidity { NVG_SOLID = 1, NVG_HOLE = 2 };
enum NVGfillRule { NVG_NONZERO = 0, NVG_EVENODD = 1 };
// Caps and joins share this enum because NVG_ROUND is valid for both. Butt and square are meant
// for nvgLineCap, bevel and miter for nvgLineJoin.
enum NVGlineCap { NVG_BUTT = 0, NVG_ROUND = 1, NVG_SQUARE = 2, NVG_BEVEL = 3, NVG_MITER = 4 };

// Combine one horizontal bit with one vertical bit: centre and middle give 2 | 16 = 18.
enum NVGalign {
  NVG_ALIGN_LEFT = 1 << 0,
  NVG_ALIGN_CENTER = 1 << 1,
  NVG_ALIGN_RIGHT = 1 << 2,
  NVG_ALIGN_TOP = 1 << 3,
  NVG_ALIGN_MIDDLE = 1 << 4,
  NVG_ALIGN_BOTTOM = 1 << 5,
  NVG_ALIGN_BASELINE = 1 << 6
};

// NVG_ZERO is 1, not 0, so a zero-filled NVGcompositeOperationState holds no valid factor and must
// be set explicitly.
enum NVGblendFactor {
  NVG_ZERO = 1 << 0,
  NVG_ONE = 1 << 1,
  NVG_SRC_COLOR = 1 << 2,
  NVG_ONE_MINUS_SRC_COLOR = 1 << 3,
  NVG_DST_COLOR = 1 << 4,
  NVG_ONE_MINUS_DST_COLOR = 1 << 5,
  NVG_SRC_ALPHA = 1 << 6,
  NVG_ONE_MINUS_SRC_ALPHA = 1 << 7,
  NVG_DST_ALPHA = 1 << 8,
  NVG_ONE_MINUS_DST_ALPHA = 1 << 9,
  NVG_SRC_ALPHA_SATURATE = 1 << 10
};

enum NVGcompositeOperation {
  NVG_SOURCE_OVER,
  NVG_SOURCE_IN,
  NVG_SOURCE_OUT,
  NVG_ATOP,
  NVG_DESTINATION_OVER,
  NVG_DESTINATION_IN,
  NVG_DESTINATION_OUT,
  NVG_DESTINATION_ATOP,
  NVG_LIGHTER,
  NVG_COPY,
  NVG_XOR
};

// Holds NVGblendFactor values, with colour and alpha blended separately. It goes to the render
// callbacks by value, so a later change of operation does not alter draws already submitted.
typedef struct NVGcompositeOperationState {
  int srcRGB;
  int dstRGB;
  int srcAlpha;
  int dstAlpha;
} NVGcompositeOperationState;

// The str pointer refers to the caller's text, which must stay alive and unmoved while the
// positions are in use.
typedef struct NVGglyphPosition {
  const char* str;  // where the glyph starts in the measured text
  float x;
  float minx, maxx;
} NVGglyphPosition;

typedef struct NVGtextRow {
  const char* start;
  const char* end;
  // Where the following row begins, past the white space or newline at the break, so it can lie
  // beyond end. Pass the last row's next as the string of another nvgTextBreakLines call to
  // continue a long text.
  const char* next;
  float width;
  float minx, maxx;
} NVGtextRow;

enum NVGimageFlags {
  NVG_IMAGE_GENERATE_MIPMAPS = 1 << 0,
  NVG_IMAGE_REPEATX = 1 << 1,
  NVG_IMAGE_REPEATY = 1 << 2,
  NVG_IMAGE_FLIPY = 1 << 3,
  // Says the colour channels are already multiplied by alpha: half-transparent full red is stored
  // as 128, 0, 0, 128. A wrong flag makes translucent edges too dark or too bright.
  NVG_IMAGE_PREMULTIPLIED = 1 << 4,
  NVG_IMAGE_NEAREST = 1 << 5
};

// ---- frames and compositing ----
void nvgBeginFrame(NVGcontext* ctx, float windowWidth, float windowHeight, float devicePixelRatio);
// Drops the frame's queued drawing through renderCancel, where nvgEndFrame submits it through
// renderFlush.
void nvgCancelFrame(NVGcontext* ctx);
void nvgEndFrame(NVGcontext* ctx);
void nvgGlobalCompositeOperation(NVGcontext* ctx, int op);
void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, int sfactor, int dfactor);
void nvgGlobalCompositeBlendFuncSeparate(NVGcontext* ctx, int srcRGB, int dstRGB, int srcAlpha, int dstAlpha);

// ---- colours ----
NVGcolor nvgRGB(unsigned char r, unsigned char g, unsigned char b);
NVGcolor nvgRGBf(float r, float g, float b);
NVGcolor nvgRGBA(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
NVGcolor nvgRGBAf(float r, float g, float b, float a);
NVGcolor nvgLerpRGBA(NVGcolor c0, NVGcolor c1, float u);
NVGcolor nvgTransRGBA(NVGcolor c0, unsigned char a);
NVGcolor nvgTransRGBAf(NVGcolor c0, float a);
NVGcolor nvgHSL(float h, float s, float l);
// Hue is a fraction of a turn, not degrees (1/3 is green), and s and l run from 0 to 1, but alpha
// is a byte from 0 to 255.
NVGcolor nvgHSLA(float h, float s, float l, unsigned char a);

// ---- state ----
void nvgSave(NVGcontext* ctx);
void nvgRestore(NVGcontext* ctx);
void nvgReset(NVGcontext* ctx);
void nvgShapeAntiAlias(NVGcontext* ctx, int enabled);
void nvgStrokeColor(NVGcontext* ctx, NVGcolor color);
void nvgStrokePaint(NVGcontext* ctx, NVGpaint paint);
void nvgFillColor(NVGcontext* ctx, NVGcolor color);
// The paint's transform is combined with the current one at this call, so set the transform first;
// later changes do not move the paint.
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint);
void nvgMiterLimit(NVGcontext* ctx, float limit);
void nvgStrokeWidth(NVGcontext* ctx, float size);
void nvgLineCap(NVGcontext* ctx, int cap);
void nvgLineJoin(NVGcontext* ctx, int join);
void nvgGlobalAlpha(NVGcontext* ctx, float alpha);

// ---- transforms: [a c e; b d f] as t[0..5] = a, b, c, d, e, f ----
void nvgResetTransform(NVGcontext* ctx);
// The new matrix applies to points before the existing one. After nvgTranslate(100, 0) then
// nvgScale(2, 2), x = 10 lands at 10 * 2 + 100 = 120; in the opposite order it lands at (10 + 100)
// * 2 = 220.
void nvgTransform(NVGcontext* ctx, float a, float b, float c, float d, float e, float f);
void nvgTranslate(NVGcontext* ctx, float x, float y);
void nvgRotate(NVGcontext* ctx, float angle);
void nvgSkewX(NVGcontext* ctx, float angle);
void nvgSkewY(NVGcontext* ctx, float angle);
void nvgScale(NVGcontext* ctx, float x, float y);
void nvgCurrentTransform(NVGcontext* ctx, float* xform);
void nvgTransformIdentity(float* dst);
void nvgTransformTranslate(float* dst, float tx, float ty);
void nvgTransformScale(float* dst, float sx, float sy);
void nvgTransformRotate(float* dst, float a);
void nvgTransformSkewX(float* dst, float a);
void nvgTransformSkewY(float* dst, float a);
// The result applies dst first and src second, while nvgTransformPremultiply applies src first.
// With dst a translation by 100 and src a scale by 2, x = 10 gives 220 here and 120 there.
void nvgTransformMultiply(float* dst, const float* src);
void nvgTransformPremultiply(float* dst, const float* src);
// Returns 0 and writes the identity when the matrix cannot be inverted, as with a scale of 0 on
// one axis, so check the result before using dst.
int nvgTransformInverse(float* dst, const float* src);
void nvgTransformPoint(float* dstx, float* dsty, const float* xform, float srcx, float srcy);
float nvgDegToRad(float deg);
float nvgRadToDeg(float rad);

// ---- images ----
int nvgCreateImage(NVGcontext* ctx, const char* filename, int imageFlags);
int nvgCreateImageMem(NVGcontext* ctx, int imageFlags, unsigned char* data, int ndata);
// Expects raw pixels of four bytes, so a 2 by 2 image needs 16 bytes; nvgCreateImageMem takes an
// encoded image file instead.
int nvgCreateImageRGBA(NVGcontext* ctx, int w, int h, int imageFlags, const unsigned char* data);
// No size is passed, so data must cover the whole image at its created width and height.
void nvgUpdateImage(NVGcontext* ctx, int image, const unsigned char* data);
void nvgImageSize(NVGcontext* ctx, int image, int* w, int* h);
void nvgDeleteImage(NVGcontext* ctx, int image);

// ---- paints ----
NVGpaint nvgLinearGradient(NVGcontext* ctx, float sx, float sy, float ex, float ey, NVGcolor icol, NVGcolor ocol);
NVGpaint nvgBoxGradient(NVGcontext* ctx, float x, float y, float w, float h, float r, float f, NVGcolor icol,
                        NVGcolor ocol);
NVGpaint nvgRadialGradient(NVGcontext* ctx, float cx, float cy, float inr, float outr, NVGcolor icol, NVGcolor ocol);
NVGpaint nvgImagePattern(NVGcontext* ctx, float ox, float oy, float ex, float ey, float angle, int image, float alpha);

// ---- scissor ----
void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h);
// NVGscissor stores one rectangle with one transform, so the overlap of rectangles at different
// rotations can only be approximated.
void nvgIntersectScissor(NVGcontext* ctx, float x, float y, float w, float h);
void nvgResetScissor(NVGcontext* ctx);

// ---- paths ----
void nvgBeginPath(NVGcontext* ctx);
// Points are transformed as they are added, so a later transform change leaves the existing path
// in place.
void nvgMoveTo(NVGcontext* ctx, float x, float y);
void nvgLineTo(NVGcontext* ctx, float x, float y);
void nvgBezierTo(NVGcontext* ctx, float c1x, float c1y, float c2x, float c2y, float x, float y);
void nvgQuadTo(NVGcontext* ctx, float cx, float cy, float x, float y);
void nvgArcTo(NVGcontext* ctx, float x1, float y1, float x2, float y2, float radius);
void nvgClosePath(NVGcontext* ctx);
// NVG_CCW/NVG_SOLID, NVG_CW/NVG_HOLE force the direction of the current
// sub-path; NVG_AUTOW keeps the direction it was drawn in.
void nvgPathWinding(NVGcontext* ctx, int dir);
// The fill rule of the current path: NVG_NONZERO (0) or NVG_EVENODD (1).
void nvgPathFillRule(NVGcontext* ctx, int rule);
void nvgArc(NVGcontext* ctx, float cx, float cy, float r, float a0, float a1, int dir);
void nvgRect(NVGcontext* ctx, float x, float y, float w, float h);
void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r);
void nvgRoundedRectVarying(NVGcontext* ctx, float x, float y, float w, float h, float radTopLeft, float radTopRight,
                           float radBottomRight, float radBottomLeft);
void nvgEllipse(NVGcontext* ctx, float cx, float cy, float rx, float ry);
void nvgCircle(NVGcontext* ctx, float cx, float cy, float r);
// The path survives the call, so nvgStroke can outline the same shape; nvgBeginPath is what clears
// it.
void nvgFill(NVGcontext* ctx);
void nvgStroke(NVGcontext* ctx);
void nvgDebugDumpPathCache(NVGcontext* ctx);

// ---- fonts and text (UTF-8; `end` null means up to the terminating zero) ----
int nvgCreateFont(NVGcontext* ctx, const char* name, const char* filename);
int nvgCreateFontAtIndex(NVGcontext* ctx, const char* name, const char* filename, const int fontIndex);
// The data is copied; with freeData set the caller's malloc'd block is freed.
int nvgCreateFontMem(NVGcontext* ctx, const char* name, unsigned char* data, int ndata, int freeData);
int nvgCreateFontMemAtIndex(NVGcontext* ctx, const char* name, unsigned char* data, int ndata, int freeData,
                            const int fontIndex);
int nvgFindFont(NVGcontext* ctx, const char* name);
int nvgAddFallbackFontId(NVGcontext* ctx, int baseFont, int fallbackFont);
int nvgAddFallbackFont(NVGcontext* ctx, const char* baseFont, const char* fallbackFont);
void nvgResetFallbackFontsId(NVGcontext* ctx, int baseFont);
void nvgResetFallbackFonts(NVGcontext* ctx, const char* baseFont);
void nvgFontSize(NVGcontext* ctx, float size);
void nvgFontBlur(NVGcontext* ctx, float blur);
void nvgTextLetterSpacing(NVGcontext* ctx, float spacing);
void nvgTextLineHeight(NVGcontext* ctx, float lineHeight);
void nvgTextAlign(NVGcontext* ctx, int align);
void nvgFontFaceId(NVGcontext* ctx, int font);
void nvgFontFace(NVGcontext* ctx, const char* font);
// Returns the x where the text ends, which can be the start of a following run.
float nvgText(NVGcontext* ctx, float x, float y, const char* string, const char* end);
void nvgTextBox(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string, const char* end);
float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* string, const char* end, float* bounds);
void nvgTextBoxBounds(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string, const char* end,
                      float* bounds);
int nvgTextGlyphPositions(NVGcontext* ctx, float x, float y, const char* string, const char* end,
                          NVGglyphPosition* positions, int maxPositions);
void nvgTextMetrics(NVGcontext* ctx, float* ascender, float* descender, float* lineh);
int nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, float breakRowWidth, NVGtextRow* rows,
                      int maxRows);

// ---- back end interface ----
enum NVGtexture { NVG_TEXTURE_ALPHA = 0x01, NVG_TEXTURE_RGBA = 0x02 };

// The extent is a half-size around the centre held in xform: a scissor at 10, 20 sized 100 by 40
// has centre 60, 40 and extent 50, 20. A negative extent means no scissor.
typedef struct NVGscissor {
  float xform[6];
  float extent[2];
} NVGscissor;

typedef struct NVGvertex {
  float x, y, u, v;
} NVGvertex;

typedef struct NVGpath {
  int first;
  int count;
  unsigned char closed;
  int nbevel;
  // Points into vertex storage owned by the context and reused for later paths, so a back end must
  // copy what it needs before its callback returns.
  NVGvertex* fill;
  int nfill;
  NVGvertex* stroke;
  int nstroke;
  int winding;
  int convex;
  int fillRule;  // NVG_NONZERO or NVG_EVENODD
} NVGpath;

// The back end's table of callbacks; userPtr is handed back as uptr so they can reach their own
// state.
typedef struct NVGparams {
  void* userPtr;
  int edgeAntiAlias;
  int (*renderCreate)(void* uptr);
  int (*renderCreateTexture)(void* uptr, int type, int w, int h, int imageFlags, const unsigned char* data);
  int (*renderDeleteTexture)(void* uptr, int image);
  // The data points to the start of the whole texture, not the changed rectangle, so the back end
  // skips to it: in a 512-wide alpha texture, x = 8, y = 2 starts at byte 2 * 512 + 8 = 1032.
  int (*renderUpdateTexture)(void* uptr, int image, int x, int y, int w, int h, const unsigned char* data);
  int (*renderGetTextureSize)(void* uptr, int image, int* w, int* h);
  void (*renderViewport)(void* uptr, float width, float height, float devicePixelRatio);
  void (*renderCancel)(void* uptr);
  void (*renderFlush)(void* uptr);
  void (*renderFill)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                     NVGscissor* scissor, float fringe, const float* bounds, const NVGpath* paths, int npaths);
  void (*renderStroke)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                       NVGscissor* scissor, float fringe, float strokeWidth, const NVGpath* paths, int npaths);
  void (*renderTriangles)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                          NVGscissor* scissor, const NVGvertex* verts, int nverts, float fringe);
  void (*renderDelete)(void* uptr);
} NVGparams;

// A context over a back end; null (logged) when the back end cannot start.
NVGcontext* nvgCreateInternal(NVGparams* params);
void nvgDeleteInternal(NVGcontext* ctx);
NVGparams* nvgInternalParams(NVGcontext* ctx);

#ifdef __cplusplus
}
#endif
