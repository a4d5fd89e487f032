// config.json: defaults stored on read, dirty tracking, first-run copy, unreadable files kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "janus_config.h"
#include "test_util.h"

using shell_test::Exists;
using shell_test::ReadFile;
using shell_test::TempDir;
using shell_test::WriteFile;

namespace {

// Exercises JanusConfig on real files, mostly one temporary folder per test. Values are loaded
// once into memory; getters store the default of a missing key, setters record differing values,
// and both mark the object dirty. SaveIfDirty or the destructor then writes the file, which is why
// many tests close an inner scope before reading it back. After a failed load the getters still
// give defaults, but saving is blocked and the file keeps its bytes.
TEST(JanusConfigTest, GetIntStoresDefaultAndReadsValues) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Video":{"fps":"30","bad":"abc","real":2.9,"flag":true,"list":[1],"neg":-4,"big":1e12}})");
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.load(path));
  struct Case {
    const char* key;
    int def;
    int expected;
  } cases[] = {{"fps", 15, 30}, {"bad", 7, 0},  {"real", 0, 2}, {"flag", 0, 1},
               {"list", 9, 9},  {"neg", 0, -4}, {"big", 0, 2147483647}};
  // Numbers are converted leniently: the text "30" gives 30, "abc" gives 0, 2.9 is cut to 2, true
  // counts as 1, and 1e12 is limited to the largest int. A list has no number in it and gives the
  // default.
  for (const Case& c : cases) EXPECT_EQ(cfg.GetInt("Video", c.key, c.def), c.expected) << c.key;
  // The list key returned its default too, but a present value of the wrong type is not replaced,
  // so nothing is pending.
  EXPECT_FALSE(cfg.dirty());
  EXPECT_EQ(cfg.GetInt("Video", "width", 352), 352);
  EXPECT_TRUE(cfg.dirty()) << "a missing key is stored with its default";
  EXPECT_TRUE(cfg.SaveIfDirty());
  EXPECT_FALSE(cfg.dirty());
  std::string saved = ReadFile(path);
  // Two tabs: the key sits one level inside its group.
  EXPECT_NE(saved.find("\t\t\"width\" : 352"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\r\n"), std::string::npos) << "CR LF line ends";
}

TEST(JanusConfigTest, EmptyFileDefaultsAreSavedAtExit) {
  TempDir dir;
  std::string path = dir / "config.json";
  {
    // No explicit save here: the destructor writes the stored default when the scope ends.
    JanusConfig cfg(false);
    EXPECT_TRUE(cfg.load(path)) << "a missing file is an empty, successful load";
    EXPECT_EQ(cfg.GetInt("Video", "fps", 15), 15);
  }
  JanusConfig again(false);
  ASSERT_TRUE(again.load(path));
  // Asks with another default, so 15 can only come from the file.
  EXPECT_EQ(again.GetInt("Video", "fps", 99), 15);
  EXPECT_FALSE(again.dirty());
}

TEST(JanusConfigTest, SetIntAndSetStrDirtyRules) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Audio":{"VolIn":100,"Dev":"mic","Num":5}})");
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.load(path));
  cfg.SetInt("Audio", "VolIn", 100);
  EXPECT_FALSE(cfg.dirty()) << "the stored value again";
  cfg.SetStr("Audio", "Dev", "mic");
  cfg.SetStr("Audio", "Num", "5");
  EXPECT_FALSE(cfg.dirty()) << "a number compared as its decimal text";
  cfg.SetInt("Audio", "VolIn", 80);
  EXPECT_TRUE(cfg.dirty());
  // Dirty is a mark set by a change, not a comparison with the file, so setting the old value
  // again does not take it back.
  cfg.SetInt("Audio", "VolIn", 100);
  EXPECT_TRUE(cfg.dirty()) << "restoring the old value does not clear dirty";

  JanusConfig fresh(false);
  ASSERT_TRUE(fresh.load(dir / "other.json"));
  // Unlike GetInt, which stores a missing key, setting an absent one to 0 counts as no change.
  fresh.SetInt("Audio", "VolOut", 0);
  EXPECT_FALSE(fresh.dirty()) << "an absent value counts as 0";
  fresh.SetStr("Device", "Camera", "");
  EXPECT_FALSE(fresh.dirty()) << "an absent value counts as the empty text";
}

