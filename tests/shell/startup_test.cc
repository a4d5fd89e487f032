// Start-up and shutdown order, in process, with every neighbour hook recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "client_mode.h"
#include "flags.h"
#include "ini.h"
#include "janus_config.h"
#include "lang.h"
#include "log_view_stream.h"
#include "shell_app.h"
#include "test_util.h"

namespace {

// Every per-user folder of this process lives in one temporary home, set before any
// settings object is built.
shell_test::TempDir& Home() {
  static shell_test::TempDir* home = new shell_test::TempDir;
  return *home;
}
const bool kHomeSet = [] {
  setenv("HOME", Home().path().c_str(), 1);
  setenv("XDG_DATA_HOME", (Home() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (Home() / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (Home() / "run").c_str(), 1);
  mkdir((Home() / "run").c_str(), 0700);
  return true;
}();

struct Recorder {
  std::vector<std::string> calls;
  ShellServices services;
  int choose_result = 0;
  bool running_instance = false;
  int main_window_result = 1;
  std::string chooser_title;
  std::vector<std::pair<std::string, int>> chooser_buttons;
  std::vector<std::string> ice;
  std::vector<int> video;
  std::string dsn;

  Recorder() {
    auto rec = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    services.install_crash_filter = rec("install_crash_filter");
    services.create_app_delegate = rec("create_app_delegate");
    services.destroy_app_delegate = rec("destroy_app_delegate");
    services.start_crash_reporter = [this](const std::string& address, double rate, const std::string& dumps) {
      calls.push_back("start_crash_reporter");
      dsn = address;
      EXPECT_EQ(rate, 1.0);
      EXPECT_EQ(dumps, Home() / "data/" + GetInstanceBaseName() + "/Log/Dump/");
    };
    services.stop_crash_reporter = rec("stop_crash_reporter");
    services.init_ui = [this](const std::string& skin, const std::string& zip) {
      calls.push_back("init_ui");
      EXPECT_EQ(skin.substr(skin.size() - 5), "skin/");
      EXPECT_EQ(zip, "skin.zip");
    };
    services.choose_client_mode = [this](const std::string& title, const std::vector<std::pair<std::string, int>>& b) {
      calls.push_back("choose_client_mode");
      chooser_title = title;
      chooser_buttons = b;
      return choose_result;
    };
    services.find_running_instance = [this](const std::string& cls, const std::string&) {
      calls.push_back("find_running_instance");
      EXPECT_EQ(cls, "tovel_wnd");
      return running_instance;
    };
    services.show_already_running = [this](const std::string&, const std::string&) {
      calls.push_back("show_already_running");
    };
    services.raise_running_instance = [this](const std::string&, const std::string&) {
      calls.push_back("raise_running_instance");
    };
    services.init_device = rec("init_device");
    services.add_recv_ice = [this](const std::string& u, const std::string& n, const std::string& p) {
      calls.push_back("add_recv_ice");
      ice.push_back("recv " + u + " " + n + " " + p);
    };
    services.add_send_ice = [this](const std::string& u, const std::string& n, const std::string& p) {
      calls.push_back("add_send_ice");
      ice.push_back("send " + u + " " + n + " " + p);
    };
    services.default_video_param = [this](int fps, int w, int h) {
      calls.push_back("default_video_param");
      video = {fps, w, h};
    };
    services.default_audio_param = [this](int, int) { calls.push_back("default_audio_param"); };
    services.load_no_video_image = [this](const std::string& p) {
      calls.push_back("load_no_video_image");
      EXPECT_EQ(p.substr(p.size() - 12), "/novideo.jpg");
    };
    services.setup_video_mgr = [this](int, const std::string&) { calls.push_back("setup_video_mgr"); };
    services.init_cef = [this] {
      calls.push_back("init_cef");
      return -1;
    };
    services.create_main_window = [this](const std::string&, const std::string&) {
      calls.push_back("create_main_window");
      return main_window_result;
    };
    services.run_frame_loop = rec("run_frame_loop");
    services.clear_config_observer = rec("clear_config_observer");
    services.destroy_room_service = rec("destroy_room_service");
    services.cef_shutdown = rec("cef_shutdown");
    services.end_sound_engine = rec("end_sound_engine");
    services.main_window_cleanup = [this] {
      calls.push_back("main_window_cleanup");
      return true;
    };
    services.room_disconnect = rec("room_disconnect");
    services.app_quit = rec("app_quit");
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kHomeSet);
    ResetClientModeForTest();
    shell_test::WriteFile(dir_ / "empty.ini", "");
    AppConfig().Load((dir_ / "empty.ini").c_str());
    LangIni().Load((std::string(TOVEL_BIN_DIR) + "/lang.ini").c_str());
    SetLangId("en");
    std::string cfg = dir_ / "config.json";
    UserConfig().load(cfg);
  }
  void TearDown() override {
    SetProcessCommandLine(0, nullptr);
    ResetClientModeForTest();
    AppConfig().Load((dir_ / "empty.ini").c_str());
    UserConfig().SaveIfDirty();
    LogViewStream::GetInstance()->Setup(5, 2, nullptr);
  }
  void Run(Recorder& r, std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "tovel.shell");
    argv_text_ = args;
    argv_.clear();
    for (auto& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    SetProcessCommandLine(static_cast<int>(args.size()), argv_.data());
    EXPECT_EQ(RunShell(r.services), status);
  }
  shell_test::TempDir dir_;
  std::vector<std::string> argv_text_;
  std::vector<char*> argv_;
};

TEST_F(StartupTest, FullOrder) {
  Recorder r;
  Run(r, {"--CliMode=teacher"});
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "install_crash_filter", "create_app_delegate", "start_crash_reporter", "init_ui",
                         "find_running_instance", "init_device", "default_video_param", "default_audio_param",
                         "load_no_video_image", "setup_video_mgr", "init_cef", "create_main_window", "run_frame_loop",
                         "clear_config_observer", "destroy_room_service", "cef_shutdown", "stop_crash_reporter",
                         "end_sound_engine", "destroy_app_delegate"}));
  EXPECT_EQ(GetWindowTitle(), "Tovel Teacher");
  EXPECT_EQ(r.video, (std::vector<int>{15, 352, 288}));
}

