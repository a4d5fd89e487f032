/*
 * Loads an animation asset and makes the objects that play it. Both init methods fetch the .gaf
 * bytes, from disk or a ZIP entry, and end in load, which parses them, reads the atlas images and
 * keeps the result only if everything succeeded. Images and sounds come through readBeside, where
 * m_bundlePath decides between bundle and disk. Objects point into m_file, so an asset accepts one
 * successful load; before it the timeline lookups return null.
 */
#include "GAFAsset.h"

#include <cjson/cJSON.h>

#include <cmath>

#include "GAFAssetTextureManager.h"
#include "GAFObject.h"
#include "GAFReader.h"
#include "base/CCConsole.h"
#include "base/ZipUtils.h"
#include "platform/CCFileUtils.h"
#include "platform/CCImage.h"
#include "renderer/CCTexture2D.h"

namespace gaf {
namespace {

// The largest sound and atlas image read from a file or a bundle.
constexpr size_t kMaxResourceBytes = 64u << 20;

// Lets a unique_ptr free the parsed tree on every return path of soundEvent.
struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// An integer member of a sound event; false when absent or not an integer.
bool EventInteger(const cJSON* object, const char* key, int* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, key);
  if (!cJSON_IsNumber(v)) return false;
  double d = v->valuedouble;
  // The range is tested on the double because casting an out-of-range value to int is undefined.
  // 3.0 passes; 2.5 and 2147483648.0 fail. On failure *out keeps the caller's value.
  if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  *out = static_cast<int>(d);
  return true;
}

}  // namespace

GAFAsset::GAFAsset() = default;

GAFAsset::~GAFAsset() { CC_SAFE_RELEASE(m_textureManager); }

// The reference from new passes to the autorelease pool, so a caller that keeps the asset must
// retain it. After a failed init nobody else holds it and it is deleted directly.
GAFAsset* GAFAsset::create(const std::string& gafFilePath, GAFTextureLoadDelegate_t delegate) {
  auto* asset = new GAFAsset();
  if (asset->initWithGAFFile(gafFilePath, std::move(delegate))) {
    asset->autorelease();
    return asset;
  }
  delete asset;
  return nullptr;
}

GAFAsset* GAFAsset::createWithBundle(const std::string& zipFilePath, const std::string& entryFile,
                                     GAFTextureLoadDelegate_t delegate) {
  auto* asset = new GAFAsset();
  if (asset->initWithGAFBundle(zipFilePath, entryFile, std::move(delegate))) {
    asset->autorelease();
    return asset;
  }
  delete asset;
  return nullptr;
}

bool GAFAsset::isAssetVersionPlayable(const char* version) {
  return version && GAFReader::isVersionPlayable(version);
}

bool GAFAsset::initWithGAFFile(const std::string& filePath, GAFTextureLoadDelegate_t delegate) {
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string full = filePath.empty() ? std::string() : fu->fullPathForFilename(filePath);
  if (full.empty()) {
    cocos2d::log("GAFAsset: no file %s", filePath.c_str());
    return false;
  }
  // Checked before reading, so an oversized file is turned away without being brought into memory.
  if (fu->getFileSize(full) > static_cast<long>(GAFReader::kMaxFileBytes)) {
    cocos2d::log("GAFAsset: %s is larger than %zu bytes", filePath.c_str(), GAFReader::kMaxFileBytes);
    return false;
  }
  cocos2d::Data data = fu->getDataFromFile(full);
  if (data.isNull()) {
    cocos2d::log("GAFAsset: cannot read %s", filePath.c_str());
    return false;
  }
  // Passes the name as given, not the resolved path: the atlas and sound paths are built from its
  // folder and resolved again in readBeside. The empty bundle string selects the disk.
  return load(filePath, data, std::string(), std::move(delegate));
}

