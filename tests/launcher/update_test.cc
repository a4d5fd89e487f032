// The update run in this process against a loopback version service and download server,
// starting the fake main program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "install_check.h"
#include "launcher_test_support.h"
#include "launcher_util.h"
#include "update_worker.h"

namespace launcher {
namespace {

using launcher_test::Exists;
using launcher_test::LoopbackServer;
using launcher_test::ReadFile;
using launcher_test::RequestLog;
using launcher_test::ScopedLauncherEnv;
using launcher_test::TempDir;
using launcher_test::WriteFile;

// Runs UpdateWorker inside the test process and judges it by the messages it posts, the files it
// leaves and the requests the loopback servers log. A test packs a version with Publish, hands the
// resulting MD5 to ReplyFor, sets the service's answer with Reply and then calls Run, which
// returns the last error or start message. The servers answer while the worker runs, so the reply
// they send is shared under a mutex. Servers have to be running before their URLs go into the
// launcher's environment, and changed settings count only after LoadClientConfig is called again.
struct Message {
  unsigned msg;
  intptr_t w, l;
};

// Keeps the posted messages in arrival order. Outcome and Saw read the list without taking the
// lock, so they belong after UpdateWorker has returned, which is how Run and the tests use them.
class RecordingSink : public UpdateSink {
 public:
  void Post(unsigned msg, intptr_t w, intptr_t l) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back({msg, w, l});
  }
  // Returns a copy made under the lock, so a caller can loop over it without holding the mutex.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // The last error or start message: {1124, code, detail} or {1126, 0, 0}.
  Message Outcome() {
    // Searches from the newest message back, so a later start or error wins over an earlier one. A
    // run that posted neither yields msg 0, which fails the comparison with either expected kind.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
      if (it->msg == kMsgError || it->msg == kMsgStarted) return *it;
    return {0, 0, 0};
  }
  bool Saw(unsigned msg) {
    for (const Message& m : messages_)
      if (m.msg == msg) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

// A version service and a download server (both https), the published archive and the
// launcher's settings in a temporary home whose path holds a space.
class UpdateRun : public ::testing::Test {
 protected:
  // The order matters: handlers are registered before the servers start, the servers start before
  // url() is passed on, and the environment exists before AppConfigPath and LoadClientConfig are
  // used, because it points the launcher at home_.
  void SetUp() override {
    ASSERT_FALSE(launcher_test::GetTestCa().ca_file.empty()) << "openssl could not make the test CA";
    // The reply is read under mu_ because Reply changes it from the test's own thread while this
    // handler belongs to a running server.
    service_.server().Get(R"(/public/versions/shell/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.Add(req);
      std::lock_guard<std::mutex> lock(mu_);
      res.status = reply_status_;
      res.set_content(reply_, "application/json");
    });
    // The fallback has no usable answer at all, so a run that succeeds must have got its version
    // from the primary service. Its separate log lets a test count the attempts per base URL.
    fallback_.server().Get(R"(/public/versions/shell/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      fallback_requests_.Add(req);
      res.status = 503;
    });
    // One handler serves both the https and the plain http server, so downloads_ mixes the
    // requests of the two. A request for /files/2.0.0.zip reads published/2.0.0.zip below home_; a
    // name never published, such as none.zip, gets a 404.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      downloads_.Add(req);
      std::string path = home_ / ("published/" + req.matches[1].str());
      if (!Exists(path)) {
        res.status = 404;
        return;
      }
      res.set_content(ReadFile(path), "application/zip");
    };
    files_.server().Get(R"(/files/(.*))", serve);
    plain_files_.server().Get(R"(/files/(.*))", serve);
    ASSERT_TRUE(service_.Start() && fallback_.Start() && files_.Start() && plain_files_.Start());
    env_ = std::make_unique<ScopedLauncherEnv>(home_.path(), service_.url(), fallback_.url());
    WriteFile(AppConfigPath(), "[App]\nclientMode=student\n");
    record_ = home_ / "argv.txt";
    // The fake main program writes its arguments and working directory to this file. The file's
    // absence is also used as proof that nothing was started.
    setenv("TOVEL_FAKE_SHELL_RECORD", record_.c_str(), 1);
    setenv("TOVEL_FAKE_SHELL_DELAY_MS", "200", 1);
    // Cleared in case the variable was inherited: with it set, the program never signals and each
    // start would end as an error.
    unsetenv("TOVEL_FAKE_SHELL_SILENT");
    LoadClientConfig();
  }
  // Environment variables belong to the whole process, so they would leak into later tests. SILENT
  // is cleared here too, for a test that an ASSERT ends before its own unsetenv.
  void TearDown() override {
    unsetenv("TOVEL_FAKE_SHELL_RECORD");
    unsetenv("TOVEL_FAKE_SHELL_DELAY_MS");
    unsetenv("TOVEL_FAKE_SHELL_SILENT");
    env_.reset();
  }

