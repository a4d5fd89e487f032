// Reading back what a capture wrote: packets and stream starts by ffprobe,
// the sound by ffmpeg, and a capture of the stand-in camera and microphone.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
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

// Where picture and sound of a capture of the stand-in devices stand against each other,
// read from the file's content: each picture carries its capture time (the probe clock),
// which maps the file's time onto that clock; each microphone click is found in the
// decoded sound and compared with when the microphone recorded it.
struct SyncMeasure {
  int stamped_frames = 0;
  int64_t video_offset_ms = 0;       // probe clock (low 24 bits) minus picture time, the median
  int frames_off_median = 0;         // pictures more than 3 ms from that median
  std::vector<int64_t> click_offsets_ms;  // sound against picture for each click found: + sound late
  std::vector<double> audio_packet_gaps_ms;
};

inline std::vector<double> ColumnOf(const std::string& out, size_t column) {
  std::vector<double> values;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t field = 0, from = 0;
    for (; field < column && from != std::string::npos; ++field) {
      from = line.find(',', from);
      if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos || line.empty()) continue;
    values.push_back(std::atof(line.c_str() + from));
  }
  return values;
}

template <typename T>
bool AllWithin(const std::vector<T>& values, double target, double tolerance) {
  for (T v : values)
    if (std::abs(static_cast<double>(v) - target) > tolerance) return false;
  return true;
}

template <typename T>
std::string Joined(const std::vector<T>& values) {
  std::string out;
  for (T v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

// `clicks`: the probe clock times (ms) when the microphone recorded each click.
inline SyncMeasure MeasureSync(const std::string& path, const std::vector<int64_t>& clicks) {
  constexpr int64_t kStampMask = (int64_t{1} << 24) - 1;
  SyncMeasure m;
  const std::string q = "'" + path + "'";
  // Pictures in decoding order with their times, and their luma planes.
  std::string out;
  cliptest::Run("timeout 60 ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time,width,height "
                "-of csv=p=0 " + q, &out);
  const std::vector<double> frame_times = ColumnOf(out, 0);
  const std::vector<double> widths = ColumnOf(out, 1);
  const std::vector<double> heights = ColumnOf(out, 2);
  if (frame_times.empty()) return m;
  const int w = static_cast<int>(widths[0]), h = static_cast<int>(heights[0]);
  const std::string raw = path + ".y";
  cliptest::Run("timeout 60 ffmpeg -v error -y -i " + q + " -map 0:v:0 -vsync passthrough -vf setpts=N -f rawvideo -pix_fmt gray '" +
                raw + "'");
  const cliptest::Bytes luma = cliptest::ReadFile(raw);
  std::remove(raw.c_str());
  std::vector<int64_t> offsets;
  const size_t plane = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < frame_times.size() && (i + 1) * plane <= luma.size(); ++i) {
    int64_t number = 0, capture_ms = 0;
    if (!webrtc::standin::ReadFrameStamp(luma.data() + i * plane, w, w, h, &number, &capture_ms)) continue;
    offsets.push_back(capture_ms - std::llround(frame_times[i] * 1000));
  }
  m.stamped_frames = static_cast<int>(offsets.size());
  if (offsets.empty()) return m;
  std::vector<int64_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  m.video_offset_ms = sorted[sorted.size() / 2];
  for (int64_t o : offsets) m.frames_off_median += std::llabs(o - m.video_offset_ms) > 3;

  // The sound's frames with their times; a sample's time is its frame's plus its place in it.
  cliptest::Run("timeout 60 ffprobe -v error -select_streams a:0 -show_entries frame=best_effort_timestamp_time,nb_samples "
                "-of csv=p=0 " + q, &out);
  const std::vector<double> audio_times = ColumnOf(out, 0);
  const std::vector<double> audio_counts = ColumnOf(out, 1);
  double rate = 0;
  for (const auto& stream : cliptest::ProbeStreams(path))
    if (stream.at("codec_type") == "audio") rate = std::atof(stream.at("sample_rate").c_str());
  if (audio_times.empty() || rate <= 0) return m;
  const std::string pcm = path + ".s16";
  cliptest::Run("timeout 60 ffmpeg -v error -y -i " + q + " -map 0:a:0 -ac 1 -f s16le '" + pcm + "'");
  const cliptest::Bytes bytes = cliptest::ReadFile(pcm);
  std::remove(pcm.c_str());
  std::vector<double> sample_time;
  for (size_t f = 0; f < audio_times.size() && f < audio_counts.size(); ++f)
    for (int i = 0; i < static_cast<int>(audio_counts[f]); ++i) sample_time.push_back(audio_times[f] + i / rate);
  for (size_t f = 1; f < audio_times.size(); ++f) m.audio_packet_gaps_ms.push_back((audio_times[f] - audio_times[f - 1]) * 1000);
  double last_click = -1;
  for (size_t i = 0; 2 * i + 1 < bytes.size() && i < sample_time.size(); ++i) {
    const int16_t v = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    // Clicks are full-scale bursts; the tone peaks far lower.
    if (std::abs(v) < 20000 || (last_click >= 0 && sample_time[i] - last_click < 0.2)) continue;
    last_click = sample_time[i];
    const int64_t on_clock = (std::llround(sample_time[i] * 1000) + m.video_offset_ms) & kStampMask;
    int64_t best = INT64_MAX;
    for (int64_t c : clicks) {
      int64_t d = (on_clock - (c & kStampMask)) & kStampMask;
      if (d > kStampMask / 2) d -= kStampMask + 1;
      if (std::llabs(d) < std::llabs(best)) best = d;
    }
    if (best != INT64_MAX) m.click_offsets_ms.push_back(best);
  }
  return m;
}

// Clicks the stand-in microphones every `every_ms` for `ms`; the probe clock times they
// were recorded.
inline std::vector<int64_t> ClickFor(int ms, int every_ms) {
  std::vector<int64_t> clicks;
  for (int at = every_ms; at < ms; at += every_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    const int64_t before = webrtc::standin::LastClickRecordedMs();
    webrtc::standin::ClickMicrophones();
    for (int waited = 0; waited < 1000 && webrtc::standin::LastClickRecordedMs() == before; waited += 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (webrtc::standin::LastClickRecordedMs() != before) clicks.push_back(webrtc::standin::LastClickRecordedMs());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  return clicks;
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
