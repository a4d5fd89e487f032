// Local microphone and camera tracks of a plugin handler, and the
// process-wide defaults that shape them: capture formats, aspect-ratio
// bounds, audio constraints and codec names. Everything here runs on the
// signalling thread (the main thread), without locks.
#ifndef TOVEL_RTC_JANUS_LOCAL_MEDIA_H_
#define TOVEL_RTC_JANUS_LOCAL_MEDIA_H_

#include <string>

#include "webrtc/api/mediastreaminterface.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/media/base/videocommon.h"

namespace tovel_rtc {

class JanusVideoCapturer;

// Labels of the local media.
extern const char kAudioLabel[];   // "audio_label"
extern const char kVideoLabel[];   // "video_label"
extern const char kStreamLabel[];  // "stream_label"

// Process-wide values (start all zero / none).
extern cricket::VideoFormat DefaultCaptureFormat;
extern cricket::VideoFormat MinCaptureFormat;
extern float MinAspectRatio;
extern float MaxAspectRatio;
// Null until DefaultAudioParam or DefaultAgcParam made it.
webrtc::FakeConstraints* DefaultAudioConstraints();

// A capture format from a frame rate: interval 1e9/fps ns (100000 ns for
// 0 fps), any pixel format.
cricket::VideoFormat MakeCaptureFormat(int fps, int width, int height);

void DefaultVideoParam(int fps, int width, int height);
void MinVideoParam(int fps, int width, int height);
void SetVideoAspectRatio(float min_ratio, float max_ratio);
void DefaultAudioParam(int agc, int aec);
void DefaultAgcParam(int target_dbov, int digital_compression_gain);
// True for a known name (case ignored); the name is kept as given.
bool DefaultAudioCodec(const char* name);
bool DefaultVideoCodec(const char* name);
const std::string& GetDefaultAudioCodec();
const std::string& GetDefaultVideoCodec();

// Appends mandatory "echoCancellation" = (aec != 0) and
// "googAutoGainControl" = (agc != 0).
void AppendAudioParam(webrtc::FakeConstraints* constraints, int agc, int aec);

// The constraints of a new camera track: aspect-ratio bounds, the maximum
// from the best format the capturer offers for DefaultCaptureFormat and the
// minimum from MinCaptureFormat. `log_prefix` starts the log lines.
void BuildVideoConstraints(cricket::VideoCapturer* capturer, webrtc::FakeConstraints* out,
                           const std::string& log_prefix = std::string());

// A camera capturer on "TLWork" for the named camera, or the first that
// opens when the name is empty or cannot be opened. Never null.
JanusVideoCapturer* SelectCaptureDevice(const std::string& camera_name, const std::string& log_prefix = std::string());

// Track "audio_label" from the handler's own constraints, else the defaults.
rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateLocalAudioTrack(
    webrtc::PeerConnectionFactoryInterface* factory, const webrtc::MediaConstraintsInterface* own_constraints);
// Track "video_label" over the capturer (the source takes it over).
rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateLocalVideoTrack(
    webrtc::PeerConnectionFactoryInterface* factory, JanusVideoCapturer* capturer,
    const std::string& log_prefix = std::string());
// The camera capturer feeding a local video track, or null.
JanusVideoCapturer* GetTrackCapturer(webrtc::VideoTrackInterface* track);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_LOCAL_MEDIA_H_
