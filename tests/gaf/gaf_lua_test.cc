// The Lua module "gaf" in the running program (real Lua 5.1 and tolua++):
// the runtime's classes with the binding layer's errors, the sound methods'
// error texts, and timeline events handed to Lua functions.
#include <string>

#include "cocos/lua_test_support.h"
#include "gaf/gaf_test_assets.h"

namespace {

// Every test starts with the Lua globals asset and obj, made in SetUp from a freshly written
// animation, so the chunks below can use both without creating them. Values come back from Lua as
// text, so the tables of cases pair a piece of Lua with the text it should give.
class GafLuaTest : public cocos_test::LuaModuleFixture {
 protected:
  // Each action text handed to GafText adds a frame at the end. With the two given here obj
  // reports 5 frames: going to index 3 sends onHit and going to index 4 sends other, which the
  // events test relies on.
  void SetUp() override {
    LuaModuleFixture::SetUp();
    gaf_test::WriteFiles(scripts_.path(),
                         gaf_test::Files("anims/cat/", gaf_test::GafText({R"({"kind":4,"params":["onHit","a","","42"]})",
                                                                           R"({"kind":4,"params":["other"]})"}),
                                         "x"));
    // The chunk reaches its return 0 only if both calls went through without an error. A failed
    // assertion here also keeps the test body from running with asset or obj unset.
    ASSERT_EQ(Run("asset = gaf.GAFAsset:create('anims/cat/cat.gaf'); obj = asset:createObject(); return 0"), 0);
  }
  void TearDown() override {
    // Handlers sit on the engine's shared dispatcher, so onHit is taken off here even when a test
    // stopped early. The events test removes its other handler itself.
    Run("asset = nil; obj = nil; gaf.removeEventListener('onHit')");
    // Emptying the pool before the base TearDown lets autoreleased assets and objects go now
    // instead of lingering into the next test.
    cocos2d::PoolManager::getInstance()->clear();
    LuaModuleFixture::TearDown();
  }
  // The error a chunk raises, "" when it raises none.
  static std::string ErrorOf(const std::string& code) {
    // The code is pasted into a function body, so it must be statements and not a bare expression.
    // It must also compile: a syntax error stops the whole chunk before pcall runs, and g_err then
    // keeps its earlier text. The and/or form works because an empty string counts as true in Lua.
    Run("local ok, e = pcall(function() " + code + " end); g_err = ok and '' or tostring(e)");
    return Global("g_err");
  }
};

TEST_F(GafLuaTest, ScriptsLoadAssetsAndPlayObjects) {
  // The rows share one obj and run in order, so state carries over. The box width of 174 belongs
  // to index 2, set two rows earlier, and holds only because the refused setFrame(99) leaves the
  // frame alone. The name 'tail' leads to index 1, where that sequence starts, and 2048 is 32 x 16
  // pixels of 4 bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"tolua.type(asset)", "gaf.GAFAsset"},
      {"tolua.type(obj)", "gaf.GAFObject"},
      {"tolua.type(obj:getObjectByName('red'))", "gaf.GAFMovieClip"},
      {"tolua.type(obj:getObjectByName('kid.leaf'))", "gaf.GAFMovieClip"},
      {"obj:getObjectByName('nothing')", "nil"},
      {"asset:getSceneWidth() .. 'x' .. asset:getSceneHeight() .. '@' .. asset:getSceneFps()", "200x100@10"},
      {"asset:getSceneColor().b", "3"},
      {"asset:getGAFFileName()", "anims/cat/cat.gaf"},
      {"gaf.GAFAsset:isAssetVersionPlayable('1.3')", "true"},
      {"gaf.GAFAsset:isAssetVersionPlayable('2.0')", "false"},
      {"gaf.GAFAsset:create('nothing.gaf')", "nil"},
      {"obj:getTotalFrameCount()", "5"},
      {"obj:hasSequences()", "true"},
      {"obj:gotoAndStop('tail') and obj:getCurrentFrameIndex()", "1"},
      {"obj:gotoAndStop(2) and obj:getCurrentFrameIndex()", "2"},
      {"obj:setFrame(99)", "false"},
      {"obj:getBoundingBoxForCurrentFrame().width", "174"},
      {"gaf.GAFObject:create(asset, asset:getTimelineByName('kid')):getTotalFrameCount()", "1"},
      {"asset:getTimelineByName('nope')", "nil"},
      {"tolua.type(gaf.GAFObject:new())", "gaf.GAFObject"},
      {"gaf.GAFObject:new():init(asset, asset:getRootTimeline())", "true"},
      {"asset:getTextureManager():getMemoryConsumptionStat()", "2048"},
      {"(function() obj:setLooped(true); obj:setReversed(true); return obj:isLooped() and obj:isReversed() end)()",
       "true"},
  };
  for (const auto& [expression, want] : cases) EXPECT_EQ(Eval(expression), want) << expression;
}

