// Base of the user-interface nodes: a protected node that can be switched
// off (enabled flag) and that layouts ask for its layout parameter. A widget
// made by create() is centred on its position (anchor 0.5, 0.5); a subclass
// that skips init() keeps the node's anchor (0, 0).
#pragma once

#include "2d/CCProtectedNode.h"

namespace cocos2d {
namespace ui {

class LayoutParameter;

// What a layout asks of the nodes it arranges.
class LayoutParameterProtocol {
 public:
  virtual ~LayoutParameterProtocol() = default;
  virtual LayoutParameter* getLayoutParameter() const = 0;
};

class Widget : public ProtectedNode, public LayoutParameterProtocol {
 public:
  static Widget* create();
  bool init() override;

  virtual void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }
  // No layout arranges widgets here: none.
  LayoutParameter* getLayoutParameter() const override { return nullptr; }

 protected:
  Widget() = default;
  ~Widget() override = default;

  bool _enabled = true;
};

}  // namespace ui
}  // namespace cocos2d
