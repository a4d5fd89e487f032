// The page side of the Chromium back end: a script run before any page script in every
// frame. It asks the program which page functions its frame has ("hello"), defines
// those, and turns each call into a synchronous request (or, where that cannot be made, a
// prompt()) whose text starts with a marker (long texts go ahead through a binding and the
// request names them); the answer
// is the call's result or the text of the exception to throw. Values cross as tagged JSON.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/cef_v8.h"

namespace cef_internal {

extern const char kShimMarker[];
// The binding that carries call texts longer than kShimPromptText (Chromium cuts a dialog's
// text at about ten thousand characters); the prompt then names the text by its id.
extern const char kShimBinding[];
constexpr size_t kShimPromptText = 4096;
// Calls go first as a synchronous POST of the same text to this address, which the program
// serves itself (DevTools Fetch); the prompt stays for pages where that request fails.
extern const char kShimCallUrl[];
// The script, with the marker in place.
std::string ShimScript();

struct ShimCall {
  std::string op;  // "hello" or "call"
  std::string function;
  CefV8ValueList args;
};

// Values nested deeper than this are refused; longer texts too.
constexpr int kShimMaxDepth = 32;
constexpr size_t kShimMaxText = 16u << 20;

// A prompt text that names a call text sent through the binding: its id, else "".
std::string ShimTakeId(const std::string& text);
// The binding's payload: the id and the call text; false when malformed.
bool DecodeShimLongCall(const std::string& payload, std::string* id, std::string* text);
// The binding's other payload: the top document's new title.
bool DecodeShimTitle(const std::string& payload, std::string* title);

// Reads one prompt text (without the marker). `make_function` turns a page function id
// into a value; false with `error` set for anything malformed.
bool DecodeShimCall(const std::string& text, const std::function<CefRefPtr<CefV8Value>(int64_t)>& make_function,
                    ShimCall* out, std::string* error);
// A value as the tagged JSON text the shim reads.
std::string EncodeShimValue(CefRefPtr<CefV8Value> value);
// Answers: the result of a call, an exception, or the function names of a frame.
std::string ShimResult(CefRefPtr<CefV8Value> value);
std::string ShimException(const std::string& text);
std::string ShimHello(const std::vector<std::string>& functions);

}  // namespace cef_internal
