// Speech for the speech tests: sentences spoken by espeak-ng, resampled by sox to 16 kHz
// 16-bit mono WAV, and the en-us model of package pocketsphinx-en-us.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace speech_test {

inline const std::string kModelDir = "/usr/share/pocketsphinx/model/en-us";
inline const std::string kHmm = kModelDir + "/en-us";
inline const std::string kDictionary = kModelDir + "/cmudict-en-us.dict";

// Speaks text (letters and blanks only) into out as 16 kHz mono 16-bit WAV; false on failure.
inline bool Speak(const std::string& text, const std::string& out) {
  std::string raw = out + ".espeak.wav";
  std::string cmd = "espeak-ng -v en-us -s 140 -w '" + raw + "' '" + text + "' && sox '" + raw +
                    "' -r 16000 -c 1 -b 16 '" + out + "' && rm -f '" + raw + "'";
  return std::system(cmd.c_str()) == 0;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace speech_test
