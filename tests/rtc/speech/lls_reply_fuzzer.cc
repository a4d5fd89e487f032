// The read-aloud service's replies: length-prefixed JSON, read as the client reads them, in
// pieces as they arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovel_rtc/speech/LlsRecognizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> received;
  // The first byte chooses where the bytes are split into two messages.
  size_t split = size ? data[0] % (size + 1) : 0;
  for (size_t part = 0; part < 2; ++part) {
    size_t from = part ? split : 0, to = part ? size : split;
    received.insert(received.end(), data + from, data + to);
    int kind = 0;
    std::string text;
    if (tovel_rtc::ParseLlsReply(received, &kind, &text) == tovel_rtc::LlsReply::kComplete) break;
  }
  return 0;
}
