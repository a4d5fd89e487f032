// Targets named by scripts and pages: only files in the record folders, with
// an extension the operation writes, and well-formed rtmp URLs; files they ask
// to be read: only in the record folders or the caller's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clipsave/test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/record/record_path.h"

using tovel_rtc::CheckRecordTarget;
using tovel_rtc::kCaptureTarget;
using tovel_rtc::kMicRecordTarget;
using tovel_rtc::kMp3FileTarget;

namespace {

TEST(RecordPath, TargetsByTable) {
  const std::string root = cliptest::MakeTempDir("record_path");
  const std::string allowed = root + "/allowed";
  const std::string outside = root + "/outside";
  ASSERT_EQ(mkdir(allowed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((allowed + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.c_str(), (allowed + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/x.wav").c_str(), (allowed + "/link.wav").c_str()), 0);
  ASSERT_EQ(symlink((allowed + "/sub").c_str(), (outside + "/in").c_str()), 0);
  ASSERT_EQ(mkdir((allowed + "/dir.wav").c_str(), 0700), 0);
  tovel_rtc::SetRecordFolders({"", allowed});

  struct Case {
    std::string path;
    const tovel_rtc::RecordTargetRule* rule;
    bool ok;
  } cases[] = {
      {allowed + "/a.wav", &kMicRecordTarget, true},
      {allowed + "/sub/b.MP3", &kMicRecordTarget, true},
      {allowed + "\\sub\\c.wav", &kMicRecordTarget, true},  // either separator
      {allowed + "/sub/../d.wav", &kMicRecordTarget, true},
      {outside + "/in/e.wav", &kMicRecordTarget, true},  // a link into the folder
      {"mp3", &kMicRecordTarget, true},
      {"WAV", &kMicRecordTarget, true},
      {allowed + "/f.flv", &kMicRecordTarget, false},  // not written by a recorder
      {allowed + "/g", &kMicRecordTarget, false},
      {allowed + "/../outside/h.wav", &kMicRecordTarget, false},
      {allowed + "/escape/i.wav", &kMicRecordTarget, false},  // a linked folder outside
      {allowed + "/link.wav", &kMicRecordTarget, false},      // a linked file outside
      {allowed + "/dir.wav", &kMicRecordTarget, false},
      {allowed + "/missing/j.wav", &kMicRecordTarget, false},
      {"/etc/k.wav", &kMicRecordTarget, false},
      {"l.wav", &kMicRecordTarget, false},  // relative to the working folder
      {"", &kMicRecordTarget, false},
      {allowed + "/" + std::string(300, 'x') + ".wav", &kMicRecordTarget, false},
      {allowed + "/m.flv", &kCaptureTarget, true},
      {allowed + "/n.mp4", &kCaptureTarget, true},
      {allowed + "/o.M3U8", &kCaptureTarget, true},
      {allowed + "/p.wav", &kCaptureTarget, false},
      {".flv", &kCaptureTarget, true},
      {".flv", &kMicRecordTarget, false},
      {"mp3", &kCaptureTarget, false},
      {"rtmp://127.0.0.1:1935/live/s", &kCaptureTarget, true},
      {"RTMP://host/app", &kCaptureTarget, true},
      {"rtmp:///live/s", &kCaptureTarget, false},
      {"rtmp://host:99999/live", &kCaptureTarget, false},
      {"rtmp://host", &kCaptureTarget, false},
      {"rtmp://ho st/live", &kCaptureTarget, false},
      {"rtmp://127.0.0.1/live/s", &kMicRecordTarget, false},
      {"http://host/x.flv", &kCaptureTarget, false},
      {allowed + "/q.mp3", &kMp3FileTarget, true},
      {allowed + "/r.wav", &kMp3FileTarget, false},
  };
  tovel_test::LogTap log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckRecordTarget(c.path.c_str(), *c.rule), c.ok);
  }
  EXPECT_FALSE(CheckRecordTarget(nullptr, kMicRecordTarget));
  EXPECT_TRUE(log.Has("refused record target /etc/k.wav: outside the record folders"));

  tovel_rtc::SetRecordFolders({});  // none allowed: every file refused
  EXPECT_FALSE(CheckRecordTarget((allowed + "/a.wav").c_str(), kMicRecordTarget));
  EXPECT_TRUE(CheckRecordTarget("wav", kMicRecordTarget));
  cliptest::Run("rm -rf '" + root + "'");
}

// Files a script or page asks to be read: existing regular files (or folders) whose real
// place is in a record folder or a folder the caller adds.
TEST(RecordPath, SourcesByTable) {
  const std::string root = cliptest::MakeTempDir("record_source");
  const std::string allowed = root + "/allowed", extra = root + "/extra", outside = root + "/outside";
  for (const std::string& d : {allowed, extra, outside, allowed + "/sub"}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  for (const std::string& f : {allowed + "/a.wav", extra + "/m.dict", outside + "/x.wav"})
    cliptest::Run("touch '" + f + "'");
  ASSERT_EQ(symlink((outside + "/x.wav").c_str(), (allowed + "/link.wav").c_str()), 0);
  ASSERT_EQ(symlink((allowed + "/a.wav").c_str(), (outside + "/in.wav").c_str()), 0);
  tovel_rtc::SetRecordFolders({allowed});
  struct Case {
    std::string path;
    bool folder;
    bool ok;
  } cases[] = {
      {allowed + "/a.wav", false, true},
      {allowed + "/sub/../a.wav", false, true},  // resolved, still inside
      {allowed + "\\a.wav", false, true},
      {extra + "/m.dict", false, true},          // the caller's folder
      {extra, true, true},
      {allowed + "/sub", false, false},          // a folder where a file is wanted
      {allowed + "/a.wav", true, false},         // and the other way round
      {allowed + "/missing.wav", false, false},
      {allowed + "/link.wav", false, false},     // a link to outside
      {outside + "/in.wav", false, true},        // a link to inside: its target is read
      {allowed + "/../outside/x.wav", false, false},
      {outside + "/x.wav", false, false},
      {"http://127.0.0.1/a.wav", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tovel_rtc::CheckRecordSource(c.path.c_str(), {extra}, c.folder), c.ok);
  }
  EXPECT_FALSE(tovel_rtc::CheckRecordSource(nullptr, {}));
  tovel_rtc::SetRecordFolders({});
  cliptest::Run("rm -rf '" + root + "'");
}

}  // namespace
