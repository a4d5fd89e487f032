// Draw pass of one frame. Nodes do not draw while the scene is visited: their
// draw() queues render commands (CustomCommand, TrianglesCommand), and the
// director has the renderer execute them once the visit is over, ordered by
// global Z and then by queueing order. GL state changes go through the GL
// state cache. The projection (pixels of the view, origin at the bottom left)
// is the director's projection matrix.
#pragma once

#include <cstddef>
#include <vector>

#include "base/ccTypes.h"
#include "math/Mat4.h"

namespace cocos2d {

class RenderCommand;
class TrianglesCommand;

class Renderer {
 public:
  void beginFrame(const Size& viewSize);
  const Size& getViewSize() const { return _viewSize; }
  const Mat4& getProjection() const { return _projection; }
  // Loads projection and transform into the fixed-function matrices, for
  // custom commands that draw with the compatibility pipeline.
  void loadTransform(const Mat4& transform) const;

  void addCommand(RenderCommand* command);
  // Executes and then forgets every queued command.
  void render();
  // Forgets queued commands without drawing them.
  void clean();
  size_t getQueuedCommandCount() const { return _queue.size(); }

  // Draws a triangles command now; for custom commands that choose at their
  // turn how to draw.
  void drawTriangles(const TrianglesCommand& command);

  // Whether a box of that size at that transform overlaps the view.
  bool checkVisibility(const Mat4& transform, const Size& size) const;

  unsigned int getDrawnNodes() const { return _drawnNodes; }
  void addDrawnNode() { ++_drawnNodes; }
  // Draw calls and vertices of the last render() (diagnostics and tests).
  unsigned int getDrawnBatches() const { return _drawnBatches; }
  unsigned int getDrawnVertices() const { return _drawnVertices; }

 private:
  Size _viewSize;
  Mat4 _projection;
  unsigned int _drawnNodes = 0;
  unsigned int _drawnBatches = 0;
  unsigned int _drawnVertices = 0;
  std::vector<RenderCommand*> _queue;
  std::vector<V3F_C4B_T2F> _worldVerts;  // reused between draws
};

}  // namespace cocos2d
