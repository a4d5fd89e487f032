/*
 * Builds widgets in two steps, allocation then init(), and returns them autoreleased, so a caller
 * must retain one to keep it.
 */
#include "ui/UIWidget.h"

namespace cocos2d {
namespace ui {

Widget* Widget::create() {
  auto* widget = new Widget();
  if (widget->init()) {
    widget->autorelease();
    return widget;
  }
  delete widget;
  return nullptr;
}

bool Widget::init() {
  if (!ProtectedNode::init()) return false;
  setAnchorPoint(Vec2(0.5f, 0.5f));
  return true;
}

}  // namespace ui
}  // namespace cocos2d
