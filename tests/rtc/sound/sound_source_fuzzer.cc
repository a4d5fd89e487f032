// Sound bytes from outside as untrusted input: a cached WAV file's bytes
// read by a player (with seeks and tempo), or a pushed PCM or MP3 stream cut
// into pieces. The first byte picks the path and its settings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tovel_rtc/sound/pcm_reader.h"
#include "tovel_rtc/sound/rtc_player.h"
#include "webrtc/base/logging.h"

namespace {

void PlayWavBytes(uint8_t flags, const uint8_t* data, size_t size) {
  tovel_rtc::RTCPlayer player(nullptr, 1, false, 1.0f);
  player.set_source_path("fuzz.wav");
  if (!player.OpenWavData(std::make_shared<std::vector<uint8_t>>(data, data + size))) return;
  if (flags & 2) player.set_speed(1.5f);
  player.Duration();
  int16_t block[441];
  for (int i = 0; i < 2000; ++i) {
    if (player.Read(block, sizeof(block)) <= 0) break;
    if (i == 3 && (flags & 4)) player.SeekTo(0.05f * (flags >> 3));
  }
}

void PushStream(uint8_t flags, const uint8_t* data, size_t size) {
  tovel_rtc::MemoryReader reader;
  webrtc::CodecInst codec{};
  codec.plfreq = 16000;
  codec.channels = 1 + ((flags >> 2) & 1);
  if (!reader.open("", codec)) return;
  const bool mp3 = flags & 2;
  const size_t piece = 1 + (flags >> 3) * 37;
  int16_t block[160];
  for (size_t at = 0; at < size; at += piece) {
    reader.write(data + at, static_cast<int>(std::min(piece, size - at)), mp3);
    reader.read(block, 160);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  if (flags & 1)
    PushStream(flags, data + 1, size - 1);
  else
    PlayWavBytes(flags, data + 1, size - 1);
  return 0;
}
