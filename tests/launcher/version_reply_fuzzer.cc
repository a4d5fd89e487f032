// Version service replies: any bytes parse or fail cleanly, and what is read is usable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_util.h"
#include "update_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::VersionReply reply;
  if (launcher::ParseVersionReply(std::string(reinterpret_cast<const char*>(data), size), &reply)) {
    // The version is checked before it names a folder.
    if (launcher::IsValidVersion(reply.version) && reply.version.find('/') != std::string::npos) __builtin_trap();
    for (size_t i = 0; i < reply.urls.size(); ++i)
      for (size_t j = i + 1; j < reply.urls.size(); ++j)
        if (reply.urls[i] == reply.urls[j]) __builtin_trap();
  }
  return 0;
}
