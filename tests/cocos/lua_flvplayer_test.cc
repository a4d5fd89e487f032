// The "flvplayer" module of scripts over the real media player: object tables
// and defaults, an FLV made by ffmpeg from lavfi whose events reach the
// object's handlers on the main thread, frames routed to the video manager by
// a render name, and late events of a player whose Lua state was closed.
#include <gtest/gtest.h>

#include <string>

#include "clipsave/test_util.h"
#include "lua_test_support.h"
#include "rtc/devices/device_test_util.h"
#include "support/log_tap.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_rtc/video/video_mgr.h"

using cocos_test::LuaModuleFixture;
using device_test::WaitFor;

namespace {

class LuaFlvPlayerTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    dir_ = cliptest::MakeTempDir("lua-flvplayer");
  }
  void TearDown() override {
    Run("for _, p in ipairs(players or {}) do p:release() end players = nil");
    cliptest::FinishDir(dir_);
    LuaModuleFixture::TearDown();
  }
  // A short FLV of a test picture and a tone, made by ffmpeg.
  std::string Flv(double seconds) {
    const std::string path = dir_ + "/clip.flv";
    const std::string cmd = "timeout 120 ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=160x120:rate=15 -f lavfi "
                            "-i sine=frequency=1000:sample_rate=44100 -t " + std::to_string(seconds) +
                            " -c:v libx264 -g 15 -bf 0 -pix_fmt yuv420p -c:a aac -ac 1 '" + path + "' 2>&1";
    EXPECT_EQ(cliptest::Run(cmd), 0) << cmd;
    return path;
  }
  static void Pump(int times) {
    for (int i = 0; i < times; ++i) cocos2d::Director::getInstance()->getScheduler()->update(0);
  }
  std::string dir_;
};

