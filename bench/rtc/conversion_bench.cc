// Timed tool: the two file conversions beside the reference tools, on the
// same files, in one run.
//
//   conversion_bench [seconds, default 600] [work folder]
//
//  1. sox makes a 16 kHz mono WAV of speech-like sound (a sweep with a
//     tremolo) of the given length; Wav2Mp3 (quality 5, 16 kb/s, as the Lua
//     API runs it) and `lame -b 16 -q 5` each convert it.
//  2. ffmpeg makes a 44.1 kHz stereo 128 kb/s MP3 of the same length;
//     Mp3ToWav and `ffmpeg -ac 1 -ar 16000` each turn it into 16 kHz mono WAV.
// Printed: wall time of each side, and the audio length over the time taken
// (times real time).
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tovel_rtc/record/janus_wav_record.h"

namespace {

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

void Report(const char* what, double seconds, double audio_seconds) {
  std::printf("%-44s %8.2f s  %8.1f x real time\n", what, seconds, audio_seconds / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int length = argc > 1 ? std::atoi(argv[1]) : 600;
  const std::string dir =
      argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "conversion_bench").string();
  std::filesystem::create_directories(dir);
  const std::string wav = dir + "/speech.wav", mp3 = dir + "/music.mp3";
  std::printf("making %d s of test audio in %s\n", length, dir.c_str());
  if (Shell("sox -D -n -r 16000 -c 1 -b 16 '" + wav + "' synth " + std::to_string(length) +
            " sine 200-3000 tremolo 5 60") != 0 ||
      Shell("ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" +
            std::to_string(length) + "' -af 'pan=stereo|c0=c0|c1=0.5*c0' -c:a libmp3lame -b:a 128k '" + mp3 + "'") !=
          0)
    return 1;

  int samples = 0, frames = 0;
  const double ours_enc =
      Seconds([&] { samples = tovel_rtc::Wav2Mp3(wav.c_str(), (dir + "/ours.mp3").c_str(), 5, 16); });
  const double lame_enc = Seconds([&] { Shell("lame --quiet -b 16 -q 5 '" + wav + "' '" + dir + "/lame.mp3'"); });
  const double ours_dec = Seconds([&] { frames = tovel_rtc::Mp3ToWav(mp3.c_str(), (dir + "/ours.wav").c_str()); });
  const double ffmpeg_dec = Seconds(
      [&] { Shell("ffmpeg -loglevel error -y -i '" + mp3 + "' -ac 1 -ar 16000 '" + dir + "/ffmpeg.wav'"); });

  std::printf("Wav2Mp3 read %d samples; Mp3ToWav wrote %d frames\n", samples, frames);
  Report("Wav2Mp3 (quality 5, 16 kb/s)", ours_enc, length);
  Report("lame -b 16 -q 5", lame_enc, length);
  Report("Mp3ToWav (16 kHz mono)", ours_dec, length);
  Report("ffmpeg -ac 1 -ar 16000", ffmpeg_dec, length);
  std::filesystem::remove_all(dir);
  return 0;
}
