// The demo that scripts/run.sh starts: the program with the demo entry script enters
// a class on a local gateway at start, and still ends cleanly when its window closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program_process.h"
#include "support/janus_gateway.h"
#include "test_util.h"

using shell_test::FindWindowOf;
using shell_test::HomeEnv;
using shell_test::Process;
using shell_test::ReadFile;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WaitFor;
using shell_test::WriteFile;

namespace {

TEST(DemoProgramTest, DemoEntryScriptJoinsAClassOnTheLocalGateway) {
  if (!shell_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();

  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);  // the programs' window registry
  // What scripts/run.sh hands the program.
  WriteFile(home / "config.ini", std::string("[App]\nScriptFile=") + TOVEL_SOURCE_DIR + "/scripts/demo/class.lua\n");
  env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
  env["TOVEL_DEMO_USER"] = "newcomer";
  env["TOVEL_ENTER_ROOM"] = "1";
  env["TOVEL_ICE_LOOPBACK"] = "1";
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "program");

  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("(lua:0): demo: stream of") != std::string::npos || !program.Running();
  }, 90)) << log;
  for (const char* line : {"entering the class at start (TOVEL_ENTER_ROOM=1)", "(lua:0): demo: mode teacher",
                           "(lua:0): demo: connected to http://127.0.0.1:", "(lua:0): demo: joined class 1234 as ",
                           "(lua:0): demo: publishing true", "(lua:0): demo: stream of "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("error in call"), std::string::npos) << log;

  win32::WindowInfo main_window;
  ASSERT_TRUE(FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

}  // namespace
