// tovel.shell as a program: flags, log files, config.json at exit, bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstring>

#include <sstream>

#include "test_util.h"
#include "win32/named_event.h"

using shell_test::CopyProgram;
using shell_test::Exists;
using shell_test::HomeEnv;
using shell_test::ReadFile;
using shell_test::RunProgram;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WriteFile;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((home_ / "run").c_str(), 0700);
    env_ = HomeEnv(home_.path());
  }
  std::string LogFile() const { return home_ / "data/tovel.shell/log/tovel_0"; }
  std::string ConfigJson() const { return home_ / "config/tovel.shell/config.json"; }
  shell_test::RunResult Run(const std::vector<std::string>& args) { return RunProgram(ShellProgram(), args, env_); }
  // These runs have no display: start-up goes to its end, then the main window cannot
  // be created, which the program says on stderr and ends with status 1.
  static constexpr int kNoDisplay = 1;

  TempDir home_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramTest, HelpPrintsTheFlagsAndExits) {
  auto r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Flags from common.cc:") << "no folder of the build machine";
  EXPECT_EQ(r.out.find(TOVEL_SOURCE_DIR), std::string::npos);
  EXPECT_EQ(lines[1], "  --config (default config to load)  type: string  default: ");
  EXPECT_EQ(lines[2], "  --url (init open site url)  type: string  default: ");
  EXPECT_EQ(lines[3], "  --CliMode (default client mode, default student)  type: string  default: ");
  EXPECT_EQ(lines[4], "  --help (print help)  type: bool  default: false");
  EXPECT_EQ(lines[5], "  --intergration (intergration mode)  type: bool  default: false");
  EXPECT_EQ(lines[6], "  --test (test mode)  type: bool  default: false");
  EXPECT_FALSE(Exists(LogFile())) << "help leaves before logging starts";
}

TEST_F(ProgramTest, RefusedArgumentsPrintTheirErrorAndStartUpGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "Error: unrecognized flag --bogus\n"},
      {{"--url"}, "Error: missing value for flag --url of type string\n"},
      {{"--test=1"}, "Error: illegal value for flag --test=1 of type bool\n"},
      {{"--nourl=x"}, "Error: illegal value for flag --nourl=x of type string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, kNoDisplay);
    size_t first = r.err.find(c.error);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error, first + 1), std::string::npos) << "each of the two parses prints it";
    EXPECT_EQ(r.out.find("Error:"), std::string::npos);
  }
}

