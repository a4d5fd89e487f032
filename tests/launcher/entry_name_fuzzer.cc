// Archive entry names: an accepted name never reaches outside the folder it is unpacked in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_util.h"
#include "zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (!launcher::IsSafeEntryName(name)) return 0;
  if (name[0] == '/' || name[0] == '\\') __builtin_trap();
  for (const std::string& seg : launcher::SplitByChars(name, "/\\"))
    if (seg == ".." || seg == "." || seg.find(':') != std::string::npos) __builtin_trap();
  return 0;
}
