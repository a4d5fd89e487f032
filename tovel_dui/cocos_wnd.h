// The control of class "Cocos" that carries the engine's drawing surface inside the
// main window. The engine's view is drawn into this control's rectangle of the main
// window (the control is the view's GLViewHost): each frame the window's controls
// are put where the back buffer lacks them (only what changed, when the buffer's age
// is known), then the engine draws with viewport and scissor on the rectangle, then
// the buffers are swapped. A frame is asked for only when the scene, the controls or
// the overlay changed; with the view hidden and the controls unchanged a frame draws
// and swaps nothing.
#pragma once

#include <memory>
#include <vector>

#include "platform/CCGLViewHost.h"
#include "tovel_dui/wnd_ui.h"

namespace tovel_dui {

class CocosWnd : public CWndUI, public cocos2d::GLViewHost {
 public:
  CocosWnd();
  ~CocosWnd() override;

  std::string GetClass() const override { return "Cocos"; }

  // The process-wide engine-view control (set by the main window's control factory).
  static CocosWnd* Instance();
  static void SetInstance(CocosWnd* control);

  // Makes the director's GL view inside this control once per process; later calls
  // see the existing view and do nothing. Always true.
  bool CreateGLView();
  // The host side of CreateGLView: the window stops painting itself and leaves the
  // frames to the engine.
  void BeginHosting();
  bool IsHosting() const { return hosting_; }

  // What is drawn over the engine's view at the end of each frame, in the main window's
  // pixels (the video windows); owned by the control from SetOverlay on.
  class Overlay {
   public:
    virtual ~Overlay() = default;
    // `changed_only`: what did not change since the last frame is on screen already.
    // Returns the parts of the window it drew.
    virtual std::vector<DuiLib::RECT> DrawOver(const DuiLib::RECT& view, bool changed_only) = 0;
    // Whether DrawOver would show something new over `view`.
    virtual bool NeedsDraw(const DuiLib::RECT& view) const = 0;
    // Whether DrawOver over the last frame shows all of it (nothing moved or went away).
    virtual bool CanDrawOverLastFrame(const DuiLib::RECT& view) const = 0;
  };
  void SetOverlay(std::unique_ptr<Overlay> overlay) { overlay_ = std::move(overlay); }
  Overlay* GetOverlay() const { return overlay_.get(); }

  // Mouse presses, moves while pressed and releases reach the engine as touches.
  void DoEvent(DuiLib::TEventUI& event) override;

  // Resizes the engine's frame to the control and tells the application.
  void SetPos(DuiLib::RECT rc, bool need_invalidate = true) override;

  // cocos2d::GLViewHost
  GLFWwindow* GetGLFWWindow() override;
  void GetViewRect(int* x, int* y, int* w, int* h) override;
  void BeginFrame() override;
  void EndFrame() override;
  bool NeedsFrame() override;
  bool PresentHostOnly() override;

  // Window messages that only tell the overlay of news (a video window's new picture):
  // they change nothing the engine draws. Main thread.
  static void NoteOverlayMessage();
  static int OverlayMessages();

 private:
  bool hosting_ = false;
  DuiLib::HWND host_window_ = nullptr;
  // Of the frame being drawn.
  bool view_shown_ = false;
  bool controls_drawn_ = false;
  std::unique_ptr<Overlay> overlay_;
};

}  // namespace tovel_dui
