// Pages of the in-process back end: the program's tests play the page's part here.
#pragma once

#include <functional>
#include <string>

#include "include/cef_app.h"

namespace cef_in_process {

// Runs `script` on the renderer thread inside the frame's current script context and waits.
// false when the frame has no context.
bool RunScript(CefRefPtr<CefFrame> frame, const std::function<void(CefRefPtr<CefV8Context>)>& script);

struct CallResult {
  bool found = false;            // the global held a function of that name
  CefRefPtr<CefV8Value> value;   // its result (empty when it threw)
  std::string exception;         // the text it threw
};
// Calls window[name](args...) as the page would; `make_args` runs inside the context.
CallResult CallGlobal(CefRefPtr<CefFrame> frame, const std::string& name,
                      const std::function<CefV8ValueList()>& make_args);

// A sub-frame of `parent` showing `url` (its script context is made at once).
CefRefPtr<CefFrame> AddFrame(CefRefPtr<CefFrame> parent, const std::string& url);
void RemoveFrame(CefRefPtr<CefFrame> frame);

// What the page does on its own.
void Console(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const std::string& text,
             const std::string& source, int line);
void OpenPopup(CefRefPtr<CefFrame> frame, const std::string& url);
void Download(CefRefPtr<CefBrowser> browser, const std::string& url, const std::string& suggested_name);

// Loads of URLs that begin with `prefix` fail with that code and text.
void SetLoadFailure(const std::string& prefix, int code, const std::string& text);
void ClearLoadFailures();

// What the frame shows: the text served by the client's resource handler or given to
// LoadString, and its MIME type ("" for a URL the network would load).
std::string Document(CefRefPtr<CefFrame> frame);
std::string DocumentMime(CefRefPtr<CefFrame> frame);
double ZoomFactor(CefRefPtr<CefBrowser> browser);
int LoadCount(CefRefPtr<CefBrowser> browser);  // finished main-frame loads
// The path the client chose for the last download (empty before).
std::string DownloadPath(CefRefPtr<CefBrowser> browser);

// Waits until the UI and renderer threads have run what was queued so far (twice round).
void Flush();

}  // namespace cef_in_process
