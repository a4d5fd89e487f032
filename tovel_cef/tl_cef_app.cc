/*
 * Sets the Chromium switches and, in the renderer, gives allowed pages three functions that turn
 * script calls into process messages. A call takes a number from one shared counter, sends it to
 * the browser process with a flat list (name first, then arguments), and returns the number to the
 * page. The answer comes back as number, code and value, and the number finds the stored page
 * functions again. Events are matched by message name and browser instead, and their registrations
 * stay after delivery. Both tables hold V8 objects, so their entries must go when the context they
 * belong to is released.
 */
#include "tl_cef_app.h"

#include "bridge_origins.h"
#include "include/base/cef_logging.h"

namespace tovel_cef {

namespace {
// Also the name of the process message that carries both TLInvoke and TLCall requests, and of the
// message that brings their answers back.
const char kInvoke[] = "TLInvoke";
const char kCall[] = "TLCall";
const char kRegister[] = "TLRegisterCallback";
// Raised for an unknown function name, and also when a call has the wrong number or types of
// arguments.
const char kNotImplemented[] = "not implement function";

// A member that is there at all, whatever its value (undefined included).
bool HasMember(CefRefPtr<CefV8Value> object, const char* name) { return object->HasValue(name); }
}  // namespace

TLCefApp::TLCefApp() = default;

// The process type is ignored, so the switches do not depend on which process is being started.
void TLCefApp::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> command_line) {
  command_line->AppendSwitch("allow-running-insecure-content");
  command_line->AppendSwitch("enable-media-stream");
  command_line->AppendSwitch("disable-pdf-extension");
  command_line->AppendSwitch("touch-events");
  // This value is passed on to V8, which then takes time zone data from the system instead of from
  // ICU.
  command_line->AppendSwitchWithValue("js-flags", "--no-icu-timezone-data");
}

void TLCefApp::OnWebKitInitialized() { router_ = CefMessageRouterRendererSide::Create(CefMessageRouterConfig()); }

void TLCefApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context) {
  // The frame may be null; the address is then empty and the decision is left to IsBridgeFrame.
  std::string url = frame ? frame->GetURL().ToString() : std::string();
  // Pages of other origins get nothing of the program: no bridge, no queries.
  if (!IsBridgeFrame(frame, url)) {
    LOG(INFO) << "no page bridge for " << url;
    return;
  }
  if (router_) router_->OnContextCreated(browser, frame, context);
  CefRefPtr<CefV8Value> global = context->GetGlobal();
  // One handler object serves the three functions, and Execute tells them apart by name. Read-only
  // keeps page script from replacing them by assignment.
  for (const char* name : {kInvoke, kCall, kRegister})
    global->SetValue(name, CefV8Value::CreateFunction(name, this), V8_PROPERTY_ATTRIBUTE_READONLY);
}

void TLCefApp::OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {
  if (router_) router_->OnContextReleased(browser, frame, context);
  // Entries of other contexts stay, since one object serves the frames and browsers of this
  // process. Erasing returns the next iterator, so the loop advances by hand only when it keeps an
  // entry.
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    if (it->second.context->IsSame(context))
      it = callbacks_.erase(it);
    else
      ++it;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.context->IsSame(context))
      it = pending_.erase(it);
    else
      ++it;
  }
}

// Returning true tells CEF that the call was handled; a text left in the exception is then thrown
// in the page. That is why the error paths return true as well.
bool TLCefApp::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) {
  const std::string& n = name.ToString();
  if (n == kInvoke) return Invoke(arguments, retval, exception);
  if (n == kCall) return Call(arguments, retval, exception);
  if (n == kRegister) return Register(arguments, exception);
  exception = kNotImplemented;
  return true;
}

