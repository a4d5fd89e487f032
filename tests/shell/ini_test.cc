// config.ini / lang.ini reading and writing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>

#include "ini.h"
#include "test_util.h"

using shell_test::ReadFile;
using shell_test::TempDir;
using shell_test::WriteFile;

namespace {

// Loads |content|, applies one change (so the save writes) and returns what was saved.
std::string RoundTrip(const TempDir& dir, const std::string& content) {
  // The result is exactly what the closing save wrote, including the added [zz] section.
  std::string path = dir / "config.ini";
  WriteFile(path, content);
  {
    // The destructor saves pending changes, so this scope must end before the file is read back.
    CIni ini(path.c_str());
    ini.SetStr("zz", "changed", "1");
  }
  return ReadFile(path);
}

TEST(CIniTest, ReadsEntriesAsWritten) {
  // Content is a std::string because the UTF-16 rows hold NUL bytes and need an explicit length.
  // "\x7F" and "b" are separate literals because a \x escape swallows every hex digit that follows
  // it.
  struct Case {
    const char* name;
    std::string file;
    const char* sec;
    const char* key;
    const char* expected;  // null: missing
  } cases[] = {
      {"value may hold '='", "[s]\nk = v = w\n", "s", "k", "v = w"},
      {"first duplicate wins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
      {"repeated section merges", "[s]\na=1\n[t]\nx=0\n[s]\nb=2\n", "s", "b", "2"},
      {"utf8 bom skipped", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"crlf and tabs trimmed", "[s]\r\n\t k \t=\t v \r\n", "s", "k", "v"},
      {"header without ] keeps section", "[s]\n[broken\nk=v\n", "s", "k", "v"},
      {"line without = ignored", "[s]\njunk\nk=v\n", "s", "junk", nullptr},
      {"comment not an entry", "[s]\n;k=v\n", "s", ";k", nullptr},
      {"section name untrimmed", "[ s ]\nk=v\n", " s ", "k", "v"},
      {"utf16 le bom loads nothing", std::string("\xFF\xFE[\0s\0]\0", 8), "s", "k", nullptr},
      {"utf16 be bom loads nothing", std::string("\xFE\xFF\0[\0s\0]", 8), "s", "k", nullptr},
      {"latin-1 bytes kept as they are", "[s]\nk=Caf\xE9 \xC3\x28\xFF\n", "s", "k", "Caf\xE9 \xC3\x28\xFF"},
      {"not utf-8 elsewhere in the file", "[s]\nTitle=\xE9t\xE9\nk=v\n", "s", "k", "v"},
      {"control bytes kept", "[s]\nk=a\x01\x7F" "b\n", "s", "k", "a\x01\x7F" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "a.ini";
    WriteFile(path, c.file);
    CIni ini(path.c_str());
    // The null default tells a missing key apart from one with an empty value.
    const char* got = ini.GetStr(c.sec, c.key, nullptr);
    if (c.expected)
      EXPECT_STREQ(got, c.expected);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST(CIniTest, KeysBeforeAnySectionLiveInTheEmptySection) {
  TempDir dir;
  std::string path = dir / "a.ini";
  WriteFile(path, "k=top\n[s]\n");
  CIni ini(path.c_str());
  // The entry is stored and HasKey finds it; the refusal below comes from GetStr alone.
  EXPECT_TRUE(ini.HasKey("", "k"));
  EXPECT_STREQ(ini.GetStr("", "k", "def"), "def") << "lookups refuse an empty section name";
}

TEST(CIniTest, LongPhysicalLineIsCutInto511BytePieces) {
  TempDir dir;
  std::string path = dir / "a.ini";
  // 511 bytes of the first line end inside the value; the rest becomes its own line.
  std::string value(600, 'x');
  // "k=" plus 509 bytes fills the first piece of 511. The next piece starts at "y=z", so it parses
  // as key y, whose value is "z" and the remaining 88 x's.
  WriteFile(path, "[s]\nk=" + value.substr(0, 509) + "y=z" + value.substr(512) + "\n");
  CIni ini(path.c_str());
  EXPECT_EQ(strlen(ini.GetStr("s", "k", "")), 509u);
  EXPECT_NE(ini.GetStr("s", "y", nullptr), nullptr) << "the piece after 511 bytes is a line of its own";
}

// Sections and the keys within them come out sorted by name, so e2 precedes x. A comment travels
// with the entry below it; those before a header or at the end have no entry and are lost.
// "empty=" is dropped, while e2, equally empty, is kept because it has a comment. Entries end in
// CR LF, but comment lines keep their plain LF.
TEST(CIniTest, SaveOrdersSectionsAndKeepsEntryComments) {
  TempDir dir;
  std::string saved = RoundTrip(dir,
                                "; dropped: above a header\n"
                                "[b]\n"
                                "; about x\n"
                                "x=1\n"
                                "empty=\n"
                                "; about e\n"
                                "e2=\n"
                                "[a]\n"
                                "y=2\n"
                                "; dropped: at the end\n");
  EXPECT_EQ(saved,
            "[a]\r\ny=2\r\n\r\n"
            "[b]\r\n; about e\ne2=\r\n; about x\nx=1\r\n\r\n"
            "[zz]\r\nchanged=1\r\n\r\n");
}

TEST(CIniTest, GetOfMissingSectionAddsEmptyHeaderOnSave) {
  TempDir dir;
  std::string path = dir / "c.ini";
  WriteFile(path, "[s]\nk=v\n");
  {
    CIni ini(path.c_str());
    // The lookup creates [App] in memory without storing x or its default. The header reaches the
    // file only because the later SetStr causes a save.
    EXPECT_EQ(ini.GetInt("App", "x", 7), 7);
    EXPECT_FALSE(ini.dirty()) << "a lookup alone does not save";
    ini.SetStr("s", "k", "w");
  }
  EXPECT_EQ(ReadFile(path), "[App]\r\n\r\n[s]\r\nk=w\r\n\r\n");
}

TEST(CIniTest, IntsAndRefusedCalls) {
  TempDir dir;
  std::string path = dir / "d.ini";
  WriteFile(path, "[s]\nn= 42\nneg=-3x\ntext=abc\n");
  CIni ini(path.c_str());
  // Leading blanks are trimmed, and reading stops at the first character that is not part of the
  // number, so "-3x" gives -3. The default is for missing keys, not for text that fails to parse.
  EXPECT_EQ(ini.GetInt("s", "n", 0), 42);
  EXPECT_EQ(ini.GetInt("s", "neg", 0), -3);
  EXPECT_EQ(ini.GetInt("s", "text", 9), 0) << "a non-numeric value reads as 0";
  EXPECT_EQ(ini.GetInt("", "n", 5), 5);
  EXPECT_EQ(ini.GetInt("s", nullptr, 6), 6);
  EXPECT_STREQ(ini.GetStr(nullptr, "k", "d"), "d");
  EXPECT_FALSE(ini.SetInt("", "k", 1));
  EXPECT_FALSE(ini.SetStr("s", "", "x"));
  EXPECT_FALSE(ini.dirty());
  // True means the call was accepted, not that something changed; a refused call returns false.
  EXPECT_TRUE(ini.SetInt("s", "n", 42));
  EXPECT_FALSE(ini.dirty()) << "storing the same text changes nothing";
  EXPECT_TRUE(ini.SetInt("s", "n", 43));
  EXPECT_TRUE(ini.dirty());
  std::list<std::string> names;
  // Still one section: the calls with an empty or null section name added none.
  EXPECT_EQ(ini.GetSections(names), 1);
}

TEST(CIniTest, UnchangedFileIsNotRewritten) {
  TempDir dir;
  std::string path = dir / "e.ini";
  WriteFile(path, "[s]\nk=v\n");
  { CIni ini(path.c_str()); ini.GetStr("other", "x", ""); }
  // A rewrite would have brought CR LF line ends and an [other] header, so equal bytes show that
  // no save took place.
  EXPECT_EQ(ReadFile(path), "[s]\nk=v\n");
}

// A file the program cannot read is the user's: it is never replaced by defaults.
TEST(CIniTest, UnreadableFilesAreNeverOverwritten) {
  // The binary row splits "\x7F" from "ELF" because E is a hex digit. Its length of 27 covers the
  // NUL bytes and the readable [App] section after them.
  struct Case {
    const char* name;
    std::string content;
    bool make_unreadable;
  } cases[] = {
      {"utf16", std::string("\xFF\xFE[\0A\0]\0", 8), false},
      {"unreadable", "[App]\nclientMode=teacher\n", true},
      {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0\0[App]\ntestMode=1\n", 27), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "config.ini";
    WriteFile(path, c.content);
    // Write-only: a save could still succeed here, so it is save_blocked that protects the
    // content.
    if (c.make_unreadable) chmod(path.c_str(), 0200);
    {
      // As root the file becomes unreadable only once this thread obeys the permission bits.
      shell_test::ScopedFilePermissionsObeyed obeyed;
      if (!obeyed.active()) GTEST_SKIP() << "this thread reads every file and cannot give that up";
      // Declared after obeyed and so destroyed before it: the destructor's own save attempt still
      // runs under the permission bits.
      CIni ini(path.c_str());
      EXPECT_TRUE(ini.save_blocked());
      // The binary row contains testMode=1, so 0 shows that nothing was taken from a refused file,
      // not even its readable part.
      EXPECT_EQ(ini.GetInt("App", "testMode", 0), 0);
      ini.SetStr("App", "Title", "changed");
      ini.Save(path.c_str());
      EXPECT_TRUE(ini.dirty()) << "a refused save keeps the change pending";
    }
    // Makes the file readable again for the comparison below.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(CIniTest, MissingFileIsCreatedWhenChanged) {
  TempDir dir;
  std::string path = dir / "new.ini";
  {
    CIni ini(path.c_str());
    // A missing file is no failure to read: there is no user content to protect, so saving stays
    // allowed.
    EXPECT_FALSE(ini.save_blocked());
    ini.SetInt("App", "Record", 1);
  }
  EXPECT_EQ(ReadFile(path), "[App]\r\nRecord=1\r\n\r\n");
}

TEST(CIniTest, SaveToUnwritablePlaceKeepsDirty) {
  // The folder does not exist, so the file cannot be created; the attempt must fail without losing
  // the pending change.
  CIni ini("/nonexistent-folder/x.ini");
  ini.SetStr("a", "b", "c");
  ini.Save("/nonexistent-folder/x.ini");
  EXPECT_TRUE(ini.dirty());
}

// Only regular files within the size bound are read: a FIFO or a device given as the file
// neither hangs nor fills the memory.
TEST(CIniTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  TempDir dir;
  std::string fifo = dir / "fifo.ini";
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir / "big.ini";
  // 5 MiB lies above the size bound. The valid [App] header at the start shows that a file too
  // large is refused whole and not cut short.
  WriteFile(big, "[App]\n" + std::string(5 << 20, ';') + "\n");
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) {
    SCOPED_TRACE(path);
    CIni ini(path.c_str());
    EXPECT_TRUE(ini.save_blocked());
    EXPECT_FALSE(ini.HasSection("App"));
  }
}

// --config names the file the content comes from; one that cannot be taken in (UTF-16 here)
// leaves defaults, and no file is written with them: neither it nor the program's own.
TEST(CIniTest, BadFileGivenInsteadProtectsBothFiles) {
  TempDir dir;
  std::string own = dir / "config.ini";
  WriteFile(own, "[App]\nclientMode=admin\n");
  std::string given = dir / "given.ini";
  std::string utf16("\xFF\xFE[\0A\0p\0p\0]\0", 12);
  WriteFile(given, utf16);
  {
    CIni ini(own.c_str());
    // The constructor has already read the own file, so the failed load must also discard those
    // values and block saving to both paths.
    EXPECT_FALSE(ini.Load(given.c_str()));
    EXPECT_TRUE(ini.save_blocked());
    EXPECT_FALSE(ini.HasKey("App", "clientMode")) << "defaults, not the own file's values";
    // Leaves a change pending, which the destructor would write if saving were not blocked.
    ini.SetStr("App", "Title", "changed");
  }
  EXPECT_EQ(ReadFile(own), "[App]\nclientMode=admin\n");
  EXPECT_EQ(ReadFile(given), utf16);
}

TEST(CIniTest, SaveKeepsTheModeAndWritesThroughALink) {
  TempDir dir;
  std::string target = dir / "shared.ini";
  WriteFile(target, "[App]\nRecord=0\n");
  // Set after writing, so the mode does not depend on the umask.
  chmod(target.c_str(), 0640);
  std::string link = dir / "config.ini";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  {
    CIni ini(link.c_str());
    ini.SetInt("App", "Record", 1);
  }
  struct stat st;
  // lstat looks at the link itself and stat at its target. A save that renamed a new file over the
  // link would leave a regular file here and the target unchanged.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(target), "[App]\r\nRecord=1\r\n\r\n");
}

}  // namespace
