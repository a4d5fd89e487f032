// Archives as the unzip worker meets them: the input is written as a ZIP file
// and unzipped into a fresh folder; whatever the entries say, nothing may
// appear outside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_dirs.h"
#include "tovel_cocos/resources_update.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cocos_test::TempDir folder;  // removed at exit
  const std::string& root = folder.path();
  if (root.empty()) abort();
  std::string zip = root + "/input.zip";
  // Two folders between the destination and the root catch entries that climb.
  std::string out = root + "/a/b/out/";
  {
    std::ofstream file(zip, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(out);
  int code = tovel_cocos::UnzipArchive(zip, out);
  if (code > 0 || code < -8) abort();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().string().substr(root.size());
    if (name == "/a/b/out") {
      it.disable_recursion_pending();
    } else if (name != "/input.zip" && name != "/a" && name != "/a/b") {
      fprintf(stderr, "unzip wrote outside its destination: %s\n", name.c_str());
      abort();
    }
  }
  std::error_code ec;
  fs::remove_all(out, ec);  // links inside are removed, never followed
  return 0;
}
