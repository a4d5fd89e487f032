// When the video thread shows the next decoded frame: the delay after the
// previous one (frame distance over speed, nudged toward the audio position)
// and the pacer that waits it out on the stop event.
#ifndef TOVEL_RTC_PLAYER_FRAME_TIMING_H_
#define TOVEL_RTC_PLAYER_FRAME_TIMING_H_

#include <cstdint>
#include <functional>

namespace tovel_rtc {

// What the delay of a frame depends on, read from the player.
struct FrameClock {
  uint32_t videoTs = 0;     // timestamp of the last rendered frame, 0 after a flush
  int64_t renderTick = 0;   // clock ms of that render, 0 when none
  float speed = 1.0f;
  bool audioStream = false; // a playing stream carries the sound
  int64_t audioPos = 0;     // audio ms now heard (end of ring minus what waits in it)
};

constexpr int kDefaultFrameDelayMs = 33;
constexpr int kMaxFrameDelayMs = 1200;

// ms to wait before rendering a frame stamped `frameTs` at clock `nowMs`.
int ComputeFrameDelay(uint32_t frameTs, const FrameClock& clock, int64_t nowMs);

class FramePacer {
 public:
  using Clock = std::function<int64_t()>;
  // Waits up to ms on the stop event; true when it was signalled.
  using StopWait = std::function<bool(int ms)>;
  FramePacer(Clock clock, StopWait stop_wait) : clock_(std::move(clock)), stopWait_(std::move(stop_wait)) {}

  // Waits what is left of `delayMs` since the previous render; false once stopped.
  bool Wait(int delayMs);
  void Reset() { lastTick_ = 0; }

 private:
  Clock clock_;
  StopWait stopWait_;
  int64_t lastTick_ = 0;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_FRAME_TIMING_H_
