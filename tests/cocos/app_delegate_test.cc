/*
 * Drives the application delegate through launch, room entry and leave, scripts, auto recording,
 * console input and quit, then checks what its hooks recorded and what the Lua state holds. Room
 * switches sent with PostEnterRoom and PostLeaveRoom wait in the engine's queue until step() runs
 * them on the test's thread, while direct EnterRoom and LeaveRoom calls act at once. Scripts leave
 * their results in Lua globals, which the fixture reads back from the current engine, so a
 * restarted engine shows as globals that are nil again. The director is shared by the whole
 * process, so a case sets up the state it depends on before launching.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app_test_support.h"
#include "storage/local-storage/LocalStorage.h"
#include "tolua_fix.h"
#include "tovel_cocos/debug_console.h"
#include "safe_file_name.h"

using namespace cocos2d;
using cocos_test::AppFixture;

namespace {

// Joins the four globals into one string, so a single comparison checks them all. Concatenating
// nil raises an error in Lua, so one missing global would leave g_seen unset. g_runs counts runs
// within one Lua state: 2 after two entries in the same engine, 1 again after a restart.
const char kGlobalsScript[] =
    "g_seen = g_clientMode .. '|' .. g_testMode .. '|' .. g_intergrationMode .. '|' .. g_channel\n"
    "g_runs = (g_runs or 0) + 1\n";

class AppDelegateTest : public AppFixture {};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file still exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(AppDelegateTest, LaunchPreparesEngineStorageTempFolderAndView) {
  std::string writable = data_.path() + "/" + FileUtils::getProgramBaseName() + "/";
  // A leftover file and a wrong frame interval are planted before the launch, so the checks below
  // can only pass if the launch itself removes the one and sets the other.
  data_.Write(FileUtils::getProgramBaseName() + "/temp/old.swf", "stale");
  Director::getInstance()->setAnimationInterval(0.5f);
  Launch();
  EXPECT_FLOAT_EQ(Director::getInstance()->getAnimationInterval(), 1.0f / 60);
  EXPECT_NE(ScriptEngineManager::getInstance()->getScriptEngine(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(writable + "temp"));
  EXPECT_FALSE(std::filesystem::exists(writable + "temp/old.swf"));
  // Storing an item works only once the launch has opened the storage; the next check ties that
  // storage to the file in the writable folder.
  EXPECT_TRUE(localStorageSetItem("k", "v"));
  EXPECT_TRUE(std::filesystem::exists(writable + "local.sqlite"));
  EXPECT_EQ(view_creations_, 1);
  EXPECT_TRUE(Logged("(cocos) applicationDidFinishLaunching")) << AllLog();
  EXPECT_FALSE(app_->IsLuaStarted());  // the lobby runs no script
  EXPECT_FALSE(app_->IsInRoom());
}

// A temp folder that is a link (or holds links) points at files that are not the program's:
// clearing it removes the links and leaves those files alone.
TEST_F(AppDelegateTest, LinkedTempFolderIsRemovedNotEntered) {
  // A folder separate from the data folder, so a clearing that followed the links would show up as
  // files missing here.
  cocos_test::TempDir outside;
  std::string kept = outside.Write("user/photo.jpg", "the user's");
  outside.Write("linked/inner.txt", "also the user's");
  std::string writable = data_.path() + "/" + FileUtils::getProgramBaseName() + "/";
  std::filesystem::create_directories(writable);
  std::filesystem::create_directory_symlink(outside.path() + "/user", writable + "temp");
  Launch();
  // symlink_status looks at the entry itself. A plain status would follow the link and accept a
  // link to a folder as a folder.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(writable + "temp")))
      << "a folder of its own replaces the link";
  EXPECT_EQ(ReadAll(kept), "the user's");

  // Links inside a real temp folder go as links.
  std::filesystem::create_directory_symlink(outside.path() + "/linked", writable + "temp/dir-link");
  std::filesystem::create_symlink(kept, writable + "temp/file-link");
  Launch();
  // Checked without following the link, so even a link whose target is gone would still count as
  // present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(writable + "temp/dir-link")));
  EXPECT_EQ(ReadAll(kept), "the user's");
  EXPECT_EQ(ReadAll(outside.path() + "/linked/inner.txt"), "also the user's");
}

TEST_F(AppDelegateTest, EnterRoomRunsTheEntryScriptWithTheFourGlobals) {
  // Each row gives the script's name, whether it is stored encrypted, the channel and the expected
  // g_seen. The fixture's settings supply the rest: "student" as the mode, testMode true as 1,
  // integrationMode false as 0, so channel "brimo" gives "student|1|0|brimo".
  struct Case {
    const char* name;
    bool encrypted;
    std::string channel;
    std::string expected;
  } cases[] = {
      {"plain", false, "brimo", "student|1|0|brimo"},
      {"encrypted", true, "math", "student|1|0|math"},
      // A quote in the channel stays text: nothing of it runs as code.
      {"quote", false, "x'; g_injected = 'ran' --", "student|1|0|x'; g_injected = 'ran' --"},
      {"newline", true, "a\n]] g_injected = 'ran' --[[", "student|1|0|a\n]] g_injected = 'ran' --[["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string("src/") + c.name + ".lua";
    scripts_.Write(file, c.encrypted ? Encrypt(kGlobalsScript) : std::string(kGlobalsScript));
    config_["App/ScriptFile"] = file;
    Launch();
    // Set after the launch, so the entry has to read the channel when it runs, not keep the value
    // it had at launch.
    app_->Environment().channel = c.channel;
    // Posting from another thread and joining it makes the next check certain: the post has
    // finished, yet the script has not run.
    std::thread poster([&] { tovel_cocos::AppDelegate::PostEnterRoom(app_.get()); });
    poster.join();
    EXPECT_EQ(Global("g_seen"), "nil");  // queued, not run yet
    app_->step();
    EXPECT_EQ(Global("g_seen"), c.expected);
    // If the channel were pasted into source text, the quote row would end a quoted string and run
    // its assignment. The newline row does the same to a long-bracket string, with ]] closing it
    // and --[[ hiding what follows.
    EXPECT_EQ(Global("g_injected"), "nil");
    EXPECT_TRUE(app_->IsLuaStarted());
    EXPECT_TRUE(app_->IsInRoom());
    EXPECT_TRUE(Logged("(cocos) executeScriptFile=" + file)) << AllLog();
    EXPECT_TRUE(Logged("(cocos) cliMode=student"));
    // Ends this delegate before the next row launches its own. The next row also expects g_seen to
    // be nil before its step, so nothing of this row's Lua state may remain.
    app_.reset();
  }
}

TEST_F(AppDelegateTest, LeaveRoomRestartsLuaAndTheNextEntryRunsInAFreshState) {
  scripts_.Write("entry.lua", kGlobalsScript);
  config_["App/ScriptFile"] = "entry.lua";
  auto& app = Launch();
  std::vector<int> inRoom;
  app.SetInRoomCallback([&](int flag) { inRoom.push_back(flag); });

  // Two entries without a leave share one engine.
  tovel_cocos::AppDelegate::PostEnterRoom(&app);
  tovel_cocos::AppDelegate::PostEnterRoom(&app);
  // One step runs both queued entries; a count of 2 shows that the second ran in the same Lua
  // state as the first.
  app.step();
  EXPECT_EQ(Global("g_runs"), "2");
  LuaEngine* before = LuaEngine::getInstance();
  (void)before;

  // Work queued for the old scripts behind the leave is dropped with them.
  bool staleRan = false;
  tovel_cocos::AppDelegate::PostLeaveRoom(&app);
  Director::getInstance()->getScheduler()->performFunctionInCocosThread([&] { staleRan = true; });
  app.step();
  // A second step gives a function that was merely put off to the next frame its chance to run, so
  // staleRan staying false means dropped, not delayed.
  app.step();
  EXPECT_FALSE(staleRan);
  EXPECT_FALSE(app.IsInRoom());
  EXPECT_EQ(Global("g_runs"), "nil");
  EXPECT_EQ(Global("g_seen"), "nil");
  EXPECT_EQ(room_closes_, 1);

  tovel_cocos::AppDelegate::PostEnterRoom(&app);
  app.step();
  // The count starts over at 1; a kept engine would give 3.
  EXPECT_EQ(Global("g_runs"), "1");
  EXPECT_EQ(Global("g_seen"), "student|1|0|brimo");
  // Entry, entry, leave, entry: a repeated entry selects the page and calls back again, and both
  // records keep the same order.
  EXPECT_EQ(pages_, (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(inRoom, (std::vector<int>{1, 1, 0, 1}));
}

TEST_F(AppDelegateTest, WithoutAMainBrowserEntryOnlyRunsTheScriptAndLeaveDoesNothing) {
  // The hook reads this flag at each call, so it has to be false before the room calls below.
  has_browser_ = false;
  scripts_.Write("entry.lua", kGlobalsScript);
  config_["App/ScriptFile"] = "entry.lua";
  auto& app = Launch();
  app.EnterRoom();
  EXPECT_EQ(Global("g_runs"), "1");
  EXPECT_FALSE(app.IsInRoom());
  app.LeaveRoom();
  EXPECT_EQ(Global("g_runs"), "1");  // same engine: no restart
  EXPECT_TRUE(pages_.empty());
  EXPECT_EQ(room_closes_, 0);
}

TEST_F(AppDelegateTest, MissingOrBrokenEntryScriptIsLoggedAndTheSwitchGoesOn) {
  // The first line of this script is valid, but Lua compiles a whole file before running it, so
  // the bad second line keeps all of it from running. raises.lua, by contrast, compiles and fails
  // while running.
  scripts_.Write("broken.lua", "g_partial = 1\nthis is not lua (");
  scripts_.Write("raises.lua", "g_partial = 1\nerror('entry failed here')");
  // Carries the same prefix as Encrypt gives but another key, so it is taken for an encrypted
  // script and fails in decryption.
  scripts_.Write("wrongkey.lua", "38vox" + xxtea_encrypt("g_partial = 1", "not-the-key"));
  struct Case {
    const char* file;
    const char* logged;
  } cases[] = {
      {"missing.lua", "can not get file data of missing.lua"},
      {"broken.lua", "broken.lua"},
      {"raises.lua", "entry failed here"},
      {"wrongkey.lua", "cannot decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    config_["App/ScriptFile"] = c.file;
    Launch();
    // Called directly first to see the result and the log, then again through EnterRoom, which
    // must still reach the room although the script fails.
    EXPECT_FALSE(app_->RunEntryScript(0));
    EXPECT_FALSE(app_->IsLuaStarted());
    EXPECT_TRUE(Logged(c.logged)) << AllLog();
    app_->EnterRoom();
    EXPECT_TRUE(app_->IsInRoom());
    EXPECT_EQ(app_->CallLuaGlobal("nothing_here"), -1);  // the engine still answers
    app_.reset();
  }
  config_["App/ScriptFile"] = "";
  Launch();
  EXPECT_TRUE(app_->RunEntryScript(0));  // no script counts as success
}

TEST_F(AppDelegateTest, LauncherScriptFoundByTheEngineTakesPrecedence) {
  scripts_.Write("launcher.luac", Encrypt("g_which = 'launcher'"));
  scripts_.Write("configured.lua", "g_which = 'configured'");
  // The configured path does not exist, so a successful run can only come from the launcher
  // script.
  config_["App/ScriptFile"] = "does/not/exist.lua";
  auto& app = Launch();
  EXPECT_TRUE(app.RunEntryScript(1));
  EXPECT_EQ(Global("g_which"), "launcher");
  EXPECT_EQ(Global("g_clientMode"), "nil");  // flag 1: no globals
  // The log gives the name that was asked for, launcher.lua, although the file on disk is
  // launcher.luac.
  EXPECT_TRUE(Logged("executeScriptFile=launcher.lua"));
}

TEST_F(AppDelegateTest, LuaLinesAreTaggedLuaAndEngineLinesCocos) {
  auto& app = Launch();
  LuaEngine::getInstance()->executeString("print('word')");
  log("engine says %d", 5);
  app.LuaLogObserver("[LUA-print]");
  EXPECT_TRUE(Logged("(lua) word\n") || AllLog().find("(lua) word\n") != std::string::npos) << AllLog();
  EXPECT_TRUE(Logged("(cocos) engine says 5"));
}

TEST_F(AppDelegateTest, GlobalCallbacksAndHandlers) {
  auto& app = Launch();
  LuaEngine::getInstance()->executeString(
      "function onResize() g_resized = (g_resized or 0) + 1 return 9 end\n"
      "function onAppEnterBackground() g_bg = 'yes' end\n"
      "function onText(t) g_text = t end");
  // The script's return value comes back to the caller; this call also raises g_resized to 1, and
  // the size change below raises it to 2.
  EXPECT_EQ(app.CallLuaGlobal("onResize"), 9);
  // g_resized is a number at this point. A global that exists but cannot be called gives -1, as a
  // missing one does.
  EXPECT_EQ(app.CallLuaGlobal("g_resized"), -1);  // not a function
  app.applicationScreenSizeChanged(10, 10);
  EXPECT_EQ(Global("g_resized"), "2");
  app.applicationDidEnterBackground();
  EXPECT_EQ(Global("g_bg"), "yes");
  EXPECT_FALSE(Director::getInstance()->isAnimating());
  app.applicationWillEnterForeground();  // no onAppEnterForeground: fine
  EXPECT_TRUE(Director::getInstance()->isAnimating());

  lua_State* L = LuaEngine::getInstance()->getLuaStack()->getLuaState();
  lua_getglobal(L, "onText");
  // Takes a reference that keeps the function callable after its stack slot is popped. The last
  // argument, 0, is what comes back when the value is not a function, and 0 is also the handler
  // for which the call further down does nothing.
  int handler = toluafix_ref_function(L, -1, 0);
  lua_pop(L, 1);
  app.CallLuaHandlerWithText(handler, std::string("a\0b", 3));
  lua_getglobal(L, "g_text");
  size_t len = 0;
  // Reads the text with its length, since a plain C string would stop at the zero byte and hide a
  // cut: "a" instead of all three bytes.
  const char* text = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(text, len), std::string("a\0b", 3));
  lua_pop(L, 1);
  app.CallLuaHandlerWithText(0, "ignored");
  // An empty stack shows that the handler calls left nothing behind; leftovers would pile up with
  // each call.
  EXPECT_EQ(lua_gettop(L), 0);

  ScriptEngineManager::getInstance()->removeScriptEngine();
  EXPECT_EQ(app.CallLuaGlobal("onResize"), -1);
}

TEST_F(AppDelegateTest, QuitRunsOnceAndEndsTheEngine) {
  auto& app = Launch();
  app.Quit();
  app.Quit();
  EXPECT_EQ(browser_closes_, 1);
  // The director ends within its main loop, so its state is read after a step.
  app.step();
  EXPECT_TRUE(Director::getInstance()->isEnded());
}

TEST_F(AppDelegateTest, AutoRecordUsesASafeNameAndStopsOnLeave) {
  user_["Record/AutoRecord"] = "1";
  user_["Record/SaveDir"] = data_.path();
  user_["Record/Format"] = "mp4";
  scripts_.Write("entry.lua", "");
  config_["App/ScriptFile"] = "entry.lua";
  std::vector<tovel_cocos::AutoRecordParams> started;
  std::vector<uint32_t> stopped;
  // Two recording hooks are added before the delegate is built, so this test cannot use Launch,
  // which makes its own environment.
  auto env = Environment();
  std::string roomId = "../../etc/evil\\name";
  // Captures roomId by reference, so emptying it later changes what the same delegate reads on its
  // next entry.
  env.getRoomConfigArg = [&](const std::string& key) { return key == "roomId" ? roomId : std::string(); };
  env.startWindowCapture = [&](const tovel_cocos::AutoRecordParams& p) {
    // Stored before the id is worked out: the first recording gets 1 + 40 = 41 and the second 42,
    // never 0, which stands for no recording.
    started.push_back(p);
    return static_cast<uint32_t>(started.size() + 40);
  };
  env.stopCapture = [&](uint32_t id) { stopped.push_back(id); };
  app_ = std::make_unique<tovel_cocos::AppDelegate>(env);
  app_->applicationDidFinishLaunching();

  app_->EnterRoom();
  app_->EnterRoom();  // already recording: no second recording
  // Stops the test here if nothing was started, since started[0] is read below.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(app_->AutoRecordId(), 41u);
  // Each separator in "../../etc/evil\name" becomes "_", giving ".._.._etc_evil_name", and the
  // leading dots are dropped, which leaves the prefix "_.._etc_evil_name".
  std::filesystem::path path = started[0].path;
  EXPECT_EQ(path.parent_path().string(), data_.path());
  // Separators are gone: one file directly in the folder.
  EXPECT_EQ(path.filename().string().rfind("_.._etc_evil_name_", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_EQ(started[0].videoBitRate, 512000);
  // The fixture's user settings store a default when a missing key is read, so the value appears
  // here although the test never set it.
  EXPECT_EQ(user_["Record/MaxWidth"], "1440");  // defaults were stored

  app_->LeaveRoom();
  EXPECT_EQ(stopped, (std::vector<uint32_t>{41}));
  EXPECT_EQ(app_->AutoRecordId(), 0u);
  // With no room id the name falls back to "room", and a format of "avi" gives an .flv file.
  roomId = "";
  user_["Record/Format"] = "avi";
  app_->EnterRoom();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(std::filesystem::path(started[1].path).filename().string().rfind("room_", 0), 0u);
  EXPECT_EQ(std::filesystem::path(started[1].path).extension(), ".flv");
}

// Separators, reserved characters and control characters turn into "_", dots and spaces at both
// ends are cut, and the fallback is used when nothing remains. The limit is 64 bytes, not
// characters: 63 x's plus a three-byte character make 66, and dropping that character whole leaves
// 63.
TEST(SafeFileNameTest, ReducesToOneHarmlessComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"12345", "12345"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "fb"},
      {" . ", "fb"},
      {"", "fb"},
      {".hidden", "hidden"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\nnl", "tab_here_nl"},
      {"王老师", "王老师"},
      {"name. ", "name"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "王", std::string(63, 'x')},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(::SafeFileName(c.in, "fb"), c.out) << c.in;
}

TEST_F(AppDelegateTest, ConsoleLinesRunInOrderAndReachTheEngineAfterARestart) {
  config_["App/CocosConsole"] = "1";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The reader starts once per process: on the pipe, before the launch
  // (which would start it on standard input).
  tovel_cocos::EnableDebugConsoleOn(fds[0]);
  auto& app = Launch();
  // The reader fills the queue from another thread, so this polls for up to 500 x 10 ms = 5 s. It
  // returns the real size, so a failed check shows how many lines arrived.
  auto waitForLines = [](size_t n) {
    for (int i = 0; i < 500 && tovel_cocos::ConsoleCommandQueue::Instance().Size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tovel_cocos::ConsoleCommandQueue::Instance().Size();
  };
  const char lines[] = "g_log = 'a'\n\ng_log = g_log .. 'b'\ng_log = g_log .. 'c'\n";
  // sizeof counts the terminating zero, which must not reach the reader as input.
  ASSERT_EQ(write(fds[1], lines, sizeof(lines) - 1), static_cast<ssize_t>(sizeof(lines) - 1));
  ASSERT_EQ(waitForLines(3), 3u);  // the empty line is ignored
  // One update runs all the queued lines; "abc" also proves their order, because the later lines
  // append to what the earlier ones set.
  Director::getInstance()->getScheduler()->update(0.1f);
  EXPECT_EQ(Global("g_log"), "abc");

  app.RestartLuaEngine();  // re-schedules the runner when the console is on
  EXPECT_EQ(Global("g_log"), "nil");
  // The failing line comes last: its error must be logged, while the assignment before it keeps
  // its effect in the new engine.
  const char more[] = "g_log = 'new engine'\nerror('console line failed')\n";
  ASSERT_EQ(write(fds[1], more, sizeof(more) - 1), static_cast<ssize_t>(sizeof(more) - 1));
  ASSERT_EQ(waitForLines(2), 2u);
  Director::getInstance()->getScheduler()->update(0.1f);
  EXPECT_EQ(Global("g_log"), "new engine");
  EXPECT_TRUE(Logged("console line failed"));
  // Closing the write end lets a reader still waiting on the pipe see the end of its input.
  close(fds[1]);
}

}  // namespace
