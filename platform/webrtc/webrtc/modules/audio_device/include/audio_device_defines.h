#ifndef WEBRTC_MODULES_AUDIO_DEVICE_INCLUDE_AUDIO_DEVICE_DEFINES_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_INCLUDE_AUDIO_DEVICE_DEFINES_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

static const int kAdmMaxDeviceNameSize = 128;
static const int kAdmMaxFileNameSize = 512;
static const int kAdmMaxGuidSize = 128;

static const int kAdmMinPlayoutBufferSizeMs = 10;
static const int kAdmMaxPlayoutBufferSizeMs = 250;

// Errors and warnings an audio device reports while it runs.
class AudioDeviceObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };

  virtual void OnErrorIsReported(const ErrorCode error) = 0;
  virtual void OnWarningIsReported(const WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceObserver() {}
};

// The audio callback of a device: recorded frames go in, frames to play are
// pulled out, 10 ms at a time, on the device's capture and render threads.
class AudioTransport {
 public:
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples,
                                          const size_t nBytesPerSample, const size_t nChannels,
                                          const uint32_t samplesPerSec, const uint32_t totalDelayMS,
                                          const int32_t clockDrift, const uint32_t currentMicLevel,
                                          const bool keyPressed, uint32_t& newMicLevel) = 0;

  virtual int32_t NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample, const size_t nChannels,
                                   const uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                   int64_t* elapsed_time_ms, int64_t* ntp_time_ms) = 0;

  // Not used by the devices of this build.
  virtual void PushCaptureData(int /*voe_channel*/, const void* /*audio_data*/, int /*bits_per_sample*/,
                               int /*sample_rate*/, size_t /*number_of_channels*/, size_t /*number_of_frames*/) {}
  virtual void PullRenderData(int /*bits_per_sample*/, int /*sample_rate*/, size_t /*number_of_channels*/,
                              size_t /*number_of_frames*/, void* /*audio_data*/, int64_t* /*elapsed_time_ms*/,
                              int64_t* /*ntp_time_ms*/) {}

 protected:
  virtual ~AudioTransport() {}
};

// Parameters of a device's audio path.
class AudioParameters {
 public:
  AudioParameters() = default;
  AudioParameters(int sample_rate, int channels, size_t frames_per_buffer)
      : sample_rate_(sample_rate), channels_(channels), frames_per_buffer_(frames_per_buffer) {}
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  size_t frames_per_buffer() const { return frames_per_buffer_; }
  bool is_valid() const { return sample_rate_ > 0 && channels_ > 0 && frames_per_buffer_ > 0; }

 private:
  int sample_rate_ = 0;
  int channels_ = 0;
  size_t frames_per_buffer_ = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_INCLUDE_AUDIO_DEVICE_DEFINES_H_
