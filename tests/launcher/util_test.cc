// The launcher's settings, names, digests and deletions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dui/glyph_check.h"
#include "install_check.h"
#include "launcher_test_support.h"
#include "launcher_util.h"
#include "sys_info.h"
#include "update_worker.h"

namespace launcher {
namespace {

using launcher_test::Exists;
using launcher_test::ReadFile;
using launcher_test::TempDir;
using launcher_test::WriteFile;

// Checks the launcher's helpers directly, with no server and no started program, mostly through
// tables whose failures name the row. Tests that touch launcher paths make a TempDir first and a
// ScopedLauncherEnv on top of it, so the environment goes away before its folder. Settings are
// written to AppConfigPath(), where GetAppInt and LoadClientConfig read them. Env(), Client() and
// the locale variables are shared by the whole process, so a test sets the values it depends on.
TEST(LauncherIni, GetStringWritesDefaultsOnlyWhenTheFileHasNoText) {
  TempDir dir;
  CIni ini;
  ini.SetPath(dir / "a.ini");
  WriteFile(dir / "a.ini", "[App]\nempty=\nset=value\n");
  // result is the length of the text found in the file, not of the text handed back: "value" gives
  // 5, while a missing key gives 0 although text then holds the default.
  struct Case {
    const char* key;
    const char* def;
    int result;
    const char* text;
    bool written;
  } cases[] = {
      {"set", "other", 5, "value", false},    // the file's value wins
      {"empty", "dflt", 0, "dflt", true},     // an empty value is overwritten with the default
      {"missing", "dflt2", 0, "dflt2", true}, // a missing key is written with its default
      {"none", "", 0, "", false},             // without default nothing is written
  };
  for (const Case& c : cases) {
    // The string works in both directions: it goes in as the default and comes out as the value.
    std::string text = c.def;
    EXPECT_EQ(ini.GetString("App", c.key, text), c.result) << c.key;
    EXPECT_EQ(text, c.text) << c.key;
    std::string again;
    ini.GetString("App", c.key, again);
    // The second read passes an empty default, so it shows what the file really holds. For "empty"
    // the first call returned 0 but stored "dflt", which is now read back; for "none" nothing was
    // stored and the text stays empty.
    EXPECT_EQ(again, c.written || c.result ? c.text : "") << c.key;
  }
  // The file has no Version section yet, so SetString has to create it along with the key.
  EXPECT_TRUE(ini.SetString("Version", "student", "1.2.3"));
  std::string v;
  EXPECT_EQ(ini.GetString("Version", "student", v), 5);
  EXPECT_EQ(v, "1.2.3");
}

TEST(LauncherIni, GetAppIntTakesLeadingDigitsAndWritesMissingDefaults) {
  TempDir dir;
  launcher_test::ScopedLauncherEnv env(dir.path(), "https://127.0.0.1:1", "https://127.0.0.1:2");
  WriteFile(AppConfigPath(), "[App]\nA=42abc\nB=abc\nC=\nD=-7\nE=99999999999999\n");
  EXPECT_EQ(GetAppInt("A", 1), 42);
  // Text without leading digits counts as 0, not as the default. The default is for a key that is
  // empty or missing, as C and F show.
  EXPECT_EQ(GetAppInt("B", 1), 0);
  EXPECT_EQ(GetAppInt("C", 1500), 1500);
  EXPECT_EQ(GetAppInt("D", 0), -7);
  // A number too large for an int is held at the largest int instead of wrapping round.
  EXPECT_EQ(GetAppInt("E", 0), 0x7fffffff);
  EXPECT_EQ(GetAppInt("F", 3), 3);
  std::string text = ReadFile(AppConfigPath());
  EXPECT_NE(text.find("B=abc"), std::string::npos) << "a value without digits is left as it is";
  EXPECT_NE(text.find("C=1500"), std::string::npos);
  EXPECT_NE(text.find("F=3"), std::string::npos);
}

TEST(LauncherNames, VersionsAndProgramNamesThatMayNameFolders) {
  for (const char* ok : {"1.0.0", "2.5.1-beta_3", "a", "V.1"}) EXPECT_TRUE(IsValidVersion(ok)) << ok;
  // The last entry consists of allowed characters and is refused for its length of 65 alone.
  // "%2e%2e" fails on the percent sign, without any decoding.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "1 0", "x:y", "%2e%2e",
                          "12345678901234567890123456789012345678901234567890123456789012345"})
    EXPECT_FALSE(IsValidVersion(bad)) << bad;
  EXPECT_TRUE(IsPlainName("tovel.shell"));
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) EXPECT_FALSE(IsPlainName(bad)) << bad;
  TempDir dir;
  launcher_test::ScopedLauncherEnv env(dir.path(), "", "");
  EXPECT_EQ(GetVersionDir("tovel.shell", "1.0"), dir.path() + "/data/tovel.shell/bin/1.0");
  // A refused name gives an empty path, so callers have to test for that before they append to the
  // result or delete below it.
  EXPECT_EQ(GetVersionDir("../x", "1.0"), "");
  EXPECT_EQ(GetVersionDir("tovel.shell", ".."), "");
  EXPECT_EQ(GetVersionDir("tovel.shell", std::string(300, 'a')), "") << "a long path is refused, never cut";
}

