#ifndef WEBRTC_COMMON_AUDIO_WAV_FILE_H_
#define WEBRTC_COMMON_AUDIO_WAV_FILE_H_

// 16-bit PCM WAV files. Unlike the original these never stop the program: a
// file that cannot be opened or created is logged and reported by is_open()
// (and a reader then says 0 channels, rate 0 and 0 samples).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace webrtc {

class WavWriter {
 public:
  // Creates (or truncates) the file and writes a header of an empty file.
  WavWriter(const std::string& filename, int sample_rate, size_t num_channels);
  // Writes the final header.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool is_open() const { return file_ != nullptr; }
  // Interleaved samples; nothing when the file is not open. A write error
  // is logged once and closes the file, keeping what was written.
  void WriteSamples(const int16_t* samples, size_t num_samples);

  int sample_rate() const { return sample_rate_; }
  size_t num_channels() const { return num_channels_; }
  size_t num_samples() const { return num_samples_; }

 private:
  void Close();

  const int sample_rate_;
  const size_t num_channels_;
  size_t num_samples_ = 0;
  FILE* file_ = nullptr;
};

struct WavReaderState;

class WavReader {
 public:
  // Opens a 16-bit PCM WAV file (regular files only).
  explicit WavReader(const std::string& filename);
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  bool is_open() const { return state_ != nullptr; }
  // Up to `num_samples` interleaved samples; fewer at the end.
  size_t ReadSamples(size_t num_samples, int16_t* samples);

  int sample_rate() const { return sample_rate_; }
  size_t num_channels() const { return num_channels_; }
  // All channels' samples together.
  size_t num_samples() const { return num_samples_; }

 private:
  std::unique_ptr<WavReaderState> state_;
  int sample_rate_ = 0;
  size_t num_channels_ = 0;
  size_t num_samples_ = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_COMMON_AUDIO_WAV_FILE_H_