  // Publishes a version folder holding the fake main program as an archive; returns its MD5.
  std::string Publish(const std::string& version, const std::function<void(const std::string&)>& tamper = nullptr) {
    std::string dir = home_ / ("build/" + version);
    std::filesystem::create_directories(dir);
    // The copy gets the name that Run passes to UpdateWorker, which looks for its program under
    // that name in the version folder.
    std::filesystem::copy_file(launcher_test::FakeShellProgram(), dir + "/tovel.shell",
                               std::filesystem::copy_options::overwrite_existing);
    WriteFile(dir + "/lang.ini", "[en]\n");
    WriteFile(dir + "/sub/data.bin", std::string(5000, 'd'));
    std::string zip = home_ / ("published/" + version + ".zip");
    std::filesystem::create_directories(home_ / "published");
    // Writes md5.json into the build folder and packs the folder into the archive. A tamper
    // callback can therefore edit the list or replace the archive afterwards.
    EXPECT_EQ(GenerateMd5List(dir, zip), 0);
    // Tampering comes before the digest is taken, so the returned MD5 matches the altered archive.
    // The download check then passes and the run gets as far as the unpacking or file check under
    // test.
    if (tamper) tamper(zip);
    std::string md5;
    FileMd5(zip, &md5);
    return md5;
  }
  void Reply(const std::string& json, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = json;
    reply_status_ = status;
  }
  // extra_urls goes into the JSON array as it stands, so the caller supplies the quotes around
  // each URL. Left empty, it gives an empty "urls" list and the archive's own URL is the one
  // source.
  std::string ReplyFor(const std::string& version, const std::string& md5, const std::string& extra_urls = "") {
    return "{\"version\":\"" + version + "\",\"md5\":\"" + md5 + "\",\"url\":\"" + files_.url() + "/files/" + version +
           ".zip\",\"urls\":[" + extra_urls + "]}";
  }
  // UpdateWorker runs on the calling thread, so the outcome is read after its work is over.
  Message Run(RecordingSink* sink) {
    UpdateWorker(sink, "tovel.shell");
    return sink->Outcome();
  }
  std::string VersionDir(const std::string& v) { return home_ / ("data/tovel.shell/bin/" + v); }

  // Declared first so that it is destroyed last: the servers below serve files from this folder.
  TempDir home_;
  // The flag selects https (true) or plain http (false). The plain server exists for the rule that
  // such a download needs an MD5.
  LoopbackServer service_{true}, fallback_{true}, files_{true}, plain_files_{false};
  RequestLog requests_, fallback_requests_, downloads_;
  std::unique_ptr<ScopedLauncherEnv> env_;
  std::mutex mu_;
  std::string reply_ = "{}";
  int reply_status_ = 200;
  std::string record_;
};