// The crash-report address carries keys, so it is a setting: config.ini [Sentry] Dsn, and
// the build's address only when the key is missing.
TEST_F(StartupTest, CrashReportAddressIsASettingWithTheBuildDefault) {
  struct Case {
    const char* ini;
    std::string dsn;
  } cases[] = {
      {"", TOVEL_CRASH_REPORT_DSN_DEFAULT},
      {"[Sentry]\nOther=1\n", TOVEL_CRASH_REPORT_DSN_DEFAULT},
      {"[Sentry]\nDsn=https://k:s@crash.example/7\n", "https://k:s@crash.example/7"},
      {"[Sentry]\nDsn=\n", ""},  // present but empty: no reports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    shell_test::WriteFile(dir_ / "s.ini", c.ini);
    AppConfig().Load((dir_ / "s.ini").c_str());
    EXPECT_EQ(GetCrashReportDsn(), c.dsn);
    Recorder r;
    Run(r, {});
    EXPECT_EQ(r.dsn, c.dsn);
  }
}

// Whatever form the keys take in the address, the logged form holds none of them.
TEST(CrashReportAddressTest, KeysAreMaskedInEveryForm) {
  struct Case {
    const char* dsn;
    const char* logged;
  } cases[] = {
      {"https://0123abcd:fedc9876@crash.example/42", "https://***@crash.example/42"},
      {"https://0123abcd@crash.example/42", "https://***@crash.example/42"},
      {"https://key:secret.host/42", "https://***/42"},
      {"https://a:b@c@crash.example:8443/42", "https://***@crash.example:8443/42"},
      {"key:secret@crash.example/42", "***@crash.example/42"},
      {"https://crash.example/api/42/?sentry_key=k1&sentry_secret=s1&x", "https://crash.example/api/42/?sentry_key=***&sentry_secret=***&x"},
      {"https://crash.example/0123456789abcdef0123456789abcdef/42", "https://crash.example/***/42"},
      {"https://crash.example:9000/42", "https://crash.example:9000/42"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactDsn(c.dsn), c.logged) << c.dsn;
}

TEST_F(StartupTest, SecondInstanceStopsBeforeLogging) {
  Recorder r;
  r.running_instance = true;
  Run(r, {});
  EXPECT_EQ(r.calls, (std::vector<std::string>{"install_crash_filter", "create_app_delegate", "start_crash_reporter",
                                               "init_ui", "find_running_instance", "show_already_running",
                                               "raise_running_instance", "stop_crash_reporter", "end_sound_engine",
                                               "destroy_app_delegate"}));
}

TEST_F(StartupTest, CheckInstanceOffAllowsAnyNumber) {
  shell_test::WriteFile(dir_ / "c.ini", "[App]\nCheckInstance=0\nTitle=\n");
  AppConfig().Load((dir_ / "c.ini").c_str());
  Recorder r;
  r.running_instance = true;
  Run(r, {});
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "find_running_instance"), 0);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "run_frame_loop"), 1);
  EXPECT_EQ(GetWindowTitle(), "") << "a present but empty Title still counts";
}

TEST_F(StartupTest, MainWindowFailureSkipsTheShutdownSteps) {
  Recorder r;
  r.main_window_result = 0;
  Run(r, {}, 1);
  // Of the shutdown steps only the browser's runs: it may be starting Chromium still.
  EXPECT_EQ(std::vector<std::string>(r.calls.end() - 5, r.calls.end()),
            (std::vector<std::string>{"create_main_window", "cef_shutdown", "stop_crash_reporter",
                                      "end_sound_engine", "destroy_app_delegate"}));
}

