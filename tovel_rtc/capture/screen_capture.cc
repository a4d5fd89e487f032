/*
 * Runs the capture pipeline that recordings build on. A video source delivers frames to a
 * one-frame slot, and an encode thread takes the newest from there and passes it to EncodeVideo.
 * Microphone and playout sound goes into two ring buffers, from which MixAudio cuts equal-length
 * frames for EncodeAudio. Start sets up the sound before the encode thread; Stop detaches the
 * source, ends the sound, then wakes and joins the thread. One mutex guards the frame slot, the
 * received count and changes of the running flag.
 */
#include "tovel_rtc/capture/screen_capture.h"

#include <algorithm>

#include "tovel_rtc/capture/janus_screen_capturer.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/voice_engine/include/voe_file.h"

namespace tovel_rtc {

namespace {
constexpr uint32_t kSlowEncodeMs = 100;

// The sum is formed in 32 bits and clamped before narrowing: 30000 + 10000 gives 32767, where a
// plain cast of 40000 would give -25536.
int16_t SaturatedSum(int16_t a, int16_t b) {
  return static_cast<int16_t>(std::clamp(static_cast<int32_t>(a) + b, -32768, 32767));
}
}  // namespace

const char* AudioCaptureModeName(int mode) {
  switch (mode) {
    case ACM_NONE:
      return "ACM_NONE";
    case ACM_MIC:
      return "ACM_MIC";
    case ACM_SPEAKER:
      return "ACM_SPEAKER";
    case ACM_BOTH:
      return "ACM_BOTH";
    case ACM_BOTH2:
      return "ACM_BOTH2";
    default:
      return "ACM_UNKNOWN";
  }
}

// A negative rate falls back to 30 frames a second, an interval of 33333333 ns.
ScreenCapture::ScreenCapture(int fps) {
  format_.width = 640;
  format_.height = 480;
  format_.interval = fps < 0 ? 1000000000LL / 30 : cricket::VideoFormat::FpsToInterval(fps);
  format_.fourcc = 0xFFFFFFFF;
}

// The encode thread calls EncodeVideo virtually, and a subclass's members are gone by the time
// this runs, so a subclass that overrides it has to stop in its own destructor, as
// ScreenCaptureFlv does.
ScreenCapture::~ScreenCapture() {
  ScreenCapture::Stop();
  if (audio_module_) audio_module_->Release();
}

// Only stores the format: a source that is already running is not restarted. A rate of zero or
// less keeps the previous interval.
bool ScreenCapture::SetupVideo(int fps, int width, int height) {
  format_.width = width;
  format_.height = height;
  if (fps > 0) format_.interval = 1000000000LL / fps;
  LOG(LS_INFO) << "ScreenCapture::SetupVideo"
               << ": " << width << "x" << height << "@" << fps;
  return true;
}

bool ScreenCapture::SetAudio(int mode, JanusAudioDeviceModule* module) {
  audio_mode_ = mode;
  // The new reference is taken before the old one is dropped, so passing the module already held
  // cannot release its last reference in between.
  if (module) module->AddRef();
  if (audio_module_) audio_module_->Release();
  audio_module_ = module;
  LOG(LS_INFO) << "SetAudio " << AudioCaptureModeName(mode) << ", module=" << static_cast<void*>(module);
  return true;
}

// A screen or window capturer of its own, started in the capture's format on
// the worker thread; false (and nothing kept) when it cannot start.
static bool SelectDesktopSource(ScreenCapture* capture, const ScreenCaptureSource& source) {
  rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
  auto* capturer = new JanusScreenCapturer(source, worker);
  const cricket::VideoFormat format = capture->video_format();
  // Started before it is attached, so a failed start leaves the previous source in place.
  if (worker->Invoke<cricket::CaptureState>([capturer, format] { return capturer->Start(format); }) !=
      cricket::CS_RUNNING) {
    worker->Invoke<void>([capturer] { delete capturer; });
    return false;
  }
  // The capturer already runs in the right format, so attaching it only swaps the source and hands
  // over ownership.
  return capture->AttachCapturer(capturer, true);
}

bool ScreenCapture::SelectScreen(int screenId) {
  LOG(LS_INFO) << "ScreenCapture::SelectScreen"
               << ": " << screenId;
  return SelectDesktopSource(this, ScreenCaptureSource{2, 0, 0, screenId, std::string()});
}

bool ScreenCapture::SelectWindow(int windowHandle) {
  LOG(LS_INFO) << "ScreenCapture::SelectWindow"
               << ": " << windowHandle;
  return SelectDesktopSource(this, ScreenCaptureSource{1, windowHandle, 0, -1, std::string()});
}

// Passing the current source again changes nothing but who owns it. Otherwise the old source is
// let go first; one that is not owned loses this sink but keeps running for its other users.
bool ScreenCapture::AttachCapturer(cricket::VideoCapturer* capturer, bool own) {
  if (capturer && capturer == capturer_) {
    LOG(LS_INFO) << "reset own_capture_ " << own_capture_ << "->" << own;
    own_capture_ = own;
    return true;
  }
  if (capturer_) {
    LOG(LS_INFO) << "detach old capture " << static_cast<void*>(capturer_);
    // The sink goes before the source is stopped and deleted, so that the source holds no pointer
    // to this capture while it winds down.
    capturer_->RemoveSink(this);
    if (own_capture_) {
      cricket::VideoCapturer* old = capturer_;
      rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
      worker->Invoke<void>([old] { old->Stop(); });
      // Dispose queues the deletion on the worker thread, after the Stop that Invoke has already
      // waited for.
      worker->Dispose(old);
    }
    capturer_ = nullptr;
  }
  capturer_ = capturer;
  own_capture_ = own;
  if (!capturer) return true;
  LOG(LS_INFO) << "attach capture " << static_cast<void*>(capturer) << " owner=" << own;
  rtc::VideoSinkWants wants;
  wants.rotation_applied = true;
  capturer->AddOrUpdateSink(this, wants);
  if (!capturer->IsRunning()) {
    rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
    const cricket::VideoFormat format = format_;
    // On a failed start the capturer stays attached, with the ownership asked for; a later attach
    // or Stop lets go of it.
    return worker->Invoke<cricket::CaptureState>([capturer, format] { return capturer->Start(format); }) ==
           cricket::CS_RUNNING;
  }
  return true;
}

void ScreenCapture::OnFrame(const cricket::VideoFrame& frame) {
  cricket::VideoFrame copy(frame.video_frame_buffer(), frame.GetTimeStamp(), frame.rotation());
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (!logged_first_frame_ && frame.width()) {
    logged_first_frame_ = true;
    LOG(LS_INFO) << "got new frame " << frame.width() << "x" << frame.height();
  }
  // Overwrites a frame the encoder has not taken yet. If received goes from 5 to 8 during one slow
  // encode, the loop next takes frame 8, and 6 and 7 are skipped.
  latest_ = copy;
  ++stats_.received;
  frame_cv_.notify_one();
}

void ScreenCapture::EncodeLoop() {
  uint32_t last_seen = 0;
  for (;;) {
    cricket::VideoFrame frame;
    {
      std::unique_lock<std::mutex> lock(frame_mutex_);
      // Wake for a frame newer than the last one taken, or for Stop.
      frame_cv_.wait(lock, [&] { return !running_ || stats_.received != last_seen; });
      // Stop wins over a waiting frame: the last one received may go unencoded.
      if (!running_) break;
      last_seen = stats_.received;
      // Only the frame handle is copied under the lock; encoding runs outside it, so a slow
      // encoder does not block OnFrame.
      frame = latest_;
    }
    if (!frame.video_frame_buffer()) continue;
    const uint32_t begin = rtc::Time32();
    if (!EncodeVideo(frame)) continue;
    const uint32_t took = rtc::Time32() - begin;
    if (took > kSlowEncodeMs)
      LOG(LS_WARNING) << "encode " << frame.width() << "x" << frame.height() << " took too much time " << took
                      << "ms";
    ++encoded_;
  }
}

int ScreenCapture::Start(const char* path) {
  LOG(LS_INFO) << "ScreenCapture::Start"
               << ": " << (path ? path : "");
  // The result is not checked: a recording starts even when a sound device cannot be opened.
  if (audio_mode_ != ACM_NONE) InitAudio2();
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    running_ = true;
    // Must be zero before the thread starts, because EncodeLoop counts from zero and would
    // otherwise take a leftover frame as new.
    stats_.received = 0;
    stats_.start_tick = rtc::Time32();
  }
  encoded_ = 0;
  // With a zero interval no thread runs: frames are still received and counted, but not encoded.
  if (format_.interval != 0) encode_thread_ = std::thread([this] { EncodeLoop(); });
  return 0;
}

