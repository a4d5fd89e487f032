// The SVG parser on arbitrary text, with a walk over every record it makes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nanosvg.h"

// Parses the input and reads each shape, path point and gradient stop, so a sanitizer can catch a
// bad pointer or count, while the traps catch records that break the format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  NSVGimage* image = nsvgParse(text.data(), "px", 96);
  if (!image) return 0;
  float sum = 0;
  for (NSVGshape* s = image->shapes; s; s = s->next) {
    if (s->id[sizeof(s->id) - 1] != '\0') __builtin_trap();
    for (NSVGpath* p = s->paths; p; p = p->next) {
      // A start point plus three per cubic: 4, 7 or 10 points pass, 5 traps.
      if (p->npts < 4 || (p->npts - 1) % 3 != 0) __builtin_trap();
      for (int i = 0; i < p->npts * 2; ++i) sum += p->pts[i];
    }
    for (const NSVGpaint* paint : {&s->fill, &s->stroke})
      if (paint->type == NSVG_PAINT_LINEAR_GRADIENT || paint->type == NSVG_PAINT_RADIAL_GRADIENT)
        for (int i = 0; i < paint->gradient->nstops; ++i) sum += paint->gradient->stops[i].offset;
  }
  // The volatile store keeps the reads from being optimised away.
  volatile float sink = sum;
  (void)sink;
  nsvgDelete(image);
  return 0;
}
