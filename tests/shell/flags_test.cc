// Command-line flags and client modes, in process.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "client_mode.h"
#include "common.h"
#include "flags.h"
#include "ini.h"
#include "test_util.h"

namespace {

// Runs the shell's flag parsing, client type choice and page URL building in process and compares
// the results with tables of expected values. Flags, config.ini content, command line and version
// source are process-wide, so the fixture resets them around each test, and tables that change
// them reset them again between rows. Argv turns a list of strings into the argc/argv pair that
// ParseFlags and SetProcessCommandLine take. It owns the text behind those pointers, so it has to
// stay alive and unchanged until the flag values have been checked.
struct Argv {
  explicit Argv(std::vector<std::string> a) : text(std::move(a)) {
    // The program name goes in before any address is taken, because inserting moves the strings
    // and would leave earlier pointers stale.
    text.insert(text.begin(), "tovel.shell");
    for (auto& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // Leaves out the closing null pointer: for {"--test"} argc is 2 while ptrs holds 3 entries, the
  // same layout main() receives.
  int argc() const { return static_cast<int>(text.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// Empties the process-wide config.ini object (loading an empty file replaces the content).
void ClearAppConfig() {
  shell_test::TempDir dir;
  shell_test::WriteFile(dir / "empty.ini", "");
  AppConfig().Load((dir / "empty.ini").c_str());
}

class FlagsTest : public ::testing::Test {
 protected:
  // Resets before the test as well as after it, since tests outside this fixture may have touched
  // the same globals.
  void SetUp() override {
    ResetClientModeForTest();
    ClearAppConfig();
  }
  void TearDown() override {
    // The Argv objects of a test body are already destroyed when TearDown runs, so the command
    // line that pointed into them is withdrawn.
    SetProcessCommandLine(0, nullptr);
    SetAppVersionSource(nullptr);
    ResetClientModeForTest();
    ClearAppConfig();
  }
};

// Some refused rows still leave a value behind: --test=1 returns 1 yet sets the flag, and
// --nourl=x returns 1 with "x" stored. Parsing stops at the first unknown flag, so --test after
// --bogus stays false. A string flag without '=' takes the next argument whatever it looks like,
// hence "--test" as the URL.
TEST_F(FlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string err;
    bool test;
    std::string cli_mode;
    std::string url;
  } cases[] = {
      {{"--CliMode=teacher"}, 0, "", false, "teacher", ""},
      {{"-CliMode=teacher"}, 0, "", false, "teacher", ""},
      {{"--CliMode", "teacher"}, 0, "", false, "teacher", ""},
      {{"--test"}, 0, "", true, "", ""},
      {{"--test", "--notest"}, 0, "", false, "", ""},
      {{"--test=1"}, 1, "Error: illegal value for flag --test=1 of type bool\n", true, "", ""},
      {{"--url"}, 1, "Error: missing value for flag --url of type string\n", false, "", ""},
      {{"--nourl=x"}, 1, "Error: illegal value for flag --nourl=x of type string\n", false, "", "x"},
      {{"--bogus", "--test"}, 1, "Error: unrecognized flag --bogus\n", false, "", ""},
      {{"file.txt", "--url=https://h/a?b=c"}, 0, "", false, "", "https://h/a?b=c"},
      {{"--url", "--test"}, 0, "", false, "", "--test"},
      {{"--" + std::string(1100, 'a') + "=1"}, 1, "Error: unrecognized flag --" + std::string(1100, 'a') + "=1\n",
       false, "", ""},
      {{"--CliMode="}, 0, "", false, "", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Without this a value set by one row shows up in the next: the third row leaves CliMode at
    // "teacher" and the fourth expects it empty.
    ResetClientModeForTest();
    Argv a(c.args);
    // gtest allows one stderr capture at a time, so it is closed again right after the call and
    // before any check can fail.
    testing::internal::CaptureStderr();
    int result = ParseFlags(a.argc(), a.argv());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(FLAG_test, c.test);
    // Converting to std::string compares text instead of addresses. It also needs a non-null
    // pointer, so a string flag that was not given must be "" and not null.
    EXPECT_EQ(std::string(FLAG_CliMode), c.cli_mode);
    EXPECT_EQ(std::string(FLAG_url), c.url);
  }
}

TEST_F(FlagsTest, LookupAndHelpText) {
  ASSERT_NE(LookupFlag("CliMode"), nullptr);
  EXPECT_EQ(LookupFlag("climode"), nullptr) << "names compare byte for byte";
  EXPECT_EQ(LookupFlag("intergration")->type(), Flag::BOOL);
  std::string help = FlagsHelpText();
  EXPECT_NE(std::string(LookupFlag("test")->file()).find("common"), std::string::npos);
  // The whole text is compared, so adding, renaming or reordering a flag means changing this
  // expectation too.
  EXPECT_EQ(help, std::string("Flags from common.cc:\n") +
                      "  --config (default config to load)  type: string  default: \n"
                      "  --url (init open site url)  type: string  default: \n"
                      "  --CliMode (default client mode, default student)  type: string  default: \n"
                      "  --help (print help)  type: bool  default: false\n"
                      "  --intergration (intergration mode)  type: bool  default: false\n"
                      "  --test (test mode)  type: bool  default: false\n");
}

// Letter case is ignored. Unknown, empty and null names all fall back to 1, the student type,
// while "none" is a real name with type 0.
TEST_F(FlagsTest, ClientTypeFromName) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"student", 1}, {"Teacher", 2}, {"ADMIN", 3}, {"none", 0}, {"dorvel-teacher", 8},
               {"sulvar", 11}, {"unknown", 1}, {"", 1},      {nullptr, 1}};
  for (const Case& c : cases) EXPECT_EQ(ClientTypeFromName(c.name), c.type) << (c.name ? c.name : "(null)");
}

// The rows fix the precedence: --CliMode beats both the configured clientMode and the URL, and a
// URL that names no mode leaves the configured one in force. Inside a URL "dorvel-teacher" counts
// as teacher (2), although the same text as a mode name gives 8. --notest overrides testMode=1
// from the file.
TEST_F(FlagsTest, InitClientModeChoosesTheType) {
  shell_test::TempDir dir;
  std::string ini = dir / "launcher.ini";
  shell_test::WriteFile(ini, "[App]\nclientMode=admin\ntestMode=1\nchannel=vobra\n");
  struct Case {
    std::vector<std::string> args;
    int type;
    bool test;
  } cases[] = {
      {{}, 1, false},
      {{"--config=" + ini}, 3, true},
      {{"--config=" + ini, "--notest"}, 3, false},
      {{"--config=" + ini, "--CliMode=Teacher"}, 2, true},
      {{"--CliMode=nonsense"}, 1, false},
      {{"--url=https://h/dorvel-teacher/index.html"}, 2, false},
      {{"--url=https://h/app-none/x"}, 0, false},
      {{"--config=" + ini, "--url=https://h/nothing-here"}, 3, true},
      {{"--CliMode=teacher", "--url=https://h/admin"}, 2, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no flags" : c.args.back());
    ResetClientModeForTest();
    // A --config row leaves clientMode=admin in the shared object, which would turn the following
    // --CliMode=nonsense row's surroundings into admin ones.
    ClearAppConfig();
    Argv a(c.args);
    // InitClientMode takes no arguments and works from the command line recorded here, so this has
    // to come first.
    SetProcessCommandLine(a.argc(), a.argv());
    EXPECT_EQ(InitClientMode(), c.type);
    EXPECT_EQ(GetClientType(), c.type);
    EXPECT_EQ(IsTestMode(), c.test);
  }
}

TEST_F(FlagsTest, LaunchEventNames) {
  EXPECT_EQ(LaunchEventName("Teacher"), "luanch.Teacher");
  // The prefix is 7 bytes long: 7 + 248 = 255 is still accepted, 7 + 249 = 256 gives the empty
  // name.
  EXPECT_EQ(LaunchEventName(std::string(248, 'a')), "luanch." + std::string(248, 'a'));
  EXPECT_EQ(LaunchEventName(std::string(249, 'a')), "") << "longer than 255 bytes";
  EXPECT_EQ(LaunchEventName("../x"), "") << "a path separator never reaches an event name";
}

TEST_F(FlagsTest, AppUrlTable) {
  // Shows up as "s2.5.1" in the brimo rows outside test mode, the last part being cut off.
  SetAppVersionSource([] { return std::string("2.5.1.7"); });
  const std::string h1 = "https://static.tovel.example", h2 = "https://vobra.tovel.example",
                    h3 = "https://pages.brand2.example";
  struct Case {
    int type;
    const char* channel;
    bool test;
    std::string url;
  } cases[] = {
      {1, "brimo", false, h1 + "/student/s2.5.1/index.html"},
      {1, "brimo", true, h1 + "/student-test/index.html"},
      {1, "vobra", false, h1 + "/math-student/index.html"},
      {1, "hybrid", true, "http://static.tovel.example/teacher-app-store/index.html"},
      {2, "vobra", true, h2 + "/math-teacher-test/index.html"},
      {2, "live", false, h1 + "/broadcast-teacher/index.html"},
      {2, "brimo", false, h1 + "/teacher/s2.5.1/index.html"},
      {2, "hybrid", false, h1 + "/teacher-fancy/index.html"},
      {3, "vobra", false, h2 + "/math-j738/index.html"},
      {3, "x", true, h1 + "/admin-applist-test/index.html"},
      {6, "x", true, h1 + "/student-service-thailand/index.html"},
      {10, "x", false, h3 + "/student/index.html"},
      {11, "x", true, h1 + "/sulvar-student-test/index.html"},
      {0, "x", false, ""},
      {9, "x", false, ""},
  };
  shell_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.channel);
    // GetAppUrl keeps its first answer, so without the reset each row would get the URL of the row
    // before.
    ResetClientModeForTest();
    shell_test::WriteFile(dir / "c.ini", std::string("[App]\nchannel=") + c.channel + "\n");
    AppConfig().Load((dir / "c.ini").c_str());
    // Loading the file is not enough: this call takes the channel over from it, before the URL is
    // first asked for.
    LoadAppSettings();
    SetClientType(c.type);
    FLAG_test = c.test;
    EXPECT_EQ(GetAppUrl(), c.url);
    // Moves to another type, so that a URL computed anew would come out different from the kept
    // one.
    SetClientType(c.type == 2 ? 3 : 2);
    if (!c.url.empty()) {
      EXPECT_EQ(GetAppUrl(), c.url) << "the first answer is kept";
    }
  }
}

TEST_F(FlagsTest, ConfiguredUrlAndStartUrl) {
  shell_test::TempDir dir;
  shell_test::WriteFile(dir / "c.ini", "[App]\nUrl=https://own/page?a=1\nclientMode=admin\n");
  AppConfig().Load((dir / "c.ini").c_str());
  LoadAppSettings();
  // The configured Url wins over the page that clientMode=admin would give.
  EXPECT_EQ(GetAppUrl(), "https://own/page?a=1");
  long before = static_cast<long>(time(nullptr));
  std::string start = GetStartUrl();
  // rfind with position 0 tests for a prefix. The URL already has a '?', so the time is joined
  // with '&'; the flag URL below has none and gets '?'.
  ASSERT_EQ(start.rfind("https://own/page?a=1&tm=", 0), 0u) << start;
  long stamp = atol(start.c_str() + strlen("https://own/page?a=1&tm="));
  EXPECT_GE(stamp, before);
  // Five seconds of slack for a slow machine.
  EXPECT_LE(stamp, before + 5);

  const char* url = "https://flag/page";
  // The flag takes effect at once, even though GetAppUrl has already kept the configured page.
  FLAG_url = url;
  EXPECT_EQ(GetStartUrl().rfind("https://flag/page?tm=", 0), 0u);

  ResetClientModeForTest();
  ClearAppConfig();
  SetClientType(9);
  EXPECT_EQ(GetStartUrl(), "") << "no page, no time parameter";
  EXPECT_EQ(GetChannel(), "brimo");
}

TEST_F(FlagsTest, LoadingPageBesideTheProgram) {
  std::string url = GetLoadingPageUrl();
  EXPECT_EQ(url, "file://" + std::string(TOVEL_BIN_DIR) + "/404/loading.html");
  // The third slash is the start of the path, so TOVEL_BIN_DIR has to be absolute.
  EXPECT_EQ(url.rfind("file:///", 0), 0u);
  EXPECT_TRUE(shell_test::Exists(std::string(TOVEL_BIN_DIR) + "/404/loading.html")) << "shipped beside the program";
}

TEST_F(FlagsTest, AppVersionCutsLastPart) {
  struct Case {
    const char* version;
    const char* expected;
  } cases[] = {{"2.5.1.7", "2.5.1"}, {"3", "3"}, {"1.", "1"}, {"", ""}};
  for (const Case& c : cases) {
    std::string v = c.version;
    // Captured by copy, so the source does not depend on the loop's string after the row ends.
    SetAppVersionSource([v] { return v; });
    EXPECT_EQ(GetAppVersion(), c.expected);
  }
  SetAppVersionSource(nullptr);
  EXPECT_EQ(GetAppVersion(), "") << "no application instance";
}

}  // namespace
