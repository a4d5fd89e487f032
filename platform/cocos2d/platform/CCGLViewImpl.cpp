/*
 * Shows the engine's view either in a GLFW window of its own or in a rectangle of a window lent by
 * a host. The create functions pick the mode, and later calls branch on _host or _window. A frame
 * is beginFrame(), the drawing, then endFrame(), which presents through the host or by swapping
 * the view's own buffers. Mouse input passes through handleMouse() to the base class as touch 0.
 * Whether GLFW and GLEW are set up is remembered once for the whole process.
 */
#include "platform/CCGLViewImpl.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include "base/CCConsole.h"
#include "base/CCDirector.h"

namespace cocos2d {
namespace {

bool g_glfwReady = false;
bool g_glewReady = false;

void OnGlfwError(int code, const char* text) { log("GLFW error %d: %s", code, text ? text : ""); }

// Extension entry points for graphics nodes that use shaders.
void EnsureGlew() {
  if (g_glewReady) return;
  glewExperimental = GL_TRUE;
  GLenum err = glewInit();
  // GLEW without a GLX-specific build reports "no GLX display" on some set-ups
  // even though the core entry points loaded; only a missing glCreateShader
  // means the extensions are unusable.
  if (err != GLEW_OK && !glCreateShader) log("glewInit failed: %s", glewGetErrorString(err));
  // Set even after a failure, so glewInit() is tried and its error logged only once per process.
  g_glewReady = true;
}

}  // namespace

// The mouse of a view's own window acts as touch 0.
void GLViewImpl::onMouseButton(GLFWwindow* window, int button, int action, int) {
  auto* view = static_cast<GLViewImpl*>(glfwGetWindowUserPointer(window));
  if (!view || button != GLFW_MOUSE_BUTTON_LEFT) return;
  double cx = 0, cy = 0;
  glfwGetCursorPos(window, &cx, &cy);
  view->handleMouse(action == GLFW_PRESS ? 0 : 2, cx, cy);
}

void GLViewImpl::onCursorPos(GLFWwindow* window, double x, double y) {
  auto* view = static_cast<GLViewImpl*>(glfwGetWindowUserPointer(window));
  if (view && view->_mouseDown) view->handleMouse(1, x, y);
}

void GLViewImpl::onRefresh(GLFWwindow*) { Director::getInstance()->requestRedraw(); }

bool GLViewImpl::needsFrame() { return _host && _host->NeedsFrame(); }

bool GLViewImpl::presentWithoutScene() { return _host && _host->PresentHostOnly(); }

// phase is 0 for a press, 1 for a move and 2 for a release. A host's rectangle is subtracted
// first, so points count from the view's corner; at zoom 0.5 a distance of 100 window units is
// then frame pixel 200.
void GLViewImpl::handleMouse(int phase, double windowX, double windowY) {
  // Window coordinates to frame pixels (the window may be zoomed).
  intptr_t id = 0;
  if (_host) {
    int rx = 0, ry = 0, rw = 0, rh = 0;
    _host->GetViewRect(&rx, &ry, &rw, &rh);
    windowX -= rx;
    windowY -= ry;
  }
  float x = static_cast<float>(windowX / _frameZoomFactor);
  float y = static_cast<float>(windowY / _frameZoomFactor);
  if (phase == 0) {
    if (_mouseDown) handleTouchesCancel(1, &id, &x, &y);  // its release never came
    _mouseDown = true;
    handleTouchesBegin(1, &id, &x, &y);
  } else if (phase == 1) {
    handleTouchesMove(1, &id, &x, &y);
  } else if (_mouseDown) {
    _mouseDown = false;
    handleTouchesEnd(1, &id, &x, &y);
  }
}

bool GLViewImpl::ensureGlfw() {
  if (g_glfwReady) return true;
  glfwSetErrorCallback(OnGlfwError);
  // After a failure the flag stays false, so the next view tries again.
  g_glfwReady = glfwInit() == GLFW_TRUE;
  if (!g_glfwReady) log("GLFW could not be initialised");
  return g_glfwReady;
}

GLViewImpl* GLViewImpl::create(const std::string& viewName) {
  return createWithRect(viewName, Rect(0, 0, 960, 640));
}

GLViewImpl* GLViewImpl::createWithRect(const std::string& viewName, Rect rect, float frameZoomFactor,
                                       bool resizable) {
  auto* view = new GLViewImpl();
  if (view->initWithRect(viewName, rect, frameZoomFactor, resizable)) {
    // The view goes to the autorelease pool, so a caller that keeps it must retain it. One that
    // failed to initialise never gets there and is deleted directly.
    view->autorelease();
    return view;
  }
  delete view;
  return nullptr;
}

GLViewImpl* GLViewImpl::createWithHost(const std::string& viewName, GLViewHost* host) {
  auto* view = new GLViewImpl();
  if (view->initWithHost(viewName, host)) {
    view->autorelease();
    return view;
  }
  delete view;
  return nullptr;
}

GLViewImpl::~GLViewImpl() { end(); }

bool GLViewImpl::initWithRect(const std::string& viewName, Rect rect, float frameZoomFactor,
                              bool resizable) {
  if (!ensureGlfw()) return false;
  setViewName(viewName);
  _frameZoomFactor = frameZoomFactor > 0 ? frameZoomFactor : 1.0f;
  GLContextAttrs attrs = getGLContextAttrs();
  // Visibility is left as the caller hinted it (a hidden stand-alone view).
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  // Hints act on the next glfwCreateWindow() and stay set for windows created later.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RED_BITS, attrs.redBits);
  glfwWindowHint(GLFW_GREEN_BITS, attrs.greenBits);
  glfwWindowHint(GLFW_BLUE_BITS, attrs.blueBits);
  glfwWindowHint(GLFW_ALPHA_BITS, attrs.alphaBits);
  glfwWindowHint(GLFW_DEPTH_BITS, attrs.depthBits);
  glfwWindowHint(GLFW_STENCIL_BITS, attrs.stencilBits);
  // A 960x640 rectangle at zoom 0.5 opens a 480x320 window, while the frame size stays 960x640.
  int w = static_cast<int>(rect.size.width * _frameZoomFactor);
  int h = static_cast<int>(rect.size.height * _frameZoomFactor);
  if (w <= 0 || h <= 0) {
    w = 1;
    h = 1;
  }
  _window = glfwCreateWindow(w, h, viewName.c_str(), nullptr, nullptr);
  if (!_window) {
    log("GLViewImpl: could not create the window \"%s\"", viewName.c_str());
    return false;
  }
  glfwSetWindowPos(_window, static_cast<int>(rect.origin.x), static_cast<int>(rect.origin.y));
  // The static mouse callbacks find their view through this pointer. end() clears it before
  // destroying the window, so a late callback finds null and returns.
  glfwSetWindowUserPointer(_window, this);
  glfwSetMouseButtonCallback(_window, &GLViewImpl::onMouseButton);
  glfwSetCursorPosCallback(_window, &GLViewImpl::onCursorPos);
  glfwSetWindowRefreshCallback(_window, &GLViewImpl::onRefresh);
  glfwMakeContextCurrent(_window);
  glfwSwapInterval(0);  // the frame loop keeps its own pace
  EnsureGlew();
  // The base class version only records the size; the override would also resize the window.
  GLView::setFrameSize(rect.size.width, rect.size.height);
  return true;
}

bool GLViewImpl::initWithHost(const std::string& viewName, GLViewHost* host) {
  if (!host || !host->GetGLFWWindow()) return false;
  setViewName(viewName);
  // The host is borrowed and not deleted here: it must outlive the view, or end() must be called
  // first.
  _host = host;
  glfwMakeContextCurrent(host->GetGLFWWindow());
  EnsureGlew();
  int x = 0, y = 0, w = 0, h = 0;
  host->GetViewRect(&x, &y, &w, &h);
  GLView::setFrameSize(static_cast<float>(w), static_cast<float>(h));
  return true;
}

// The destructor calls this too; after an explicit call it finds both pointers null and has
// nothing left to do.
void GLViewImpl::end() {
  if (_window) {
    glfwSetWindowUserPointer(_window, nullptr);
    if (glfwGetCurrentContext() == _window) glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(_window);
    _window = nullptr;
  }
  _host = nullptr;
}

bool GLViewImpl::isOpenGLReady() { return getWindow() != nullptr; }

GLFWwindow* GLViewImpl::getWindow() const {
  if (_host) return _host->GetGLFWWindow();
  return _window;
}

void GLViewImpl::swapBuffers() {
  if (_window) glfwSwapBuffers(_window);
}

bool GLViewImpl::windowShouldClose() { return _window && glfwWindowShouldClose(_window); }

void GLViewImpl::pollEvents() {
  // Nothing is polled until ensureGlfw() has succeeded, and setting up a hosted view does not call
  // it.
  if (g_glfwReady) glfwPollEvents();
}

void GLViewImpl::setFrameSize(float width, float height) {
  GLView::setFrameSize(width, height);
  if (_window && width > 0 && height > 0)
    glfwSetWindowSize(_window, static_cast<int>(width * _frameZoomFactor),
                      static_cast<int>(height * _frameZoomFactor));
}

void GLViewImpl::getViewport(int* x, int* y, int* w, int* h) const {
  GLFWwindow* window = getWindow();
  int fbw = 0, fbh = 0;
  if (window) glfwGetFramebufferSize(window, &fbw, &fbh);
  if (_host) {
    int rx = 0, ry = 0, rw = 0, rh = 0;
    _host->GetViewRect(&rx, &ry, &rw, &rh);
    // Window pixels with a top-left origin to GL's bottom-left origin; a
    // scaled framebuffer scales the rectangle with it.
    int ww = 0, wh = 0;
    glfwGetWindowSize(window, &ww, &wh);
    // An 800x600 window with a 1600x1200 framebuffer gives factors of 2: the rectangle (100, 50,
    // 400, 300) becomes x 200, width 800, height 600, and y is 1200 - 100 - 600 = 500.
    double sx = ww > 0 ? static_cast<double>(fbw) / ww : 1.0;
    double sy = wh > 0 ? static_cast<double>(fbh) / wh : 1.0;
    *x = static_cast<int>(rx * sx);
    *w = static_cast<int>(rw * sx);
    *h = static_cast<int>(rh * sy);
    *y = fbh - static_cast<int>(ry * sy) - *h;
  } else {
    *x = 0;
    *y = 0;
    *w = fbw;
    *h = fbh;
  }
}

bool GLViewImpl::beginFrame() {
  GLFWwindow* window = getWindow();
  if (!window) return false;
  if (_host) _host->BeginFrame();
  // This comes after the host's BeginFrame(), so the GL calls below reach this window whichever
  // context the host left current.
  glfwMakeContextCurrent(window);
  int x, y, w, h;
  getViewport(&x, &y, &w, &h);
  if (w <= 0 || h <= 0) {
    // The host's BeginFrame() has already run and is matched here, so a caller that gets false
    // must not call endFrame() as well.
    if (_host) _host->EndFrame();
    return false;
  }
  glViewport(x, y, w, h);
  // glClear() ignores the viewport but obeys the scissor, so without this a clear of the scene
  // would also wipe what the host painted around the view.
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, w, h);
  return true;
}

void GLViewImpl::endFrame() {
  glDisable(GL_SCISSOR_TEST);
  if (_host)
    _host->EndFrame();
  else
    swapBuffers();
}

}  // namespace cocos2d
