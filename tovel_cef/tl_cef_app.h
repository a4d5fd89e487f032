// The application object of every browser process: the five Chromium switches and, on
// the renderer side, the page bridge (TLInvoke, TLCall, TLRegisterCallback) with its
// table of outstanding requests and registered event functions.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "include/cef_app.h"
#include "include/wrapper/cef_message_router.h"

namespace tovel_cef {

class TLCefApp : public CefApp,
                 public CefRenderProcessHandler,
                 public CefBrowserProcessHandler,
                 public CefV8Handler {
 public:
  // Lists nested deeper than this are refused when a page value is converted.
  static constexpr int kMaxValueDepth = 32;

  TLCefApp();

  // CefApp
  void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

  // CefRenderProcessHandler
  void OnWebKitInitialized() override;
  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override;
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override;
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

  // CefV8Handler: the three page functions.
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override;

  // Value rules between pages and process messages.
  // Rule P: true when `value` converted (an empty array converts and sets nothing).
  static bool PageValueToList(CefRefPtr<CefV8Value> value, CefListValue& list, size_t index, int depth = 0);
  // Rule V: empty for entries that have no page form.
  static CefRefPtr<CefV8Value> ListEntryToPageValue(const CefListValue& list, size_t index, int depth = 0);

 private:
  struct PendingRequest {
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> on_success;
    CefRefPtr<CefV8Value> on_failure;
  };
  struct CallbackRegistration {
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> function;
  };

  bool Invoke(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
  bool Call(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
  bool Register(const CefV8ValueList& arguments, CefString& exception);
  void DeliverReply(CefRefPtr<CefProcessMessage> message);
  void DeliverEvent(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message);

  int request_counter_ = 0;
  std::map<int, PendingRequest> pending_;
  std::map<std::pair<std::string, int>, CallbackRegistration> callbacks_;
  CefRefPtr<CefMessageRouterRendererSide> router_;
  IMPLEMENT_REFCOUNTING(TLCefApp);
};

}  // namespace tovel_cef
