/*
 * Receives 10 ms chunks of 16-bit PCM. AudioStream stores them in its ring buffer and then tells
 * its owner, if one is set, that samples are ready to mix. ResamplingStream stands in front of
 * another stream and converts each chunk to a fixed rate before passing it on.
 */
#include "tovel_rtc/capture/audio_stream.h"

#include <cstring>

#include "tovel_rtc/capture/screen_capture.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {
constexpr size_t kWavHeaderSize = 44;
constexpr int kChunksPerSecond = 100;  // the voice engine writes 10 ms at a time
}  // namespace

AudioStream::AudioStream(int source_id) : buffer_(kInitialSamples, true, 0), source_id_(source_id) {}

bool AudioStream::Write(const void* buf, size_t len) {
  if (!buf) return false;
  if (len == kWavHeaderSize && std::memcmp(buf, "RIFF", 4) == 0) {
    LOG(LS_INFO) << "skip 44 bytes wav header";
    return true;
  }
  const size_t samples = len / 2;
  // The bytes may sit at any address: copy them out before reading samples.
  int16_t chunk[960];
  size_t stored = 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  for (size_t done = 0; done < samples;) {
    const size_t n = samples - done < 960 ? samples - done : 960;
    std::memcpy(chunk, bytes + done * 2, n * 2);
    stored += buffer_.Write(chunk, n);
    done += n;
  }
  // Read once, so the null test and the call use the same pointer.
  ScreenCapture* owner = owner_;
  // The rate follows from the chunk length: 480 samples in 10 ms mean 48000 Hz.
  if (owner && samples > 0)
    owner->MixAudio(source_id_, static_cast<int>(samples), static_cast<int>(samples) * kChunksPerSecond);
  return stored > 0;
}

bool ResamplingStream::Write(const void* buf, size_t len) {
  if (!buf) return false;
  if (len == kWavHeaderSize && std::memcmp(buf, "RIFF", 4) == 0) return true;
  const size_t samples = len / 2;
  // A chunk must fit the 960-sample arrays, so the highest input rate is 96000 Hz.
  if (samples == 0 || samples > 960) return false;
  int16_t in[960];
  std::memcpy(in, buf, samples * 2);
  const int from = static_cast<int>(samples) * kChunksPerSecond;
  if (from == rate_) return target_->Write(in, samples * 2);
  int16_t out[960];
  // The input rate is worked out per chunk, so the resampler is checked against it each time.
  if (resampler_.InitializeIfNeeded(from, rate_, 1) != 0) return false;
  const int n = resampler_.Resample(in, samples, out, 960);
  return n > 0 && target_->Write(out, static_cast<size_t>(n) * 2);
}

}  // namespace tovel_rtc