TEST_F(StartupTest, NoModeAsksTheUser) {
  struct Case {
    int result;
    int type;
    std::string title;
  } cases[] = {{2, 2, "Tovel Teacher"}, {0, 0, "Tovel None"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ResetClientModeForTest();
    Recorder r;
    r.choose_result = c.result;
    Run(r, {"--url=https://h/none/x"});
    EXPECT_EQ(r.chooser_title, "Choose the client mode");
    EXPECT_EQ(r.chooser_buttons, (std::vector<std::pair<std::string, int>>{{"Student", 1}, {"Teacher", 2}, {"Admin", 3}}));
    EXPECT_EQ(GetClientType(), c.type);
    EXPECT_EQ(GetWindowTitle(), c.title);
  }
}

TEST_F(StartupTest, SettingsFromConfigJson) {
  shell_test::WriteFile(dir_ / "config.json",
                        R"({"Video":{"fps":0},"Lang":{"student":"zh-CN"},)"
                        R"("RecvIceSerer":{"TurnUrl":"turn:127.0.0.1:3478","TurnUser":"u","TurnPwd":"p"}})");
  ASSERT_TRUE(UserConfig().load(dir_ / "config.json"));
  shell_test::WriteFile(dir_ / "t.ini", "[App]\ntestMode=1\n");
  AppConfig().Load((dir_ / "t.ini").c_str());
  Recorder r;
  Run(r, {});
  EXPECT_EQ(r.ice, (std::vector<std::string>{"recv turn:127.0.0.1:3478 u p"}));
  EXPECT_TRUE(r.video.empty()) << "fps 0 skips the video defaults";
  EXPECT_EQ(UserConfig().GetStr("Video", "width", nullptr), nullptr) << "width not read, so not stored";
  EXPECT_EQ(GetLangId(), "zh-CN");
  EXPECT_EQ(GetWindowTitle(), "Tovel 学生（测试）");
}

TEST_F(StartupTest, ProcessWideUserSettings) {
  shell_test::WriteFile(dir_ / "config.json", R"({"FaceDetect":{"ScoreThresh":"1.5","MinFaceSize":"90"}})");
  ASSERT_TRUE(UserConfig().load(dir_ / "config.json"));
  EXPECT_FLOAT_EQ(GetFaceDetectParam("ScoreThresh", 2.0f), 1.5f);
  EXPECT_FALSE(UserConfig().dirty());
  EXPECT_FLOAT_EQ(GetFaceDetectParam("ImagePyramidScaleFactor", 0.8f), 0.0f) << "a missing key reads as 0";
  EXPECT_STREQ(UserConfig().GetStr("FaceDetect", "ImagePyramidScaleFactor", nullptr), "");
  EXPECT_EQ(GetUserConfigInt("FaceDetect", "MinFaceSize", 80), 90);
  EXPECT_TRUE(SetUserConfigStr("Device", "Camera", "cam 1"));
  EXPECT_TRUE(SaveUserConfig());
  EXPECT_FALSE(SaveUserConfig()) << "nothing left to save";
  std::string saved = shell_test::ReadFile(dir_ / "config.json");
  EXPECT_NE(saved.find("\"Camera\" : \"cam 1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ImagePyramidScaleFactor\" : \"\""), std::string::npos);
}

// Ctrl-C and termination become the orderly quit on the main thread's next frame; a second
// signal while that quit runs ends the process at once. (Each case in a process of its own.)
TEST_F(StartupTest, SignalsAskForTheOrderlyQuitAndASecondEndsAtOnce) {
  struct Case {
    int signal;
    bool again_while_quitting;
    int status;
  } cases[] = {{SIGINT, false, 0}, {SIGTERM, false, 0}, {SIGINT, true, 128 + SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    pid_t pid = fork();
    if (pid == 0) {
      Recorder r;
      r.services.run_frame_loop = [&r, &c] {
        raise(c.signal);
        r.calls.clear();
        PollQuitSignal();  // what every frame does
        PollQuitSignal();
      };
      r.services.app_quit = [&r, &c] {
        r.calls.push_back("app_quit");
        if (c.again_while_quitting) raise(c.signal);
      };
      Run(r, {});
      bool ordered = std::vector<std::string>(r.calls.begin(), r.calls.begin() + 3) ==
                     std::vector<std::string>{"main_window_cleanup", "room_disconnect", "app_quit"};
      _exit(ordered && QuitRequested() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of quitting";
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

TEST_F(StartupTest, RequestQuitOnce) {
  Recorder r;
  r.services.create_main_window = [&r](const std::string&, const std::string&) {
    r.calls.push_back("create_main_window");
    return 1;
  };
  r.services.run_frame_loop = [&r] {
    r.calls.clear();
    RequestQuit();
    RequestQuit();
    EXPECT_TRUE(QuitRequested());
    r.calls.push_back("loop returns");
  };
  Run(r, {});
  EXPECT_EQ(std::vector<std::string>(r.calls.begin(), r.calls.begin() + 4),
            (std::vector<std::string>{"main_window_cleanup", "room_disconnect", "app_quit", "loop returns"}));
}

}  // namespace
