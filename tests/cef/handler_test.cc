// The browser client and the request dispatcher on the in-process back end: request
// tables through a trusted page, files confined to their folders, downloads from a
// local server, queries, error pages, zoom, keys, menu, pseudo-host and events from
// several threads.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "cef_test_util.h"
#include "include/base/cef_logging.h"
#include "platform/CCFileUtils.h"
#include "tovel_cef/page_paths.h"
#include "support/http_listen.h"

using namespace cef_test;
namespace fs = std::filesystem;

namespace {

// Checks what a page gets back from the browser client and its dispatcher, and what they leave
// behind in files, in the log and in the shared test services. Most tests open a Page, send
// requests through Invoke or Call and compare the tagged reply; answers and events that come later
// are gathered by a Recorder and waited for by position, counted from 0. TestServices and the log
// are shared by the whole run, so counters are compared with an earlier reading, fields are read
// under the mutex, and settings are put back. Other tests call the client's methods and helpers
// directly.
const char kLobby[] = "http://127.0.0.1:8000/lobby.html";

// A file that cannot be opened gives an empty string, the same as an empty file. A test that polls
// for a program's output relies on this, since the file may not be there yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The length comes from the string, so NUL bytes are written too,
// and the stream is closed on return, so that the page can read the file straight away.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Reads the log anew at each call. It also holds what earlier tests wrote, so callers search for a
// passage and do not compare the whole.
std::string ChromiumLog() { return ReadFile(DebugLogPath()); }

// Folders the page's files may reach: a writable folder and a program folder, plus one
// outside both.
class Folders {
 public:
  // The process id keeps two runs apart, and a folder left by an earlier process with the same id
  // is emptied first. The paths end in a slash, because the tests append file names to them
  // directly.
  Folders() {
    root_ = ::testing::TempDir() + "cef_files_" + std::to_string(getpid()) + "/";
    fs::remove_all(root_);
    fs::create_directories(writable());
    fs::create_directories(program());
    fs::create_directories(outside());
    tovel_cef::SetPageRoots(writable(), program());
    cocos2d::FileUtils::getInstance()->setWritablePath(writable());
  }
  // The roots are process-wide and would otherwise point later tests at a deleted folder. Tests
  // declare this object before their Page, so the page is destroyed first and the folders outlast
  // it.
  ~Folders() {
    tovel_cef::SetPageRoots("", "");
    fs::remove_all(root_);
  }
  std::string writable() const { return root_ + "w/"; }
  std::string program() const { return root_ + "p/"; }
  std::string outside() const { return root_ + "o/"; }

