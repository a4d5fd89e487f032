// Reads page texts as the Chromium back end's prompt and binding channels do, then hands the call to
// the bridge functions of a context, as the renderer side would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "include/cef_v8.h"
#include "src/shim.h"
#include "tovel_cef/tl_cef_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The binding's payloads (a long call text, a title) and the prompt that names a text.
  std::string id, long_text, title;
  cef_internal::ShimTakeId(text);
  cef_internal::DecodeShimTitle(text, &title);
  if (cef_internal::DecodeShimLongCall(text, &id, &long_text)) text = long_text;
  cef_internal::ShimCall call;
  std::string error;
  auto make_function = [](int64_t) {
    return CefV8Value::CreatePageFunction([](const CefV8ValueList&) { return CefV8Value::CreateUndefined(); });
  };
  if (!cef_internal::DecodeShimCall(text, make_function, &call, &error)) return 0;
  // Every decoded value goes through the page-to-message rule and back to the page form.
  CefRefPtr<CefListValue> list = CefListValue::Create();
  for (size_t i = 0; i < call.args.size(); ++i) tovel_cef::TLCefApp::PageValueToList(call.args[i], *list, i);
  for (size_t i = 0; i < list->GetSize(); ++i) {
    CefRefPtr<CefV8Value> v = tovel_cef::TLCefApp::ListEntryToPageValue(*list, i);
    cef_internal::EncodeShimValue(v);
  }
  cef_internal::ShimResult(call.args.empty() ? nullptr : call.args[0]);
  return 0;
}
