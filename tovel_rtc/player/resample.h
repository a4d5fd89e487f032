// Converts interleaved 16-bit PCM between sample rates and channel counts:
// at most two input channels; one, two or six output channels. An integer
// averaging step brings the rate within a factor of two, then 16.16
// fixed-point linear interpolation does the rest. The filter state (phase,
// previous sample, running average) carries from one call to the next, so one
// resampler fed block after block gives the same samples as one long block:
// keep one per stream and make a new one when its rate or channels change.
#ifndef TOVEL_RTC_PLAYER_RESAMPLE_H_
#define TOVEL_RTC_PLAYER_RESAMPLE_H_

#include <cstdint>
#include <vector>

namespace tovel_rtc {

class CResample {
 public:
  // The most output frames one call writes (the player's block buffer).
  static constexpr int kMaxOutputFrames = 3840;

  CResample() = default;
  virtual ~CResample() = default;

  // False (and unusable) for more than two input channels, for six outputs
  // from one input, or for a rate or channel count of 0.
  bool Init(int outChannels, int inChannels, int outRate, int inRate);
  // Output frames written to `output` (room for kMaxOutputFrames x outChannels).
  int Resample(const int16_t* input, int frames, int16_t* output);

  int in_channels() const { return inChannels_; }
  int out_channels() const { return outChannels_; }

 private:
  struct Channel {
    int step = 0;       // input samples per output sample, 16.16
    int phase = 0;      // position between previous and next, 16.16
    int previous = 0;   // last input sample of the previous call
    int factor = 1;     // samples averaged into one
    int countdown = 0;  // samples still to add before the next average
    int sum = 0;
    int scale = 65536;  // 65536 / factor
  };
  int ResampleChannel(Channel& c, const int16_t* in, int n, int16_t* out);
  static int DownsampleChannel(Channel& c, const int16_t* in, int n, int16_t* out);
  static int InterpolateChannel(Channel& c, const int16_t* in, int n, int16_t* out);

  Channel channels_[2];
  float ratio_ = 0;
  int inChannels_ = 0;
  int outChannels_ = 0;
  int filterChannels_ = 0;
  std::vector<int16_t> in_[2], out_[2], average_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_RESAMPLE_H_
