// Lua classes of the engine's base objects: cc.Ref, cc.Node, cc.Scene,
// cc.Sprite, cc.Director, cc.ProtectedNode and ccui.Widget. Each function
// checks its arguments in the tolua++ manner (an argument error names the
// function, a destroyed or nil object is an invalid 'self') before touching
// anything.
#include <tolua++.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "2d/CCNode.h"
#include "2d/CCProtectedNode.h"
#include "2d/CCScene.h"
#include "2d/CCSprite.h"
#include "LuaBasicConversions.h"
#include "base/CCDirector.h"
#include "tolua_fix.h"
#include "ui/UIWidget.h"

namespace cocos2d {
namespace {

// Expected kinds of the arguments after self. The OPT_ kinds also accept an argument that is
// absent.
enum class A { NUM, STR, BOOL, NODE, OPT_NUM, OPT_STR, NUM_OR_TABLE, OPT_NUM_OR_NONE };

// Checks self (index 1) against selfType and the arguments after it; raises
// the tolua++ error "#ferror in function '<fn>'." on a mismatch. Returns the
// self pointer, raising "invalid 'self'" when it is null. Raises before any
// object with a destructor exists in the caller.
void* CheckArgs(lua_State* L, const char* selfType, bool isClass, std::initializer_list<A> args, const char* fn) {
  tolua_Error err;
  // A static call such as cc.Node:create() has the class table at index 1, while a method call has
  // an object there.
  bool ok = isClass ? tolua_isusertable(L, 1, selfType, 0, &err) : tolua_isusertype(L, 1, selfType, 0, &err);
  int index = 2;
  for (A a : args) {
    // Stops at the first mismatch so that err still describes it when the error is raised.
    if (!ok) break;
    switch (a) {
      case A::NUM:
        ok = tolua_isnumber(L, index, 0, &err);
        break;
      case A::STR:
        ok = tolua_isstring(L, index, 0, &err);
        break;
      case A::BOOL:
        ok = tolua_isboolean(L, index, 0, &err);
        break;
      case A::NODE:
        ok = tolua_isusertype(L, index, "cc.Node", 0, &err);
        break;
      case A::OPT_NUM:
        ok = tolua_isnumber(L, index, 1, &err);
        break;
      case A::OPT_STR:
        ok = tolua_isstring(L, index, 1, &err);
        break;
      case A::NUM_OR_TABLE:
        // Either form will do; when both checks fail, err holds the result of the second, the
        // table check.
        ok = tolua_isnumber(L, index, 0, &err) || tolua_istable(L, index, 0, &err);
        break;
      case A::OPT_NUM_OR_NONE:
        ok = tolua_isnumber(L, index, 1, &err);
        break;
    }
    ++index;
  }
  // index is now one past the last expected argument, so anything found there is a surplus
  // argument and an error: node:getTag(1) is refused.
  if (ok) ok = tolua_isnoobj(L, index, &err);
  // A plain array is used because tolua_error does not return, and the jump out of a C-built Lua
  // would skip the destructor of a std::string.
  char message[128];
  if (!ok) {
    snprintf(message, sizeof(message), "#ferror in function '%s'.", fn);
    tolua_error(L, message, &err);
    return nullptr;
  }
  // Static calls have no object, so their callers ignore the result.
  if (isClass) return nullptr;
  // tolua++ lets nil pass as a usertype, which is why null has to be tested separately. Callers
  // cast this void pointer straight to the bound class, so the Ref base that object_to_luaval
  // pushed must share the address of the whole object.
  void* self = tolua_tousertype(L, 1, nullptr);
  if (!self) {
    snprintf(message, sizeof(message), "invalid 'self' in function '%s'", fn);
    tolua_error(L, message, nullptr);
  }
  return self;
}

// Accepts derived types as well: a cc.Sprite or ccui.Widget passes the check for cc.Node and can
// use the functions below.
Node* NodeSelf(lua_State* L, std::initializer_list<A> args, const char* fn) {
  return static_cast<Node*>(CheckArgs(L, "cc.Node", false, args, fn));
}

// An absent argument reads as 0. The double is narrowed to float.
float Num(lua_State* L, int index) { return static_cast<float>(tolua_tonumber(L, index, 0)); }
// Truncated toward zero, as tolua++ reads integers; out-of-range values are
// clamped rather than overflowing.
int Int(lua_State* L, int index) {
  double v = tolua_tonumber(L, index, 0);
  // NaN is the only value unequal to itself. It would pass both range tests below and reach a cast
  // that is undefined for it.
  if (!(v == v)) return 0;
  if (v > 2147483647.0) return 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int before the minus is applied.
  // Examples: 3.9 gives 3, -3.9 gives -3 and 3e9 gives 2147483647.
  if (v < -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}
// Clamps instead of wrapping: 300 becomes 255, where a bare cast would give 44, and -5 becomes 0.
uint8_t Byte(lua_State* L, int index) {
  int v = Int(L, index);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Reads {x=, y=} or two numbers starting at index.
Vec2 ReadVec2(lua_State* L, int index) {
  // index must be absolute, since the first lua_getfield shifts relative positions. Afterwards x
  // is at -2 and y at -1; a missing field reads as 0.
  if (lua_istable(L, index)) {
    lua_getfield(L, index, "x");
    lua_getfield(L, index, "y");
    Vec2 v(static_cast<float>(lua_tonumber(L, -2)), static_cast<float>(lua_tonumber(L, -1)));
    lua_pop(L, 2);
    return v;
  }
  return Vec2(Num(L, index), Num(L, index + 1));
}

// Leaves one new table {width, height} on the stack, which the callers return.
void PushSize(lua_State* L, const Size& s) {
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, s.width);
  lua_setfield(L, -2, "width");
  lua_pushnumber(L, s.height);
  lua_setfield(L, -2, "height");
}

// ---- cc.Ref ----
int Ref_retain(lua_State* L) {
  auto* self = static_cast<Ref*>(CheckArgs(L, "cc.Ref", false, {}, "retain"));
  self->retain();
  // Counts the references that belong to the script, so that Ref_release can refuse to give back
  // more than Ref_retain took.
  ++self->_scriptReferences;
  return 0;
}
// The other references belong to the autorelease pool, a parent or the
// engine: giving one of those back would free the object under its holder.
int Ref_release(lua_State* L) {
  auto* self = static_cast<Ref*>(CheckArgs(L, "cc.Ref", false, {}, "release"));
  if (self->_scriptReferences == 0)
    return luaL_error(L, "release: the script holds no reference to this object (retain it first)");
  // Lowered before release(), because that call may destroy the object and the counter with it.
  --self->_scriptReferences;
  self->release();
  return 0;
}
int Ref_getReferenceCount(lua_State* L) {
  auto* self = static_cast<Ref*>(CheckArgs(L, "cc.Ref", false, {}, "getReferenceCount"));
  // Counts all holders, not just the references taken by the script.
  lua_pushnumber(L, self->getReferenceCount());
  return 1;
}

// ---- cc.Node ----
int Node_create(lua_State* L) {
  CheckArgs(L, "cc.Node", true, {}, "create");
  // The new node is autoreleased: a script that neither adds it to a parent nor retains it loses
  // it when the pool is drained.
  object_to_luaval(L, "cc.Node", Node::create());
  return 1;
}
// Adding a node to itself or to one of its descendants does nothing. With A holding B and B
// holding C, C:addChild(A) climbs C, B, A, meets the child and returns without an error.
int Node_addChild(lua_State* L) {
  Node* self = NodeSelf(L, {A::NODE, A::OPT_NUM, A::OPT_NUM}, "addChild");
  auto* child = static_cast<Node*>(tolua_tousertype(L, 2, nullptr));
  if (!child) {
    tolua_error(L, "invalid 'child' in function 'addChild'", nullptr);
    return 0;
  }
  // A node cannot become its own ancestor.
  for (Node* p = self; p; p = p->getParent())
    if (p == child) return 0;
  // The count includes self and the child, so a z-order makes it 3 and a tag as well makes it 4:
  // node:addChild(c, 5, 10).
  int n = lua_gettop(L);
  if (n >= 4)
    self->addChild(child, Int(L, 3), Int(L, 4));
  else if (n >= 3)
    self->addChild(child, Int(L, 3));
  else
    self->addChild(child);
  return 0;
}
int Node_removeFromParent(lua_State* L) {
  NodeSelf(L, {}, "removeFromParent")->removeFromParent();
  return 0;
}
int Node_removeChild(lua_State* L) {
  Node* self = NodeSelf(L, {A::NODE}, "removeChild");
  // A nil child is ignored here, whereas addChild raises an error for it. The true asks for
  // cleanup, which stops the child's actions and scheduled callbacks.
  if (auto* child = static_cast<Node*>(tolua_tousertype(L, 2, nullptr))) self->removeChild(child, true);
  return 0;
}
int Node_removeAllChildren(lua_State* L) {
  NodeSelf(L, {}, "removeAllChildren")->removeAllChildren();
  return 0;
}
int Node_getParent(lua_State* L) {
  // The name "cc.Node" is only the fallback: a parent that is a scene arrives as cc.Scene. Without
  // a parent the result is nil.
  object_to_luaval(L, "cc.Node", NodeSelf(L, {}, "getParent")->getParent());
  return 1;
}
int Node_getChildren(lua_State* L) {
  Node* self = NodeSelf(L, {}, "getChildren");
  // A new array filled from index 1 on each call. It is a snapshot: changing it does not affect
  // the node, and later children do not appear in it.
  lua_newtable(L);
  int i = 1;
  for (Node* child : self->getChildren()) {
    object_to_luaval(L, "cc.Node", child);
    lua_rawseti(L, -2, i++);
  }
  return 1;
}
int Node_getChildrenCount(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(NodeSelf(L, {}, "getChildrenCount")->getChildrenCount()));
  return 1;
}
int Node_getChildByTag(lua_State* L) {
  Node* self = NodeSelf(L, {A::NUM}, "getChildByTag");
  // The tag is truncated to an int, and nil is returned when no child matches.
  object_to_luaval(L, "cc.Node", self->getChildByTag(Int(L, 2)));
  return 1;
}
int Node_getChildByName(lua_State* L) {
  Node* self = NodeSelf(L, {A::STR}, "getChildByName");
  object_to_luaval(L, "cc.Node", self->getChildByName(lua_tostring(L, 2)));
  return 1;
}
int Node_setPosition(lua_State* L) {
  // Two values on the stack mean self and one argument, normally a table {x=, y=}. Any other count
  // goes to the check for two numbers, which raises the error when it does not fit.
  if (lua_gettop(L) == 2) {
    NodeSelf(L, {A::NUM_OR_TABLE}, "setPosition")->setPosition(ReadVec2(L, 2));
    return 0;
  }
  NodeSelf(L, {A::NUM, A::NUM}, "setPosition")->setPosition(ReadVec2(L, 2));
  return 0;
}
int Node_getPosition(lua_State* L) {
  // Position comes back as two results, for local x, y = node:getPosition(), unlike the anchor
  // point, which is a table.
  const Vec2& p = NodeSelf(L, {}, "getPosition")->getPosition();
  lua_pushnumber(L, p.x);
  lua_pushnumber(L, p.y);
  return 2;
}
// Takes the same two forms as setPosition: a table {x=, y=} or two numbers.
int Node_setAnchorPoint(lua_State* L) {
  if (lua_gettop(L) == 2) {
    NodeSelf(L, {A::NUM_OR_TABLE}, "setAnchorPoint")->setAnchorPoint(ReadVec2(L, 2));
    return 0;
  }
  NodeSelf(L, {A::NUM, A::NUM}, "setAnchorPoint")->setAnchorPoint(ReadVec2(L, 2));
  return 0;
}
int Node_getAnchorPoint(lua_State* L) {
  const Vec2& p = NodeSelf(L, {}, "getAnchorPoint")->getAnchorPoint();
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, p.x);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, p.y);
  lua_setfield(L, -2, "y");
  return 1;
}
int Node_setContentSize(lua_State* L) {
  // Only a table selects the single-argument form; one lone number goes on to the two-number check
  // and is refused there.
  if (lua_gettop(L) == 2 && lua_istable(L, 2)) {
    Node* self = NodeSelf(L, {A::NUM_OR_TABLE}, "setContentSize");
    // Index 2 is absolute, so the first pushed field does not disturb the second read. The two
    // values need no pop, since Lua discards what is left when a function returns 0 results.
    lua_getfield(L, 2, "width");
    lua_getfield(L, 2, "height");
    self->setContentSize(Size(static_cast<float>(lua_tonumber(L, -2)), static_cast<float>(lua_tonumber(L, -1))));
    return 0;
  }
  NodeSelf(L, {A::NUM, A::NUM}, "setContentSize")->setContentSize(Size(Num(L, 2), Num(L, 3)));
  return 0;
}
int Node_getContentSize(lua_State* L) {
  PushSize(L, NodeSelf(L, {}, "getContentSize")->getContentSize());
  return 1;
}
int Node_setScale(lua_State* L) {
  Node* self = NodeSelf(L, {A::NUM, A::OPT_NUM}, "setScale");
  // setScale(2) sets both axes to 2, and setScale(2, 3) sets x to 2 and y to 3.
  if (lua_gettop(L) >= 3) {
    self->setScaleX(Num(L, 2));
    self->setScaleY(Num(L, 3));
  } else {
    self->setScale(Num(L, 2));
  }
  return 0;
}
int Node_getScale(lua_State* L) {
  // Reports the x scale alone, so after setScale(2, 3) the result is 2; getScaleY gives the other
  // axis.
  lua_pushnumber(L, NodeSelf(L, {}, "getScale")->getScaleX());
  return 1;
}
int Node_setScaleX(lua_State* L) {
  NodeSelf(L, {A::NUM}, "setScaleX")->setScaleX(Num(L, 2));
  return 0;
}
int Node_setScaleY(lua_State* L) {
  NodeSelf(L, {A::NUM}, "setScaleY")->setScaleY(Num(L, 2));
  return 0;
}
int Node_getScaleX(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getScaleX")->getScaleX());
  return 1;
}
int Node_getScaleY(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getScaleY")->getScaleY());
  return 1;
}
int Node_setRotation(lua_State* L) {
  NodeSelf(L, {A::NUM}, "setRotation")->setRotation(Num(L, 2));
  return 0;
}
int Node_getRotation(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getRotation")->getRotation());
  return 1;
}
int Node_setVisible(lua_State* L) {
  NodeSelf(L, {A::BOOL}, "setVisible")->setVisible(lua_toboolean(L, 2) != 0);
  return 0;
}
int Node_isVisible(lua_State* L) {
  lua_pushboolean(L, NodeSelf(L, {}, "isVisible")->isVisible());
  return 1;
}
int Node_isRunning(lua_State* L) {
  lua_pushboolean(L, NodeSelf(L, {}, "isRunning")->isRunning());
  return 1;
}
int Node_setLocalZOrder(lua_State* L) {
  // Local order is an integer, so a fraction is cut off: 1.9 becomes 1. The global order below
  // keeps its fraction as a float.
  NodeSelf(L, {A::NUM}, "setLocalZOrder")->setLocalZOrder(Int(L, 2));
  return 0;
}
int Node_getLocalZOrder(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getLocalZOrder")->getLocalZOrder());
  return 1;
}
int Node_setGlobalZOrder(lua_State* L) {
  NodeSelf(L, {A::NUM}, "setGlobalZOrder")->setGlobalZOrder(Num(L, 2));
  return 0;
}
int Node_setTag(lua_State* L) {
  NodeSelf(L, {A::NUM}, "setTag")->setTag(Int(L, 2));
  return 0;
}
int Node_getTag(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getTag")->getTag());
  return 1;
}
int Node_setName(lua_State* L) {
  // The string check has passed, so lua_tostring cannot return null here; a number is accepted and
  // converted to text.
  NodeSelf(L, {A::STR}, "setName")->setName(lua_tostring(L, 2));
  return 0;
}
int Node_getName(lua_State* L) {
  lua_pushstring(L, NodeSelf(L, {}, "getName")->getName().c_str());
  return 1;
}
int Node_setOpacity(lua_State* L) {
  // Byte limits the value to 0..255, so 300 means fully opaque.
  NodeSelf(L, {A::NUM}, "setOpacity")->setOpacity(Byte(L, 2));
  return 0;
}
int Node_getOpacity(lua_State* L) {
  lua_pushnumber(L, NodeSelf(L, {}, "getOpacity")->getOpacity());
  return 1;
}
int Node_setColor(lua_State* L) {
  // Three separate numbers are required, each limited to 0..255 by Byte; a colour table is
  // refused.
  Node* self = NodeSelf(L, {A::NUM, A::NUM, A::NUM}, "setColor");
  self->setColor(Color3B(Byte(L, 2), Byte(L, 3), Byte(L, 4)));
  return 0;
}
int Node_convertToWorldSpace(lua_State* L) {
  // Both arguments are checked as numbers, so ReadVec2 takes its two-number branch. The converted
  // point is returned as two results, as in getPosition.
  Node* self = NodeSelf(L, {A::NUM, A::NUM}, "convertToWorldSpace");
  Vec2 p = self->convertToWorldSpace(ReadVec2(L, 2));
  lua_pushnumber(L, p.x);
  lua_pushnumber(L, p.y);
  return 2;
}
int Node_convertToNodeSpace(lua_State* L) {
  Node* self = NodeSelf(L, {A::NUM, A::NUM}, "convertToNodeSpace");
  Vec2 p = self->convertToNodeSpace(ReadVec2(L, 2));
  lua_pushnumber(L, p.x);
  lua_pushnumber(L, p.y);
  return 2;
}

