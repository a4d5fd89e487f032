#include <gtest/gtest.h>

#include "CCLuaEngine.h"
#include "support/log_tap.h"
#include "tovel_cocos/lua_room_service.h"

extern "C" {
#include <lauxlib.h>
}

using cocos2d::LuaValue;
using cocos2d::LuaValueType;

namespace {

class LuaToValueTest : public ::testing::Test {
 protected:
  void SetUp() override { L = luaL_newstate(); }
  void TearDown() override { lua_close(L); }
  LuaValue Eval(const char* expr) {
    std::string code = std::string("return ") + expr;
    EXPECT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
    LuaValue v = tovel_cocos::lua_toValue(L, -1);
    lua_settop(L, 0);
    return v;
  }
  lua_State* L = nullptr;
};

TEST_F(LuaToValueTest, ScalarsFollowTheScriptConventions) {
  struct Case {
    const char* expr;
    LuaValueType type;
    int integer;
    bool boolean;
    const char* text;
  } cases[] = {
      {"nil", LuaValueType::BOOLEAN, 0, false, ""},
      {"true", LuaValueType::BOOLEAN, 0, true, ""},
      {"false", LuaValueType::BOOLEAN, 0, false, ""},
      {"'12'", LuaValueType::INTEGER, 12, false, ""},
      {"' 0x10 '", LuaValueType::INTEGER, 16, false, ""},
      // Rounded to nearest, halves to even (not truncated).
      {"2.5", LuaValueType::INTEGER, 2, false, ""},
      {"3.5", LuaValueType::INTEGER, 4, false, ""},
      {"2.7", LuaValueType::INTEGER, 3, false, ""},
      {"-2.5", LuaValueType::INTEGER, -2, false, ""},
      {"'abc'", LuaValueType::STRING, 0, false, "abc"},
  };
  for (const auto& c : cases) {
    LuaValue v = Eval(c.expr);
    ASSERT_EQ(v.getType(), c.type) << c.expr;
    if (c.type == LuaValueType::INTEGER) EXPECT_EQ(v.intValue(), c.integer) << c.expr;
    if (c.type == LuaValueType::BOOLEAN) EXPECT_EQ(v.booleanValue(), c.boolean) << c.expr;
    if (c.type == LuaValueType::STRING) EXPECT_EQ(v.stringValue(), c.text) << c.expr;
  }
}

TEST_F(LuaToValueTest, TablesBecomeDictionariesWithTextKeys) {
  LuaValue v = Eval("{ 1, 'x', k = true, nested = { a = '7', [2.5] = 'f' }, [true] = 'skipped' }");
  ASSERT_EQ(v.getType(), LuaValueType::DICT);
  const auto& d = v.dictValue();
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at("1").intValue(), 1);
  EXPECT_EQ(d.at("2").stringValue(), "x");
  EXPECT_TRUE(d.at("k").booleanValue());
  const auto& nested = d.at("nested").dictValue();
  EXPECT_EQ(nested.at("a").intValue(), 7);
  EXPECT_EQ(nested.at("2.5").stringValue(), "f");
}

TEST_F(LuaToValueTest, OtherTypesPrintTheirTypeAndGiveZero) {
  tovel_test::LogTap log;
  LuaValue v = Eval("function() end");
  std::string out = log.Text();
  EXPECT_EQ(v.getType(), LuaValueType::INTEGER);
  EXPECT_EQ(v.intValue(), 0);
  EXPECT_NE(out.find("error in lua_toValue 6"), std::string::npos) << out;
}

}  // namespace
