// The page request dispatcher: request names to the program's services, and the
// message-router query handler.
#pragma once

#include <string>

#include "cef_handler.h"

namespace tovel_cef {

class TovelHandler : public FuncHandler {
 public:
  bool Handle(const CefString& name, CefRefPtr<CefListValue> args, CefRefPtr<FuncCallback> callback) override;
};

// The constant build identifier pages ask for.
extern const char kBuildNumberText[];

// Readers of request arguments (index 1 is the page's first argument).
std::string get_string_arg(const CefListValue& args, size_t index);
int get_int_arg(const CefListValue& args, size_t index);
bool get_bool_arg(const CefListValue& args, size_t index);
double get_double_arg(const CefListValue& args, size_t index);

// "[" + "'entry'" joined by "," + "]", with quote and backslash escaped.
std::string ListFilesText(const std::vector<std::string>& entries);

// Page events of room state: the delegate's in-room hook and the configuration observer.
void in_room_callback(int in_room);
void config_key_callback(const char* key, const char* value);

}  // namespace tovel_cef

namespace binding_test {

class Handler : public CefMessageRouterBrowserSide::Handler {
 public:
  bool OnQuery(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int64_t query_id, const CefString& request,
               bool persistent, CefRefPtr<CefMessageRouterBrowserSide::Callback> callback) override;
  void OnQueryCanceled(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int64_t) override {}
};

}  // namespace binding_test
