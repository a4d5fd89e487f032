// Offline speech over PocketSphinx: forced alignment of a recording against a sentence with
// a JSON report of word and phone scores, recognition of a WAV file utterance by utterance,
// and state alignment of a given word list. Everything runs on the caller's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovel_cocos {

// True when the first 44 bytes of a WAV file say 16-bit PCM, one channel, at rate.
bool check_wav_format(const unsigned char* header, int rate);

// Under the lock that also serialises speech_align_text: a non-null folder replaces the
// acoustic-model folder (an empty one included), then the dictionary at path (or
// "cmudict-en-us.dict" when null) is added to the main dictionary.
void speech_align_init(const char* dictionary_path, const char* acoustic_model_dir);

// The acoustic-model folder the decoders use ("en-us" at start).
std::string speech_hmm_dir();

// "" when either argument is null; otherwise speech_align_text.
std::string speech_align_line(const char* audio_path, const char* sentence);

// Writes the sentence's model and dictionary as test.lm and test.dict in the engine's
// writable folder and aligns the audio with them. Calls run one at a time.
std::string speech_align_text(const char* audio_path, const char* sentence);

// The alignment report of audio_path (a ".wav" file of 16 kHz 16-bit mono, or raw samples of
// that kind) against the language model and dictionary; "" on every failure, "null\n" when
// no word is reportable.
std::string speech_align_file(const char* audio_path, const char* lm_path, const char* dict_path);

struct SpeechSegment {
  std::string word;
  float pprob = 0;
  int sf = 0, ef = 0, ascr = 0, lscr = 0, lback = 0;
};
struct SpeechUtterance {
  std::string hyp;
  std::vector<SpeechSegment> segments;
};

// Recognises the WAV file named by option "-infile", utterance by utterance. options are
// decoder options given as text; those the decoder does not know or does not take as text
// are logged and left out. False with the error text ("invalid config", "cannot open input
// audio file", "input audio file is invalid .wav ") on failure.
bool speech_recognize_file(const std::vector<std::pair<std::string, std::string>>& options,
                           std::vector<SpeechUtterance>* utterances, std::string* error);

struct AlignedPhone {
  std::string phone;
  int sf = 0, ef = 0, score = 0;
};
struct AlignedWord {
  std::string word;
  int sf = 0, ef = 0, score = 0;
  std::vector<AlignedPhone> phones;
};

// Aligns words, in order, against the whole file (header included) at the HMM-state level.
// False with an error text when the decoder cannot be made, a word is not in the dictionary,
// the file cannot be read or the alignment does not reach the last word.
bool speech_align_words(const std::string& hmm, const std::string& dict, const std::string& audio_path,
                        const std::vector<std::string>& words, std::vector<AlignedWord>* out,
                        std::string* error);

}  // namespace tovel_cocos
