// The paint manager of one window: owns the built control tree, routes the window's
// mouse, keyboard, timer and paint messages to the controls and sends notifications
// to the window. Also holds the process-wide resource settings (skin folder and
// archive) and the style lists.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "duilib/UIControl.h"
#include "duilib/UIRender.h"
#include "duilib/UIWinApi.h"

namespace DuiLib {

struct TNotifyUI {
  std::string sType;
  std::string sVirtualWnd;
  CControlUI* pSender = nullptr;
  DWORD dwTimestamp = 0;
  POINT ptMouse;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
 public:
  virtual ~IMessageFilterUI() = default;
  virtual LRESULT MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) = 0;
};

class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  virtual CControlUI* CreateControl(const std::string& class_name) = 0;
};

class IQueryControlText {
 public:
  virtual ~IQueryControlText() = default;
  virtual std::string QueryControlText(const std::string& text, const std::string& type) = 0;
};

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  void Init(HWND hwnd);
  HWND GetPaintWindow() const { return hwnd_; }

  // Takes ownership of the tree.
  bool AttachDialog(CControlUI* root);
  CControlUI* GetRoot() const { return root_.get(); }
  // Deletes the control tree (window teardown).
  void ReleaseControls();
  CControlUI* FindControl(const std::string& name) const;
  CControlUI* FindControl(POINT pt) const;
  // A control is going away: forget every reference to it.
  void ReapObjects(CControlUI* control);

  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  void AddMessageFilter(IMessageFilterUI* filter);
  void RemoveMessageFilter(IMessageFilterUI* filter);
  void SendNotify(CControlUI* control, const std::string& type, WPARAM wparam = 0, LPARAM lparam = 0,
                  bool async = false);
  void SendNotify(TNotifyUI& msg, bool async = false);

  // Runs the window's message through filters and controls; true when handled.
  bool MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result);

  bool SetTimer(CControlUI* control, UINT id, UINT elapse_ms);
  bool KillTimer(CControlUI* control, UINT id);
  void KillTimers(CControlUI* control);

  // A control that lies over the others (an open drop-down list): hit first, painted last.
  void SetPopupControl(CControlUI* control) { popup_ = control; Invalidate(); }
  CControlUI* GetPopupControl() const { return popup_; }

  void SetFocus(CControlUI* control);
  CControlUI* GetFocus() const { return focus_; }

  SIZE GetInitSize() const { return init_size_; }
  void SetInitSize(int cx, int cy) { init_size_ = {cx, cy}; }
  RECT GetCaptionRect() const { return caption_; }
  void SetCaptionRect(const RECT& rc) { caption_ = rc; }
  SIZE GetMinInfo() const { return min_info_; }
  void SetMinInfo(int cx, int cy) { min_info_ = {cx, cy}; }

  // The whole window, or a part of it, must be painted again.
  void Invalidate();
  void Invalidate(const RECT& rc);
  void NeedUpdate() { need_layout_ = true; Invalidate(); }
  // Lays the controls out now when they asked for it (or the window changed
  // size), instead of at the next paint.
  void LayoutIfNeeded();
  // Lays out (when needed), paints the invalid part of the controls into the
  // window's canvas and puts into the current GL context's back buffer what that
  // buffer lacks: what changed since it was last drawn, or, when its age is not
  // known, everything outside `covered` (a rectangle that the caller draws over
  // itself, such as the engine's view; may be null). Returns false when nothing
  // had to be drawn.
  bool Render(const RECT* covered = nullptr);

  // Styles: the window's own list first, then the shared one.
  void AddStyle(const std::string& name, const std::string& attributes, bool shared);
  std::string GetStyle(const std::string& name) const;
  static void AddSharedStyle(const std::string& name, const std::string& attributes);
  static void RemoveAllSharedStyles();

  // Resources, set once at start-up.
  static void SetInstancePath(const std::string& folder);
  static std::string GetInstancePath();  // the program's folder, with '/'
  static void SetResourcePath(const std::string& folder);
  static std::string GetResourcePath();
  static void SetResourceZip(const std::string& zip, bool cached = false);
  static std::string GetResourceZip();  // full path, or empty
  // An archive held in memory (a skin built into the program), searched before the archive
  // file and the folder; null clears it.
  static void SetResourceZipData(std::shared_ptr<const std::string> data);
  static std::shared_ptr<const std::string> GetResourceZipData();
  // Reads a layout or other skin file by name: from the archive, else the folder.
  static bool LoadResourceFile(const std::string& name, std::string* data);
  // Whether the skin has that file, without logging its absence.
  static bool HasResourceFile(const std::string& name);

  // Localisation: every control whose name or tooltip is a key of the program's
  // texts gets the text when a layout is built. The shell installs the lookup.
  using TextLookup = std::function<bool(const std::string& key, std::string* text)>;
  static void SetTextLookup(TextLookup lookup);
  static bool LookupText(const std::string& key, std::string* text);

 private:
  void RouteMouse(UINT msg, POINT pt);

  HWND hwnd_ = nullptr;
  std::unique_ptr<CControlUI> root_;
  std::vector<INotifyUI*> notifiers_;
  std::vector<IMessageFilterUI*> filters_;
  CControlUI* hover_ = nullptr;
  CControlUI* pushed_ = nullptr;
  CControlUI* focus_ = nullptr;
  CControlUI* popup_ = nullptr;
  struct ControlTimer {
    CControlUI* control;
    UINT id;
    UINT_PTR window_timer;
  };
  std::vector<ControlTimer> timers_;
  UINT_PTR next_timer_ = 0x1000;
  SIZE init_size_;
  SIZE min_info_;
  RECT caption_;
  bool need_layout_ = true;
  CRenderCanvas canvas_;
  RECT invalid_;  // of the canvas, not painted yet
  // The canvas parts painted by the latest renders, newest first: a back buffer
  // drawn n renders ago lacks the first n - 1 of them.
  std::deque<RECT> painted_;
  std::map<std::string, std::string> styles_;
};

}  // namespace DuiLib
