// A node with a second list of children that belong to the node itself (the
// parts a widget is built from): scripts and callers that walk getChildren()
// never see them, yet they are visited, entered and cleaned up with the node,
// interleaved with the ordinary children by local z-order.
#pragma once

#include <vector>

#include "2d/CCNode.h"

namespace cocos2d {

class ProtectedNode : public Node {
 public:
  static ProtectedNode* create();

  virtual void addProtectedChild(Node* child);
  virtual void addProtectedChild(Node* child, int localZOrder);
  virtual void addProtectedChild(Node* child, int localZOrder, int tag);
  virtual void removeProtectedChild(Node* child, bool cleanup = true);
  virtual void removeAllProtectedChildren();
  Node* getProtectedChildByTag(int tag) const;
  const std::vector<Node*>& getProtectedChildren() const { return _protectedChildren; }

  // Negative z first (ordinary, then protected), the node itself, then the
  // rest (protected, then ordinary).
  void visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) override;
  void onEnter() override;
  void onExit() override;
  void cleanup() override;

 protected:
  ProtectedNode() = default;
  ~ProtectedNode() override;

  std::vector<Node*> _protectedChildren;
};

}  // namespace cocos2d
