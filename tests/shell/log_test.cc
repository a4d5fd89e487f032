// The log sink: line layout, rotation, trace messages, the viewer and ScopeTrace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


#include "log_view_stream.h"
#include "test_util.h"

using shell_test::Exists;
using shell_test::ListFolder;
using shell_test::ReadFile;
using shell_test::TempDir;
using shell_test::WriteFile;

namespace {

// Checks the log from the text of a single line up to the files and the viewer socket that receive
// it. The layout and ScopeTrace text tests call static formatters with fixed values, and the
// rotation tests use RotatingLogFile with tiny limits. The others send real LOG and WEBRTC_TRACE
// calls through the one LogViewStream of the process, or call SendToLogViewer directly. That
// stream outlives each test, so the tests that set it up finish with a Setup at severity 5, which
// detaches it from their temporary folder.
struct tm SampleTime() {
  struct tm t = {};
  t.tm_mon = 2;  // March
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  return t;
}

TEST(LogLayoutTest, Lines) {
  struct tm t = SampleTime();
  EXPECT_EQ(LogViewStream::TimePrefix(t, 8), "[03-04 05:06:07.008] ");
  // The flag after the milliseconds turns the thread id on. The source path is cut to its last
  // part, and a newline is added because the text has none.
  EXPECT_EQ(LogViewStream::FormatLine(t, 8, true, 1234, "/src/a/b/janus_client2.cc", 42, "hello"),
            "[03-04 05:06:07.008] [1234] (janus_client2.cc:42): hello\n");
  // Backslashes separate folders too, and a text that already ends in a newline does not get a
  // second one.
  EXPECT_EQ(LogViewStream::FormatLine(t, 999, false, 1, "C:\\src\\x.cc", 1, "t\n"), "[03-04 05:06:07.999] (x.cc:1): t\n");
  EXPECT_EQ(LogViewStream::FormatLine(t, 0, true, 7, "AppVer", 0, "v"), "[03-04 05:06:07.000] [7] (AppVer:0): v\n");
}

TEST(LogLayoutTest, TraceMessages) {
  struct tm t = SampleTime();
  // A trace header: 71 characters with fields separated by ';'.
  std::string header = "VOICE:       ;  4096;  99 ; (  1:  0)         video_engine;    ";
  // Padding to exactly 71 makes whatever follows count as message text.
  header.resize(71, ' ');
  std::string prefix = "[03-04 05:06:07.000] [1f] ";
  EXPECT_EQ(LogViewStream::FormatTrace(t, 0, 0x1f, header.c_str(), 71), "") << "71 characters are dropped";
  // One character past the header is enough for a line. The first field is kept, and of the fourth
  // only "0) video_engine", its run of spaces closed to one; 4096, 99 and 1 are left out. The
  // thread id 0x1f is printed in hex, unlike the decimal one of FormatLine.
  EXPECT_EQ(LogViewStream::FormatTrace(t, 0, 0x1f, (header + "x").c_str(), 72), prefix + "VOICE:(0) video_engine): x\n");
  std::string no_module = "MODULE;";
  // Filling with separators leaves the later fields empty, so the module name falls back to
  // "webrtc".
  no_module.resize(71, ';');
  EXPECT_EQ(LogViewStream::FormatTrace(t, 0, 0x1f, (no_module + "text\n").c_str(), 76), prefix + "MODULE(webrtc): text\n");
}

TEST(ScopeTraceTest, Texts) {
  EXPECT_EQ(ScopeTrace::NameOf("tovel_rtc::JanusDevice::StopCapture"), "StopCapture");
  EXPECT_EQ(ScopeTrace::NameOf("plain"), "plain");
  EXPECT_EQ(ScopeTrace::NameOf(nullptr), "UNDEFINED_MODULE");
  // The budget is inclusive: 5000 of 5000 ms is still in time, and 5001 gets the mark. With
  // kNoBudget no duration is marked here.
  EXPECT_EQ(ScopeTrace::ExitText("F", 5000, 5000), "it took 5000 ms, exit F");
  EXPECT_EQ(ScopeTrace::ExitText("F", 5001, 5000), "it took 5001 ms, exit F. +++MORE TIME NEEDED+++");
  EXPECT_EQ(ScopeTrace::ExitText("F", 5001, ScopeTrace::kNoBudget), "it took 5001 ms, exit F");
}

TEST(RotatingLogFileTest, RotatesAndKeepsAtMostCountFiles) {
  TempDir dir;
  // Limits of 100 bytes and 3 files. With lines of 40 bytes, newline included, a file takes two,
  // since a third would make 120.
  RotatingLogFile f(dir.path(), "tovel", 100, 3);
  ASSERT_TRUE(f.Open());
  std::string line(40, 'a');
  line.back() = '\n';
  for (int i = 0; i < 20; ++i) {
    // The first letter numbers the line, 'A' for 0 up to 'T' for 19, so the checks below can tell
    // which lines survived.
    line[0] = static_cast<char>('A' + i);
    ASSERT_TRUE(f.Write(line.data(), line.size()));
  }
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"tovel_0", "tovel_1", "tovel_2"}));
  for (const char* name : {"tovel_0", "tovel_1", "tovel_2"}) {
    std::string content = ReadFile(dir / name);
    EXPECT_LE(content.size(), 100u);
    EXPECT_EQ(content.size() % 40, 0u) << "a line never straddles two files";
  }
  std::string newest = ReadFile(dir / "tovel_0");
  EXPECT_EQ(newest[newest.size() - 40], 'A' + 19) << "the newest line is in file 0";
  EXPECT_EQ(ReadFile(dir / "tovel_2")[0], 'A' + 14);
}

