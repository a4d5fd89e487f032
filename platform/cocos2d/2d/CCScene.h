// Root of what the director draws: a node the size of the view.
#pragma once

#include "2d/CCNode.h"

namespace cocos2d {

class Scene : public Node {
 public:
  static Scene* create();
  bool init() override;
};

}  // namespace cocos2d
