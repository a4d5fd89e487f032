// The PCM sources of a sound player: 16-bit mono samples at the source's own
// rate, from a WAV file or WAV bytes, an MP3 file, or data pushed while the
// sound plays.
#ifndef TOVEL_RTC_SOUND_PCM_READER_H_
#define TOVEL_RTC_SOUND_PCM_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/common_types.h"

namespace tovel_rtc {

class IPcmReader {
 public:
  // On success `codec.plfreq` is the output rate and `codec.channels` 1.
  virtual bool open(const char* path, webrtc::CodecInst& codec) = 0;
  virtual bool close() = 0;
  // Up to `frames` samples into `dst`; how many (0 at the end).
  virtual int read(int16_t* dst, int frames) = 0;
  virtual bool seekable() { return false; }
  // The new position in seconds.
  virtual float seek(float seconds) {
    (void)seconds;
    return 0;
  }
  // Total length in frames.
  virtual int length() = 0;
  virtual ~IPcmReader() {}
};

// A WAV file, or WAV bytes held in memory. Several channels deliver the
// first one.
class DrWavReader : public IPcmReader {
 public:
  DrWavReader();
  ~DrWavReader() override;
  bool open(const char* path, webrtc::CodecInst& codec) override;
  bool openData(webrtc::CodecInst& codec, const std::shared_ptr<std::vector<uint8_t>>& data);
  bool close() override;
  int read(int16_t* dst, int frames) override;
  bool seekable() override { return true; }
  float seek(float seconds) override;
  int length() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool open_ = false;
  std::shared_ptr<std::vector<uint8_t>> data_;
  std::vector<int16_t> scratch_;
};

// An MP3 file at its own rate; stereo is averaged to mono.
class DrMp3Reader : public IPcmReader {
 public:
  DrMp3Reader();
  ~DrMp3Reader() override;
  bool open(const char* path, webrtc::CodecInst& codec) override;
  bool close() override;
  int read(int16_t* dst, int frames) override;
  bool seekable() override { return true; }
  float seek(float seconds) override;
  // Decodes the whole stream to count it: not for the playout thread.
  int length() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool open_ = false;
};

// PCM or MP3 bytes pushed by a caller while the sound plays. Always delivers
// full blocks: what is missing is heard as silence.
class MemoryReader : public IPcmReader {
 public:
  // Asked for `missing` samples from inside read (on the playout thread).
  typedef void (*NeedDataCallback)(int missing, void* user_data);

  // Undecodable MP3 bytes held for the next write are kept to this size.
  static constexpr size_t kMaxPendingMp3 = 64 * 1024;

  MemoryReader();
  ~MemoryReader() override;
  // `codec` carries the pushed data's rate and channel count.
  bool open(const char* path, webrtc::CodecInst& codec) override;
  bool close() override;
  int read(int16_t* dst, int frames) override;
  bool seekable() override { return true; }
  float seek(float seconds) override { return seconds; }
  int length() override { return -1; }

  // PCM: the number of samples appended; MP3: 0.
  int write(const void* data, int bytes, bool isMp3);
  void SetNeedDataCallback(NeedDataCallback callback, void* user_data);
  size_t held() const { return ring_.held(); }
  size_t pending_mp3() const;

 private:
  struct Mp3Decoder;
  int WriteMp3(const uint8_t* data, size_t bytes);

  webrtc::CodecInst format_{};
  PcmRingBuffer ring_;
  // Writers are serialised; reads run beside them under the ring's own lock.
  mutable std::mutex write_lock_;
  std::unique_ptr<Mp3Decoder> mp3_;
  std::string pending_mp3_;
  std::mutex callback_lock_;
  NeedDataCallback need_data_ = nullptr;
  void* need_data_user_ = nullptr;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_SOUND_PCM_READER_H_