TEST_F(UpdateRun, DownloadsChecksUnpacksRecordsAndStartsTheMainProgram) {
  std::string md5 = Publish("1.0.0");
  // The service's digest in upper case is accepted.
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Reply(ReplyFor("1.0.0", upper));
  RecordingSink sink;
  Message out = Run(&sink);
  EXPECT_EQ(out.msg, kMsgStarted);
  EXPECT_TRUE(sink.Saw(kMsgShow)) << "a download shows the window";
  bool saw_100 = false;
  // Progress has to reach exactly 100; a start without that message would leave the bar short of
  // its end.
  for (const Message& m : sink.messages()) saw_100 = saw_100 || (m.msg == kMsgProgress && m.w == 100);
  EXPECT_TRUE(saw_100);
  EXPECT_EQ(CheckInstallation(VersionDir("1.0.0"), "tovel.shell", nullptr), kCheckOk);
  // The temporary name beside the version folder must be gone once the run has succeeded.
  EXPECT_FALSE(Exists(VersionDir("1.0.0.unpacking")));
  EXPECT_TRUE(Exists(home_ / "data/tovel.shell/bin/Temp/1.0.0.zip")) << "the archive stays";
  // The installed version is stored under the client mode as key, with CRLF line ends, and is what
  // the next run reports to the service.
  EXPECT_NE(ReadFile(home_ / "data/luancher.ini").find("[Version]\r\nstudent=1.0.0"), std::string::npos)
      << ReadFile(home_ / "data/luancher.ini");
  std::string argv = ReadFile(record_);
  EXPECT_NE(argv.find("--CliMode=student\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--config=" + AppConfigPath() + "\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("cwd=" + VersionDir("1.0.0") + "\n"), std::string::npos) << argv;

  // The request carried the installed version on the next run, after the device id, and a
  // complete folder starts without a download and without showing the window.
  RecordingSink again;
  // The log keeps growing over the whole test, so the count is taken before the second run; an
  // equal count afterwards means no new download.
  size_t downloads = downloads_.Paths().size();
  EXPECT_EQ(Run(&again).msg, kMsgStarted);
  EXPECT_FALSE(again.Saw(kMsgShow));
  EXPECT_EQ(downloads_.Paths().size(), downloads);
  // back() picks the newest request, the one made by the second run.
  EXPECT_EQ(requests_.Params("version").back(), "1.0.0");
  EXPECT_EQ(requests_.Params("platform").back(), "linux");
}

// An archive packed by another tool carries no file modes: the unpacked main program is
// made executable and starts; a folder whose program cannot run fails the check with
// that reason instead of failing at the start.
TEST_F(UpdateRun, AProgramUnpackedWithoutItsExecuteBitIsMadeExecutableAndStarts) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
  const std::string dir = home_ / "build/2.0.0";
  // The repacked entries have no execute bit. The build folder already holds md5.json at this
  // point, so the new archive still carries its file list, and Publish takes the digest after this
  // callback.
  std::string md5 = Publish("2.0.0", [&](const std::string& zip) {
    WriteFile(home_ / "repack.py",
              "import os, sys, zipfile\n"
              "src, out = sys.argv[1], sys.argv[2]\n"
              "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for root, _, files in os.walk(src):\n"
              "        for f in files:\n"
              "            p = os.path.join(root, f)\n"
              "            z.writestr(zipfile.ZipInfo(os.path.relpath(p, src)), open(p, 'rb').read())\n");
    // The paths are quoted for the shell because the temporary home contains a space.
    ASSERT_EQ(system(("python3 '" + home_ / "repack.py" + "' '" + dir + "' '" + zip + "'").c_str()), 0);
  });
  Reply(ReplyFor("2.0.0", md5));
  RecordingSink sink;
  EXPECT_EQ(Run(&sink).msg, kMsgStarted);
  const std::string program = VersionDir("2.0.0") + "/tovel.shell";
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << std::oct << st.st_mode;
  EXPECT_NE(ReadFile(record_).find("--CliMode=student\n"), std::string::npos) << "the program ran";

  // Removing the execute bit leaves the file's content intact, so the check has to fail for the
  // mode and not for a digest, and has to name the program's full path.
  ASSERT_EQ(chmod(program.c_str(), 0644), 0);
  std::string named;
  EXPECT_EQ(CheckInstallation(VersionDir("2.0.0"), "tovel.shell", &named), kCheckNoExe);
  EXPECT_EQ(named, program);
  // A link in the program's place is never followed to change another file's mode.
  const std::string outside = home_ / "outside.bin";
  WriteFile(outside, "x", 0644);
  ASSERT_EQ(unlink(program.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), program.c_str()), 0);
  // Had the link been followed, outside.bin would have gained an execute bit. Both the refusal and
  // the unchanged 0644 of the target are checked.
  EXPECT_FALSE(MakeProgramExecutable(VersionDir("2.0.0"), "tovel.shell"));
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Both services answer 503, so the run makes six attempts, three on each base URL, before it
// reports that no version was found.
TEST_F(UpdateRun, VersionServiceDownAlternatesBaseUrlsWithFreshTimes) {
  Reply("", 503);
  // Lets the test clock advance between attempts; with a standing clock the tm values would repeat
  // and the uniqueness check below would fail.
  env_->clock().ticking = true;
  RecordingSink sink;
  Message out = Run(&sink);
  EXPECT_EQ(out.msg, kMsgError);
  EXPECT_EQ(out.w, kErrNoVersion);
  ASSERT_EQ(requests_.Paths().size(), 3u);
  ASSERT_EQ(fallback_requests_.Paths().size(), 3u);
  std::vector<std::string> tms = requests_.Params("tm");
  for (const std::string& t : fallback_requests_.Params("tm")) tms.push_back(t);
  // std::unique finds only neighbouring duplicates, so the values from both services are merged
  // and sorted first.
  std::sort(tms.begin(), tms.end());
  EXPECT_EQ(std::unique(tms.begin(), tms.end()), tms.end()) << "every attempt has its own tm";
  EXPECT_EQ(requests_.Paths()[0], "/public/versions/shell/student");
  EXPECT_EQ(requests_.Params("channel")[0], "brimo");
}

TEST_F(UpdateRun, ErrorTable) {
  std::string good = Publish("2.0.0");
  // The bytes begin like a zip file but hold no archive. The matching row sends an empty MD5 over
  // https, so no digest stops the file before unpacking.
  Publish("3.0.0", [](const std::string& zip) { WriteFile(zip, "PK\3\4 this is no archive"); });
  std::string missing_md5 = Publish("4.0.0", [this](const std::string&) {
    // A list naming a file the archive does not hold.
    std::string dir = home_ / "build/4.0.0";
    std::string list = ReadFile(dir + "/md5.json");
    // The new entry goes right after the opening bracket with its own trailing comma, which keeps
    // the JSON valid because the list already has entries.
    list.insert(list.find('[') + 1, "{\"file\":\"absent.dll\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"},");
    WriteFile(dir + "/md5.json", list);
    // The list travels inside the archive, so the folder has to be packed again after the edit.
    EXPECT_TRUE(ZipFolder(dir, home_ / "published/4.0.0.zip"));
  });
  FileMd5(home_ / "published/4.0.0.zip", &missing_md5);
  std::string hostile_md5;
  {
    std::filesystem::create_directories(home_ / "evil");
    WriteFile(home_ / "evil/x", "x");
    // From data/tovel.shell/bin/<folder>, three steps up lead to data, so the entry would land at
    // data/escaped. That path and the one a level higher are checked after the table.
    std::string cmd = "cd '" + home_ / "evil" + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('" +
                      home_ / "published/5.0.0.zip" + "','w'); z.writestr('../../../escaped','bad'); z.close()\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // A matching digest gets the archive past the download check, so the refusal has to come from
    // unpacking.
    FileMd5(home_ / "published/5.0.0.zip", &hostile_md5);
  }
  std::string http_url = "\"http://127.0.0.1:" + std::to_string(plain_files_.port()) + "/files/2.0.0.zip\"";
  // code is compared with the message's w and detail with its l. Each row expects a single version
  // request: a reply with status 200 that is unusable ends the run at once, unlike the repeated
  // attempts after a 503.
  struct Case {
    const char* what;
    std::string reply;
    unsigned msg;
    int code;
    intptr_t detail;
    size_t version_requests;  // on the primary service
  } cases[] = {
      {"string reply", "\"2.0.0\"", kMsgError, kErrNoVersion, 0, 1},
      {"no version", "{\"md5\":\"x\"}", kMsgError, kErrNoVersion, 0, 1},
      {"version naming a parent", ReplyFor("..", good), kMsgError, kErrNoVersion, 0, 1},
      {"version with a slash", "{\"version\":\"a/b\"}", kMsgError, kErrNoVersion, 0, 1},
      {"no urls", "{\"version\":\"2.0.0\"}", kMsgError, kErrNoVersion, 0, 1},
      {"plain http without md5", "{\"version\":\"2.0.0\",\"url\":" + http_url + "}", kMsgError, kErrNoVersion, 0, 1},
      {"only file urls", "{\"version\":\"2.0.0\",\"url\":\"file:///etc/passwd\"}", kMsgError, kErrNoVersion, 0, 1},
      {"wrong md5 everywhere", ReplyFor("2.0.0", std::string(32, 'a'), "\"" + files_.url() + "/files/none.zip\""),
       kMsgError, kErrDownload, 0, 1},
      {"corrupt archive", ReplyFor("3.0.0", ""), kMsgError, kErrUnzip, 0, 1},
      {"hostile archive", ReplyFor("5.0.0", hostile_md5), kMsgError, kErrUnzip, 0, 1},
      {"listed file missing", ReplyFor("4.0.0", missing_md5), kMsgError, kErrFileCheck, kCheckMismatch, 1},
      {"plain http with md5", "{\"version\":\"2.0.0\",\"md5\":\"" + good + "\",\"url\":" + http_url + "}",
       kMsgStarted, 0, 0, 1},
  };
  // The rows share one home, so their order counts. The row that installs 2.0.0 stands last; a
  // complete 2.0.0 folder could let the earlier rows for that version start without any download.
  for (const Case& c : cases) {
    Reply(c.reply);
    size_t before = requests_.Paths().size();
    RecordingSink sink;
    Message out = Run(&sink);
    EXPECT_EQ(out.msg, c.msg) << c.what;
    EXPECT_EQ(out.w, c.code) << c.what;
    EXPECT_EQ(out.l, c.detail) << c.what;
    EXPECT_EQ(requests_.Paths().size() - before, c.version_requests) << c.what;
  }
  EXPECT_FALSE(Exists(home_ / "escaped"));
  EXPECT_FALSE(Exists(home_ / "data/escaped"));
  EXPECT_FALSE(Exists(VersionDir("3.0.0"))) << "a failed unpack leaves no version folder";
  // Wrong digests: three attempts per URL, alternating.
  std::vector<std::string> paths = downloads_.Paths();
  // The wrong-digest row offers two URLs, and none.zip appears in no other row, so a count over
  // the whole log gives that URL's attempts alone.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/files/none.zip"), 3);
}

// Covers two runs that end in kErrStart for different reasons: in preview mode the version is
// installed and recorded but not started, while in the silent run the program starts and no
// confirmation arrives.
TEST_F(UpdateRun, PreviewModeAndChannelsAndAStartThatIsNeverConfirmed) {
  std::string md5 = Publish("6.0.0");
  Reply(ReplyFor("6.0.0", md5));
  WriteFile(AppConfigPath(), "[App]\nclientMode=teacher\nchannel=vobra\nPreviewMode=1\n");
  LoadClientConfig();
  EXPECT_EQ(Client().base_urls[1], fallback_.url());
  RecordingSink preview;
  Message out = Run(&preview);
  EXPECT_EQ(out.msg, kMsgError);
  EXPECT_EQ(out.w, kErrStart);
  // A configured channel names the ini section and the mode is the key, so each channel and mode
  // pair keeps its own installed version.
  EXPECT_NE(ReadFile(home_ / "data/luancher.ini").find("[vobra]\r\nteacher=6.0.0"), std::string::npos);
  EXPECT_FALSE(Exists(record_)) << "nothing was started";

  // The real 30 s wait, once: the main program runs but never signals.
  WriteFile(AppConfigPath(), "[App]\nclientMode=teacher\nchannel=\n");
  LoadClientConfig();
  setenv("TOVEL_FAKE_SHELL_SILENT", "1", 1);
  RecordingSink silent;
  auto start = std::chrono::steady_clock::now();
  out = Run(&silent);
  EXPECT_EQ(out.msg, kMsgError);
  EXPECT_EQ(out.w, kErrStart);
  // The bound sits one second below the full wait to allow for timing differences. It shows that
  // the error came from waiting and not from a start that failed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
  // The record did not exist after the preview run, so finding it now proves that the program
  // really ran.
  EXPECT_NE(ReadFile(record_).find("--CliMode=teacher"), std::string::npos);
  EXPECT_NE(ReadFile(home_ / "data/luancher.ini").find("[Version]\r\nteacher=6.0.0"), std::string::npos)
      << "an empty channel stores under Version";

  // Shortened wait, and a program that signals: started.
  unsetenv("TOVEL_FAKE_SHELL_SILENT");
  // This replaces the full wait with 20 s, still far above the 200 ms delay given to the fake
  // program in SetUp.
  Env().start_wait_ms = 20000;
  RecordingSink ok;
  EXPECT_EQ(Run(&ok).msg, kMsgStarted);
}

TEST_F(UpdateRun, LowDiskClearsTheCacheButKeepsUserFiles) {
  std::string md5 = Publish("7.0.0");
  Reply(ReplyFor("7.0.0", md5));
  WriteFile(home_ / "data/tovel.shell/config.json", "{\"keep\":1}");
  WriteFile(home_ / "data/tovel.shell/bin/old/file", "old");
  // Reports -1 free bytes for every path, which forces the low-disk branch whatever the real disk
  // holds.
  Env().free_bytes = [](const std::string&) { return int64_t{-1}; };
  RecordingSink sink;
  // The run must still succeed: clearing removes old versions, and 7.0.0 is then downloaded into
  // the emptied tree.
  EXPECT_EQ(Run(&sink).msg, kMsgStarted);
  EXPECT_FALSE(Exists(home_ / "data/tovel.shell/bin/old"));
  EXPECT_EQ(ReadFile(home_ / "data/tovel.shell/config.json"), "{\"keep\":1}");
}

}  // namespace
}  // namespace launcher
