// lang.ini texts and the UI language.
#include <gtest/gtest.h>

#include "ini.h"
#include "lang.h"
#include "test_util.h"

namespace {

// Checks how a locale becomes a language id, how a text is found and filled in for that id, and
// how UTF-8 and UTF-16 convert. The fixture loads a small lang.ini into the shared LangIni(), and
// its tests then switch the process-wide id with SetLangId. Both outlive a test, so TearDown puts
// back the saved id and loads the lang.ini of TOVEL_BIN_DIR again. The tests outside the fixture
// do not need that sample file.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_id_ = GetLangId();
    // The sections differ on purpose: "fr" lacks APP_TITLE and only "en" has ONLY_EN, so the text
    // found tells which section answered.
    shell_test::WriteFile(dir_ / "lang.ini",
                          "[en]\nAPP_TITLE=Tovel $0\nONLY_EN=english\nPAIR=$0 and $1\n"
                          "[fr]\nONLY_FR=francais\n"
                          "[zh-CN]\nAPP_TITLE=Tovel $0 zh\n");
    ASSERT_TRUE(LangIni().Load((dir_ / "lang.ini").c_str()));
  }
  void TearDown() override {
    SetLangId(saved_id_);
    LangIni().Load((std::string(TOVEL_BIN_DIR) + "/lang.ini").c_str());
  }
  shell_test::TempDir dir_;
  std::string saved_id_;
};

TEST(LangIdTest, FromLocaleIds) {
  struct Case {
    uint32_t lcid;
    // The empty id means no supported language. 0x0404 (Taiwan) gives "zh-CN"; among these rows
    // only the neutral Traditional Chinese id 0x7C04 gives "zh-TW".
    const char* id;
  } cases[] = {{0x0804, "zh-CN"}, {0x0404, "zh-CN"}, {0x7C04, "zh-TW"}, {0x0409, "en"}, {0x0416, "pt"},
               {0x0462, ""},      {0x0421, "id"},    {0x0456, "gl"},    {0x0417, ""},   {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(LangIdFromLcid(c.lcid), c.id) << std::hex << c.lcid;
}

TEST(LangIdTest, FromPosixLocales) {
  struct Case {
    const char* locale;
    const char* id;
  } cases[] = {{"en_US.UTF-8", "en"},   {"pt_BR.UTF-8", "pt"},    {"zh_CN.UTF-8", "zh-CN"},
               {"zh_TW.UTF-8", "zh-CN"}, {"zh_Hant_TW", "zh-TW"}, {"de", "de"},
               {"C", ""},                {"POSIX", ""},           {"C.UTF-8", ""},
               {"xx_YY", ""},            {"", ""},                {"nb_NO.UTF-8", "no"},
               {"fr_FR@euro", "fr"}};
  // Two steps are checked as one, name to LCID and LCID to id, so "zh_TW" ends at "zh-CN" just as
  // 0x0404 does above.
  for (const Case& c : cases) EXPECT_EQ(LangIdFromLcid(LcidFromLocaleName(c.locale)), c.id) << c.locale;
}

TEST(LangIdTest, LocaleVariablesInOrder) {
  // Must come before the first setenv, so that it holds the values from before the test.
  shell_test::SavedEnvironment saved({"LC_ALL", "LC_MESSAGES", "LANG"});
  setenv("LANG", "de_DE.UTF-8", 1);
  unsetenv("LC_ALL");
  setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  // LANG is set to German here as well, so "ja" shows that LC_MESSAGES wins over it; LC_ALL then
  // wins over both.
  EXPECT_EQ(InitLangId(), "ja");
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  EXPECT_EQ(InitLangId(), "ru");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(InitLangId(), "de");
}

TEST_F(LangTest, SectionChoiceAndMissingKeys) {
  struct Case {
    const char* lang;
    const char* key;
    const char* text;
    bool found;
  } cases[] = {
      {"en", "APP_TITLE", "Tovel $0", true},
      {"zh-CN", "APP_TITLE", "Tovel $0 zh", true},
      {"fr", "APP_TITLE", "APP_TITLE", false},  // no second look in "en"
      {"fr", "ONLY_FR", "francais", true},
      {"de", "ONLY_EN", "english", true},        // no section: "en"
      {"", "ONLY_EN", "english", true},
      {"en", "MISSING", "MISSING", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "/" + c.key);
    SetLangId(c.lang);
    EXPECT_EQ(GetLocalizedString(c.key), c.text);
    // The marker shows that a failed lookup leaves the caller's string alone, whereas
    // GetLocalizedString falls back to the key itself.
    std::string out = "untouched";
    EXPECT_EQ(TryGetLocalizedString(c.key, out), c.found);
    EXPECT_EQ(out, c.found ? std::string(c.text) : std::string("untouched"));
  }
  EXPECT_TRUE(HasLangSection("fr"));
  EXPECT_FALSE(HasLangSection("FR"));
  EXPECT_TRUE(HasLangKey("en", "PAIR"));
}

TEST_F(LangTest, Formatting) {
  SetLangId("en");
  EXPECT_EQ(FormatLocalized("PAIR", {"a", "b"}), "a and b");
  EXPECT_EQ(FormatLocalized("APP_TITLE", {"Teacher"}), "Tovel Teacher");
  // Indexes are replaced in rising order over the whole text: "$0 $1" becomes "$1 $1", and then
  // both turn into "x".
  EXPECT_EQ(FormatText("$0 $1", {"$1", "x"}), "x x") << "a replacement holding a later index is replaced again";
  EXPECT_EQ(FormatText("$0$0", {"$0"}), "$0$0") << "scanning goes on after each replacement";
  EXPECT_EQ(FormatText("no args $0", {}), "no args $0");
  std::string s = "aaa";
  // Each of the three letters is replaced once, giving six. Searching the inserted text again
  // would never end, as it holds the pattern too.
  ReplaceAll(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
  EXPECT_EQ(GetLocalizedWString("APP_TITLE"), u"Tovel $0");
  std::u16string w;
  EXPECT_TRUE(TryGetLocalizedWString(u"ONLY_EN", w));
  EXPECT_EQ(w, u"english");
}

TEST(LangTextTest, ShippedFileHasTheShellKeys) {
  // A separate CIni reads the file, so the texts loaded in LangIni() play no part.
  CIni ini((std::string(TOVEL_BIN_DIR) + "/lang.ini").c_str());
  for (const char* sec : {"en", "zh-CN", "zh-TW"}) {
    for (const char* key : {"APP_TITLE", "APPTEST_TITLE", "CHOOSE_CLIMODE", "APP_ALREADY_EXISTS", "none", "student",
                            "teacher", "admin", "ok", "LOCALE_NAME"}) {
      EXPECT_TRUE(ini.HasKey(sec, key)) << sec << "/" << key;
    }
  }
}

TEST(Utf16Test, RoundTrips) {
  const std::string texts[] = {"plain", "学生", "emoji \xF0\x9F\x98\x80", ""};
  for (const auto& t : texts) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(t)), t);
  // The character lies above U+FFFF, so its four UTF-8 bytes become a surrogate pair.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
  // 0xC3 opens a two-byte sequence; with the second byte absent, one U+FFFD stands in for it.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), std::u16string(1, 0xFFFD)) << "a cut sequence never reads past the end";
}

}  // namespace