TEST(RotatingLogFileTest, OpenKeepsTheLastRunUnderIndexOne) {
  TempDir dir;
  WriteFile(dir / "tovel_0", "last run\n");
  RotatingLogFile f(dir.path(), "tovel", 100, 2);
  ASSERT_TRUE(f.Open());
  f.Write("new\n", 4);
  // Read while f is still open, so a line has to reach the file with its Write, not at closing.
  EXPECT_EQ(ReadFile(dir / "tovel_0"), "new\n");
  EXPECT_EQ(ReadFile(dir / "tovel_1"), "last run\n");
}

TEST(LogViewStreamTest, SetupLimitsAndRemovesLeftovers) {
  struct Case {
    // The count asked for, not always the one used: 0 is raised to two, and the next test shows 20
    // lowered to eight.
    int files;
    std::vector<int> leftovers;
    std::vector<std::string> after;
  } cases[] = {
      {20, {}, {"tovel_0"}},
      {2, {0, 1, 2, 3, 4, 6}, {"tovel_0", "tovel_1", "tovel_6"}},  // stops at the first missing index
      {8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {"tovel_0", "tovel_1", "tovel_2", "tovel_3", "tovel_4", "tovel_5", "tovel_6",
                                           "tovel_7"}},
      {0, {0, 1, 2}, {"tovel_0", "tovel_1"}},  // the rotation needs two files
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    TempDir dir;
    // The leftovers must exist before Setup, which shifts the old files up and removes those
    // beyond the count. With a count of 2 it deletes 2, 3 and 4, finds no 5 and so leaves 6.
    for (int i : c.leftovers) WriteFile(dir / ("tovel_" + std::to_string(i)), "old\n");
    LogViewStream::GetInstance()->Setup(2, c.files, dir.path().c_str());
    LOG(LS_INFO) << "written after setup";
    EXPECT_EQ(ListFolder(dir.path()), c.after);
    EXPECT_NE(ReadFile(dir / "tovel_0").find("written after setup"), std::string::npos);
    // Has to happen inside the loop, as dir ends with each pass while the stream lives on.
    LogViewStream::GetInstance()->Setup(5, 2, dir.path().c_str());  // detach
  }
}

