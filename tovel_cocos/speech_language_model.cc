/*
 * Turns counted words into the text of an n-gram model and picks the matching pronunciations out
 * of a dictionary shared by the process. A sentence or corpus is split at whitespace, counted into
 * NgramCounts, formatted in memory and then written out, the model first and the dictionary
 * second. Loading has to come before building, because building looks words up but loads nothing
 * itself. One mutex covers the shared dictionary; counting and formatting work on data the caller
 * passes.
 */
#include "tovel_cocos/speech_language_model.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

constexpr size_t kMaxDictionaryBytes = 64u << 20;
constexpr size_t kMaxCorpusBytes = 16u << 20;
// Dictionary lines are read into 255 bytes, corpus lines into 1024 (terminators included).
constexpr size_t kMaxDictionaryLine = 254;
constexpr size_t kMaxCorpusLine = 1023;
// The base path shares a 256-byte buffer with ".dict" and the terminating zero.
constexpr size_t kMaxBasePath = 250;

// Guards every use of Dictionary(), which takes no lock itself: hold this first, and keep it for
// as long as an iterator or reference into the map is in use.
std::mutex dictionary_lock;
std::map<std::string, std::string>& Dictionary() {
  static auto* dictionary = new std::map<std::string, std::string>;
  return *dictionary;
}

// A fixed ASCII set, whatever the locale: space, and tab through carriage return. Bytes from 0x80
// up do not match, so UTF-8 words stay whole.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The whole of a regular file of at most max_bytes; false (and a logged line) otherwise.
bool ReadSmallFile(const char* path, size_t max_bytes, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    LOG(LS_ERROR) << "unable to open file " << path;
    return false;
  }
  // Checked on the open handle, so type and size belong to the very file that is read below.
  struct stat st;
  bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) LOG(LS_ERROR) << "unable to open file " << path << ": not a regular file";
  if (ok && static_cast<uint64_t>(st.st_size) > max_bytes) {
    LOG(LS_ERROR) << "unable to open file " << path << ": larger than " << max_bytes << " bytes";
    ok = false;
  }
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t n = out->empty() ? 0 : fread(&(*out)[0], 1, out->size(), f);
    out->resize(n);
  }
  fclose(f);
  return ok;
}

// Base-10 logarithm the way the model's numbers are printed: the natural logarithm rounded to
// a 32-bit float, divided by ln 10 as a 32-bit float.
float Log10f(float x) {
  float ln = static_cast<float>(std::log(static_cast<double>(x)));
  return ln / static_cast<float>(M_LN10);
}

std::string Format(const char* format, double a, const std::string& s) {
  char buf[64];
  snprintf(buf, sizeof buf, format, a);
  return buf + (" " + s);
}

// Entries of an ordered map whose key begins with prefix, in map order.
template <typename Map, typename F>
void ForPrefix(const Map& map, const std::string& prefix, F f) {
  // Byte order keeps keys with a common prefix adjacent, so the walk can stop at the first
  // mismatch. Callers end the prefix with a space: "a " finds "a b" but not "ab c".
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    f(*it);
}

std::string Second(const std::string& key) {  // "w1 w2 ..." -> "w2 ..."
  size_t space = key.find(' ');
  return space == std::string::npos ? std::string() : key.substr(space + 1);
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    LOG(LS_ERROR) << "speech_build_language_model: cannot write " << path;
    return false;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first in the condition so that it runs even after a failed write; it also
  // reports errors met while flushing buffered text.
  ok = fclose(f) == 0 && ok;
  if (!ok) LOG(LS_ERROR) << "speech_build_language_model: writing " << path << " failed";
  return ok;
}

}  // namespace

