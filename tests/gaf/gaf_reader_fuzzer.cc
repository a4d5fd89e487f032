// The animation file reader on arbitrary text, and what the runtime makes of
// what it accepts: the asset loaded from a file (with an atlas image for
// every atlas the file names), an object built and every frame shown, so that
// frame actions, go-to loops, events and sound events run too.
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "GAFAsset.h"
#include "GAFObject.h"
#include "GAFReader.h"
#include "base/CCConsole.h"
#include "base/CCRef.h"
#include "platform/CCFileUtils.h"

namespace {

// A 64x64 opaque PNG, and the folder the inputs are played from.
struct Playground {
  Playground() {
    char dirTemplate[] = "/tmp/gaf_fuzz_XXXXXX";
    folder = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    std::string pixels(64 * 64 * 4, '\x80');
    stbi_write_png_to_func(
        [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
        &png, 64, 64, 4, pixels.data(), 64 * 4);
    cocos2d::FileUtils::getInstance()->setSearchPaths({folder});
    cocos2d::FileUtils::getInstance()->setWritablePath(folder + "/writable/");
    cocos2d::setLogObserver([](const std::string&) {});
  }
  ~Playground() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static Playground& Get() {
    static Playground playground;
    return playground;
  }
  std::string folder, png;
};

void Write(const std::string& path, const char* data, size_t size) {
  std::error_code ec;  // names that clash with each other's folders just fail
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gaf::GAFReader reader;
  gaf::GAFFile file;
  if (!reader.read(reinterpret_cast<const char*>(data), size, "fuzz.gaf", &file)) return 0;
  for (const auto& t : file.timelines) {
    for (const auto& o : t.objects)
      if (o.type == gaf::GAFObjectType::kTimeline && !file.timelineById(o.ref)) __builtin_trap();
    for (const auto& s : t.sequences) (void)s.length();
  }
  for (const auto& s : file.sounds) (void)file.soundById(s.id);

  Playground& play = Playground::Get();
  Write(play.folder + "/in/fuzz.gaf", reinterpret_cast<const char*>(data), size);
  for (const auto& atlas : file.atlases) Write(play.folder + "/in/" + atlas.image, play.png.data(), play.png.size());
  gaf::GAFAsset* asset = gaf::GAFAsset::create("in/fuzz.gaf");
  if (asset) {
    gaf::GAFObject* object = asset->createObject();
    if (object) {
      uint32_t frames = std::min<uint32_t>(object->getTotalFrameCount(), 64);
      for (uint32_t f = 0; f < frames; ++f) object->setFrame(f);
      object->setLooped(true, true);
      object->start();
      for (int i = 0; i < 4; ++i) object->update(0.5f);
      (void)object->getBoundingBoxForCurrentFrame();
      object->stop();
    }
  }
  cocos2d::PoolManager::getInstance()->clear();
  std::error_code ec;
  std::filesystem::remove_all(play.folder + "/in", ec);
  return 0;
}
