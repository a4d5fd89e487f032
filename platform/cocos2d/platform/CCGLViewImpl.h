// GL view on GLFW: either a window of its own (create, createWithRect) or a
// rectangle of a window that the native window layer owns (createWithHost).
#pragma once

#include "platform/CCGLView.h"
#include "platform/CCGLViewHost.h"

struct GLFWwindow;

namespace cocos2d {

class GLViewImpl : public GLView {
 public:
  static GLViewImpl* create(const std::string& viewName);
  static GLViewImpl* createWithRect(const std::string& viewName, Rect rect, float frameZoomFactor = 1.0f,
                                    bool resizable = false);
  static GLViewImpl* createWithHost(const std::string& viewName, GLViewHost* host);

  void end() override;
  bool isOpenGLReady() override;
  void swapBuffers() override;
  bool windowShouldClose() override;
  void pollEvents() override;
  bool beginFrame() override;
  void endFrame() override;
  void setFrameSize(float width, float height) override;
  bool needsFrame() override;
  bool presentWithoutScene() override;

  // The GLFW window drawn on (the host's window for a hosted view).
  GLFWwindow* getWindow() const;
  GLViewHost* getHost() const { return _host; }
  bool isHosted() const { return _host != nullptr; }
  // The view's rectangle in its window's framebuffer, origin bottom left.
  void getViewport(int* x, int* y, int* w, int* h) const;

  // Initialises GLFW once per process; false without a display.
  static bool ensureGlfw();

  // Mouse in window coordinates (top-left origin): 0 press, 1 move, 2 release.
  // The own window's left button calls it; a host may forward its mouse too.
  void handleMouse(int phase, double windowX, double windowY);

 protected:
  GLViewImpl() = default;
  ~GLViewImpl() override;
  bool initWithRect(const std::string& viewName, Rect rect, float frameZoomFactor, bool resizable);
  bool initWithHost(const std::string& viewName, GLViewHost* host);

 private:
  static void onMouseButton(GLFWwindow* window, int button, int action, int mods);
  static void onCursorPos(GLFWwindow* window, double x, double y);
  static void onRefresh(GLFWwindow* window);

  GLFWwindow* _window = nullptr;  // own window; null when hosted
  bool _mouseDown = false;
  GLViewHost* _host = nullptr;
  float _frameZoomFactor = 1.0f;
};

}  // namespace cocos2d
