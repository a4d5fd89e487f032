/*
 * Keeps a tree of reference-counted nodes and passes drawing, entering, exiting and timer cleanup
 * down it. A parent retains its children, and they point back without retaining it. Drawing relies
 * on a sorted child list, so adding a child or changing its z re-sorts at once. Timers and event
 * listeners live in the Director's shared scheduler and dispatcher under the node's address; they
 * are paused on exit, resumed on entry and removed in the destructor.
 */
#include "2d/CCNode.h"

#include <algorithm>
#include <cmath>

#include "base/CCDirector.h"
#include "base/CCEventDispatcher.h"
#include "base/CCTouch.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"

namespace cocos2d {
namespace {
// Shared by every parent and raised on each add, so of two siblings with equal z the later arrival
// has the larger number.
unsigned int g_orderOfArrival = 0;
}

Node::Node() = default;

Node::~Node() {
  getEventDispatcher()->removeEventListenersForTarget(this);
  CC_SAFE_RELEASE(_glProgramState);
  getScheduler()->unscheduleAllForTarget(this);
  getScheduler()->resumeTarget(this);
  for (Node* child : _children) {
    child->_parent = nullptr;
    child->release();
  }
}

Node* Node::create() {
  Node* node = new Node();
  if (node->init()) {
    node->autorelease();
    return node;
  }
  delete node;
  return nullptr;
}

Scheduler* Node::getScheduler() const { return Director::getInstance()->getScheduler(); }

void Node::addChild(Node* child) { addChild(child, child ? child->_localZOrder : 0); }

void Node::addChild(Node* child, int localZOrder) {
  addChild(child, localZOrder, child ? child->_tag : INVALID_TAG);
}

// A null child, or one that already has a parent, is ignored; to move a node, remove it first.
// onEnter() comes last so that the child is already linked and sorted when it runs.
void Node::addChild(Node* child, int localZOrder, int tag) {
  if (!child || child->_parent) return;
  child->retain();
  child->_parent = this;
  child->_tag = tag;
  child->_localZOrder = localZOrder;
  child->_orderOfArrival = ++g_orderOfArrival;
  _children.push_back(child);
  sortChildren();
  if (_running) child->onEnter();
}

void Node::addChild(Node* child, int localZOrder, const std::string& name) {
  if (!child) return;
  child->_name = name;
  addChild(child, localZOrder, child->_tag);
}

// The child exits and cleans up while still linked to its parent, and release() comes last because
// it may destroy the child. Without cleanup its timers stay scheduled but paused, and resume when
// it enters again.
void Node::removeChild(Node* child, bool cleanupChild) {
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it == _children.end()) return;
  if (_running) child->onExit();
  if (cleanupChild) child->cleanup();
  child->_parent = nullptr;
  _children.erase(it);
  child->release();
}

void Node::removeAllChildren() {
  while (!_children.empty()) removeChild(_children.back(), true);
}

void Node::removeFromParent() {
  if (_parent) _parent->removeChild(this, true);
}

Node* Node::getChildByTag(int tag) const {
  for (Node* c : _children)
    if (c->_tag == tag) return c;
  return nullptr;
}

Node* Node::getChildByName(const std::string& name) const {
  for (Node* c : _children)
    if (c->_name == name) return c;
  return nullptr;
}

void Node::setLocalZOrder(int z) {
  _localZOrder = z;
  if (_parent) _parent->sortChildren();
}

void Node::sortChildren() {
  std::stable_sort(_children.begin(), _children.end(), [](const Node* a, const Node* b) {
    return a->_localZOrder != b->_localZOrder ? a->_localZOrder < b->_localZOrder
                                              : a->_orderOfArrival < b->_orderOfArrival;
  });
}

// The rightmost matrix acts first. With size 100x50, anchor (0.5, 0.5) and position (200, 100),
// unrotated and unscaled, the corner (0, 0) goes to (150, 75) and the anchor lands on the
// position; with _ignoreAnchor the corner itself lands on (200, 100).
Mat4 Node::getNodeToParentTransform() const {
  // Position the anchor, rotate and scale about it.
  float ax = _anchorPoint.x * _contentSize.width;
  float ay = _anchorPoint.y * _contentSize.height;
  Mat4 t = Mat4::translation(_position.x, _position.y, 0);
  if (_ignoreAnchor) t = Mat4::multiply(t, Mat4::translation(ax, ay, 0));
  // Clockwise degrees become counter-clockwise radians, hence the minus sign.
  t = Mat4::multiply(t, Mat4::rotationZ(-_rotation * 3.14159265358979f / 180.0f));
  t = Mat4::multiply(t, Mat4::scaling(_scaleX, _scaleY, 1));
  return Mat4::multiply(t, Mat4::translation(-ax, -ay, 0));
}

Mat4 Node::getNodeToWorldTransform() const {
  Mat4 t = getNodeToParentTransform();
  for (Node* p = _parent; p; p = p->_parent) t = Mat4::multiply(p->getNodeToParentTransform(), t);
  return t;
}

Vec2 Node::convertToWorldSpace(const Vec2& p) const {
  Vec2 r;
  getNodeToWorldTransform().transformPoint(p.x, p.y, &r.x, &r.y);
  return r;
}

