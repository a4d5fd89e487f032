// Changes the tempo of 16-bit mono or interleaved PCM without moving its
// pitch (SoundTouch underneath).
#ifndef TOVEL_RTC_SOUND_TEMPO_CHANGER_H_
#define TOVEL_RTC_SOUND_TEMPO_CHANGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace tovel_rtc {

class TempoChanger {
 public:
  TempoChanger(int channels, int sample_rate);
  ~TempoChanger();
  TempoChanger(const TempoChanger&) = delete;
  TempoChanger& operator=(const TempoChanger&) = delete;

  // True when the changer is not already set up for `speed`: its
  // input-to-output duration ratio is more than 0.01 away from 1 / speed.
  bool NeedsSetup(float speed);
  // Tempo `speed`, rate 1.0.
  void Setup(float speed);

  void Put(const int16_t* samples, size_t frames);
  // Up to `max_frames` processed frames into `out`; how many.
  size_t Take(int16_t* out, size_t max_frames);
  // Pushes what is still inside out through the processing (the end of the
  // input): the last input frames become available to Take.
  void Flush();

 private:
  int channels_;
  std::unique_ptr<soundtouch::SoundTouch> touch_;
  std::vector<float> scratch_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_SOUND_TEMPO_CHANGER_H_