TEST(LogViewStreamTest, PastTwoMegabytesRotatesAndKeepsEightFiles) {
  TempDir dir;
  LogViewStream::GetInstance()->Setup(2, 20, dir.path().c_str());
  // With its prefix a line is a little over 1000 bytes, so a file of 2 MiB (2097152 bytes) holds
  // about 2000 lines and the 18900 written need more than the eight files kept.
  const std::string text(1000, 'x');
  // 9 files' worth of lines: the oldest ones must be gone.
  for (int i = 0; i < 9 * 2100; ++i) LOG(LS_INFO) << i << " " << text;
  LogViewStream::GetInstance()->Setup(5, 2, nullptr);
  auto files = ListFolder(dir.path());
  EXPECT_EQ(files, (std::vector<std::string>{"tovel_0", "tovel_1", "tovel_2", "tovel_3", "tovel_4", "tovel_5",
                                             "tovel_6", "tovel_7"}));
  for (const auto& f : files) {
    struct stat st;
    ASSERT_EQ(stat((dir / f).c_str(), &st), 0);
    EXPECT_LE(st.st_size, 0x200000) << f;
    if (f != "tovel_0") {
      // 1100 is more than one whole line here, so a rotated file may fall short of the limit only
      // by a line that no longer fitted.
      EXPECT_GT(st.st_size, 0x200000 - 1100) << f << " was filled before the rotation";
    }
  }
  EXPECT_NE(ReadFile(dir / "tovel_0").find("): 18899 x"), std::string::npos) << "the last line is in file 0";
}

TEST(LogViewStreamTest, MediaEngineTraceLandsInTheSameFile) {
  TempDir dir;
  // The filter belongs to the whole process and is opened first; otherwise the trace calls could
  // be dropped before they reach the stream.
  webrtc::Trace::set_level_filter(webrtc::kTraceAll);
  LogViewStream::GetInstance()->Setup(2, 2, dir.path().c_str());
  WEBRTC_TRACE(webrtc::kTraceWarning, webrtc::kTraceVoice, 3, "trace text %d", 42);
  LogViewStream::GetInstance()->Setup(5, 2, nullptr);
  // Shows that detaching also stops the media engine's traces, not just LOG lines.
  WEBRTC_TRACE(webrtc::kTraceWarning, webrtc::kTraceVoice, 3, "after detach");
  std::string content = ReadFile(dir / "tovel_0");
  size_t at = content.find("): trace text 42\n");
  ASSERT_NE(at, std::string::npos) << content;
  EXPECT_EQ(content.find("after detach"), std::string::npos);
  // If the trace is on the first line, rfind gives npos, and adding 1 wraps to 0, the start of the
  // file.
  std::string line = content.substr(content.rfind('\n', at) + 1);
  EXPECT_EQ(line[0], '[');
}

TEST(LogViewStreamTest, SeverityFiveDetaches) {
  TempDir dir;
  LogViewStream* s = LogViewStream::GetInstance();
  s->Setup(3, 2, dir.path().c_str());
  LOG(LS_INFO) << "below the level";
  LOG(LS_WARNING) << "at the level";
  // The folder is still a valid one, so it is the severity alone that detaches.
  s->Setup(5, 2, dir.path().c_str());
  LOG(LS_ERROR) << "after detach";
  std::string content = ReadFile(dir / "tovel_0");
  EXPECT_EQ(content.find("below the level"), std::string::npos);
  EXPECT_NE(content.find("at the level"), std::string::npos);
  EXPECT_EQ(content.find("after detach"), std::string::npos);
}