// Merges this node's changes into the parent's flags, so a moved parent marks its visited subtree
// dirty too. It also stores the transform and clears the size mark, so it must run once per visit:
// a second call with the same input returns just the parent's flags.
uint32_t Node::processParentFlags(const Mat4& parentTransform, uint32_t parentFlags) {
  Mat4 transform = Mat4::multiply(parentTransform, getNodeToParentTransform());
  uint32_t flags = parentFlags;
  if (!_visitedOnce || transform != _modelViewTransform) flags |= FLAGS_TRANSFORM_DIRTY;
  if (_contentSizeDirty) flags |= FLAGS_CONTENT_SIZE_DIRTY;
  _modelViewTransform = transform;
  _visitedOnce = true;
  _contentSizeDirty = false;
  return flags;
}

void Node::visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) {
  if (!_visible) return;
  uint32_t flags = processParentFlags(parentTransform, parentFlags);
  const Mat4 transform = _modelViewTransform;
  // Children below zero first, then this node, then the rest.
  size_t i = 0;
  for (; i < _children.size() && _children[i]->_localZOrder < 0; ++i)
    _children[i]->visit(renderer, transform, flags);
  draw(renderer, transform, flags);
  if (renderer) renderer->addDrawnNode();
  for (; i < _children.size(); ++i) _children[i]->visit(renderer, transform, flags);
}

Mat4 Node::getWorldToNodeTransform() const { return getNodeToWorldTransform().getInversed(); }

Vec2 Node::convertToNodeSpace(const Vec2& worldPoint) const {
  Vec2 r;
  getWorldToNodeTransform().transformPoint(worldPoint.x, worldPoint.y, &r.x, &r.y);
  return r;
}

Vec2 Node::convertTouchToNodeSpace(Touch* touch) const {
  return touch ? convertToNodeSpace(touch->getLocation()) : Vec2();
}

// Takes the extremes of the four transformed corners, so a rotated node gets an upright box:
// 100x50 turned 90 degrees about (0, 0) at position (0, 0) gives x 0, y -100, width 50, height
// 100, up to rounding.
Rect Node::getBoundingBox() const {
  Mat4 t = getNodeToParentTransform();
  const float xs[4] = {0, _contentSize.width, 0, _contentSize.width};
  const float ys[4] = {0, 0, _contentSize.height, _contentSize.height};
  float minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (int i = 0; i < 4; ++i) {
    float x, y;
    t.transformPoint(xs[i], ys[i], &x, &y);
    if (i == 0 || x < minX) minX = x;
    if (i == 0 || x > maxX) maxX = x;
    if (i == 0 || y < minY) minY = y;
    if (i == 0 || y > maxY) maxY = y;
  }
  return Rect(minX, minY, maxX - minX, maxY - minY);
}

void Node::setGLProgramState(GLProgramState* state) {
  if (state == _glProgramState) return;
  // Retaining before releasing keeps the new state alive even if the old one held its last
  // reference.
  CC_SAFE_RETAIN(state);
  CC_SAFE_RELEASE(_glProgramState);
  _glProgramState = state;
}

GLProgram* Node::getGLProgram() const { return _glProgramState ? _glProgramState->getGLProgram() : nullptr; }

void Node::setGLProgram(GLProgram* program) { setGLProgramState(GLProgramState::getOrCreateWithGLProgram(program)); }

EventDispatcher* Node::getEventDispatcher() const { return Director::getInstance()->getEventDispatcher(); }

void Node::draw(Renderer*, const Mat4&, uint32_t) {}

// _running is set first so that a child added during these callbacks is entered by addChild(),
// while the loop walks a copy that such an addition cannot disturb.
void Node::onEnter() {
  _running = true;
  getEventDispatcher()->resumeEventListenersForTarget(this);
  std::vector<Node*> children = _children;
  for (Node* c : children) c->onEnter();
  getScheduler()->resumeTarget(this);
}

void Node::onExit() {
  getScheduler()->pauseTarget(this);
  getEventDispatcher()->pauseEventListenersForTarget(this);
  std::vector<Node*> children = _children;
  for (Node* c : children) c->onExit();
  _running = false;
}

void Node::cleanup() {
  unscheduleAllCallbacks();
  for (Node* c : _children) c->cleanup();
}

void Node::update(float) {}

void Node::scheduleUpdate() { scheduleUpdateWithPriority(0); }

// The callback holds a bare this, and the unscheduling in the destructor keeps it from outliving
// the node. On a node that is not running, the target is paused until onEnter() resumes it.
void Node::scheduleUpdateWithPriority(int priority) {
  getScheduler()->scheduleUpdate([this](float dt) { update(dt); }, this, priority, false);
  if (!_running) getScheduler()->pauseTarget(this);
}

void Node::unscheduleUpdate() { getScheduler()->unscheduleUpdate(this); }

void Node::schedule(const ccSchedulerFunc& callback, float interval, const std::string& key) {
  getScheduler()->schedule(callback, this, interval, false, key);
  if (!_running) getScheduler()->pauseTarget(this);
}

void Node::unschedule(const std::string& key) { getScheduler()->unschedule(key, this); }

void Node::unscheduleAllCallbacks() {
  getScheduler()->unscheduleAllForTarget(this);
  getScheduler()->resumeTarget(this);
}

}  // namespace cocos2d