// ---- cc.Scene ----
int Scene_create(lua_State* L) {
  // The class check raises before anything is created, so a call such as cc.Scene.create() without
  // self makes no scene.
  CheckArgs(L, "cc.Scene", true, {}, "create");
  object_to_luaval(L, "cc.Scene", Scene::create());
  return 1;
}

// ---- cc.Sprite ----
int Sprite_create(lua_State* L) {
  CheckArgs(L, "cc.Sprite", true, {A::OPT_STR}, "create");
  // An absent file name gives an empty sprite. A present one has passed the string check, so
  // lua_tostring gives a non-null pointer, which std::string requires. When Sprite::create returns
  // null, the script receives nil.
  Sprite* sprite = lua_gettop(L) >= 2 ? Sprite::create(std::string(lua_tostring(L, 2))) : Sprite::create();
  object_to_luaval(L, "cc.Sprite", sprite);
  return 1;
}
// Requires cc.Sprite, so a plain node passed as self raises an error before the downcast.
Sprite* SpriteSelf(lua_State* L, std::initializer_list<A> args, const char* fn) {
  return static_cast<Sprite*>(CheckArgs(L, "cc.Sprite", false, args, fn));
}
int Sprite_setFlippedX(lua_State* L) {
  SpriteSelf(L, {A::BOOL}, "setFlippedX")->setFlippedX(lua_toboolean(L, 2) != 0);
  return 0;
}
int Sprite_setFlippedY(lua_State* L) {
  SpriteSelf(L, {A::BOOL}, "setFlippedY")->setFlippedY(lua_toboolean(L, 2) != 0);
  return 0;
}
int Sprite_isFlippedX(lua_State* L) {
  lua_pushboolean(L, SpriteSelf(L, {}, "isFlippedX")->isFlippedX());
  return 1;
}
int Sprite_isFlippedY(lua_State* L) {
  lua_pushboolean(L, SpriteSelf(L, {}, "isFlippedY")->isFlippedY());
  return 1;
}
int Sprite_getTextureRect(lua_State* L) {
  // Returned as a new table {x, y, width, height}; changing it leaves the sprite alone.
  rect_to_luaval(L, SpriteSelf(L, {}, "getTextureRect")->getTextureRect());
  return 1;
}