// Can be called repeatedly: once the flag is down and the thread joined, a further call only
// detaches a source.
bool ScreenCapture::Stop() {
  LOG(LS_INFO) << "ScreenCapture::Stop"
               << ": ";
  AttachCapturer(nullptr, false);
  bool was_running;
  {
    // Read in a scope of its own, so the mutex is free while StopAudio2 waits for the worker
    // thread.
    std::lock_guard<std::mutex> lock(frame_mutex_);
    was_running = running_;
  }
  if (was_running) {
    if (audio_mode_ != ACM_NONE) StopAudio2();
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // Changed under the mutex, or the notification could fall between the loop's check and its
    // wait, and the join below would hang.
    running_ = false;
    frame_cv_.notify_all();
  }
  if (encode_thread_.joinable()) {
    // Taken before the join, so the time spent finishing the last encode does not lower the rates;
    // 300 frames in 10000 ms log as 30 fps. The encoded count is read after the join and includes
    // that last frame.
    const Stats s = stats();
    const uint32_t elapsed = rtc::Time32() - s.start_tick;
    encode_thread_.join();
    if (elapsed > 0) {
      const uint32_t encoded = encoded_;
      LOG(LS_INFO) << "capture stats: took " << elapsed << "ms";
      LOG(LS_INFO) << "capture " << s.received << " frames, fps " << s.received * 1000u / elapsed;
      LOG(LS_INFO) << "encoded " << encoded << " frames, fps " << encoded * 1000u / elapsed;
    }
  }
  return true;
}