TEST(JanusConfigTest, GetStrCases) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Lang":{"student":"zh-CN","num":3}})");
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.load(path));
  EXPECT_STREQ(cfg.GetStr("Lang", "student", ""), "zh-CN");
  EXPECT_STREQ(cfg.GetStr("Lang", "num", "d"), "d") << "a non-text value gives the default";
  // A null default asks without storing: the object is still clean on the next line. Later tests
  // use this to look for a key without creating it.
  EXPECT_EQ(cfg.GetStr("Lang", "absent", nullptr), nullptr);
  EXPECT_FALSE(cfg.dirty());
  const char* def = "x";
  // On char pointers EXPECT_EQ compares addresses. The caller gets its own pointer back, so the
  // default must live as long as the result is used.
  EXPECT_EQ(cfg.GetStr("Lang", "teacher", def), def) << "the default pointer itself";
  EXPECT_TRUE(cfg.dirty());
}

TEST(JanusConfigTest, FaceDetectParam) {
  TempDir dir;
  std::string root = dir.path();
  mkdir((root + "/cfg").c_str(), 0700);
  WriteFile(root + "/cfg/config.json", R"({"FaceDetect":{"ScoreThresh":"1.5"}})");
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.load(root + "/cfg/config.json"));
  // The threshold is kept as text and converted by the caller; the empty text of a missing key
  // would read as 0 with atof.
  EXPECT_FLOAT_EQ(static_cast<float>(atof(cfg.GetStr("FaceDetect", "ScoreThresh", ""))), 1.5f);
  EXPECT_STREQ(cfg.GetStr("FaceDetect", "ImagePyramidScaleFactor", ""), "");
  EXPECT_TRUE(cfg.dirty()) << "a missing key is stored as the empty text";
}

// The search follows a fixed preference and not creation order: with admin, student and teacher
// all present, student is taken although admin was created first.
TEST(JanusConfigTest, FirstRunCopiesFromOlderProgramFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> siblings;  // folders holding a config.json, in creation order
    std::string expected_from;
  } cases[] = {
      {"teacher only", {"tovel.teacher"}, "tovel.teacher"},
      {"student preferred", {"tovel.admin", "tovel.student", "tovel.teacher"}, "tovel.student"},
      {"admin last", {"tovel.admin"}, "tovel.admin"},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& s : c.siblings) {
      mkdir((dir / s).c_str(), 0700);
      // Each file carries its folder's name, so the loaded value tells which one was copied.
      WriteFile(dir / s + "/config.json", "{\"From\":{\"name\":\"" + s + "\"}}");
    }
    JanusConfig cfg(false);
    // tovel.shell does not exist yet, and having no folder to copy from is still a success.
    EXPECT_TRUE(cfg.LoadDefaultFrom(dir.path(), "tovel.shell"));
    EXPECT_EQ(cfg.path(), dir / "tovel.shell/config.json");
    // The null default keeps "nothing copied" apart from a copied value; the next line guards
    // against building a std::string from null.
    const char* from = cfg.GetStr("From", "name", nullptr);
    EXPECT_EQ(std::string(from ? from : ""), c.expected_from);
  }
}

// Older folders are consulted only when the program's own folder has no config.json. The sibling
// here is the student one, the preferred source in the previous test.
TEST(JanusConfigTest, ExistingFileIsNotReplacedBySibling) {
  TempDir dir;
  mkdir((dir / "tovel.shell").c_str(), 0700);
  mkdir((dir / "tovel.student").c_str(), 0700);
  WriteFile(dir / "tovel.shell/config.json", R"({"A":{"k":"own"}})");
  WriteFile(dir / "tovel.student/config.json", R"({"A":{"k":"old"}})");
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.LoadDefaultFrom(dir.path(), "tovel.shell"));
  EXPECT_STREQ(cfg.GetStr("A", "k", ""), "own");
}

TEST(JanusConfigTest, CommentsSurviveASave) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, "{\n\t// the camera the user picked\n\t\"Device\" : {\"Camera\" : \"cam\"}\n}\n");
  {
    JanusConfig cfg(false);
    ASSERT_TRUE(cfg.load(path));
    // Changes a value so that the file really is rewritten; otherwise the comment would survive
    // simply because nothing was saved.
    cfg.SetStr("Device", "Camera", "other");
  }
  std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("// the camera the user picked"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"other\""), std::string::npos);
}

