/*
 * Parses a byte range into a JSON value with jsoncpp, turning parse errors and exceptions alike
 * into a false return, a logged warning and an error text. The result is built in a local value
 * and moved to the caller only after success.
 */
#include "webrtc/base/json.h"

#include <json/reader.h>

#include <exception>
#include <memory>

#include "webrtc/base/logging.h"

namespace rtc {

bool ParseJson(const char* data, size_t size, Json::Value* out, std::string* error, const char* what,
               const JsonReadOptions& options) {
  std::string errors;
  Json::Value value;
  bool ok = false;
  // Null with size 0 is let through and reaches the reader as an empty range.
  if (!data && size > 0) {
    errors = "no data";
  } else {
    try {
      Json::CharReaderBuilder builder;
      // Keeping comments implies accepting them, so keep_comments alone is enough.
      builder["allowComments"] = options.allow_comments || options.keep_comments;
      builder["collectComments"] = options.keep_comments;
      builder["stackLimit"] = options.max_depth > 0 ? options.max_depth : 1;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      ok = reader->parse(data, data + size, &value, &errors);
    } catch (const std::exception& e) {  // the reader throws past its nesting limit
      errors = e.what();
      ok = false;
    } catch (...) {
      errors = "unknown reader failure";
      ok = false;
    }
  }
  if (!ok) {
    // Bounds what a badly broken document can add to the log; the caller's error text is cut as
    // well.
    if (errors.size() > 300) errors.resize(300);
    LOG(LS_WARNING) << (what ? what : "JSON") << " is not readable JSON: " << errors;
    if (error) *error = errors;
    return false;
  }
  *out = std::move(value);
  if (error) error->clear();
  return true;
}

}  // namespace rtc
