// Page requests of the device object and the microphone and speaker test:
// device lists and choice, volumes, reversal, microphone recordings (with the
// event "RoomService.onMicData"), captures and WAV to MP3.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host_services.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "request_table.h"
#include "tovel_binding.h"

#if defined(TOVEL_CEF_WITH_DEVICES)
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/room/janus_room_api.h"
#endif

namespace tovel_cef {

#if !defined(TOVEL_CEF_WITH_DEVICES)

// Built without TOVEL_CEF_WITH_DEVICES, the same entry point exists but adds no entry to the
// table, so callers need no condition of their own.
void AddDeviceRequests(RequestTable&) {}

#else

namespace {

using tovel_rtc::IdName;
using tovel_rtc::JanusDevice;

JanusDevice* Device() { return JanusDevice::GetInstance(); }
// No request keeps this pointer: each one asks again, so a loop started by one request is stopped
// through whatever the call returns to a later one.
tovel_rtc::IAudioTest* AudioTest() { return tovel_rtc::CreateAudioTest(); }

// Budget of one conversion before it is flagged in the log.
constexpr int64_t kWav2Mp3BudgetMs = 5000;

// Each block a monitored recorder produces, as the event "RoomService.onMicData"
// to every open browser: [recorder id, Base64 of the bytes, voice activity].
// Runs on the recording thread; the id travels as the user data.
void mic_data_callback(const int16_t* data, int bytes, int vadState, void* userData) {
  // Checked before the size is cast to size_t below, where a negative count would turn into a huge
  // length.
  if (!data || bytes <= 0) return;
  CefRefPtr<CefListValue> payload = CefListValue::Create();
  // Undoes the cast made in RoomService.MonitorMicData: the pointer is a number in disguise and
  // must not be dereferenced. Recorder 7 is registered as pointer value 7 and comes out as 7 here.
  // Going through intptr_t keeps the integer as wide as the pointer.
  payload->SetInt(0, static_cast<int>(reinterpret_cast<intptr_t>(userData)));
  // The length is in bytes, not samples: 320 samples of 16 bits are 640 bytes, which become 856
  // Base64 characters.
  payload->SetString(1, CefBase64Encode(data, static_cast<size_t>(bytes)));
  payload->SetInt(2, vadState);
  CefHandler::GetInstance()->SendEvent("RoomService.onMicData", payload);
}

// Counts, then fills; the list as a JSON array of {"id", "name"}.
template <int (JanusDevice::*List)(IdName*, int)>
Request DeviceList() {
  // The list method is a template argument, so the handler captures nothing and one body serves
  // each kind of device. The devices are read anew at each request, not when the table is filled.
  return [](Args, Reply r) {
    std::vector<IdName> list;
    const int count = (Device()->*List)(nullptr, 0);
    if (count > 0) {
      list.assign(static_cast<size_t>(count), IdName{});
      const int filled = (Device()->*List)(list.data(), count);
      // The devices may change between the two calls. If 3 were counted and 2 filled, the unused
      // third entry is cut off; a second result of zero, below zero or above the count gives an
      // empty list, which is still sent as the reply.
      list.resize(filled > 0 && filled <= count ? static_cast<size_t>(filled) : 0);
    }
    r->Success(CefString(tovel_rtc::RoomService::IdNameListToJson(list)));
  };
}

// The window a page names for a window capture: the engine's view, the main
// window, or none.
int ChosenWindow(const std::string& choice) {
  // Either hook may be unset, which gives 0, the same value as for no window. The names are
  // compared exactly, so a different spelling or case also ends in 0.
  const HostServices& s = Services();
  if (choice == "cocos") return s.cocos_window ? s.cocos_window() : 0;
  if (choice == "topWnd") return s.top_window ? s.top_window() : 0;
  return 0;
}

// Arguments 2 to 7 of the capture starts.
struct CaptureArgs {
  // The order matters: ReadCaptureArgs fills these fields by position, so moving one here without
  // moving its argument there would swap values silently, as all are int.
  int audio_mode, fps, width, height, video_bitrate, audio_bitrate;
};
CaptureArgs ReadCaptureArgs(Args a) {
  return {get_int_arg(a, 2), get_int_arg(a, 3), get_int_arg(a, 4),
          get_int_arg(a, 5), get_int_arg(a, 6), get_int_arg(a, 7)};
}

}  // namespace

// Fills the table with one handler per request name; a name already present is overwritten. The
// handlers read their own arguments from index 1 on and answer through the reply before they
// return, except Wav2Mp3, which answers later from its own thread.
void AddDeviceRequests(RequestTable& t) {
  // ---- microphone recordings ----
  t["RoomService.StartMicRecord"] = [](Args a, Reply r) {
    // The sixth argument is optional: only a list of at least 6 entries has an index 5, and a
    // shorter one means 0.
    const int vad = a.GetSize() > 5 ? get_int_arg(a, 5) : 0;
    const int limit = get_int_arg(a, 4);
    // Must come before the cast to unsigned: a limit of -1 would otherwise become 4294967295. The
    // page gets 0 and no recording is started.
    if (limit < 0) {
      LOG(WARNING) << "RoomService.StartMicRecord: byte limit " << limit << " is negative";
      r->Success(0);
      return;
    }
    r->Success(Device()->StartMicRecord2(get_string_arg(a, 1).c_str(), get_int_arg(a, 2), get_int_arg(a, 3),
                                         static_cast<unsigned>(limit), vad));
  };
  t["RoomService.MonitorMicData"] = [](Args a, Reply r) {
    const int id = get_int_arg(a, 1);
    // True registers the callback with the recorder's id as user data, the only way the callback
    // learns which recorder a block belongs to. False passes a null callback and null user data
    // for the same id.
    const bool ok = get_bool_arg(a, 2)
                        ? Device()->MonitorMicData2(id, mic_data_callback,
                                                    reinterpret_cast<void*>(static_cast<intptr_t>(id)))
                        : Device()->MonitorMicData2(id, nullptr, nullptr);
    r->Success(ok ? 1 : 0);
  };
  t["RoomService.GetRecordLevel"] = [](Args a, Reply r) {
    r->Success(static_cast<int>(Device()->GetRecordLevel(get_int_arg(a, 1))));
  };
  t["RoomService.GetRecordVad"] = [](Args a, Reply r) { r->Success(Device()->GetRecordVad(get_int_arg(a, 1))); };
  t["RoomService.StopMicRecord"] = [](Args a, Reply r) {
    r->Success(Device()->StopMicRecord2(get_int_arg(a, 1)) ? 1 : 0);
  };
  t["RoomService.Wav2Mp3"] = [](Args a, Reply r) {
    // Owned copies, because the conversion outlives this handler and its argument list.
    std::string wav = get_string_arg(a, 1), mp3 = get_string_arg(a, 2);
    const int quality = get_int_arg(a, 3), bitrate = get_int_arg(a, 4);
    // The WAV is read like any recording a page names (its MP3 could be read back).
    if (!tovel_rtc::CheckRecordSource(wav.c_str(), {})) {
      r->Success(0);
      return;
    }
    // The thread holds its own reference to the reply until it has answered.
    std::thread([wav, mp3, quality, bitrate, r] {
      const auto start = std::chrono::steady_clock::now();
      const int samples = Device()->Wav2Mp3(wav.c_str(), mp3.c_str(), quality, bitrate);
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // The budget only picks the log level and does not stop the conversion: 5000 ms is still
      // logged as information, 5001 ms as a warning.
      if (ms > kWav2Mp3BudgetMs)
        LOG(WARNING) << "tovel_rtc::JanusDevice::Wav2Mp3 took " << ms << " ms";
      else
        LOG(INFO) << "tovel_rtc::JanusDevice::Wav2Mp3 took " << ms << " ms";
      // Answered from the worker thread. Nothing joins that thread, which is why its lambda
      // captures everything by value.
      r->Success(samples);
    }).detach();
  };

  // ---- captures ----
  t["RoomService.StartCapture"] = [](Args a, Reply r) {
    const CaptureArgs c = ReadCaptureArgs(a);
    r->Success(Device()->StartCapture(get_string_arg(a, 1).c_str(), c.audio_mode, c.fps, c.width, c.height,
                                      c.video_bitrate, c.audio_bitrate));
  };
  t["RoomService.StartWindow"] = [](Args a, Reply r) {
    const CaptureArgs c = ReadCaptureArgs(a);
    // Argument 8 goes through ChosenWindow; an unknown choice does not end the request, since the
    // start is still called, with window 0.
    r->Success(Device()->StartWindow(get_string_arg(a, 1).c_str(), c.audio_mode, c.fps, c.width, c.height,
                                     c.video_bitrate, c.audio_bitrate, ChosenWindow(get_string_arg(a, 8))));
  };
  t["RoomService.StartScreen"] = [](Args a, Reply r) {
    const CaptureArgs c = ReadCaptureArgs(a);
    // Only a whole number names the screen; anything else is screen 0.
    const int screen = a.GetType(8) == VTYPE_INT ? a.GetInt(8) : 0;
    r->Success(Device()->StartScreen(get_string_arg(a, 1).c_str(), c.audio_mode, c.fps, c.width, c.height,
                                     c.video_bitrate, c.audio_bitrate, screen));
  };
  t["RoomService.StopCapture"] = [](Args a, Reply r) { r->Success(Device()->StopCapture(get_int_arg(a, 1)) ? 1 : 0); };

  // ---- microphone and speaker test ----
  t["AudioTest.StartAudioLoop"] = [](Args a, Reply r) {
    const bool force = a.GetSize() > 3 && get_bool_arg(a, 3);
    // Two strings select the overload that takes text. Any other pair, even one string and one
    // number, is read as two integers.
    if (a.GetType(1) == VTYPE_STRING && a.GetType(2) == VTYPE_STRING)
      r->Success(AudioTest()->StartLoopback(get_string_arg(a, 1).c_str(), get_string_arg(a, 2).c_str(), force));
    else
      r->Success(AudioTest()->StartLoopback(get_int_arg(a, 1), get_int_arg(a, 2), force));
  };
  t["AudioTest.StopLoopback"] = [](Args, Reply r) { r->Success(AudioTest()->StopLoopback()); };
  t["AudioTest.GetAudioInLevel"] = [](Args, Reply r) { r->Success(AudioTest()->GetMicLevel()); };
  t["AudioTest.GetAudioOutLevel"] = [](Args, Reply r) { r->Success(AudioTest()->GetSpeakerLevel()); };
  t["AudioTest.GetSpeakerVolume"] = [](Args, Reply r) { r->Success(AudioTest()->GetSpeakerVolume()); };
  t["AudioTest.GetMicrophoneVolume"] = [](Args, Reply r) { r->Success(AudioTest()->GetMicrophoneVolume()); };
  t["AudioTest.SetSpeakerVolume"] = [](Args a, Reply r) {
    const int v = get_int_arg(a, 1);
    // A negative volume answers false without reaching the device, as && stops there. No upper
    // bound is checked here, unlike in DeviceMgr.SetSpeakerVolume: 300 is passed on.
    r->Success(v >= 0 && AudioTest()->SetSpeakerVolume(static_cast<unsigned>(v)));
  };
  t["AudioTest.SetMicrophoneVolume"] = [](Args a, Reply r) {
    const int v = get_int_arg(a, 1);
    r->Success(v >= 0 && AudioTest()->SetMicrophoneVolume(static_cast<unsigned>(v)));
  };

  // ---- device choice and volumes ----
  t["DeviceMgr.Init"] = [](Args, Reply r) { r->Success(Device()->InitDevices()); };
  t["DeviceMgr.RevereAudio"] = [](Args a, Reply r) { r->Success(Device()->ReverseAudio(get_bool_arg(a, 1))); };
  t["DeviceMgr.SetSpeakerVolume"] = [](Args a, Reply r) {
    const int v = get_int_arg(a, 1);
    if (v < 0 || v > 255) LOG(WARNING) << "DeviceMgr.SetSpeakerVolume: " << v << " is outside 0-255";
    // Both ends are allowed: 0 and 255 reach the device, while -1 and 256 are logged and answered
    // with false. Values are refused, not clamped, and the check guards the cast to unsigned.
    r->Success(v >= 0 && v <= 255 && Device()->SetSpeakerVolume(static_cast<unsigned>(v)));
  };
  t["DeviceMgr.GetSpeakerVolume"] = [](Args, Reply r) { r->Success(Device()->GetSpeakerVolume()); };
  t["DeviceMgr.SetMicrophoneVolume"] = [](Args a, Reply r) {
    const int v = get_int_arg(a, 1);
    if (v < 0 || v > 255) LOG(WARNING) << "DeviceMgr.SetMicrophoneVolume: " << v << " is outside 0-255";
    r->Success(v >= 0 && v <= 255 && Device()->SetMicrophoneVolume(static_cast<unsigned>(v)));
  };
  t["DeviceMgr.GetMicrophoneVolume"] = [](Args, Reply r) { r->Success(Device()->GetMicrophoneVolume()); };
  t["DeviceMgr.SetRecordDevice"] = [](Args a, Reply r) {
    r->Success(Device()->SetRecordDeviceByName(get_string_arg(a, 1).c_str()));
  };
  t["DeviceMgr.SetPlayDevice"] = [](Args a, Reply r) {
    r->Success(Device()->SetPlayDeviceByName(get_string_arg(a, 1).c_str()));
  };
  t["DeviceMgr.SetVideoDevice"] = [](Args a, Reply r) {
    r->Success(Device()->SetDefaultVideoDevice(get_string_arg(a, 1).c_str()));
  };
  t["DeviceMgr.GetRecordDevice"] = [](Args, Reply r) { r->Success(CefString(std::string(Device()->GetRecordDevice()))); };
  t["DeviceMgr.GetPlayDevice"] = [](Args, Reply r) { r->Success(CefString(std::string(Device()->GetPlayDevice()))); };
  t["DeviceMgr.GetVideoDevice"] = [](Args, Reply r) { r->Success(CefString(std::string(Device()->GetVideoDevice()))); };
  // DeviceList is called once here and returns the handler to store; no device is queried until a
  // page asks.
  t["DeviceMgr.GetAudioInputDevices"] = DeviceList<&JanusDevice::GetAudioInputDevices>();
  t["DeviceMgr.GetAudioOutputDevices"] = DeviceList<&JanusDevice::GetAudioOutputDevices>();
  t["DeviceMgr.GetVideoCaptureDevices"] = DeviceList<&JanusDevice::GetVideoCaptureDevices>();
}

#endif

}  // namespace tovel_cef
