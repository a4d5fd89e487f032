/*
 * Implements media streams, their audio and video tracks, and the sources behind them. Video flows
 * from the capturer into VideoSource::OnFrame, through the source's broadcaster to the sinks
 * registered there, and from VideoTrack::DeliverFrame through the track's own broadcaster to the
 * track's sinks. Audio goes straight from AudioTrack::DeliverAudio to its sinks. Changes to track
 * lists, enabled flags and track states are announced through FireOnChanged. Capturer start, stop
 * and deletion run on the worker thread when one is given, otherwise on the caller's.
 */
#include "webrtc/api/mediastream.h"

#include <algorithm>
#include <cmath>

#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"

namespace webrtc {

const char MediaStreamTrackInterface::kAudioKind[] = "audio";
const char MediaStreamTrackInterface::kVideoKind[] = "video";

// --- MediaStream -----------------------------------------------------------

rtc::scoped_refptr<MediaStream> MediaStream::Create(const std::string& label) {
  return rtc::scoped_refptr<MediaStream>(new rtc::RefCountedObject<MediaStream>(label));
}

// Returns a copy of the list made under the lock, so the caller can walk it while other threads
// add or remove tracks.
AudioTrackVector MediaStream::GetAudioTracks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}

VideoTrackVector MediaStream::GetVideoTracks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_;
}

rtc::scoped_refptr<AudioTrackInterface> MediaStream::FindAudioTrack(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : audio_)
    if (t->id() == id) return t;
  return nullptr;
}

rtc::scoped_refptr<VideoTrackInterface> MediaStream::FindVideoTrack(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& t : video_)
    if (t->id() == id) return t;
  return nullptr;
}

// Refuses null and an id already in the audio list; audio and video ids are not compared with each
// other. FindAudioTrack locks mutex_ itself, so it has to run before the lock below, as std::mutex
// must not be locked twice by one thread.
bool MediaStream::AddTrack(AudioTrackInterface* track) {
  if (!track || FindAudioTrack(track->id())) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_.push_back(track);
  }
  // Called after the lock is released, so an observer that reads the track lists from its callback
  // does not deadlock.
  FireOnChanged();
  return true;
}

bool MediaStream::AddTrack(VideoTrackInterface* track) {
  if (!track || FindVideoTrack(track->id())) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    video_.push_back(track);
  }
  FireOnChanged();
  return true;
}

// Matches the track object itself, not its id, so another track with the same id is not removed.
// Null or an unknown track returns false and notifies nobody.
bool MediaStream::RemoveTrack(AudioTrackInterface* track) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(audio_.begin(), audio_.end(), track);
    if (it != audio_.end()) {
      audio_.erase(it);
      removed = true;
    }
  }
  if (removed) FireOnChanged();
  return removed;
}

bool MediaStream::RemoveTrack(VideoTrackInterface* track) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(video_.begin(), video_.end(), track);
    if (it != video_.end()) {
      video_.erase(it);
      removed = true;
    }
  }
  if (removed) FireOnChanged();
  return removed;
}

// --- Audio -----------------------------------------------------------------

namespace {
// Keeps the two lists apart, since lookups give mandatory entries priority. A null `from` leaves
// `to` as it is.
void CopyConstraints(const MediaConstraintsInterface* from, FakeConstraints* to) {
  if (!from) return;
  for (const auto& c : from->GetMandatory()) to->AddMandatory(c.key, c.value);
  for (const auto& c : from->GetOptional()) to->AddOptional(c.key, c.value);
}
}  // namespace

rtc::scoped_refptr<LocalAudioSource> LocalAudioSource::Create(const MediaConstraintsInterface* constraints,
                                                              bool remote) {
  rtc::scoped_refptr<LocalAudioSource> source(new rtc::RefCountedObject<LocalAudioSource>());
  CopyConstraints(constraints, &source->constraints_);
  source->remote_ = remote;
  return source;
}

rtc::scoped_refptr<AudioTrack> AudioTrack::Create(const std::string& id, AudioSourceInterface* source) {
  return rtc::scoped_refptr<AudioTrack>(new rtc::RefCountedObject<AudioTrack>(id, source));
}

// Returns whether the value changed, not whether the call worked. exchange swaps and reads the old
// value in one step, so of two threads setting the same new value only one sees a change and
// notifies.
bool AudioTrack::set_enabled(bool enable) {
  bool changed = enabled_.exchange(enable) != enable;
  if (changed) FireOnChanged();
  return changed;
}

