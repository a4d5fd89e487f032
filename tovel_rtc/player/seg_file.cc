/*
 * Converts a segment list to one line of JSON and back. The writer flattens the map into one array
 * of start, end, start, end, and the parser pairs the numbers up again. Parsing fills a local
 * result and moves it out last, so a refused text leaves the caller's struct as it was.
 */
#include "tovel_rtc/player/seg_file.h"

#include <json/json.h>

#include <memory>

#include "webrtc/base/json.h"

namespace tovel_rtc {

std::string WriteSegFile(const SegFile& file) {
  Json::Value root(Json::objectValue);
  root["md5"] = file.md5;
  // Starts as null and becomes an array at the first append. Without segments the member is
  // written as null, which ParseSegFile takes as an empty list.
  Json::Value segs(Json::nullValue);
  for (const auto& [start, end] : file.segments) {
    segs.append(Json::Value(static_cast<Json::Int64>(start)));
    segs.append(Json::Value(static_cast<Json::Int64>(end)));
  }
  root["segs"] = segs;
  root["size"] = static_cast<Json::Int64>(file.size);
  root["url"] = file.url;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Written out explicitly: there is no text mode to add the CR.
  return Json::writeString(builder, root) + "\r\n";
}

bool ParseSegFile(const std::string& text, SegFile* out, std::string* why) {
  rtc::JsonReadOptions options;
  options.max_depth = 16;
  Json::Value root;
  std::string errors;
  if (!rtc::ParseJson(text, &root, &errors, "cache segment list", options)) {
    *why = "not JSON: " + errors.substr(0, 200);
    return false;
  }
  if (!root.isObject()) {
    *why = "not an object";
    return false;
  }
  // Indexing a missing member yields null: a missing url, md5 or size is refused below, a missing
  // segs means no segments.
  const Json::Value& url = root["url"];
  const Json::Value& md5 = root["md5"];
  const Json::Value& size = root["size"];
  const Json::Value& segs = root["segs"];
  if (!url.isString() || !md5.isString()) {
    *why = "url or md5 is not a string";
    return false;
  }
  if (!size.isIntegral() || !size.isInt64() || size.asInt64() < 0) {
    *why = "size is not a count of bytes";
    return false;
  }
  if (!segs.isNull() && !segs.isArray()) {
    *why = "segs is not an array";
    return false;
  }
  SegFile result;
  result.url = url.asString();
  result.md5 = md5.asString();
  result.size = size.asInt64();
  // Integer division leaves out an unpaired last number: 5 elements give 2 pairs.
  const Json::ArrayIndex pairs = segs.isArray() ? segs.size() / 2 : 0;
  for (Json::ArrayIndex i = 0; i < pairs; ++i) {
    const Json::Value& s = segs[2 * i];
    const Json::Value& e = segs[2 * i + 1];
    if (!s.isIntegral() || !e.isIntegral() || !s.isInt64() || !e.isInt64()) {
      *why = "segment bound is not an integer";
      return false;
    }
    const int64_t start = s.asInt64(), end = e.asInt64();
    if (start < 0 || end < start || end > result.size) {
      *why = "segment out of the content";
      return false;
    }
    // The map holds one range per start, so 0-10 followed by 0-20 is refused here.
    if (!result.segments.emplace(start, end).second) {
      *why = "segments overlap";
      return false;
    }
  }
  // The map iterates by rising start, so comparing neighbours is enough. 0-10 and 10-20 pass
  // because the end is exclusive; 0-10 and 5-20 fail, as 5 < 10.
  int64_t last_end = -1;
  for (const auto& [start, end] : result.segments) {
    if (start < last_end) {
      *why = "segments overlap";
      return false;
    }
    last_end = end;
  }
  *out = std::move(result);
  return true;
}

}  // namespace tovel_rtc
