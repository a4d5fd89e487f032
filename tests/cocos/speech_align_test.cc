// Forced alignment over PocketSphinx on sentences spoken by espeak-ng.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/speech_audio.h"
#include "cocos/test_dirs.h"
#include "cocos2d.h"
#include "tovel_cocos/speech_align.h"
#include "tovel_cocos/speech_language_model.h"

namespace {

using namespace tovel_cocos;
using speech_test::ReadAll;
using speech_test::Speak;

const char kSentence[] = "hello world this is a test";

// A parse error is recorded as a non-fatal failure showing the text, and the caller still gets a
// value back. An empty report counts as an error here, so cases that expect one compare the string
// instead.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

// Speech synthesis and aligner setup are done once for the suite, and the tests share the
// resulting folder and sentence.wav. Files the tests add stay there until the suite ends, so each
// test uses names of its own.
class SpeechAlign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new cocos_test::TempDir;
    ASSERT_TRUE(Speak(kSentence, dir_->path() + "/sentence.wav"));
    ASSERT_TRUE(std::filesystem::exists(speech_test::kHmm)) << "package pocketsphinx-en-us is needed";
    // Must run before any test builds a model: the ".dict" written for a sentence takes its
    // pronunciations from the main dictionary loaded beforehand.
    speech_align_init(speech_test::kDictionary.c_str(), speech_test::kHmm.c_str());
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    // Dropped after the variable is set, so that the next use creates a FileUtils that sees the
    // temporary folder.
    cocos2d::FileUtils::destroyInstance();
  }
  void TearDown() override {
    cocos2d::FileUtils::destroyInstance();
    unsetenv("XDG_DATA_HOME");
  }
  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  static cocos_test::TempDir* dir_;
};
cocos_test::TempDir* SpeechAlign::dir_;

TEST_F(SpeechAlign, LineReportsWordsAndPhonesInOrder) {
  std::string report = speech_align_line(Path("sentence.wav").c_str(), kSentence);
  Json::Value words = Parse(report);
  ASSERT_TRUE(words.isArray()) << report;
  std::vector<std::string> said;
  // Starts at -1 so that a first word with sf 0 passes; after that each sf must be strictly
  // greater than the one before.
  int last_sf = -1;
  for (const Json::Value& w : words) {
    said.push_back(w["word"].asString());
    EXPECT_GT(w["sf"].asInt(), last_sf) << report;
    last_sf = w["sf"].asInt();
    EXPECT_LT(w["sf"].asInt(), w["ef"].asInt());
    ASSERT_TRUE(w["phones"].isArray()) << report;
    for (const Json::Value& p : w["phones"]) {
      // Phones must lie within their word's range, but may share its first and last values, hence
      // the non-strict comparisons.
      EXPECT_GE(p["sf"].asInt(), w["sf"].asInt());
      EXPECT_LE(p["ef"].asInt(), w["ef"].asInt());
      EXPECT_LE(p["ps"].asInt(), 0);
      EXPECT_FALSE(p["best_phone"].asString().empty());
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"hello", "world", "this", "is", "a", "test"})) << report;
  // Compact, keys in order, one line.
  EXPECT_EQ(report.rfind("[{\"ef\":", 0), 0u) << report;
  EXPECT_EQ(report.back(), '\n');
}

