/*
 * Keeps the simulated devices' lists and the speakers' recordings in one process-wide registry,
 * beside the signal measurements and delay probes. List getters return copies taken under the
 * registry's mutex; setters swap a list under it, release it and then notify the listeners, which
 * can therefore read the new lists at once. Recordings lose their oldest samples past a limit.
 * Frame stamps are written and read with the same block geometry, and click requests and times
 * pass between threads through atomics.
 */
#include "webrtc/media/devices/standin_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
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

// Needs r.mutex held once the registry is shared; on first use nobody else can reach it yet. The
// recording limit is left as it was.
void FillDefaults(Registry& r) {
  r.cameras = {{"Standin Camera A", "standin-camera-a", {}, true}, {"Standin Camera B", "standin-camera-b", {}, true}};
  r.microphones = {{"Standin Microphone", "{standin-mic-0}", 440, 8000, ""},
                   {"Standin Headset Mic", "{standin-mic-1}", 880, 8000, ""}};
  r.speakers = {{"Standin Speakers", "{standin-spk-0}"}, {"Standin Headphones", "{standin-spk-1}"}};
  r.recordings.clear();
}

Registry& Get() {
  // Built on first use, by one thread while any others wait, and not deleted, so threads still
  // running at exit can use it.
  static Registry* registry = [] {
    auto* r = new Registry;
    FillDefaults(*r);
    return r;
  }();
  return *registry;
}

std::vector<cricket::VideoFormat> DefaultFormats() {
  const int64_t i30 = cricket::VideoFormat::FpsToInterval(30);
  const int64_t i15 = cricket::VideoFormat::FpsToInterval(15);
  // The sizes and rates a common USB camera lists, CIF among them.
  const int sizes[][2] = {{320, 240}, {352, 288}, {640, 480}, {1280, 720}};
  std::vector<cricket::VideoFormat> formats;
  // Gives eight formats with 320x240 at 30 fps first, the one a camera falls back to when a
  // request leaves size or rate open.
  for (const auto& size : sizes)
    for (int64_t interval : {i30, i15}) formats.emplace_back(size[0], size[1], interval, cricket::FOURCC_I420);
  return formats;
}

}  // namespace

std::vector<CameraInfo> Cameras() {
  Registry& r = Get();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Defaults go into the copy, so the stored list keeps its empty formats.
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

namespace {

// Who hears of list changes (the device managers); called outside the registry's lock.
std::mutex g_listeners_mutex;
std::map<int, std::function<void()>> g_listeners;
int g_next_listener = 1;

// The mutex is held through the calls: a listener may read the lists but must not add or remove
// listeners, which would lock it a second time.
void NotifyListChange() {
  std::lock_guard<std::mutex> lock(g_listeners_mutex);
  for (auto& [id, listener] : g_listeners) listener();
}

}  // namespace

namespace internal {

int AddListChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(g_listeners_mutex);
  g_listeners[g_next_listener] = std::move(listener);
  return g_next_listener++;
}

void RemoveListChangeListener(int id) {
  std::lock_guard<std::mutex> lock(g_listeners_mutex);
  g_listeners.erase(id);
}

void NotifyDeviceListChange() { NotifyListChange(); }

}  // namespace internal

void SetCameras(const std::vector<CameraInfo>& cameras) {
  Registry& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cameras = cameras;
  }
  // Outside the block above: a listener that calls Cameras() would otherwise block on the mutex
  // this thread holds.
  NotifyListChange();
}

void SetMicrophones(const std::vector<MicrophoneInfo>& microphones) {
  Registry& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.microphones = microphones;
  }
  NotifyListChange();
}

void SetSpeakers(const std::vector<SpeakerInfo>& speakers) {
  Registry& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.speakers = speakers;
  }
  NotifyListChange();
}

