// The sub-object that shows one atlas region: a quad of the atlas texture.
#pragma once

#include "GAFFile.h"
#include "GAFObject.h"

namespace cocos2d {
class Texture2D;
}

namespace gaf {

class GAFMovieClip : public GAFObject {
 public:
  static GAFMovieClip* create(cocos2d::Texture2D* texture, const GAFAtlasRegion& region, float atlasScale);
  GAFMovieClip();
  bool initWithRegion(cocos2d::Texture2D* texture, const GAFAtlasRegion& region, float atlasScale);
  void setGLProgram(cocos2d::GLProgram* program) { Node::setGLProgram(program); }

 protected:
  cocos2d::Mat4 pivotTransform() const override;
  cocos2d::Rect localBox() override;

 private:
  float m_pivotX = 0, m_pivotY = 0, m_height = 0;
};

}  // namespace gaf
