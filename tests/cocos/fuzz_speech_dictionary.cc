// Pronunciation dictionaries and corpora from outside: the input is loaded as a dictionary,
// then used as a corpus and as a sentence for the language model and dictionary writer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tovel_cocos/speech_language_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char templ[] = "/tmp/speech_fuzz_XXXXXX";
    return std::string(mkdtemp(templ) ? templ : "/tmp");
  }();
  const std::string input = dir + "/input";
  FILE* f = fopen(input.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  tovel_cocos::speech_load_dictionary(input.c_str());
  tovel_cocos::speech_build_language_model(nullptr, input.c_str());
  std::string sentence(reinterpret_cast<const char*>(data), size);
  sentence.resize(sentence.find('\0') == std::string::npos ? sentence.size() : sentence.find('\0'));
  tovel_cocos::speech_build_language_model(sentence.c_str(), (dir + "/sentence").c_str());
  return 0;
}
