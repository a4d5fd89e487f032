// Timed tool: the media player's stages beside reference tools, in one run.
//
//   player_bench [seconds of 1080p video, default 20] [MB for the HTTP read, default 500] [work folder]
//
//  1. Decoding: a 1920x1080 25 fps H.264 FLV (made by ffmpeg) played to its
//     end with pacing off and no sound stream: frames per second, beside
//     `ffmpeg -threads 1 -i x.flv -f null -`.
//  2. Resampling: 60 s of 44.1 kHz stereo in 1024-frame blocks to 16 kHz mono:
//     samples per second and the output length against the exact 960000,
//     beside libswresample on the same blocks.
//  3. HTTP: a file read whole through HttpStream from the nginx fixture (64 KiB
//     reads, cache on the work folder's disk), beside `curl -o /dev/null`.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/nginx_rtmp.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/http_stream.h"
#include "tovel_rtc/player/resample.h"
#include "webrtc/base/logging.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The time covers the shell and the program's start-up as well as its work. A failing command is
// reported on stderr, yet its time is still returned, so a figure printed after a "failed:" line
// means nothing.
double TimeCommand(const std::string& cmd) {
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return Since(t);
}

// Lets Decoding follow the player: rendered frames are counted in an atomic it can poll, and the
// close code is handed over under the mutex with a wake-up.
class EndEvent : public PlayEvent {
 public:
  void OnRenderFrame(webrtc::VideoFrame*) override { ++frames; }
  void OnSeekDone(unsigned, int) override {}
  void OnStat(int, int) override {}
  void OnOpen(const char*) override {}
  void OnClose(int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a waiter cannot test the old value and then sleep through the
    // notification.
    closed = code;
    cond.notify_all();
  }
  std::atomic<int> frames{0};
  std::mutex mutex;
  std::condition_variable cond;
  // -100 stands for "not closed yet"; the wait in Decoding ends on any other value.
  int closed = -100;
};

void Decoding(const std::string& dir, int seconds) {
  const std::string flv = dir + "/1080p.flv";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " +
                           std::to_string(seconds) + " -c:v libx264 -preset veryfast -g 50 -bf 0 -pix_fmt yuv420p '" +
                           flv + "'";
  if (std::system(make.c_str()) != 0) return;
  // The clip runs at 25 fps, so 20 s gives 500 frames.
  const int expected = seconds * 25;
  EndEvent event;
  auto* player = new tovel_rtc::FlvPlayer();
  player->set_event(&event);
  player->set_pacing(false);
  // Started before start(), so opening the file counts towards the player's time.
  const auto t = Clock::now();
  player->start(flv.c_str());
  {
    std::unique_lock<std::mutex> lock(event.mutex);
    // The predicate is tested before sleeping, so a close that came before this wait is still
    // noticed. After 600 s the wait gives up.
    event.cond.wait_for(lock, std::chrono::seconds(600), [&] { return event.closed != -100; });
  }
  while (event.frames.load() < expected && Since(t) < 600) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Frames may still be rendered after the close, so the clock stops only once all expected frames
  // are counted or 600 s have passed since the start. The 5 ms polling bounds the precision.
  const double ours = Since(t);
  player->stop(true);
  // The event object lives on this stack frame, so the player is detached from it before the
  // function returns.
  player->set_event(nullptr);
  player->Release();
  const double ffmpeg = TimeCommand("ffmpeg -v error -threads 1 -i '" + flv + "' -f null -");
  std::printf("decode 1080p H.264 FLV, %d frames: player %.1f fps (%d rendered), ffmpeg -threads 1 %.1f fps\n",
              expected, event.frames.load() / ours, event.frames.load(), expected / ffmpeg);
}