// A separate process makes the named event and waits for it (at most 20 s), as the
// launcher does; its exit code says whether it was woken (0) or timed out (1).
pid_t StartWaiter(const std::string& runtime_dir, const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    auto event = win32::NamedEvent::Create(name, false, false);
    char c = event ? 1 : 0;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    if (!event) _exit(2);
    _exit(event->Wait(20000) == win32::NamedEvent::kSignaled ? 0 : 1);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 1) {
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

int WaiterResult(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgramTest, StartEventsWakeAWaitingProcess) {
  struct Case {
    std::vector<std::string> args;
    std::string event;
    int expected;  // 0 woken, 1 timed out
  } cases[] = {
      {{"--CliMode=teacher"}, "luanch.teacher", 0},
      {{"--CliMode=Teacher"}, "luanch.Teacher", 0},
      {{"TOVEL.SHELL", "--CliMode=admin"}, "tovel.shell", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    pid_t waiter = StartWaiter(home_ / "run", c.event);
    ASSERT_GT(waiter, 0);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, kNoDisplay);
    EXPECT_EQ(WaiterResult(waiter), c.expected);
  }
}

TEST_F(ProgramTest, OtherModeDoesNotWakeTheLauncher) {
  // The waiter gives up after its time-out when the program starts in another mode.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    auto event = win32::NamedEvent::Create("luanch.teacher", false, false);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    if (!event) _exit(2);
    // Long enough for the program below to have ended.
    _exit(event->Wait(3000) == win32::NamedEvent::kSignaled ? 0 : 1);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  auto r = Run({"--CliMode=student"});
  EXPECT_EQ(r.exit_code, kNoDisplay);
  EXPECT_EQ(WaiterResult(pid), 1);
}

TEST_F(ProgramTest, RunWritesTheLogWithTheVersionLine) {
  auto r = Run({"--CliMode=teacher"});
  ASSERT_EQ(r.exit_code, kNoDisplay) << r.err;
  EXPECT_NE(r.err.find("tovel.shell: unable to create the main window"), std::string::npos) << r.err;
  ASSERT_TRUE(Exists(LogFile()));
  std::string log = ReadFile(LogFile());
  auto lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  bool found = false;
  for (const auto& line : lines) {
    std::string source, text;
    EXPECT_TRUE(shell_test::ParseLogLine(line, &source, &text)) << line;
    found |= source == "AppVer:0" && text == "tovel.shell, 3610 77d3aab AppMode teacher,TestMode 0";
  }
  EXPECT_TRUE(found) << log;
}

TEST_F(ProgramTest, LinesReachAnOpenLogViewer) {
  std::string path = home_ / "run/Drenic_LogView";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto r = Run({});
  ASSERT_EQ(r.exit_code, kNoDisplay);
  std::vector<std::string> got;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
  close(fd);
  ASSERT_FALSE(got.empty());
  bool version = false;
  for (const auto& datagram : got) {
    EXPECT_EQ(datagram.back(), '\0') << "each line travels with its NUL";
    EXPECT_EQ(datagram[datagram.size() - 2], '\n');
    version |= datagram.find("(AppVer:0): tovel.shell, 3610 77d3aab") != std::string::npos;
  }
  EXPECT_TRUE(version);
  std::string file = ReadFile(LogFile());
  EXPECT_EQ(file.find(got.front().c_str()), 0u) << "the viewer gets the same lines as the file";
}

TEST_F(ProgramTest, ConfigJsonSavedOnlyWhenChanged) {
  auto first = Run({});
  ASSERT_EQ(first.exit_code, kNoDisplay);
  ASSERT_TRUE(Exists(ConfigJson())) << "the defaults the run asked for are saved";
  std::string saved = ReadFile(ConfigJson());
  for (const char* key : {"\"maxFiles\" : 8", "\"logLevel\" : 2", "\"fps\" : 15", "\"width\" : 352",
                          "\"height\" : 288", "\"aec\" : 1", "\"agc\" : 0", "\"student\" : \"\""})
    EXPECT_NE(saved.find(key), std::string::npos) << key << " in " << saved;

  struct utimbuf old_times = {946684800, 946684800};  // 2000-01-01
  ASSERT_EQ(utime(ConfigJson().c_str(), &old_times), 0);
  auto second = Run({});
  ASSERT_EQ(second.exit_code, kNoDisplay);
  struct stat st;
  ASSERT_EQ(stat(ConfigJson().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946684800) << "an unchanged config.json is not rewritten";

  // A mode whose language key is missing changes it again.
  auto third = Run({"--CliMode=admin"});
  ASSERT_EQ(third.exit_code, kNoDisplay);
  ASSERT_EQ(stat(ConfigJson().c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 946684800);
  EXPECT_NE(ReadFile(ConfigJson()).find("\"admin\" : \"\""), std::string::npos);
}

TEST_F(ProgramTest, BadUserFilesAreKept) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated json", "{\"Video\": {\"fps\": 30,"},
      {"utf16 json", std::string("\xFF\xFE{\0}\0", 6)},
      {"binary", std::string("\x00\x01\x02\xff", 4)},
      {"nested 1001 levels", "{\"Video\":" + std::string(1001, '[') + std::string(1001, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    mkdir((home / "run").c_str(), 0700);
    mkdir((home / "config").c_str(), 0700);
    mkdir((home / "config/tovel.shell").c_str(), 0700);
    std::string path = home / "config/tovel.shell/config.json";
    WriteFile(path, c.content);
    auto r = RunProgram(ShellProgram(), {}, HomeEnv(home.path()));
    EXPECT_EQ(r.exit_code, kNoDisplay);
    EXPECT_EQ(ReadFile(path), c.content);
    std::string log = ReadFile(home / "data/tovel.shell/log/tovel_0");
    EXPECT_NE(log.find("AppMode student"), std::string::npos) << "runs on defaults";
    // Read before the log files exist: the warning goes to the debug output.
    size_t warning = r.err.find("JanusConfig::load: ");
    ASSERT_NE(warning, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path, warning), std::string::npos) << r.err;
  }
}

TEST_F(ProgramTest, ModeLanguageAndUnsupportedLanguage) {
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/tovel.shell").c_str(), 0700);
  WriteFile(ConfigJson(), R"({"Lang":{"teacher":"xx-YY","student":"zh-CN"}})");
  auto r = Run({"--CliMode=teacher"});
  EXPECT_EQ(r.exit_code, kNoDisplay);
  // One logging path: the warning is a log line (on the terminal before the log files exist).
  EXPECT_NE(r.err.find("unsupported langId xx-YY\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  auto s = Run({"--CliMode=student"});
  EXPECT_EQ(s.err.find("unsupported langId"), std::string::npos) << s.err;
}

TEST_F(ProgramTest, ConfigFileFlagAndTheCrashReportAddress) {
  std::string program = CopyProgram(home_);
  WriteFile(home_ / "app/config.ini", "[Sentry]\r\nDsn=https://0123abcd:fedc9876@crash.example/42\r\n\r\n");
  std::string ini = home_ / "launcher.ini";
  WriteFile(ini, "[App]\nclientMode=none\ntestMode=1\n");
  auto r = RunProgram(program, {"--config=" + ini}, env_);
  EXPECT_EQ(r.exit_code, kNoDisplay);
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("AppMode none,TestMode 1"), std::string::npos) << "no way to ask: the type stays 0";
  EXPECT_NE(log.find("crash reports to https://***@crash.example/42"), std::string::npos) << log;
  EXPECT_EQ(log.find("fedc9876"), std::string::npos) << "the secret key is never logged";
  EXPECT_EQ(r.err.find("fedc9876"), std::string::npos);
  EXPECT_EQ(ReadFile(home_ / "app/config.ini"), "[Sentry]\r\nDsn=https://0123abcd:fedc9876@crash.example/42\r\n\r\n");
}

// config.ini beside the program is the installation's: one the program cannot take in is
// kept as it is, and the run goes on with the defaults after a warning.
TEST_F(ProgramTest, BadConfigIniIsKeptAndDefaultsUsed) {
  struct Case {
    const char* name;
    std::string content;
    const char* warning;
  } cases[] = {
      {"utf16", std::string("\xFF\xFE[\0A\0p\0p\0]\0\r\0\n\0", 14), "unsupported utf16 bom"},
      {"binary", std::string("\x00[App]\x01\xff=\xfe\nTitle", 14), nullptr},
  };
  std::string program = CopyProgram(home_);
  std::string ini = home_ / "app/config.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    mkdir((home / "run").c_str(), 0700);
    WriteFile(ini, c.content);
    auto r = RunProgram(program, {}, HomeEnv(home.path()));
    EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
    EXPECT_EQ(ReadFile(ini), c.content);
    std::string log = ReadFile(home / "data/tovel.shell/log/tovel_0");
    EXPECT_NE(log.find("AppMode student,TestMode 0"), std::string::npos) << log;
    EXPECT_NE(log.find("window title Tovel Student,"), std::string::npos) << log;
    if (c.warning) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
}

// config.ini is read as bytes: a title written in Latin-1 is no reason to drop the file
// (and with it the teacher's mode).
TEST_F(ProgramTest, ConfigIniInAnotherCodePageIsRead) {
  std::string program = CopyProgram(home_);
  const std::string content = "[App]\r\nclientMode=teacher\r\nTitle=Caf\xE9 Tovel\r\n";
  WriteFile(home_ / "app/config.ini", content);
  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  auto r = RunProgram(program, {}, HomeEnv(home.path()));
  EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
  std::string log = ReadFile(home / "data/tovel.shell/log/tovel_0");
  EXPECT_NE(log.find("AppMode teacher,TestMode 0"), std::string::npos) << log;
  EXPECT_NE(log.find("window title Caf\xE9 Tovel,"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(home_ / "app/config.ini"), content);
}

TEST_F(ProgramTest, LocaleChoosesTheTitleLanguage) {
  struct Case {
    const char* lang;
    const char* line;
  } cases[] = {
      {"zh_CN.UTF-8", "window title Tovel 老师, language zh-CN"},
      {"zh_TW.UTF-8", "window title Tovel 老师, language zh-CN"},
      {"de_DE.UTF-8", "window title Tovel Teacher, language de"},
      {"C", "window title Tovel Teacher, language "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    TempDir home;
    mkdir((home / "run").c_str(), 0700);
    auto env = HomeEnv(home.path());
    env["LANG"] = c.lang;
    auto r = RunProgram(ShellProgram(), {"--CliMode=teacher"}, env);
    EXPECT_EQ(r.exit_code, kNoDisplay);
    std::string log = ReadFile(home / "data/tovel.shell/log/tovel_0");
    EXPECT_NE(log.find(std::string("): ") + c.line + "\n"), std::string::npos) << log;
  }
}

TEST_F(ProgramTest, MalformedEnvironmentRunsOnDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"relative xdg folders and odd locale",
       {{"HOME", home_.path()}, {"XDG_DATA_HOME", "relative/data"}, {"XDG_CONFIG_HOME", ""},
        {"LANG", "@@garbage.."}, {"LC_ALL", "zh"}}},
      {"config.ini path that does not exist", HomeEnv(home_.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(ShellProgram(), {"--config=/nonexistent/c.ini", "--url=\xff\xfe"}, c.env);
    EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/c.ini"), std::string::npos) << r.err;
    if (c.env.count("XDG_DATA_HOME") && c.env.at("XDG_DATA_HOME")[0] != '/') {
      EXPECT_NE(r.err.find("ignoring XDG_DATA_HOME=relative/data: not an absolute path"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(Exists(home_ / ".local/share/tovel.shell/log/tovel_0")) << "relative XDG paths fall back to HOME";
}

// A FIFO or a device given as a settings file neither hangs the start nor fills the memory:
// a warning, the defaults, and the thing left as it was.
TEST_F(ProgramTest, FifoOrDeviceAsSettingsFileGivesAWarningAndDefaults) {
  std::string fifo = home_ / "settings.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/tovel.shell").c_str(), 0700);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config_json_link;  // what config.json is made a link to ("" none)
    std::string warning;
  } cases[] = {
      {"fifo as --config", {"--config=" + fifo}, "", "CIni: " + fifo + " could not be read (not a regular file)"},
      {"device as --config", {"--config=/dev/zero"}, "", "CIni: /dev/zero could not be read"},
      {"fifo as config.json", {}, fifo, "unable to read " + ConfigJson() + " (not a regular file)"},
      {"device as config.json", {}, "/dev/zero", "unable to read " + ConfigJson() + " (not a regular file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(ConfigJson().c_str());
    if (!c.config_json_link.empty()) {
      ASSERT_EQ(symlink(c.config_json_link.c_str(), ConfigJson().c_str()), 0);
    }
    auto r = RunProgram(ShellProgram(), c.args, env_, 30000);
    EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(LogFile()).find("AppMode student,TestMode 0"), std::string::npos) << "runs on defaults";
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What a first start on a fresh home prints: no warning about the optional config.ini beside
// the program, and the devices chosen in config.json reach the device object.
TEST_F(ProgramTest, OptionalConfigIniIsNoWarningAndSavedDevicesAreLoaded) {
  ASSERT_FALSE(Exists(ShellProgram().substr(0, ShellProgram().rfind('/')) + "/config.ini"));
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/tovel.shell").c_str(), 0700);
  WriteFile(ConfigJson(), R"({"Device":{"Camera":"Standin Camera B","MicDev":"Standin Headset Mic",)"
                          R"("SpeakDev":"Standin Headphones"}})");
  chmod(ConfigJson().c_str(), 0600);
  auto r = Run({});
  ASSERT_EQ(r.exit_code, kNoDisplay) << r.err;
  EXPECT_EQ(r.err.find("config.ini"), std::string::npos) << r.err;
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("load camera Standin Camera B, rec device Standin Headset Mic, play device Standin Headphones"),
            std::string::npos)
      << log;
  std::string saved = ReadFile(ConfigJson());
  EXPECT_NE(saved.find("\"Camera\" : \"Standin Camera B\""), std::string::npos) << saved;
  struct stat st;
  ASSERT_EQ(stat(ConfigJson().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the saved file keeps its mode";
}

}  // namespace
