// Reading back what a capture wrote: packets and stream starts by ffprobe,
// the sound by ffmpeg, and a capture of the stand-in camera and microphone.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/test_util.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "webrtc/base/logging.h"
#include "webrtc/media/devices/standin_devices.h"

namespace capture_test {

constexpr int kToneHz = 440;  // the stand-in microphone's tone

struct StreamStart {
  int video_packets = 0;
  int audio_packets = 0;
  double first_video = -1;
  double first_audio = -1;
};

inline StreamStart Packets(const std::string& path) {
  StreamStart s;
  for (const auto& p : cliptest::ProbePackets(path)) {
    const bool video = p.at("codec_type") == "video";
    const double t = std::atof(p.at("pts_time").c_str());
    (video ? s.video_packets : s.audio_packets)++;
    double& first = video ? s.first_video : s.first_audio;
    if (first < 0 || t < first) first = t;
  }
  return s;
}

// The file's sound as 16 kHz mono samples.
inline std::vector<int16_t> DecodedSound(const std::string& path) {
  const std::string raw = path + ".pcm";
  cliptest::Run("timeout 60 ffmpeg -v error -y -i '" + path + "' -vn -ac 1 -ar 16000 -f s16le '" + raw + "'");
  const cliptest::Bytes bytes = cliptest::ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  std::remove(raw.c_str());
  return samples;
}

// The frequency of the sound's middle part (0 when there is too little).
inline double ToneOf(const std::string& path) {
  const auto sound = DecodedSound(path);
  if (sound.size() < 24000) return 0;
  return webrtc::standin::ZeroCrossingFrequency(sound.data() + 8000, 16000, 16000);
}

// The stand-in camera (320x240, 15 fps) feeding a capture as its sink.
class Camera {
 public:
  Camera() : device_(tovel_rtc::JanusDevice::GetInstance()), camera_(device_->GetWorkerThread()) {
    camera_.SetCaptureName("Standin Camera A");
  }
  ~Camera() {
    device_->GetWorkerThread()->Invoke<void>([this] { camera_.Stop(); });
  }
  // Sets the capture up (video and `audio_mode`) and attaches the camera.
  bool Feed(tovel_rtc::ScreenCaptureFlv* capture, int audio_mode) {
    capture->SetupVideo(15, 320, 240);
    capture->SetAudio(audio_mode, device_->GetAudioDeviceModule());
    return capture->AttachCapturer(&camera_, false);
  }

 private:
  tovel_rtc::JanusDevice* device_;
  tovel_rtc::JanusVideoCapturer camera_;
};

// Keeps the program's log lines with the time each arrived.
class LogLines : public rtc::LogSink {
 public:
  LogLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({std::chrono::steady_clock::now(), message});
  }
  // Arrival times (ms since construction) of the lines containing `text`.
  std::vector<int64_t> Times(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> out;
    for (const auto& l : lines_)
      if (l.second.find(text) != std::string::npos)
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(l.first - start_).count());
    return out;
  }
  bool Contains(const std::string& text) { return !Times(text).empty(); }
  // Polls until a line contains `text`; false after `timeout_ms`.
  bool WaitFor(const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Contains(text);
  }

 private:
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
};

}  // namespace capture_test