TEST(LogViewStreamTest, ViewerGetsEachLineWithItsNul) {
  TempDir dir;
  std::string run = dir / "run";
  mkdir(run.c_str(), 0700);
  const char* old = getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself is afterwards
  // only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  // Moves the viewer's socket path into the test's folder, so a viewer running on this machine
  // gets none of these lines.
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  std::string path = LogViewerSocketPath();
  EXPECT_EQ(path, run + "/Drenic_LogView");
  // The viewer is looked up at most every 30 s; start afresh.
  ResetLogViewerLookup();
  // A datagram socket keeps message borders, so one recv returns exactly one sent line.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field keeps the final zero from the initialiser.
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  chmod(path.c_str(), 0600);
  const char line[] = "one line\n";
  // sizeof counts the closing NUL, so 10 bytes go out for 9 characters, and the result is the
  // number sent.
  EXPECT_EQ(SendToLogViewer(line, sizeof(line)), static_cast<int>(sizeof(line)));
  char buf[64];
  // MSG_DONTWAIT makes a lost line fail the test instead of hanging it.
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(line)));
  EXPECT_EQ(buf[n - 1], '\0');
  EXPECT_STREQ(buf, line);
  // A full viewer queue never blocks the logging thread.
  for (int i = 0; i < 2000; ++i) SendToLogViewer(line, sizeof(line));
  close(fd);
  // Closing a bound Unix socket leaves its file behind, so the path is removed separately before
  // the next lookup.
  unlink(path.c_str());
  ResetLogViewerLookup();
  EXPECT_EQ(SendToLogViewer(line, sizeof(line)), 0) << "no viewer, nothing sent";
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// Lines go only to a socket of this user: not to a file of that name, nor to a socket that
// another user put there.
TEST(LogViewStreamTest, OnlyASocketOfThisUserIsAViewer) {
  TempDir dir;
  std::string run = dir / "run";
  mkdir(run.c_str(), 0700);
  const char* old = getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  std::string path = LogViewerSocketPath();
  const char line[] = "one line\n";

  WriteFile(path, "");
  // The lookup result is kept for a while, so each change at the path needs a reset before the
  // next send; without it the earlier answer would be tested again.
  ResetLogViewerLookup();
  EXPECT_EQ(SendToLogViewer(line, sizeof(line)), 0) << "a plain file";
  EXPECT_EQ(ReadFile(path), "");
  // bind fails on a path that already exists, so the plain file has to go first.
  unlink(path.c_str());

  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (geteuid() == 0) {  // only root can give the socket to another user
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ResetLogViewerLookup();
    EXPECT_EQ(SendToLogViewer(line, sizeof(line)), 0) << "another user's socket";
    char buf[64];
    // The return value of 0 is not taken on trust: the socket's queue must be empty as well.
    EXPECT_LT(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), 0);
    // Ownership comes back to this user so that the last check, which also runs without root,
    // finds an acceptable socket.
    ASSERT_EQ(chown(path.c_str(), getuid(), getgid()), 0);
  }
  ResetLogViewerLookup();
  EXPECT_EQ(SendToLogViewer(line, sizeof(line)), static_cast<int>(sizeof(line))) << "this user's socket";
  close(fd);
  unlink(path.c_str());
  ResetLogViewerLookup();
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST(InitLogTest, FoldersAndCacheListeners) {
  TempDir dir;
  std::string seen;
  // Added before InitLog so that it hears of the cache folder chosen there, a "temp" folder beside
  // the log folder.
  AddCacheFolderListener([&seen](const std::string& f) { seen = f; });
  InitLog((dir / "log").c_str(), 2, 3);
  EXPECT_EQ(GetLogFolder(), dir / "log/");
  EXPECT_EQ(GetCacheFolder(), dir / "temp/");
  EXPECT_EQ(seen, dir / "temp/");
  EXPECT_TRUE(LogThreadIdsEnabled());
  LogTagged("lua", "tagged text");
  LogCefConsole("page.js", 12, "console text");
  {
    // The inner block ends the trace's life here, which writes the exit line before the file is
    // read.
    ScopeTrace trace(2, __FILE__, __LINE__, "tovel_rtc::JanusDevice::StopCapture", 5000);
  }
  // Inside a lambda the function name is operator(), which the last content check looks for.
  [] { TOVEL_SCOPE_TRACE(ScopeTrace::kNoBudget); }();
  std::string content = ReadFile(dir / "log/tovel_0");
  size_t at = content.find("(lua:0): tagged text\n");
  ASSERT_NE(at, std::string::npos) << content;
  // The tagged line may be the first of the file, with no newline before it; npos then means start
  // at 0.
  size_t start = content.rfind('\n', at);
  std::string line = content.substr(start == std::string::npos ? 0 : start + 1);
  line = line.substr(0, line.find('\n'));
  std::string source, text;
  EXPECT_TRUE(shell_test::ParseLogLine(line, &source, &text)) << line;
  EXPECT_EQ(source, "lua:0");
  // The console's line number goes into the source field after "cef", while the page's name leads
  // the text.
  EXPECT_NE(content.find("(cef:12): page.js> console text\n"), std::string::npos);
  EXPECT_NE(content.find("(log_test.cc:"), std::string::npos);
  EXPECT_NE(content.find("): come in StopCapture\n"), std::string::npos);
  EXPECT_NE(content.find(" ms, exit StopCapture\n"), std::string::npos);
  EXPECT_NE(content.find("): come in operator()\n"), std::string::npos) << "the macro names the function";
  LogViewStream::GetInstance()->Setup(5, 2, nullptr);
}

}  // namespace