ScreenCapture::Stats ScreenCapture::stats() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  Stats s = stats_;
  // The encode thread counts in an atomic without taking the mutex, so the figure is filled in
  // here.
  s.encoded = encoded_;
  return s;
}

bool ScreenCapture::InitAudio2() {
  LOG(LS_INFO) << "ScreenCapture::InitAudio2"
               << ": ";
  JanusDevice* device = JanusDevice::GetInstance();
  mic_stream_.set_owner(nullptr);
  speaker_stream_.set_owner(nullptr);
  const bool mic = audio_mode_ == ACM_MIC || audio_mode_ == ACM_BOTH || audio_mode_ == ACM_BOTH2;
  const bool speaker = audio_mode_ == ACM_SPEAKER || audio_mode_ == ACM_BOTH || audio_mode_ == ACM_BOTH2;
  // The microphone is shared with every other recording of it (joined from this thread,
  // as the recorders join); the microphone's chunks drive the mix when it is recorded,
  // the speaker's are then only buffered.
  if (mic) {
    mic_joined_ = device->JoinMicrophone(&mic_feed_);
    if (!mic_joined_) LOG(LS_WARNING) << "the microphone cannot be recorded";
    mic_stream_.set_owner(this);
  }
  // Without the speaker the result is whether the microphone was joined; with it, only whether
  // playout recording could be set up.
  if (!speaker) return mic_joined_;
  rtc::Thread* worker = device->GetWorkerThread();
  return worker->Invoke<bool>([this, device, mic] {
    device->GetPeerConnectionFactory();  // makes sure the voice engine exists
    webrtc::VoEFile* file = webrtc::VoEFile::GetInterface(device->GetVoiceEngine());
    if (!file) {
      LOG(LS_WARNING) << "unable to find VoiceEngine";
      return false;
    }
    // Channel -1 records the mix of all playout channels.
    file->StartRecordingPlayout(-1, &speaker_stream_, nullptr);
    if (!mic) speaker_stream_.set_owner(this);
    file->Release();
    return true;
  });
}

void ScreenCapture::StopAudio2() {
  LOG(LS_INFO) << "ScreenCapture::StopAudio2"
               << ": ";
  JanusDevice* device = JanusDevice::GetInstance();
  // Only this capture leaves the microphone: other recordings of it go on.
  if (mic_joined_) device->LeaveMicrophone(&mic_feed_);
  mic_joined_ = false;
  // The mode is read again here, so it must still be the one InitAudio2 saw, or a playout
  // recording could be left running.
  if (audio_mode_ == ACM_SPEAKER || audio_mode_ == ACM_BOTH || audio_mode_ == ACM_BOTH2) {
    device->GetWorkerThread()->Invoke<void>([device] {
      webrtc::VoEFile* file = webrtc::VoEFile::GetInterface(device->GetVoiceEngine());
      if (file) {
        file->StopRecordingPlayout(-1);
        file->Release();
      }
    });
  }
  mic_stream_.set_owner(nullptr);
  speaker_stream_.set_owner(nullptr);
}

