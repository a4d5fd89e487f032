#ifndef WEBRTC_MEDIA_DEVICES_STANDIN_DEVICES_H_
#define WEBRTC_MEDIA_DEVICES_STANDIN_DEVICES_H_

// The machine's media devices. This build has no camera or sound card of its
// own: the device lists are kept here and every device is simulated on the
// clock as the real one would run (10 ms audio frames, video frames at the
// asked rate). Tests change the lists to plug and unplug devices.
//
// Cameras draw a moving test pattern at the asked format. A microphone
// produces a sine tone (its own frequency and amplitude), or the samples of a
// WAV file (16-bit PCM, looped) when one is named; the environment variable
// TOVEL_STANDIN_MIC_WAV names a file for every microphone without one. A
// speaker keeps what it played, so that levels and frequencies can be
// measured.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "webrtc/media/base/videocommon.h"

namespace webrtc {
namespace standin {

struct CameraInfo {
  std::string name;
  std::string id;
  std::vector<cricket::VideoFormat> formats;  // empty: 320x240, 640x480, 1280x720 at 30 fps, I420
  bool can_open = true;                       // false: the camera is busy, opening it fails
};

struct MicrophoneInfo {
  std::string name;
  std::string guid;
  int tone_hz = 440;
  int amplitude = 8000;   // peak of the tone at full microphone volume
  std::string wav_path;   // when set, the file's samples instead of the tone
};

struct SpeakerInfo {
  std::string name;
  std::string guid;
};

// Sample rate of every stand-in audio device (mono, 16-bit).
constexpr int kSampleRate = 48000;
constexpr int kFrameSamples = kSampleRate / 100;  // one 10 ms frame

// The lists start with two cameras ("Standin Camera A", "Standin Camera B"),
// two microphones ("Standin Microphone", 440 Hz; "Standin Headset Mic",
// 880 Hz) and two speakers ("Standin Speakers", "Standin Headphones").
std::vector<CameraInfo> Cameras();
std::vector<MicrophoneInfo> Microphones();
std::vector<SpeakerInfo> Speakers();

// Replace a list (plug/unplug). A running device that is no longer listed
// reports an error to its audio device module and stops.
void SetCameras(const std::vector<CameraInfo>& cameras);
void SetMicrophones(const std::vector<MicrophoneInfo>& microphones);
void SetSpeakers(const std::vector<SpeakerInfo>& speakers);
// Back to the lists above, with every recording cleared.
void ResetDevices();

// What the speaker with this GUID has played (mono 48 kHz), at most the last
// `max_seconds` seconds are kept.
std::vector<int16_t> SpeakerRecording(const std::string& guid);
void ClearSpeakerRecording(const std::string& guid);
void SetSpeakerRecordingLimit(int max_seconds);

// Measurements for tests.
double RmsLevel(const int16_t* samples, size_t count);
// Dominant frequency by zero crossings, Hz (0 for silence).
double ZeroCrossingFrequency(const int16_t* samples, size_t count, int sample_rate);

// Delay probes for benchmarks. Times are milliseconds of the machine's
// steady clock, the same in every process, so that a sender and a receiver
// in two processes can be compared.
int64_t ProbeClockMs();
// The next 10 ms frame of every running microphone is a loud click instead
// of its tone.
void ClickMicrophones();
// When a microphone last recorded a click, and when a speaker last started
// playing one (a frame far louder than any tone); 0 before the first.
int64_t LastClickRecordedMs();
int64_t LastClickPlayedMs();
// Cameras stamp each picture with its frame number and capture time (low 24
// bits of each), in blocks along the top of the luma plane that survive
// compression. False when a picture carries no readable stamp.
bool ReadFrameStamp(const uint8_t* y, int stride, int width, int height, int64_t* frame, int64_t* capture_ms);

}  // namespace standin
}  // namespace webrtc

#endif  // WEBRTC_MEDIA_DEVICES_STANDIN_DEVICES_H_
