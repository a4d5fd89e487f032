#ifndef WEBRTC_API_MEDIASTREAM_H_
#define WEBRTC_API_MEDIASTREAM_H_

// Media streams, tracks and sources of this build.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/mediastreaminterface.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/base/videobroadcaster.h"
#include "webrtc/media/base/videocapturer.h"

namespace webrtc {

// Observers registered on a notifier; OnChanged runs on the caller's thread.
template <class T>
class Notifier : public T {
 public:
  void RegisterObserver(ObserverInterface* observer) override {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    observers_.push_back(observer);
  }
  void UnregisterObserver(ObserverInterface* observer) override {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
      if (*it == observer) {
        observers_.erase(it);
        break;
      }
    }
  }

 protected:
  void FireOnChanged() {
    std::vector<ObserverInterface*> copy;
    {
      std::lock_guard<std::mutex> lock(observers_mutex_);
      copy = observers_;
    }
    for (auto* o : copy) o->OnChanged();
  }

 private:
  std::mutex observers_mutex_;
  std::vector<ObserverInterface*> observers_;
};

class MediaStream : public Notifier<MediaStreamInterface> {
 public:
  static rtc::scoped_refptr<MediaStream> Create(const std::string& label);

  std::string label() const override { return label_; }
  AudioTrackVector GetAudioTracks() override;
  VideoTrackVector GetVideoTracks() override;
  rtc::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& track_id) override;
  rtc::scoped_refptr<VideoTrackInterface> FindVideoTrack(const std::string& track_id) override;
  bool AddTrack(AudioTrackInterface* track) override;
  bool AddTrack(VideoTrackInterface* track) override;
  bool RemoveTrack(AudioTrackInterface* track) override;
  bool RemoveTrack(VideoTrackInterface* track) override;

 protected:
  explicit MediaStream(const std::string& label) : label_(label) {}

 private:
  std::string label_;
  std::mutex mutex_;
  AudioTrackVector audio_;
  VideoTrackVector video_;
};

// A local audio source: the factory's audio device module records; the
// source keeps the constraints.
class LocalAudioSource : public Notifier<AudioSourceInterface> {
 public:
  static rtc::scoped_refptr<LocalAudioSource> Create(const MediaConstraintsInterface* constraints, bool remote);
  SourceState state() const override { return kLive; }
  bool remote() const override { return remote_; }
  const MediaConstraintsInterface* constraints() const override { return &constraints_; }

 protected:
  LocalAudioSource() = default;

 private:
  FakeConstraints constraints_;
  bool remote_ = false;
};

class AudioTrack : public Notifier<AudioTrackInterface> {
 public:
  static rtc::scoped_refptr<AudioTrack> Create(const std::string& id, AudioSourceInterface* source);
  std::string kind() const override { return kAudioKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  TrackState state() const override { return state_; }
  bool set_enabled(bool enable) override;
  bool set_state(TrackState state) override;
  AudioSourceInterface* GetSource() const override { return source_.get(); }
  void AddSink(AudioTrackSinkInterface* sink) override;
  void RemoveSink(AudioTrackSinkInterface* sink) override;
  bool GetSignalLevel(int* level) override;

  // Called with the track's audio (sent or played); keeps the level.
  void DeliverAudio(const int16_t* samples, size_t count, int sample_rate);

 protected:
  AudioTrack(const std::string& id, AudioSourceInterface* source) : id_(id), source_(source) {}

 private:
  std::string id_;
  rtc::scoped_refptr<AudioSourceInterface> source_;
  std::atomic<bool> enabled_{true};
  std::atomic<TrackState> state_{kLive};
  std::atomic<int> level_{-1};
  std::mutex sinks_mutex_;
  std::vector<AudioTrackSinkInterface*> sinks_;
};

// The source of a video track: a capturer it owns and starts (local), or
// frames handed in by a decoder (remote).
class VideoSource : public Notifier<VideoSourceInterface>, public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  // Takes the capturer and starts it on `worker` with the format that best
  // meets the constraints.
  static rtc::scoped_refptr<VideoSource> Create(rtc::Thread* worker, cricket::VideoCapturer* capturer,
                                                const MediaConstraintsInterface* constraints);
  static rtc::scoped_refptr<VideoSource> CreateRemote();

  SourceState state() const override { return state_; }
  bool remote() const override { return capturer_ == nullptr; }
  cricket::VideoCapturer* GetVideoCapturer() override { return capturer_; }
  void Stop() override;
  void Restart() override;
  const MediaConstraintsInterface* constraints() const override { return &constraints_; }
  void AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) override;

  // Frames of the capturer, or of the decoder for a remote source.
  void OnFrame(const cricket::VideoFrame& frame) override;

  // The format chosen from the constraints (size 0 before the start).
  cricket::VideoFormat format() const { return format_; }

 protected:
  VideoSource() = default;
  ~VideoSource() override;

 private:
  void Start();

  rtc::Thread* worker_ = nullptr;
  cricket::VideoCapturer* capturer_ = nullptr;
  FakeConstraints constraints_;
  cricket::VideoFormat format_;
  std::atomic<SourceState> state_{kInitializing};
  rtc::VideoBroadcaster broadcaster_;
};

class VideoTrack : public Notifier<VideoTrackInterface>, public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  static rtc::scoped_refptr<VideoTrack> Create(const std::string& id, webrtc::VideoSourceInterface* source);
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  TrackState state() const override { return state_; }
  bool set_enabled(bool enable) override;
  bool set_state(TrackState state) override;
  void AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) override;
  webrtc::VideoSourceInterface* GetSource() const override { return source_.get(); }
  void OnFrame(const cricket::VideoFrame& frame) override;

 protected:
  VideoTrack(const std::string& id, webrtc::VideoSourceInterface* source);
  ~VideoTrack() override;

 private:
  // What the source delivers to: a member, so that it is whole from before the track
  // subscribes until after it unsubscribes (the track's own virtual table is not yet, or no
  // longer, the final one while its constructor and destructor run).
  class SourceSink : public rtc::VideoSinkInterface<cricket::VideoFrame> {
   public:
    explicit SourceSink(VideoTrack* track) : track_(track) {}
    void OnFrame(const cricket::VideoFrame& frame) override { track_->DeliverFrame(frame); }

   private:
    VideoTrack* track_;
  };
  void DeliverFrame(const cricket::VideoFrame& frame);

  std::string id_;
  rtc::scoped_refptr<webrtc::VideoSourceInterface> source_;
  std::atomic<bool> enabled_{true};
  std::atomic<TrackState> state_{kLive};
  rtc::VideoBroadcaster broadcaster_;
  SourceSink source_sink_{this};
};

// A snapshot of a peer connection's local or remote streams.
class StreamCollection : public StreamCollectionInterface {
 public:
  explicit StreamCollection(const std::vector<rtc::scoped_refptr<MediaStreamInterface>>& s) : streams_(s) {}
  size_t count() override { return streams_.size(); }
  MediaStreamInterface* at(size_t i) override { return i < streams_.size() ? streams_[i].get() : nullptr; }
  MediaStreamInterface* find(const std::string& label) override {
    for (auto& s : streams_)
      if (s->label() == label) return s.get();
    return nullptr;
  }

 private:
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> streams_;
};

}  // namespace webrtc

#endif  // WEBRTC_API_MEDIASTREAM_H_
