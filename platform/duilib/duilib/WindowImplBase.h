// The window base the program's windows derive from: builds the layout on creation,
// routes messages to the hooks and gives the system buttons their default handling.
#pragma once

#include <string>

#include "duilib/UIBase.h"
#include "duilib/UIDlgBuilder.h"
#include "duilib/UIManager.h"

namespace DuiLib {

class WindowImplBase : public CWindowWnd,
                       public CNotifyPump,
                       public INotifyUI,
                       public IMessageFilterUI,
                       public IDialogBuilderCallback,
                       public IQueryControlText {
 public:
  WindowImplBase() = default;
  ~WindowImplBase() override = default;

  // Runs once the layout is built.
  virtual void InitWindow() {}
  void OnFinalMessage(HWND hwnd) override;
  // Default handling: "click" on "closebtn" (result IDOK), "minbtn", "maxbtn", "restorebtn".
  void Notify(TNotifyUI& msg) override;

  CControlUI* CreateControl(const std::string&) override { return nullptr; }
  std::string QueryControlText(const std::string&, const std::string&) override { return {}; }
  LRESULT MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;

  CPaintManagerUI& GetPaintManager() { return m_PaintManager; }
  CControlUI* FindControl(const std::string& name) const { return m_PaintManager.FindControl(name); }

 protected:
  virtual std::string GetSkinFolder() = 0;
  virtual std::string GetSkinFile() = 0;

  virtual LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  virtual LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  virtual LRESULT OnDestroy(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  virtual LRESULT OnSysCommand(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  virtual LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled);
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  virtual void OnClick(TNotifyUI& msg);

  CPaintManagerUI m_PaintManager;

 private:
  void SyncSysButtons();
};

}  // namespace DuiLib
