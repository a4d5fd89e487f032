// Timed tool: seconds of work per second of audio for speech_align_file, side by side with
// pocketsphinx_continuous (package pocketsphinx) decoding the same file with the same acoustic
// model, language model and dictionary.
//
//   speech_align_bench [repeats, default 3] [model folder, default the en-us package's]
//
// The audio is a paragraph spoken by espeak-ng and made 16 kHz mono 16-bit by sox; the model
// and dictionary are the sentence model the alignment writes for that paragraph. The
// alignment decodes twice (recognition, then state alignment), the tool once.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tovel_cocos/speech_align.h"
#include "tovel_cocos/speech_language_model.h"

namespace {

const char kText[] =
    "the quick brown fox jumps over the lazy dog while the children read their books aloud in the "
    "classroom and the teacher listens to every word they say";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  std::string model = argc > 2 ? argv[2] : "/usr/share/pocketsphinx/model/en-us";
  std::string dir = (std::filesystem::temp_directory_path() / "speech_align_bench").string();
  std::filesystem::create_directories(dir);
  std::string wav = dir + "/speech.wav";
  std::string cmd = "espeak-ng -v en-us -s 140 -w " + dir + "/raw.wav '" + kText + "' && sox " + dir + "/raw.wav -r 16000 -c 1 -b 16 " + wav;
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  double audio = (std::filesystem::file_size(wav) - 44) / 32000.0;
  tovel_cocos::speech_align_init((model + "/cmudict-en-us.dict").c_str(), (model + "/en-us").c_str());
  std::string base = dir + "/sentence";
  tovel_cocos::speech_build_language_model(kText, base.c_str());

  double ours = 1e9, tool = 1e9;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string report = tovel_cocos::speech_align_file(wav.c_str(), (base + ".lm").c_str(), (base + ".dict").c_str());
    ours = std::min(ours, Seconds(t0));
    if (report.empty()) {
      fprintf(stderr, "alignment failed\n");
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    std::string run = "pocketsphinx_continuous -infile " + wav + " -hmm " + model + "/en-us -lm " + base + ".lm -dict " +
                      base + ".dict -remove_noise no -remove_silence no -fwdtree no >/dev/null 2>&1";
    if (std::system(run.c_str()) != 0) {
      fprintf(stderr, "pocketsphinx_continuous failed (package pocketsphinx)\n");
      return 1;
    }
    tool = std::min(tool, Seconds(t0));
  }
  printf("audio %.2f s, best of %d\n", audio, repeats);
  printf("speech_align_file        %.3f s  %.3f s per audio second (two passes)\n", ours, ours / audio);
  printf("pocketsphinx_continuous  %.3f s  %.3f s per audio second (one pass, process start included)\n", tool,
         tool / audio);
  std::filesystem::remove_all(dir);
  return 0;
}
