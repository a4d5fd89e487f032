#ifndef WEBRTC_VOICE_ENGINE_LOCAL_CHANNEL_H_
#define WEBRTC_VOICE_ENGINE_LOCAL_CHANNEL_H_

// One voice-engine channel as far as local playing goes: its output volume,
// whether it is in playout and the stream it plays into the speaker.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/common_types.h"

namespace webrtc {

class LocalChannel {
 public:
  explicit LocalChannel(int id) : id_(id) {}

  int id() const { return id_; }

  // Samples per block for a rate, 0 for a rate that is not played.
  static size_t BlockSamples(int rate);

  // False for a null stream or a rate that is not played.
  bool StartPlaying(InStream* stream, int rate, float file_scaling);
  // Waits for a Read in progress; the stream is not read again.
  void StopPlaying();
  bool playing();

  std::atomic<bool> playout{false};
  std::atomic<float> volume{1.0f};

  // Adds `count` samples at `mix_rate` onto `mix`, read from the stream on
  // the calling (playout) thread and scaled by the stream's and the channel's
  // volume. Silence fills what a stream that ended no longer gives.
  void MixInto(int32_t* mix, size_t count, int mix_rate);

 private:
  // One block from the stream, with the rewind rule; false when it ended.
  bool ReadBlock();

  const int id_;
  std::mutex file_lock_;  // held around every Read and Rewind of stream_
  InStream* stream_ = nullptr;
  int rate_ = 0;
  float file_scaling_ = 1.0f;
  std::vector<uint8_t> bytes_;
  std::vector<int16_t> block_;
  std::vector<int16_t> converted_;
  std::deque<int16_t> pending_;  // at the mix rate
  PushResampler<int16_t> resampler_;
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_LOCAL_CHANNEL_H_
