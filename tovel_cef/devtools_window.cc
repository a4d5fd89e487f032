/*
 * Opens, raises and destroys windows that show another browser's DevTools page. Show, CloseFor and
 * OnFinalMessage share a map keyed by the inspected browser's identifier: Show adds an entry,
 * CloseFor looks one up, and OnFinalMessage removes it. Each object is made with new in Show and,
 * once its window exists, frees itself in OnFinalMessage.
 */
#include "tovel_cef/devtools_window.h"

#include <map>

#include "tovel_cef/cef_handler.h"
#include "tovel_cef/cef_wnd.h"

namespace tovel_cef {

using namespace DuiLib;

namespace {

std::map<int, DevToolsWindow*> g_windows;  // inspected browser -> its DevTools window

}  // namespace

bool DevToolsWindow::Show(CefRefPtr<CefBrowser> inspected) {
  if (!inspected) return false;
  const int id = inspected->GetIdentifier();
  auto it = g_windows.find(id);
  if (it != g_windows.end()) {
    HWND hwnd = it->second->GetHWND();
    ::DuiLib::ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    Log(rtc::LS_INFO, "DevTools raised for browser " + std::to_string(id));
    return true;
  }
  std::string url = inspected->GetHost()->GetDevToolsUrl().ToString();
  if (url.empty()) {
    Log(rtc::LS_ERROR, "DevTools cannot be shown: the browser serves none ([App] DevTools is off or its port is unknown)");
    return false;
  }
  auto* window = new DevToolsWindow(id, url);
  constexpr DWORD kStyle = WS_POPUPWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME;
  if (!window->CreateDuiWindow(nullptr, "DevTools", kStyle, 0)) {
    Log(rtc::LS_ERROR, "the DevTools window cannot be created");
    delete window;
    return false;
  }
  // Registered only after creation succeeded, so a later Show or CloseFor finds a window handle in
  // the entry.
  g_windows[id] = window;
  // The sink below captures this handle rather than the object, which deletes itself when the
  // window goes.
  HWND hwnd = window->GetHWND();
  // The inspected page is gone: its DevTools go with it.
  CefHandler::GetInstance()->SetCloseSink(id, [hwnd] { ::DuiLib::PostMessage(hwnd, WM_CLOSE, 0, 0); });
  window->CenterWindow();
  ::DuiLib::ShowWindow(hwnd, SW_SHOWNORMAL);
  Log(rtc::LS_INFO, "DevTools shown for browser " + std::to_string(id));
  return true;
}

void DevToolsWindow::CloseFor(int inspected_id) {
  // At once: at the program's end no message loop is left to carry a request to close.
  auto it = g_windows.find(inspected_id);
  // Destroying the window runs OnFinalMessage, which erases this entry, so the iterator must not
  // be used afterwards.
  if (it != g_windows.end()) DestroyWindow(it->second->GetHWND());
}

CControlUI* DevToolsWindow::CreateControl(const std::string& class_name) {
  if (class_name != "Chrome") return nullptr;
  // Kept without ownership, so that OnFinalMessage can still ask it for the browser.
  page_ = new CefWnd(url_);
  return page_;
}

void DevToolsWindow::InitWindow() {
  if (CControlUI* page = FindControl("devtools")) page->SetFocus();
}

void DevToolsWindow::OnFinalMessage(HWND hwnd) {
  // Taken before the base call destroys the control; the reference keeps the browser alive until
  // the posted task has run.
  CefRefPtr<CefBrowser> browser = page_ ? page_->GetBrowser() : nullptr;
  WindowImplBase::OnFinalMessage(hwnd);  // the page's control goes here
  page_ = nullptr;
  // Its control leaves closing the browser to the client.
  if (browser) CefPostTask(TID_UI, [browser] { browser->GetHost()->CloseBrowser(true); });
  CefHandler::GetInstance()->SetCloseSink(inspected_id_, nullptr);
  auto it = g_windows.find(inspected_id_);
  if (it != g_windows.end() && it->second == this) g_windows.erase(it);
  Log(rtc::LS_INFO, "DevTools closed for browser " + std::to_string(inspected_id_));
  // Must stay last: the lines above still read members.
  delete this;
}

}  // namespace tovel_cef
