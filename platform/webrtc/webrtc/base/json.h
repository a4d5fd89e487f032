#ifndef WEBRTC_BASE_JSON_H_
#define WEBRTC_BASE_JSON_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace rtc {

// How a reader of outside JSON wants it read.
struct JsonReadOptions {
  // Nesting deeper than this is refused (the reader recurses per level).
  int max_depth = 200;
  // Settings files written by hand may carry comments...
  bool allow_comments = false;
  // ...which a file that is saved again keeps (attached to the values).
  bool keep_comments = false;
};

// The one way bytes from outside (files, network replies, pages, scripts) become a
// JSON value: bounded nesting, the reader's exceptions caught. On failure `out` is
// untouched, the reason goes to `error` (when given) and a warning naming `what` is
// logged; the program never stops over a document.
bool ParseJson(const char* data, size_t size, Json::Value* out, std::string* error, const char* what,
               const JsonReadOptions& options = JsonReadOptions());
inline bool ParseJson(const std::string& text, Json::Value* out, std::string* error, const char* what,
                      const JsonReadOptions& options = JsonReadOptions()) {
  return ParseJson(text.data(), text.size(), out, error, what, options);
}

}  // namespace rtc

#endif  // WEBRTC_BASE_JSON_H_
