#ifndef WEBRTC_MEDIA_BASE_VIDEOSINKINTERFACE_H_
#define WEBRTC_MEDIA_BASE_VIDEOSINKINTERFACE_H_

namespace rtc {

// Receives the frames of a video source, on the source's delivering thread
// (a capture thread, or a decoding thread for remote video).
template <typename VideoFrameT>
class VideoSinkInterface {
 public:
  virtual void OnFrame(const VideoFrameT& frame) = 0;

 protected:
  virtual ~VideoSinkInterface() {}
};

}  // namespace rtc

#endif  // WEBRTC_MEDIA_BASE_VIDEOSINKINTERFACE_H_
