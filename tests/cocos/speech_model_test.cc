// The sentence language model and dictionary writer, and the main dictionary loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

extern "C" {
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
}

#include "support/speech_audio.h"
#include "cocos/test_dirs.h"
#include "tovel_cocos/speech_language_model.h"

namespace {

using speech_test::ReadAll;
using tovel_cocos::speech_build_language_model;
using tovel_cocos::speech_load_dictionary;

TEST(SpeechLanguageModel, WorkedExamplesAreExact) {
  cocos_test::TempDir dir;
  const std::string base = dir.path() + "/ab";
  ASSERT_TRUE(speech_build_language_model("A B", base.c_str()));
  // Probabilities are base-10 logarithms after halving for the discount. Four entries including
  // the sentence marks give A 1/4 * 0.5 = 0.125, or -0.9031. The back-off weight after A is the
  // 0.5 held back divided by what its seen successor B leaves, 0.5 / (1 - 0.125) = 0.5714, or
  // -0.2430. With no successor it is 0.5 / 1, or -0.3010, as for the end mark.
  EXPECT_EQ(ReadAll(base + ".lm"),
            "Language model created by QuickLM\n"
            "This model based on a corpus of 1 sentences and 4 words\n"
            "The (fixed) discount mass is $discount_mass\n"
            "\n"
            "\\data\\\n"
            "ngram 1=4\n"
            "ngram 2=3\n"
            "ngram 3=2\n"
            "\n"
            "\\1-grams:\n"
            "-0.9031 </s> -0.3010\n"
            "-0.9031 <s> -0.2430\n"
            "-0.9031 A -0.2430\n"
            "-0.9031 B -0.2430\n"
            "\n"
            "\\2-grams:\n"
            "-0.3010 <s> A 0.0000\n"
            "-0.3010 A B 0.0000\n"
            "-0.3010 B </s> -0.3010\n"
            "\n"
            "\\3-grams:\n"
            "-0.3010 <s> A B\n"
            "-0.3010 A B </s>\n"
            "\n"
            "\\end\\\n");

  // Words are separated by any whitespace byte, leading and repeated ones included.
  ASSERT_TRUE(speech_build_language_model("\t A  B\tA\r\n", base.c_str()));
  std::string lm = ReadAll(base + ".lm");
  // Now A is two of five tokens: 2/5 * 0.5 = 0.2, or -0.6990, and the others get 0.1, or -1.0000.
  // The weight for A is 0.5 / (1 - 0.1 - 0.1) = 0.625, or -0.2041.
  EXPECT_NE(lm.find("\\1-grams:\n"
                    "-1.0000 </s> -0.3010\n"
                    "-1.0000 <s> -0.2041\n"
                    "-0.6990 A -0.2041\n"
                    "-1.0000 B -0.2041\n\n"),
            std::string::npos)
      << lm;
  // A is followed once by the end mark and once by B, so each gets 1/2 * 0.5 = 0.25, or -0.6021.
  // The weight for "B A" is 0.5 / (1 - 0.25) = 0.6667, or -0.1761.
  EXPECT_NE(lm.find("\\2-grams:\n"
                    "-0.3010 <s> A -0.1761\n"
                    "-0.6021 A </s> -0.3010\n"
                    "-0.6021 A B 0.0000\n"
                    "-0.3010 B A -0.1761\n\n"),
            std::string::npos)
      << lm;
}

TEST(SpeechLanguageModel, SphinxBaseReadsTheModels) {
  cocos_test::TempDir dir;
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  struct Case {
    const char* sentence;
    const char* corpus;  // used when sentence is empty
    int unigrams;
  };
  // The expected unigrams are the distinct words plus the two sentence marks: six words make 8,
  // blanks alone make 2, and the, cat, dog and sat make 6.
  const Case cases[] = {
      {"hello world this is a test", nullptr, 8},
      {"   ", nullptr, 2},  // blanks only: "<s> </s>", no trigram section
      {"", "the cat\n\nthe dog sat\n", 6},
  };
  for (const Case& c : cases) {
    std::string base = dir.path() + "/m";
    // With an empty sentence the writer reads its corpus from the base path itself, without a
    // suffix, so the text must be there before the call.
    if (c.corpus) dir.Write("m", c.corpus);
    ASSERT_TRUE(speech_build_language_model(c.sentence, base.c_str())) << c.sentence;
    ngram_model_t* model = ngram_model_read(nullptr, (base + ".lm").c_str(), NGRAM_AUTO, lmath);
    ASSERT_NE(model, nullptr) << ReadAll(base + ".lm");
    EXPECT_EQ(ngram_model_get_counts(model)[0], static_cast<uint32>(c.unigrams));
    ngram_model_free(model);
  }
  // The corpus of three lines, one of them empty, counts three sentences.
  EXPECT_NE(ReadAll(dir.path() + "/m.lm").find("corpus of 3 sentences and 6 words"), std::string::npos);
  logmath_free(lmath);
}

TEST(SpeechLanguageModel, CorpusEndsAtAnOverlongLine) {
  cocos_test::TempDir dir;
  // Reading stops at the line of 1024 characters and does not resume after it. That leaves two
  // sentences and one, two, three plus the two marks, which makes 5 words.
  const std::string base = dir.Write("corpus", "one two\nthree\n" + std::string(1024, 'x') + "\nfour\n");
  ASSERT_TRUE(speech_build_language_model(nullptr, base.c_str()));
  std::string lm = ReadAll(base + ".lm");
  EXPECT_NE(lm.find("corpus of 2 sentences and 5 words"), std::string::npos) << lm;
  EXPECT_EQ(lm.find("four"), std::string::npos);
}

TEST(SpeechLanguageModel, RefusesWhatItCannotWrite) {
  cocos_test::TempDir dir;
  // A missing or empty corpus, and a base path longer than the writer's buffer allows.
  EXPECT_FALSE(speech_build_language_model(nullptr, (dir.path() + "/missing").c_str()));
  EXPECT_FALSE(speech_build_language_model("", dir.Write("empty", "").c_str()));
  // Pads the path to exactly 251 characters: a 20-character folder, a slash and 230 letters, for
  // example. The folder's own path must be shorter than 251 or the subtraction wraps.
  std::string long_base = dir.path() + "/" + std::string(251 - dir.path().size() - 1, 'b');
  ASSERT_EQ(long_base.size(), 251u);
  EXPECT_FALSE(speech_build_language_model("A B", long_base.c_str()));
  // The length is checked before anything is created, so a refusal leaves no partial model behind.
  EXPECT_FALSE(std::filesystem::exists(long_base + ".lm"));
  // One character less is the longest base accepted; 250 plus ".dict" and a terminator comes to
  // 256.
  std::string fits = long_base.substr(0, 250);
  EXPECT_TRUE(speech_build_language_model("A B", fits.c_str()));
  // The ".lm" cannot be created in a missing folder: neither file is written.
  EXPECT_FALSE(speech_build_language_model("A B", (dir.path() + "/no/such").c_str()));
}

TEST(SpeechDictionary, LoadsAndWritesTheSentenceDictionary) {
  cocos_test::TempDir dir;
  // Mixes usable and unusable lines: a word without a pronunciation, one with only a trailing
  // blank, and an overlong line must be skipped, while a tab as separator and a last line without
  // a newline are accepted.
  std::string first = dir.Write("first.dict",
                                "zebrafish Z IY B R AH F IH SH\n"
                                "quokka K W AA K AH\n"
                                "\n"
                                "lonely\n"
                                "blank \n"
                                "tabbed\tT AE B D\n" +
                                    std::string("overlong ") + std::string(250, 'A') + " B\n" +
                                    "after L AE S T");
  std::string second = dir.Write("second.dict", "quokka K W OW K AH\nwombat W AA M B AE T\n");
  int n1 = speech_load_dictionary(first.c_str());
  int n2 = speech_load_dictionary(second.c_str());
  // The return value is the running total of entries, not the lines of this file. Comparing
  // against n1 keeps the test independent of anything loaded earlier in the process.
  EXPECT_EQ(n2, n1 + 1);  // only wombat is new
  // A failed load returns 0 but keeps the entries already held, as the lookups below still
  // succeed.
  EXPECT_EQ(speech_load_dictionary((dir.path() + "/missing.dict").c_str()), 0);
  EXPECT_EQ(speech_load_dictionary(dir.path().c_str()), 0);  // a folder is not a dictionary

  std::string p;
  EXPECT_TRUE(tovel_cocos::speech_dictionary_lookup("quokka", &p));
  // The stored pronunciation keeps the newline of its source line, so callers must not expect a
  // bare phone list.
  EXPECT_EQ(p, "K W AA K AH\n");  // the first file's pronunciation stays
  EXPECT_TRUE(tovel_cocos::speech_dictionary_lookup("tabbed", &p));
  EXPECT_TRUE(tovel_cocos::speech_dictionary_lookup("after", &p));
  for (const char* absent : {"lonely", "blank", "overlong", ""})
    EXPECT_FALSE(tovel_cocos::speech_dictionary_lookup(absent, &p)) << absent;

  // The sentence's dictionary: known words in the model's order, each followed by an empty
  // line; case matters, unknown words are left out.
  std::string base = dir.path() + "/s";
  // Uses the entries loaded above without being handed them, so the loads must come first. The
  // sentence begins with wombat, yet the output begins with quokka because the model sorts its
  // words; "Quokka" with a capital finds no entry.
  ASSERT_TRUE(speech_build_language_model("wombat Quokka zebrafish unknown quokka", base.c_str()));
  EXPECT_EQ(ReadAll(base + ".dict"), "quokka K W AA K AH\n\nwombat W AA M B AE T\n\nzebrafish Z IY B R AH F IH SH\n\n");
}

}  // namespace
