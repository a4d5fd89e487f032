// Used only until the engine library is in the tree: the engine's view-host
// interface, as agreed with it.
#pragma once

struct GLFWwindow;

namespace cocos2d {

class GLViewHost {
 public:
  virtual ~GLViewHost() = default;
  virtual GLFWwindow* GetGLFWWindow() = 0;
  virtual void GetViewRect(int* x, int* y, int* w, int* h) = 0;
  virtual void BeginFrame() = 0;
  virtual void EndFrame() = 0;
};

}  // namespace cocos2d
