// The Lua module "pocketsphinx": work on worker threads, results on the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "support/speech_audio.h"
#include "support/log_tap.h"
#include "tovel_cocos/speech_language_model.h"

using namespace cocos2d;
using cocos_test::AppFixture;

namespace {

// AlignKeepsArrayOrderAndReportsFailures splits this into words and compares the returned words,
// joined by single spaces, with the whole string. Keep exactly one space between words and none at
// the ends.
const char kCounting[] = "one two three four five six seven eight nine ten eleven";

// The recordings are made once and shared by the whole suite, while each test launches its own
// application. A test may add files to the shared folder but must leave the existing ones as they
// are.
class LuaSpeechTest : public AppFixture {
 protected:
  // Each ASSERT returns at the first failed step, because the later steps need the files made
  // before them: two.wav, for one, is joined from a.wav, quiet.wav and b.wav.
  static void SetUpTestSuite() {
    audio_ = new cocos_test::TempDir;
    const std::string d = audio_->path();
    ASSERT_TRUE(speech_test::Speak(kCounting, d + "/counting.wav"));
    ASSERT_TRUE(speech_test::Speak("hello world", d + "/a.wav"));
    ASSERT_TRUE(speech_test::Speak("this is a test", d + "/b.wav"));
    // Two utterances with a second of quiet between them.
    ASSERT_EQ(std::system(("sox -R -n -r 16000 -c 1 -b 16 " + d + "/quiet.wav synth 1 whitenoise vol 0.001 && sox " + d +
                           "/a.wav " + d + "/quiet.wav " + d + "/b.wav " + d + "/two.wav")
                              .c_str()),
              0);
    // The recognize test hands this path to the model writer and then reads two.corpus.lm and
    // two.corpus.dict beside it, so the name and those suffixes belong together.
    audio_->Write("two.corpus", "hello world\nthis is a test\n");
    // A hundred letters carry no RIFF header, so only the name says .wav.
    audio_->Write("junk.wav", std::string(100, 'j'));
    ASSERT_EQ(std::system(("cp " + speech_test::kDictionary + " " + d + "/cmudict-en-us.dict").c_str()), 0);
  }
  static void TearDownTestSuite() { delete audio_; }
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
  }
  int Run(const std::string& code) { return LuaEngine::getInstance()->executeString(code.c_str()); }
  // Runs the main thread's posted work until the global is set.
  bool PumpUntil(const char* global) {
    // 6000 rounds with 10 ms of sleep give the worker at least a minute. The wait ends on any
    // value other than nil, so a global used before has to be set to nil first or the old value
    // counts as the new result.
    for (int i = 0; i < 6000 && Global(global) == "nil"; ++i) {
      // The test itself occupies the main thread, so callbacks posted by the workers run only when
      // the scheduler is driven here.
      Director::getInstance()->getScheduler()->update(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Global(global) != "nil";
  }
  // Gives the path as a quoted Lua literal, ready to paste into script text. Nothing is escaped,
  // so the path may hold no quote or backslash.
  static std::string A(const std::string& name) { return "'" + audio_->path() + "/" + name + "'"; }
  static cocos_test::TempDir* audio_;
};
cocos_test::TempDir* LuaSpeechTest::audio_;

TEST_F(LuaSpeechTest, RecognizeGivesOneTablePerUtterance) {
  // The model of the two sentences, built by the writer.
  ASSERT_EQ(Run("pocketsphinx.Init(" + A("cmudict-en-us.dict") + ")"), 0);
  ASSERT_TRUE(tovel_cocos::speech_build_language_model(nullptr, (audio_->path() + "/two.corpus").c_str()));
  // The joined recording has 16000 samples a second while the config says 8000. Both sentences are
  // still expected, so this also covers a configured rate that differs from the file's.
  ASSERT_EQ(Run("pocketsphinx.recognize({['-hmm'] = '" + speech_test::kHmm + "', ['-lm'] = " + A("two.corpus.lm") +
                ", ['-dict'] = " + A("two.corpus.dict") + ", ['-infile'] = " + A("two.wav") +
                ", ['-samprate'] = 8000}, function(r) result = r end)"),
            0);
  EXPECT_EQ(Global("result"), "nil");  // nothing arrives before the main thread runs its work
  ASSERT_TRUE(PumpUntil("result"));
  // The chunk returns 1 only when every assert holds; a failed one raises an error instead, and
  // its text shows in the printed log. The 1.001 leaves room for rounding in a probability. At the
  // usual 100 frames a second, 150 frames are 1.5 s; the second utterance follows a sentence and a
  // second of quiet, so frames counted from the start of the file would be expected to exceed
  // that.
  EXPECT_EQ(Run(R"lua(
    assert(type(result) == 'table', tostring(result))
    assert(#result == 2, #result)
    assert(result[1].hyp == 'hello world', result[1].hyp)
    assert(result[2].hyp == 'this is a test', result[2].hyp)
    for _, u in ipairs(result) do
      assert(#u.backTrace >= 2)
      local last = -1
      for _, s in ipairs(u.backTrace) do
        assert(type(s.word) == 'string' and s.sf >= last and s.ef >= s.sf and s.pprob >= 0 and s.pprob <= 1.001, s.word .. s.sf .. ' ' .. s.pprob)
        assert(type(s.ascr) == 'number' and type(s.lscr) == 'number' and type(s.lback) == 'number')
        last = s.sf
      end
      assert(u.backTrace[1].sf < 150, 'first frame ' .. u.backTrace[1].sf)  -- frames count from each utterance's start
    end
    return 1)lua"),
            1)
      << AllLog();

  // Errors come back as texts.
  struct Case {
    // The configs grow step by step, each failing one stage later: no usable model, then a model
    // but no recording, then a recording path that leads to a text file.
    std::string config, error;
  } cases[] = {
      {"{['-hmm'] = '/no/such/model'}", "invalid config"},
      {"{['-hmm'] = '" + speech_test::kHmm + "', ['-lm'] = " + A("two.corpus.lm") + ", ['-dict'] = " +
           A("two.corpus.dict") + "}",
       "cannot open input audio file"},
      {"{['-hmm'] = '" + speech_test::kHmm + "', ['-lm'] = " + A("two.corpus.lm") + ", ['-dict'] = " +
           A("two.corpus.dict") + ", ['-infile'] = " + A("two.corpus") + "}",
       "input audio file is invalid .wav "},
  };
  for (const Case& c : cases) {
    Run("result = nil");
    // The call returns 0 for bad configs too; the failure arrives only as the callback's argument.
    ASSERT_EQ(Run("pocketsphinx.recognize(" + c.config + ", function(r) result = r end)"), 0);
    ASSERT_TRUE(PumpUntil("result"));
    EXPECT_EQ(Global("result"), c.error);
  }
}

TEST_F(LuaSpeechTest, AlignKeepsArrayOrderAndReportsFailures) {
  // There is no '-lm' entry here: the word list passed to align takes the place of a language
  // model.
  const std::string config = "{['-hmm'] = '" + speech_test::kHmm + "', ['-dict'] = '" + speech_test::kDictionary +
                             "', ['-infile'] = " + A("counting.wav") + "}";
  // Eleven words make the order check meaningful: were the indices sorted as text, 10 and 11 would
  // come before 2.
  ASSERT_EQ(Run("local words = {} for w in ('" + std::string(kCounting) +
                "'):gmatch('%S+') do words[#words + 1] = w end "
                "pocketsphinx.align(" + config + ", words, function(r) aligned = r end)"),
            0);
  ASSERT_TRUE(PumpUntil("aligned"));
  // Each phone must lie within the frames of its word, and the words must come back in the order
  // they were given.
  EXPECT_EQ(Run(R"lua(
    assert(type(aligned) == 'table', tostring(aligned))
    local said = {}
    for i, w in ipairs(aligned) do
      said[i] = w.word
      assert(w.ef > w.sf and #w.phone > 0)
      for _, p in ipairs(w.phone) do assert(p.sf >= w.sf and p.ef <= w.ef and type(p.phone) == 'string') end
    end
    assert(table.concat(said, ' ') == ')lua" + std::string(kCounting) + R"lua(', table.concat(said, ' '))
    return 1)lua"),
            1);

  // An unknown word in the list, an argument that is no table and an empty list must each still
  // reach the callback, with a non-empty text in place of the table.
  for (const char* words : {"{'one', 'zzzqx'}", "'not a table'", "{}"}) {
    Run("aligned = nil");
    ASSERT_EQ(Run("pocketsphinx.align(" + config + ", " + words + ", function(r) aligned = r end)"), 0);
    ASSERT_TRUE(PumpUntil("aligned")) << words;
    EXPECT_EQ(Run("return type(aligned) == 'string' and #aligned > 0 and 1 or 0"), 1) << Global("aligned");
  }
}

TEST_F(LuaSpeechTest, AlignLineAndAlignFileDeliverTheReport) {
  // AlignLine and AlignFile take no config table, so the dictionary and the acoustic model are set
  // here beforehand.
  ASSERT_EQ(Run("pocketsphinx.Init(" + A("cmudict-en-us.dict") + ", '" + speech_test::kHmm + "')"), 0);
  ASSERT_EQ(Run("pocketsphinx.AlignLine(" + A("b.wav") + ", 'this is a test', function(r) line = r end)"), 0);
  ASSERT_TRUE(PumpUntil("line"));
  EXPECT_NE(Global("line").find("\"word\":\"test\""), std::string::npos) << Global("line");

  // A missing file and a ".wav" of the wrong kind start nothing; the line's files serve the
  // file form.
  tovel_test::LogTap log;
  ASSERT_EQ(Run("pocketsphinx.AlignLine(" + A("missing.wav") + ", 'this', function(r) bad = r end)"), 0);
  ASSERT_EQ(Run("pocketsphinx.AlignFile(" + A("junk.wav") + ", 'a', 'b', function(r) bad = r end)"), 0);
  EXPECT_TRUE(log.Has("Failed to open file"));
  std::string writable = FileUtils::getInstance()->getWritablePath();
  // Reads the test.lm and test.dict that the AlignLine call above left in the writable folder, so
  // that call has to finish first.
  ASSERT_EQ(Run("pocketsphinx.AlignFile(" + A("b.wav") + ", '" + writable + "test.lm', '" + writable +
                "test.dict', function(r) file = r end)"),
            0);
  ASSERT_TRUE(PumpUntil("file"));
  EXPECT_EQ(Global("file"), Global("line"));
  // Checked last on purpose: the wait for "file" has driven the queue meanwhile, so a callback
  // from the two refused calls would have had its chance to set this.
  EXPECT_EQ(Global("bad"), "nil");
}

TEST_F(LuaSpeechTest, ResultsForAnEarlierEngineAreDropped) {
  tovel_test::LogTap log;
  ASSERT_EQ(Run("pocketsphinx.Init(" + A("cmudict-en-us.dict") + ", '" + speech_test::kHmm + "')"), 0);
  ASSERT_EQ(Run("pocketsphinx.AlignLine(" + A("a.wav") + ", 'hello world', function(r) line = r end)"), 0);
  // The scheduler has not been driven since AlignLine, so its callback is still outstanding when
  // the Lua state it belongs to is replaced.
  app_->RestartLuaEngine();
  // The callback must not run, so there is no global to wait for; the log line marks the moment
  // the result was discarded.
  for (int i = 0; i < 6000 && !log.Has("speech result dropped"); ++i) {
    Director::getInstance()->getScheduler()->update(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Has("speech result dropped"));
  EXPECT_EQ(Global("line"), "nil");
}

}  // namespace
