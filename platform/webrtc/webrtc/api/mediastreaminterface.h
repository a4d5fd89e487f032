#ifndef WEBRTC_API_MEDIASTREAMINTERFACE_H_
#define WEBRTC_API_MEDIASTREAMINTERFACE_H_

#include <string>
#include <vector>

#include "webrtc/base/refcount.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosinkinterface.h"
#include "webrtc/media/base/videosourceinterface.h"

namespace cricket {
class VideoCapturer;
}

namespace webrtc {

class MediaConstraintsInterface;

// Told when the object it watches changes (state, enabled flag, tracks).
class ObserverInterface {
 public:
  virtual void OnChanged() = 0;

 protected:
  virtual ~ObserverInterface() {}
};

class NotifierInterface {
 public:
  virtual void RegisterObserver(ObserverInterface* observer) = 0;
  virtual void UnregisterObserver(ObserverInterface* observer) = 0;
  virtual ~NotifierInterface() {}
};

class MediaSourceInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  enum SourceState { kInitializing, kLive, kEnded, kMuted };
  virtual SourceState state() const = 0;
  virtual bool remote() const = 0;

 protected:
  ~MediaSourceInterface() override {}
};

class MediaStreamTrackInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  enum TrackState { kLive, kEnded };

  static const char kAudioKind[];  // "audio"
  static const char kVideoKind[];  // "video"

  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
  virtual bool enabled() const = 0;
  virtual TrackState state() const = 0;
  // A disabled audio track sends silence, a disabled video track black.
  // Returns true when the state changed.
  virtual bool set_enabled(bool enable) = 0;
  virtual bool set_state(TrackState new_state) = 0;

 protected:
  ~MediaStreamTrackInterface() override {}
};

// Renders frames of a video track; OnFrame() forwards to RenderFrame().
class VideoRendererInterface : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  virtual void RenderFrame(const cricket::VideoFrame* frame) = 0;
  void OnFrame(const cricket::VideoFrame& frame) override { RenderFrame(&frame); }

 protected:
  ~VideoRendererInterface() override {}
};

// The source of a local video track: owns its capturer and starts it.
class VideoSourceInterface : public MediaSourceInterface,
                             public rtc::VideoSourceInterface<cricket::VideoFrame> {
 public:
  // The capturer feeding the source; null for a remote source.
  virtual cricket::VideoCapturer* GetVideoCapturer() = 0;
  virtual void Stop() = 0;
  virtual void Restart() = 0;
  virtual const MediaConstraintsInterface* constraints() const = 0;

 protected:
  ~VideoSourceInterface() override {}
};

class VideoTrackInterface : public MediaStreamTrackInterface,
                            public rtc::VideoSourceInterface<cricket::VideoFrame> {
 public:
  // Frames arrive on the capture thread (local track) or on the decoding
  // thread (remote track).
  void AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override = 0;
  void RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) override = 0;

  void AddRenderer(VideoRendererInterface* renderer) { AddOrUpdateSink(renderer, rtc::VideoSinkWants()); }
  void RemoveRenderer(VideoRendererInterface* renderer) { RemoveSink(renderer); }

  virtual webrtc::VideoSourceInterface* GetSource() const = 0;

 protected:
  ~VideoTrackInterface() override {}
};

// Receives the PCM of an audio track (remote tracks: what is played).
class AudioTrackSinkInterface {
 public:
  virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
                      size_t number_of_frames) = 0;

 protected:
  virtual ~AudioTrackSinkInterface() {}
};

// The source of a local audio track: the factory's audio device module
// records, this object only carries the constraints.
class AudioSourceInterface : public MediaSourceInterface {
 public:
  virtual const MediaConstraintsInterface* constraints() const { return nullptr; }
  virtual void SetVolume(double /*volume*/) {}

 protected:
  ~AudioSourceInterface() override {}
};

class AudioTrackInterface : public MediaStreamTrackInterface {
 public:
  virtual AudioSourceInterface* GetSource() const = 0;
  virtual void AddSink(AudioTrackSinkInterface* /*sink*/) {}
  virtual void RemoveSink(AudioTrackSinkInterface* /*sink*/) {}
  // Level of the track's audio, 0..32767; false when unknown.
  virtual bool GetSignalLevel(int* /*level*/) { return false; }

 protected:
  ~AudioTrackInterface() override {}
};

typedef std::vector<rtc::scoped_refptr<AudioTrackInterface>> AudioTrackVector;
typedef std::vector<rtc::scoped_refptr<VideoTrackInterface>> VideoTrackVector;

class MediaStreamInterface : public rtc::RefCountInterface, public NotifierInterface {
 public:
  virtual std::string label() const = 0;

  virtual AudioTrackVector GetAudioTracks() = 0;
  virtual VideoTrackVector GetVideoTracks() = 0;
  virtual rtc::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& track_id) = 0;
  virtual rtc::scoped_refptr<VideoTrackInterface> FindVideoTrack(const std::string& track_id) = 0;

  virtual bool AddTrack(AudioTrackInterface* track) = 0;
  virtual bool AddTrack(VideoTrackInterface* track) = 0;
  virtual bool RemoveTrack(AudioTrackInterface* track) = 0;
  virtual bool RemoveTrack(VideoTrackInterface* track) = 0;

 protected:
  ~MediaStreamInterface() override {}
};

}  // namespace webrtc

#endif  // WEBRTC_API_MEDIASTREAMINTERFACE_H_