// Files the program cannot take in are the user's: defaults in memory, the file untouched.
TEST(JanusConfigTest, BadFilesAreKeptAndDefaultsUsed) {
  // The last row is well-formed JSON, refused for its 1001 nested lists alone. The UTF-16 row
  // needs its length because of the NUL bytes.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"does not parse", "{\"Video\": {\"fps\": 30,"},
      {"utf16", std::string("\xFF\xFE{\0}\0", 6)},
      {"not an object", "[1, 2, 3]"},
      {"nested too deep", "{\"Video\":" + std::string(1001, '[') + std::string(1001, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "config.json";
    WriteFile(path, c.content);
    {
      JanusConfig cfg(false);
      cfg.load(path);
      EXPECT_EQ(cfg.GetInt("Video", "fps", 15), 15);
      // Tries both setters, then an explicit save and finally the destructor's; none of them may
      // reach the file.
      cfg.SetInt("Audio", "VolIn", 200);
      cfg.SetStr("Video", "fps", "20");
      cfg.SaveIfDirty();
    }
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(JanusConfigTest, GroupOfWrongTypeGivesDefaultsAndIsKept) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Video": 5})");
  {
    JanusConfig cfg(false);
    ASSERT_TRUE(cfg.load(path));
    // "Video" holds a number where a group is expected, so there is nowhere to look up or store
    // fps, and the caller just gets its default.
    EXPECT_EQ(cfg.GetInt("Video", "fps", 15), 15);
    EXPECT_EQ(cfg.GetStr("Video", "name", "d"), std::string("d"));
    cfg.SetInt("Video", "fps", 20);
    // Gives the object a change it can store, so the file is rewritten and the check below shows
    // that "Video" : 5 survives a real save.
    cfg.SetInt("Audio", "aec", 1);
  }
  std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("\"Video\" : 5"), std::string::npos) << saved;
}

TEST(JanusConfigTest, UnreadableFileIsKept) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Video":{"fps":30}})");
  // Write permission stays, so a save could succeed; the failed load is what has to prevent it.
  chmod(path.c_str(), 0200);
  {
    // As root the file becomes unreadable only once this thread obeys the permission bits.
    shell_test::ScopedFilePermissionsObeyed obeyed;
    if (!obeyed.active()) GTEST_SKIP() << "this thread reads every file and cannot give that up";
    // Destroyed before obeyed, so the destructor's save attempt also runs while the permission
    // bits apply.
    JanusConfig cfg(false);
    EXPECT_FALSE(cfg.load(path));
    EXPECT_TRUE(cfg.save_blocked());
    // Leaves something pending; without it the destructor would have no reason to write.
    cfg.SetInt("Video", "fps", 5);
  }
  chmod(path.c_str(), 0600);
  EXPECT_EQ(ReadFile(path), R"({"Video":{"fps":30}})");
}

}  // namespace

