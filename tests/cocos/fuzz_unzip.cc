// Archives as the unzip worker meets them: the input is written as a ZIP file
// and unzipped into a fresh folder; whatever the entries say, nothing may
// appear beside that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tovel_cocos/resources_update.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;

void RemoveRoot() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    std::string templ = (fs::temp_directory_path() / "unzip_fuzz_XXXXXX").string();
    if (!mkdtemp(templ.data())) abort();
    g_root = templ;
    atexit(RemoveRoot);
  }
  const std::string& root = g_root;
  std::string zip = root + "/input.zip";
  std::string out = root + "/out/";
  {
    std::ofstream file(zip, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(out);
  int code = tovel_cocos::UnzipArchive(zip, out);
  if (code > 0 || code < -8) abort();
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (name != "input.zip" && name != "out") {
      fprintf(stderr, "unzip wrote outside its destination: %s\n", name.c_str());
      abort();
    }
  }
  std::error_code ec;
  fs::remove_all(out, ec);  // links inside are removed, never followed
  return 0;
}
