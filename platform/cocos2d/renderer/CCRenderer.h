// Draw state of one frame. Nodes draw at once, in visiting order, with the
// OpenGL compatibility pipeline: the projection (pixels of the view, origin
// at the bottom left) is loaded by the director; a node loads its own
// model-view matrix (`transform`) before drawing.
#pragma once

#include "base/ccTypes.h"
#include "math/Mat4.h"

namespace cocos2d {

class Renderer {
 public:
  void beginFrame(const Size& viewSize);
  const Size& getViewSize() const { return _viewSize; }
  const Mat4& getProjection() const { return _projection; }
  // Loads projection and transform into the fixed-function matrices.
  void loadTransform(const Mat4& transform) const;
  unsigned int getDrawnNodes() const { return _drawnNodes; }
  void addDrawnNode() { ++_drawnNodes; }

 private:
  Size _viewSize;
  Mat4 _projection;
  unsigned int _drawnNodes = 0;
};

}  // namespace cocos2d
