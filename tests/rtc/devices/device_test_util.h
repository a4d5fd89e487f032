// Waiting on the devices' own threads from a test.
#ifndef TESTS_DEVICE_DEVICE_TEST_UTIL_H_
#define TESTS_DEVICE_DEVICE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

namespace device_test {

// Each device's (name, GUID) as the module lists them, microphones or speakers.
inline std::vector<std::pair<std::string, std::string>> DeviceNames(webrtc::AudioDeviceModule* adm, bool recording) {
  std::vector<std::pair<std::string, std::string>> out;
  const int n = recording ? adm->RecordingDevices() : adm->PlayoutDevices();
  for (int i = 0; i < n; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {0}, guid[webrtc::kAdmMaxGuidSize] = {0};
    EXPECT_EQ(recording ? adm->RecordingDeviceName(static_cast<uint16_t>(i), name, guid)
                        : adm->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid),
              0);
    out.emplace_back(name, guid);
  }
  return out;
}

// Polls `done` until it holds; false after `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The tone's frequency in what a stand-in speaker played, over stretches of
// 50 ms without a gap: a loaded machine may leave the playout short of audio
// now and then, which plays silence; the median of the stretches'
// frequencies. 0 when none is whole.
inline double ToneHz(const std::vector<int16_t>& played) {
  namespace standin = webrtc::standin;
  constexpr size_t kFrame = standin::kFrameSamples, kWindow = 5 * kFrame;
  std::vector<double> found;
  for (size_t at = 0; at + kWindow <= played.size(); at += kWindow) {
    bool whole = true;
    for (size_t f = at; f < at + kWindow; f += kFrame) whole = whole && standin::RmsLevel(&played[f], kFrame) > 500;
    if (whole) found.push_back(standin::ZeroCrossingFrequency(&played[at], kWindow, standin::kSampleRate));
  }
  if (found.empty()) return 0;
  std::sort(found.begin(), found.end());
  return found[found.size() / 2];
}

// The last `seconds` of what a stand-in speaker played, once that much is there.
inline std::vector<int16_t> LastPlayed(const std::string& guid, double seconds) {
  namespace standin = webrtc::standin;
  std::vector<int16_t> got;
  const size_t want = static_cast<size_t>(seconds * standin::kSampleRate);
  EXPECT_TRUE(WaitFor(
      [&] {
        got = standin::SpeakerRecording(guid);
        return got.size() >= want;
      },
      20000))
      << guid << " played " << got.size();
  if (got.size() > want) got.erase(got.begin(), got.end() - static_cast<long>(want));
  return got;
}

}  // namespace device_test

#endif  // TESTS_DEVICE_DEVICE_TEST_UTIL_H_
