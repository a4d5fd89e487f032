/*
 * Collects draw commands during a frame and then issues their GL calls in one pass. beginFrame()
 * sets the view and empties the queue, addCommand() fills it, and render() sorts it, runs custom
 * commands and sends triangles through drawTriangles(). Commands are held as bare pointers and not
 * freed here, so each must stay alive until render() or clean() has dropped it.
 */
#include "renderer/CCRenderer.h"

#include <GL/glew.h>

#include <algorithm>

#include "renderer/CCCustomCommand.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCTrianglesCommand.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

void Renderer::beginFrame(const Size& viewSize) {
  _viewSize = viewSize;
  _projection = Mat4::orthographic(0, viewSize.width, 0, viewSize.height, -1024, 1024);
  _drawnNodes = 0;
  _queue.clear();
}

void Renderer::loadTransform(const Mat4& transform) const {
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixf(_projection.m);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(transform.m);
}

void Renderer::addCommand(RenderCommand* command) {
  if (command) _queue.push_back(command);
}

void Renderer::clean() { _queue.clear(); }

void Renderer::render() {
  _drawnBatches = 0;
  _drawnVertices = 0;
  std::vector<RenderCommand*> queue;
  // After the swap, a command queued while this pass runs lands in the new _queue and cannot
  // disturb the loop.
  queue.swap(_queue);
  // Commands queued as A, B, C with orders 1, 0, 1 are drawn as B, A, C.
  std::stable_sort(queue.begin(), queue.end(), [](const RenderCommand* a, const RenderCommand* b) {
    return a->getGlobalOrder() < b->getGlobalOrder();
  });
  // Vertex arrays come from client memory.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  for (RenderCommand* command : queue) {
    switch (command->getType()) {
      case RenderCommand::Type::CUSTOM_COMMAND:
        static_cast<CustomCommand*>(command)->execute();
        break;
      case RenderCommand::Type::TRIANGLES_COMMAND:
        drawTriangles(*static_cast<TrianglesCommand*>(command));
        break;
      default:
        break;
    }
  }
}

// Needs GL_ARRAY_BUFFER and GL_ELEMENT_ARRAY_BUFFER unbound, since the pointers are memory
// addresses. One index out of range drops the whole command: with 4 vertices, index 4 is refused.
void Renderer::drawTriangles(const TrianglesCommand& command) {
  const TrianglesCommand::Triangles& t = command.getTriangles();
  if (!t.verts || !t.indices || t.vertCount <= 0 || t.indexCount <= 0) return;
  _worldVerts.assign(t.verts, t.verts + t.vertCount);
  const Mat4& mv = command.getModelView();
  for (V3F_C4B_T2F& v : _worldVerts) {
    Vec3& p = v.vertices;
    mv.transformPoint3(p.x, p.y, p.z, &p.x, &p.y, &p.z);
  }
  command.useMaterial();
  GL::enableVertexAttribs(VERTEX_ATTRIB_FLAG_POS_COLOR_TEX);
  const auto* base = reinterpret_cast<const char*>(_worldVerts.data());
  constexpr GLsizei stride = sizeof(V3F_C4B_T2F);
  glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_POSITION, 3, GL_FLOAT, GL_FALSE, stride,
                        base + offsetof(V3F_C4B_T2F, vertices));
  glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_COLOR, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                        base + offsetof(V3F_C4B_T2F, colors));
  glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_TEX_COORD, 2, GL_FLOAT, GL_FALSE, stride,
                        base + offsetof(V3F_C4B_T2F, texCoords));
  // Indices past the vertices would read outside the array.
  for (int i = 0; i < t.indexCount; ++i)
    if (t.indices[i] >= t.vertCount) return;
  glDrawElements(GL_TRIANGLES, t.indexCount, GL_UNSIGNED_SHORT, t.indices);
  ++_drawnBatches;
  // Counts indices, so a quad of 4 vertices and 6 indices adds 6.
  _drawnVertices += static_cast<unsigned int>(t.indexCount);
}

// Tests the upright bounds of the four transformed corners. Touching an edge counts as visible,
// and a rotated box may pass when only its bounds overlap the view.
bool Renderer::checkVisibility(const Mat4& transform, const Size& size) const {
  float minX = 0, maxX = 0, minY = 0, maxY = 0;
  const float xs[4] = {0, size.width, 0, size.width};
  const float ys[4] = {0, 0, size.height, size.height};
  for (int i = 0; i < 4; ++i) {
    float x, y;
    transform.transformPoint(xs[i], ys[i], &x, &y);
    if (i == 0 || x < minX) minX = x;
    if (i == 0 || x > maxX) maxX = x;
    if (i == 0 || y < minY) minY = y;
    if (i == 0 || y > maxY) maxY = y;
  }
  return maxX >= 0 && minX <= _viewSize.width && maxY >= 0 && minY <= _viewSize.height;
}

}  // namespace cocos2d
