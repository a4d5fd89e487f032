// The GL2 back end of the drawing context, on the engine's GL context and its
// GL state cache. Fills use the stencil buffer (the context needs one).
#pragma once

#include "nanovg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum NVGcreateFlags {
  NVG_ANTIALIAS = 1 << 0,        // antialiased edges
  NVG_STENCIL_STROKES = 1 << 1,  // strokes drawn without overlapping themselves
  NVG_DEBUG = 1 << 2             // GL errors checked and logged after each flush
};

// Null (logged) when the shader cannot be built.
NVGcontext* nvgCreateGL2(int flags);
void nvgDeleteGL2(NVGcontext* ctx);

#ifdef __cplusplus
}
#endif
