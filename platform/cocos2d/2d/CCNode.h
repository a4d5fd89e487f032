// Node of the scene graph: position, size, anchor, scale, rotation,
// visibility, children in z-order, per-frame update and timers. Graphics
// nodes derive from it and override draw().
#pragma once

#include <string>
#include <vector>

#include "base/CCRef.h"
#include "base/CCScheduler.h"
#include "base/ccTypes.h"
#include "math/Mat4.h"

namespace cocos2d {

class EventDispatcher;
class GLProgram;
class GLProgramState;
class Renderer;
class Scene;
class Touch;

class Node : public Ref {
 public:
  static const int INVALID_TAG = -1;
  // Flags handed down by visit(): this node's transform or size changed
  // since its last visit.
  enum { FLAGS_TRANSFORM_DIRTY = 1 << 0, FLAGS_CONTENT_SIZE_DIRTY = 1 << 1,
         FLAGS_DIRTY_MASK = FLAGS_TRANSFORM_DIRTY | FLAGS_CONTENT_SIZE_DIRTY };
  static Node* create();

  virtual bool init() { return true; }

  // Children, kept sorted by local z-order (stable for equal orders).
  virtual void addChild(Node* child);
  virtual void addChild(Node* child, int localZOrder);
  virtual void addChild(Node* child, int localZOrder, int tag);
  virtual void addChild(Node* child, int localZOrder, const std::string& name);
  virtual void removeChild(Node* child, bool cleanup = true);
  virtual void removeAllChildren();
  void removeFromParent();
  Node* getChildByTag(int tag) const;
  Node* getChildByName(const std::string& name) const;
  const std::vector<Node*>& getChildren() const { return _children; }
  size_t getChildrenCount() const { return _children.size(); }
  Node* getParent() const { return _parent; }

  virtual void setPosition(const Vec2& position) { _position = position; }
  void setPosition(float x, float y) { setPosition(Vec2(x, y)); }
  const Vec2& getPosition() const { return _position; }
  virtual void setContentSize(const Size& size) {
    if (!(size == _contentSize)) _contentSizeDirty = true;
    _contentSize = size;
  }
  const Size& getContentSize() const { return _contentSize; }
  void setAnchorPoint(const Vec2& anchor) { _anchorPoint = anchor; }
  const Vec2& getAnchorPoint() const { return _anchorPoint; }
  void setIgnoreAnchorPointForPosition(bool ignore) { _ignoreAnchor = ignore; }
  virtual void setScale(float s) { _scaleX = _scaleY = s; }
  void setScaleX(float s) { _scaleX = s; }
  void setScaleY(float s) { _scaleY = s; }
  float getScaleX() const { return _scaleX; }
  float getScaleY() const { return _scaleY; }
  void setRotation(float degrees) { _rotation = degrees; }  // clockwise
  float getRotation() const { return _rotation; }
  virtual void setVisible(bool visible) { _visible = visible; }
  bool isVisible() const { return _visible; }
  void setLocalZOrder(int z);
  int getLocalZOrder() const { return _localZOrder; }
  void setTag(int tag) { _tag = tag; }
  int getTag() const { return _tag; }
  void setName(const std::string& name) { _name = name; }
  const std::string& getName() const { return _name; }
  virtual void setOpacity(uint8_t opacity) { _opacity = opacity; }
  uint8_t getOpacity() const { return _opacity; }
  virtual void setColor(const Color3B& color) { _color = color; }
  const Color3B& getColor() const { return _color; }

  // The transform from this node's space into its parent's.
  Mat4 getNodeToParentTransform() const;
  Mat4 getNodeToWorldTransform() const;
  Vec2 convertToWorldSpace(const Vec2& p) const;
  Mat4 getWorldToNodeTransform() const;
  Vec2 convertToNodeSpace(const Vec2& worldPoint) const;
  Vec2 convertTouchToNodeSpace(Touch* touch) const;
  // The node's box in its parent's space.
  Rect getBoundingBox() const;

  // Order among all render commands of the frame (0 for most nodes).
  void setGlobalZOrder(float globalZOrder) { _globalZOrder = globalZOrder; }
  float getGlobalZOrder() const { return _globalZOrder; }

  // The program state that draws this node (nodes that draw with shaders).
  GLProgramState* getGLProgramState() const { return _glProgramState; }
  virtual void setGLProgramState(GLProgramState* state);
  GLProgram* getGLProgram() const;
  void setGLProgram(GLProgram* program);

  EventDispatcher* getEventDispatcher() const;

  virtual void visit(Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags);
  virtual void draw(Renderer* renderer, const Mat4& transform, uint32_t flags);

  virtual void onEnter();
  virtual void onExit();
  bool isRunning() const { return _running; }
  // Unschedules everything of this node and its children.
  virtual void cleanup();

  virtual void update(float delta);
  void scheduleUpdate();
  void scheduleUpdateWithPriority(int priority);
  void unscheduleUpdate();
  void schedule(const ccSchedulerFunc& callback, float interval, const std::string& key);
  void unschedule(const std::string& key);
  void unscheduleAllCallbacks();
  Scheduler* getScheduler() const;

  void setUserData(void* data) { _userData = data; }
  void* getUserData() const { return _userData; }

 protected:
  // Keeps a second list of children and sets their parent link.
  friend class ProtectedNode;
  Node();
  ~Node() override;
  void sortChildren();
  // Transform of the last visit, and whether it changed (for visit flags).
  uint32_t processParentFlags(const Mat4& parentTransform, uint32_t parentFlags);

  Node* _parent = nullptr;
  std::vector<Node*> _children;
  Vec2 _position;
  Size _contentSize;
  Vec2 _anchorPoint;
  bool _ignoreAnchor = false;
  float _scaleX = 1, _scaleY = 1;
  float _rotation = 0;
  bool _visible = true;
  int _localZOrder = 0;
  unsigned int _orderOfArrival = 0;
  int _tag = INVALID_TAG;
  std::string _name;
  uint8_t _opacity = 255;
  Color3B _color{255, 255, 255};
  bool _running = false;
  void* _userData = nullptr;
  float _globalZOrder = 0;
  GLProgramState* _glProgramState = nullptr;
  Mat4 _modelViewTransform;
  bool _visitedOnce = false;
  bool _contentSizeDirty = true;
};

}  // namespace cocos2d
