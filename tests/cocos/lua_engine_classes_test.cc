// The engine's base Lua classes through the real Lua 5.1 and tolua++:
// objects arrive by their dynamic type, arguments are checked with the
// binding's errors, and a destroyed object's userdata is an invalid 'self'.
#include <gtest/gtest.h>

#include <string>

#include "CCLuaStack.h"
#include "LuaBasicConversions.h"
#include "cocos2d.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;

namespace {

// Checks the bindings from both sides: C++ objects are pushed into a bare Lua state and used by
// scripts, and changes made by scripts are read back in C++. Run() executes statements and returns
// the error text, while Eval() turns one expression into text through the global g_r. Objects from
// create() belong to the autorelease pool, so a test that clears the pool ends their lives unless
// something else holds them. Clearing it stands for the end of a frame.
class LuaEngineClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = LuaStack::create();
    ASSERT_NE(stack_, nullptr);
    // create() leaves its reference with the pool, so without this one a test that clears the pool
    // would destroy the Lua state it is using.
    stack_->retain();
    L_ = stack_->getLuaState();
  }
  void TearDown() override {
    stack_->release();
    PoolManager::getInstance()->clear();
  }
  // Runs code; returns "" or the error text.
  std::string Run(const std::string& code) {
    // A syntax error and a runtime error both leave one value on the stack, so one branch reads
    // and pops it. lua_tostring gives null for an error that is neither text nor number, hence the
    // "?".
    if (luaL_loadstring(L_, code.c_str()) || lua_pcall(L_, 0, 0, 0)) {
      std::string error = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?";
      lua_pop(L_, 1);
      return error;
    }
    return "";
  }
  std::string Eval(const std::string& expression) {
    EXPECT_EQ(Run("g_r = tostring(" + expression + ")"), "") << expression;
    lua_getglobal(L_, "g_r");
    // The text is copied before the pop, because Lua may free the string once it has left the
    // stack.
    std::string r = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
    lua_pop(L_, 1);
    return r;
  }

  LuaStack* stack_ = nullptr;
  lua_State* L_ = nullptr;
};

TEST_F(LuaEngineClassesTest, ObjectsArriveByTheirDynamicType) {
  Node* parent = Node::create();
  Sprite* sprite = Sprite::create();
  sprite->setTag(5);
  parent->addChild(sprite);
  parent->addChild(Scene::create());
  object_to_luaval(L_, "cc.Node", parent);
  lua_setglobal(L_, "parent");
  EXPECT_EQ(Eval("tolua.type(parent)"), "cc.Node");
  EXPECT_EQ(Eval("tolua.type(parent:getChildren()[1])"), "cc.Sprite");
  EXPECT_EQ(Eval("tolua.type(parent:getChildren()[2])"), "cc.Scene");
  EXPECT_EQ(Eval("tolua.type(parent:getChildByTag(5))"), "cc.Sprite");
  // Two routes to the same object must give equal values in Lua, so scripts can compare nodes with
  // ==.
  EXPECT_EQ(Eval("parent:getChildByTag(5) == parent:getChildren()[1]"), "true");
  EXPECT_EQ(Eval("tolua.type(cc.Director:getInstance())"), "cc.Director");
  // Methods of the base classes reach derived objects.
  EXPECT_EQ(Run("local s = parent:getChildren()[1]; s:setPosition(3, 4); s:setFlippedX(true); "
                "local x, y = s:getPosition(); g_pos = x .. ',' .. y"),
            "");
  EXPECT_EQ(Eval("g_pos"), "3,4");
  EXPECT_TRUE(sprite->isFlippedX());
  // The single reference is the pool's; handing the object to Lua adds none.
  EXPECT_EQ(Eval("cc.Node:create():getReferenceCount()"), "1");
}