// ---- ccui.Widget ----
int Widget_create(lua_State* L) {
  CheckArgs(L, "ccui.Widget", true, {}, "create");
  object_to_luaval(L, "ccui.Widget", ui::Widget::create());
  return 1;
}
// The check against ccui.Widget has to come before the cast, as in SpriteSelf.
ui::Widget* WidgetSelf(lua_State* L, std::initializer_list<A> args, const char* fn) {
  return static_cast<ui::Widget*>(CheckArgs(L, "ccui.Widget", false, args, fn));
}
int Widget_setEnabled(lua_State* L) {
  WidgetSelf(L, {A::BOOL}, "setEnabled")->setEnabled(lua_toboolean(L, 2) != 0);
  return 0;
}
int Widget_isEnabled(lua_State* L) {
  lua_pushboolean(L, WidgetSelf(L, {}, "isEnabled")->isEnabled());
  return 1;
}

// ---- cc.Director ----
Director* DirectorSelf(lua_State* L, std::initializer_list<A> args, const char* fn) {
  return static_cast<Director*>(CheckArgs(L, "cc.Director", false, args, fn));
}
int Director_getInstance(lua_State* L) {
  CheckArgs(L, "cc.Director", true, {}, "getInstance");
  // Every call pushes the same shared director; the script does not own it.
  object_to_luaval(L, "cc.Director", Director::getInstance());
  return 1;
}
int Director_getRunningScene(lua_State* L) {
  // Before the first scene runs there is none, and the script gets nil.
  object_to_luaval(L, "cc.Scene", DirectorSelf(L, {}, "getRunningScene")->getRunningScene());
  return 1;
}
// CheckArgs can only test for cc.Node, so this second check narrows the argument to cc.Scene: a
// sprite passes the first and raises an error here. A nil passes both and comes back as null.
Scene* SceneArg(lua_State* L, const char* fn) {
  tolua_Error err;
  if (!tolua_isusertype(L, 2, "cc.Scene", 0, &err)) {
    char message[128];
    snprintf(message, sizeof(message), "#ferror in function '%s'.", fn);
    tolua_error(L, message, &err);
  }
  return static_cast<Scene*>(tolua_tousertype(L, 2, nullptr));
}
int Director_runWithScene(lua_State* L) {
  Director* self = DirectorSelf(L, {A::NODE}, "runWithScene");
  // A null scene leaves the director untouched.
  if (Scene* scene = SceneArg(L, "runWithScene")) self->runWithScene(scene);
  return 0;
}
int Director_replaceScene(lua_State* L) {
  Director* self = DirectorSelf(L, {A::NODE}, "replaceScene");
  if (Scene* scene = SceneArg(L, "replaceScene")) self->replaceScene(scene);
  return 0;
}
int Director_getWinSize(lua_State* L) {
  PushSize(L, DirectorSelf(L, {}, "getWinSize")->getWinSize());
  return 1;
}
int Director_getVisibleSize(lua_State* L) {
  PushSize(L, DirectorSelf(L, {}, "getVisibleSize")->getVisibleSize());
  return 1;
}
int Director_getTotalFrames(lua_State* L) {
  lua_pushnumber(L, DirectorSelf(L, {}, "getTotalFrames")->getTotalFrames());
  return 1;
}
int Director_getAnimationInterval(lua_State* L) {
  lua_pushnumber(L, DirectorSelf(L, {}, "getAnimationInterval")->getAnimationInterval());
  return 1;
}
int Director_setAnimationInterval(lua_State* L) {
  // The interval is in seconds, so 1/30 asks for 30 frames per second.
  DirectorSelf(L, {A::NUM}, "setAnimationInterval")->setAnimationInterval(Num(L, 2));
  return 0;
}
int Director_pause(lua_State* L) {
  DirectorSelf(L, {}, "pause")->pause();
  return 0;
}
int Director_resume(lua_State* L) {
  DirectorSelf(L, {}, "resume")->resume();
  return 0;
}
int Director_isPaused(lua_State* L) {
  lua_pushboolean(L, DirectorSelf(L, {}, "isPaused")->isPaused());
  return 1;
}
int Director_getDeltaTime(lua_State* L) {
  lua_pushnumber(L, DirectorSelf(L, {}, "getDeltaTime")->getDeltaTime());
  return 1;
}

