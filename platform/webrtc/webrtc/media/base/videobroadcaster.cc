/*
 * Keeps a list of sinks with their wants and passes each incoming frame to them in order of
 * registration. One recursive mutex guards the list and stays held during delivery, so another
 * thread's removal waits while a sink may call back in on the delivering thread.
 */
#include "webrtc/media/base/videobroadcaster.h"

#include <algorithm>

namespace rtc {

void VideoBroadcaster::AddOrUpdateSink(VideoSinkInterface<cricket::VideoFrame>* sink, const VideoSinkWants& wants) {
  if (!sink) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A sink is known by its address; adding it again replaces its wants and keeps its place.
  for (auto& entry : sinks_) {
    if (entry.first == sink) {
      entry.second = wants;
      return;
    }
  }
  sinks_.emplace_back(sink, wants);
}

void VideoBroadcaster::RemoveSink(VideoSinkInterface<cricket::VideoFrame>* sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Removing a sink that is not registered changes nothing.
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [sink](const auto& e) { return e.first == sink; }),
               sinks_.end());
}

bool VideoBroadcaster::frame_wanted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return !sinks_.empty();
}

size_t VideoBroadcaster::sink_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sinks_.size();
}

namespace {
// A black picture of the frame's size, for sinks that want black frames.
cricket::VideoFrame BlackFrame(const cricket::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer(
      new rtc::RefCountedObject<webrtc::I420Buffer>(frame.width(), frame.height()));
  const size_t y = static_cast<size_t>(frame.width()) * frame.height();
  uint8_t* p = buffer->MutableData(webrtc::kYPlane);
  // Luma 16 with chroma 128 is black in limited range; the second fill covers U and V together
  // because they directly follow Y.
  std::fill(p, p + y, 16);
  std::fill(p + y, p + buffer->size(), 128);
  return cricket::VideoFrame(buffer, frame.GetTimeStamp(), frame.rotation());
}
}  // namespace

void VideoBroadcaster::OnFrame(const cricket::VideoFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A copy, so that a sink may remove itself from inside OnFrame.
  const auto sinks = sinks_;
  for (auto& entry : sinks) {
    if (entry.second.black_frames)
      entry.first->OnFrame(BlackFrame(frame));
    else
      entry.first->OnFrame(frame);
  }
}

}  // namespace rtc