bool GAFAsset::initWithGAFBundle(const std::string& zipFilePath, const std::string& entryFile,
                                 GAFTextureLoadDelegate_t delegate) {
  std::string full = zipFilePath.empty() ? std::string() : cocos2d::FileUtils::getInstance()->fullPathForFilename(zipFilePath);
  if (full.empty()) {
    cocos2d::log("GAFAsset: no bundle %s", zipFilePath.c_str());
    return false;
  }
  cocos2d::Data data;
  {
    // The inner scope closes this archive before load, where readBeside opens the bundle again for
    // each image.
    cocos2d::ZipFile zip(full);
    if (!zip.isOpen()) {
      cocos2d::log("GAFAsset: %s is no ZIP bundle", zipFilePath.c_str());
      return false;
    }
    if (!zip.getFileData(entryFile, &data, GAFReader::kMaxFileBytes)) {
      cocos2d::log("GAFAsset: bundle %s has no readable entry %s", zipFilePath.c_str(), entryFile.c_str());
      return false;
    }
  }
  return load(entryFile, data, zipFilePath, std::move(delegate));
}

bool GAFAsset::load(const std::string& name, const cocos2d::Data& data, const std::string& bundle,
                    GAFTextureLoadDelegate_t delegate) {
  // Objects made from this asset point into its file: a loaded asset keeps it for life.
  if (m_file) {
    cocos2d::log("GAFAsset: %s is loaded already; %s is not loaded into it", m_gafFileName.c_str(), name.c_str());
    return false;
  }
  // Parsed into a local object, so a file the reader rejects leaves the asset as it was.
  auto file = std::make_unique<GAFFile>();
  GAFReader reader;
  if (!reader.read(reinterpret_cast<const char*>(data.getBytes()), data.getSize(), name, file.get())) return false;
  // The atlas images are read like the sounds: beside the .gaf file.
  std::string oldName = m_gafFileName, oldBundle = m_bundlePath;
  // Set before the loop because folderOfGafFile and readBeside work from these members; a failure
  // below puts the old values back.
  m_gafFileName = name;
  m_bundlePath = bundle;
  auto* textures = new GAFAssetTextureManager();
  bool ok = true;
  for (const GAFTextureAtlas& atlas : file->atlases) {
    // For "anim/hero.gaf" and image "hero.png" this is "anim/hero.png". The delegate sees the path
    // with its folder and may redirect it.
    std::string path = folderOfGafFile() + atlas.image;
    if (delegate) delegate(&path);
    cocos2d::Data pixels;
    auto* image = new cocos2d::Image();
    auto* texture = new cocos2d::Texture2D();
    if (!readBeside(path, &pixels)) {
      cocos2d::log("GAFAsset: %s: cannot read atlas image %s", name.c_str(), path.c_str());
      ok = false;
    } else if (!image->initWithImageData(pixels.getBytes(), pixels.getSize()) || !texture->initWithImage(image)) {
      cocos2d::log("GAFAsset: %s: atlas image %s is no image", name.c_str(), path.c_str());
      ok = false;
    } else {
      // Right and bottom edges may touch the image border: x 200 with width 60 needs an image at
      // least 260 wide. The loop goes on after a misfit, so each one is logged.
      for (const GAFAtlasRegion& r : atlas.regions)
        if (r.x + r.width > image->getWidth() || r.y + r.height > image->getHeight()) {
          cocos2d::log("GAFAsset: %s: region %u lies outside atlas image %s", name.c_str(), r.id, path.c_str());
          ok = false;
        }
      if (ok) textures->appendTexture(atlas.id, texture);
    }
    // Drops the references from new. The image is no longer needed; an appended texture lives on
    // through the manager's own reference.
    image->release();
    texture->release();
    if (!ok) break;
  }
  if (!ok) {
    // Also lets go of the textures appended before the failure.
    textures->release();
    m_gafFileName = oldName;
    m_bundlePath = oldBundle;
    return false;
  }
  CC_SAFE_RELEASE(m_textureManager);
  m_textureManager = textures;
  m_file = std::move(file);
  // Copies, so the scene setters change this asset's values and leave the parsed file alone.
  m_sceneWidth = m_file->sceneWidth;
  m_sceneHeight = m_file->sceneHeight;
  m_sceneFps = m_file->sceneFps;
  const auto& c = m_file->sceneColor;
  m_sceneColor = cocos2d::Color4B(c[0], c[1], c[2], c[3]);
  if (delegate) m_textureLoadDelegate = std::move(delegate);
  return true;
}

// Keeps the slash so a file name can be appended directly: "anim/hero.gaf" gives "anim/",
// "hero.gaf" gives an empty string.
std::string GAFAsset::folderOfGafFile() const {
  size_t slash = m_gafFileName.rfind('/');
  return slash == std::string::npos ? std::string() : m_gafFileName.substr(0, slash + 1);
}

