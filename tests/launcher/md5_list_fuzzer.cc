// md5.json content: any bytes parse or fail cleanly; listed names that leave the folder are
// told apart by the entry name check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "install_check.h"
#include "zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<launcher::Md5Entry> entries;
  if (launcher::ParseMd5List(std::string(reinterpret_cast<const char*>(data), size), &entries))
    for (const launcher::Md5Entry& e : entries) launcher::IsSafeEntryName(e.file);
  return 0;
}