void ResetDevices() {
  Registry& r = Get();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    FillDefaults(r);
  }
  NotifyListChange();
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
  // Zero or less counts as one second, 48000 samples. A lowered limit trims a recording at its
  // next append.
  r.recording_limit = static_cast<size_t>(std::max(1, max_seconds)) * kSampleRate;
}

double RmsLevel(const int16_t* samples, size_t count) {
  if (!samples || count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / count);
}

// Counts upward swings through the threshold and divides the whole periods between the first and
// last by their distance. Swings at samples 100, 209 and 318 at 48000 Hz give 2 * 48000 / 218,
// about 440 Hz.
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
      // A rise counts after a swing below -threshold; the first one from state 0 may start
      // mid-wave and is passed over.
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

// Searches the copy from Cameras(), so the result has its formats filled in and the caller must
// not hold the registry's mutex. A null out just tests for presence.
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

namespace {

std::atomic<bool> g_click_wanted{false};
std::atomic<int64_t> g_click_recorded{0};
std::atomic<int64_t> g_click_played{0};

constexpr int kStampBits = 24;
constexpr int kStampRows = 16;  // per value: frame number, then capture time

// A 640 wide picture gets 20 pixel blocks, 480 for all 24 bits. The minimum of 8 means pictures
// under 192 wide carry no stamp.
int StampBlockWidth(int width) { return std::max(8, width / 32); }

}  // namespace

int64_t ProbeClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ClickMicrophones() { g_click_wanted = true; }
int64_t LastClickRecordedMs() { return g_click_recorded; }
int64_t LastClickPlayedMs() { return g_click_played; }

bool ReadFrameStamp(const uint8_t* y, int stride, int width, int height, int64_t* frame, int64_t* capture_ms) {
  const int bw = StampBlockWidth(width);
  if (!y || bw * kStampBits > width || height < 2 * kStampRows) return false;
  int64_t values[2] = {0, 0};
  for (int v = 0; v < 2; ++v) {
    for (int bit = 0; bit < kStampBits; ++bit) {
      // The middle of the block, away from edges that compression blurs.
      int sum = 0, n = 0;
      // With 20 pixel blocks this averages rows 4 to 11 and columns 5 to 14 of each.
      for (int row = v * kStampRows + 4; row < (v + 1) * kStampRows - 4; ++row)
        for (int col = bit * bw + bw / 4; col < (bit + 1) * bw - bw / 4; ++col, ++n) sum += y[row * stride + col];
      const int mean = n ? sum / n : 0;
      if (mean > 90 && mean < 160) return false;  // neither black nor white: no stamp
      if (mean >= 160) values[v] |= int64_t{1} << bit;
    }
  }
  // Written on success alone. Both values wrap at 2^24, the time after about 4.7 hours, so
  // differences need taking modulo 2^24.
  if (frame) *frame = values[0];
  if (capture_ms) *capture_ms = values[1];
  return true;
}

namespace internal {

// Bits run from the lowest at the left; 235 and 16 lie far outside the 90 to 160 band the reader
// rejects.
void StampFrame(uint8_t* y, int stride, int width, int height, int64_t frame, int64_t capture_ms) {
  const int bw = StampBlockWidth(width);
  if (bw * kStampBits > width || height < 2 * kStampRows) return;
  const int64_t values[2] = {frame, capture_ms};
  for (int v = 0; v < 2; ++v)
    for (int row = v * kStampRows; row < (v + 1) * kStampRows; ++row)
      for (int bit = 0; bit < kStampBits; ++bit)
        memset(y + row * stride + bit * bw, (values[v] >> bit) & 1 ? 235 : 16, static_cast<size_t>(bw));
}

// Reads and clears in one step, so a request is handed out once, and requests made before that
// merge.
bool TakeClick() { return g_click_wanted.exchange(false); }
void NoteClickRecorded() { g_click_recorded = ProbeClockMs(); }
void NoteClickPlayed() { g_click_played = ProbeClockMs(); }

}  // namespace internal
}  // namespace standin
}  // namespace webrtc