void ScreenCapture::OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                                   uint32_t sample_rate) {
  if (audio_mode_ != ACM_MIC && audio_mode_ != ACM_BOTH && audio_mode_ != ACM_BOTH2) return;
  mic_stream_.buffer().Write(samples, samples_per_channel, channels);
  MixAudio(1, static_cast<int>(samples_per_channel), static_cast<int>(sample_rate));
}

void ScreenCapture::OnPlayoutData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                                  uint32_t sample_rate) {
  if (audio_mode_ == ACM_NONE || audio_mode_ == ACM_MIC) return;
  speaker_stream_.buffer().Write(samples, samples_per_channel, channels);
  if (audio_mode_ == ACM_SPEAKER)
    MixAudio(2, static_cast<int>(samples_per_channel), static_cast<int>(sample_rate));
}

// Expects the driving chunk to be in its buffer already, and emits at most one frame per call.
// With 1024-sample frames and 160-sample chunks, six calls return early; the seventh finds 1120
// samples, emits a frame and leaves 96.
void ScreenCapture::MixAudio(int sourceId, int samplesPerChunk, int sampleRate) {
  // Until the subclass sets its encoder's frame length, the first chunk decides it.
  if (samples_per_frame_ == 0) {
    LOG(LS_INFO) << "reset samplePerFrame to " << samplesPerChunk;
    samples_per_frame_ = samplesPerChunk;
  }
  const size_t per_frame = static_cast<size_t>(samples_per_frame_);
  const int channels = audio_mode_ == ACM_BOTH2 ? 2 : 1;
  PcmRingBuffer& mic = mic_stream_.buffer();
  PcmRingBuffer& speaker = speaker_stream_.buffer();
  if (mic.held() < per_frame && speaker.held() < per_frame) return;
  // The chunk that drives the mix was captured as it arrived (now); the oldest
  // held sample, where the frame starts, that many samples before it.
  if (sampleRate > 0) {
    const size_t held = (sourceId == 2 ? speaker : mic).held();
    // The driving buffer may hold less than the chunk; without the minimum the unsigned
    // subtraction below would wrap.
    const size_t chunk = std::min(held, static_cast<size_t>(std::max(samplesPerChunk, 0)));
    // With 1120 samples held, 160 of them new, at 16000 Hz, the frame began 960 samples, or 60000
    // microseconds, ago.
    mix_capture_us_ = rtc::TimeMicros() - static_cast<int64_t>((held - chunk) * 1000000 / sampleRate);
  }
  if (mix_buffer_.size() < per_frame * channels) mix_buffer_.resize(per_frame * channels);
  // Fetched after the resize, which may move the storage.
  int16_t* out = mix_buffer_.data();
  switch (audio_mode_) {
    case ACM_MIC:
      mic.ReadInterleaved(out, per_frame);
      break;
    case ACM_SPEAKER:
      speaker.ReadInterleaved(out, per_frame);
      break;
    case ACM_BOTH: {
      // With nothing read from the microphone, the speaker's samples go straight to the output and
      // no sum is needed.
      if (mic.ReadInterleaved(out, per_frame) == 0) {
        speaker.ReadInterleaved(out, per_frame);
      } else {
        // Summed with saturation: a wrap-around would turn loud passages into clicks.
        std::vector<int16_t>& other = speaker_scratch_;
        other.resize(per_frame);
        speaker.ReadInterleaved(other.data(), per_frame);
        for (size_t i = 0; i < per_frame; ++i) out[i] = SaturatedSum(out[i], other[i]);
      }
      break;
    }
    case ACM_BOTH2:
      // A stride of 2 puts the microphone in the even slots and the speaker in the odd ones.
      mic.ReadInterleaved(out, per_frame, 2);
      speaker.ReadInterleaved(out + 1, per_frame, 2);
      break;
    default:
      return;
  }
  // The override may resize mix_buffer_, as ScreenCaptureFlv does, so the output pointer must not
  // be used after this call.
  EncodeAudio(out, samples_per_frame_, channels, sampleRate);
}

// Without an override each frame counts as encoded, though nothing is written.
bool ScreenCapture::EncodeVideo(const cricket::VideoFrame&) { return true; }

void ScreenCapture::EncodeAudio(const int16_t*, int, int, int) {}

}  // namespace tovel_rtc
