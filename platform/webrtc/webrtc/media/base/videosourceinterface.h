#ifndef WEBRTC_MEDIA_BASE_VIDEOSOURCEINTERFACE_H_
#define WEBRTC_MEDIA_BASE_VIDEOSOURCEINTERFACE_H_

#include "webrtc/media/base/videosinkinterface.h"

namespace rtc {

// What a sink asks of the frames it gets.
struct VideoSinkWants {
  bool rotation_applied = false;  // rotate before delivery
  bool black_frames = false;      // replace content with black (disabled track)
};

template <typename VideoFrameT>
class VideoSourceInterface {
 public:
  // Adds the sink or updates its wants; frames reach it from then on.
  virtual void AddOrUpdateSink(VideoSinkInterface<VideoFrameT>* sink, const VideoSinkWants& wants) = 0;
  // After this returns the sink receives no further frame.
  virtual void RemoveSink(VideoSinkInterface<VideoFrameT>* sink) = 0;

 protected:
  virtual ~VideoSourceInterface() {}
};

}  // namespace rtc

#endif  // WEBRTC_MEDIA_BASE_VIDEOSOURCEINTERFACE_H_
