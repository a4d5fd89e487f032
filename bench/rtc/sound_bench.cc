// Timed tool: what the sound engine costs, side by side with sox and ffmpeg
// doing the same work on the same files.
//
//   sound_bench [seconds per mixing run, default 10] [work folder]
//
// Phases, one after the other:
//  1. Mixing: 1, 8 and 32 cached 16 kHz mono WAV sounds looping through the
//     engine into the stand-in speaker for N seconds, at tempo 1 and 1.5. The
//     CPU this process takes beyond a run of the same length with the speaker
//     running one paused sound (measured right before each run), per 10 ms of
//     sound; beside it `sox -m` mixing the same files into one, per 10 ms of
//     sound mixed, and at tempo 1.5 sox changing each file's tempo (`tempo 1.5`,
//     one process per file) and mixing the results, per 10 ms of what comes out.
//     A difference below the baseline's noise prints "< noise".
//  2. Decoding: 50 MP3 files (3 s, 44.1 kHz stereo) through the engine's
//     cache (two decode threads) into 16 kHz mono WAV files; beside it
//     `ffmpeg -ac 1 -ar 16000` on the same files, two jobs at a time. Wall
//     time and CPU time for all 50.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "webrtc/base/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// CPU seconds of the children run by `command`.
double ChildCpu(const std::string& command) {
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  if (!Run(command)) fprintf(stderr, "failed: %s\n", command.c_str());
  return CpuSeconds(RUSAGE_CHILDREN) - before;
}

// Process CPU over `seconds` of wall time while whatever is playing plays.
double BusyCpu(double seconds) {
  const double before = CpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return CpuSeconds(RUSAGE_SELF) - before;
}

bool WaitCached(tovel_rtc::RTCAudioEngine* engine, const std::vector<std::string>& files, double timeout) {
  const auto start = Clock::now();
  for (const auto& f : files)
    while (!engine->isCached(f.c_str())) {
      if (Seconds(start) > timeout) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 10;
  const std::string work = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "sound_bench").string();
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/cache");
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);

  // 32 distinct 10 s tones, and 50 MP3 files.
  std::vector<std::string> wavs, mp3s;
  for (int i = 0; i < 32; ++i) {
    wavs.push_back(work + "/tone" + std::to_string(i) + ".wav");
    Run("sox -r 16000 -n -r 16000 -c 1 -b 16 " + wavs.back() + " synth 10 sine " + std::to_string(300 + 20 * i) + " vol 0.05");
  }
  for (int i = 0; i < 50; ++i) {
    mp3s.push_back(work + "/clip" + std::to_string(i) + ".mp3");
    Run("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=" + std::to_string(200 + 10 * i) +
        ":sample_rate=44100:duration=3 -ac 2 -c:a libmp3lame " + mp3s.back());
  }

  tovel_rtc::RTCAudioEngine* engine = tovel_rtc::RTCAudioEngine::getInstance();
  engine->setCacheDir((work + "/cache/").c_str());
  for (const auto& w : wavs) engine->cache(w.c_str());
  if (!WaitCached(engine, wavs, 60)) return 1;

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average %.1f %.1f %.1f (shared machine)\n", load[0], load[1], load[2]);
  printf("mixing, %.0f s per run: CPU ms per 10 ms of sound\n", seconds);
  printf("%-8s %-8s %12s %12s %12s\n", "sounds", "tempo", "engine", "baseline", "sox");
  // The speaker running with nothing to mix (one paused sound), measured right
  // before each run: on a shared machine one baseline for the whole table drifts
  // by more than one sound costs.
  auto idle_cpu = [&] {
    const int paused = engine->play2d(wavs[0].c_str(), true, 1.0f);
    engine->pause(paused);
    BusyCpu(0.5);
    const double idle = BusyCpu(seconds);
    engine->stopAll();
    return idle;
  };
  for (int n : {1, 8, 32}) {
    // sox mixes the n files (10 s each) into one file: its CPU per 10 ms.
    std::string inputs;
    for (int i = 0; i < n; ++i) inputs += " " + wavs[i];
    const double sox_mix = ChildCpu("sox " + std::string(n > 1 ? "-m" : "") + inputs + " " + work + "/mix.wav") / 1000;
    // At tempo 1.5 the same work for sox: each file's tempo changed on its own (as each
    // sound has its own speed), then mixed; per 10 ms of what comes out (6.7 s).
    double tempo_cpu = 0;
    std::string stretched;
    for (int i = 0; i < n; ++i) {
      const std::string out = work + "/tempo" + std::to_string(i) + ".wav";
      tempo_cpu += ChildCpu("sox " + wavs[i] + " " + out + " tempo 1.5");
      stretched += " " + out;
    }
    tempo_cpu += ChildCpu("sox " + std::string(n > 1 ? "-m" : "") + stretched + " " + work + "/mix.wav");
    const double sox_tempo = tempo_cpu / (10.0 / 1.5 * 100);
    for (float tempo : {1.0f, 1.5f}) {
      const double sox = tempo == 1.0f ? sox_mix : sox_tempo;
      const double idle = idle_cpu();
      std::vector<int> ids;
      BusyCpu(0.5);  // the previous run's stops
      for (int i = 0; i < n; ++i) {
        ids.push_back(engine->play2d(wavs[i].c_str(), true, 1.0f));
        engine->setSpeed(ids.back(), tempo);
      }
      const double busy = BusyCpu(seconds) - idle;
      engine->stopAll();
      const double per10 = busy / (seconds * 100) * 1000;
      if (per10 < 0)
        printf("%-8d %-8.1f %12s %12.4f %12.4f\n", n, tempo, "< noise", idle / (seconds * 100) * 1000, sox * 1000);
      else
        printf("%-8d %-8.1f %12.4f %12.4f %12.4f\n", n, tempo, per10, idle / (seconds * 100) * 1000, sox * 1000);
    }
  }

  printf("\ndecoding 50 MP3 files (3 s each)\n%-24s %8s %8s\n", "", "wall s", "CPU s");
  auto start = Clock::now();
  double cpu = CpuSeconds(RUSAGE_SELF);
  for (const auto& m : mp3s) engine->cache(m.c_str());
  const bool ok = WaitCached(engine, mp3s, 300);
  const double ours = Seconds(start);
  cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  start = Clock::now();
  const double ffmpeg_cpu = ChildCpu(
      "cd " + work + " && ls clip*.mp3 | xargs -P 2 -I{} ffmpeg -v error -nostdin -y -i {} -ac 1 -ar 16000 {}.ref.wav");
  const double ffmpeg = Seconds(start);
  printf("%-24s %8.2f %8.2f%s\n", "engine (2 threads)", ours, cpu, ok ? "" : " (not all decoded)");
  printf("%-24s %8.2f %8.2f\n", "ffmpeg (2 jobs)", ffmpeg, ffmpeg_cpu);
  engine->uncacheAll();
  return 0;
}