bool TLCefApp::Invoke(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception) {
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  if (!context || arguments.size() != 1 || !arguments[0] || !arguments[0]->IsObject()) {
    exception = kNotImplemented;
    return true;
  }
  CefRefPtr<CefV8Value> request = arguments[0];
  // A missing member reads as undefined, so leaving out args fails the array check below in the
  // same way as a wrong type.
  CefRefPtr<CefV8Value> args = request->GetValue("args");
  if (!args->IsArray()) {
    exception = "Invalid arguments; object member args must have type array";
    return true;
  }
  CefRefPtr<CefV8Value> name = request->GetValue("name");
  if (!name->IsString()) {
    exception = "Invalid arguments; object member name is required and must have type string";
    return true;
  }
  CefRefPtr<CefV8Value> on_success, on_failure;
  // Both functions are optional, but a member that is present must be a function: {onSuccess:
  // undefined} raises the exception, while leaving onSuccess out does not. The third letter, S or
  // F, picks the variable to fill.
  for (const char* member : {"onSuccess", "onFailure"}) {
    if (!HasMember(request, member)) continue;
    CefRefPtr<CefV8Value> f = request->GetValue(member);
    if (!f->IsFunction()) {
      exception = std::string("Invalid arguments; object member '") + member + "' must have type function";
      return true;
    }
    (member[2] == 'S' ? on_success : on_failure) = f;
  }
  int id = ++request_counter_;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kInvoke);
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetString(0, name->GetStringValue());
  int length = args->GetArrayLength();
  for (int i = 0; i < length; ++i) {
    // The slot is made null first because conversion may write nothing, as for an object or an
    // empty array. Positions therefore hold: args [5, {}, 7] travels as name, 5, null, 7.
    list->SetNull(static_cast<size_t>(i) + 1);
    PageValueToList(args->GetValue(i), *list, static_cast<size_t>(i) + 1);
  }
  message->GetArgumentList()->SetInt(0, id);
  message->GetArgumentList()->SetList(1, list);
  retval = CefV8Value::CreateInt(id);
  // Stored even when neither function was given; the answer then just removes the entry.
  pending_[id] = PendingRequest{context, on_success, on_failure};
  context->GetFrame()->SendProcessMessage(PID_BROWSER, message);
  return true;
}

// Takes the name and arguments directly instead of a request object, and needs at least one
// argument after the name. The message has the same layout as that of Invoke.
bool TLCefApp::Call(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception) {
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  if (!context || arguments.size() < 2 || !arguments[0] || !arguments[0]->IsString()) {
    exception = kNotImplemented;
    return true;
  }
  int id = ++request_counter_;
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetSize(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) list->SetNull(i);
  // Unlike Invoke, values that do not convert are skipped and later ones move up, leaving nulls at
  // the end. TLCall("f", undefined, 7, fn) travels as "f", 7, null, null. An empty array counts as
  // converted, so it keeps its place as a null.
  size_t next = 0;
  for (const CefRefPtr<CefV8Value>& a : arguments)
    if (a && PageValueToList(a, *list, next)) ++next;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kInvoke);
  message->GetArgumentList()->SetInt(0, id);
  message->GetArgumentList()->SetList(1, list);
  const CefRefPtr<CefV8Value>& last = arguments.back();
  // The function goes in the failure slot with no success function, which makes DeliverReply call
  // it for either outcome, with the code first. Without a trailing function nothing is stored and
  // the answer is dropped.
  if (last && last->IsFunction()) pending_[id] = PendingRequest{context, nullptr, last};
  retval = CefV8Value::CreateInt(id);
  context->GetFrame()->SendProcessMessage(PID_BROWSER, message);
  return true;
}

bool TLCefApp::Register(const CefV8ValueList& arguments, CefString& exception) {
  CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
  if (!context || arguments.size() != 2 || !arguments[0] || !arguments[0]->IsString() || !arguments[1] ||
      !arguments[1]->IsFunction()) {
    exception = kNotImplemented;
    return true;
  }
  CefRefPtr<CefBrowser> browser = context->GetBrowser();
  // The key is event name and browser, so a later registration for the same pair replaces the
  // earlier one, even from another frame of that browser.
  callbacks_[{arguments[0]->GetStringValue().ToString(), browser ? browser->GetIdentifier() : 0}] =
      CallbackRegistration{context, arguments[1]};
  return true;
}

// A message may pass through all three receivers. The result is the router's alone, so false can
// be returned for a message that was delivered here as an answer or event.
bool TLCefApp::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefProcessId source_process, CefRefPtr<CefProcessMessage> message) {
  if (!message) return false;
  if (message->GetName().ToString() == kInvoke) DeliverReply(message);
  if (!callbacks_.empty()) DeliverEvent(browser, message);
  return router_ ? router_->OnProcessMessageReceived(browser, frame, source_process, message) : false;
}