namespace {

// Follows links and drops the file type bits. A missing file gives 0, which cannot match the modes
// expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An empty or blank file is no settings at all: the defaults, saved over it later.
TEST(JanusConfigTest, EmptyOrBlankFileCountsAsNoFile) {
  for (const std::string content : {"", "  \r\n\t \n", "\xEF\xBB\xBF", "\xEF\xBB\xBF \r\n"}) {
    SCOPED_TRACE(testing::PrintToString(content));
    TempDir dir;
    std::string path = dir / "config.json";
    WriteFile(path, content);
    {
      JanusConfig cfg(false);
      EXPECT_TRUE(cfg.load(path));
      // Unlike content that fails to parse, a blank file holds nothing worth keeping, so the
      // stored fps default is written over it when the scope ends.
      EXPECT_FALSE(cfg.save_blocked());
      EXPECT_EQ(cfg.GetInt("Video", "fps", 15), 15);
    }
    EXPECT_NE(ReadFile(path).find("\"fps\" : 15"), std::string::npos) << ReadFile(path);
  }
}

// The file holds TURN passwords: a save keeps its permission bits, and a linked file is
// written where the link points, the link staying a link.
TEST(JanusConfigTest, SaveKeepsTheModeAndWritesThroughALink) {
  TempDir dir;
  std::string target = dir / "real/config.json";
  mkdir((dir / "real").c_str(), 0700);
  WriteFile(target, R"({"RecvIceSerer":{"TurnPwd":"secret"}})");
  chmod(target.c_str(), 0600);
  std::string link = dir / "config.json";
  // The target is relative, so it has to be resolved from the link's folder and not from the
  // working directory.
  ASSERT_EQ(symlink("real/config.json", link.c_str()), 0);
  {
    JanusConfig cfg(false);
    ASSERT_TRUE(cfg.load(link));
    cfg.SetInt("Video", "fps", 20);
    EXPECT_TRUE(cfg.SaveIfDirty());
  }
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  EXPECT_EQ(ModeOf(target), 0600u);
  std::string saved = ReadFile(target);
  EXPECT_NE(saved.find("\"fps\" : 20"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"TurnPwd\" : \"secret\""), std::string::npos) << saved;
  // Listed in the target's folder, where config.json must be the one entry after the save.
  EXPECT_EQ(shell_test::ListFolder(dir / "real").size(), 1u) << "no temporary file left beside it";

  // A new file is the user's only.
  std::string fresh = dir / "new.json";
  JanusConfig cfg(false);
  ASSERT_TRUE(cfg.load(fresh));
  cfg.SetStr("Device", "Camera", "cam");
  ASSERT_TRUE(cfg.SaveIfDirty());
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

// Only regular files within the size bound are read: a FIFO or a device neither hangs nor
// fills the memory, it is left alone and the run goes on with the defaults.
TEST(JanusConfigTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  TempDir dir;
  std::string fifo = dir / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir / "big.json";
  // Well-formed JSON, so size is the one reason to refuse it. The text around the x's is 6 + 2 = 8
  // bytes, which the size check at the end adds to 5 MiB.
  WriteFile(big, "{\"a\":\"" + std::string(5 << 20, 'x') + "\"}");
  for (const std::string& path : {fifo, std::string("/dev/zero"), big, dir.path()}) {
    SCOPED_TRACE(path);
    JanusConfig cfg(false);
    EXPECT_FALSE(cfg.load(path));
    EXPECT_TRUE(cfg.save_blocked());
    EXPECT_EQ(cfg.GetInt("Video", "fps", 15), 15);
    // The getter above stored a default, yet nothing is written: a blocked object reports false
    // and leaves the path alone.
    EXPECT_FALSE(cfg.SaveIfDirty());
  }
  struct stat st;
  // A save that put a new file in place of the path would have turned the FIFO into a regular
  // file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadFile(big).size(), (5u << 20) + 8);
}

// Two instances (two client modes) share config.json: each save keeps what the other saved
// and writes only the keys its own process changed.
TEST(JanusConfigTest, InstancesSavingOneFileKeepEachOthersChanges) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"Lang":{"student":"en"},"Audio":{"VolIn":50}})");
  JanusConfig teacher(false), admin(false);
  // Both load before either one changes anything, so each works from the same old copy.
  ASSERT_TRUE(teacher.load(path));
  ASSERT_TRUE(admin.load(path));
  // Storing a missing key's default counts as this instance's own change, so the empty text is
  // expected in the file later.
  EXPECT_STREQ(teacher.GetStr("Lang", "teacher", ""), "");
  teacher.SetInt("Audio", "VolIn", 80);
  EXPECT_STREQ(admin.GetStr("Lang", "admin", ""), "");
  admin.SetStr("Device", "Camera", "cam 2");
  EXPECT_EQ(admin.GetInt("Audio", "VolIn", 0), 50) << "read, not changed: not written by this one";
  ASSERT_TRUE(teacher.SaveIfDirty());
  // Admin saves last and still holds VolIn as 50. Writing its whole copy would undo teacher's 80,
  // so a save has to merge its changed keys into what the file holds now.
  ASSERT_TRUE(admin.SaveIfDirty());
  JanusConfig check(false);
  ASSERT_TRUE(check.load(path));
  EXPECT_EQ(check.GetInt("Audio", "VolIn", 0), 80);
  EXPECT_STREQ(check.GetStr("Device", "Camera", ""), "cam 2");
  EXPECT_STREQ(check.GetStr("Lang", "student", ""), "en");
  // With a null default, "" shows that the key really is in the file; a missing key would give
  // null.
  EXPECT_STREQ(check.GetStr("Lang", "teacher", nullptr), "");
  EXPECT_STREQ(check.GetStr("Lang", "admin", nullptr), "");
  EXPECT_FALSE(check.dirty());

  // Saves at the same moment: the folder's lock keeps every one of them.
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it; path can be a reference because
    // the threads are joined before it goes away.
    savers.emplace_back([&path, i] {
      for (int round = 0; round < 10; ++round) {
        JanusConfig cfg(false);
        cfg.load(path);
        // Counts from 1 because setting an absent key to 0 is no change. Each round's value
        // differs from the last, so each round has something to save.
        cfg.SetInt("Race", ("k" + std::to_string(i)).c_str(), round + 1);
        cfg.SaveIfDirty();
      }
    });
  }
  for (auto& t : savers) t.join();
  JanusConfig after(false);
  ASSERT_TRUE(after.load(path));
  // Each thread's last round stores 10. If another thread's older copy had overwritten that save,
  // the key would show a lower number or the default 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after.GetInt("Race", ("k" + std::to_string(i)).c_str(), 0), 10) << i;
  EXPECT_STREQ(after.GetStr("Device", "Camera", ""), "cam 2");
}

}  // namespace
