// Browsers of the Chromium back end, for measurements beside the page bridge.
#pragma once

#include <string>

#include "include/cef_browser.h"

namespace cef_chromium {

// Evaluates `expression` in the browser's main frame with a bare DevTools call and waits for
// the answer; false on error or time-out (and for browsers of the other back end).
bool Evaluate(CefRefPtr<CefBrowser> browser, const std::string& expression, std::string* value_json,
              int timeout_ms = 15000);

}  // namespace cef_chromium
