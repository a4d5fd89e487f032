// Downloads, uploads and unzip as scripts start them through base.c, against
// a real HTTP server on 127.0.0.1 and archives built at test time.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ini.h"
#include "lua_test_support.h"
#include "support/log_tap.h"
#include "zip_builder.h"
#include "support/http_listen.h"

using cocos_test::LuaModuleFixture;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives "", the same as an
// empty one, so tests check existence separately where it matters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One part of a multipart request as the server received it.
struct Part {
  std::string name, content_type, content;
};

// The HTTP server the transfers talk to; its handlers record what arrived.
class TestServer {
 public:
  // Takes over a plain or a TLS server and installs the same routes on it. The handlers run on the
  // server's own threads and use this object's members, so the object has to outlive them.
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    auto& s = *server_;
    s.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      Count("/ok");
      res.set_content("hello", "text/plain");
    });
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      Count("/chunked");
      // A chunked answer carries no Content-Length, so the client cannot learn the total; the
      // download test expects an error code of its own for this.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        sink.done();
        return true;
      });
    });
    s.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      Count("/missing");
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      Count("/loop");
      res.set_redirect("/loop");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      Count("/stall");
      // Announces 100 bytes but sends 10. The second call comes with offset 10 and holds the
      // connection open without data, which is what the low-speed limit has to notice.
      res.set_content_provider(100, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("ten bytes!", 10);
        // Then nothing more until the client gives up or the server ends.
        while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      });
    });
    s.Get("/slow-a", [this](const httplib::Request&, httplib::Response& res) {
      Count("/slow-a");
      res.set_content("first", "text/plain");
      std::lock_guard<std::mutex> guard(lock_);
      // Taken as the handler's last act, so the gap to /slow-b is counted from the end of the
      // first answer.
      a_done_ = Clock::now();
    });
    s.Get("/slow-b", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken before anything else, so the handler's own work does not widen the measured gap.
        b_start_ = Clock::now();
      }
      Count("/slow-b");
      res.set_content("second", "text/plain");
    });
    s.Post("/up", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      std::vector<Part> parts;
      // The first callback opens a part and the second may run several times for it, so the data
      // is appended to the newest part.
      reader(
          [&](const httplib::MultipartFormData& file) {
            parts.push_back({file.name, file.content_type, ""});
            return true;
          },
          [&](const char* data, size_t len) {
            if (!parts.empty()) parts.back().content.append(data, len);
            return true;
          });
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Replaces the parts of the previous request: Parts() describes the latest upload only.
        parts_ = parts;
      }
      // The error status is deliberate: the upload tests show that a refused request still counts
      // as a finished transfer and delivers its body.
      res.status = 500;
      res.set_content("server says no", "text/plain");
    });
    // The port is bound before the listening thread starts, so Url() is right as soon as the
    // constructor returns.
    port_ = s.bind_to_any_port("127.0.0.1");
    tovel_test::ListenInThread(*server_, thread_);
  }
  ~TestServer() {
    // Set before stop(), since a /stall handler loops until it sees this flag or loses its client,
    // and the join below would wait for it.
    stopping_ = true;
    server_->stop();
    // Joined while the members still exist, because running handlers lock lock_ and write to the
    // counters.
    thread_.join();
  }

  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    // A path that was never asked for is added with count 0, which is why this method is not
    // const.
    return counts_[path];
  }
  std::vector<Part> Parts() {
    std::lock_guard<std::mutex> guard(lock_);
    return parts_;
  }
  Clock::duration GapBetweenAAndB() {
    std::lock_guard<std::mutex> guard(lock_);
    // Means something only after both routes were served; until then at least one of the times is
    // still the clock's epoch.
    return b_start_ - a_done_;
  }

 private:
  void Count(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[path];
  }

  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
  // Guards counts_, parts_ and the two times, which server threads write and the test thread
  // reads. stopping_ is atomic and needs no lock.
  std::mutex lock_;
  std::map<std::string, int> counts_;
  std::vector<Part> parts_;
  Clock::time_point a_done_, b_start_;
};

