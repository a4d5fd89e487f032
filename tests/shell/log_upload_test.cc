// The log upload against a log-collection service on loopback (https, test CA): results,
// what the archive holds and where it is left, and the archive name.
#include "log_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "client_mode.h"
#include "launcher_test_support.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "support/log_tap.h"
#include "test_util.h"
#include "zip_archive.h"

namespace {

using shell_test::Exists;
using shell_test::ListFolder;
using shell_test::ReadFile;
using shell_test::SavedEnvironment;
using shell_test::TempDir;
using shell_test::WriteFile;

constexpr char kPath[] = "/customers/saveLog/app";

// What the service received: one entry per request.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> file_names;
  std::vector<std::string> contents;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return file_names.size();
  }
};

// A per-user home in a temporary folder, logging into <home>/Log, a service on loopback.
class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    writable_ = GetWritablePath();
    ASSERT_FALSE(writable_.empty());
    ASSERT_TRUE(CreateFolders(writable_));
    SetClientType(ClientTypeFromName("student"));
    SetLogUploadUserIdSource(nullptr);
    SetLogUploadCaFile(launcher_test::GetTestCa().ca_file);
    ASSERT_FALSE(launcher_test::GetTestCa().ca_file.empty()) << "openssl could not make the test CA";
  }
  void TearDown() override {
    SetLogUploadUserIdSource(nullptr);
    ResetClientModeForTest();
  }

  // Starts the service answering |status| (and waiting for |hold| when given).
  void StartService(int status, std::function<void()> hold = nullptr) {
    status_ = status;
    service_.server().Post(kPath, [this, hold](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(received_.mutex);
        auto file = req.get_file_value("ufile01");
        received_.file_names.push_back(file.filename);
        received_.contents.push_back(file.content);
      }
      received_.changed.notify_all();
      if (hold) hold();
      res.status = status_;
      res.set_content("answer " + std::to_string(status_), "text/plain");
    });
    ASSERT_TRUE(service_.Start());
    SetLogUploadUrl(service_.url() + kPath);
  }

  void StartLogging() {
    log_folder_ = home_ / "Log/";
    ASSERT_TRUE(CreateFolders(log_folder_));
    InitLog(log_folder_.c_str(), rtc::LS_INFO, 8);
  }

  std::vector<std::string> ArchivesLeft() {
    std::vector<std::string> zips;
    for (const std::string& name : ListFolder(writable_))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
    return zips;
  }

  SavedEnvironment saved_env_{{"XDG_DATA_HOME", "XDG_CONFIG_HOME"}};
  TempDir home_;
  std::string writable_;
  std::string log_folder_;  // with its trailing '/'
  std::atomic<int> status_{0};
  Received received_;
  launcher_test::LoopbackServer service_{true};  // stops first: its handler uses the members above
};

TEST_F(LogUploadTest, PostsTheLogFolderAndKeepsTheArchiveOnlyWhenRefused) {
  struct Case {
    int status;
    int result;
    bool kept;
  };
  StartLogging();
  // The folder as the program leaves it, plus what must stay out of the archive.
  ASSERT_TRUE(CreateFolders(log_folder_ + "Dump/old"));
  WriteFile(log_folder_ + "Dump/old/a.dmp", "dump bytes");
  WriteFile(log_folder_ + ".hidden", "not sent");
  WriteFile(home_ / "outside.txt", "secret outside the log folder");
  ASSERT_EQ(symlink((home_ / "outside.txt").c_str(), (log_folder_ + "link.txt").c_str()), 0);
  LOG(LS_INFO) << "marker line before the upload";

  StartService(0);
  for (const Case& c : {Case{404, kLogUploadPostFailed, true}, Case{201, kLogUploadOk, false}}) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    std::vector<std::string> before = ArchivesLeft();
    EXPECT_EQ(UploadLogArchive(), c.result);
    ASSERT_EQ(received_.count(), before.size() + 1);
    std::string sent = received_.file_names.back();
    EXPECT_TRUE(std::regex_match(sent, std::regex(R"(student_\d\d-\d\d_\d{6}(-\d+)?\.zip)"))) << sent;
    std::vector<std::string> after = ArchivesLeft();
    EXPECT_EQ(std::count(after.begin(), after.end(), sent), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(ReadFile(writable_ + sent), received_.contents.back());
    }

    // Entries relative to the log folder; hidden names and links stay out.
    TempDir unpack;
    WriteFile(unpack / "got.zip", received_.contents.back());
    std::vector<std::string> entries;
    ASSERT_TRUE(launcher::ZipArchive::ListEntries(unpack / "got.zip", &entries));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Dump/old/a.dmp"), entries.end());
    for (const std::string& e : entries) {
      EXPECT_EQ(e.find(log_folder_), std::string::npos) << e;
      EXPECT_NE(e[0], '/') << e;
      EXPECT_EQ(e.find("hidden"), std::string::npos) << e;
      EXPECT_EQ(e.find("link"), std::string::npos) << e;
    }
    std::string out = unpack / "out";
    std::string why;
    ASSERT_GT(launcher::ZipArchive::UnpackAll(unpack / "got.zip", out, &why), 0) << why;
    EXPECT_EQ(ReadFile(out + "/Dump/old/a.dmp"), "dump bytes");
    std::string logs;
    for (const std::string& name : ListFolder(out))
      if (name != "Dump") logs += ReadFile(out + "/" + name);
    EXPECT_NE(logs.find("marker line before the upload"), std::string::npos);
  }
  EXPECT_TRUE(Exists(home_ / "outside.txt"));
}

