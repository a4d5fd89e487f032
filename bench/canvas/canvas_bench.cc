// Frame time of the canvas drawing N antialiased filled and stroked paths into
// a 1280x720 framebuffer (GL, timed to glFinish), beside Cairo drawing the same
// paths into an image surface of that size. Needs an X display (xvfb-run).
//
//   canvas_bench [frames per N, default 20]
#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "nanovg.h"
#include "nanovg_gl2.h"

namespace {

// Draws the same random shapes through NanovG and through Cairo and prints the mean milliseconds
// per frame of each, for three path counts. MakeShapes builds one vector per count, and
// CanvasFrame and CairoFrame walk it with the same geometry, colours and widths, so the two
// columns are comparable. main has to make the GL context current, load the GL functions and bind
// the framebuffer before any canvas frame is drawn.
constexpr int kWidth = 1280, kHeight = 720;

// Points 0 to 3 are a cubic Bezier, and point 4 is joined by a straight line before the path
// closes. The stroke reuses the fill colour with its channels rotated.
struct Shape {
  float x[5], y[5];
  float r, g, b;
  float width;
};

// The fixed seed gives the same shapes on every run for a given n. Points lie within 40 pixels of
// a centre on the canvas, so a shape can hang over the edge.
std::vector<Shape> MakeShapes(int n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> px(0, kWidth), py(0, kHeight), d(-40, 40), c(0, 1), w(1, 6);
  std::vector<Shape> shapes(static_cast<size_t>(n));
  for (Shape& s : shapes) {
    float cx = px(rng), cy = py(rng);
    for (int i = 0; i < 5; ++i) s.x[i] = cx + d(rng), s.y[i] = cy + d(rng);
    s.r = c(rng), s.g = c(rng), s.b = c(rng), s.width = w(rng);
  }
  return shapes;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CanvasFrame(NVGcontext* vg, const std::vector<Shape>& shapes) {
  auto start = std::chrono::steady_clock::now();
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  nvgBeginFrame(vg, kWidth, kHeight, 1);
  for (const Shape& s : shapes) {
    nvgBeginPath(vg);
    nvgMoveTo(vg, s.x[0], s.y[0]);
    nvgBezierTo(vg, s.x[1], s.y[1], s.x[2], s.y[2], s.x[3], s.y[3]);
    nvgLineTo(vg, s.x[4], s.y[4]);
    nvgClosePath(vg);
    nvgFillColor(vg, nvgRGBAf(s.r, s.g, s.b, 0.7f));
    nvgFill(vg);
    nvgStrokeColor(vg, nvgRGBf(s.b, s.r, s.g));
    nvgStrokeWidth(vg, s.width);
    nvgStroke(vg);
  }
  // NanoVG's GL backend queues the paths and issues their draw calls here, so this must stay
  // inside the timed span.
  nvgEndFrame(vg);
  // GL may return before the drawing is done; waiting here puts that work in the measured time.
  glFinish();
  return Seconds(start);
}

double CairoFrame(cairo_t* cr, const std::vector<Shape>& shapes) {
  auto start = std::chrono::steady_clock::now();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  for (const Shape& s : shapes) {
    cairo_new_path(cr);
    cairo_move_to(cr, s.x[0], s.y[0]);
    cairo_curve_to(cr, s.x[1], s.y[1], s.x[2], s.y[2], s.x[3], s.y[3]);
    cairo_line_to(cr, s.x[4], s.y[4]);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, s.r, s.g, s.b, 0.7);
    // Keeps the path for the stroke below; a plain cairo_fill would clear it.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, s.b, s.r, s.g);
    cairo_set_line_width(cr, s.width);
    cairo_stroke(cr);
  }
  cairo_surface_flush(cairo_get_target(cr));
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which is raised to 1, so the division by frames is always
  // defined.
  int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!glfwInit()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(64, 64, "canvas_bench", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glewExperimental = GL_TRUE;
  glewInit();
  GLuint fbo, rbo[2];
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glGenRenderbuffers(2, rbo);
  glBindRenderbuffer(GL_RENDERBUFFER, rbo[0]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo[0]);
  glBindRenderbuffer(GL_RENDERBUFFER, rbo[1]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kWidth, kHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rbo[1]);
  // A new context's viewport has the size of its 64x64 window, so it must be widened to the
  // framebuffer.
  glViewport(0, 0, kWidth, kHeight);
  NVGcontext* vg = nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES);
  if (!vg) return 1;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  std::printf("renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  std::printf("%8s %16s %16s\n", "paths", "canvas ms/frame", "cairo ms/frame");
  for (int n : {100, 1000, 10000}) {
    std::vector<Shape> shapes = MakeShapes(n);
    CanvasFrame(vg, shapes);  // warm-up: shader, buffers
    CairoFrame(cr, shapes);
    double canvas = 0, cairo = 0;
    for (int i = 0; i < frames; ++i) {
      // The two sides alternate, so a change in machine load falls on both.
      canvas += CanvasFrame(vg, shapes);
      cairo += CairoFrame(cr, shapes);
    }
    std::printf("%8d %16.2f %16.2f\n", n, canvas / frames * 1000, cairo / frames * 1000);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  nvgDeleteGL2(vg);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