struct Fn {
  const char* name;
  lua_CFunction fn;
};

// lname is the key inside the module that is currently open, while name is the full type name and
// must match the one given to registerLuaTypeName and tolua_usertype. The null argument means no
// collector: Lua's garbage collection never deletes the object, whose life follows its reference
// count.
void RegisterClass(lua_State* L, const char* lname, const char* name, const char* base,
                   std::initializer_list<Fn> fns) {
  tolua_cclass(L, lname, name, base, nullptr);
  // Opens the class table so that the functions land in it; tolua_endmodule takes it off the stack
  // again.
  tolua_beginmodule(L, lname);
  for (const Fn& f : fns) tolua_function(L, f.name, f.fn);
  tolua_endmodule(L);
}

}  // namespace

int register_all_cocos2dx_base(lua_State* L) {
  // The name map serves the whole process and is filled once, while everything after this block is
  // done for each Lua state.
  static bool typesKnown = false;
  if (!typesKnown) {
    registerLuaTypeName(typeid(Ref), "cc.Ref");
    registerLuaTypeName(typeid(Node), "cc.Node");
    registerLuaTypeName(typeid(Scene), "cc.Scene");
    registerLuaTypeName(typeid(Sprite), "cc.Sprite");
    registerLuaTypeName(typeid(Director), "cc.Director");
    registerLuaTypeName(typeid(ProtectedNode), "cc.ProtectedNode");
    registerLuaTypeName(typeid(ui::Widget), "ccui.Widget");
    typesKnown = true;
  }
  // Does nothing on a state that is already open, as it is when LuaStack::init calls this
  // function.
  tolua_open(L);
  // The metatables of all types must exist before the classes are linked to their bases.
  for (const char* type :
       {"cc.Ref", "cc.Node", "cc.Scene", "cc.Sprite", "cc.Director", "cc.ProtectedNode", "ccui.Widget"})
    tolua_usertype(L, type);
  // A null name opens the global table, so "cc" and "ccui" become global variables.
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "cc", 0);
  tolua_beginmodule(L, "cc");
  // Bases come before derived classes, because tolua++ copies the supertypes known for the base at
  // this moment. Registered the other way round, a scene would not be recognised as a cc.Ref.
  RegisterClass(L, "Ref", "cc.Ref", "",
                {{"retain", Ref_retain}, {"release", Ref_release}, {"getReferenceCount", Ref_getReferenceCount}});
  RegisterClass(L, "Node", "cc.Node", "cc.Ref",
                {{"create", Node_create},
                 {"addChild", Node_addChild},
                 {"removeFromParent", Node_removeFromParent},
                 {"removeChild", Node_removeChild},
                 {"removeAllChildren", Node_removeAllChildren},
                 {"getParent", Node_getParent},
                 {"getChildren", Node_getChildren},
                 {"getChildrenCount", Node_getChildrenCount},
                 {"getChildByTag", Node_getChildByTag},
                 {"getChildByName", Node_getChildByName},
                 {"setPosition", Node_setPosition},
                 {"getPosition", Node_getPosition},
                 {"setAnchorPoint", Node_setAnchorPoint},
                 {"getAnchorPoint", Node_getAnchorPoint},
                 {"setContentSize", Node_setContentSize},
                 {"getContentSize", Node_getContentSize},
                 {"setScale", Node_setScale},
                 {"getScale", Node_getScale},
                 {"setScaleX", Node_setScaleX},
                 {"setScaleY", Node_setScaleY},
                 {"getScaleX", Node_getScaleX},
                 {"getScaleY", Node_getScaleY},
                 {"setRotation", Node_setRotation},
                 {"getRotation", Node_getRotation},
                 {"setVisible", Node_setVisible},
                 {"isVisible", Node_isVisible},
                 {"isRunning", Node_isRunning},
                 {"setLocalZOrder", Node_setLocalZOrder},
                 {"getLocalZOrder", Node_getLocalZOrder},
                 {"setGlobalZOrder", Node_setGlobalZOrder},
                 {"setTag", Node_setTag},
                 {"getTag", Node_getTag},
                 {"setName", Node_setName},
                 {"getName", Node_getName},
                 {"setOpacity", Node_setOpacity},
                 {"getOpacity", Node_getOpacity},
                 {"setColor", Node_setColor},
                 {"convertToWorldSpace", Node_convertToWorldSpace},
                 {"convertToNodeSpace", Node_convertToNodeSpace}});
  // Its own create hides the one inherited from cc.Node, which would make a plain node.
  RegisterClass(L, "Scene", "cc.Scene", "cc.Node", {{"create", Scene_create}});
  RegisterClass(L, "Sprite", "cc.Sprite", "cc.Node",
                {{"create", Sprite_create},
                 {"setFlippedX", Sprite_setFlippedX},
                 {"setFlippedY", Sprite_setFlippedY},
                 {"isFlippedX", Sprite_isFlippedX},
                 {"isFlippedY", Sprite_isFlippedY},
                 {"getTextureRect", Sprite_getTextureRect}});
  RegisterClass(L, "Director", "cc.Director", "cc.Ref",
                {{"getInstance", Director_getInstance},
                 {"getRunningScene", Director_getRunningScene},
                 {"runWithScene", Director_runWithScene},
                 {"replaceScene", Director_replaceScene},
                 {"getWinSize", Director_getWinSize},
                 {"getVisibleSize", Director_getVisibleSize},
                 {"getTotalFrames", Director_getTotalFrames},
                 {"getAnimationInterval", Director_getAnimationInterval},
                 {"setAnimationInterval", Director_setAnimationInterval},
                 {"pause", Director_pause},
                 {"resume", Director_resume},
                 {"isPaused", Director_isPaused},
                 {"getDeltaTime", Director_getDeltaTime}});
  // Adds no functions of its own, but is the link through which ccui.Widget inherits those of
  // cc.Node.
  RegisterClass(L, "ProtectedNode", "cc.ProtectedNode", "cc.Node", {});
  // Closes "cc"; without it the "ccui" table would be created inside "cc" instead of among the
  // globals.
  tolua_endmodule(L);
  tolua_module(L, "ccui", 0);
  tolua_beginmodule(L, "ccui");
  // The base is found by its full type name, so it may live in another module.
  RegisterClass(L, "Widget", "ccui.Widget", "cc.ProtectedNode",
                {{"create", Widget_create}, {"setEnabled", Widget_setEnabled}, {"isEnabled", Widget_isEnabled}});
  tolua_endmodule(L);
  // Closes the global table, so the stack ends as it began.
  tolua_endmodule(L);
  return 0;
}

}  // namespace cocos2d