int speech_load_dictionary(const char* path) {
  std::string text;
  if (!path || !ReadSmallFile(path, kMaxDictionaryBytes, &text)) return 0;
  std::lock_guard<std::mutex> guard(dictionary_lock);
  auto& dictionary = Dictionary();
  size_t skipped = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    // The slice keeps its newline, which counts toward the length limit and ends up in the stored
    // pronunciation.
    std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line.size() > kMaxDictionaryLine) {
      ++skipped;
      continue;
    }
    size_t blank = 0;
    while (blank < line.size() && !IsSpace(line[blank])) ++blank;
    if (blank == 0 || blank == line.size()) continue;  // empty line, or a word alone
    std::string pronunciation = line.substr(blank + 1);
    // "WORD\n" passes the test above because its newline is the blank, which leaves an empty
    // pronunciation; this scan drops it, along with words followed by whitespace alone.
    bool has_phone = false;
    for (unsigned char c : pronunciation) has_phone = has_phone || !IsSpace(c);
    if (!has_phone) continue;
    dictionary.emplace(line.substr(0, blank), std::move(pronunciation));
  }
  if (skipped) LOG(LS_WARNING) << "speech_load_dictionary: " << path << ": skipped " << skipped << " lines over " << kMaxDictionaryLine << " bytes";
  return static_cast<int>(dictionary.size());
}

bool speech_dictionary_lookup(const std::string& word, std::string* pronunciation) {
  std::lock_guard<std::mutex> guard(dictionary_lock);
  auto it = Dictionary().find(word);
  if (it == Dictionary().end()) return false;
  *pronunciation = it->second;
  return true;
}

std::vector<std::string> speech_split_words(const std::string& sentence) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < sentence.size()) {
    while (i < sentence.size() && IsSpace(sentence[i])) ++i;
    size_t start = i;
    while (i < sentence.size() && !IsSpace(sentence[i])) ++i;
    if (i > start) words.push_back(sentence.substr(start, i - start));
  }
  return words;
}

void speech_count_ngrams(const std::string& sentence, NgramCounts* counts) {
  // The markers are counted like words: "a b" gives four unigrams, three bigrams and two trigrams,
  // and an empty sentence still gives two unigrams and one bigram.
  std::vector<std::string> t{"<s>"};
  for (auto& w : speech_split_words(sentence)) t.push_back(std::move(w));
  t.push_back("</s>");
  for (size_t i = 0; i < t.size(); ++i) {
    ++counts->unigrams[t[i]];
    if (i + 1 < t.size()) ++counts->bigrams[t[i] + " " + t[i + 1]];
    if (i + 2 < t.size()) ++counts->trigrams[t[i] + " " + t[i + 1] + " " + t[i + 2]];
  }
  ++counts->sentences;
}