void TLCefApp::DeliverReply(CefRefPtr<CefProcessMessage> message) {
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  auto it = pending_.find(args->GetInt(0));
  if (it == pending_.end()) return;
  // Copied and removed before any page code runs, because that code may issue new requests and
  // change the table.
  PendingRequest request = it->second;
  pending_.erase(it);
  if (!request.context->IsValid()) return;
  int code = args->GetInt(1);
  CefRefPtr<CefV8Value> value = ListEntryToPageValue(*args, 2);
  if (!value) value = CefV8Value::CreateUndefined();
  request.context->Enter();
  if (code != 0) {
    if (request.on_failure) request.on_failure->ExecuteFunction(nullptr, {CefV8Value::CreateInt(code), value});
  } else if (request.on_success) {
    request.on_success->ExecuteFunction(nullptr, {value});
  } else if (request.on_failure) {
    // Success without a success function, as for TLCall: the function gets code 0 and the value.
    request.on_failure->ExecuteFunction(nullptr, {CefV8Value::CreateInt(0), value});
  }
  request.context->Exit();
}

void TLCefApp::DeliverEvent(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message) {
  auto it = callbacks_.find({message->GetName().ToString(), browser ? browser->GetIdentifier() : 0});
  if (it == callbacks_.end()) return;
  // A copy keeps the context and function alive if the called function registers a replacement for
  // itself.
  CallbackRegistration reg = it->second;
  if (!reg.context->IsValid()) return;
  // Entered before the values are converted, because a V8 array can only be created inside a
  // context.
  reg.context->Enter();
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  CefV8ValueList values;
  for (size_t i = 0; i < args->GetSize(); ++i) {
    CefRefPtr<CefV8Value> v = ListEntryToPageValue(*args, i);
    values.push_back(v ? v : CefV8Value::CreateUndefined());
  }
  reg.function->ExecuteFunction(nullptr, values);
  reg.context->Exit();
}

// On false, and for an empty array, the slot is left untouched; the callers here fill it with null
// beforehand.
bool TLCefApp::PageValueToList(CefRefPtr<CefV8Value> value, CefListValue& list, size_t index, int depth) {
  if (!value) return false;
  if (value->IsBool()) return list.SetBool(index, value->GetBoolValue());
  // Dates travel as whole seconds since 1970: 1500 ms becomes 1.0, and the other side sees a plain
  // number.
  if (value->IsDate()) return list.SetDouble(index, static_cast<double>(value->GetDateValue().GetTimeT()));
  if (value->IsInt()) return list.SetInt(index, value->GetIntValue());
  if (value->IsDouble()) return list.SetDouble(index, value->GetDoubleValue());
  if (value->IsString()) return list.SetString(index, value->GetStringValue());
  if (value->IsArray()) {
    int length = value->GetArrayLength();
    if (length == 0) return true;
    // Depth starts at 0 for an outermost array, so a non-empty array at depth 31 is refused and
    // its slot stays null. This also ends the recursion for an array that contains itself.
    if (depth + 1 >= kMaxValueDepth) {
      LOG(WARNING) << "page value nested deeper than " << kMaxValueDepth << " levels; passed as null";
      return false;
    }
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    inner->SetSize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
      inner->SetNull(static_cast<size_t>(i));
      PageValueToList(value->GetValue(i), *inner, static_cast<size_t>(i), depth + 1);
    }
    return list.SetList(index, inner);
  }
  return false;
}

// A null result means no page form, and the callers turn it into undefined; a null entry, by
// contrast, becomes a real null.
CefRefPtr<CefV8Value> TLCefApp::ListEntryToPageValue(const CefListValue& list, size_t index, int depth) {
  switch (list.GetType(index)) {
    case VTYPE_NULL:
      return CefV8Value::CreateNull();
    case VTYPE_BOOL:
      return CefV8Value::CreateBool(list.GetBool(index));
    case VTYPE_INT:
      return CefV8Value::CreateInt(list.GetInt(index));
    case VTYPE_DOUBLE:
      return CefV8Value::CreateDouble(list.GetDouble(index));
    case VTYPE_STRING:
      return CefV8Value::CreateString(list.GetString(index));
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> inner = list.GetList(index);
      // An empty list has no page form either, so it reaches the page as undefined, not as an
      // empty array.
      if (!inner || inner->GetSize() == 0 || depth + 1 >= kMaxValueDepth) return nullptr;
      CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(inner->GetSize()));
      for (size_t i = 0; i < inner->GetSize(); ++i) {
        CefRefPtr<CefV8Value> v = ListEntryToPageValue(*inner, i, depth + 1);
        array->SetValue(static_cast<int>(i), v ? v : CefV8Value::CreateUndefined());
      }
      return array;
    }
    default:
      return nullptr;
  }
}

}  // namespace tovel_cef
