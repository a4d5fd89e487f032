#include "webrtc/media/devices/standin_devices.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "webrtc/media/devices/standin_registry.h"

namespace webrtc {
namespace standin {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<CameraInfo> cameras;
  std::vector<MicrophoneInfo> microphones;
  std::vector<SpeakerInfo> speakers;
  std::map<std::string, std::deque<int16_t>> recordings;
  size_t recording_limit = kSampleRate * 30;
};

void FillDefaults(Registry& r) {
  r.cameras = {{"Standin Camera A", "standin-camera-a", {}, true}, {"Standin Camera B", "standin-camera-b", {}, true}};
  r.microphones = {{"Standin Microphone", "{standin-mic-0}", 440, 8000, ""},
                   {"Standin Headset Mic", "{standin-mic-1}", 880, 8000, ""}};
  r.speakers = {{"Standin Speakers", "{standin-spk-0}"}, {"Standin Headphones", "{standin-spk-1}"}};
  r.recordings.clear();
}

Registry& Get() {
  static Registry* registry = [] {
    auto* r = new Registry;
    FillDefaults(*r);
    return r;
  }();
  return *registry;
}

std::vector<cricket::VideoFormat> DefaultFormats() {
  const int64_t i30 = cricket::VideoFormat::FpsToInterval(30);
  // The sizes a common USB camera lists, CIF among them.
  return {cricket::VideoFormat(320, 240, i30, cricket::FOURCC_I420),
          cricket::VideoFormat(352, 288, i30, cricket::FOURCC_I420),
          cricket::VideoFormat(640, 480, i30, cricket::FOURCC_I420),
          cricket::VideoFormat(1280, 720, i30, cricket::FOURCC_I420)};
}

}  // namespace

std::vector<CameraInfo> Cameras() {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<CameraInfo> out = r.cameras;
  for (auto& c : out)
    if (c.formats.empty()) c.formats = DefaultFormats();
  return out;
}

std::vector<MicrophoneInfo> Microphones() {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.microphones;
}

std::vector<SpeakerInfo> Speakers() {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.speakers;
}

void SetCameras(const std::vector<CameraInfo>& cameras) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.cameras = cameras;
}

void SetMicrophones(const std::vector<MicrophoneInfo>& microphones) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.microphones = microphones;
}

void SetSpeakers(const std::vector<SpeakerInfo>& speakers) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.speakers = speakers;
}

void ResetDevices() {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  FillDefaults(r);
}

std::vector<int16_t> SpeakerRecording(const std::string& guid) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.recordings.find(guid);
  if (it == r.recordings.end()) return {};
  return std::vector<int16_t>(it->second.begin(), it->second.end());
}

void ClearSpeakerRecording(const std::string& guid) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.recordings.erase(guid);
}

void SetSpeakerRecordingLimit(int max_seconds) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.recording_limit = static_cast<size_t>(std::max(1, max_seconds)) * kSampleRate;
}

double RmsLevel(const int16_t* samples, size_t count) {
  if (!samples || count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / count);
}

double ZeroCrossingFrequency(const int16_t* samples, size_t count, int sample_rate) {
  if (!samples || count < 2 || sample_rate <= 0) return 0;
  // Hysteresis keeps noise around zero from counting as crossings.
  const double rms = RmsLevel(samples, count);
  if (rms < 50) return 0;
  const int threshold = static_cast<int>(rms * 0.3);
  int state = 0;
  size_t first = 0, last = 0, ups = 0;
  for (size_t i = 0; i < count; ++i) {
    if (samples[i] > threshold && state <= 0) {
      if (state < 0) {
        if (ups == 0) first = i;
        last = i;
        ++ups;
      }
      state = 1;
    } else if (samples[i] < -threshold) {
      state = -1;
    }
  }
  if (ups < 2 || last == first) return 0;
  return static_cast<double>(ups - 1) * sample_rate / static_cast<double>(last - first);
}

namespace internal {

bool FindCamera(const std::string& name_or_id, CameraInfo* out) {
  for (const CameraInfo& c : Cameras()) {
    if (c.name == name_or_id || c.id == name_or_id) {
      if (out) *out = c;
      return true;
    }
  }
  return false;
}

bool FindMicrophone(const std::string& guid, MicrophoneInfo* out) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const MicrophoneInfo& m : r.microphones) {
    if (m.guid == guid) {
      if (out) *out = m;
      return true;
    }
  }
  return false;
}

bool SpeakerListed(const std::string& guid) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const SpeakerInfo& s : r.speakers)
    if (s.guid == guid) return true;
  return false;
}

void AppendSpeakerRecording(const std::string& guid, const int16_t* samples, size_t count) {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& rec = r.recordings[guid];
  rec.insert(rec.end(), samples, samples + count);
  while (rec.size() > r.recording_limit) rec.pop_front();
}

}  // namespace internal
}  // namespace standin
}  // namespace webrtc
