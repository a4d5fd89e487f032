/*
 * Works out when the next picture is due and waits for it. ComputeFrameDelay turns a snapshot of
 * the clocks into a delay counted from the last render, and HeardPosition estimates how far the
 * sound has got inside its current block. FramePacer subtracts the time already spent and keeps
 * the only state, the tick of its last wait.
 */
#include "tovel_rtc/player/frame_timing.h"

#include <algorithm>
#include <cstdlib>

#include "webrtc/base/logging.h"

namespace tovel_rtc {

int ComputeFrameDelay(uint32_t frameTs, const FrameClock& c, int64_t nowMs) {
  int delay = kDefaultFrameDelayMs;
  if (c.videoTs != 0) {
    const float speed = c.speed > 0 ? c.speed : 1.0f;
    // The unsigned difference wraps for an older frame: 1000 after 1040 becomes huge, is capped at
    // 1201 before the cast to int and ends as 33 ms.
    const float scaled = static_cast<float>(static_cast<uint32_t>(frameTs - c.videoTs)) / speed;
    delay = scaled > static_cast<float>(kMaxFrameDelayMs) + 1 ? kMaxFrameDelayMs + 1 : static_cast<int>(scaled);
    if (delay <= 0 || delay > kMaxFrameDelayMs) {
      LOG(LS_VERBOSE) << "reset videoDelay " << delay << " to " << kDefaultFrameDelayMs;
      return kDefaultFrameDelayMs;
    }
  }
  if (!c.audioStream) return delay;
  // Shown when the sound reaches the frame, counted from the last render; a late
  // frame goes at once, an early one waits at most two frame distances so that
  // pictures never stand still behind a sound that jumped back.
  const float speed = c.speed > 0 ? c.speed : 1.0f;
  const int64_t ahead = static_cast<int64_t>(frameTs) - c.audioPos;
  if (std::llabs(ahead) <= kAudioClockReachMs) {
    const int64_t sinceRender = c.renderTick != 0 ? nowMs - c.renderTick : 0;
    // With 10 ms since the render and the sound 30 ms short of the frame, the delay is 40.
    const int64_t wanted = sinceRender + static_cast<int64_t>(static_cast<float>(ahead) / speed);
    return static_cast<int>(std::clamp<int64_t>(wanted, 0, 2 * static_cast<int64_t>(delay)));
  }
  int64_t videoPos = c.videoTs;
  if (c.renderTick != 0) videoPos += nowMs - c.renderTick;
  // Negative means the pictures lag: at -200 a 40 ms delay shrinks to 20, at 200 it grows to 60.
  const int64_t diff = videoPos - c.audioPos;
  if (std::llabs(diff) >= 10000) return delay;
  if (diff < -150) {
    LOG(LS_VERBOSE) << "small delay " << delay << " audioTsp " << c.audioPos << ",videoTsp " << videoPos << ",delta "
                    << diff;
    return static_cast<int>(delay * 0.5);
  }
  if (diff > 150) {
    LOG(LS_VERBOSE) << "enlarge delay " << delay << " audioTsp " << c.audioPos << ",videoTsp " << videoPos
                    << ",delta " << diff;
    return static_cast<int>(delay * 1.5);
  }
  return delay;
}

int64_t HeardPosition(int64_t readPos, int64_t readTick, int64_t nowMs, float speed) {
  const float s = speed > 0 ? speed : 1.0f;
  const int64_t played = std::clamp<int64_t>(nowMs - readTick, 0, kAudioBlockMs);
  // A block ending at 5000 and handed out 4 ms ago has 6 ms left: 4994 is heard, or 4988 at double
  // speed.
  return readPos - static_cast<int64_t>(static_cast<float>(kAudioBlockMs - played) * s);
}

bool FramePacer::Wait(int delayMs) {
  int64_t wait = 0;
  // A 40 ms delay with 15 ms gone leaves 25; the first frame does not wait.
  if (lastTick_ != 0 && delayMs > 0) wait = delayMs - (clock_() - lastTick_);
  if (wait < 0) {
    LOG(LS_VERBOSE) << "reset delay from " << wait << " to 0";
    wait = 0;
  } else if (wait > 500) {
    LOG(LS_VERBOSE) << "*** long delay " << wait;
    wait = 10;
  }
  if (stopWait_(static_cast<int>(wait))) return false;
  lastTick_ = clock_();
  return true;
}

}  // namespace tovel_rtc
