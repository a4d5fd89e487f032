// A command whose drawing is a function of the node's own (set again in each
// draw(); it runs inside the renderer's pass with the GL context current).
#pragma once

#include <functional>

#include "renderer/CCRenderCommand.h"

namespace cocos2d {

class CustomCommand : public RenderCommand {
 public:
  CustomCommand() { _type = Type::CUSTOM_COMMAND; }
  void init(float globalOrder) { RenderCommand::init(globalOrder, Mat4::IDENTITY, 0); }
  void init(float globalOrder, const Mat4& modelView, uint32_t flags) {
    RenderCommand::init(globalOrder, modelView, flags);
  }
  void execute() {
    if (func) func();
  }

  std::function<void()> func;
};

}  // namespace cocos2d
