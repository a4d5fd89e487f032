/*
 * Lets page script send string requests to native handlers and get the answers back through
 * callbacks. On the renderer side, V8Handler::Execute() files the callbacks in pending_ under a
 * new id and sends a query message; the browser side offers it to its handlers together with a
 * RouterCallback, whose answer travels back under the same message name and id. The renderer side
 * then finds the entry by that id and runs the matching callback. pending_ has no lock, so the
 * renderer-side methods must run on one thread; handlers_ and next_query_id_ are guarded by
 * mutex_.
 */
#include "include/wrapper/cef_message_router.h"

#include <atomic>

#include "include/base/cef_logging.h"

// Used in both directions with different arguments. A query carries the id, the request and the
// persistent flag at 0 to 2; an answer carries the id and a success flag at 0 and 1, then either
// the response at 2 or the error code at 2 and its message at 3.
const char CefMessageRouterRendererSide::kQueryMessage[] = "cefQueryMsg";
const char CefMessageRouterRendererSide::kCancelMessage[] = "cefQueryCancelMsg";

namespace {

// Answers one query once (a persistent query may answer many times).
class RouterCallback : public CefMessageRouterBrowserSide::Callback {
 public:
  RouterCallback(CefRefPtr<CefFrame> frame, int request_id, bool persistent)
      : frame_(std::move(frame)), request_id_(request_id), persistent_(persistent) {}
  void Success(const CefString& response) override {
    if (!Take()) return;
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(CefMessageRouterRendererSide::kQueryMessage);
    m->GetArgumentList()->SetInt(0, request_id_);
    m->GetArgumentList()->SetBool(1, true);
    m->GetArgumentList()->SetString(2, response);
    frame_->SendProcessMessage(PID_RENDERER, m);
  }
  void Failure(int error_code, const CefString& error_message) override {
    if (!Take()) return;
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(CefMessageRouterRendererSide::kQueryMessage);
    m->GetArgumentList()->SetInt(0, request_id_);
    m->GetArgumentList()->SetBool(1, false);
    m->GetArgumentList()->SetInt(2, error_code);
    m->GetArgumentList()->SetString(3, error_message);
    frame_->SendProcessMessage(PID_RENDERER, m);
  }

 private:
  // exchange() returns the old value: the first answer gets false and may be sent, a later one
  // gets true and is dropped. Being atomic, it lets just one through even if Success() and
  // Failure() are called on two threads at once. A persistent query skips the flag.
  bool Take() { return persistent_ || !answered_.exchange(true); }
  CefRefPtr<CefFrame> frame_;
  int request_id_;
  bool persistent_;
  std::atomic<bool> answered_{false};
  IMPLEMENT_REFCOUNTING(RouterCallback);
};

}  // namespace

CefRefPtr<CefMessageRouterBrowserSide> CefMessageRouterBrowserSide::Create(const CefMessageRouterConfig& config) {
  return new CefMessageRouterBrowserSide(config);
}

// Handlers are asked in list order, so first puts this one ahead of the others. A null or already
// listed handler is refused, which keeps a handler from being asked twice about one query.
bool CefMessageRouterBrowserSide::AddHandler(Handler* handler, bool first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler) return false;
  for (Handler* h : handlers_)
    if (h == handler) return false;
  if (first)
    handlers_.insert(handlers_.begin(), handler);
  else
    handlers_.push_back(handler);
  return true;
}

bool CefMessageRouterBrowserSide::RemoveHandler(Handler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (*it == handler) {
      handlers_.erase(it);
      return true;
    }
  }
  return false;
}

void CefMessageRouterBrowserSide::OnBeforeClose(CefRefPtr<CefBrowser>) {}
void CefMessageRouterBrowserSide::OnRenderProcessTerminated(CefRefPtr<CefBrowser>) {}

bool CefMessageRouterBrowserSide::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                           CefProcessId, CefRefPtr<CefProcessMessage> message) {
  if (!message || !frame) return false;
  const std::string name = message->GetName().ToString();
  if (name == CefMessageRouterRendererSide::kCancelMessage) return true;
  if (name != CefMessageRouterRendererSide::kQueryMessage) return false;
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  if (args->GetType(0) != VTYPE_INT || args->GetType(1) != VTYPE_STRING) {
    LOG(WARNING) << "malformed query message";
    return true;
  }
  bool persistent = args->GetBool(2);
  CefRefPtr<Callback> callback = new RouterCallback(frame, args->GetInt(0), persistent);
  // The list is copied so that OnQuery() runs without mutex_; a handler can then call AddHandler()
  // or RemoveHandler() from inside it without deadlock. Such a change takes effect from the next
  // query.
  std::vector<Handler*> handlers;
  int64_t query_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = handlers_;
    query_id = next_query_id_++;
  }
  for (Handler* h : handlers)
    if (h->OnQuery(browser, frame, query_id, args->GetString(1), persistent, callback)) return true;
  // Nobody took the query, so the page's onFailure gets -1 and "Unhandled". If a handler answered
  // a one-shot query and still returned false, Take() drops this second answer.
  callback->Failure(-1, "Unhandled");
  return true;
}

