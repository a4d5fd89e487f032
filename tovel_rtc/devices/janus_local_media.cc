/*
 * Keeps the process-wide defaults for local capture and turns them into microphone and camera
 * tracks. The setters store capture formats, aspect-ratio bounds, audio constraints and codec
 * names; the track builders read the formats, bounds and constraints when a track is made, so a
 * default has to be set before the track it should shape. A camera track goes from
 * SelectCaptureDevice, which picks a capturer, to CreateLocalVideoTrack, which derives its
 * constraints from what that capturer offers. A microphone track takes the caller's constraints or
 * the shared ones.
 */
#include "tovel_rtc/devices/janus_local_media.h"

#include <strings.h>

#include <memory>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "webrtc/base/logging.h"
#include "webrtc/modules/audio_device/echo_cancelling.h"

namespace tovel_rtc {

const char kAudioLabel[] = "audio_label";
const char kVideoLabel[] = "video_label";
const char kStreamLabel[] = "stream_label";

// BuildVideoConstraints treats a format whose width and height are both 0 as unset; a frame rate
// alone does not make it count.
cricket::VideoFormat DefaultCaptureFormat;
cricket::VideoFormat MinCaptureFormat;
float MinAspectRatio = 0;
float MaxAspectRatio = 0;

namespace {

// Holds null until a setter needs it, so "no defaults" stays distinct from an empty set. As a
// function-local static it is built on first use, whatever order other files initialise in.
std::unique_ptr<webrtc::FakeConstraints>& DefaultAudio() {
  static std::unique_ptr<webrtc::FakeConstraints> constraints;
  return constraints;
}

webrtc::FakeConstraints* EnsureDefaultAudio() {
  auto& c = DefaultAudio();
  if (!c) c.reset(new webrtc::FakeConstraints());
  return c.get();
}

std::string& AudioCodec() {
  static std::string name;
  return name;
}

std::string& VideoCodec() {
  static std::string name;
  return name;
}

const char* const kAudioCodecs[] = {"opus", "g722", "pcmu", "pcma", "isac32", "isac16", "opus2"};
const char* const kVideoCodecs[] = {"vp8", "vp9", "h264", "h265"};

// N is deduced from the table, so a new codec name needs just a new entry. strcasecmp must not get
// null, so the callers test the name first.
template <size_t N>
bool Known(const char* const (&table)[N], const char* name) {
  for (const char* entry : table)
    if (strcasecmp(entry, name) == 0) return true;
  return false;
}

}  // namespace

webrtc::FakeConstraints* DefaultAudioConstraints() { return DefaultAudio().get(); }

// The rate comes first here but last, as an interval, in VideoFormat: 30 fps becomes 33333333 ns.
cricket::VideoFormat MakeCaptureFormat(int fps, int width, int height) {
  return cricket::VideoFormat(width, height, cricket::VideoFormat::FpsToInterval(fps), cricket::FOURCC_ANY);
}

void DefaultVideoParam(int fps, int width, int height) {
  LOG(LS_INFO) << "DefaultVideoParam " << fps << "," << width << "x" << height;
  DefaultCaptureFormat = MakeCaptureFormat(fps, width, height);
}

void MinVideoParam(int fps, int width, int height) { MinCaptureFormat = MakeCaptureFormat(fps, width, height); }

void SetVideoAspectRatio(float min_ratio, float max_ratio) {
  MinAspectRatio = min_ratio;
  MaxAspectRatio = max_ratio;
}

// Any non-zero number means on, so agc 2 and aec 1 both add true.
void AppendAudioParam(webrtc::FakeConstraints* constraints, int agc, int aec) {
  constraints->AddMandatory(webrtc::MediaConstraintsInterface::kEchoCancellation, aec != 0);
  constraints->AddMandatory(webrtc::MediaConstraintsInterface::kAutoGainControl, agc != 0);
}

void DefaultAudioParam(int agc, int aec) {
  LOG(LS_INFO) << "DefaultAudioParam " << agc << "," << aec;
  AppendAudioParam(EnsureDefaultAudio(), agc, aec);
  // The process-wide defaults also hold for the speakers started before any track is made
  // (the class heard before the microphone is published, the loopback test).
  webrtc::SetEchoCancellingFrom(DefaultAudioConstraints());
}

void DefaultAgcParam(int target_dbov, int digital_compression_gain) {
  webrtc::FakeConstraints* c = EnsureDefaultAudio();
  // The target level and compression gain matter only while gain control runs, so it is switched
  // on together with them.
  c->AddMandatory(webrtc::MediaConstraintsInterface::kAutoGainControl, true);
  c->AddMandatory(webrtc::MediaConstraintsInterface::kAgcTargetDbov, target_dbov);
  c->AddMandatory(webrtc::MediaConstraintsInterface::kAgcDigitalCompressionGain, digital_compression_gain);
  webrtc::SetEchoCancellingFrom(c);
}

// A null or unknown name leaves the earlier default in place. "OPUS" is accepted and stored as
// "OPUS", so whoever reads the default has to compare it without regard to case.
bool DefaultAudioCodec(const char* name) {
  const bool ok = name && Known(kAudioCodecs, name);
  if (ok)
    AudioCodec() = name;
  else
    LOG(LS_INFO) << "audio Codec " << (name ? name : "(null)") << " is not supported by now";
  // Streaming a null char pointer is undefined behaviour, hence the substitute text.
  LOG(LS_INFO) << "tovel_rtc::JanusPluginHandler::DefaultAudioCodec: " << (name ? name : "(null)") << " return "
               << ok;
  return ok;
}

bool DefaultVideoCodec(const char* name) {
  const bool ok = name && Known(kVideoCodecs, name);
  if (ok)
    VideoCodec() = name;
  else
    LOG(LS_INFO) << "video Codec " << (name ? name : "(null)") << " is not supported by now";
  LOG(LS_INFO) << "tovel_rtc::JanusPluginHandler::DefaultVideoCodec: " << (name ? name : "(null)") << " return "
               << ok;
  return ok;
}

const std::string& GetDefaultAudioCodec() { return AudioCodec(); }
const std::string& GetDefaultVideoCodec() { return VideoCodec(); }

void BuildVideoConstraints(cricket::VideoCapturer* capturer, webrtc::FakeConstraints* out,
                           const std::string& log_prefix) {
  using C = webrtc::MediaConstraintsInterface;
  // 0 means no bound. The ratios are optional constraints, which a camera may miss, while the
  // mandatory ones below can make the video source fail.
  if (MinAspectRatio != 0) out->AddOptional(C::kMinAspectRatio, MinAspectRatio);
  if (MaxAspectRatio != 0) out->AddOptional(C::kMaxAspectRatio, MaxAspectRatio);
  const bool min_set = MinCaptureFormat.width != 0 || MinCaptureFormat.height != 0;
  cricket::VideoFormat best;
  // The maximum comes from what the camera can deliver, not from the wish: a default of 1280x720
  // on a camera whose best match is 640x480 gives a maximum of 640x480. Without a capturer, a
  // default or a match, just the minimum is applied.
  if ((DefaultCaptureFormat.width != 0 || DefaultCaptureFormat.height != 0) && capturer &&
      capturer->GetBestCaptureFormat(DefaultCaptureFormat, &best)) {
    out->AddMandatory(C::kMaxWidth, best.width);
    out->AddMandatory(C::kMaxHeight, best.height);
    out->AddMandatory(C::kMaxFrameRate, best.framerate());
    if (best != DefaultCaptureFormat)
      LOG(LS_INFO) << log_prefix << "reset max capture format " << DefaultCaptureFormat.ToString() << "->"
                   << best.ToString();
    if (min_set) {
      // A minimum goes in only when it lies below the chosen maximum. With a best format of
      // 640x480 at 30 fps and a minimum of 640x360 at 15 fps, the width is left out (640 is not
      // below 640) while height 360 and rate 15 are added.
      if (MinCaptureFormat.width != 0 && MinCaptureFormat.width < best.width)
        out->AddMandatory(C::kMinWidth, MinCaptureFormat.width);
      if (MinCaptureFormat.height != 0 && MinCaptureFormat.height < best.height)
        out->AddMandatory(C::kMinHeight, MinCaptureFormat.height);
      if (MinCaptureFormat.framerate() != 0 && MinCaptureFormat.framerate() < best.framerate())
        out->AddMandatory(C::kMinFrameRate, MinCaptureFormat.framerate());
    }
  } else if (min_set) {
    if (MinCaptureFormat.width != 0) out->AddMandatory(C::kMinWidth, MinCaptureFormat.width);
    if (MinCaptureFormat.height != 0) out->AddMandatory(C::kMinHeight, MinCaptureFormat.height);
    if (MinCaptureFormat.framerate() != 0) out->AddMandatory(C::kMinFrameRate, MinCaptureFormat.framerate());
  }
}

JanusVideoCapturer* SelectCaptureDevice(const std::string& camera_name, const std::string& log_prefix) {
  auto* capturer = new JanusVideoCapturer(JanusDevice::GetInstance()->GetWorkerThread());
  if (!camera_name.empty()) {
    if (capturer->SetCaptureName(camera_name.c_str())) return capturer;
    LOG(LS_INFO) << log_prefix << "unable to SetCaptureName " << camera_name << " try auto select one";
  }
  // The result is not checked, so a non-null return does not prove that a camera was opened.
  capturer->AutoSelectCapture();
  return capturer;
}

rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateLocalAudioTrack(
    webrtc::PeerConnectionFactoryInterface* factory, const webrtc::MediaConstraintsInterface* own_constraints) {
  if (!factory) return nullptr;
  // The caller's constraints replace the defaults as a whole; the two sets are not merged. The
  // result is null when neither exists.
  const webrtc::MediaConstraintsInterface* constraints = own_constraints ? own_constraints : DefaultAudioConstraints();
  auto source = factory->CreateAudioSource(constraints);
  return factory->CreateAudioTrack(kAudioLabel, source.get());
}

rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateLocalVideoTrack(webrtc::PeerConnectionFactoryInterface* factory,
                                                                      JanusVideoCapturer* capturer,
                                                                      const std::string& log_prefix) {
  // On this early return the capturer has not been handed to a source, so it still belongs to the
  // caller.
  if (!factory || !capturer) return nullptr;
  webrtc::FakeConstraints constraints;
  BuildVideoConstraints(capturer, &constraints, log_prefix);
  auto source = factory->CreateVideoSource(capturer, &constraints);
  if (!source) return nullptr;
  return factory->CreateVideoTrack(kVideoLabel, source.get());
}

JanusVideoCapturer* GetTrackCapturer(webrtc::VideoTrackInterface* track) {
  if (!track) return nullptr;
  // The extra reference keeps the track alive while its source is examined. The capturer is
  // returned as a bare pointer that keeps nothing alive.
  rtc::scoped_refptr<webrtc::VideoTrackInterface> hold(track);
  webrtc::VideoSourceInterface* source = track->GetSource();
  if (!source) return nullptr;
  // The cast gives null for a source fed by another kind of capturer.
  return dynamic_cast<JanusVideoCapturer*>(source->GetVideoCapturer());
}

}  // namespace tovel_rtc