TEST_F(LuaFlvPlayerTest, ObjectsDefaultsAndRelease) {
  ASSERT_EQ(Run(R"lua(
    players = {}
    a = flvplayer.new() players[#players + 1] = a
    b = flvplayer.new('cam') players[#players + 1] = b
    c = flvplayer.new('x', 'y') players[#players + 1] = c
    a.OnOpen = function() end
    return 1)lua"),
            1);
  struct Case {
    const char* expression;
    const char* value;
  } cases[] = {
      {"b.playerid - a.playerid", "1"},
      {"c.playerid - b.playerid", "1"},
      {"type(a)", "userdata"},
      {"b:id()", "cam"},
      {"c:id()", ""},  // two arguments: neither id nor render name
      {"type(a.OnOpen)", "function"},
      {"type(b.OnOpen)", "nil"},  // handlers belong to one object
      {"type(a.start) == 'function' and a.__index == getmetatable(a) and a.__newindex == getmetatable(a)", "true"},
      {"a:muted()", "false"},
      {"a:mute() and a:muted()", "true"},
      {"a:muted(false)", "false"},
      {"a:set_mute(false) and a:muted(false)", "true"},
      {"a:set_mute(true, false) and a:muted()", "false"},
      {"a:setId('named') and a:id()", "named"},
      {"a:setJitter(300) and a:jitter()", "300"},
      {"a:started()", "false"},
      {"a:audioParam() == nil and a:videoParam() == nil", "true"},
      {"a:start('" "/no/such/file.flv" "')", "false"},
      {"a:stop()", "true"},
      {"select('#', a:release())", "0"},
      // Released: every method gives nothing, a second release included.
      {"select('#', a:start('x')) + select('#', a:id()) + select('#', a:muted()) + select('#', a:release())", "0"},
      // Not a player object at all.
      {"select('#', flvplayer.start(42)) + select('#', flvplayer.id({})) + select('#', flvplayer.release('x'))",
       "0"},
      {"b:id()", "cam"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.value) << c.expression;
}

TEST_F(LuaFlvPlayerTest, FlvFromLavfiOpensAndClosesOnTheMainThread) {
  const std::string flv = Flv(1.5);
  ASSERT_EQ(Run(R"lua(
    seen = {} frames = 0
    p = flvplayer.new() players = {p}
    p.OnOpen = function(url) seen[#seen + 1] = 'open ' .. url .. ' ' .. tostring(on_main()) end
    p.OnClose = function(code) seen[#seen + 1] = 'close ' .. code .. ' ' .. tostring(on_main()) end
    p.OnRenderFrame = function(frame)
      frames = frames + 1
      kept = frame  -- a frame may outlive its handler
      frame_type = tolua.type(frame)
      if frames == 1 then error('first frame handler broke') end
    end
    return 1)lua"),
            1);
  tovel_test::LogTap log;
  ASSERT_EQ(Eval("p:start('" + flv + "')"), "true");
  // The player reports open and close on its own threads; Lua sees nothing
  // until the engine queue is drained.
  ASSERT_TRUE(WaitFor([&] { return log.Has("OnClose "); }, 60000)) << log.All();
  EXPECT_EQ(Eval("#seen"), "0");
  EXPECT_EQ(Eval("frames"), "0");
  ASSERT_TRUE(PumpUntil("#seen == 2"));
  EXPECT_EQ(Eval("seen[1]"), "open " + flv + " true");
  EXPECT_EQ(Eval("seen[2]"), "close 1 true");
  EXPECT_GT(std::stoi(Eval("frames")), 1);  // the failing first handler did not stop the rest
  EXPECT_TRUE(log.Has("OnRenderFrame failed")) << log.All();
  EXPECT_EQ(Eval("frame_type"), "cricket::VideoFrame");
  EXPECT_EQ(Eval("p:videoParam().width .. 'x' .. p:videoParam().height"), "160x120");
  EXPECT_EQ(Eval("p:audioParam().channel"), "1");
  EXPECT_EQ(Eval("p:duration() > 1000"), "true");
  Run("p:release() players = nil kept = nil collectgarbage()");
}

TEST_F(LuaFlvPlayerTest, RenderNameSendsFramesToTheVideoManagerInstead) {
  const std::string flv = Flv(1.0);
  ASSERT_EQ(Run("frames = 0 p = flvplayer.new('lua-flv-view') players = {p} "
                "p.OnRenderFrame = function() frames = frames + 1 end closed = false "
                "p.OnClose = function() closed = true end return 1"),
            1);
  ASSERT_EQ(Eval("p:start('" + flv + "')"), "true");
  tovel_rtc::IVideoMgr* videos = tovel_rtc::IVideoMgr::current();
  ASSERT_TRUE(WaitFor([&] { return videos->GetLastFrame("lua-flv-view", nullptr) != nullptr; }, 60000));
  ASSERT_TRUE(PumpUntil("closed"));
  EXPECT_EQ(Eval("frames"), "0");
  EXPECT_EQ(videos->GetLastFrame("lua-flv-view", nullptr)->width(), 160);
  // Releasing the player clears the view's last frame.
  Run("p:release() players = nil");
  EXPECT_EQ(videos->GetLastFrame("lua-flv-view", nullptr), nullptr);
}

TEST_F(LuaFlvPlayerTest, EventsAfterARestartOfLuaAreDropped) {
  const std::string flv = Flv(2.0);
  ASSERT_EQ(Run("opened = false p = flvplayer.new() p.OnOpen = function() opened = true end "
                "p.OnClose = function() closed_in_old_state = true end return 1"),
            1);
  ASSERT_EQ(Eval("p:start('" + flv + "')"), "true");
  ASSERT_TRUE(PumpUntil("opened"));
  tovel_test::LogTap log;
  app_->RestartLuaEngine();
  // The old state is closed; the player goes on and closes into it.
  ASSERT_TRUE(WaitFor([&] { return log.Has("OnClose "); }, 60000)) << log.All();
  Run("flag = 'new state'");
  Pump(20);
  EXPECT_EQ(Global("flag"), "new state");
  EXPECT_EQ(Global("closed_in_old_state"), "nil");
  // The module works in the new state.
  EXPECT_EQ(Eval("type(flvplayer.new)"), "function");
}

// The guard behind every late call into Lua: the state made on the main
// thread is handed out there only, and only while it is the current one.
TEST_F(LuaFlvPlayerTest, StateReferenceRefusesOtherThreadsAndOldStates) {
  tovel_cocos::LuaStateRef ref(L());
  EXPECT_EQ(ref.Current("test"), L());
  tovel_test::LogTap log;
  lua_State* seen = L();
  std::thread([&] { seen = ref.Current("slipped call"); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_TRUE(log.Has("slipped call: call into Lua off the engine's main thread dropped")) << log.All();
  app_->RestartLuaEngine();
  EXPECT_EQ(ref.Current("test"), nullptr);
  EXPECT_EQ(tovel_cocos::LuaStateRef(L()).Current("test"), L());
}

}  // namespace
