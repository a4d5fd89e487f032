// The textures of an asset's atlases, by atlas id. A texture can be swapped
// for another one (a reskin); objects made afterwards draw with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "base/CCRef.h"

namespace cocos2d {
class Texture2D;
}

namespace gaf {

class GAFAssetTextureManager : public cocos2d::Ref {
 public:
  GAFAssetTextureManager() = default;
  ~GAFAssetTextureManager() override;

  // Keeps the texture for that atlas (retained), replacing the earlier one.
  void appendTexture(uint32_t atlasId, cocos2d::Texture2D* texture);
  cocos2d::Texture2D* getTextureById(uint32_t atlasId) const;
  // False when the asset has no atlas of that id or the texture is null.
  bool swapTexture(uint32_t atlasId, cocos2d::Texture2D* texture);
  // Bytes of pixels the textures hold.
  size_t getMemoryConsumptionStat() const;

 private:
  std::map<uint32_t, cocos2d::Texture2D*> m_textures;
};

}  // namespace gaf