TEST_F(LuaEngineClassesTest, ScriptsBuildSceneGraphs) {
  // The line break after the -- comment ends it; without it the rest of the chunk would be
  // skipped. Adding n to its own child raises no error and changes nothing, so the counts stay 1
  // and 0.
  EXPECT_EQ(Run("local n = cc.Node:create(); local c = cc.Node:create(); n:addChild(c, 3, 9); "
                "c:setContentSize({width = 20, height = 10}); c:setAnchorPoint(0, 0); c:setName('kid'); "
                "g_size = c:getContentSize().width .. 'x' .. c:getContentSize().height; "
                "g_kid = n:getChildByName('kid') == c and c:getParent() == n and c:getLocalZOrder() == 3; "
                "c:addChild(n) -- a node never becomes its own ancestor\n"
                "g_count = n:getChildrenCount() .. ',' .. c:getChildrenCount(); "
                "c:removeFromParent(); g_after = n:getChildrenCount()"),
            "");
  EXPECT_EQ(Eval("g_size"), "20x10");
  EXPECT_EQ(Eval("g_kid"), "true");
  EXPECT_EQ(Eval("g_count"), "1,0");
  EXPECT_EQ(Eval("g_after"), "0");
  EXPECT_EQ(Eval("cc.Sprite:create('no such file.png')"), "nil");
}

TEST_F(LuaEngineClassesTest, WrongArgumentsRaiseTheBindingsErrors) {
  Run("g_node = cc.Node:create()");
  // The cases cover a wrong type, too few and too many arguments, a nil or foreign self, and a
  // plain node where a scene is required.
  struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"g_node:setTag('x')", "error in function 'setTag'."},
      {"g_node:setTag()", "error in function 'setTag'."},
      {"g_node:setTag(1, 2)", "error in function 'setTag'."},
      {"g_node:addChild({})", "error in function 'addChild'."},
      {"g_node.setVisible(nil, true)", "invalid 'self' in function 'setVisible'"},
      {"cc.Node.getTag({})", "error in function 'getTag'."},
      {"cc.Director:getInstance():runWithScene(cc.Node:create())", "error in function 'runWithScene'."},
      {"cc.Sprite:create(1, 2)", "error in function 'create'."},
  };
  for (auto& c : cases) {
    std::string error = Run(c.code);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.code << " -> " << error;
  }
}

TEST_F(LuaEngineClassesTest, ADestroyedObjectIsAnInvalidSelf) {
  Node* node = Node::create();
  node->retain();
  object_to_luaval(L_, "cc.Node", node);
  lua_setglobal(L_, "g_gone");
  EXPECT_EQ(Eval("g_gone:getTag()"), "-1");
  // The node has two references, the pool's and the one retained above. This drops the first, and
  // the release below drops the last.
  PoolManager::getInstance()->clear();
  node->release();  // destroyed while Lua still holds its userdata
  std::string error = Run("g_gone:getTag()");
  EXPECT_NE(error.find("invalid 'self' in function 'getTag'"), std::string::npos) << error;
  // A new object at whatever address gets a userdata of its own.
  Node* fresh = Node::create();
  object_to_luaval(L_, "cc.Node", fresh);
  lua_setglobal(L_, "g_fresh");
  EXPECT_EQ(Eval("g_fresh:getTag()"), "-1");
  // The old userdata stays invalid even with a new live node in the same state.
  EXPECT_NE(Run("g_gone:getTag()"), "");
}