// Adds a local HTTP server to the launched application. It starts after the application and stops
// before it.
class LuaTransferTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    server_ = std::make_unique<TestServer>(std::make_unique<httplib::Server>());
  }
  void TearDown() override {
    server_.reset();
    LuaModuleFixture::TearDown();
  }

  // Queues one download and waits for its result code.
  int Download(const std::string& url, const std::string& path) {
    // The long brackets [==[ ]==] take paths and URLs without escaping. The chunk clears result
    // before queuing, so the wait cannot end on the previous download's code.
    Run("result = nil base.c.downloadFile([==[" + url + "]==], [==[" + path +
        "]==], function(code) result = code; assert(on_main()) end)");
    EXPECT_TRUE(PumpUntil("result ~= nil"));
    // -999 stands for "no answer within the time-out" and so differs from every code the tests
    // expect.
    return Run("return result or -999");
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(LuaTransferTest, DownloadResultFollowsTheAnswer) {
  const struct {
    const char* path;
    int code;
    bool file_left;
  } cases[] = {
      {"/ok", 0, true},
      {"/chunked", 1000002, false},   // no announced length
      {"/missing", 1000001, false},   // the file that was there is deleted
      {"/loop", 47, false},           // more than 5 redirects: libcurl's code
  };
  for (const auto& c : cases) {
    // Each case starts with an older file at the destination. This tells apart a download that
    // replaces it from a failed one that removes it.
    std::string file = data_.Write(std::string("dl") + c.path, "old content");
    EXPECT_EQ(Download(server_->Url(c.path), file), c.code) << c.path;
    EXPECT_EQ(fs::exists(file), c.file_left) << c.path;
  }
  EXPECT_EQ(Slurp(data_.path() + "/dl/ok"), "hello");
  // The progress of the last download.
  EXPECT_EQ(Download(server_->Url("/ok"), data_.path() + "/again"), 0);
  // Received and total bytes are both 5, the length of "hello".
  EXPECT_EQ(Eval("table.concat({base.c.getDownloadPro()}, ',')"), "5,5");
}

TEST_F(LuaTransferTest, StalledBodyIsEndedByTheLowSpeedLimit) {
  std::string file = data_.path() + "/stalled";
  // The wait in Download lasts up to 60 s, well beyond the 10 s the transfer needs to give up.
  EXPECT_EQ(Download(server_->Url("/stall"), file), 28);  // libcurl's time-out, after 10 s below 1 byte/s
  EXPECT_FALSE(fs::exists(file));                        // the partly written file is deleted
}

TEST_F(LuaTransferTest, DownloadIntoAMissingFolderMakesNoRequest) {
  tovel_test::LogTap log;
  EXPECT_EQ(Download(server_->Url("/ok"), data_.path() + "/no/such/folder/file"), 1000000);
  // The destination is checked before any connection is made: the code alone would not show that,
  // the server's count does.
  EXPECT_EQ(server_->Requests("/ok"), 0);
  EXPECT_TRUE(log.Has("downloadFIle目标文件不合法:[" + data_.path() + "/no/such/folder/file]")) << log.All();
  // A pipe or a folder is no destination; neither is touched.
  std::string fifo = data_.path() + "/pipe";
  // Opening a pipe for writing normally blocks until someone reads it, so a destination that is
  // not a regular file has to be recognised before it is opened.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Download(server_->Url("/ok"), fifo), 1000000);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(Download(server_->Url("/ok"), data_.path()), 1000000);
  EXPECT_EQ(server_->Requests("/ok"), 0);
  // A missing URL or path queues nothing: the next download is the only one.
  Run("base.c.downloadFile(nil, 'x') base.c.downloadFile('x')");
  EXPECT_EQ(Download(server_->Url("/ok"), data_.path() + "/after"), 0);
}

TEST_F(LuaTransferTest, QueuedDownloadsRunOneAtATimeOldestFirst) {
  // h(name) makes one callback per download, which appends the name and the code. Two successes in
  // queue order therefore read "a0,b0".
  Run("order = {} local function h(name) return function(code) order[#order + 1] = name .. code end end "
      "base.c.downloadFile([[" + server_->Url("/slow-a") + "]], [[" + data_.path() + "/a]], h('a')) "
      "base.c.downloadFile([[" + server_->Url("/slow-b") + "]], [[" + data_.path() + "/b]], h('b'))");
  ASSERT_TRUE(PumpUntil("#order == 2"));
  EXPECT_EQ(Eval("table.concat(order, ',')"), "a0,b0");
  // The callback order alone would not rule out parallel transfers. The server's own times do: the
  // second request arrived at least 100 ms after the first handler had finished.
  EXPECT_GE(server_->GapBetweenAAndB(), std::chrono::milliseconds(100));
}

TEST_F(LuaTransferTest, HttpsDownloadTrustsTheConfiguredCaOnly) {
  std::string dir = data_.path();
  std::string script = "cd '" + dir + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && "
                       "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && "
                       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                       "-extfile san.ext";
  // The parentheses form a subshell, so the redirection silences every command of the chain and
  // not just the last.
  ASSERT_EQ(system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make the test CA";
  // A second server beside the fixture's, with its own port; it ends with the test.
  TestServer tls(std::make_unique<httplib::SSLServer>((dir + "/srv.pem").c_str(), (dir + "/srv.key").c_str()));
  LoadAppConfig(data_.Write("with-ca.ini", "[App]\nCurlCAFile=" + dir + "/ca.pem\n").c_str());
  EXPECT_EQ(Download(tls.Url("/ok", "https"), dir + "/tls-ok"), 0);
  EXPECT_EQ(Slurp(dir + "/tls-ok"), "hello");
  // Loading a config without CurlCAFile withdraws the CA while the application keeps running, so
  // the setting has to be taken up by the next download.
  LoadAppConfig(data_.Write("without-ca.ini", "[App]\n").c_str());
  EXPECT_EQ(Download(tls.Url("/ok", "https"), dir + "/tls-no"), 60);  // the peer's certificate is not trusted
  EXPECT_FALSE(fs::exists(dir + "/tls-no"));
}

TEST_F(LuaTransferTest, UploadSendsSortedFieldsThenTheFile) {
  std::string file = data_.Write("notes.txt", std::string("lesson\0notes", 12));
  // The table mixes what may and may not be sent: the key true and the value {} are left out. The
  // numeric key 3 and the value 1 are sent as text, which leaves three fields.
  Run("seq = {} reply = nil base.c.uploadFile([[" + server_->Url("/up") + "]], [[" + file + "]], " +
      "function(code, body) seq[#seq + 1] = 'done'; reply = code .. ':' .. body .. ':' .. tostring(on_main()) end, " +
      "function(sent, total) assert(on_main()); seq[#seq + 1] = 'p' end, " +
      "{b = 'two', a = 1, [true] = 'skipped', c = {}, [3] = 'three'})");
  ASSERT_TRUE(PumpUntil("reply ~= nil"));
  EXPECT_EQ(Global("reply"), "0:server says no:true");  // an error status is not a failed transfer
  // Drives the queue a little longer, so a progress call posted late would land behind 'done' and
  // fail the next check.
  for (int i = 0; i < 20; ++i) cocos2d::Director::getInstance()->getScheduler()->update(0);
  EXPECT_EQ(Eval("seq[#seq]"), "done");
  // 'done' plus at least one progress call.
  EXPECT_GE(Run("return #seq"), 2);

  auto parts = server_->Parts();
  // Three fields and the file. Sorted as text, the key "3" comes before "a" and "b", and the file
  // follows all fields.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "3");
  EXPECT_EQ(parts[0].content, "three");
  EXPECT_EQ(parts[1].name, "a");
  EXPECT_EQ(parts[1].content, "1");
  EXPECT_EQ(parts[2].name, "b");
  EXPECT_EQ(parts[3].name, "ufile01");
  EXPECT_EQ(parts[3].content_type, "application/octet-stream");
  // 6 + 1 + 5 = 12 bytes: the zero in the middle must not end the content early.
  EXPECT_EQ(parts[3].content, std::string("lesson\0notes", 12));
}

TEST_F(LuaTransferTest, UploadVariantsNameAndTypeTheFilePart) {
  std::string file = data_.Write("notes.txt", "text");
  // Each call is script text that uses the globals url, path and h, set in the same chunk just
  // before it. Both pass nil as the progress callback.
  const struct {
    std::string call;
    const char* name;
    const char* type;
  } cases[] = {
      {"base.c.uploadFile(url, path, h, nil, {}, 'doc', 'text/csv')", "doc", "text/csv"},
      {"base.c.uploadToAliyunOSS(url, path, h, nil, {key = 'k'})", "file", "text/plain"},  // libcurl's choice
  };
  for (const auto& c : cases) {
    Run("reply = nil url = [[" + server_->Url("/up") + "]] path = [[" + file +
        "]] h = function(code, body) reply = code .. ':' .. body end " + c.call);
    ASSERT_TRUE(PumpUntil("reply ~= nil")) << c.call;
    EXPECT_EQ(Global("reply"), "0:server says no");
    auto parts = server_->Parts();
    ASSERT_FALSE(parts.empty());
    // The file is the last part in both variants, whatever fields go before it.
    EXPECT_EQ(parts.back().name, c.name);
    EXPECT_EQ(parts.back().content_type, c.type);
  }
}

TEST_F(LuaTransferTest, FailedUploadsGiveTheErrorCodeAndStatus) {
  // When the transfer fails, the second callback argument is the HTTP status instead of the body.
  // It is 0 here, as no answer was received.
  Run("reply = nil base.c.uploadFile([[" + server_->Url("/up") + "]], [[" + data_.path() +
      "/missing.txt]], function(code, status) reply = code .. ':' .. status end)");
  ASSERT_TRUE(PumpUntil("reply ~= nil"));
  EXPECT_EQ(Global("reply"), "26:0");  // the file cannot be read
  // No one writes to this pipe, so a plain open for reading would block and the callback would not
  // come.
  mkfifo((data_.path() + "/pipe").c_str(), 0600);
  Run("reply = nil base.c.uploadFile([[" + server_->Url("/up") + "]], [[" + data_.path() +
      "/pipe]], function(code, status) reply = code .. ':' .. status end)");
  ASSERT_TRUE(PumpUntil("reply ~= nil"));
  EXPECT_EQ(Global("reply"), "26:0");  // never waits on a pipe
}

// --- unzip -------------------------------------------------------------------

// cc.Downloader, as courseware drives it: a file from the loopback server lands at its
// path and the success callback gets the task on the main thread; a missing file gives
// the error callback.
TEST_F(LuaTransferTest, EngineDownloaderReportsSuccessAndErrorsOnTheMainThread) {
  const std::string file = data_.path() + "/engine_dl.txt";
  // The global g_downloader keeps the downloader referenced after the chunk ends; the local d
  // alone would let it be collected while its tasks are still running.
  Run("done, failed = nil, nil\n"
      "local d = cc.Downloader.new()\n"
      "d:setOnFileTaskSuccess(function(task) assert(on_main()) done = task end)\n"
      "d:setOnTaskError(function(task, code, internal, text) assert(on_main()) failed = {task, code, text} end)\n"
      "local t = d:createDownloadFileTask([==[" + server_->Url("/ok") + "]==], [==[" + file + "]==], 'first')\n"
      "assert(t.identifier == 'first')\n"
      "d:createDownloadFileTask([==[" + server_->Url("/missing") + "]==], [==[" + file + ".2]==], 'second')\n"
      "g_downloader = d");
  // The two tasks may finish in either order, so the wait covers both.
  ASSERT_TRUE(PumpUntil("done ~= nil and failed ~= nil"));
  EXPECT_EQ(Eval("done.identifier"), "first");
  EXPECT_EQ(Eval("done.storagePath"), file);
  EXPECT_EQ(Slurp(file), "hello");
  EXPECT_EQ(Eval("failed[1].identifier"), "second");
  EXPECT_NE(Eval("failed[2]"), "0");
  EXPECT_FALSE(fs::exists(file + ".2"));
  // Drops the last reference and collects at once, so the downloader goes while the application is
  // still up.
  Run("g_downloader = nil collectgarbage()");
}

// Needs no server: the archives are built in the test's folder, and only the callbacks come
// through the main-thread queue.
class LuaUnzipTest : public LuaModuleFixture {
 protected:
  int Unzip(const std::string& zip, const std::string& destination) {
    // Clearing code in the same chunk keeps an earlier result from ending the wait.
    Run("code = nil base.c.unZip([==[" + zip + "]==], [==[" + destination +
        "]==], function(c) code = c; assert(on_main()) end)");
    EXPECT_TRUE(PumpUntil("code ~= nil"));
    return Run("return code or -999");
  }
  std::string Progress() { return Eval("table.concat({base.c.getUnZipPro()}, ',')"); }
  static std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    // Symbolic links to folders are listed but not entered, as is the iterator's default. The test
    // with a link back to a parent folder depends on this to avoid an endless walk.
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    // The iteration order is unspecified, so only sorted listings can be compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LuaUnzipTest, FolderEntriesAndFilesAreCreated) {
  std::string zip = data_.path() + "/lesson.zip";
  // A folder entry, a file inside it, and a name separated by a backslash whose folder has no
  // entry of its own, so it must be created on the way.
  ASSERT_TRUE(cocos_test::MakeZip(zip, {{"pics/", ""}, {"pics/a.txt", "alpha"}, {"top\\b.txt", "beta"}}));
  std::string out = data_.path() + "/out/";
  fs::create_directories(out);
  EXPECT_EQ(Unzip(zip, out), 0);
  EXPECT_EQ(Slurp(out + "pics/a.txt"), "alpha");
  EXPECT_EQ(Slurp(out + "top/b.txt"), "beta");  // '\' separates like '/'
  // The second number is the entry count, 3. The first ends one past it, at 4; the archive of two
  // entries below gives "3,2" in the same way.
  EXPECT_EQ(Progress(), "4,3");

  ASSERT_TRUE(cocos_test::MakeZip(zip, {{"d/", ""}, {"d/f.txt", "x"}}));
  EXPECT_EQ(Unzip(zip, out), 0);
  EXPECT_EQ(Progress(), "3,2");
  // A missing destination is made for entries in folders.
  EXPECT_EQ(Unzip(zip, data_.path() + "/new/dest/"), 0);
  EXPECT_EQ(Slurp(data_.path() + "/new/dest/d/f.txt"), "x");
  // An empty archive path is refused before the counters are reset, so the progress still shows
  // the previous archive.
  EXPECT_EQ(Unzip("", out), -1);
  EXPECT_EQ(Progress(), "3,2");  // untouched
}

TEST_F(LuaUnzipTest, UnreadableArchivesGiveMinusTwo) {
  std::string good = data_.path() + "/good.zip";
  // A zip keeps its central directory at the end, so the half that truncated.zip retains has lost
  // it.
  ASSERT_TRUE(cocos_test::MakeZip(good, {{"a.txt", std::string(5000, 'a')}}));
  std::string bytes = Slurp(good);
  mkfifo((data_.path() + "/pipe.zip").c_str(), 0600);
  // Contents that are no archive, half of one, and nothing at all must give the same code as a
  // missing file.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage.zip", "this is not an archive at all"},
      {"truncated.zip", bytes.substr(0, bytes.size() / 2)},
      {"empty.zip", ""},
  };
  for (const auto& [name, content] : cases)
    EXPECT_EQ(Unzip(data_.Write(name, content), data_.path() + "/out/"), -2) << name;
  // The path must be recognised as a pipe without waiting for a writer; otherwise the callback
  // would not arrive in time.
  EXPECT_EQ(Unzip(data_.path() + "/pipe.zip", data_.path() + "/out/"), -2);
  EXPECT_EQ(Unzip(data_.path() + "/none.zip", data_.path() + "/out/"), -2);
}

TEST_F(LuaUnzipTest, EntriesThatWouldLeaveTheDestinationAreRefused) {
  std::string root = data_.path() + "/root";
  std::string out = root + "/out/";
  fs::create_directories(out);
  data_.Write("root/keep.txt", "keep");
  // Both links are in place before unpacking and lead to places above out, so a check of the
  // entry's text alone would miss them.
  fs::create_directory_symlink(root, out + "up");          // a folder link pointing out
  fs::create_symlink(root + "/keep.txt", out + "link.txt");  // a file link pointing out
  std::string absolute = data_.path() + "/abs.txt";
  // Covers parent steps with both separators, absolute names, a drive letter, names leading
  // through or onto the links, and an empty name. "up/../x/" looks as if it stayed in out, but
  // following the link first leads to root and then to its parent.
  const std::string hostile[] = {"../evil.txt",  "a/../../evil.txt", "..\\evil.txt", "/" + absolute.substr(1),
                                 "\\evil.txt",   "C:evil.txt",       "up/evil.txt",  "link.txt",
                                 "up/../x/",     ""};
  for (const auto& name : hostile) {
    // A new tap for each name, so every refusal has to log its own line.
    tovel_test::LogTap log;
    // Taken anew in every round and compared after first.txt is removed: whatever the refused
    // entry left behind shows as a difference.
    auto before = Listing(root);
    std::string zip = data_.path() + "/hostile.zip";
    // The ordinary entry comes first, to show that unpacking stops at the refused one without
    // undoing what was written.
    ASSERT_TRUE(cocos_test::MakeZip(zip, {{"first.txt", "stays"}, {name, "evil"}}));
    EXPECT_EQ(Unzip(zip, out), -6) << name;
    EXPECT_TRUE(log.Has("can not open destination file")) << name << "\n" << log.All();
    EXPECT_EQ(Slurp(out + "first.txt"), "stays") << name;  // files written before stay
    fs::remove(out + "first.txt");
    EXPECT_EQ(Listing(root), before) << name;
    // The listing compares names only, so a write through link.txt would show up just here.
    EXPECT_EQ(Slurp(root + "/keep.txt"), "keep") << name;
    // These two places lie outside root, where the listing does not look.
    EXPECT_FALSE(fs::exists(absolute)) << name;
    EXPECT_FALSE(fs::exists(data_.path() + "/evil.txt")) << name;
  }
}

}  // namespace
