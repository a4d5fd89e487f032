/*
 * Feeds each packet to LAME's decoder, whose state lasts from construction to destruction, and
 * interleaves the separate left and right samples it returns into the caller's buffer. The base
 * class has already checked that this buffer holds a whole frame.
 */
#include "webrtc/modules/audio_coding/codecs/mp3/audio_decoder_mp3.h"

#include <algorithm>
#include <climits>

#include "webrtc/base/logging.h"

namespace webrtc {

AudioDecoderMp3::AudioDecoderMp3(size_t channels, int sample_rate_hz)
    : channels_(channels == 2 ? 2 : 1), sample_rate_hz_(sample_rate_hz) {
  hip_ = hip_decode_init();
}

AudioDecoderMp3::~AudioDecoderMp3() {
  if (hip_) hip_decode_exit(hip_);
}

int AudioDecoderMp3::DecodeInternal(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                                    int16_t* decoded, SpeechType* speech_type) {
  // If the decoder could not be set up, each packet fails here.
  if (!hip_ || encoded_len > INT_MAX) return -1;
  short left[kMaxFrameSamples];
  short right[kMaxFrameSamples];
  const int n = hip_decode1_headers(hip_, const_cast<unsigned char*>(encoded), encoded_len, left, right, &header_);
  if (n > 0) {
    const size_t count = std::min<size_t>(static_cast<size_t>(n), kMaxFrameSamples);
    for (size_t i = 0; i < count; ++i) {
      if (channels_ == 1) {
        decoded[i] = left[i];
      } else {
        decoded[2 * i] = left[i];
        decoded[2 * i + 1] = right[i];
      }
    }
    *speech_type = kSpeech;
    // Counts both channels: a stereo frame of 1152 samples per channel returns 2304.
    return static_cast<int>(count * channels_);
  }
  if (n == 0) return 0;  // the decoder still gathers data (its first frames): no samples, no error
  LOG(LS_INFO) << "hip_decode " << encoded_len << ", return " << n;
  return -1;
}

}  // namespace webrtc