bool AudioTrack::set_state(TrackState state) {
  bool changed = state_.exchange(state) != state;
  if (changed) FireOnChanged();
  return changed;
}

// Null and already registered sinks are ignored, so a sink gets each block once however often it
// is added.
void AudioTrack::AddSink(AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

// Waits for a delivery in progress, since DeliverAudio holds the same mutex while it calls the
// sinks. Once this returns the sink gets no more data and may be destroyed.
void AudioTrack::RemoveSink(AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

bool AudioTrack::GetSignalLevel(int* level) {
  // Read once, so the value tested is the value returned. A negative level counts as not
  // available; DeliverAudio stores only 0 to 32767.
  const int l = level_;
  if (l < 0 || !level) return false;
  *level = l;
  return true;
}

// The level is the peak of this block alone, and an empty block sets it to 0. Sinks are called
// with sinks_mutex_ held, so a sink must not call AddSink or RemoveSink from OnData.
void AudioTrack::DeliverAudio(const int16_t* samples, size_t count, int sample_rate) {
  int peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  // The sample -32768 has the magnitude 32768, one above the largest int16_t, hence the cap.
  level_ = std::min(peak, 32767);
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  // The fixed arguments describe the data: 16 bits per sample and one channel, so `count` is also
  // the number of frames.
  for (auto* sink : sinks_) sink->OnData(samples, 16, sample_rate, 1, count);
}

// --- Video -----------------------------------------------------------------

rtc::scoped_refptr<VideoSource> VideoSource::Create(rtc::Thread* worker, cricket::VideoCapturer* capturer,
                                                    const MediaConstraintsInterface* constraints) {
  // Takes over the capturer, which the destructor deletes. The worker, capturer and constraints
  // must all be set before Start, which reads them.
  rtc::scoped_refptr<VideoSource> source(new rtc::RefCountedObject<VideoSource>());
  source->worker_ = worker;
  source->capturer_ = capturer;
  CopyConstraints(constraints, &source->constraints_);
  if (capturer) source->Start();
  return source;
}

rtc::scoped_refptr<VideoSource> VideoSource::CreateRemote() {
  rtc::scoped_refptr<VideoSource> source(new rtc::RefCountedObject<VideoSource>());
  // There is no capturer to start, so the source is live at once; its frames come from calls to
  // OnFrame.
  source->state_ = kLive;
  return source;
}

namespace {
// `def` applies only when neither list has the key. With an optional maxWidth of "1280" and no
// maxHeight, Start asks for 1280x480.
int ConstraintInt(const MediaConstraintsInterface& c, const char* key, int def) {
  std::string text;
  if (!c.GetMandatory().FindFirst(key, &text) && !c.GetOptional().FindFirst(key, &text)) return def;
  return atoi(text.c_str());
}
}  // namespace

void VideoSource::Start() {
  // The asked format: the maximum the constraints allow, 640x480 at 30 fps
  // when they say nothing.
  cricket::VideoFormat desired(ConstraintInt(constraints_, MediaConstraintsInterface::kMaxWidth, 640),
                               ConstraintInt(constraints_, MediaConstraintsInterface::kMaxHeight, 480),
                               cricket::VideoFormat::FpsToInterval(
                                   ConstraintInt(constraints_, MediaConstraintsInterface::kMaxFrameRate, 30)),
                               cricket::FOURCC_ANY);
  cricket::VideoFormat best;
  // When the capturer offers no match, the asked format is tried as it stands, and StartCapturing
  // decides.
  if (!capturer_->GetBestCaptureFormat(desired, &best)) best = desired;
  // Kept so that Restart can use the same format without choosing again.
  format_ = best;
  // The sink is attached before capturing starts, so the first frames are not lost.
  capturer_->AddOrUpdateSink(this, rtc::VideoSinkWants());
  cricket::VideoCapturer* capturer = capturer_;
  auto start = [capturer, best]() -> bool { return capturer->StartCapturing(best); };
  // Invoke blocks until the worker has run the call, so the result is known when state_ is set.
  bool ok = worker_ ? worker_->Invoke<bool>(start) : start();
  state_ = ok ? kLive : kEnded;
  if (!ok) LOG(LS_WARNING) << "video source: the capturer did not start with " << best.ToString();
}

VideoSource::~VideoSource() {
  if (!capturer_) return;
  // Detached first, so the capturer no longer delivers frames to an object being destroyed.
  // Stopping and deleting follow on the worker, and the blocking Invoke means the capturer is gone
  // when the destructor ends.
  capturer_->RemoveSink(this);
  cricket::VideoCapturer* capturer = capturer_;
  auto stop = [capturer]() -> bool {
    capturer->Stop();
    delete capturer;
    return true;
  };
  if (worker_)
    worker_->Invoke<bool>(stop);
  else
    stop();
}

// The capturer, its sink registration and format_ are kept, so Restart can resume. Observers are
// told only after the capturer has stopped and state_ is set.
void VideoSource::Stop() {
  if (!capturer_) return;
  cricket::VideoCapturer* capturer = capturer_;
  auto stop = [capturer]() -> bool {
    capturer->Stop();
    return true;
  };
  worker_ ? worker_->Invoke<bool>(stop) : stop();
  state_ = kEnded;
  FireOnChanged();
}

// Uses the format chosen in Start. A failed start leaves the source ended, and observers are
// notified either way.
void VideoSource::Restart() {
  if (!capturer_) return;
  cricket::VideoCapturer* capturer = capturer_;
  cricket::VideoFormat format = format_;
  auto start = [capturer, format]() -> bool { return capturer->StartCapturing(format); };
  state_ = (worker_ ? worker_->Invoke<bool>(start) : start()) ? kLive : kEnded;
  FireOnChanged();
}

void VideoSource::AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink,
                                  const rtc::VideoSinkWants& wants) {
  broadcaster_.AddOrUpdateSink(sink, wants);
}

void VideoSource::RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) { broadcaster_.RemoveSink(sink); }

