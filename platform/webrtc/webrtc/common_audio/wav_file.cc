/*
 * Writes WAV files through stdio and reads them through dr_wav. The writer puts a provisional
 * header first, appends samples while counting them, and goes back in Close() to store the real
 * length. The reader keeps its decoder state only once the file has passed the format check, so a
 * non-null state_ means it is ready to read. Sample counts cover all channels together.
 */
#include "webrtc/common_audio/wav_file.h"

#include "dr_wav.h"
#include "webrtc/base/logging.h"
#include "webrtc/common_audio/wav_header.h"

namespace webrtc {

WavWriter::WavWriter(const std::string& filename, int sample_rate, size_t num_channels)
    : sample_rate_(sample_rate), num_channels_(num_channels) {
  // On bad parameters no file is created or truncated; file_ stays null and later writes do
  // nothing.
  if (!CheckWavParameters(num_channels, sample_rate, kWavFormatPcm, 2, 0)) {
    LOG(LS_ERROR) << "WavWriter: bad parameters " << num_channels << "x" << sample_rate;
    return;
  }
  file_ = fopen(filename.c_str(), "wb");
  if (!file_) {
    LOG(LS_ERROR) << "WavWriter: unable to create " << filename;
    return;
  }
  uint8_t header[kWavHeaderSize];
  WriteWavHeader(header, num_channels_, sample_rate_, kWavFormatPcm, 2, 0);
  if (fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
    LOG(LS_ERROR) << "WavWriter: unable to write " << filename;
    fclose(file_);
    file_ = nullptr;
  }
}

WavWriter::~WavWriter() { Close(); }

void WavWriter::WriteSamples(const int16_t* samples, size_t num_samples) {
  if (!file_ || !samples || num_samples == 0) return;
  // Samples are little-endian on this machine, as the file wants them.
  const size_t written = fwrite(samples, sizeof(int16_t), num_samples, file_);
  // Counts only what fwrite() accepted, before the error check, so that Close() writes a header
  // matching the samples stored.
  num_samples_ += written;
  if (written != num_samples) {
    LOG(LS_ERROR) << "WavWriter: write failed after " << num_samples_ << " samples";
    Close();
  }
}

// Runs from the destructor and after a failed write; clearing file_ makes the second call a no-op.
// The file is closed even when the header cannot be rewritten.
void WavWriter::Close() {
  if (!file_) return;
  uint8_t header[kWavHeaderSize];
  WriteWavHeader(header, num_channels_, sample_rate_, kWavFormatPcm, 2, num_samples_);
  if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof(header), file_) != sizeof(header))
    LOG(LS_ERROR) << "WavWriter: unable to finish the header";
  fclose(file_);
  file_ = nullptr;
}

// Defined here to keep dr_wav out of the header. The reader's constructor and destructor must stay
// below it, since unique_ptr needs the complete type to delete it.
struct WavReaderState {
  drwav wav;
};

WavReader::WavReader(const std::string& filename) {
  auto state = std::make_unique<WavReaderState>();
  if (!drwav_init_file(&state->wav, filename.c_str(), nullptr)) {
    LOG(LS_ERROR) << "WavReader: unable to open " << filename;
    return;
  }
  if (state->wav.translatedFormatTag != DR_WAVE_FORMAT_PCM || state->wav.bitsPerSample != 16) {
    LOG(LS_ERROR) << "WavReader: not a 16-bit PCM file: " << filename;
    // The decoder is open but not yet handed to state_, so the destructor would not release it.
    drwav_uninit(&state->wav);
    return;
  }
  sample_rate_ = static_cast<int>(state->wav.sampleRate);
  num_channels_ = state->wav.channels;
  num_samples_ = static_cast<size_t>(state->wav.totalPCMFrameCount * state->wav.channels);
  state_ = std::move(state);
}

WavReader::~WavReader() {
  if (state_) drwav_uninit(&state_->wav);
}

size_t WavReader::ReadSamples(size_t num_samples, int16_t* samples) {
  if (!state_ || !samples || num_channels_ == 0) return 0;
  // Rounds down to whole frames: asking for 5 samples of a stereo file reads 2 frames and returns
  // 4.
  const size_t frames = num_samples / num_channels_;
  return static_cast<size_t>(drwav_read_pcm_frames_s16(&state_->wav, frames, samples)) * num_channels_;
}

}  // namespace webrtc
