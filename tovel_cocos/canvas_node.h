// CanvasNode: a widget that scripts draw on with the vector kit, in one of two
// modes fixed at construction.
//  - Handler mode (a Lua function given): in every frame the node is visited,
//    the function is called with the node's drawing context inside a frame
//    over the whole window, transformed so that it draws in the node's own
//    coordinates (y up). Nothing persists between frames.
//  - Drawing-board mode (no function): drawing calls made on the context at
//    any time wait in it; dirty() or clear() has them rendered into the node's
//    render texture at the next visit, which is shown every frame and can be
//    saved to an image file.
// A node whose drawing context cannot be made (no GL) draws nothing and has
// no context. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "base/ccTypes.h"
#include "renderer/CCCustomCommand.h"
#include "ui/UIWidget.h"

struct lua_State;
struct NVGcontext;

namespace cocos2d {
class RenderTexture;
}

namespace tovel_cocos {

class CanvasNode : public cocos2d::ui::Widget {
 public:
  // handler: reference id of the Lua function (engine function mapping), 0
  // for drawing-board mode. The node starts with reference count one and is
  // not autoreleased; its content size is zero until set.
  explicit CanvasNode(int handler);

  void visit(cocos2d::Renderer* renderer, const cocos2d::Mat4& parentTransform, uint32_t parentFlags) override;
  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) override;
  // Runs when the renderer executes the node's command.
  virtual void onDraw(const cocos2d::Mat4& transform, uint32_t flags);

  // Drawing-board mode: saves the render texture (with alpha); a relative
  // name goes under the writable path. Nothing before the first visit.
  void saveToFile(const std::string& filename);
  void dirty();
  void clear(float r, float g, float b, float a);
  NVGcontext* getVG() const { return _vg; }

  bool isDrawingBoard() const { return _drawingBoard; }
  cocos2d::RenderTexture* getRenderTexture() const { return _renderTexture; }

 protected:
  ~CanvasNode() override;

 private:
  cocos2d::CustomCommand _customCommand;
  NVGcontext* _vg = nullptr;
  cocos2d::RenderTexture* _renderTexture = nullptr;
  int _handler;
  bool _dirty = true;
  bool _clearPending = false;
  cocos2d::Color4F _clearColor{0, 0, 0, 0};
  bool _drawingBoard;
  bool _renderTextureFailed = false;  // tried once, logged
};

// Registers the drawing bindings and the Lua class CanvasNode (base
// ccui.Widget; saveToFile, dirty, clear, getVG), and makes the engine push a
// canvas as "CanvasNode". Once per new Lua state, after the engine's classes.
void register_canvas_lua(lua_State* L);

}  // namespace tovel_cocos
