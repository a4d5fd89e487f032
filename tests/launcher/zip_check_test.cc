// Packing and unpacking archives, and the installation check against md5.json.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>

#include "install_check.h"
#include "launcher_test_support.h"
#include "launcher_util.h"
#include "zip_archive.h"

namespace launcher {
namespace {

using launcher_test::Exists;
using launcher_test::ReadFile;
using launcher_test::TempDir;
using launcher_test::WriteFile;

// An archive with raw entries: name, content and Unix mode (0: made on another host).
struct RawEntry {
  std::string name;
  std::string data;
  unsigned mode = 0;
};
// Goes through minizip directly, so names and modes reach the archive unchecked and a case can
// hold entries that unpacking has to refuse. An ASSERT here leaves this helper but not the calling
// test, which goes on with whatever file was written.
void WriteRawZip(const std::string& path, const std::vector<RawEntry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const RawEntry& e : entries) {
    zip_fileinfo info{};
    // The Unix mode sits in the upper 16 bits of the external attributes: S_IFLNK | 0777 is 0xA1FF
    // and is stored as 0xA1FF0000.
    info.external_fa = static_cast<uLong>(e.mode) << 16;
    // Host number 3 in the high byte of "version made by" means Unix and tells a reader that the
    // upper attribute bits are a mode. The negative window size gives raw deflate data without a
    // zlib header, as zip entries need.
    ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                      -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      e.mode ? (3 << 8) : 0, 0, 0),
              ZIP_OK);
    zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
    zipCloseFileInZip(zf);
  }
  // Closing writes the central directory, without which the file does not open as an archive.
  zipClose(zf, nullptr);
}

void MakeVersionFolder(const std::string& dir) {
  WriteFile(dir + "/tovel.shell", "#!/bin/sh\n", 0755);
  WriteFile(dir + "/lang.ini", "[en]\n");
  WriteFile(dir + "/sub/deeper/data.bin", std::string(100000, 'q'));
  WriteFile(dir + "/.git/ignored", "x");
  WriteFile(dir + "/md5.json", "stale list, replaced");
}

TEST(LauncherZip, GeneratedListAndArchiveRoundTripThroughUnpackAndCheck) {
  TempDir dir;
  std::string src = dir / "src";
  MakeVersionFolder(src);
  // The archive is placed beside src, not inside it, so it cannot become one of the files being
  // listed and packed.
  ASSERT_EQ(GenerateMd5List(src, dir / "out.zip"), 0);
  std::string list = ReadFile(src + "/md5.json");
  // After C++ unescaping the text searched for has two backslashes between segments, which is JSON
  // for one: the list stores sub\deeper\data.bin even though the file was made with slashes.
  EXPECT_NE(list.find("\"sub\\\\deeper\\\\data.bin\""), std::string::npos) << list;
  EXPECT_EQ(list.find("md5.json"), std::string::npos) << "the list never names itself";
  EXPECT_EQ(list.find(".git"), std::string::npos) << "dot names are neither listed nor packed";
  EXPECT_EQ(list.back(), '\n');
  EXPECT_EQ(CheckInstallation(src, "tovel.shell", nullptr), kCheckOk);

  // The archive reads with the standard tool as well.
  EXPECT_EQ(system(("unzip -tqq '" + dir / "out.zip" + "' >/dev/null").c_str()), 0);

  std::string error;
  std::string out = dir / "unpacked";
  ASSERT_GT(ZipArchive::UnpackAll(dir / "out.zip", out, &error), 0) << error;
  // Passes only if md5.json itself was packed, although the list does not name it; without it the
  // result would be kCheckNoList.
  EXPECT_EQ(CheckInstallation(out, "tovel.shell", nullptr), kCheckOk);
  struct stat st {};
  ASSERT_EQ(stat((out + "/tovel.shell").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the program stays executable";
  EXPECT_FALSE(Exists(out + "/.git"));
  EXPECT_EQ(GenerateMd5List(dir / "missing", ""), -1);
}

TEST(LauncherZip, HostileOrDamagedArchivesLeaveNothingBehind) {
  TempDir dir;
  // The victim lies next to the "out" folder, so "../victim" and "a\..\..\victim", taken from
  // inside "out", would both land on it.
  WriteFile(dir / "victim", "safe");
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"parent segment", {{"ok.txt", "1"}, {"../victim", "bad"}}},
      {"backslash parent", {{"a\\..\\..\\victim", "bad"}}},
      {"absolute", {{"/tmp/launcher-abs-entry", "bad"}}},
      {"drive", {{"C:\\x", "bad"}}},
      {"symbolic link", {{"link", "/etc", S_IFLNK | 0777}}},
      {"duplicate", {{"same", "1"}, {"same", "2"}}},
      {"file under file", {{"a", "1"}, {"a/b", "2"}}},
  };
  // The last three cases have harmless names and must fail for other reasons: the link by its
  // mode, the others because two entries claim one path. In the first case ok.txt is fine and
  // comes first, yet it must not remain either.
  for (const Case& c : cases) {
    std::string zip = dir / "bad.zip";
    WriteRawZip(zip, c.entries);
    std::string error;
    EXPECT_EQ(ZipArchive::UnpackAll(zip, dir / "out", &error), -1) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_FALSE(Exists(dir / "out")) << c.what;
  }
  EXPECT_EQ(ReadFile(dir / "victim"), "safe");
  EXPECT_FALSE(Exists("/tmp/launcher-abs-entry"));

  // Not an archive, a cut archive, an archive with a flipped byte in its data.
  WriteRawZip(dir / "good.zip", {{"big", std::string(50000, 'x') + std::string(50000, 'y')}});
  // The central directory stands at the end of a zip file, so the first half of a good archive has
  // lost it.
  std::string good = ReadFile(dir / "good.zip");
  std::string flipped = good;
  // The local header takes 30 bytes and the name "big" three more, so byte 60 falls in the
  // compressed data and the headers stay intact.
  flipped[60] ^= 0x55;
  for (const std::string& bytes : {std::string("not a zip"), good.substr(0, good.size() / 2), flipped}) {
    WriteFile(dir / "broken.zip", bytes);
    std::string error;
    EXPECT_EQ(ZipArchive::UnpackAll(dir / "broken.zip", dir / "out", &error), -1);
    EXPECT_FALSE(Exists(dir / "out"));
  }
}