TEST_F(SpeechAlign, SwappedPhoneScoresBelowTheRightOne) {
  // "world" as the dictionary has it, and with its vowel swapped for a far-off fricative.
  std::string base = Path("swap");
  ASSERT_TRUE(speech_build_language_model(kSentence, base.c_str()));
  std::string right = ReadAll(base + ".dict");
  std::string wrong = right;
  size_t at = wrong.find("world W ER L D");
  ASSERT_NE(at, std::string::npos) << right;
  // The searched text is 14 characters long and so is its replacement; only the phone after W
  // changes, from ER to SH.
  wrong.replace(at, 14, "world W SH L D");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the aligner opens it.
  std::ofstream(base + "-wrong.dict") << wrong;
  // Aligns the same audio with the same model, so only the dictionary can make the results differ.
  // Index 1 is the phone after W; demanding four phones keeps that position meaningful.
  auto phone_of_world = [&](const std::string& dict) {
    Json::Value words = Parse(speech_align_file(Path("sentence.wav").c_str(), (base + ".lm").c_str(), dict.c_str()));
    for (const Json::Value& w : words)
      if (w["word"] == "world" && w["phones"].size() == 4) return w["phones"][1];
    ADD_FAILURE() << "no world with four phones";
    return Json::Value();
  };
  Json::Value good = phone_of_world(base + ".dict");
  Json::Value bad = phone_of_world(base + "-wrong.dict");
  EXPECT_EQ(good["phone"], "ER");
  EXPECT_EQ(bad["phone"], "SH");
  // best_phone is reported independently of the phone the dictionary dictates, so it reveals the
  // mismatch even though the alignment was forced through SH.
  EXPECT_NE(bad["best_phone"], "SH");
  EXPECT_GE(good["ps"].asInt(), -10) << good;
  EXPECT_LE(bad["ps"].asInt(), -50) << bad;
}

TEST_F(SpeechAlign, FailuresAndFileKinds) {
  std::string lm = Path("kinds"), dict;
  ASSERT_TRUE(speech_build_language_model(kSentence, lm.c_str()));
  // Taken while lm still holds the bare base path. After the next line it ends in ".lm", and
  // appending here would give "kinds.lm.dict".
  dict = lm + ".dict";
  lm += ".lm";
  std::string wav = ReadAll(Path("sentence.wav"));
  std::string stereo = Path("stereo.wav");
  ASSERT_EQ(std::system(("sox '" + Path("sentence.wav") + "' -c 2 '" + stereo + "'").c_str()), 0);
  // The same audio under names that are not ".wav" is read as raw samples, header and all.
  std::filesystem::copy_file(stereo, Path("stereo.WAV"));
  std::filesystem::copy_file(Path("sentence.wav"), Path("sentence.raw"));
  // Very faint noise, two seconds long, stands in for silence; -R makes sox generate the same
  // samples on every run.
  ASSERT_EQ(std::system(("sox -R -n -r 16000 -c 1 -b 16 '" + Path("silence.wav") + "' synth 2 whitenoise vol 0.001").c_str()), 0);
  std::ofstream(Path("short.wav")) << "RIFF";
  struct Case {
    std::string audio, lm, dict;
    const char* expect;  // "" empty, "null\n", or "words"
  };
  // The suffix check is case-sensitive: stereo.wav is refused for its two channels, while the
  // identical bytes named stereo.WAV skip the header check and still align. Unusable input gives
  // an empty string, whereas readable audio in which the sentence is not found gives "null" and a
  // newline.
  const Case cases[] = {
      {Path("missing.wav"), lm, dict, ""},
      {dir_->path(), lm, dict, ""},  // a folder
      {stereo, lm, dict, ""},
      {Path("short.wav"), lm, dict, ""},
      {Path("stereo.WAV"), lm, dict, "words"},
      {Path("sentence.raw"), lm, dict, "words"},
      {Path("sentence.wav"), Path("missing.lm"), dict, ""},
      {Path("sentence.wav"), lm, Path("missing.dict"), ""},
      {Path("silence.wav"), lm, dict, "null\n"},
  };
  for (const Case& c : cases) {
    std::string report = speech_align_file(c.audio.c_str(), c.lm.c_str(), c.dict.c_str());
    if (std::string(c.expect) == "words")
      EXPECT_TRUE(Parse(report).isArray()) << c.audio << ": " << report;
    else
      EXPECT_EQ(report, c.expect) << c.audio;
  }
  EXPECT_EQ(speech_align_line(nullptr, kSentence), "");
  EXPECT_EQ(speech_align_line(Path("sentence.wav").c_str(), nullptr), "");
}

}  // namespace