TEST(LauncherDigest, FileDigestMatchesTextDigest) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "abc", "abc");
  std::string hex;
  ASSERT_TRUE(FileMd5(dir / "empty", &hex));
  // An empty file is a valid input with a digest of its own, unlike a missing file or a folder,
  // for which FileMd5 returns false.
  EXPECT_EQ(hex, Md5Hex(""));
  ASSERT_TRUE(FileMd5(dir / "abc", &hex));
  // A fixed, well-known digest is needed here: comparing the two functions with each other would
  // miss an error they share.
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(FileMd5(dir / "missing", &hex));
  EXPECT_FALSE(FileMd5(dir.path(), &hex)) << "a folder has no digest";
}

TEST(LauncherText, SplitReplaceEncodeAndLanguages) {
  // The double slash yields no empty part, so runs of separators count as one.
  EXPECT_EQ(SplitByChars("a\\b//c", "\\/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ReplaceChars("a/b/c", "/", '\\'), "a\\b\\c");
  // Encoding works on UTF-8 bytes, so the single letter é becomes two escapes, and the slash is
  // escaped as well.
  EXPECT_EQ(UrlEncode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // The region matters for Chinese: zh_CN has its own texts, while zh_TW falls back to English
  // just as "C" does.
  struct Case {
    const char* lang;
    const char* text105;
  } cases[] = {{"ja_JP.UTF-8", "解凍中..."}, {"ko_KR.UTF-8", "압축 해제 중 ..."}, {"zh_CN.UTF-8", "正在解压..."},
               {"zh_TW.UTF-8", "unzip the setup files..."}, {"C", "unzip the setup files..."}};
  std::string saved = getenv("LANG") ? getenv("LANG") : "";
  // LC_ALL and LC_MESSAGES rank above LANG in the usual locale order, so a value inherited from
  // the shell could override the language each row sets.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(LoadResourceString(105), c.text105) << c.lang;
  }
  setenv("LANG", "C", 1);
  EXPECT_EQ(FormatWithInt(LoadResourceString(107), 3), "file check error, code 3");
  if (saved.empty()) unsetenv("LANG"); else setenv("LANG", saved.c_str(), 1);
}

// The launcher's window draws every text of its four languages with real glyphs:
// kana, Hangul, ideographs and the full-width comma of the English errors.
TEST(LauncherText, EveryLanguageDrawsItsOwnGlyphs) {
  std::string saved = getenv("LANG") ? getenv("LANG") : "";
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const char* lang : {"C", "ja_JP.UTF-8", "ko_KR.UTF-8", "zh_CN.UTF-8"}) {
    setenv("LANG", lang, 1);
    // Walks the resource ids from 103 to 116, both included. A text added outside this range needs
    // the bounds moved to be checked.
    for (int id = 103; id <= 116; ++id) {
      std::string text = LoadResourceString(id);
      EXPECT_EQ(dui_test::MissingGlyphs(text), "") << lang << " " << id << ": " << text;
    }
  }
  if (saved.empty()) unsetenv("LANG"); else setenv("LANG", saved.c_str(), 1);
}

TEST(LauncherFiles, DeleteFolderTreeStaysBelowItsRootAndNeverFollowsLinks) {
  TempDir dir;
  std::string root = dir / "root";
  WriteFile(dir / "outside/keep.txt", "keep");
  WriteFile(root + "/v/a/file", "x", 0444);  // read-only files go too
  WriteFile(root + "/v/.dot", "stays");
  // Two links to the same outside folder: one inside the tree to be deleted, one directly below
  // the root, to be tried as a path component and as the target itself.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (root + "/v/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (root + "/linked").c_str()), 0);

  EXPECT_FALSE(DeleteFolderTree(dir / "outside", root)) << "outside the root";
  EXPECT_FALSE(DeleteFolderTree(root, root)) << "the root itself";
  // This path begins with the root's text but resolves to the outside folder, so comparing
  // prefixes alone would let it pass.
  EXPECT_FALSE(DeleteFolderTree(root + "/v/../../outside", root));
  EXPECT_FALSE(DeleteFolderTree(root + "/linked/keep.txt", root)) << "through a link";
  // False does not mean that nothing happened: the other entries are gone and just the dot entry
  // and its folder remain, as the next checks show.
  EXPECT_FALSE(DeleteFolderTree(root + "/v", root)) << "a dot entry keeps the folder";
  EXPECT_FALSE(Exists(root + "/v/a"));
  EXPECT_FALSE(Exists(root + "/v/link"));
  EXPECT_TRUE(Exists(root + "/v/.dot"));
  // The third argument set to false lifts the protection of dot entries, so the folder can now go
  // completely.
  EXPECT_TRUE(DeleteFolderTree(root + "/v", root, false));
  EXPECT_FALSE(Exists(root + "/v"));
  EXPECT_TRUE(DeleteFolderTree(root + "/linked", root)) << "the link itself is removed";
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
}

TEST(LauncherFiles, ClearCacheKeepsTheUserFilesInAnyCase) {
  TempDir dir;
  launcher_test::ScopedLauncherEnv env(dir.path(), "", "");
  std::string app = dir / "data/tovel.shell";
  WriteFile(app + "/CONFIG.INI", "a");
  WriteFile(app + "/Config.Json", "b");
  WriteFile(app + "/userdata", "c");
  WriteFile(app + "/bin/1.0/tovel.shell", "x");
  WriteFile(app + "/bin/Temp/1.0.zip", "z");
  WriteFile(app + "/other.txt", "o");
  // This file has a protected name but lies one level above the program's folder, so it tests the
  // limit of the clearing, not the name rule.
  WriteFile(dir / "data/config.json", "neighbour");
  WriteFile(dir / "outside/x", "x");
  // The name merely starts with a protected one, so whole names have to be compared. The entry is
  // removed as a link, and its target folder stays.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (app + "/config.json.d").c_str()), 0);
  EXPECT_EQ(ClearCache("tovel.shell"), 0);
  EXPECT_EQ(launcher_test::ReadFile(app + "/CONFIG.INI"), "a");
  EXPECT_EQ(launcher_test::ReadFile(app + "/Config.Json"), "b");
  EXPECT_EQ(launcher_test::ReadFile(app + "/userdata"), "c");
  EXPECT_FALSE(Exists(app + "/bin"));
  EXPECT_FALSE(Exists(app + "/other.txt"));
  EXPECT_FALSE(Exists(app + "/config.json.d"));
  EXPECT_EQ(ReadFile(dir / "outside/x"), "x");
  EXPECT_EQ(ReadFile(dir / "data/config.json"), "neighbour") << "nothing beside the install root changes";
  // Below data this name would resolve to the existing outside folder. The call returns 0 as well,
  // so 0 is no sign that anything was deleted.
  EXPECT_EQ(ClearCache("../outside"), 0);
  EXPECT_TRUE(Exists(dir / "outside/x"));
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

TEST(LauncherConfig, UnusableModeAndChannelFallBackToTheirDefaults) {
  launcher_test::TempDir dir;
  launcher_test::ScopedLauncherEnv env(dir.path(), "https://primary", "https://fallback");
  Env().teacher_fallback_url = "https://teacher";
  // TEACHER selects the teacher fallback in any letter case, yet the mode keeps its spelling. The
  // mode becomes part of the URL path and the channel can name an ini section, so values with
  // slashes, "]" or "=" are replaced by the defaults, each setting on its own.
  struct Case {
    const char* ini;
    const char* mode;
    const char* channel;
    const char* fallback;
  } cases[] = {
      {"[App]\n", "student", "brimo", "https://fallback"},
      {"[App]\nclientMode=TEACHER\nchannel=vobra\n", "TEACHER", "vobra", "https://teacher"},
      {"[App]\nclientMode=../../x\nchannel=a]b\n", "student", "brimo", "https://fallback"},
      {"[App]\nclientMode=a/b\nchannel=x=y\n", "student", "brimo", "https://fallback"},
  };
  for (const Case& c : cases) {
    launcher_test::WriteFile(AppConfigPath(), c.ini);
    LoadClientConfig();
    EXPECT_EQ(Client().mode, c.mode) << c.ini;
    EXPECT_EQ(Client().channel, c.channel) << c.ini;
    EXPECT_EQ(Client().base_urls, (std::vector<std::string>{"https://primary", c.fallback})) << c.ini;
  }
  // Values reach the URL encoded.
  Client().mode = "stu dent";
  Client().channel = "a&b";
  // Only the low 32 bits of the time are sent, as a signed number: 0x100000001 becomes 1, and
  // 0xFFFFFFFF below becomes -1.
  EXPECT_EQ(BuildVersionUrl("https://h", 0x100000001LL, "ID", "1.0 beta"),
            "https://h/public/versions/shell/stu%20dent?platform=linux&channel=a%26b&tm=1&id=ID&version=1.0%20beta");
  // An empty device id or version drops its whole parameter instead of sending "id=" or "version="
  // without a value.
  EXPECT_EQ(BuildVersionUrl("https://h", 0xFFFFFFFFLL, "", ""),
            "https://h/public/versions/shell/stu%20dent?platform=linux&channel=a%26b&tm=-1");
}

}  // namespace
}  // namespace launcher
