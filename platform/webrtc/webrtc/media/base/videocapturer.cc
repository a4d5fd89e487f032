/*
 * Common part of every capturer: it picks a listed format, forwards frames to the broadcaster and
 * announces state changes. Frames go out on the calling thread, whereas a state change made on
 * another thread is posted to the capturer's own thread and signalled from OnMessage.
 */
#include "webrtc/media/base/videocapturer.h"

#include <cstdlib>
#include <limits>

#include "webrtc/base/logging.h"

namespace cricket {

namespace {
enum { MSG_STATE_CHANGE = 1 };
}

VideoCapturer::VideoCapturer() : VideoCapturer(rtc::Thread::Current()) {}

VideoCapturer::VideoCapturer(rtc::Thread* thread) : thread_(thread) {}

VideoCapturer::~VideoCapturer() {
  // Messages still queued hold a pointer to this object, so they are discarded before it goes
  // away.
  if (thread_) thread_->Clear(this);
}

bool VideoCapturer::GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best_format) {
  if (supported_formats_.empty() || !best_format) return false;
  const int want_w = desired.width ? desired.width : supported_formats_.front().width;
  const int want_h = desired.height ? desired.height : supported_formats_.front().height;
  const int want_fps = desired.interval ? desired.framerate() : supported_formats_.front().framerate();

  // Prefer the smallest format that covers the desired size; without one the
  // largest; among equal sizes the frame rate nearest the desired one.
  const VideoFormat* best = nullptr;
  // Asked for 640x480 at 30 fps, a listed 640x480 at 15 scores 15 and 1280x720 at 30 scores
  // 614400000, so size outweighs rate. The 1LL << 40 offset puts formats that are too small behind
  // those that cover the size.
  int64_t best_score = std::numeric_limits<int64_t>::max();
  for (const VideoFormat& f : supported_formats_) {
    const bool covers = f.width >= want_w && f.height >= want_h;
    int64_t size_score = covers ? static_cast<int64_t>(f.width) * f.height - static_cast<int64_t>(want_w) * want_h
                                : (1LL << 40) - static_cast<int64_t>(f.width) * f.height;
    const int fps_diff = std::abs(f.framerate() - want_fps);
    const int64_t score = size_score * 1000 + fps_diff;
    if (score < best_score) {
      best_score = score;
      best = &f;
    }
  }
  // A rate the device does not list would not be granted: the nearest listed one stands.
  *best_format = *best;
  return true;
}

bool VideoCapturer::StartCapturing(const VideoFormat& capture_format) {
  CaptureState state = Start(capture_format);
  return state == CS_STARTING || state == CS_RUNNING;
}

void VideoCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<VideoFrame>* sink, const rtc::VideoSinkWants& wants) {
  broadcaster_.AddOrUpdateSink(sink, wants);
}

void VideoCapturer::RemoveSink(rtc::VideoSinkInterface<VideoFrame>* sink) { broadcaster_.RemoveSink(sink); }

void VideoCapturer::ProcessFrame(const VideoFrame& frame) { broadcaster_.OnFrame(frame); }

void VideoCapturer::SetCaptureState(CaptureState state) {
  // Setting the same state again raises no signal.
  if (state == capture_state_) return;
  capture_state_ = state;
  if (thread_ && !thread_->IsCurrent()) {
    thread_->Post(this, MSG_STATE_CHANGE, new rtc::TypedMessageData<CaptureState>(state));
    return;
  }
  SignalStateChange(this, state);
}

void VideoCapturer::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_STATE_CHANGE) {
    auto* data = static_cast<rtc::TypedMessageData<CaptureState>*>(msg->pdata);
    SignalStateChange(this, data->data());
    // The handler owns the posted data and releases it after the slots have run.
    delete data;
  }
}

}  // namespace cricket
