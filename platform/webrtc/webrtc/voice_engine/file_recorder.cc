/*
 * Records 10 ms frames of mono 16-bit audio into a caller's stream. Start checks the codec record,
 * writes a header if there is a record and stores the stream; Feed then converts and writes one
 * chunk per frame until Stop. The stored stream pointer doubles as the on/off state, so frames fed
 * outside a recording are dropped.
 */
#include "webrtc/voice_engine/file_recorder.h"

#include <cstring>

#include "webrtc/base/logging.h"

namespace webrtc {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A PCM WAV header for a stream of unknown length (sizes left 0: the stream
// cannot be rewound to fill them in).
void MakeWavHeader(uint8_t* h, int rate) {
  std::memset(h, 0, 44);
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);
  PutLe16(h + 22, 1);
  PutLe32(h + 24, static_cast<uint32_t>(rate));
  // Bytes per second at 2 bytes per mono sample: 16000 Hz gives 32000.
  PutLe32(h + 28, static_cast<uint32_t>(rate * 2));
  PutLe16(h + 32, 2);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
}

}  // namespace

// Each refusal returns before stream_ and rate_ change, so a recording already running goes on.
bool PcmFileRecorder::Start(OutStream* stream, const CodecInst* codec) {
  if (!stream) return false;
  int rate = kDefaultRate;
  if (codec) {
    if (strncmp(codec->plname, "L16", sizeof(codec->plname)) != 0 || codec->channels != 1 ||
        (codec->plfreq != 8000 && codec->plfreq != 16000 && codec->plfreq != 32000 &&
         codec->plfreq != 48000)) {
      LOG(LS_ERROR) << "voice engine: unsupported recording codec";
      return false;
    }
    rate = codec->plfreq;
    uint8_t header[44];
    MakeWavHeader(header, rate);
    stream->Write(header, sizeof(header));
  }
  stream_ = stream;
  rate_ = rate;
  return true;
}

void PcmFileRecorder::Stop() { stream_ = nullptr; }

void PcmFileRecorder::Feed(const int16_t* samples, size_t count, int rate) {
  if (!stream_ || count == 0 || rate <= 0) return;
  // The same 10 ms at the recording's rate, by linear interpolation.
  const size_t out = static_cast<size_t>(rate_) / 100;
  chunk_.resize(out);
  const double step = static_cast<double>(count) / static_cast<double>(out);
  for (size_t i = 0; i < out; ++i) {
    const double pos = i * step;
    const size_t a = static_cast<size_t>(pos);
    // 480 samples in and 160 out step by 3.0. With 80 in and 160 out the step is 0.5 and the last
    // position, 79.5, has no right neighbour, so sample 79 is held.
    const size_t b = a + 1 < count ? a + 1 : a;
    const double f = pos - static_cast<double>(a);
    chunk_[i] = static_cast<int16_t>(samples[a] + (samples[b] - samples[a]) * f);
  }
  stream_->Write(chunk_.data(), out * sizeof(int16_t));
}

}  // namespace webrtc
