/*
 * Decodes a whole WAV file into one vector of interleaved 16-bit samples, refusing a file without
 * channels or sample rate, or with more samples than the limit.
 */
#include "tovel_rtc/speech/speech_wav.h"

#include "dr_wav.h"

namespace tovel_rtc {
namespace {

// About 35 minutes of 16 kHz mono: more than any utterance sent for assessment.
constexpr uint64_t kMaxSamples = 32u << 20;

}  // namespace

bool ReadWavSamples(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels) {
  *rate = 0;
  *channels = 0;
  drwav wav{};
  if (!drwav_init_file(&wav, path.c_str(), nullptr)) return false;
  const uint64_t frames = wav.totalPCMFrameCount;
  const bool ok = wav.channels >= 1 && wav.sampleRate > 0 && frames * wav.channels <= kMaxSamples;
  if (ok) {
    samples->resize(static_cast<size_t>(frames * wav.channels));
    const uint64_t got = samples->empty() ? 0 : drwav_read_pcm_frames_s16(&wav, frames, samples->data());
    // A file cut short decodes fewer frames than announced, so the vector shrinks to what arrived:
    // 100 stereo frames leave 200 samples.
    samples->resize(static_cast<size_t>(got * wav.channels));
    *rate = static_cast<int>(wav.sampleRate);
    *channels = wav.channels;
  }
  drwav_uninit(&wav);
  return ok;
}

}  // namespace tovel_rtc