TEST_F(LogUploadTest, TransferFailuresKeepTheArchive) {
  StartLogging();
  StartService(200);
  struct Case {
    const char* what;
    std::string url;
    std::string ca_file;
  };
  const Case cases[] = {
      // Verification stays on: the service's certificate is not from a known CA.
      {"unknown CA", service_.url() + kPath, ""},
      {"nobody listening", "https://127.0.0.1:1" + std::string(kPath), launcher_test::GetTestCa().ca_file},
  };
  size_t left = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLogUploadUrl(c.url);
    SetLogUploadCaFile(c.ca_file);
    EXPECT_EQ(UploadLogArchive(), kLogUploadPostFailed);
    EXPECT_EQ(ArchivesLeft().size(), ++left);
  }
  EXPECT_EQ(received_.count(), 0u);
}

TEST_F(LogUploadTest, SecondUploadWhileOneRunsIsTurnedAway) {
  StartLogging();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  StartService(201, [&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
  });
  tovel_test::LogTap tap;
  int first = -1;
  std::thread worker([&] { first = UploadLogArchive(); });
  {
    std::unique_lock<std::mutex> lock(received_.mutex);
    ASSERT_TRUE(received_.changed.wait_for(lock, std::chrono::seconds(60),
                                           [&] { return !received_.file_names.empty(); }));
  }
  EXPECT_EQ(UploadLogArchive(), kLogUploadBusy);
  EXPECT_TRUE(tap.Has("skip second upload log request for already has one"));
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  worker.join();
  EXPECT_EQ(first, kLogUploadOk);
  EXPECT_EQ(received_.count(), 1u);
  // Free again afterwards.
  EXPECT_EQ(UploadLogArchive(), kLogUploadOk);
  EXPECT_TRUE(ArchivesLeft().empty());
}

TEST_F(LogUploadTest, NoArchiveMeansNoRequest) {
  StartService(201);
  if (!GetLogFolder().empty()) GTEST_SKIP() << "logging was set up earlier in this process";
  EXPECT_EQ(UploadLogArchive(), kLogUploadNoArchive);  // logging never set up

  StartLogging();
  shell_test::ScopedFilePermissionsObeyed obeyed;
  if (!obeyed.active()) GTEST_SKIP() << "file permissions cannot be made binding for this thread";
  WriteFile(log_folder_ + "locked.log", "unreadable");
  ASSERT_EQ(chmod((log_folder_ + "locked.log").c_str(), 0), 0);
  EXPECT_EQ(UploadLogArchive(), kLogUploadNoArchive);  // a file that cannot be packed
  EXPECT_EQ(received_.count(), 0u);
  EXPECT_TRUE(ArchivesLeft().empty());
  EXPECT_TRUE(Exists(log_folder_ + "locked.log"));
}

TEST_F(LogUploadTest, ArchiveNameCarriesASafeUserId) {
  struct Case {
    const char* what;
    const char* room_user;  // null: no room value
    const char* userdata;   // null: no file
    const char* middle;     // between the mode name and the time
  };
  // Pages and scripts write this file: nesting beyond what is read makes it unreadable.
  const std::string deep = R"({"username":"ann","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  const Case cases[] = {
      {"room value", "42", nullptr, ".42"},
      {"room value wins over the file", "42", R"({"username":"ann"})", ".42"},
      {"stored name", nullptr, R"({"username":"ann"})", ".ann"},
      {"stored user info, with comments", nullptr, "// saved\n{\"userInfo\":{\"username\":\"bob\"}}", ".bob"},
      {"path in the id", "../../etc/x", nullptr, "._.._etc_x"},
      {"only dots", "..", nullptr, ""},
      {"no id", nullptr, nullptr, ""},
      {"broken file", nullptr, "{\"username\":", ""},
      {"name of the wrong type", nullptr, R"({"username":7,"userInfo":{"username":[1]}})", ""},
      {"not an object", nullptr, R"(["ann"])", ""},
      {"nested too deep", nullptr, deep.c_str(), ""},
  };
  SetClientType(ClientTypeFromName("teacher"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((writable_ + "userdata").c_str());
    if (c.userdata) WriteFile(writable_ + "userdata", c.userdata);
    std::string room = c.room_user ? c.room_user : "";
    SetLogUploadUserIdSource([room, has = c.room_user != nullptr](std::string* out) {
      *out = room;
      return has;
    });
    std::string name = MakeLogArchiveName();
    ASSERT_EQ(name.compare(0, writable_.size(), writable_), 0) << name;
    std::string file = name.substr(writable_.size());
    std::string expected = std::string("teacher") + c.middle;
    EXPECT_EQ(file.compare(0, expected.size(), expected), 0) << file;
    EXPECT_TRUE(std::regex_match(file.substr(expected.size()), std::regex(R"(_\d\d-\d\d_\d{6}\.zip)"))) << file;
  }
}

}  // namespace