// In a bundle the name is looked up as an entry exactly as it stands; on disk it goes through the
// file utilities' search. Both ways are limited to kMaxResourceBytes.
bool GAFAsset::readBeside(const std::string& relative, cocos2d::Data* out) const {
  if (!m_bundlePath.empty()) {
    cocos2d::ZipFile zip(cocos2d::FileUtils::getInstance()->fullPathForFilename(m_bundlePath));
    return zip.isOpen() && zip.getFileData(relative, out, kMaxResourceBytes);
  }
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string full = fu->fullPathForFilename(relative);
  if (full.empty() || fu->getFileSize(full) > static_cast<long>(kMaxResourceBytes)) return false;
  *out = fu->getDataFromFile(full);
  return !out->isNull();
}

GAFObject* GAFAsset::createObject() {
  if (!m_file) {
    cocos2d::log("GAFAsset: nothing loaded to make an object of");
    return nullptr;
  }
  return GAFObject::create(this, getRootTimeline());
}

GAFObject* GAFAsset::createObjectAndRun(bool looped) {
  GAFObject* object = createObject();
  if (object) {
    object->setLooped(looped, true);
    object->start();
  }
  return object;
}

// front() needs a loaded file to have at least one timeline.
const GAFTimeline* GAFAsset::getRootTimeline() const { return m_file ? &m_file->timelines.front() : nullptr; }

const GAFTimeline* GAFAsset::getTimelineByName(const std::string& name) const {
  return m_file ? m_file->timelineByName(name) : nullptr;
}

const GAFTimeline* GAFAsset::getTimelineById(uint32_t id) const { return m_file ? m_file->timelineById(id) : nullptr; }

void GAFAsset::setSceneFps(float fps) {
  // NaN compares false with everything and would slip past both range tests, hence isfinite. A
  // refused value leaves the current rate in place.
  if (!std::isfinite(fps) || fps <= 0 || fps > kMaxSceneFps) {
    cocos2d::log("GAFAsset: scene frame rate %g refused", static_cast<double>(fps));
    return;
  }
  m_sceneFps = fps;
}

void GAFAsset::setDesiredAtlasScale(float scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    cocos2d::log("GAFAsset: atlas scale %f refused", static_cast<double>(scale));
    return;
  }
  m_desiredAtlasScale = scale;
}

// Reads the event as JSON from the fourth parameter: {"id":5,"action":2,"repeat":999} starts sound
// 5 looping. Without an object or a loaded file the call does nothing.
void GAFAsset::soundEvent(const GAFTimelineAction& action, GAFObject* object) {
  if (!object || !m_file) return;
  const std::string& text = action.params[3];
  std::unique_ptr<cJSON, JsonDeleter> json(cJSON_ParseWithLength(text.data(), text.size()));
  int id = 0, kind = 0;
  if (!cJSON_IsObject(json.get()) || !EventInteger(json.get(), "id", &id) ||
      !EventInteger(json.get(), "action", &kind)) {
    cocos2d::log("GAFAsset::soundEvent: no sound event in \"%s\"", text.c_str());
    return;
  }
  int repeat = 0;
  // A missing, fractional or different repeat value means no looping, not an error.
  bool loop = EventInteger(json.get(), "repeat", &repeat) && repeat == 999;
  // Negative ids are sorted out before the cast, which would turn -1 into 4294967295.
  const GAFSoundInfo* sound = id >= 0 ? m_file->soundById(static_cast<uint32_t>(id)) : nullptr;
  if (!sound) return;
  if (kind == 2) {
    std::string relative = folderOfGafFile() + sound->source;
    cocos2d::Data data;
    if (!m_bundlePath.empty()) cocos2d::log("GAFAsset::soundEvent");
    if (readBeside(relative, &data) && !data.isNull())
      object->playSound(data.getBytes(), data.getSize(), loop);
    else
      cocos2d::log("GAFAsset::soundEvent: cannot read sound %s", relative.c_str());
  } else if (kind == 1) {
    // Pause and resume act on the object without naming the sound, yet the event's id must be a
    // known one to get this far.
    object->pauseSound(false);
  } else if (kind == 3) {
    object->resumSound(false);
  }
}

}  // namespace gaf
