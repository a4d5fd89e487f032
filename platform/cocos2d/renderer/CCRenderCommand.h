// A unit of drawing queued by a node's draw() and executed by the renderer
// after the scene has been visited, in order of global Z (stable for equal
// orders, so visiting order decides among them).
#pragma once

#include <cstdint>

#include "math/Mat4.h"

namespace cocos2d {

class RenderCommand {
 public:
  enum class Type { UNKNOWN_COMMAND, CUSTOM_COMMAND, TRIANGLES_COMMAND };

  virtual ~RenderCommand() = default;
  Type getType() const { return _type; }
  float getGlobalOrder() const { return _globalOrder; }
  const Mat4& getModelView() const { return _mv; }
  uint32_t getFlags() const { return _flags; }

 protected:
  RenderCommand() = default;
  void init(float globalOrder, const Mat4& modelView, uint32_t flags) {
    _globalOrder = globalOrder;
    _mv = modelView;
    _flags = flags;
  }

  Type _type = Type::UNKNOWN_COMMAND;
  float _globalOrder = 0;
  Mat4 _mv;
  uint32_t _flags = 0;
};

}  // namespace cocos2d
