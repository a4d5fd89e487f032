// Update archives as downloaded: any bytes as the archive file, listed and unpacked into a fresh
// folder. Whatever the archive holds, nothing may land outside that folder, and a refused
// archive leaves nothing behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zip_archive.h"

namespace fs = std::filesystem;

namespace {

// A plain array: the folder is removed at exit, after static strings may already be gone.
char g_work_folder[] = "/tmp/update-archive-fuzz-XXXXXX";

const char* WorkFolder() {
  static const bool made = [] {
    if (!mkdtemp(g_work_folder)) abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_work_folder, ec);
    });
    return true;
  }();
  (void)made;
  return g_work_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string work = WorkFolder();
  const std::string archive = work + "/update.zip";
  const std::string out = work + "/unpacked";
  if (FILE* f = fopen(archive.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  } else {
    abort();
  }

  std::vector<std::string> names;
  launcher::ZipArchive::ListEntries(archive, &names);
  std::string error;
  const int entries = launcher::ZipArchive::UnpackAll(archive, out, &error);
  if (entries < 0 && fs::exists(fs::symlink_status(out))) __builtin_trap();  // a refusal leaves nothing

  // Only the archive and the unpack folder may be in the work folder.
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name != "update.zip" && name != "unpacked") __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return 0;
}
