/*
 * Keeps one process-wide pair of flags, whether the echo canceller runs and whether its gain
 * control does, behind a single mutex. SetEchoCancellingFrom merges an audio source's constraints
 * into the pair, and GetEchoCancelling hands out a copy, so a reader sees both flags from the same
 * update.
 */
#include "webrtc/modules/audio_device/echo_cancelling.h"

#include <mutex>
#include <string>

#include "webrtc/api/mediaconstraintsinterface.h"
#include "webrtc/base/logging.h"

namespace webrtc {

namespace {

std::mutex& ChoiceMutex() {
  // A function-local static is built on first use, so code that runs during static initialisation
  // can already lock it.
  static std::mutex mutex;
  return mutex;
}

EchoCancellingChoice& Choice() {
  static EchoCancellingChoice choice;
  return choice;
}

// The last entry of `key`; false when there is none.
bool LastValue(const MediaConstraintsInterface::Constraints& list, const char* key, bool* value) {
  bool found = false;
  // The loop runs on after a match so that a later duplicate wins. With entries "true" then
  // "false" the result is false, and text other than kValueTrue also counts as false.
  for (const auto& c : list) {
    if (c.key != key) continue;
    *value = c.value == MediaConstraintsInterface::kValueTrue;
    found = true;
  }
  return found;
}

// The mandatory list goes first, and a match there keeps the optional list from being read.
// Without a match in either, *value stays as it was.
void TakeKey(const MediaConstraintsInterface* constraints, const char* key, bool* value) {
  if (!LastValue(constraints->GetMandatory(), key, value)) LastValue(constraints->GetOptional(), key, value);
}

}  // namespace

EchoCancellingChoice GetEchoCancelling() {
  std::lock_guard<std::mutex> lock(ChoiceMutex());
  return Choice();
}

void SetEchoCancellingFrom(const MediaConstraintsInterface* constraints) {
  if (!constraints) return;
  EchoCancellingChoice choice;
  {
    std::lock_guard<std::mutex> lock(ChoiceMutex());
    TakeKey(constraints, MediaConstraintsInterface::kEchoCancellation, &Choice().cancel);
    TakeKey(constraints, MediaConstraintsInterface::kAutoGainControl, &Choice().gain_control);
    // Copied under the lock so that the log line below can be written after the mutex is released.
    choice = Choice();
  }
  LOG(LS_INFO) << "echo cancelling " << (choice.cancel ? "on" : "off") << ", gain control "
               << (choice.gain_control ? "on" : "off");
}

}  // namespace webrtc
