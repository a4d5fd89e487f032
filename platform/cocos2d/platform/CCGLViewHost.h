// The window that hosts the engine's view inside one of its own rectangles.
// The native window layer owns every OS window; the engine only draws into
// the rectangle its host gives it, between the host's BeginFrame and EndFrame.
#pragma once

struct GLFWwindow;

namespace cocos2d {

class GLViewHost {            // implemented by the window that hosts the engine view (CocosWnd)
 public:
  virtual ~GLViewHost() = default;
  virtual GLFWwindow* GetGLFWWindow() = 0;       // context made current by the GL view before drawing
  virtual void GetViewRect(int* x, int* y, int* w, int* h) = 0;  // in window pixels, top-left origin
  virtual void BeginFrame() = 0;                 // host paints its own content (controls) first
  virtual void EndFrame() = 0;                   // host swaps buffers
  // The host has something new to show although the scene did not change.
  virtual bool NeedsFrame() { return true; }
  // With the scene unchanged: shows the host's news (over the last frame, which
  // the back buffer still holds) and presents; false when a whole frame is needed.
  virtual bool PresentHostOnly() { return false; }
};

}  // namespace cocos2d
