// The sentence language model and dictionary writer of the offline alignment: a trigram
// model in the ARPA text format computed from one sentence (or a corpus file) with QuickLM's
// fixed discount, and a pronunciation dictionary of just the sentence's words, copied from
// the main dictionary that speech_load_dictionary fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovel_cocos {

// Adds the entries of the dictionary file at path to the process-wide main dictionary (a
// word already there keeps its first pronunciation) and returns the number of entries held
// afterwards, or 0 when the file cannot be read. A line is the word, one whitespace byte and
// the pronunciation; lines longer than 254 bytes, lines without a pronunciation and files
// larger than 64 MiB are skipped with a logged error.
int speech_load_dictionary(const char* path);

// The stored pronunciation of word (the rest of its source line, line end included), or
// false when the main dictionary has no such word.
bool speech_dictionary_lookup(const std::string& word, std::string* pronunciation);

// Writes base + ".lm" and base + ".dict" for sentence; a null or empty sentence reads base
// itself as a corpus, one sentence per line. Nothing is written (and a line is logged) for a
// base path over 250 bytes, a missing or empty corpus, or an ".lm" file that cannot be
// created; returns whether the model was written.
bool speech_build_language_model(const char* sentence, const char* base);

// The words of a sentence: maximal runs of bytes that are not whitespace.
std::vector<std::string> speech_split_words(const std::string& sentence);

// N-gram counts of sentences, keys ordered by their bytes.
struct NgramCounts {
  std::map<std::string, int64_t> unigrams, bigrams, trigrams;
  int sentences = 0;
};

// Adds one sentence, framed by "<s>" and "</s>", to counts.
void speech_count_ngrams(const std::string& sentence, NgramCounts* counts);

// The model text of counts, exactly as the ".lm" file holds it.
std::string speech_language_model_text(const NgramCounts& counts);

}  // namespace tovel_cocos
