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
#include "webrtc/transport.h"

namespace webrtc {

class LocalChannel {
 public:
  explicit LocalChannel(int id);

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
  // The rate of the stream played, 0 when none.
  int play_rate();
  // Adds the stream's next 10 ms block at its own rate (`samples` long), scaled
  // like MixInto, onto `sum`, so that the sounds of one rate are resampled once,
  // summed; false (nothing added) when no stream of `rate` plays.
  bool AddBlock(int32_t* sum, size_t samples, int rate);

  // The packet side. A codec record is carried as 16-bit PCM (network byte
  // order) at its rate; false for a record that cannot be (see VoECodec).
  static bool CodecUsable(const CodecInst& codec);
  bool SetSendCodec(const CodecInst& codec);
  bool SetReceiveCodec(const CodecInst& codec);
  // Null: none. Waits for a send in progress.
  void SetTransport(Transport* transport);
  std::atomic<bool> sending{false};
  std::atomic<bool> receiving{false};
  // Recording thread: mono samples at `rate`, sent in packets of the codec's size.
  void SendAudio(const int16_t* samples, size_t count, int rate);
  // False (dropped) for a packet that is no usable RTP of the receive codec.
  bool ReceiveRtp(const uint8_t* data, size_t length);
  // Playout thread: adds one 10 ms frame of received audio at `mix_rate`.
  void MixReceived(int32_t* mix, size_t count, int mix_rate);
  // Peak of the last frame MixReceived played (0 when it played nothing).
  int received_peak() const { return received_peak_; }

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

  std::mutex send_lock_;  // the send codec and what waits for a whole packet
  CodecInst send_codec_{};
  std::vector<int16_t> send_pending_;
  std::vector<int16_t> send_converted_;
  PushResampler<int16_t> send_resampler_;
  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_;
  std::mutex transport_lock_;  // held while the transport is called
  Transport* transport_ = nullptr;
  std::mutex receive_lock_;  // the receive codec and the received samples
  CodecInst receive_codec_{};
  std::deque<int16_t> received_;
  std::vector<int16_t> receive_block_;
  std::vector<int16_t> receive_out_;
  std::deque<int16_t> receive_pending_;  // at the mix rate
  PushResampler<int16_t> receive_resampler_;
  std::atomic<int> received_peak_{0};
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_LOCAL_CHANNEL_H_
