// Sound files made by ffmpeg and sox for the sound engine's tests, and what
// the tests read back from them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clipsave/test_util.h"

namespace sound_test {

// Runs ffmpeg quietly; true on success.
inline bool Ffmpeg(const std::string& args) {
  return cliptest::Run("timeout 60 ffmpeg -v error -nostdin -y " + args + " 2>&1") == 0;
}

// A sine of `hz` lasting `seconds`, written as `path` (its extension chooses the
// format; ".mp3" through libmp3lame). With two channels the right one carries
// `right_hz` (0: the same tone).
inline bool MakeTone(const std::string& path, int hz, double seconds, int rate, int channels, int right_hz = 0) {
  const std::string len = std::to_string(seconds);
  const std::string codec = path.size() > 4 && path.compare(path.size() - 4, 4, ".mp3") == 0 ? " -c:a libmp3lame" : "";
  std::string in = "-f lavfi -i \"sine=frequency=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate) +
                   ":duration=" + len + "\"";
  if (channels == 2) {
    in += " -f lavfi -i \"sine=frequency=" + std::to_string(right_hz ? right_hz : hz) +
          ":sample_rate=" + std::to_string(rate) + ":duration=" + len + "\" -filter_complex amerge=inputs=2";
  }
  return Ffmpeg(in + " -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) + codec + " '" + path + "'");
}

// 16-bit samples of a raw little-endian file.
inline std::vector<int16_t> ReadRaw(const std::string& path) {
  const cliptest::Bytes bytes = cliptest::ReadFile(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

// The file decoded by ffmpeg with extra output options ("-ac 1", "-af 'pan=mono|c0=c0'").
inline std::vector<int16_t> FfmpegSamples(const std::string& path, const std::string& options) {
  const std::string raw = path + ".ref.pcm";
  if (!Ffmpeg("-i '" + path + "' " + options + " -f s16le '" + raw + "'")) return {};
  auto samples = ReadRaw(raw);
  std::remove(raw.c_str());
  return samples;
}

// soxi's answer for one option ("-r", "-c", "-s").
inline std::string Soxi(const std::string& option, const std::string& path) {
  std::string out;
  cliptest::Run("soxi " + option + " '" + path + "' 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / n) : 0;
}

// The smallest RMS difference of `a` against `b` shifted by up to `max_shift`
// samples either way, over `count` samples from `from`, relative to the RMS of `b`.
inline double AlignedError(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t count,
                           int max_shift) {
  double best = 1e9;
  for (int shift = -max_shift; shift <= max_shift; ++shift) {
    const long start = static_cast<long>(from) + shift;
    if (start < 0 || static_cast<size_t>(start) + count > a.size() || from + count > b.size()) continue;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
      const double d = double(a[static_cast<size_t>(start) + i]) - b[from + i];
      sum += d * d;
    }
    best = std::min(best, std::sqrt(sum / count));
  }
  return best / std::max(1.0, Rms(b.data() + from, count));
}

// The stretch of `s` (from the first to the last sample louder than
// `threshold`) and the longest run of quiet samples inside it.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t longest_gap = 0;
};
inline Span Loud(const std::vector<int16_t>& s, int threshold = 300) {
  Span span;
  bool any = false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > threshold) {
      if (!any) span.begin = i;
      span.end = i + 1;
      any = true;
    }
  size_t run = 0;
  for (size_t i = span.begin; i < span.end; ++i) {
    run = std::abs(s[i]) > threshold ? 0 : run + 1;
    span.longest_gap = std::max(span.longest_gap, run);
  }
  return span;
}

}  // namespace sound_test
