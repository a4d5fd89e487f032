// The streaming recogniser's text replies, read as the client reads each WebSocket message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovel_rtc/speech/TLRecognizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string result;
  tovel_rtc::ParseRecognizerReply(reinterpret_cast<const char*>(data), size, &result);
  return 0;
}
