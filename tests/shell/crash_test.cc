// Crash dumps and their upload: a crashing process leaves one dump named by the rule and ends
// with a failure status; the next start sends each new dump once to the crash-report service.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "crash_dump.h"
#include "crash_reporter.h"
#include "launcher/launcher_test_support.h"
#include "test_util.h"

using shell_test::CopyProgram;
using shell_test::Exists;
using shell_test::HomeEnv;
using shell_test::ReadFile;
using shell_test::RunProgram;
using shell_test::TempDir;
using shell_test::WriteFile;

// Left to the hardware: the sanitizers would otherwise report the store themselves. Outside
// the anonymous namespace, so that the backtrace can name it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void CrashHereOnPurpose(int* target) {
  *static_cast<volatile int*>(target) = 42;
}

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}


// Runs a child that installs the filter and dereferences null; its wait status.
int CrashChild(const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    InstallCrashFilter();
    SetCrashDumpFolder(folder);
    CrashHereOnPurpose(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(CrashDumpTest, NullDereferenceLeavesOneDumpNamedByTheRuleAndFails) {
  TempDir home;
  const std::string folder = home / "Log/Dump/";
  int status = CrashChild(folder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "a crash ends with a failure status: " << status;
  auto files = FilesIn(folder);
  ASSERT_EQ(files.size(), 1u);
  // "<build id>_YYYY-MM-DD_hh-mm-ss_<program>.dmp"; the test program's name stands for the program.
  const std::string prefix = std::string(TOVEL_BUILD_ID) + "_";
  const std::string suffix = "_shell_crash_tests.dmp";
  ASSERT_EQ(files[0].size(), prefix.size() + 19 + suffix.size()) << files[0];
  EXPECT_EQ(files[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(files[0].substr(prefix.size() + 19), suffix);
  // YYYY-MM-DD_hh-mm-ss, digits and separators in their places.
  const std::string stamp = files[0].substr(prefix.size(), 19);
  for (size_t i = 0; i < stamp.size(); ++i)
    EXPECT_TRUE(i == 4 || i == 7 || i == 13 || i == 16 ? stamp[i] == '-' : i == 10 ? stamp[i] == '_' : isdigit(stamp[i]))
        << stamp;
  std::string dump = ReadFile(folder + files[0]);
  EXPECT_NE(dump.find("signal 11 (SIGSEGV)"), std::string::npos) << dump.substr(0, 400);
  EXPECT_NE(dump.find("address 0x0\n"), std::string::npos);
  EXPECT_NE(dump.find("  rip 0x"), std::string::npos);
  EXPECT_NE(dump.find("CrashHereOnPurpose"), std::string::npos)
      << "the backtrace names the crashing function:\n" << dump.substr(dump.find("backtrace:"), 1500);
  EXPECT_NE(dump.find("maps:\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((folder + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashDumpTest, NoFolderMeansNoDumpAndStillAFailureStatus) {
  TempDir home;
  // No dump folder set: nothing written.
  pid_t pid = fork();
  if (pid == 0) {
    InstallCrashFilter();
    CrashHereOnPurpose(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  // The folder's parent cannot be made: no dump, the crash still ends the process.
  WriteFile(home / "blocker", "a file where a folder should be");
  status = CrashChild(home / "blocker/Log/Dump/");
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(FilesIn(home.path()).size(), 1u);
}

TEST(CrashDumpTest, FileNameKeepsTheFourDigitYearAndTheProgramName) {
  EXPECT_EQ(CrashDumpFileName(2026, 3, 15, 14, 25, 1),
            std::string(TOVEL_BUILD_ID) + "_2026-03-15_14-25-01_shell_crash_tests.dmp");
}

TEST(CrashDumpTest, LockPutsBackAReplacedHandler) {
  InstallCrashFilter();
  EXPECT_EQ(LockExceptionFilter(), 0);
  struct sigaction other {};
  other.sa_handler = SIG_IGN;
  struct sigaction saved {};
  sigaction(SIGBUS, &other, &saved);
  EXPECT_EQ(LockExceptionFilter(), 1);
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  EXPECT_TRUE((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == TopLevelExceptionFilter);
  sigaction(SIGBUS, &saved, nullptr);
}

// A crash-report service on loopback (plain or https with the test CA's certificate):
// records each minidump upload, answers with `status`.
class FakeService {
 public:
  explicit FakeService(bool https = false) : service_(https) {
    service_.server().Post("/api/42/minidump/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Upload u;
      u.key = req.get_param_value("sentry_key");
      if (req.has_file("upload_file_minidump")) {
        const auto& f = req.get_file_value("upload_file_minidump");
        u.content = f.content;
        u.type = f.content_type;
      }
      if (req.has_file("sentry")) u.sentry = req.get_file_value("sentry").content;
      uploads_.push_back(u);
      res.status = status_;
      res.set_content("{\"id\":\"1\"}", "application/json");
    });
    started_ = service_.Start();
  }
  struct Upload {
    std::string key, content, type, sentry;
  };
  bool started() const { return started_; }
  std::vector<Upload> uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }
  void set_status(int status) { status_ = status; }
  std::string dsn() const {
    std::string url = service_.url();
    return url.insert(url.find("://") + 3, "publickey:secretkey@") + "/42";
  }

 private:
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::vector<Upload> uploads_;
  bool started_ = false;
  launcher_test::LoopbackServer service_;  // stops first: its handler uses the members above
};

void Age(const std::string& path, time_t when) {
  struct utimbuf t = {when, when};
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

TEST(CrashReporterTest, DsnFormsGiveTheMinidumpAddressOrNoReporter) {
  struct Case {
    const char* dsn;
    bool enabled;
    const char* url;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210@crash.example:9000/17", true,
       "https://crash.example:9000/api/17/minidump/?sentry_key=0123456789abcdef0123456789abcdef"},
      {"http://k:s@h/3", true, "http://h/api/3/minidump/?sentry_key=k"},
      {"https://key@crash.example/17", false, ""},          // no secret key
      {"ftp://k:s@h/3", false, ""},
      {"https://k:s@h/project", false, ""},                 // project id not a number
      {"", false, ""},
  };
  for (const Case& c : cases) {
    CrashReporter r(c.dsn, 1.0);
    EXPECT_EQ(r.enabled(), c.enabled) << c.dsn;
    EXPECT_EQ(r.minidump_url(), c.url) << c.dsn;
  }
}

TEST(CrashReporterTest, EachNewDumpIsSentOnceAndKept) {
  FakeService service;
  TempDir home;
  const std::string folder = home / "Dump/";
  mkdir(folder.c_str(), 0700);
  const time_t now = time(nullptr);
  WriteFile(folder + "old.dmp", "old");
  Age(folder + "old.dmp", now - 3600);
  {
    // First start: no stamp yet, so nothing older than now is sent; the stamp is written.
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 0);
  }
  ASSERT_TRUE(Exists(folder + "last"));
  EXPECT_NEAR(std::stoll(ReadFile(folder + "last")), now, 5);
  WriteFile(folder + "last", std::to_string(now - 60));

  WriteFile(folder + "new.dmp", std::string("MDMP\0\1binary", 12));
  WriteFile(folder + "UPPER.DMP", "upper");
  // Written between the last check and this start.
  Age(folder + "new.dmp", now - 30);
  Age(folder + "UPPER.DMP", now - 30);
  mkdir((folder + "folder.dmp").c_str(), 0700);
  WriteFile(folder + "notes.txt", "not a dump");
  ASSERT_EQ(symlink((home / "elsewhere.dmp").c_str(), (folder + "link.dmp").c_str()), 0);
  WriteFile(home / "elsewhere.dmp", "outside");
  {
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 2);
  }  // waits for the uploads
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  std::sort(uploads.begin(), uploads.end(), [](const auto& a, const auto& b) { return a.sentry < b.sentry; });
  EXPECT_EQ(uploads[0].sentry, "{\"extra\":{\"filename\":\"UPPER.DMP\",\"release\":\"" TOVEL_BUILD_ID "\"}}\n");
  EXPECT_EQ(uploads[1].sentry, "{\"extra\":{\"filename\":\"new.dmp\",\"release\":\"" TOVEL_BUILD_ID "\"}}\n");
  EXPECT_EQ(uploads[1].content, std::string("MDMP\0\1binary", 12));
  EXPECT_EQ(uploads[1].type, "application/octet-stream");
  EXPECT_EQ(uploads[1].key, "publickey");
  EXPECT_TRUE(Exists(folder + "new.dmp")) << "a sent dump stays";

  // The next start sends nothing again.
  {
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 0);
  }
  EXPECT_EQ(service.uploads().size(), 2u);
}

TEST(CrashReporterTest, FailedUploadIsOfferedAgainNextStart) {
  FakeService service;
  TempDir home;
  const std::string folder = home / "Dump/";
  mkdir(folder.c_str(), 0700);
  WriteFile(folder + "last", std::to_string(time(nullptr) - 60));
  WriteFile(folder + "crash.dmp", "dump");
  Age(folder + "crash.dmp", time(nullptr) - 30);
  service.set_status(500);
  {
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 1);
  }
  service.set_status(200);
  {
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 1) << "the failed dump again";
  }
  {
    CrashReporter r(service.dsn(), 1.0);
    EXPECT_EQ(r.UploadNewDumps(folder), 0) << "sent now: not again";
  }
  EXPECT_EQ(service.uploads().size(), 2u);
}

// Over https the service's certificate is checked: against the system's CAs the test
// service is refused (nothing reaches it, the dump waits), against the test CA set by
// the setting the dump goes through.
TEST(CrashReporterTest, HttpsServiceIsVerifiedAgainstTheConfiguredCa) {
  const std::string ca = launcher_test::GetTestCa().ca_file;
  ASSERT_FALSE(ca.empty()) << "openssl could not make the test CA";
  FakeService service(true);
  ASSERT_TRUE(service.started());
  ASSERT_EQ(service.dsn().rfind("https://publickey:secretkey@127.0.0.1:", 0), 0u) << service.dsn();
  TempDir home;
  const std::string folder = home / "Dump/";
  mkdir(folder.c_str(), 0700);
  WriteFile(folder + "last", std::to_string(time(nullptr) - 60));
  WriteFile(folder + "crash.dmp", "dump");
  Age(folder + "crash.dmp", time(nullptr) - 30);
  struct Step {
    const char* what;
    std::string ca_file;
    int handed_over;
    size_t received;
  } steps[] = {
      {"system CAs only: refused", "", 1, 0},
      {"test CA: sent", ca, 1, 1},
      {"sent once: not again", ca, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    {
      CrashReporter r(service.dsn(), 1.0);
      r.set_ca_file(step.ca_file);
      EXPECT_EQ(r.UploadNewDumps(folder), step.handed_over);
    }  // waits for the upload
    EXPECT_EQ(service.uploads().size(), step.received);
  }
  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content, "dump");
  EXPECT_EQ(uploads[0].key, "publickey");
  EXPECT_EQ(uploads[0].sentry, "{\"extra\":{\"filename\":\"crash.dmp\",\"release\":\"" TOVEL_BUILD_ID "\"}}\n");
}

TEST(CrashReporterTest, DisabledOrSampledOutReporterSendsNothing) {
  FakeService service;
  TempDir home;
  const std::string folder = home / "Dump/";
  mkdir(folder.c_str(), 0700);
  WriteFile(folder + "last", std::to_string(time(nullptr) - 60));
  WriteFile(folder + "crash.dmp", "dump");
  {
    CrashReporter no_secret("http://publickey@127.0.0.1:1/42", 1.0);
    no_secret.UploadNewDumps(folder);
    WriteFile(folder + "last", std::to_string(time(nullptr) - 60));
    CrashReporter never(service.dsn(), 0.0);
    never.UploadNewDumps(folder);
  }
  EXPECT_EQ(service.uploads().size(), 0u);
}

// The program as built: a dump left by an earlier run goes to the service named in config.ini.
TEST(CrashReporterTest, ProgramSendsTheDumpOfAnEarlierRunAtStart) {
  FakeService service;
  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  const std::string program = CopyProgram(home);
  WriteFile(home / "app/config.ini", "[Sentry]\nDsn=" + service.dsn() + "\n");
  auto first = RunProgram(program, {}, env);
  const std::string folder = home / "data/tovel.shell/Log/Dump/";
  ASSERT_TRUE(Exists(folder + "last")) << first.err;
  WriteFile(folder + "last", std::to_string(time(nullptr) - 60));
  WriteFile(folder + CrashDumpFileName(2026, 3, 15, 14, 25, 1), "dump");
  auto second = RunProgram(program, {}, env);
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u) << second.err << ReadFile(home / "data/tovel.shell/log/tovel_0");
  EXPECT_NE(uploads[0].sentry.find("\"filename\":\"" TOVEL_BUILD_ID "_2026-03-15_14-25-01_"), std::string::npos)
      << uploads[0].sentry;
  EXPECT_EQ(ReadFile(home / "data/tovel.shell/log/tovel_0").find("secretkey"), std::string::npos)
      << "the DSN's secret never reaches the log";
}

}  // namespace
