/*
 * Gives a node a second, separately sorted child list and takes both lists through drawing,
 * entering, exiting and cleanup. The lists share the child's one _parent link, so a node can sit
 * in only one of them at a time. Ordinary children come first on entry and cleanup, and last on
 * exit.
 */
#include "2d/CCProtectedNode.h"

#include <algorithm>

#include "renderer/CCRenderer.h"

namespace cocos2d {

ProtectedNode* ProtectedNode::create() {
  auto* node = new ProtectedNode();
  node->autorelease();
  return node;
}

ProtectedNode::~ProtectedNode() {
  for (Node* child : _protectedChildren) {
    child->_parent = nullptr;
    child->release();
  }
}

void ProtectedNode::addProtectedChild(Node* child) { addProtectedChild(child, child ? child->getLocalZOrder() : 0); }

void ProtectedNode::addProtectedChild(Node* child, int localZOrder) {
  addProtectedChild(child, localZOrder, child ? child->getTag() : INVALID_TAG);
}

// _orderOfArrival is not set here; among children of equal z the stable sort keeps the newly
// appended one last.
void ProtectedNode::addProtectedChild(Node* child, int localZOrder, int tag) {
  if (!child || child->_parent) return;
  child->retain();
  child->_parent = this;
  child->setTag(tag);
  child->_localZOrder = localZOrder;
  _protectedChildren.push_back(child);
  std::stable_sort(_protectedChildren.begin(), _protectedChildren.end(),
                   [](const Node* a, const Node* b) { return a->getLocalZOrder() < b->getLocalZOrder(); });
  if (_running) child->onEnter();
}

// Looks only in the protected list, just as removeChild() looks only in the ordinary one. The
// release comes last because it may destroy the child.
void ProtectedNode::removeProtectedChild(Node* child, bool cleanupChild) {
  auto it = std::find(_protectedChildren.begin(), _protectedChildren.end(), child);
  if (it == _protectedChildren.end()) return;
  if (_running) child->onExit();
  if (cleanupChild) child->cleanup();
  child->_parent = nullptr;
  _protectedChildren.erase(it);
  child->release();
}

void ProtectedNode::removeAllProtectedChildren() {
  while (!_protectedChildren.empty()) removeProtectedChild(_protectedChildren.back(), true);
}

Node* ProtectedNode::getProtectedChildByTag(int tag) const {
  for (Node* c : _protectedChildren)
    if (c->getTag() == tag) return c;
  return nullptr;
}

// The two lists are not merged by z: after the node itself, a protected child at z 5 is still
// drawn before an ordinary one at z 0.
void ProtectedNode::visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) {
  if (!_visible) return;
  uint32_t flags = processParentFlags(parentTransform, parentFlags);
  const Mat4 transform = _modelViewTransform;
  size_t i = 0, j = 0;
  for (; i < _children.size() && _children[i]->getLocalZOrder() < 0; ++i)
    _children[i]->visit(renderer, transform, flags);
  for (; j < _protectedChildren.size() && _protectedChildren[j]->getLocalZOrder() < 0; ++j)
    _protectedChildren[j]->visit(renderer, transform, flags);
  draw(renderer, transform, flags);
  if (renderer) renderer->addDrawnNode();
  for (; j < _protectedChildren.size(); ++j) _protectedChildren[j]->visit(renderer, transform, flags);
  for (; i < _children.size(); ++i) _children[i]->visit(renderer, transform, flags);
}

void ProtectedNode::onEnter() {
  Node::onEnter();
  std::vector<Node*> children = _protectedChildren;
  for (Node* c : children) c->onEnter();
}

// Exits the protected children before Node::onExit() pauses this node and clears _running, the
// reverse of onEnter().
void ProtectedNode::onExit() {
  std::vector<Node*> children = _protectedChildren;
  for (Node* c : children) c->onExit();
  Node::onExit();
}

void ProtectedNode::cleanup() {
  Node::cleanup();
  for (Node* c : _protectedChildren) c->cleanup();
}

}  // namespace cocos2d
