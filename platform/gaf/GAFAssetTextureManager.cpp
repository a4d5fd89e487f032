/*
 * Holds one retained texture per atlas id. Additions and swaps both go through appendTexture,
 * which balances the references, and the destructor gives back the rest. Pointers from
 * getTextureById are borrowed.
 */
#include "GAFAssetTextureManager.h"

#include "renderer/CCTexture2D.h"

namespace gaf {

GAFAssetTextureManager::~GAFAssetTextureManager() {
  for (auto& [id, texture] : m_textures) CC_SAFE_RELEASE(texture);
}

void GAFAssetTextureManager::appendTexture(uint32_t atlasId, cocos2d::Texture2D* texture) {
  // Retained before the old one is released: putting the same texture in again could otherwise
  // destroy it.
  CC_SAFE_RETAIN(texture);
  auto it = m_textures.find(atlasId);
  if (it != m_textures.end()) {
    CC_SAFE_RELEASE(it->second);
    it->second = texture;
  } else {
    m_textures[atlasId] = texture;
  }
}

cocos2d::Texture2D* GAFAssetTextureManager::getTextureById(uint32_t atlasId) const {
  auto it = m_textures.find(atlasId);
  return it == m_textures.end() ? nullptr : it->second;
}

bool GAFAssetTextureManager::swapTexture(uint32_t atlasId, cocos2d::Texture2D* texture) {
  if (!texture || !m_textures.count(atlasId)) return false;
  appendTexture(atlasId, texture);
  return true;
}

size_t GAFAssetTextureManager::getMemoryConsumptionStat() const {
  size_t bytes = 0;
  // Width times height times bytes per pixel: 1024 by 512 at 4 bytes adds 2097152.
  for (const auto& [id, t] : m_textures)
    if (t)
      bytes += static_cast<size_t>(t->getPixelsWide()) * static_cast<size_t>(t->getPixelsHigh()) *
               static_cast<size_t>(cocos2d::Texture2D::getBytesPerPixel(t->getPixelFormat()));
  return bytes;
}

}  // namespace gaf
