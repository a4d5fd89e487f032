// The player over a local file from outside, with its decoders attached: the first
// byte picks the reader (FLV, MP4, WebM, MP3, WAV), the rest is the file. The read
// thread demultiplexes and sets the decoders up from the container, the video thread
// decodes pictures (H.264, VP8, VP9) and the voice engine pulls the sound, which decodes
// the audio packets (AAC, MP3, Opus, Vorbis). Each input plays until it ended and its
// packets are used up, or for at most three seconds.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tovel_rtc/player/flv_player.h"
#include "webrtc/base/logging.h"

namespace {

class Listener : public PlayEvent {
 public:
  void OnRenderFrame(webrtc::VideoFrame*) override { ++frames; }
  void OnSeekDone(unsigned, int) override {}
  void OnStat(int, int) override {}
  void OnOpen(const char*) override {}
  void OnClose(int) override { closed = true; }
  std::atomic<bool> closed{false};
  std::atomic<int> frames{0};
};

const char* const kExtensions[] = {".flv", ".mp4", ".webm", ".mp3", ".wav"};

std::string TempFile(const char* extension) {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/player_decode_fuzzer.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir = pattern;
    if (!std::getenv("PLAYER_FUZZ_LOG")) rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  return dir + "/input" + extension;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const std::string path = TempFile(kExtensions[data[0] % 5]);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  Listener listener;
  auto* player = new tovel_rtc::FlvPlayer();
  player->set_event(&listener);
  player->set_pacing(false);
  if (player->start(path.c_str())) {
    // Used up: the input ended and neither sound nor pictures were held for 100 ms (the
    // voice engine pulls every 10 ms, and a pull decodes queued packets into the ring).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int idle = 0;
    while (std::chrono::steady_clock::now() < end && idle < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const bool empty = player->audio_jitter() <= 0 && player->video_jitter() <= 0;
      idle = listener.closed.load() && empty ? idle + 1 : 0;
    }
    player->stop(true);
  }
  player->set_event(nullptr);
  player->Release();
  unlink(path.c_str());
  return 0;
}