void Resampling() {
  // 2,646,000 frames make 2,583 full blocks and a last one of 1,008, hence the std::min in both
  // loops.
  const int rate = 44100, frames = 60 * rate, block = 1024;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / rate));
  // Each call overwrites this buffer; only the returned lengths are kept.
  std::vector<int16_t> out(tovel_rtc::CResample::kMaxOutputFrames);
  tovel_rtc::CResample r;
  r.Init(1, 2, 16000, rate);
  int64_t ours = 0;
  auto t = Clock::now();
  // Samples are interleaved, so frame `at` begins at element 2 * at.
  for (int at = 0; at < frames; at += block) ours += r.Resample(pcm.data() + 2 * at, std::min(block, frames - at), out.data());
  const double ours_s = Since(t);

  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO, mono = AV_CHANNEL_LAYOUT_MONO;
  swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, 16000, &stereo, AV_SAMPLE_FMT_S16, rate, 0, nullptr);
  swr_init(swr);
  int64_t theirs = 0;
  t = Clock::now();
  for (int at = 0; at < frames; at += block) {
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm.data() + 2 * at)};
    uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
    // The output room is given in samples per channel, which for mono equals the buffer's element
    // count. No flushing call follows the loop, so input still held in the filter is not in the
    // total.
    theirs += swr_convert(swr, o, static_cast<int>(out.size()), in, std::min(block, frames - at));
  }
  const double theirs_s = Since(t);
  swr_free(&swr);
  // Speeds count input frames, not single samples. Dividing by 9600 turns the difference from
  // 960000 into percent: 959,904 out would be -0.0100 %.
  std::printf("resample 60 s 44.1 kHz stereo -> 16 kHz mono in %d-frame blocks: CResample %.1f M samples/s, "
              "%lld out (drift %+.4f %%); libswresample %.1f M samples/s, %lld out (drift %+.4f %%)\n",
              block, frames / ours_s / 1e6, static_cast<long long>(ours), (ours - 960000) / 9600.0,
              frames / theirs_s / 1e6, static_cast<long long>(theirs), (theirs - 960000) / 9600.0);
}

void Http(const std::string& dir, int megabytes) {
  tovel_test::NginxRtmp nginx;
  if (!nginx.Start() || nginx.www().empty()) {
    std::printf("http: no nginx of our own, skipped\n");
    return;
  }
  const std::string file = nginx.www() + "/big.bin";
  {
    // The inner scope closes the stream, so the file is completely written before anything
    // requests it.
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::mt19937 gen(1);
    // The fixed seed gives the same bytes in each run; this one 1 MiB chunk is then repeated for
    // the whole file.
    for (char& c : chunk) c = static_cast<char>(gen());
    for (int i = 0; i < megabytes; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/big.bin";
  tovel_rtc::HttpStream::SetCacheDir((dir + "/cache").c_str());
  tovel_rtc::HttpStream s;
  std::vector<uint8_t> buf(64 * 1024);
  int64_t total = 0;
  const auto t = Clock::now();
  // A failed open leaves the total at 0, and a read error ends the loop just as the end of the
  // file does, so the printed byte count shows whether the file arrived whole.
  if (s.Open(url.c_str()))
    for (int n; (n = s.Read(buf.data(), static_cast<int>(buf.size()))) > 0;) total += n;
  const double ours = Since(t);
  s.Close();
  const double curl = TimeCommand("curl -s -o /dev/null '" + url + "'");
  // The size is in MiB but the speeds are in units of 10^6 bytes: 500 MiB in one second prints as
  // 524 MB/s.
  std::printf("http read %d MB: HttpStream %.0f MB/s (%lld bytes), curl %.0f MB/s\n", megabytes,
              total / ours / 1e6, static_cast<long long>(total), megabytes * 1048576.0 / curl / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 500;
  const std::string dir = argc > 3 ? argv[3] : fs::temp_directory_path().string() + "/player_bench";
  fs::create_directories(dir);
  Decoding(dir, seconds);
  Resampling();
  Http(dir, megabytes);
  // Removes the clip, the HTTP cache and everything else in the folder, including a folder named
  // on the command line.
  fs::remove_all(dir);
  return 0;
}
