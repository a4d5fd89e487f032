/*
 * Checks how the Lua engine finds, decrypts and runs script text and files, and how values and
 * errors pass between C++ and the Lua stack. The fixture gives each test a new engine whose search
 * path is one temporary folder: tests write plain or sealed scripts there, run them through the
 * engine, and read the outcome back from return values, Lua globals and captured log lines. Many
 * tests end by requiring an empty Lua stack, since a leftover value would shift what later calls
 * find there. The XXTEA round trip is tested by itself, without an engine.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "test_dirs.h"
#include "tolua_fix.h"
#include "xxtea.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;
using cocos_test::TempDir;

namespace {

// SetUp passes the lengths of these two texts as the plain numbers 11 and 5, so a change here
// needs the same change there.
const char kKey[] = "k3v9d2m7q1x";
const char kSign[] = "38vox";

// Collects engine log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    // The observer keeps a pointer to this object, and clearing it takes no name, so captures must
    // not overlap: the first to end would silence the other.
    setLogObserver([this](const std::string& line) {
      // The lock lets a line arrive from another thread while the test is reading.
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
    });
  }
  // Unregisters before the members are destroyed; a later log line would otherwise reach a dead
  // object.
  ~LogCapture() { setLogObserver(nullptr); }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// engine_ and stack_ are borrowed pointers that become invalid once the script engine is removed.
// A test that removes it has to fetch both again before using the helpers.
class LuaStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the instance an earlier test may have left, so that files are looked up in this test's
    // folder only.
    FileUtils::destroyInstance();
    FileUtils::getInstance()->setSearchPaths({dir_.path()});
    engine_ = LuaEngine::getInstance();
    ScriptEngineManager::getInstance()->setScriptEngine(engine_);
    stack_ = engine_->getLuaStack();
    stack_->setXXTEAKeyAndSign(kKey, 11, kSign, 5);
  }
  void TearDown() override {
    ScriptEngineManager::getInstance()->removeScriptEngine();
    EXPECT_EQ(LuaEngine::peekInstance(), nullptr);
    FileUtils::destroyInstance();
  }
  std::string GlobalString(const char* name) {
    lua_State* L = stack_->getLuaState();
    lua_getglobal(L, name);
    // lua_isstring also accepts numbers, which come back as text; nil, booleans and tables give
    // the marker. Text is cut at the first zero byte, so the handler test uses lua_tolstring
    // instead.
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<not a string>";
    lua_pop(L, 1);
    return value;
  }
  // The sign stays readable in front of the sealed bytes, which is how the loader tells such a
  // file from plain text.
  static std::string Encrypt(const std::string& plain) { return kSign + xxtea_encrypt(plain, kKey); }

  TempDir dir_;
  LuaEngine* engine_ = nullptr;
  LuaStack* stack_ = nullptr;
};

TEST(XxteaTest, RoundTripsEveryLengthAndRejectsDamagedBlocks) {
  // 1 to 41 covers every remainder modulo 4, and so every amount of padding to whole 32-bit words.
  for (size_t len = 1; len <= 41; ++len) {
    std::string plain;
    // The bytes depend on position and length: for len 41 the last one is (40 * 37 + 41) & 0xff =
    // 241. Values above 127 occur, so the cipher must not depend on the sign of char.
    for (size_t i = 0; i < len; ++i) plain += static_cast<char>((i * 37 + len) & 0xff);
    std::string sealed = xxtea_encrypt(plain, kKey);
    EXPECT_EQ(sealed.size() % 4, 0u);
    EXPECT_NE(sealed.substr(0, len), plain);
    bool ok = false;
    EXPECT_EQ(xxtea_decrypt(sealed, kKey, &ok), plain) << len;
    EXPECT_TRUE(ok);
  }
  bool ok = true;
  std::string sealed = xxtea_encrypt("print('hello world')", kKey);
  // One byte short, the block is no longer a multiple of 4 and must be refused with an empty
  // result.
  EXPECT_EQ(xxtea_decrypt(sealed.substr(0, sealed.size() - 1), kKey, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(xxtea_decrypt("abc", kKey, &ok), "");
  EXPECT_FALSE(ok);
  // A wrong key yields a length that does not fit the block.
  xxtea_decrypt(sealed, "another-key", &ok);
  EXPECT_FALSE(ok);
}

TEST_F(LuaStackTest, ExecutesPlainAndEncryptedScriptFiles) {
  dir_.Write("plain.lua", "g_plain = 'plain ran'\nreturn 7");
  dir_.Write("secret.lua", Encrypt("g_secret = 'secret ran'\nreturn true"));
  dir_.Write("compiled_only.luac", Encrypt("g_compiled = 'luac ran'"));
  // The three leading bytes are a UTF-8 byte order mark, which Lua's parser would reject, so they
  // must be gone before compiling. The hex escape ends at 'g' only because that is no hex digit; a
  // global named with a to f would be swallowed by it.
  dir_.Write("with_bom.lua", "\xEF\xBB\xBFg_bom = 'bom ran'");

  // A number comes back as it is, true as 1, and a chunk without a return value as 0.
  EXPECT_EQ(engine_->executeScriptFile("plain.lua"), 7);
  EXPECT_EQ(engine_->executeScriptFile("secret.lua"), 1);
  EXPECT_EQ(engine_->executeScriptFile("compiled_only.lua"), 0);  // the .luac twin
  EXPECT_EQ(engine_->executeScriptFile("with_bom.lua"), 0);
  EXPECT_EQ(GlobalString("g_plain"), "plain ran");
  EXPECT_EQ(GlobalString("g_secret"), "secret ran");
  EXPECT_EQ(GlobalString("g_compiled"), "luac ran");
  EXPECT_EQ(GlobalString("g_bom"), "bom ran");
  EXPECT_EQ(lua_gettop(stack_->getLuaState()), 0);
}

TEST_F(LuaStackTest, FailuresAreLoggedAndReportedAsErrors) {
  LogCapture log;
  dir_.Write("broken.lua", "this is not lua (");
  dir_.Write("raises.lua", "error('boom from script')");
  // Encrypted with another key: the sign matches but the content does not decrypt.
  dir_.Write("wrong_key.lua", std::string(kSign) + xxtea_encrypt("x = 1", "other-key-00"));
  struct Case {
    const char* file;
    const char* logged;
  } cases[] = {
      {"missing.lua", "can not get file data of missing.lua"},
      {"broken.lua", "broken.lua"},
      {"raises.lua", "boom from script"},
      {"wrong_key.lua", "cannot decrypt"},
  };
  // The capture gathers lines across all cases, so each expected text has to be one that no
  // earlier case logs.
  for (const auto& c : cases) {
    EXPECT_EQ(engine_->executeScriptFile(c.file), LuaStack::kError) << c.file;
    EXPECT_TRUE(log.Contains(c.logged)) << c.file << "\n" << log.All();
  }
  EXPECT_EQ(engine_->executeString("x = = 1"), LuaStack::kError);
  // A good chunk after the failures shows that they left the engine usable.
  EXPECT_EQ(engine_->executeString("return 1 + 2"), 3);
  EXPECT_EQ(lua_gettop(stack_->getLuaState()), 0);
}

TEST_F(LuaStackTest, RequireFindsPlainAndEncryptedModulesThroughTheSearchPaths) {
  dir_.Write("src/app/util.lua", "return { name = 'util' }");
  dir_.Write("src/app/hidden.luac", Encrypt("return { name = 'hidden' }"));
  // The dots of a module name become folders below this path: app.util is found as
  // src/app/util.lua. app.hidden exists only as a sealed .luac.
  stack_->addSearchPath((dir_.path() + "/src").c_str());
  EXPECT_EQ(engine_->executeString("g_a = require('app.util').name; g_b = require('app.hidden').name"), 0);
  EXPECT_EQ(GlobalString("g_a"), "util");
  EXPECT_EQ(GlobalString("g_b"), "hidden");
}

TEST_F(LuaStackTest, GlobalFunctionsReturnTheirResult) {
  engine_->executeString(
      "function seven() return 7 end\n"
      "function yes() return true end\n"
      "function nothing() end\n"
      "function fails() error('global failed') end\n"
      "not_a_function = 5");
  LogCapture log;
  // A function without a result, a global that is no function and an undefined name all give 0, so
  // only the log tells them apart.
  struct Case {
    const char* name;
    int expected;
  } cases[] = {{"seven", 7}, {"yes", 1}, {"nothing", 0}, {"fails", LuaStack::kError}, {"not_a_function", 0},
               {"undefined", 0}};
  for (const auto& c : cases) EXPECT_EQ(engine_->executeGlobalFunction(c.name), c.expected) << c.name;
  EXPECT_TRUE(log.Contains("global failed"));
  EXPECT_TRUE(log.Contains("'undefined' does not represent a Lua function"));
  EXPECT_EQ(lua_gettop(stack_->getLuaState()), 0);
}

TEST_F(LuaStackTest, HandlerReferencesCallTheFunctionWithPushedArguments) {
  lua_State* L = stack_->getLuaState();
  engine_->executeString("function keep(a, b, c) g_args = a .. '|' .. b .. '|' .. tostring(c) return 5 end");
  lua_getglobal(L, "keep");
  // Taking the reference leaves the function on the stack, hence the pop that follows.
  int handler = toluafix_ref_function(L, -1, 0);
  lua_pop(L, 1);
  ASSERT_GT(handler, 0);
  lua_pushnumber(L, 1);
  EXPECT_EQ(toluafix_ref_function(L, -1, 0), 0);  // not a function
  lua_pop(L, 1);

  stack_->pushInt(42);
  // The length is explicit because of the zero inside: 4 + 1 + 4 = 9 bytes.
  stack_->pushString("with\0zero", 9);
  stack_->pushBoolean(true);
  EXPECT_EQ(stack_->executeFunctionByHandler(handler, 3), 5);
  stack_->clean();
  lua_getglobal(L, "g_args");
  size_t len = 0;
  const char* args = lua_tolstring(L, -1, &len);
  // 17 bytes: 2 for "42", 9 for the text, 4 for "true" and 2 separators. The zero must survive
  // both the push and the concatenation.
  EXPECT_EQ(std::string(args, len), std::string("42|with\0zero|true", 17));
  stack_->clean();

  LuaValueDict dict{{"n", LuaValue::intValue(3)}, {"s", LuaValue::stringValue("x")}};
  engine_->executeString("function count(t) return t[1].n + #t end");
  lua_getglobal(L, "count");
  int counter = toluafix_ref_function(L, -1, 0);
  lua_pop(L, 1);
  stack_->pushLuaValueArray({LuaValue::dictValue(dict), LuaValue::booleanValue(false)});
  // t[1].n is 3 and the array has 2 entries, hence 5.
  EXPECT_EQ(stack_->executeFunctionByHandler(counter, 1), 5);

  stack_->removeScriptHandler(handler);
  LogCapture log;
  stack_->pushInt(1);
  // A removed handler gives 0 and a log line, and its pushed argument still has to be taken off
  // the stack, as the last check requires.
  EXPECT_EQ(stack_->executeFunctionByHandler(handler, 1), 0);
  EXPECT_TRUE(log.Contains("does not reference a Lua function"));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaStackTest, ErrorsCarryATracebackOrGoToTheScriptsHandler) {
  {
    // No script handler exists yet, so the engine itself must log the message with the call chain.
    LogCapture log;
    engine_->executeString("function inner() error('deep failure') end\nfunction outer() inner() end");
    EXPECT_EQ(engine_->executeGlobalFunction("outer"), LuaStack::kError);
    EXPECT_TRUE(log.Contains("deep failure")) << log.All();
    EXPECT_TRUE(log.Contains("stack traceback:")) << log.All();
    EXPECT_TRUE(log.Contains("in function 'inner'")) << log.All();
  }
  {
    // The previous capture has ended with its block, so this one sees only what is logged from
    // here on.
    LogCapture log;
    engine_->executeString("function __G__TRACKBACK__(msg) g_trace = 'handled: ' .. msg return msg end");
    EXPECT_EQ(engine_->executeString("error('for the handler')"), LuaStack::kError);
    EXPECT_NE(GlobalString("g_trace").find("handled: "), std::string::npos);
    EXPECT_NE(GlobalString("g_trace").find("for the handler"), std::string::npos);
    EXPECT_FALSE(log.Contains("for the handler"));  // the script's handler reports it
  }
  EXPECT_EQ(lua_gettop(stack_->getLuaState()), 0);
}

TEST_F(LuaStackTest, PrintGoesToTheEngineLogWithItsPrefix) {
  LogCapture log;
  engine_->executeString("print('hello', 3, nil, true)");
  EXPECT_TRUE(log.Contains("[LUA-print] hello\t3\tnil\ttrue")) << log.All();
}

TEST_F(LuaStackTest, RemovingTheEngineClosesItsStateAndTheNextOneIsFresh) {
  engine_->executeString("g_old = 'old state'");
  lua_State* oldState = stack_->getLuaState();
  ScriptEngineManager::getInstance()->removeScriptEngine();
  // The old state is gone, and engine_ and stack_ with it. They are fetched anew because both
  // GlobalString and TearDown work on the current engine.
  EXPECT_EQ(LuaEngine::peekInstance(), nullptr);
  engine_ = LuaEngine::getInstance();
  ScriptEngineManager::getInstance()->setScriptEngine(engine_);
  stack_ = engine_->getLuaStack();
  (void)oldState;
  EXPECT_EQ(GlobalString("g_old"), "<not a string>");
}

}  // namespace
