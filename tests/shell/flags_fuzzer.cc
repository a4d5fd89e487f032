// Any command line (arguments separated by NUL bytes): parsing never crashes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client_mode.h"
#include "flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"tovel.shell"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ParseFlags(static_cast<int>(args.size()), argv.data());
  ClientTypeFromName(args.back().c_str());
  LaunchEventName(args.back());
  ResetClientModeForTest();  // string flags must not point into this input afterwards
  return 0;
}
