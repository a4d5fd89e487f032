/*
 * Checks the path and file helpers against a real disk, using a fresh temporary folder for each
 * fixture test. The path test is pure string work and touches no disk. The file tests build paths
 * from the fixture's folder, act through the library, then read the results back with plain C++
 * streams or further library queries. The rotation test depends on the exact order of its writes,
 * because each expectation follows from the bytes written before it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "webrtc/base/filerotatingstream.h"
#include "webrtc/base/fileutils.h"
#include "webrtc/base/pathutils.h"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests check
// absence with IsAbsent instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content; the stream closes on return, so the text can be read back at once.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/webrtc_files_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    // The trailing slash lets tests append names directly and makes Pathname take the whole string
    // as a folder.
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { rtc::Filesystem::DeleteFolderAndContents(rtc::Pathname(dir_)); }
  std::string dir_;
};

TEST(PathnameTest, SplitsAndJoins) {
  // The folder runs through the last slash, with backslashes turned into slashes. The extension
  // starts at the last dot, so "file.tar.gz" gives "file.tar" and ".gz", but a dot that begins the
  // name, as in ".hidden", starts no extension.
  struct Case {
    const char* input;
    const char* folder;
    const char* basename;
    const char* extension;
    const char* pathname;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/", "c", ".txt", "/a/b/c.txt"},
      {"C:\\dir\\file.tar.gz", "C:/dir/", "file.tar", ".gz", "C:/dir/file.tar.gz"},
      {"noext", "", "noext", "", "noext"},
      {"/a/b/", "/a/b/", "", "", "/a/b/"},
      {"/a/.hidden", "/a/", ".hidden", "", "/a/.hidden"},
  };
  for (const Case& c : cases) {
    rtc::Pathname p(c.input);
    EXPECT_EQ(c.folder, p.folder()) << c.input;
    EXPECT_EQ(c.basename, p.basename()) << c.input;
    EXPECT_EQ(c.extension, p.extension()) << c.input;
    EXPECT_EQ(c.pathname, p.pathname()) << c.input;
  }
  rtc::Pathname p("/x/y/", "");
  // The missing slash is added, giving "/x/y/log/"; SetExtension below likewise supplies the
  // missing dot.
  p.AppendFolder("log");
  p.SetFilename("tovel_0");
  EXPECT_EQ("/x/y/log/tovel_0", p.pathname());
  EXPECT_EQ("log/", p.folder_name());
  EXPECT_EQ("/x/y/", p.parent_folder());
  EXPECT_TRUE(p.SetExtension("txt"));
  EXPECT_EQ("tovel_0.txt", p.filename());
  // A name holding a folder separator is refused and the old filename stays, as the URL below
  // shows.
  EXPECT_FALSE(p.SetFilename("a/b"));
  EXPECT_EQ("file:///x/y/log/tovel_0.txt", p.url());
}

TEST_F(FilesTest, CreateCopyMoveDelete) {
  rtc::Pathname nested(dir_ + "a/b/c/");
  EXPECT_TRUE(rtc::Filesystem::IsAbsent(nested));
  EXPECT_TRUE(rtc::Filesystem::CreateFolder(nested));
  EXPECT_TRUE(rtc::Filesystem::IsFolder(nested));
  EXPECT_TRUE(rtc::Filesystem::CreateFolder(rtc::Pathname(dir_ + "a/b/d")));  // no trailing slash
  EXPECT_TRUE(rtc::Filesystem::IsFolder(rtc::Pathname(dir_ + "a/b/d/")));

  rtc::Pathname file(dir_ + "a/config.json");
  WriteText(file.pathname(), "{\"x\":1}");
  EXPECT_TRUE(rtc::Filesystem::IsFile(file));
  size_t size = 0;
  EXPECT_TRUE(rtc::Filesystem::GetFileSize(file, &size));
  EXPECT_EQ(7u, size);

  rtc::Pathname copy(dir_ + "a/b/c/config.json");
  EXPECT_TRUE(rtc::Filesystem::CopyFile(file, copy));
  EXPECT_EQ("{\"x\":1}", ReadAll(copy.pathname()));
  // Copying a missing file fails and leaves the target as it was.
  EXPECT_FALSE(rtc::Filesystem::CopyFile(rtc::Pathname(dir_ + "missing"), copy));
  EXPECT_EQ("{\"x\":1}", ReadAll(copy.pathname()));

  // The contents of a/ land directly in z/, not in z/a/, and nested folders come along.
  EXPECT_TRUE(rtc::Filesystem::CopyFolder(rtc::Pathname(dir_ + "a/"), rtc::Pathname(dir_ + "z/")));
  EXPECT_EQ("{\"x\":1}", ReadAll(dir_ + "z/b/c/config.json"));

  rtc::Pathname moved(dir_ + "moved.json");
  EXPECT_TRUE(rtc::Filesystem::MoveFile(file, moved));
  EXPECT_TRUE(rtc::Filesystem::IsAbsent(file));
  EXPECT_TRUE(rtc::Filesystem::DeleteFile(moved));
  EXPECT_FALSE(rtc::Filesystem::DeleteFile(moved));
  EXPECT_FALSE(rtc::Filesystem::DeleteFile(nested));  // a folder is not a file

  // The folder still holds b/ with its copied file, so only the recursive delete can remove it.
  EXPECT_FALSE(rtc::Filesystem::DeleteEmptyFolder(rtc::Pathname(dir_ + "a/")));
  EXPECT_TRUE(rtc::Filesystem::DeleteFolderAndContents(rtc::Pathname(dir_ + "a/")));
  EXPECT_TRUE(rtc::Filesystem::IsAbsent(rtc::Pathname(dir_ + "a/")));
}

TEST_F(FilesTest, AppPathAndUserFolders) {
  rtc::Pathname app;
  ASSERT_TRUE(rtc::Filesystem::GetAppPathname(&app));
  // This ties the test to the name of the executable it is built into.
  EXPECT_EQ("webrtc_base_test", app.filename());
  EXPECT_EQ('/', app.folder()[0]);

  // Copied into a string because setenv may invalidate the pointer getenv returned. Unset and
  // empty are treated alike when it is put back.
  std::string old_config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (dir_ + "config").c_str(), 1);
  rtc::Filesystem::SetApplicationName("tovel.shell");
  rtc::Pathname data;
  ASSERT_TRUE(rtc::Filesystem::GetAppDataFolder(&data, true));
  EXPECT_EQ(dir_ + "config/tovel.shell/", data.pathname());
  struct stat st;
  ASSERT_EQ(0, stat(data.pathname().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  rtc::Filesystem::SetApplicationName("");
  if (old_config.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  }
}

TEST_F(FilesTest, RotatingStreamKeepsAtMostNFilesOfMaxSize) {
  std::string log_dir = dir_ + "log";
  // Leftovers of an earlier run with the same prefix go; other files stay.
  rtc::Filesystem::CreateFolder(rtc::Pathname(log_dir + "/"));
  // Number 5 lies outside the three files used here (0 to 2), yet Open must still clear it by its
  // prefix.
  WriteText(log_dir + "/tovel_5", "old");
  WriteText(log_dir + "/tovel.keep", "keep");

  rtc::FileRotatingStream stream(log_dir, "tovel", 10, 3);
  EXPECT_EQ(3u, stream.GetNumFiles());
  EXPECT_EQ(log_dir + "/tovel_0", stream.GetFilePath(0));
  // Without this, bytes could still sit in a buffer when ReadAll looks at the files.
  stream.DisableBuffering();
  ASSERT_TRUE(stream.Open());
  EXPECT_TRUE(rtc::Filesystem::IsAbsent(rtc::Pathname(log_dir + "/tovel_5")));
  EXPECT_EQ("keep", ReadAll(log_dir + "/tovel.keep"));

  EXPECT_TRUE(stream.WriteAll("0123456789", 10));  // fills file 0, rotates
  // The first ten letters fill the fresh file 0 and rotate it, so "KLM" starts another one and the
  // digits move on to file 2.
  EXPECT_TRUE(stream.WriteAll("abcdefghijKLM", 13));
  // Newest in _0; older ones move up; the oldest beyond 3 files is gone.
  EXPECT_EQ("KLM", ReadAll(log_dir + "/tovel_0"));
  EXPECT_EQ("abcdefghij", ReadAll(log_dir + "/tovel_1"));
  EXPECT_EQ("0123456789", ReadAll(log_dir + "/tovel_2"));
  // 3 + 7 bytes reach the limit of 10, which rotates at once: file 0 is empty again and the oldest
  // digits are dropped.
  EXPECT_TRUE(stream.WriteAll("0123456", 7));
  EXPECT_EQ("KLM0123456", ReadAll(log_dir + "/tovel_1"));
  EXPECT_EQ("abcdefghij", ReadAll(log_dir + "/tovel_2"));
  EXPECT_TRUE(rtc::Filesystem::IsAbsent(rtc::Pathname(log_dir + "/tovel_3")));

  // Rotates even though file 0 is empty, pushing "KLM0123456" from 1 to 2.
  stream.Rotate();
  EXPECT_EQ("", ReadAll(log_dir + "/tovel_0"));
  EXPECT_EQ("KLM0123456", ReadAll(log_dir + "/tovel_2"));
  stream.Close();
  EXPECT_FALSE(stream.WriteAll("x", 1));

  // A folder that cannot be made: Open fails, writes fail, nothing crashes.
  WriteText(dir_ + "plainfile", "x");
  // The parent is a regular file, so no folder can be created beneath it.
  rtc::FileRotatingStream bad(dir_ + "plainfile/sub", "tovel", 10, 2);
  EXPECT_FALSE(bad.Open());
  EXPECT_FALSE(bad.WriteAll("x", 1));
}

}  // namespace