// Only a whole segment of ".." or "." is refused, with slash and backslash both ending a segment:
// "a..b" and "..a" pass, "a/.." does not. A colon is refused in any position shown, which covers
// drive letters.
TEST(LauncherZip, EntryNameCheck) {
  for (const char* ok : {"a", "a/b", "a\\b", "dir/", "a..b", "..a", "a/..b/c"}) EXPECT_TRUE(IsSafeEntryName(ok)) << ok;
  for (const char* bad : {"", "/a", "\\a", "..", "a/../b", "a\\..\\b", "a/..", "C:a", "c:\\a", "./a", "a/./b", "a:b"})
    EXPECT_FALSE(IsSafeEntryName(bad)) << bad;
}

TEST(LauncherCheck, ResultsInTheirOrder) {
  TempDir dir;
  std::string v = dir / "v";
  MakeVersionFolder(v);
  ASSERT_EQ(GenerateMd5List(v, ""), 0);
  std::string list = ReadFile(v + "/md5.json");
  // The same list with every digest in upper case.
  std::string upper = list;
  for (const char* name : {"lang.ini", "tovel.shell", "sub/deeper/data.bin"}) {
    std::string digest;
    ASSERT_TRUE(FileMd5(v + "/" + name, &digest));
    std::string up = digest;
    for (char& ch : up) ch = static_cast<char>(toupper(ch));
    // Relies on FileMd5 and the list using the same letter case; otherwise find gives npos and
    // replace throws std::out_of_range.
    upper.replace(upper.find(digest), digest.size(), up);
  }
  struct Case {
    const char* what;
    std::string list;  // md5.json content, or "<none>"
    const char* exe;
    int code;
    // Expected value of the out parameter: the path at fault, or nothing on success. Names from
    // the list are appended to the folder and a slash as they stand, hence the doubled slash for
    // the absolute name and the kept backslash for the parent name.
    std::string path;
  } cases[] = {
      {"complete", list, "tovel.shell", kCheckOk, ""},
      {"upper-case digests", upper, "tovel.shell", kCheckOk, ""},
      {"no program", list, "other", kCheckNoExe, v + "/other"},
      {"no program required", list, "", kCheckOk, ""},
      {"no list", "<none>", "tovel.shell", kCheckNoList, v + "/md5.json"},
      {"bad json", "[{", "tovel.shell", kCheckNoList, v + "/md5.json"},
      {"empty array", "[]", "", kCheckOk, ""},
      {"object root", "{}", "", kCheckOk, ""},
      {"wrong types", "[1, {\"file\": 2, \"md5\": []}]", "", kCheckMismatch, v + "/"},
      {"missing file", "[{\"file\":\"gone\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}]", "", kCheckMismatch,
       v + "/gone"},
      {"parent name", "[{\"file\":\"..\\\\victim\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}]", "",
       kCheckMismatch, v + "/..\\victim"},
      {"absolute name", "[{\"file\":\"/etc/hostname\",\"md5\":\"\"}]", "", kCheckMismatch, v + "//etc/hostname"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "", kCheckNoList, v + "/md5.json"},
  };
  // Gives the "parent name" case a real file to point at, so its mismatch is not just a missing
  // target.
  WriteFile(dir / "victim", "");
  for (const Case& c : cases) {
    if (c.list == "<none>")
      unlink((v + "/md5.json").c_str());
    else
      WriteFile(v + "/md5.json", c.list);
    std::string out;
    EXPECT_EQ(CheckInstallation(v, c.exe, &out), c.code) << c.what;
    EXPECT_EQ(out, c.path) << c.what;
  }
  std::string out;
  EXPECT_EQ(CheckInstallation(dir / "missing", "", &out), kCheckNoDir);
  EXPECT_EQ(out, dir / "missing");
  // The loop left the deeply nested list in place; without the good one the check would stop at
  // kCheckNoList and not reach the changed file.
  WriteFile(v + "/md5.json", list);
  WriteFile(v + "/lang.ini", "changed");
  EXPECT_EQ(CheckInstallation(v, "", &out), kCheckMismatch);
  EXPECT_EQ(out, v + "/lang.ini");
}

}  // namespace
}  // namespace launcher