std::string speech_language_model_text(const NgramCounts& c) {
  int64_t n = 0;
  for (auto& [w, count] : c.unigrams) n += count;
  const size_t v = c.unigrams.size(), b = c.bigrams.size(), t = c.trigrams.size();

  std::map<std::string, float> p1, p2;
  // For "a b", n is 4 because the markers count too, so each unigram gets 1 * 0.5 / 4 = 0.125,
  // printed as -0.9031.
  for (auto& [w, count] : c.unigrams) p1[w] = static_cast<float>(count) * 0.5f / static_cast<float>(n);
  for (auto& [key, count] : c.bigrams) {
    // The first word of each bigram must be among the unigrams, since the iterator is used
    // unchecked; counts filled by speech_count_ngrams meet this.
    auto first = c.unigrams.find(key.substr(0, key.find(' ')));
    p2[key] = static_cast<float>(count) * 0.5f / static_cast<float>(first->second);
  }

  std::string out = "Language model created by QuickLM\n";
  char buf[128];
  snprintf(buf, sizeof buf, "This model based on a corpus of %d sentences and %zu words\n", c.sentences, v);
  out += buf;
  out += "The (fixed) discount mass is $discount_mass\n\n\\data\\\n";
  out += "ngram 1=" + std::to_string(v) + "\n";
  if (b) out += "ngram 2=" + std::to_string(b) + "\n";
  if (t) out += "ngram 3=" + std::to_string(t) + "\n";
  out += "\n\\1-grams:\n";
  for (auto& [w, p] : p1) {
    // Backoff weight: half the mass, scaled by the unigram probability not taken by words seen
    // after w. In "a b", "a" is followed by "b", so s is 0.125 and the weight 0.5 / 0.875 =
    // 0.5714, printed as -0.2430; "</s>" has no follower and gets 0.5, printed as -0.3010.
    float s = 0;
    ForPrefix(c.bigrams, w + " ", [&](auto& e) { s += p1[Second(e.first)]; });
    float weight = static_cast<float>(0.5 / (1.0 - s));
    snprintf(buf, sizeof buf, " %6.4f\n", Log10f(weight));
    out += Format("%6.4f", Log10f(p), w) + buf;
  }
  out += "\n";
  if (b) {
    out += "\\2-grams:\n";
    for (auto& [key, p] : p2) {
      // The same one order up. In "a b", the pair "<s> a" continues as "a b", whose p2 is 0.5, so
      // the weight is 0.5 / 0.5 = 1, printed as 0.0000.
      float s = 0;
      ForPrefix(c.trigrams, key + " ", [&](auto& e) { s += p2[Second(e.first)]; });
      float weight = static_cast<float>(0.5 / (1.0 - s));
      snprintf(buf, sizeof buf, " %6.4f\n", Log10f(weight));
      out += Format("%6.4f", Log10f(p), key) + buf;
    }
    out += "\n";
  }
  if (t) {
    out += "\\3-grams:\n";
    for (auto& [key, count] : c.trigrams) {
      // Cutting at the last space turns "a b c" into "a b", whose count is the divisor; at()
      // throws if that pair was not counted. Trigrams are the highest order, so they get no
      // backoff weight.
      int64_t pair = c.bigrams.at(key.substr(0, key.rfind(' ')));
      float p = static_cast<float>(count) * 0.5f / static_cast<float>(pair);
      out += Format("%6.4f", Log10f(p), key) + "\n";
    }
    out += "\n";
  }
  out += "\\end\\\n";
  return out;
}

bool speech_build_language_model(const char* sentence, const char* base) {
  if (!base || strlen(base) > kMaxBasePath) {
    LOG(LS_ERROR) << "speech_build_language_model: the base path is missing or longer than " << kMaxBasePath << " bytes";
    return false;
  }
  NgramCounts counts;
  if (sentence && *sentence) {
    speech_count_ngrams(sentence, &counts);
  } else {
    // Corpus mode: one sentence per line; reading stops at a line too long for the buffer.
    std::string text;
    if (!ReadSmallFile(base, kMaxCorpusBytes, &text)) return false;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      size_t line_end = end == std::string::npos ? text.size() : end;
      if (line_end - pos > kMaxCorpusLine) {
        LOG(LS_WARNING) << "speech_build_language_model: " << base << ": a line over " << kMaxCorpusLine << " bytes ends the corpus";
        break;
      }
      speech_count_ngrams(text.substr(pos, line_end - pos), &counts);
      pos = line_end + 1;
    }
    if (counts.sentences == 0) {
      LOG(LS_ERROR) << "speech_build_language_model: the corpus " << base << " holds no sentence";
      return false;
    }
  }
  std::string base_path = base;
  if (!WriteFile(base_path + ".lm", speech_language_model_text(counts))) return false;
  std::string dict;
  {
    std::lock_guard<std::mutex> guard(dictionary_lock);
    for (auto& [w, count] : counts.unigrams) {
      if (w == "<s>" || w == "</s>") continue;
      auto it = Dictionary().find(w);
      // A stored pronunciation that kept its own newline gets a second one here, leaving an empty
      // line after the entry. Words without an entry are left out, though the model still lists
      // them.
      if (it != Dictionary().end()) dict += w + " " + it->second + "\n";
    }
  }
  // The return value rests on the model alone; a failure here is only logged by WriteFile.
  WriteFile(base_path + ".dict", dict);
  return true;
}

}  // namespace tovel_cocos