// Objects point into their asset's file: a script that loads into a loaded asset again is
// refused, and its objects go on playing what they were made from.
TEST_F(GafLuaTest, ALoadedAssetIsNotLoadedAgain) {
  // Fetched before the refused loads, so that a later row can build an object from this same
  // timeline and show that the asset's file was not replaced beneath it.
  Run("kid = asset:getTimelineByName('kid')");
  // The two refused loads must stay first, as the rows after them check what survived. The last
  // row loads the same file into a new asset, which shows that the refusal comes from the asset
  // being loaded already and not from the file.
  const std::pair<const char*, const char*> cases[] = {
      {"asset:initWithGAFFile('anims/cat/cat.gaf')", "false"},
      {"asset:initWithGAFBundle('cat.zip', 'anims/cat/cat.gaf')", "false"},
      {"obj:getTotalFrameCount()", "5"},
      {"obj:gotoAndStop('tail') and obj:getCurrentFrameIndex()", "1"},
      {"obj:gotoAndStop(2) and obj:getBoundingBoxForCurrentFrame().width", "174"},
      {"gaf.GAFObject:create(asset, kid):getTotalFrameCount()", "1"},
      {"gaf.GAFAsset:new():initWithGAFFile('anims/cat/cat.gaf')", "true"},
  };
  for (const auto& [expression, want] : cases) EXPECT_EQ(Eval(expression), want) << expression;
}

TEST_F(GafLuaTest, WrongArgumentsRaiseTheBindingErrors) {
  // The rows cover three kinds of mistake: a wrong number of arguments, the right number with a
  // wrong type or value (0/0 is NaN), and a wrong self, passed by calling with a dot. Self is not
  // counted, so obj:stopSound() reports 0 arguments.
  const std::pair<const char*, const char*> cases[] = {
      {"obj:stopSound()", "gaf.GAFObject:stopSound has wrong number of arguments: 0, was expecting 1"},
      {"obj:pauseSound()", "gaf.GAFObject:pausSound has wrong number of arguments: 0, was expecting 1"},
      {"obj:resumSound(true, 2)", "gaf.GAFObject:resumSound has wrong number of arguments: 2, was expecting 1"},
      {"obj:pauseSound(1)", "invalid arguments in function 'lua_gaf_GAFObject_pauseSound'"},
      {"obj:stopSound('yes')", "invalid arguments in function 'lua_gaf_GAFObject_stopSound'"},
      {"obj:resumSound(nil)", "invalid arguments in function 'lua_gaf_GAFObject_resumSound'"},
      {"gaf.GAFObject.stopSound(asset, true)", "error in function 'lua_gaf_GAFObject_stopSound'"},
      {"obj:gotoAndStop(-1)", "invalid arguments in function 'lua_gaf_GAFObject_gotoAndStop'"},
      {"obj:gotoAndStop({})", "invalid arguments in function 'lua_gaf_GAFObject_gotoAndStop'"},
      {"obj:setFps(0/0)", "invalid arguments in function 'lua_gaf_GAFObject_setFps'"},
      {"obj:start(1)", "gaf.GAFObject:start has wrong number of arguments: 1, was expecting 0"},
      {"gaf.GAFObject:create(asset, 'root')", "invalid arguments in function 'lua_gaf_GAFObject_create'"},
      {"asset:setSceneColor(5)", "invalid arguments in function 'lua_gaf_GAFAsset_setSceneColor'"},
      {"gaf.GAFAsset:create(nil)", "invalid arguments in function 'lua_gaf_GAFAsset_create'"},
      {"gaf.GAFAsset.create(obj, 'x')", "error in function 'lua_gaf_GAFAsset_create'"},
  };
  // Only a part of the message is compared, since Lua may put more text around it. The second
  // ErrorOf runs only when the check fails, to print what was raised.
  for (const auto& [code, want] : cases) EXPECT_NE(ErrorOf(code).find(want), std::string::npos) << code << ": " << ErrorOf(code);
  // The right calls raise nothing.
  EXPECT_EQ(ErrorOf("obj:stopSound(true); obj:pauseSound(false); obj:resumSound(true)"), "");

  // An object the engine has destroyed is an invalid 'cobj', not freed memory.
  Run("kept_timeline = asset:getRootTimeline()");
  // The pool held the reference that kept obj alive, so this destroys it while the Lua global
  // still names it. The timeline had to be fetched first, because the asset cannot be asked for it
  // afterwards.
  cocos2d::PoolManager::getInstance()->clear();
  EXPECT_NE(ErrorOf("obj:stop()").find("invalid 'cobj' in function 'lua_gaf_GAFObject_stop'"), std::string::npos);
  // Here the destroyed asset is an argument and not self, so the error is the one for invalid
  // arguments.
  EXPECT_NE(ErrorOf("gaf.GAFObject:create(asset, kept_timeline)")
                .find("invalid arguments in function 'lua_gaf_GAFObject_create'"),
            std::string::npos);
}

