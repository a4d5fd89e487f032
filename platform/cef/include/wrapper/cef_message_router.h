// Query messages between page and program: the page calls cefQuery({request, onSuccess,
// onFailure}) and handlers in the browser process answer once through a callback.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "include/cef_app.h"

// Names of the two global functions a page uses to send and to cancel a query. Both router sides
// are created from such a config, so give them equal values.
struct CefMessageRouterConfig {
  std::string js_query_function = "cefQuery";
  std::string js_cancel_function = "cefQueryCancel";
};

class CefMessageRouterBrowserSide : public CefBaseRefCounted {
 public:
  // Reference counted, so a handler can keep it after OnQuery has returned and answer later.
  class Callback : public virtual CefBaseRefCounted {
   public:
    virtual void Success(const CefString& response) = 0;
    virtual void Failure(int error_code, const CefString& error_message) = 0;
  };

  // Handlers are plain objects without a reference count, unlike the callbacks passed to them.
  class Handler {
   public:
    virtual ~Handler() = default;
    // true when the handler takes the query and answers through the callback.
    virtual bool OnQuery(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int64_t query_id,
                         const CefString& request, bool persistent, CefRefPtr<Callback> callback) = 0;
    // Not pure, so a handler that keeps nothing per query can leave it out. The casts only silence
    // warnings about unused parameters.
    virtual void OnQueryCanceled(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int64_t query_id) {
      (void)browser, (void)frame, (void)query_id;
    }
  };

  static CefRefPtr<CefMessageRouterBrowserSide> Create(const CefMessageRouterConfig& config);

  bool AddHandler(Handler* handler, bool first);
  bool RemoveHandler(Handler* handler);
  void OnBeforeClose(CefRefPtr<CefBrowser> browser);
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser);
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefProcessId source_process, CefRefPtr<CefProcessMessage> message);

 private:
  // Private, so instances come from Create and are held through a CefRefPtr.
  explicit CefMessageRouterBrowserSide(CefMessageRouterConfig config) : config_(std::move(config)) {}
  CefMessageRouterConfig config_;
  std::mutex mutex_;
  // Raw pointers that do not keep their handlers alive: a handler has to stay in existence for as
  // long as it is listed here.
  std::vector<Handler*> handlers_;
  int64_t next_query_id_ = 1;
  IMPLEMENT_REFCOUNTING(CefMessageRouterBrowserSide);
};

class CefMessageRouterRendererSide : public CefBaseRefCounted {
 public:
  static CefRefPtr<CefMessageRouterRendererSide> Create(const CefMessageRouterConfig& config);

  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
  void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefProcessId source_process, CefRefPtr<CefProcessMessage> message);

  // Message names of the two directions (the browser side checks them too).
  static const char kQueryMessage[];
  static const char kCancelMessage[];

 private:
  class V8Handler;
  // What an unanswered query needs for its answer. The references keep the context and both page
  // functions alive while the entry is in the map.
  struct Pending {
    CefRefPtr<CefV8Context> context;
    CefRefPtr<CefV8Value> on_success, on_failure;
    bool persistent = false;
  };
  explicit CefMessageRouterRendererSide(CefMessageRouterConfig config) : config_(std::move(config)) {}
  CefMessageRouterConfig config_;
  int next_request_id_ = 1;
  // There is no mutex on this side, so touching the map from another thread would be a data race.
  std::map<int, Pending> pending_;  // renderer thread only
  IMPLEMENT_REFCOUNTING(CefMessageRouterRendererSide);
};