 private:
  std::string root_;
};


// The browser library's own log: each start keeps the three logs before it, and one
// run's log never grows past its bound (the older part moves to the kept names).
TEST(CefLogFile, EachStartKeepsThreeEarlierLogsAndARunIsBounded) {
  const std::string dir = ::testing::TempDir() + "cef_log_rotation";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/cef.log";
  // The log's name is process-wide. It is kept here and set again at the end, because the other
  // tests search that log.
  const std::string previous = cef_logging::GetLogFile();  // the other tests' log
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Each SetLogFile call counts as one start. After five of them the plain name holds run 5 and
  // the suffixes .1, .2 and .3 hold runs 4, 3 and 2; run 1 has been dropped, so there is no .4.
  for (int run = 1; run <= 5; ++run) {
    cef_logging::SetLogFile(path, cef_logging::LOG_INFO);
    cef_logging::LogMessage(__FILE__, __LINE__, cef_logging::LOG_INFO).stream() << "run " << run;
  }
  EXPECT_NE(read(path).find("run 5"), std::string::npos);
  EXPECT_NE(read(path + ".1").find("run 4"), std::string::npos);
  EXPECT_NE(read(path + ".2").find("run 3"), std::string::npos);
  EXPECT_NE(read(path + ".3").find("run 2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));

  const std::string line(4096, 'x');
  // 3000 lines of 4096 characters make 12,288,000 bytes, more than the bound of 8,388,608 checked
  // below, so the log must move to .1 at least once within this single run.
  for (int i = 0; i < 3000; ++i) cef_logging::LogMessage(__FILE__, __LINE__, cef_logging::LOG_INFO).stream() << line;
  EXPECT_LE(std::filesystem::file_size(path), 8u << 20);
  EXPECT_GT(std::filesystem::file_size(path + ".1"), 4u << 20) << "the full part moved on";
  cef_logging::SetLogFile(previous, cef_logging::LOG_INFO);
  std::filesystem::remove_all(dir);
}

}  // namespace

// A reply is "ok|" and a value, or "fail|", a code and a text; texts are quoted, while numbers and
// booleans are bare. The rows share one page and run in order: the value stored for "k" is read by
// the row after it. A key that was never stored gives an empty text here, unlike the query form
// tested further down, which fails.
TEST(Dispatcher, ApplicationRequests) {
  Page page(kLobby);
  struct Case {
    const char* name;
    CefV8ValueList args;
    const char* reply;
  } cases[] = {
      {"RoomService.enterroom", {}, "fail|-1|\"unknown function\""},
      {"BaiduSpeechController.init", {}, "ok|false"},  // no engine library beside the program
      {"App.VersionNumber", {}, "ok|\"3610 77d3aab\""},
      {"App.VersionString", {}, "ok|\"1.0.0\""},
      {"App.ClientMode", {}, "ok|\"none\""},
      {"App.Url", {}, "ok|\"http://127.0.0.1:8000/lobby.html\""},
      {"App.LangID", {}, "ok|\"en\""},
      {"App.DeviceID", {}, "fail|-1|\"unable to get DeviceID\""},
      {"RoomService.SetConfigArgs", {S("")}, "ok|false"},
      {"RoomService.SetConfigArgs", {S("k"), S("v")}, "ok|true"},
      {"RoomService.GetConfigArgs", {S("k")}, "ok|\"v\""},
      {"RoomService.GetConfigArgs", {S("nope")}, "ok|\"\""},
      {"RoomService.ClearConfigArgs", {}, "ok|1"},
      {"RoomService.isInRoom", {}, "ok|false"},
      {"Permisssion.isRestrcited", {I(1)}, "ok|false"},
      {"Permisssion.GoTo", {S("x")}, "ok|true"},
      {"Permisssion.openSetting", {}, "ok|false"},
      {"getAppPath", {}, "ok|\"/opt/tovel/\""},
      {"App.OpenUrl", {S("file:///etc/passwd")}, "ok|false"},
      {"App.OpenUrl", {S("javascript:alert(1)")}, "ok|false"},
      {"App.RunSetup", {S("/bin/sh")}, "ok|false"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.Invoke(c.name, c.args), c.reply) << c.name;
  // The name of an unknown request goes to the log only, while the page is given the general text.
  EXPECT_NE(ChromiumLog().find("unknown function RoomService.enterroom"), std::string::npos);
}

TEST(Dispatcher, RoomEventsReachThePage) {
  Page page(kLobby);
  // Both callbacks are registered before the requests that raise the events, so no event can come
  // too early to be seen.
  Recorder in_room, key;
  page.Call("TLRegisterCallback", {S("RoomService.OnInRoom"), in_room.Function()});
  page.Call("TLRegisterCallback", {S("RoomService.OnKeyChanged"), key.Function()});
  EXPECT_EQ(page.Invoke("RoomService.SetConfigArgs", {S("userId")}), "ok|true");
  // A single argument sets the key with an empty value, and the event carries both.
  EXPECT_EQ(key.Wait(), "\"userId\"|\"\"");
  EXPECT_EQ(page.Invoke("RoomService.EnterRoom", {}), "ok|true");
  EXPECT_EQ(in_room.Wait(), "true");
  EXPECT_EQ(page.Invoke("RoomService.isInRoom", {}), "ok|true");
  EXPECT_EQ(page.Invoke("RoomService.LeaveRoom", {}), "ok|true");
  // Position 1 is the second event. Waiting for position 0 again would return the "true" from
  // entering the room.
  EXPECT_EQ(in_room.Wait(1), "false");
}

TEST(Dispatcher, LaterAndMissingAnswers) {
  Page page(kLobby);
  TestServices& ts = TestServices::Get();
  // Two uploads at once: the second finds the first running.
  Recorder a, b;
  page.Call("TLCall", {S("RoomService.UploadLog"), S("u1"), a.Function()});
  page.Call("TLCall", {S("RoomService.UploadLog"), S("u1"), b.Function()});
  std::vector<std::string> both = {a.Wait(), b.Wait()};
  // The two answers may arrive in either order, so they are sorted before the comparison.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"0|0", "0|1"}));
  // No answer at all for App.Quit and dispatchmessageToLua.
  Recorder quit;
  int before;
  {
    // The lock covers only this reading. Whatever counts the quits needs the same mutex, so it
    // must be free while the requests run.
    std::lock_guard<std::mutex> lock(ts.mutex);
    before = ts.quits;
  }
  page.Call("TLCall", {S("App.Quit"), Null(), quit.Function()});
  page.Call("TLCall", {S("App.Quit"), Null(), quit.Function()});
  page.Call("TLCall", {S("dispatchmessageToLua"), S("n"), S("p"), quit.Function()});
  cef_in_process::Flush();
  EXPECT_EQ(quit.Wait(0, 300), "<none>");
  std::lock_guard<std::mutex> lock(ts.mutex);
  // Both quits were carried out although neither was answered; the Lua message below likewise
  // arrived with its name and its text.
  EXPECT_EQ(ts.quits, before + 2);
  ASSERT_FALSE(ts.lua.empty());
  EXPECT_EQ(ts.lua.back(), std::make_pair(std::string("n"), std::string("p")));
}

// The rows fix how an int is read from any kind of element. A text gives its sign and leading
// digits, so "12abc" is 12 and "abc" is 0, and too large a number stops at 2147483647. A double is
// cut towards zero, so -3.9 becomes -3, and NaN becomes 0.
TEST(Dispatcher, IntArgumentReading) {
  struct Case {
    std::function<void(CefListValue&)> set;
    int expected;
  } cases[] = {
      {[](CefListValue& l) { l.SetString(1, "12abc"); }, 12},
      {[](CefListValue& l) { l.SetString(1, "abc"); }, 0},
      {[](CefListValue& l) { l.SetString(1, "-7"); }, -7},
      {[](CefListValue& l) { l.SetString(1, "99999999999999"); }, 2147483647},
      {[](CefListValue& l) { l.SetDouble(1, 3.9); }, 3},
      {[](CefListValue& l) { l.SetDouble(1, -3.9); }, -3},
      {[](CefListValue& l) { l.SetDouble(1, 1e300); }, 2147483647},
      {[](CefListValue& l) { l.SetDouble(1, std::nan("")); }, 0},
      {[](CefListValue& l) { l.SetBool(1, true); }, 1},
      {[](CefListValue& l) { l.SetInt(1, 42); }, 42},
      {[](CefListValue& l) { l.SetNull(1); }, 0},
      {[](CefListValue&) {}, 0},
  };
  for (const Case& c : cases) {
    // Each row gets a new list, so no element 1 is left over from the row before. In the last row
    // nothing is set, the list ends after element 0, and reading element 1 is past its end.
    CefRefPtr<CefListValue> l = CefListValue::Create();
    l->SetString(0, "x");
    c.set(*l);
    EXPECT_EQ(tovel_cef::get_int_arg(*l, 1), c.expected) << (&c - cases);
  }
  EXPECT_NE(ChromiumLog().find("type error 0"), std::string::npos);
  EXPECT_NE(ChromiumLog().find("type error 1"), std::string::npos);
}

TEST(Dispatcher, RoutingOfMalformedRequests) {
  Page page(kLobby);
  // Registered under the name of the answer message itself, this callback sees the raw answers:
  // request id, code and text. The ids 777 and 778 therefore show which request each answer
  // belongs to.
  Recorder tap;
  page.Call("TLRegisterCallback", {S("TLInvoke"), tap.Function()});
  // A request list that starts with a number: forged from the page's own frame.
  cef_in_process::RunScript(page.main(), [](CefRefPtr<CefV8Context> ctx) {
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("TLInvoke");
    CefRefPtr<CefListValue> l = CefListValue::Create();
    l->SetInt(0, 5);
    m->GetArgumentList()->SetInt(0, 777);
    m->GetArgumentList()->SetList(1, l);
    ctx->GetFrame()->SendProcessMessage(PID_BROWSER, m);
    // The second message carries an id but no list at all. It must be answered in the same way as
    // the list with a wrong first element, not dropped, or the caller would wait for ever.
    CefRefPtr<CefProcessMessage> no_list = CefProcessMessage::Create("TLInvoke");
    no_list->GetArgumentList()->SetInt(0, 778);
    ctx->GetFrame()->SendProcessMessage(PID_BROWSER, no_list);
  });
  EXPECT_EQ(tap.Wait(0), "777|-2|\"args error\"");
  EXPECT_EQ(tap.Wait(1), "778|-2|\"args error\"");
  EXPECT_NE(ChromiumLog().find("args error!!!"), std::string::npos);
}

TEST(Dispatcher, UntrustedFramesAreRefusedByTheBrowserSide) {
  TestServices& ts = TestServices::Get();
  Page evil("http://evil.example/");
  // The page has no functions; a request made up by hand is still refused.
  for (const char* name : {"TLInvoke", "cefQueryMsg"}) {
    cef_in_process::RunScript(evil.main(), [name](CefRefPtr<CefV8Context> ctx) {
      CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(name);
      CefRefPtr<CefListValue> l = CefListValue::Create();
      l->SetString(0, "RoomService.SetConfigArgs");
      l->SetString(1, "forged");
      l->SetString(2, "1");
      // The two messages share the id at 0 but differ at 1: TLInvoke has a list holding the
      // request name and its arguments, while cefQueryMsg has one text with name and argument
      // joined by a colon.
      m->GetArgumentList()->SetInt(0, 1);
      if (std::string(name) == "TLInvoke")
        m->GetArgumentList()->SetList(1, l);
      else
        m->GetArgumentList()->SetString(1, "SetConfigArgs:forged=1");
      ctx->GetFrame()->SendProcessMessage(PID_BROWSER, m);
    });
  }
  // The check below is for something that must not have happened, so pending messages are flushed
  // first; otherwise it could pass merely because they had not been handled yet.
  cef_in_process::Flush();
  {
    std::lock_guard<std::mutex> lock(ts.mutex);
    // Either message would store the key "forged" if it were carried out, so this one count covers
    // both.
    EXPECT_EQ(ts.config.count("forged"), 0u);
  }
  EXPECT_NE(ChromiumLog().find("refused TLInvoke from a page outside the trusted origins (or framed by one): http://evil.example/"),
            std::string::npos);
  EXPECT_NE(ChromiumLog().find("refused cefQueryMsg from a page outside"), std::string::npos);
}

TEST(Dispatcher, FileRequests) {
  Folders dirs;
  Page page(kLobby);
  std::string w = dirs.writable();
  // The length 5 is given because a plain literal would end at the NUL. The table shows the
  // difference between the two readers: the text one returns "ab", the Base64 one encodes all five
  // bytes.
  WriteFile(w + "bin.dat", std::string("ab\0cd", 5));
  WriteFile(w + "k.txt", std::string(1024, 'x'));
  WriteFile(dirs.program() + "shipped.txt", "shipped");
  WriteFile(dirs.outside() + "secret.txt", "secret");
  // This file lies in a folder whose other files can be read, yet the rows expect it to be
  // refused, also when the path is spelled with "./".
  WriteFile(dirs.program() + "config.ini", "[Skegn]\nSecretKey=s3cret\n");
  fs::create_directories(w + "d");
  // The name holds a quote and a backslash, both of which the list reply must escape.
  WriteFile(w + "d/it's\\.txt", "");
  // Both links lie inside the writable folder but lead outside it, one to a file and one to a
  // folder. A check of the path's text alone would accept them, so the target has to be resolved.
  symlink((dirs.outside() + "secret.txt").c_str(), (w + "link.txt").c_str());
  symlink(dirs.outside().c_str(), (w + "out").c_str());

  // The order matters: the rows that read or write through the links come before those that remove
  // them, and the rows that ask to remove whole folders come last.
  struct Case {
    const char* name;
    CefV8ValueList args;
    std::string reply;
  } cases[] = {
      {"CocosController.writeFile", {S(w + "crlf.txt"), S("a\nb")}, "ok|\"ok\""},
      {"CocosController.writeFile", {S(w + "empty.txt"), S("")}, "fail|-1|\"uanble to write file\""},
      {"CocosController.writeFile", {S("rel.txt"), S("r")}, "ok|\"ok\""},
      {"CocosController.getDataFromFile", {S(w + "bin.dat")}, "ok|\"ab\""},
      {"CocosController.getBase64FromFile", {S(w + "bin.dat")}, "ok|\"YWIAY2Q=\""},
      {"CocosController.getDataFromFile", {S(dirs.program() + "shipped.txt")}, "ok|\"shipped\""},
      {"CocosController.getDataFromFile", {S(w + "none.txt")}, "fail|-1|\"unable to open file\""},
      {"FileController.getFileSize", {S(w + "k.txt")}, "ok|\"1024\""},
      {"FileController.isFileExist", {S(w + "k.txt")}, "ok|\"1\""},
      {"isFileExist", {S(w + "k.txt")}, "ok|\"1\""},
      {"isFileExist", {S(w + "none.txt")}, "ok|\"0\""},
      {"FileController.isDirectoryExist", {S(w + "d")}, "ok|\"1\""},
      {"FileController.removeFile", {S(w + "none.txt")}, "ok|true"},
      {"FileController.listFiles", {S(w + "d")}, "ok|\"['" + w + "d/it\\'s\\\\.txt']\""},
      {"FileController.createDirectory", {S(w + "made/deep")}, "ok|true"},
      // Outside the allowed folders: the failure replies, and nothing touched.
      {"CocosController.getDataFromFile", {S(dirs.outside() + "secret.txt")}, "fail|-1|\"unable to open file\""},
      {"CocosController.getDataFromFile", {S(w + "../o/secret.txt")}, "fail|-1|\"unable to open file\""},
      {"CocosController.getDataFromFile", {S(w + "link.txt")}, "fail|-1|\"unable to open file\""},
      {"CocosController.getDataFromFile", {S(w + "out/secret.txt")}, "fail|-1|\"unable to open file\""},
      {"CocosController.getDataFromFile", {S(dirs.program() + "config.ini")}, "fail|-1|\"unable to open file\""},
      {"CocosController.getBase64FromFile", {S(dirs.program() + "./config.ini")}, "fail|-1|\"unable to open file\""},
      {"CocosController.writeFile", {S(dirs.program() + "x.txt"), S("x")}, "fail|-1|\"unable to open file\""},
      {"CocosController.writeFile", {S(w + "out/x.txt"), S("x")}, "fail|-1|\"unable to open file\""},
      {"CocosController.writeFile", {S(w + "link.txt"), S("x")}, "fail|-1|\"unable to open file\""},
      {"FileController.isFileExist", {S(dirs.outside() + "secret.txt")}, "ok|\"0\""},
      {"FileController.listFiles", {S(dirs.outside())}, "ok|\"[]\""},
      {"FileController.removeDirectory", {S(w + "out/")}, "ok|true"},
      {"FileController.removeFile", {S(w + "link.txt")}, "ok|true"},
      {"FileController.removeDirectory", {S(dirs.outside())}, "ok|true"},
      {"FileController.removeDirectory", {S(w)}, "ok|true"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.Invoke(c.name, c.args), c.reply) << c.name << " " << (&c - cases);
  // Line ends are written as CR LF, so the three characters sent become four bytes.
  EXPECT_EQ(ReadFile(w + "crlf.txt"), "a\r\nb");
  // Writing an empty text was answered with a failure, yet the file has been created.
  EXPECT_TRUE(fs::exists(w + "empty.txt"));
  // A relative name is taken from the writable folder.
  EXPECT_EQ(ReadFile(w + "rel.txt"), "r");
  EXPECT_TRUE(fs::is_directory(w + "made/deep"));
  // The removal requests answered true even for paths outside, so their replies prove nothing;
  // only the state of the disk shows that these files and folders were left alone.
  EXPECT_EQ(ReadFile(dirs.outside() + "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(dirs.program() + "x.txt"));
  EXPECT_FALSE(fs::exists(dirs.outside() + "x.txt"));
  EXPECT_FALSE(fs::is_symlink(w + "link.txt")) << "the link itself is removed";
  EXPECT_FALSE(fs::is_symlink(w + "out")) << "the link to a folder is removed, not followed";
  EXPECT_TRUE(fs::exists(dirs.outside() + "secret.txt"));
  EXPECT_TRUE(fs::is_directory(w));
}

TEST(Dispatcher, LargeFileIsLoggedAndReadWhole) {
  Folders dirs;
  Page page(kLobby);
  std::string big(5 * 1024 * 1024, 'A');
  WriteFile(dirs.writable() + "big.bin", big);
  std::string reply = page.Invoke("CocosController.getBase64FromFile", {S(dirs.writable() + "big.bin")}, nullptr, 60000);
  // Base64 turns each started group of three bytes into four characters: 5,242,880 bytes make
  // 1,747,627 groups and 6,990,508 characters. The tag and the two quotes add five more.
  EXPECT_EQ(reply.size(), std::string("ok|\"\"").size() + (big.size() + 2) / 3 * 4);
  EXPECT_NE(ChromiumLog().find("big.bin too large 5242880,may took long time"), std::string::npos);
}

TEST(Dispatcher, RunSetupStartsOnlyTheProgramsInstallers) {
  Folders dirs;
  Page page(kLobby);
  std::string setup = dirs.writable() + "setup/";
  fs::create_directories(setup);
  std::string out = dirs.writable() + "ran.txt";
  // The script writes its own arguments to a file, which proves that it ran and shows what it was
  // given.
  WriteFile(setup + "installer.sh", "#!/bin/sh\necho \"$@\" > '" + out + "'\n");
  chmod((setup + "installer.sh").c_str(), 0755);
  WriteFile(dirs.outside() + "other.sh", "#!/bin/sh\ntouch '" + dirs.outside() + "ran'\n");
  chmod((dirs.outside() + "other.sh").c_str(), 0755);
  // The link is in the installers' folder, but the program it leads to is not.
  symlink((dirs.outside() + "other.sh").c_str(), (setup + "link.sh").c_str());
  // Quits add up over the whole run, so the present count is kept for the comparison at the end.
  int quits;
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    quits = TestServices::Get().quits;
  }
  EXPECT_EQ(page.Invoke("App.RunSetup", {S(dirs.outside() + "other.sh")}), "ok|false");
  EXPECT_EQ(page.Invoke("App.RunSetup", {S(setup + "link.sh")}), "ok|false");
  // This path leads to the very installer that is accepted below, but the ".." in it is enough for
  // a refusal. In the next row the text after the semicolon must not reach a shell.
  EXPECT_EQ(page.Invoke("App.RunSetup", {S(setup + "../setup/installer.sh")}), "ok|false");
  EXPECT_EQ(page.Invoke("App.RunSetup", {S(setup + "installer.sh; touch x")}), "ok|false");
  EXPECT_EQ(page.Invoke("App.RunSetup", {S(setup + "installer.sh")}), "ok|true");
  // The installer runs in its own process and may finish after the reply, so its output is polled
  // for. ReadFile gives an empty text until the file exists.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out) == "/silent /norestart\n"; }));
  // The other program leaves this file when it runs, so its absence covers both the direct path
  // and the link.
  EXPECT_FALSE(fs::exists(dirs.outside() + "ran"));
  // The page has its answer before the program is asked to quit (both from the handler's
  // thread): the quit is waited for, then counted once.
  auto quit_count = [] {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    return TestServices::Get().quits;
  };
  EXPECT_TRUE(WaitFor([&] { return quit_count() != quits; }));
  // Exactly one more quit also shows that the four refused requests did not ask for any.
  EXPECT_EQ(quit_count(), quits + 1);
}

TEST(Dispatcher, DownloadsFromALocalServer) {
  Folders dirs;
  httplib::Server server;
  std::string body(300000, 'z');
  server.Get("/file.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // The system picks a free port, so the test does not depend on a fixed one being unused.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t;
  tovel_test::ListenInThread(server, t);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    Page page(kLobby);
    // The recorders and the page live in an inner block, so the page is gone before the server is
    // stopped.
    Recorder ok, progress, error;
    page.Call("TLRegisterCallback", {S("downloadFile.OnSucess"), ok.Function()});
    page.Call("TLRegisterCallback", {S("downloadFile.OnProgress"), progress.Function()});
    page.Call("TLRegisterCallback", {S("downloadFile.onError"), error.Function()});
    // The reply is the download's id as a quoted text, and the outcome follows as an event with
    // the same id. Cutting four characters in front and one behind leaves the number: ok|"12" has
    // seven characters, and substr(4, 2) gives 12.
    std::string first = page.Invoke("downloadFile", {S(base + "/file.bin"), S(dirs.writable() + "a.bin")});
    EXPECT_EQ(ok.Wait(), "\"" + first.substr(4, first.size() - 5) + "\"");
    EXPECT_EQ(ReadFile(dirs.writable() + "a.bin"), body);
    ASSERT_FALSE(progress.Calls().empty());
    // The last progress event has both counts equal to the size of the body.
    EXPECT_NE(progress.Calls().back().find("|300000|300000"), std::string::npos) << progress.Calls().back();
    std::string second = page.Invoke("downloadFile", {S(base + "/missing"), S(dirs.writable() + "b.bin")});
    int a = std::stoi(first.substr(4, first.size() - 5)), b = std::stoi(second.substr(4, second.size() - 5));
    // Ids go up by one with each request, also when the download then fails.
    EXPECT_EQ(b, a + 1);
    // The error event starts with the quoted id, so it is compared only over the length of that
    // id.
    EXPECT_EQ(error.Wait().substr(0, second.size() - 3), second.substr(3, second.size() - 3));
    std::string third = page.Invoke("downloadFile", {S(base + "/file.bin"), S(dirs.outside() + "c.bin")});
    // Position 1 is the second error; position 0 still holds the one for the missing file. A path
    // outside the writable folder is thus reported through the event too.
    EXPECT_NE(error.Wait(1).find("storage path outside the writable folder"), std::string::npos);
    EXPECT_FALSE(fs::exists(dirs.outside() + "c.bin"));
  }
  // The listening thread returns only after the server is stopped, so the join has to come second.
  server.stop();
  t.join();
}

TEST(Dispatcher, ListFilesTextEscapes) {
  EXPECT_EQ(tovel_cef::ListFilesText({}), "[]");
  // Names stand in single quotes, and a quote or backslash within a name gets a backslash before
  // it: b'c becomes b\'c. In the source text each of these backslashes is doubled once more.
  EXPECT_EQ(tovel_cef::ListFilesText({"a", "b'c", "d\\e"}), "['a','b\\'c','d\\\\e']");
}

// A request is a name, then a colon and its argument. An empty argument after the colon is
// accepted by BindingTest, but a missing colon is an error. The argument of SetConfigArgs is split
// at its first equals sign, so "a=b=c" stores "b=c" under "a", and even an empty key is taken.
// BindingTest reverses bytes, not characters: the two bytes of the accented letter come back
// swapped.
TEST(QueryHandler, Commands) {
  Page page(kLobby);
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"BindingTest:abc", "ok|\"cba\""},
      {"BindingTest:", "ok|\"\""},
      {"BindingTest", "fail|1|\"args error BindingTest\""},
      {"BindingTest:h\xc3\xa9", "ok|\"\xa9\xc3h\""},
      {"SetConfigArgs:userId=42", "ok|\"ok\""},
      {"GetConfigArgs:userId", "ok|\"42\""},
      {"SetConfigArgs:a=b=c", "ok|\"ok\""},
      {"GetConfigArgs:a", "ok|\"b=c\""},
      {"SetConfigArgs:=v", "ok|\"ok\""},
      {"SetConfigArgs:novalue", "fail|1|\"args error, must be key=value\""},
      {"SetConfigArgs", "fail|1|\"args error SetConfigArgs\""},
      {"GetConfigArgs:unknown", "fail|1|\"no such config unknown\""},
      {"VersionNumber", "ok|\"3610 77d3aab\""},
      {"LeaveRoomNow", "ok|\"ok\""},
      {"Something", "fail|-1|\"Unhandled\""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    // Both callbacks feed the same recorder and put their own word in front, so the recorded text
    // tells which one ran as well as what it received.
    auto ok = CefV8Value::CreatePageFunction([&rec](const CefV8ValueList& a) {
      return rec.Function()->ExecuteFunction(nullptr, {S("ok"), a[0]});
    });
    auto fail = CefV8Value::CreatePageFunction([&rec](const CefV8ValueList& a) {
      return rec.Function()->ExecuteFunction(nullptr, {S("fail"), a[0], a[1]});
    });
    CefRefPtr<CefV8Value> q = CefV8Value::CreateObject();
    q->SetValue("request", S(c.request), V8_PROPERTY_ATTRIBUTE_NONE);
    q->SetValue("onSuccess", ok, V8_PROPERTY_ATTRIBUTE_NONE);
    q->SetValue("onFailure", fail, V8_PROPERTY_ATTRIBUTE_NONE);
    auto r = page.Call("cefQuery", {q});
    ASSERT_TRUE(r.found);
    // The recorder quotes texts, the leading word included; Untag brings the result to the form
    // used in the table.
    EXPECT_EQ(Page::Untag(rec.Wait()), c.answer) << c.request;
  }
}

TEST(Client, PopupsAreRefusedAndConsoleLinesLogged) {
  Page page(kLobby);
  cef_in_process::OpenPopup(page.main(), "http://127.0.0.1:8000/popup.html");
  cef_in_process::Console(page.browser(), LOGSEVERITY_ERROR, "hello page", "http://127.0.0.1:8000/a.js", 7);
  cef_in_process::Console(page.browser(), LOGSEVERITY_INFO, "", "x.js", 1);
  cef_in_process::Flush();
  EXPECT_NE(ChromiumLog().find("skip create for popup window http://127.0.0.1:8000/popup.html"), std::string::npos);
  // The count stays at one browser: the popup was not merely logged but never created.
  EXPECT_EQ(tovel_cef::CefHandler::GetInstance()->GetBrowsers().size(), 1u);
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  // Two console lines were sent but one is expected: the one with an empty message is not passed
  // on.
  ASSERT_EQ(TestServices::Get().console.size(), 1u);
  EXPECT_EQ(TestServices::Get().console[0], "http://127.0.0.1:8000/a.js:7: hello page");
}

// A window shown for a browser (its DevTools) goes when that browser closes: the close
// sink runs once, for its own browser only; one taken back never runs.
TEST(Client, CloseSinksRunOnceForTheirOwnBrowser) {
  CefRefPtr<tovel_cef::CefHandler> handler = tovel_cef::CefHandler::GetInstance();
  Page first(kLobby), second(kLobby), third(kLobby);
  // The counters are atomic because a sink may run on another thread than the one that reads them
  // here.
  std::atomic<int> first_runs{0}, second_runs{0}, third_runs{0};
  handler->SetCloseSink(first.browser()->GetIdentifier(), [&] { ++first_runs; });
  handler->SetCloseSink(second.browser()->GetIdentifier(), [&] { ++second_runs; });
  handler->SetCloseSink(third.browser()->GetIdentifier(), [&] { ++third_runs; });
  // Setting a null sink for the same browser takes the earlier one back, so closing this browser
  // must leave its counter at 0.
  handler->SetCloseSink(third.browser()->GetIdentifier(), nullptr);
  first.Close();
  EXPECT_TRUE(WaitFor([&] { return first_runs == 1; }));
  third.Close();
  // A sink that must stay silent cannot be waited for, so the pending work is flushed before its
  // counter is read.
  cef_in_process::Flush();
  EXPECT_EQ(second_runs, 0);
  second.Close();
  EXPECT_TRUE(WaitFor([&] { return second_runs == 1; }));
  cef_in_process::Flush();
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(third_runs, 0);
}

TEST(Client, LoadErrorsShowTheLocalErrorPage) {
  std::string dir = ::testing::TempDir() + "cef_404_" + std::to_string(getpid()) + "/";
  fs::create_directories(dir + "404");
  // The lookup is tried as files are added: with none the answer is empty, then the general page
  // is found, then the page for the language goes before it. For "zh" there is no page of its own,
  // so the general one is still used.
  EXPECT_EQ(tovel_cef::CefHandler::ErrorPageUrl(dir, "en"), "");
  WriteFile(dir + "404/404.html", "x");
  EXPECT_EQ(tovel_cef::CefHandler::ErrorPageUrl(dir, "en"), "file://" + dir + "404/404.html");
  WriteFile(dir + "404/404_en.html", "x");
  EXPECT_EQ(tovel_cef::CefHandler::ErrorPageUrl(dir, "en"), "file://" + dir + "404/404_en.html");
  EXPECT_EQ(tovel_cef::CefHandler::ErrorPageUrl(dir, "zh"), "file://" + dir + "404/404.html");
  fs::remove_all(dir);
  // The address and the error text go into HTML, so their markup characters must be escaped.
  EXPECT_EQ(tovel_cef::CefHandler::InlineErrorPage("http://a/<b>", "x&y", -105),
            "<html><body bgcolor=\"white\"><h2>Failed to load URL http://a/&lt;b&gt; with error x&amp;y "
            "(-105).</h2></body></html>");

  // The program's folder has its error pages: a refused address shows the English one.
  cef_in_process::SetLoadFailure("http://127.0.0.1:1/", -102, "ERR_CONNECTION_REFUSED");
  cef_in_process::SetLoadFailure("http://127.0.0.1:2/", -3, "ERR_ABORTED");
  Page refused("http://127.0.0.1:1/", false);
  EXPECT_TRUE(WaitFor([&] {
    // The failed address is passed on in the query of the error page, with its colons and slashes
    // percent-encoded so that they stay part of the one value.
    return refused.main()->GetURL().ToString() == "file://" TOVEL_BIN_DIR "/404/404_en.html?url=http%3A%2F%2F127.0.0.1%3A1%2F";
  }))
      << refused.main()->GetURL().ToString();
  Page aborted("http://127.0.0.1:2/", false);
  cef_in_process::Flush();
  // An aborted load is not treated as an error: no error page replaces it, and the frame keeps its
  // address.
  EXPECT_EQ(aborted.main()->GetURL().ToString(), "http://127.0.0.1:2/");
  // The arranged failures belong to the whole process and would otherwise also meet later tests.
  cef_in_process::ClearLoadFailures();
}

TEST(Client, ZoomFollowsTheDesktopResolution) {
  // Zoom levels are exponents of 1.2. At 120 DPI the factor is 120 / 96 = 1.25, which is a level
  // of about 1.22; raising 1.2 to the level gives the factor back. At 96 DPI the factor is 1 and
  // the level exactly 0.
  EXPECT_NEAR(std::pow(1.2, tovel_cef::CefHandler::ZoomLevelForDpi(120)), 1.25, 1e-9);
  EXPECT_NEAR(std::pow(1.2, tovel_cef::CefHandler::ZoomLevelForDpi(144)), 1.5, 1e-9);
  EXPECT_EQ(tovel_cef::CefHandler::ZoomLevelForDpi(96), 0);
  TestServices& ts = TestServices::Get();
  {
    std::lock_guard<std::mutex> lock(ts.mutex);
    // The resolution alone changes nothing: with cef_scale at 0 the first page keeps a factor of
    // 1. Only when the switch is set to 1, before the second page is made, does the same
    // resolution give 1.25.
    ts.dpi = 120;
    ts.cef_scale = 0;
  }
  {
    Page page(kLobby);
    cef_in_process::Flush();
    EXPECT_EQ(cef_in_process::ZoomFactor(page.browser()), 1);
  }
  {
    std::lock_guard<std::mutex> lock(ts.mutex);
    ts.cef_scale = 1;
  }
  Page page(kLobby);
  cef_in_process::Flush();
  EXPECT_NEAR(cef_in_process::ZoomFactor(page.browser()), 1.25, 1e-9);
  // The lock is declared after the page, so it is released before the page closes.
  std::lock_guard<std::mutex> lock(ts.mutex);
  EXPECT_NE(std::find(ts.tagged.begin(), ts.tagged.end(), "CefWnd: OnLoadEnd DPI=120"), ts.tagged.end());
  // Putting this switch back is enough for later tests, since the DPI value has no effect on the
  // zoom without it.
  ts.cef_scale = 0;
}

TEST(Client, F5ReloadsOtherKeysPass) {
  Page page(kLobby);
  int loads = cef_in_process::LoadCount(page.browser());
  CefKeyEvent f4;
  // 0x73 is the Windows key code of F4 and 0x74 that of F5, and these codes are used on this
  // platform as well. The flush makes sure that F4 has been handled before the unchanged count is
  // read.
  f4.windows_key_code = 0x73;
  page.browser()->GetHost()->SendKeyEvent(f4);
  cef_in_process::Flush();
  EXPECT_EQ(cef_in_process::LoadCount(page.browser()), loads);
  CefKeyEvent f5;
  f5.windows_key_code = 0x74;
  // F5 reloads with Control held down too.
  f5.modifiers = EVENTFLAG_CONTROL_DOWN;
  page.browser()->GetHost()->SendKeyEvent(f5);
  EXPECT_TRUE(WaitFor([&] { return cef_in_process::LoadCount(page.browser()) == loads + 1; }));
}

TEST(Client, ContextMenu) {
  CefRefPtr<tovel_cef::CefHandler> h = tovel_cef::CefHandler::GetInstance();
  // Despite its name this joins the command ids, not the labels; a separator shows as -1.
  auto labels = [](CefRefPtr<CefMenuModel> m) {
    std::string s;
    for (size_t i = 0; i < m->GetCount(); ++i) s += (i ? "," : "") + std::to_string(m->GetCommandIdAt(i));
    return s;
  };
  CefRefPtr<CefMenuModel> m = CefMenuModel::Create();
  for (int id : {MENU_ID_BACK, MENU_ID_UNDO, MENU_ID_PRINT, MENU_ID_COPY, MENU_ID_SELECT_ALL, MENU_ID_VIEW_SOURCE})
    m->AddItem(id, "x");
  // The browser and the frame are null here, so building the menu must not use them. Of the six
  // items, undo, copy and select all are kept, and the Refresh item is put at the end.
  h->OnBeforeContextMenu(nullptr, nullptr, new CefContextMenuParams(1, 2), m);
  EXPECT_EQ(labels(m), "110,113,116,26503");
  EXPECT_EQ(m->GetLabelAt(3).ToString(), "Refresh");
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    TestServices::Get().devtools = 1;
  }
  CefRefPtr<CefMenuModel> d = CefMenuModel::Create();
  // The second menu starts empty, so all that it holds was added by the handler: Refresh, then two
  // groups that appear only while the devtools setting is on.
  h->OnBeforeContextMenu(nullptr, nullptr, new CefContextMenuParams(1, 2), d);
  EXPECT_EQ(labels(d), "26503,-1,26500,26501,-1,26502");
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    TestServices::Get().devtools = 0;
  }
  Page page(kLobby);
  int loads = cef_in_process::LoadCount(page.browser());
  // True means that the handler has dealt with the command itself. For copy it returns false,
  // which leaves the command to the browser's own handling.
  EXPECT_TRUE(h->OnContextMenuCommand(page.browser(), nullptr, new CefContextMenuParams(0, 0), 26503, 0));
  EXPECT_TRUE(WaitFor([&] { return cef_in_process::LoadCount(page.browser()) == loads + 1; }));
  EXPECT_FALSE(h->OnContextMenuCommand(page.browser(), nullptr, new CefContextMenuParams(0, 0), MENU_ID_COPY, 0));
}

TEST(Client, PseudoHost) {
  // An accepted address has one plain name after the host. A name without an extension gets
  // ".html", the extension decides the MIME type, and its case counts. A further folder, a hyphen,
  // a percent escape, an unlisted extension or an empty name is turned down.
  struct Case {
    const char* url;
    bool handled;
    const char* name;
    const char* mime;
  } cases[] = {
      {"http://tovel.internal/request.html", true, "request.html", "text/html"},
      {"http://tovel.internal/request.HTML", false, "", ""},
      {"http://tovel.internal/lobby", true, "lobby.html", "text/html"},
      {"http://tovel.internal/a.png", true, "a.png", "image/png"},
      {"http://tovel.internal/a.jpg", true, "a.jpg", "image/jpg"},
      {"http://tovel.internal/a.svg", false, "", ""},
      {"http://tovel.internal/sub/a.png", false, "", ""},
      {"http://tovel.internal/a-b.png", false, "", ""},
      {"http://tovel.internal/a%20b.png", false, "", ""},
      {"http://tovel.internal/", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, mime;
    EXPECT_EQ(tovel_cef::ParseResourceUrl(c.url, name, mime), c.handled) << c.url;
    // The two outputs are compared only for accepted addresses; after a refusal nothing is
    // required of them.
    if (c.handled) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(mime, c.mime);
    }
  }
  Page test("http://tovel.internal/request.html");
  // This text comes from the program itself and not from a file.
  EXPECT_EQ(cef_in_process::Document(test.main()),
            "<html><body bgcolor=\"white\"><pre>this is test html</pre></body></html>");
  // A file beside the program, and a URL that only holds the prefix later on.
  std::string png = std::string(TOVEL_BIN_DIR) + "/cef_test_pixel.png";
  // The content is no real picture. That it is still served as image/png shows that the type comes
  // from the name.
  WriteFile(png, "\x89PNG-bytes");
  Page image("http://tovel.internal/cef_test_pixel.png");
  EXPECT_EQ(cef_in_process::Document(image.main()), "\x89PNG-bytes");
  EXPECT_EQ(cef_in_process::DocumentMime(image.main()), "image/png");
  unlink(png.c_str());
  Page other("http://127.0.0.1:8000/?http://tovel.internal/request.html");
  EXPECT_EQ(cef_in_process::Document(other.main()), "");
}

TEST(Client, DownloadsGoToTheDocumentsFolder) {
  std::string docs = ::testing::TempDir() + "cef_docs";
  // The documents folder is looked up through this variable, so the test can point it at its own
  // place. It is removed at the end because the environment belongs to the whole process.
  setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
  Page page(kLobby);
  cef_in_process::Download(page.browser(), "http://127.0.0.1:8000/a.zip", "a.zip");
  EXPECT_TRUE(WaitFor([&] { return cef_in_process::DownloadPath(page.browser()) == docs + "/a.zip"; }));
  // Only the last part of the suggested name is used, so "../../etc/x.zip" ends up as x.zip in the
  // documents folder.
  cef_in_process::Download(page.browser(), "http://127.0.0.1:8000/x", "../../etc/x.zip");
  EXPECT_TRUE(WaitFor([&] { return cef_in_process::DownloadPath(page.browser()) == docs + "/x.zip"; }));
  unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(Client, ApplicationSwitches) {
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  CefRefPtr<tovel_cef::TLCefApp> app = new tovel_cef::TLCefApp();
  // The browser process has an empty type in CEF. All three types must receive the same switches,
  // and since the whole list is compared, an extra switch or another order fails too.
  for (const char* type : {"", "renderer", "gpu-process"}) {
    line = CefCommandLine::CreateCommandLine();
    app->OnBeforeCommandLineProcessing(type, line);
    EXPECT_EQ(line->GetSwitchArgs(),
              (std::vector<std::string>{"--allow-running-insecure-content", "--enable-media-stream",
                                        "--disable-pdf-extension", "--touch-events",
                                        "--js-flags=--no-icu-timezone-data"}));
  }
}

TEST(Client, EventsFromFourThreadsWhileBrowsersComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      while (!stop) {
        // The senders keep calling while pages open and close, so an event may meet a browser at
        // any point of its life.
        tovel_cef::SendEventString("Test.Thread", std::to_string(i).c_str());
        tovel_cef::in_room_callback(i % 2);
      }
    });
  Recorder rec;
  for (int round = 0; round < 10; ++round) {
    Page page(kLobby);
    page.Call("TLRegisterCallback", {S("Test.Thread"), rec.Function()});
    // The number of calls so far is the position of the next one, so each round waits for an event
    // that is new: after three calls it waits for position 3. Ten rounds therefore give at least
    // ten calls.
    rec.Wait(rec.Calls().size());
  }
  // The threads use the local flag by reference, so they must be told to stop and joined before
  // the test returns.
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_GE(rec.Calls().size(), 10u);
}

// A page that cannot keep up holds a bounded queue: a burst while it is busy is cut (and
// logged), and the page still closes once its busy call returns.
TEST(Client, ABurstOfEventsForABusyPageIsBounded) {
  const int kBurst = 20000;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  Recorder flood, done;
  {
    Page page(kLobby);
    // The callback blocks inside the page until the test releases it. Meanwhile the page can take
    // no further messages, and those sent to it have to queue.
    CefRefPtr<CefV8Value> busy = CefV8Value::CreatePageFunction([&](const CefV8ValueList&) {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return CefV8Value::CreateUndefined();
    });
    page.Call("TLRegisterCallback", {S("Test.Busy"), busy});
    page.Call("TLRegisterCallback", {S("Test.Flood"), flood.Function()});
    page.Call("TLRegisterCallback", {S("Test.Done"), done.Function()});
    tovel_cef::SendEventString("Test.Busy", "");
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The burst may start only once the page is really inside the blocking call; otherwise part
      // of it would be delivered at once and the queue would not fill.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    for (int i = 0; i < kBurst; ++i) tovel_cef::SendEventString("Test.Flood", std::to_string(i).c_str());
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    // Once the queue has room again a marker gets through; everything before it is delivered.
    EXPECT_TRUE(WaitFor([&] {
      // The marker can be dropped as well while the queue is full, so it is sent again on each
      // poll until one arrives.
      tovel_cef::SendEventString("Test.Done", "");
      return !done.Calls().empty();
    }, 60000));
  }
  size_t delivered = flood.Calls().size();
  EXPECT_GT(delivered, 0u);
  // Fewer than 10,000 of the 20,000 events may arrive. The exact limit is left open, so that the
  // test does not hang on its value.
  EXPECT_LT(delivered, static_cast<size_t>(kBurst) / 2) << "a burst is not kept whole";
  ASSERT_FALSE(flood.Calls().empty());
  EXPECT_EQ(flood.Calls().front(), "\"0\"") << "the oldest are kept, the newest dropped";
  EXPECT_NE(ChromiumLog().find("messages wait for its page; dropping messages"), std::string::npos);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