void VideoSource::OnFrame(const cricket::VideoFrame& frame) { broadcaster_.OnFrame(frame); }

rtc::scoped_refptr<VideoTrack> VideoTrack::Create(const std::string& id, webrtc::VideoSourceInterface* source) {
  return rtc::scoped_refptr<VideoTrack>(new rtc::RefCountedObject<VideoTrack>(id, source));
}

VideoTrack::VideoTrack(const std::string& id, webrtc::VideoSourceInterface* source) : id_(id), source_(source) {
  // The source is given a pointer to a member of this track, so the destructor must remove it
  // again. A null source is allowed.
  if (source_) source_->AddOrUpdateSink(&source_sink_, rtc::VideoSinkWants());
}

VideoTrack::~VideoTrack() {
  if (source_) source_->RemoveSink(&source_sink_);
}

// Besides notifying, this decides whether DeliverFrame passes on the real picture or a black one
// from the next frame on.
bool VideoTrack::set_enabled(bool enable) {
  bool changed = enabled_.exchange(enable) != enable;
  if (changed) FireOnChanged();
  return changed;
}

bool VideoTrack::set_state(TrackState state) {
  bool changed = state_.exchange(state) != state;
  if (changed) FireOnChanged();
  return changed;
}

// Sinks join the track's broadcaster, not the source's, so disabling this track does not affect
// other tracks of the same source.
void VideoTrack::AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink,
                                 const rtc::VideoSinkWants& wants) {
  broadcaster_.AddOrUpdateSink(sink, wants);
}

void VideoTrack::RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) { broadcaster_.RemoveSink(sink); }

void VideoTrack::OnFrame(const cricket::VideoFrame& frame) { DeliverFrame(frame); }

// Sinks keep receiving frames while the track is disabled. The black frame has the size, timestamp
// and rotation of the real one, so timing and layout do not change.
void VideoTrack::DeliverFrame(const cricket::VideoFrame& frame) {
  if (enabled_) {
    broadcaster_.OnFrame(frame);
    return;
  }
  // A disabled track sends black.
  rtc::scoped_refptr<I420Buffer> black(new rtc::RefCountedObject<I420Buffer>(frame.width(), frame.height()));
  // The Y plane has one byte per pixel. For 640x480 that is 307200 bytes, followed by 153600 bytes
  // of U and V. Widening before the multiplication avoids int overflow.
  const size_t y = static_cast<size_t>(frame.width()) * frame.height();
  uint8_t* p = black->MutableData(kYPlane);
  // In limited-range YUV black is Y 16 with U and V at 128; zeros in all planes would show as
  // green. The two fills rely on the planes lying back to back without row padding.
  std::fill(p, p + y, 16);
  std::fill(p + y, p + black->size(), 128);
  broadcaster_.OnFrame(cricket::VideoFrame(black, frame.GetTimeStamp(), frame.rotation()));
}

}  // namespace webrtc
