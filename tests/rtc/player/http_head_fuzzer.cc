// The response head parser of the HTTP range stream with every accessor the
// stream calls on a parsed head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovel_rtc/player/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovel_rtc::HttpHead head;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (tovel_rtc::ParseHttpHead(text, &head)) {
    int64_t a = 0, b = 0, c = 0;
    (void)head.ContentLength();
    (void)head.ContentRange(&a, &b, &c);
    (void)head.HasTransferCoding();
    (void)head.Field("content-md5");
  }
  return 0;
}