// A script gives back only references it holds: releasing what the autorelease pool or a
// parent holds would free the object under them. The refusal is a Lua error and the
// object lives on; the frame's pool then frees it once.
TEST_F(LuaEngineClassesTest, AScriptReleasesOnlyWhatItRetained) {
  const char* const kRefused = "release: the script holds no reference to this object";
  // What counts is the script's own retains less its releases, not the object's total: after one
  // retain the first release passes and the second is refused, though the pool still holds the
  // node.
  struct {
    const char* code;
    bool refused;
  } cases[] = {
      {"cc.Node:create():release()", true},
      {"local n = cc.Node:create(); n:retain(); n:release()", false},
      {"local n = cc.Node:create(); n:retain(); n:release(); n:release()", true},
      {"local n = cc.Node:create(); n:retain(); n:retain(); n:release(); n:release()", false},
      {"local p = cc.Node:create(); local c = cc.Node:create(); p:addChild(c); g_child = c; c:release()", true},
      {"cc.Scene:create():release()", true},
      {"cc.Director:getInstance():release()", true},
  };
  for (auto& c : cases) {
    std::string error = Run(c.code);
    if (c.refused) {
      EXPECT_NE(error.find(kRefused), std::string::npos) << c.code << " -> " << error;
    } else {
      EXPECT_EQ(error, "") << c.code;
    }
    PoolManager::getInstance()->clear();
  }
  // The child refused above lived on with its parent until the pool let both go.
  EXPECT_NE(Run("g_child:getTag()").find("invalid 'self'"), std::string::npos);
  // A reference the script keeps is its to give back in a later frame.
  ASSERT_EQ(Run("g_kept = cc.Node:create(); g_kept:retain()"), "");
  // The pool's reference goes, leaving the script's own as the 1 read next; giving that back
  // destroys the node.
  PoolManager::getInstance()->clear();
  EXPECT_EQ(Eval("g_kept:getReferenceCount()"), "1");
  EXPECT_EQ(Run("g_kept:release()"), "");
  EXPECT_NE(Run("g_kept:getTag()").find("invalid 'self'"), std::string::npos);
}

// Records the order in which nodes draw.
class DrawLog : public Node {
 public:
  static DrawLog* create(std::string* log, char mark, int z) {
    auto* node = new DrawLog();
    node->autorelease();
    node->log_ = log;
    node->mark_ = mark;
    node->setLocalZOrder(z);
    return node;
  }
  // Appends the mark and ignores the renderer, which is why the test can call visit() with a null
  // one.
  void draw(Renderer*, const Mat4&, uint32_t) override { *log_ += mark_; }

 private:
  std::string* log_ = nullptr;
  char mark_ = '?';
};

TEST_F(LuaEngineClassesTest, WidgetsKeepTheirProtectedChildrenOutOfTheChildList) {
  std::string order;
  ui::Widget* widget = ui::Widget::create();
  widget->addChild(DrawLog::create(&order, 'a', -1));
  widget->addProtectedChild(DrawLog::create(&order, 'C', 1));
  widget->addProtectedChild(DrawLog::create(&order, 'B', -2));
  widget->addChild(DrawLog::create(&order, 'd', 2));
  EXPECT_EQ(widget->getChildrenCount(), 2u);
  EXPECT_EQ(widget->getProtectedChildren().size(), 2u);
  // B has a lower z-order than a, yet draws after it: the two lists are not merged. Ordinary a
  // (-1) comes first, then protected B (-2) and C (1), then ordinary d (2).
  widget->visit(nullptr, Mat4::IDENTITY, 0);
  EXPECT_EQ(order, "aBCd") << "by z-order, ordinary children outside the protected ones";
  // Entering and leaving must reach the protected children too, although they are absent from the
  // child list.
  widget->onEnter();
  EXPECT_TRUE(widget->getProtectedChildren()[0]->isRunning());
  widget->onExit();
  EXPECT_FALSE(widget->getProtectedChildren()[0]->isRunning());

  object_to_luaval(L_, "cc.Node", widget);
  lua_setglobal(L_, "g_widget");
  // Eval() takes an expression, so the last case wraps its statement in a function called on the
  // spot. It leaves the widget disabled, which is then checked from C++.
  const struct {
    const char* code;
    const char* value;
  } cases[] = {
      {"tolua.type(g_widget)", "ccui.Widget"},
      {"#g_widget:getChildren()", "2"},
      {"tolua.type(ccui.Widget:create())", "ccui.Widget"},
      {"ccui.Widget:create():getAnchorPoint().x", "0.5"},
      {"(function() g_widget:setEnabled(false) return g_widget:isEnabled() end)()", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.value) << c.code;
  EXPECT_FALSE(widget->isEnabled());
  EXPECT_NE(Run("g_widget:setEnabled()").find("error in function 'setEnabled'."), std::string::npos);
}

}  // namespace
