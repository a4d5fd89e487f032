// What a .gaf file says, before any texture is made: the scene, the atlases
// with their regions, the sound definitions and the timelines with their
// frames. GAFAsset builds its textures and objects from this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gaf {

// The format this runtime reads, and the major version it plays.
extern const char kGafFormatName[];
constexpr int kGafPlayableMajorVersion = 1;

struct GAFAtlasRegion {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  float pivotX = 0, pivotY = 0;  // the region's origin inside it, in pixels
};

struct GAFTextureAtlas {
  uint32_t id = 0;
  float scale = 1.0f;
  std::string image;  // PNG file name, relative to the .gaf file
  std::vector<GAFAtlasRegion> regions;
};

struct GAFSoundInfo {
  uint32_t id = 0;
  std::string source;  // file name, relative to the .gaf file
};

// A frame action: kind 0 stop, 1 play, 2 go to and stop, 3 go to and play,
// 4 dispatch event; four text parameters.
struct GAFTimelineAction {
  int kind = 0;
  std::array<std::string, 4> params;
};

enum class GAFObjectType { kRegion, kTimeline };

// An object a timeline places: an atlas region or a nested timeline.
struct GAFTimelineObject {
  uint32_t id = 0;
  GAFObjectType type = GAFObjectType::kRegion;
  uint32_t ref = 0;  // region id or timeline id
  std::string name;
};

// Where an object shows in one frame: affine matrix (a, b, c, d, tx, ty),
// alpha and stacking order.
struct GAFSubobjectState {
  uint32_t object = 0;
  std::array<float, 6> matrix{1, 0, 0, 1, 0, 0};
  float alpha = 1.0f;
  int z = 0;
};

struct GAFAnimationFrame {
  uint32_t index = 0;  // 1-based, as frame labels count
  std::vector<GAFSubobjectState> states;
  std::vector<GAFTimelineAction> actions;
};

struct GAFAnimationSequence {
  std::string name;
  uint32_t startFrame = 0, endFrame = 0;
  uint32_t length() const { return endFrame >= startFrame ? endFrame - startFrame + 1 : 0; }
};

struct GAFTimeline {
  uint32_t id = 0;
  std::string name;
  uint32_t framesCount = 0;
  float width = 0, height = 0;
  std::vector<GAFTimelineObject> objects;
  std::vector<GAFAnimationFrame> frames;  // frames with a change, in index order
  std::vector<GAFAnimationSequence> sequences;
};

// Highest scene frame rate, from a file or a script: objects turn it into a
// whole number of frames per second.
constexpr float kMaxSceneFps = 240;

struct GAFFile {
  std::string format;
  std::string version;
  float sceneWidth = 0, sceneHeight = 0, sceneFps = 0;
  std::array<uint8_t, 4> sceneColor{0, 0, 0, 0};  // r, g, b, a
  std::vector<GAFTextureAtlas> atlases;
  std::vector<GAFSoundInfo> sounds;
  std::vector<GAFTimeline> timelines;  // the first one is the root

  const GAFTimeline* timelineById(uint32_t id) const;
  const GAFTimeline* timelineByName(const std::string& name) const;
  const GAFSoundInfo* soundById(uint32_t id) const;
  const GAFAtlasRegion* regionById(uint32_t id, const GAFTextureAtlas** atlas = nullptr) const;
};

}  // namespace gaf
