#ifndef WEBRTC_MEDIA_BASE_VIDEOBROADCASTER_H_
#define WEBRTC_MEDIA_BASE_VIDEOBROADCASTER_H_

#include <mutex>
#include <utility>
#include <vector>

#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosourceinterface.h"

namespace rtc {

// Hands each frame to every registered sink. Sinks may be added and removed
// from any thread; removal waits for a delivery in progress to finish.
class VideoBroadcaster : public VideoSourceInterface<cricket::VideoFrame>,
                         public VideoSinkInterface<cricket::VideoFrame> {
 public:
  VideoBroadcaster() = default;
  ~VideoBroadcaster() override = default;

  void AddOrUpdateSink(VideoSinkInterface<cricket::VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<cricket::VideoFrame>* sink) override;
  void OnFrame(const cricket::VideoFrame& frame) override;

  bool frame_wanted() const;
  size_t sink_count() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::pair<VideoSinkInterface<cricket::VideoFrame>*, VideoSinkWants>> sinks_;
};

}  // namespace rtc

#endif  // WEBRTC_MEDIA_BASE_VIDEOBROADCASTER_H_
