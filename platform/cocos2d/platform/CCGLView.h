// The surface the director draws on: a frame size in pixels, the design size
// that scenes are laid out in, and the begin/end of each frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/CCRef.h"
#include "base/ccTypes.h"

namespace cocos2d {

enum class ResolutionPolicy { EXACT_FIT, NO_BORDER, SHOW_ALL, FIXED_HEIGHT, FIXED_WIDTH, UNKNOWN };

class Touch;

class GLView : public Ref {
 public:
  ~GLView() override;

  static void setGLContextAttrs(GLContextAttrs& attrs);
  static GLContextAttrs getGLContextAttrs();

  virtual void end() = 0;
  virtual bool isOpenGLReady() = 0;
  virtual void swapBuffers() = 0;
  virtual bool windowShouldClose() { return false; }
  virtual void pollEvents() {}
  // Whether the window around the view has something new to show even though
  // the scene did not change (its own controls, a desktop repaint).
  virtual bool needsFrame() { return false; }
  // Presents the window's news without drawing the (unchanged) scene; false when
  // it cannot, and a whole frame must be drawn.
  virtual bool presentWithoutScene() { return false; }

  // Makes the context current and sets viewport and scissor to the view;
  // returns false when there is nothing to draw on.
  virtual bool beginFrame() = 0;
  virtual void endFrame() = 0;

  virtual void setFrameSize(float width, float height);
  virtual Size getFrameSize() const { return _frameSize; }
  virtual void setDesignResolutionSize(float width, float height, ResolutionPolicy policy);
  Size getDesignResolutionSize() const { return _designSize; }
  Size getVisibleSize() const;

  // Touches (the mouse) at points of the view in frame pixels with the
  // origin at the top left; handed to the director's event dispatcher.
  void handleTouchesBegin(int num, const intptr_t ids[], const float xs[], const float ys[]);
  void handleTouchesMove(int num, const intptr_t ids[], const float xs[], const float ys[]);
  void handleTouchesEnd(int num, const intptr_t ids[], const float xs[], const float ys[]);
  void handleTouchesCancel(int num, const intptr_t ids[], const float xs[], const float ys[]);

  void setViewName(const std::string& name) { _viewName = name; }
  const std::string& getViewName() const { return _viewName; }

 protected:
  Size _frameSize;
  Size _designSize;
  ResolutionPolicy _policy = ResolutionPolicy::UNKNOWN;
  std::string _viewName;

 private:
  enum class TouchPhase { BEGAN, MOVED, ENDED, CANCELLED };
  void handleTouches(TouchPhase phase, int num, const intptr_t ids[], const float xs[], const float ys[]);
  std::map<intptr_t, Touch*> _touches;
};

}  // namespace cocos2d
