// When the video thread shows the next decoded frame: the delay after the
// previous one (the moment the sound reaches the frame's time while sound
// plays, else the frame distance over speed) and the pacer that waits it out
// on the stop event.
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
  int64_t audioPos = 0;     // audio ms now heard
};

constexpr int kDefaultFrameDelayMs = 33;
constexpr int kMaxFrameDelayMs = 1200;
// Sound not handed out for this long no longer paces the pictures.
constexpr int kAudioClockStaleMs = 100;
// The speaker takes the sound in blocks of this length.
constexpr int kAudioBlockMs = 10;
// Sound beyond this distance from the pictures is on another time line (a seek
// under way, a stream that starts late): the pictures are only nudged toward it.
constexpr int kAudioClockReachMs = 1000;

// The sound position heard at `nowMs` when the block handed out at `readTick`
// ended at `readPos`: that block plays from its hand-out on.
int64_t HeardPosition(int64_t readPos, int64_t readTick, int64_t nowMs, float speed);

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