// Objects and assets the autorelease pool holds are not the script's to release.
TEST_F(GafLuaTest, AScriptReleasesOnlyWhatItRetained) {
  ASSERT_EQ(ErrorOf("asset:retain()"), "");  // kept across the frames below
  const std::pair<const char*, const char*> cases[] = {
      {"asset:createObject():release()", "release: the script holds no reference to this object"},
      {"gaf.GAFAsset:create('anims/cat/cat.gaf'):release()", "release: the script holds no reference"},
      {"gaf.GAFObject:new():release()", "release: the script holds no reference"},
      {"local o = asset:createObject(); o:retain(); o:release()", ""},
  };
  for (const auto& [code, want] : cases) {
    const std::string error = ErrorOf(code);
    // An empty want stands for no error at all and needs its own check, because searching for an
    // empty text succeeds in any message.
    if (*want)
      EXPECT_NE(error.find(want), std::string::npos) << code << ": " << error;
    else
      EXPECT_EQ(error, "") << code;
    // Plays the part of a frame's end after each row. A release wrongly let through would have
    // used up the pool's reference, and the pool would then release a destroyed object here.
    cocos2d::PoolManager::getInstance()->clear();
  }
  // The asset has outlived four clears of the pool, thanks to the retain at the top, and can still
  // build objects. The release that follows pairs with that retain and is therefore allowed.
  EXPECT_EQ(Eval("asset:createObject():getTotalFrameCount()"), "5");
  EXPECT_EQ(ErrorOf("asset:release()"), "");
}

// A scene rate from a script is bounded as one from a file: a rate no object can take
// is refused and the asset keeps its rate, so objects made afterwards play at it.
TEST_F(GafLuaTest, SceneRatesOutsideTheBoundAreRefused) {
  // The first column is the rate asked for, the second the rate read back. 240 is still taken
  // while 240.5 is refused, and zero is refused although 0.5 is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"3e21", "10"}, {"1e9", "10"}, {"240.5", "10"}, {"-1", "10"},
      {"0", "10"},    {"240", "240"}, {"25", "25"},   {"0.5", "0.5"},
  };
  for (const auto& [rate, want] : cases) {
    // Setting 10 first gives each row the same start, so a refused rate reads back as 10 whatever
    // the row before left. Starting the new object shows that the kept rate is one an object can
    // play at.
    ASSERT_EQ(Run("asset:setSceneFps(10); asset:setSceneFps(" + std::string(rate) +
                  "); made = asset:createObject(); made:start(); return 0"),
              0)
        << rate;
    EXPECT_EQ(Eval("asset:getSceneFps()"), want) << rate;
    EXPECT_EQ(Eval("tolua.type(made)"), "gaf.GAFObject") << rate;
  }
  Run("made = nil");
}

TEST_F(GafLuaTest, TimelineEventsReachEveryHandlerOfTheirNameUntilRemoved) {
  // Two handlers for onHit are proper. The three calls after them, with a text for the function,
  // with no function and with an extra argument, must neither raise an error nor register
  // anything.
  ASSERT_EQ(ErrorOf("calls = {}; "
                    "gaf.addEventListener('onHit', function(...) "
                    "  calls[#calls + 1] = 'first ' .. select('#', ...) .. ':' .. table.concat({...}, '|') end); "
                    "gaf.addEventListener('onHit', function(a, b, c, d) calls[#calls + 1] = 'second ' .. d end); "
                    "gaf.addEventListener('onHit', 'not a function'); "
                    "gaf.addEventListener('onHit'); "
                    "gaf.addEventListener('onHit', function() end, 3); "
                    "gaf.addEventListener('other', function() calls[#calls + 1] = 'other' end)"),
            "");
  // The handlers run in the order they were added. The event's name is itself the first of the
  // four parameters, and the empty third one is still passed, which shows as the two bars side by
  // side.
  EXPECT_EQ(Eval("obj:gotoAndStop(3) and table.concat(calls, ';')"), "first 4:onHit|a||42;second 42");
  // The same name sent by other code, without a timeline action, reaches no handler.
  cocos2d::Director::getInstance()->getEventDispatcher()->dispatchCustomEvent("onHit", nullptr);
  // A pointer that is not null but leads to no timeline action, so a check for null alone would
  // not be enough to turn it away.
  int hello = 5;
  cocos2d::Director::getInstance()->getEventDispatcher()->dispatchCustomEvent("onHit", &hello);
  // Still the two entries from going to index 3.
  EXPECT_EQ(Eval("#calls"), "2");

  // Removing by name takes off both onHit handlers. The calls with no name or with an extra
  // argument must leave the handler for other in place, which the next check needs.
  Run("calls = {}; gaf.removeEventListener('onHit'); gaf.removeEventListener(); gaf.removeEventListener('x', 1)");
  // Index 3 would send onHit again, but its handlers are gone, so only index 4 leaves an entry.
  EXPECT_EQ(Eval("obj:gotoAndStop(0) and obj:gotoAndStop(3) and obj:gotoAndStop(4) and table.concat(calls, ';')"),
            "other");
  // TearDown removes onHit alone, so this handler has to go here.
  Run("gaf.removeEventListener('other')");
}

}  // namespace