class CefMessageRouterRendererSide::V8Handler : public CefV8Handler {
 public:
  explicit V8Handler(CefMessageRouterRendererSide* router) : router_(router) {}
  // Serves both page functions and tells them apart by name. Returning true with exception set
  // makes V8 throw it in the calling script.
  bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override {
    CefRefPtr<CefV8Context> ctx = CefV8Context::GetCurrentContext();
    if (!ctx) return false;
    if (name == router_->config_.js_cancel_function) {
      if (arguments.size() != 1 || !arguments[0]->IsInt()) {
        exception = "Invalid arguments; expecting a single integer";
        return true;
      }
      int id = arguments[0]->GetIntValue();
      auto it = router_->pending_.find(id);
      // An id that belongs to another context is ignored, so one page cannot cancel the query of
      // another. With the entry gone, an answer already on its way finds nothing and is dropped.
      if (it != router_->pending_.end() && it->second.context->IsSame(ctx)) {
        router_->pending_.erase(it);
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(kCancelMessage);
        m->GetArgumentList()->SetInt(0, id);
        ctx->GetFrame()->SendProcessMessage(PID_BROWSER, m);
      }
      return true;
    }
    if (arguments.size() != 1 || !arguments[0]->IsObject() || arguments[0]->IsArray() || arguments[0]->IsFunction()) {
      exception = "Invalid arguments; expecting a single object";
      return true;
    }
    CefRefPtr<CefV8Value> req = arguments[0]->GetValue("request");
    if (!req->IsString()) {
      exception = "Invalid arguments; object member 'request' is required and must have type string";
      return true;
    }
    CefRefPtr<CefV8Value> ok = arguments[0]->GetValue("onSuccess");
    CefRefPtr<CefV8Value> fail = arguments[0]->GetValue("onFailure");
    // Both callbacks are optional: undefined passes and is stored as null, which the answer path
    // tests before calling.
    if ((!ok->IsUndefined() && !ok->IsFunction()) || (!fail->IsUndefined() && !fail->IsFunction())) {
      exception = "Invalid arguments; object members 'onSuccess' and 'onFailure' must have type function";
      return true;
    }
    bool persistent = arguments[0]->GetValue("persistent")->GetBoolValue();
    int id = router_->next_request_id_++;
    // Filed before the message is sent, so that the answer finds the entry however soon it comes.
    router_->pending_[id] = Pending{ctx, ok->IsFunction() ? ok : nullptr, fail->IsFunction() ? fail : nullptr,
                                    persistent};
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(kQueryMessage);
    m->GetArgumentList()->SetInt(0, id);
    m->GetArgumentList()->SetString(1, req->GetStringValue());
    m->GetArgumentList()->SetBool(2, persistent);
    ctx->GetFrame()->SendProcessMessage(PID_BROWSER, m);
    retval = CefV8Value::CreateInt(id);
    return true;
  }

 private:
  CefMessageRouterRendererSide* router_;  // the router owns the functions' handler and outlives the contexts
  IMPLEMENT_REFCOUNTING(V8Handler);
};

CefRefPtr<CefMessageRouterRendererSide> CefMessageRouterRendererSide::Create(const CefMessageRouterConfig& config) {
  return new CefMessageRouterRendererSide(config);
}

void CefMessageRouterRendererSide::OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                    CefRefPtr<CefV8Context> context) {
  CefRefPtr<CefV8Handler> handler = new V8Handler(this);
  CefRefPtr<CefV8Value> global = context->GetGlobal();
  // The attributes keep page script from overwriting, enumerating or deleting the function; the
  // cancel function below gets the same ones.
  global->SetValue(config_.js_query_function, CefV8Value::CreateFunction(config_.js_query_function, handler),
                   static_cast<cef_v8_propertyattribute_t>(V8_PROPERTY_ATTRIBUTE_READONLY |
                                                           V8_PROPERTY_ATTRIBUTE_DONTENUM |
                                                           V8_PROPERTY_ATTRIBUTE_DONTDELETE));
  global->SetValue(config_.js_cancel_function, CefV8Value::CreateFunction(config_.js_cancel_function, handler),
                   static_cast<cef_v8_propertyattribute_t>(V8_PROPERTY_ATTRIBUTE_READONLY |
                                                           V8_PROPERTY_ATTRIBUTE_DONTENUM |
                                                           V8_PROPERTY_ATTRIBUTE_DONTDELETE));
}

void CefMessageRouterRendererSide::OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                     CefRefPtr<CefV8Context> context) {
  // Drops the entries of the context that is going away, since they hold references to it and to
  // its functions; late answers then find nothing. erase() returns the next iterator, so the loop
  // advances by itself only when nothing was removed.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.context->IsSame(context))
      it = pending_.erase(it);
    else
      ++it;
  }
}

bool CefMessageRouterRendererSide::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefProcessId,
                                                            CefRefPtr<CefProcessMessage> message) {
  if (!message || message->GetName().ToString() != kQueryMessage) return false;
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  auto it = pending_.find(args->GetInt(0));
  if (it == pending_.end()) return true;
  // Copied before the callback runs, because page code may start or cancel queries from inside it
  // and so change pending_. A persistent entry stays in the map for further answers.
  Pending p = it->second;
  if (!p.persistent) pending_.erase(it);
  if (!p.context->IsValid()) return true;
  if (args->GetBool(1)) {
    if (p.on_success)
      p.on_success->ExecuteFunctionWithContext(p.context, nullptr,
                                               {CefV8Value::CreateString(args->GetString(2))});
  } else if (p.on_failure) {
    p.on_failure->ExecuteFunctionWithContext(
        p.context, nullptr, {CefV8Value::CreateInt(args->GetInt(2)), CefV8Value::CreateString(args->GetString(3))});
  }
  return true;
}
