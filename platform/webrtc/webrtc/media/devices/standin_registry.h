#ifndef WEBRTC_MEDIA_DEVICES_STANDIN_REGISTRY_H_
#define WEBRTC_MEDIA_DEVICES_STANDIN_REGISTRY_H_

// What the stand-in devices ask of the device lists while they run.

#include <functional>
#include <string>

#include "webrtc/media/devices/standin_devices.h"

namespace webrtc {
namespace standin {
namespace internal {

bool FindCamera(const std::string& name_or_id, CameraInfo* out);
bool FindMicrophone(const std::string& guid, MicrophoneInfo* out);
bool SpeakerListed(const std::string& guid);
void AppendSpeakerRecording(const std::string& guid, const int16_t* samples, size_t count);
// The delay probes: a camera stamps its pictures, a microphone takes a
// wanted click, both ends note when a click passed.
void StampFrame(uint8_t* y, int stride, int width, int height, int64_t frame, int64_t capture_ms);
bool TakeClick();  // true once after ClickMicrophones
void NoteClickRecorded();
void NoteClickPlayed();
// A device list was replaced: `listener` runs on the thread that replaced it, after
// the change. Remove waits for a running call to end.
int AddListChangeListener(std::function<void()> listener);
void RemoveListChangeListener(int id);
// The machine's own devices changed (a sound server's device came or went):
// the same listeners hear of it.
void NotifyDeviceListChange();

}  // namespace internal
}  // namespace standin
}  // namespace webrtc

#endif  // WEBRTC_MEDIA_DEVICES_STANDIN_REGISTRY_H_
