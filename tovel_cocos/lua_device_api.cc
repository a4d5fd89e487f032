/*
 * Lets Lua scripts drive the audio and video devices through a table of C functions. A call reads
 * its arguments with the small helpers at the top, goes on to the JanusDevice singleton or to its
 * audio device module, and pushes the answer back as booleans, numbers, strings or tables. Network
 * test echoes and microphone data arrive later: the script's function becomes an integer handler
 * id that travels through the native layer inside a void* and is unpacked in the callback. Device
 * state stays in the native objects; the one variable kept here is the MP3 task counter.
 */
#include "tovel_cocos/lua_device_api.h"
#include "tovel_cocos/lua_room_capture.h"

#if !defined(TOVEL_WITH_ROOM_SERVICE)

namespace tovel_cocos {
// Built without the room service, the function keeps its signature so that callers still link, but
// leaves the Lua state untouched; a script then finds no such table.
int luaopen_DeviceApi(lua_State*) { return 0; }
}  // namespace tovel_cocos

#else

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "cocos2d.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_mic_data.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/ping_test.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/voice_engine/include/voe_base.h"

namespace tovel_cocos {
namespace {

using tovel_rtc::IdName;
using tovel_rtc::JanusDevice;

const char kModuleName[] = "tovel.DeviceApi";

JanusDevice* Device() { return JanusDevice::GetInstance(); }
// The module can be null, so each function that fetches it tests the pointer before use.
JanusAudioDeviceModule* Module() { return Device()->GetAudioDeviceModule(); }

// Text of argument i as the conventions read it: nil and other non-texts give "".
std::string Text(lua_State* L, int i) { return ArgTextOrEmpty(L, i); }
// Follows Lua's idea of truth: only nil, false and a missing argument are false. The number 0 and
// the text "" count as true, so SetSpeakerMute(0) mutes.
bool Flag(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
int Int(lua_State* L, int i, const char* function) { return ArgIntOr0(L, i, function); }

// A volume argument of 0..255; anything else is refused with a logged error.
bool ArgVolume(lua_State* L, const char* function, unsigned* out) {
  int volume = 0;
  if (!ArgInt(L, 1, function, &volume)) return false;
  // The range has to be checked while the value is still signed: -1 cast to unsigned would become
  // 4294967295. On refusal *out is left as the caller set it.
  if (volume < 0 || volume > 255) {
    LOG(LS_ERROR) << kModuleName << "." << function << ": " << volume << " is outside 0-255";
    return false;
  }
  *out = static_cast<unsigned>(volume);
  return true;
}

// --- device lists ---------------------------------------------------------

// Up to 63 characters of a fixed record field, whether or not it ends in a zero.
void PushField(lua_State* L, const char (&field)[64]) { lua_pushlstring(L, field, strnlen(field, sizeof(field) - 1)); }

// Counts, then fills; nothing when there is no device.
template <int (JanusDevice::*List)(IdName*, int)>
int l_DeviceList(lua_State* L) {
  // A null buffer with room for 0 entries asks only for the number of devices.
  const int count = (Device()->*List)(nullptr, 0);
  if (count <= 0) return 0;
  std::vector<IdName> list(static_cast<size_t>(count));
  const int filled = (Device()->*List)(list.data(), count);
  // With no devices the script receives no value at all, which reads as nil, not as an empty
  // table.
  if (filled <= 0) return 0;
  lua_createtable(L, filled, 0);
  // Bounded by both numbers because the devices may change between the two calls. If 2 were
  // counted and 3 reported by the second call, only the 2 entries that exist in the vector are
  // read.
  for (int i = 0; i < filled && i < count; ++i) {
    lua_createtable(L, 0, 2);
    PushField(L, list[static_cast<size_t>(i)].id);
    lua_setfield(L, -2, "id");
    PushField(L, list[static_cast<size_t>(i)].name);
    lua_setfield(L, -2, "name");
    // Lua arrays start at 1, so entry 0 goes to index 1. The call also pops the record, leaving
    // the outer table on top for the next round.
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int l_GetAudioCaptureDetectTime(lua_State* L) {
  PushInt32(L, webrtc::get_audio_capture_detect_time());
  return 1;
}

int l_SetAudioCaptureDetectTime(lua_State* L) {
  webrtc::set_audio_capture_detect_time(Int(L, 1, "SetAudioCaptureDetectTime"));
  return 0;
}

// --- microphone and speaker test -----------------------------------------

int l_StartAudioLoopback(lua_State* L) {
  // No pointer is kept between calls: starting, stopping and reading the levels each ask
  // CreateAudioTest() for the test.
  tovel_rtc::IAudioTest* test = tovel_rtc::CreateAudioTest();
  const bool force = lua_gettop(L) >= 3 && Flag(L, 3);
  bool ok;
  // The type test is strict, so ("0", "1") is passed on as two texts while (0, 1) is passed as two
  // integers. A mixed pair such as ("mic", 1) also takes the integer form.
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING)
    ok = test->StartLoopback(Text(L, 1).c_str(), Text(L, 2).c_str(), force);
  else
    ok = test->StartLoopback(Int(L, 1, "StartAudioLoopback"), Int(L, 2, "StartAudioLoopback"), force);
  lua_pushboolean(L, ok);
  return 1;
}

int l_StopAudioLoopback(lua_State* L) {
  lua_pushboolean(L, tovel_rtc::CreateAudioTest()->StopLoopback());
  return 1;
}

int l_GetAudioLoopLevel(lua_State* L) {
  tovel_rtc::IAudioTest* test = tovel_rtc::CreateAudioTest();
  // The first of the three results is a fixed false; the microphone level comes second and the
  // speaker level third.
  lua_pushboolean(L, 0);
  PushInt32(L, test->GetMicLevel());
  PushInt32(L, test->GetSpeakerLevel());
  return 3;
}

// --- camera preview -------------------------------------------------------

int l_StartVideoPreview(lua_State* L) {
  // The size is replaced only when both width and height are given. StartVideoPreview(name, 640)
  // has two arguments and still opens at 352x288.
  int width = 352, height = 288;
  if (lua_gettop(L) >= 3) {
    width = Int(L, 2, "StartVideoPreview");
    height = Int(L, 3, "StartVideoPreview");
  }
  // The third value is the frame interval in nanoseconds: 33333333 ns is about 30 frames a second.
  cricket::VideoFormat format(width, height, 33333333, cricket::FOURCC_I420);
  lua_pushboolean(L, Device()->StartPreview(format, Text(L, 1).c_str(), nullptr));
  return 1;
}

int l_StopVideoPreview(lua_State* L) {
  lua_pushboolean(L, Device()->StopPreview());
  return 1;
}

int l_SetPreviewDevice(lua_State* L) {
  // lua_isnumber also accepts text that reads as a number, so "1" selects by index just as 1 does.
  // A device whose name consists of digits cannot be chosen by name here, unlike in
  // StartAudioLoopback, which looks at the exact type.
  const bool ok = lua_isnumber(L, 1) ? Device()->SetPreviewDevice(Int(L, 1, "SetPreviewDevice"))
                                     : Device()->SetPreviewDevice(Text(L, 1).c_str());
  lua_pushboolean(L, ok);
  return 1;
}

// --- network test ---------------------------------------------------------

// The host pinged when the script names none: config.ini [App]
// NetworkTestHost, else the host of the gateway the Janus client uses.
std::string DefaultNetworkTestHost() {
  std::string host;
  // Both the application object and its getConfigStr may be absent. In either case, or when the
  // setting is empty, host stays empty and the gateway's host is taken below.
  if (AppDelegate* app = AppDelegate::GetInstance())
    if (app->Environment().getConfigStr) host = app->Environment().getConfigStr("App", "NetworkTestHost", "");
  if (host.empty()) host = tovel_rtc::RoomService::GetJanusClient()->GetHost();
  return host;
}

// On the ping thread: each echo's result and time go to the script's
// function on the main thread; a host without an address reads as a failure.
int NetworkTestResult(int result, int value, void* user) {
  // The pointer is not an address: it carries the handler id that StartNetworkTest cast into it,
  // so there is nothing to dereference or free.
  const int handler = static_cast<int>(reinterpret_cast<intptr_t>(user));
  // The end of the run is not passed on; a script that needs to know it has to count the echoes.
  if (result == tovel_rtc::PingTest::kFinished) return 0;
  if (result == tovel_rtc::PingTest::kNoAddress) result = 0;
  // Both numbers are captured by value, since the function runs on the main thread after this
  // callback may have returned.
  PostLuaHandler(handler, [result, value](lua_State* L) {
    PushInt32(L, result);
    PushInt32(L, value);
    return 2;
  });
  return 0;
}

int l_StartNetworkTest(lua_State* L) {
  const int argc = lua_gettop(L);
  const int handler = ArgHandler(L, 1);
  // The host may be skipped while a count is still given: StartNetworkTest(f, nil, 10) pings the
  // default host 10 times. Without a third argument the count is 5.
  std::string host = argc >= 2 ? Text(L, 2) : std::string();
  if (host.empty()) host = DefaultNetworkTestHost();
  const int count = argc >= 3 ? Int(L, 3, "StartNetworkTest") : 5;
  // The handler id is widened to intptr_t before it becomes a pointer, the exact reverse of the
  // casts in NetworkTestResult; the two must change together.
  const bool ok = tovel_rtc::StartNetworkTest(host.c_str(), count, NetworkTestResult,
                                              reinterpret_cast<void*>(static_cast<intptr_t>(handler)));
  if (!ok) LOG(LS_ERROR) << kModuleName << ".StartNetworkTest: cannot ping '" << host << "' " << count << " times";
  lua_pushboolean(L, ok);
  return 1;
}

// --- volumes, mute, boost -------------------------------------------------

int l_GetSpeakerVolume(lua_State* L) {
  PushInt32(L, Device()->GetSpeakerVolume());
  return 1;
}

int l_SetSpeakerVolume(lua_State* L) {
  unsigned volume = 0;
  // The && stops at a refused volume, so SetSpeakerVolume(300) logs, returns false and never
  // reaches the device.
  lua_pushboolean(L, ArgVolume(L, "SetSpeakerVolume", &volume) && Device()->SetSpeakerVolume(volume));
  return 1;
}

int l_GetMicrophoneVolume(lua_State* L) {
  PushInt32(L, Device()->GetMicrophoneVolume());
  return 1;
}

int l_SetMicrophoneVolume(lua_State* L) {
  unsigned volume = 0;
  lua_pushboolean(L, ArgVolume(L, "SetMicrophoneVolume", &volume) && Device()->SetMicrophoneVolume(volume));
  return 1;
}

// Setters of a module flag: true on success, nothing without a module.
template <int32_t (webrtc::AudioDeviceModule::*Set)(bool)>
int l_SetModuleFlag(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  if (!adm) return 0;
  // The module's calls answer 0 for success, unlike the JanusDevice setters, whose results are
  // used directly as true or false.
  lua_pushboolean(L, (adm->*Set)(Flag(L, 1)) == 0);
  return 1;
}

// Getters of a module flag: the flag (false when the module cannot tell),
// nothing without a module.
template <int32_t (webrtc::AudioDeviceModule::*Get)(bool*) const>
int l_GetModuleFlag(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  if (!adm) return 0;
  bool on = false;
  lua_pushboolean(L, (adm->*Get)(&on) == 0 && on);
  return 1;
}

int l_GetMicrophoneScale(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  // Without a module or a transport the answer is 1.0, the factor that leaves samples unchanged.
  lua_pushnumber(L, adm && adm->transport() ? adm->transport()->microphone_scale() : 1.0);
  return 1;
}

int l_SetMicrophoneScale(lua_State* L) {
  // lua_tonumber gives 0 for anything that is not a number, so a missing argument asks for a
  // factor of 0 and not for the neutral 1.
  const double factor = lua_tonumber(L, 1);
  bool ok = false;
  // The factor must fit a float before it is narrowed: 1e300 is finite as a double but has no
  // float value. Negative factors within the range pass.
  if (!std::isfinite(factor) || std::fabs(factor) > FLT_MAX)
    LOG(LS_ERROR) << kModuleName << ".SetMicrophoneScale: " << factor << " is not a usable factor";
  else if (JanusAudioDeviceModule* adm = Module())
    ok = adm->set_microphone_scale(static_cast<float>(factor));
  lua_pushboolean(L, ok);
  return 1;
}

int l_SetLoudspeakerStatus(lua_State* L) {
  lua_pushboolean(L, Device()->SetLoudSpeakStatus(Flag(L, 1)));
  return 1;
}

int l_GetLoudspeakerStatus(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  bool on = false;
  // A missing module gives false here, whereas the flag getters built from l_GetModuleFlag return
  // no value in that case.
  lua_pushboolean(L, adm && adm->GetLoudspeakerStatus(&on) == 0 && on);
  return 1;
}

int l_GetMicrophoneBoost(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  bool on = false;
  // The conditional binds last, so the answer is 1 only if the module exists, the query succeeds
  // and boost is on. It is a number, and Lua treats 0 as true, so scripts have to compare it with
  // 1.
  PushInt32(L, adm && adm->MicrophoneBoost(&on) == 0 && on ? 1 : 0);
  return 1;
}

int l_SetMicrophoneBoost(lua_State* L) {
  lua_pushboolean(L, Device()->SetMicrophoneBoost(Int(L, 1, "SetMicrophoneBoost") != 0));
  return 1;
}

int l_MicrophoneBoostAvailable(lua_State* L) {
  JanusAudioDeviceModule* adm = Module();
  if (!adm) return 0;
  bool available = false;
  lua_pushboolean(L, adm->MicrophoneBoostIsAvailable(&available) == 0 && available);
  return 1;
}

// --- device choice --------------------------------------------------------

int l_SetAudioDevice(lua_State* L) {
  cocos2d::log("this method is deperated, please use SetPlayDevice/SetRecordDevice instead");
  const std::string rec = Text(L, 1), play = Text(L, 2);
  // An empty or non-text name leaves that device as it is, so one of the two can be changed alone.
  // The result is a constant 1 and does not tell whether a name was found.
  if (!rec.empty()) Device()->SetRecordDeviceByName(rec.c_str());
  if (!play.empty()) Device()->SetPlayDeviceByName(play.c_str());
  PushInt32(L, 1);
  return 1;
}

int l_GetAudioDevice(lua_State* L) {
  cocos2d::log("this method is deperated, please use GetPlayDevice/GetRecordDevice instead");
  // The fixed 1 comes before the names, which follow in the argument order of SetAudioDevice:
  // recording first, playback second.
  PushInt32(L, 1);
  lua_pushstring(L, Device()->GetRecordDevice());
  lua_pushstring(L, Device()->GetPlayDevice());
  return 3;
}

int l_SetRecordDevice(lua_State* L) {
  PushInt32(L, Device()->SetRecordDeviceByName(Text(L, 1).c_str()) ? 1 : 0);
  return 1;
}

int l_GetRecordDevice(lua_State* L) {
  // lua_pushstring makes Lua's own copy of the text and pushes nil for a null pointer.
  lua_pushstring(L, Device()->GetRecordDevice());
  return 1;
}

int l_SetPlayDevice(lua_State* L) {
  PushInt32(L, Device()->SetPlayDeviceByName(Text(L, 1).c_str()) ? 1 : 0);
  return 1;
}

int l_GetPlayDevice(lua_State* L) {
  lua_pushstring(L, Device()->GetPlayDevice());
  return 1;
}

int l_SetDefaultVideoDevice(lua_State* L) {
  lua_pushboolean(L, Device()->SetDefaultVideoDevice(Text(L, 1).c_str()));
  return 1;
}

int l_DefaultVideoDevice(lua_State* L) {
  lua_pushstring(L, Device()->GetVideoDevice());
  return 1;
}

// --- microphone recordings ------------------------------------------------

void* HandlerData(int handler) { return reinterpret_cast<void*>(static_cast<intptr_t>(handler)); }

// To a file (path) or to a function; the result is the recording's id, 0
// when it did not start.
int l_StartMicRecord(lua_State* L) {
  const int argc = lua_gettop(L);
  const int rate = argc >= 2 ? Int(L, 2, "StartMicRecord") : 0;
  const int channels = argc >= 3 ? Int(L, 3, "StartMicRecord") : 0;
  // The fourth argument has two meanings: a flag, nonzero for on, when recording to a function,
  // and a byte limit when recording to a file. Missing numbers are passed as 0.
  const int fourth = argc >= 4 ? Int(L, 4, "StartMicRecord") : 0;
  const int vad = argc >= 5 ? Int(L, 5, "StartMicRecord") : 0;
  int id = 0;
  // The function form is tested first, so a negative fourth argument is just a set flag there. In
  // the file form it is refused, because -1 cast to unsigned would become a limit of 4294967295
  // bytes; id then stays 0.
  if (lua_isfunction(L, 1)) {
    id = Device()->StartMicRecordWithCallback(HandlerData(ArgHandler(L, 1)), rate, channels, fourth != 0, vad);
  } else if (fourth < 0) {
    LOG(LS_ERROR) << kModuleName << ".StartMicRecord: byte limit " << fourth << " is negative";
  } else {
    id = Device()->StartMicRecord2(Text(L, 1).c_str(), rate, channels, static_cast<unsigned>(fourth), vad);
  }
  PushInt32(L, id);
  return 1;
}

int l_MonitorMicData(lua_State* L) {
  const int id = Int(L, 1, "MonitorMicData");
  // LuaMicDataCallback receives the handler id as its user data. Anything but a function in second
  // place passes a null callback and null data for this recording.
  const bool ok = lua_isfunction(L, 2)
                      ? Device()->MonitorMicData2(id, LuaMicDataCallback, HandlerData(ArgHandler(L, 2)))
                      : Device()->MonitorMicData2(id, nullptr, nullptr);
  lua_pushboolean(L, ok);
  return 1;
}

int l_GetRecordLevel(lua_State* L) {
  PushInt32(L, Device()->GetRecordLevel(Int(L, 1, "GetRecordLevel")));
  return 1;
}

int l_GetRecordVad(lua_State* L) {
  PushInt32(L, Device()->GetRecordVad(Int(L, 1, "GetRecordVad")));
  return 1;
}

int l_StopMicRecord(lua_State* L) {
  lua_pushboolean(L, Device()->StopMicRecord2(Int(L, 1, "StopMicRecord")));
  return 1;
}

// --- WAV to MP3 -----------------------------------------------------------

int g_wav2mp3_tasks = 0;

// The counter is handed over by address and belongs to the process, not to a Lua state, so a
// restarted script continues with the same count.
int l_Wav2Mp3(lua_State* L) { return StartWav2Mp3Task(L, &g_wav2mp3_tasks, kModuleName); }

// --- reversal and the other platforms' permission calls -------------------

int l_isReverseAudio(lua_State* L) {
  lua_pushboolean(L, Device()->IsReverseAudio());
  return 1;
}

int l_ReverseAudio(lua_State* L) {
  lua_pushboolean(L, Device()->ReverseAudio(Flag(L, 1)));
  return 1;
}

// The answer is fixed at compile time; the call reads no arguments and does nothing else.
template <bool kAnswer>
int l_Constant(lua_State* L) {
  lua_pushboolean(L, kAnswer);
  return 1;
}

// The names are what scripts look up, so their spelling, odd ones included, cannot change without
// changing the scripts. The null pair at the end is where luaL_register stops.
const luaL_Reg kFunctions[] = {
    {"GetAudioInputDevices", l_DeviceList<&JanusDevice::GetAudioInputDevices>},
    {"GetAudioOutputDevices", l_DeviceList<&JanusDevice::GetAudioOutputDevices>},
    {"GetVideoCaptureDevices", l_DeviceList<&JanusDevice::GetVideoCaptureDevices>},
    {"GetAudioCaptureDetectTime", l_GetAudioCaptureDetectTime},
    {"SetAudioCaptureDetectTime", l_SetAudioCaptureDetectTime},
    {"StartAudioLoopback", l_StartAudioLoopback},
    {"StopAudioLoopback", l_StopAudioLoopback},
    {"GetAudioLoopLevel", l_GetAudioLoopLevel},
    {"StartVideoPreview", l_StartVideoPreview},
    {"StopVideoPreview", l_StopVideoPreview},
    {"SetPreviewDevice", l_SetPreviewDevice},
    {"StartNetworkTest", l_StartNetworkTest},
    {"GetSpeakerVolume", l_GetSpeakerVolume},
    {"SetSpeakerVolume", l_SetSpeakerVolume},
    {"SetSpeakerMute", l_SetModuleFlag<&webrtc::AudioDeviceModule::SetSpeakerMute>},
    {"GetSpeakerMute", l_GetModuleFlag<&webrtc::AudioDeviceModule::SpeakerMute>},
    {"GetMicrophoneScale", l_GetMicrophoneScale},
    {"SetMicrophoneScale", l_SetMicrophoneScale},
    {"GetMicrophoneVolume", l_GetMicrophoneVolume},
    {"SetMicrophoneVolume", l_SetMicrophoneVolume},
    {"SetMicrophoneMute", l_SetModuleFlag<&webrtc::AudioDeviceModule::SetMicrophoneMute>},
    {"GetMicrophoneMute", l_GetModuleFlag<&webrtc::AudioDeviceModule::MicrophoneMute>},
    {"SetLoudspeakerStatus", l_SetLoudspeakerStatus},
    {"GetLoudspeakerStatus", l_GetLoudspeakerStatus},
    {"GetMicrophoneBoost", l_GetMicrophoneBoost},
    {"SetMicrophoneBoost", l_SetMicrophoneBoost},
    {"MicrophoneBoostAvailable", l_MicrophoneBoostAvailable},
    {"SetAudioDevice", l_SetAudioDevice},
    {"GetAudioDevice", l_GetAudioDevice},
    {"SetRecordDevice", l_SetRecordDevice},
    {"GetRecordDevice", l_GetRecordDevice},
    {"SetPlayDevice", l_SetPlayDevice},
    {"GetPlayDevice", l_GetPlayDevice},
    {"SetDefaultVideoDevice", l_SetDefaultVideoDevice},
    {"DefaultVideoDevice", l_DefaultVideoDevice},
    {"StartMicRecord", l_StartMicRecord},
    {"MonitorMicData", l_MonitorMicData},
    {"GetRecordLevel", l_GetRecordLevel},
    {"GetRecordVad", l_GetRecordVad},
    {"StopMicRecord", l_StopMicRecord},
    {"Wav2Mp3", l_Wav2Mp3},
    {"isReverseAudio", l_isReverseAudio},
    {"ReverseAudio", l_ReverseAudio},
    {"isRestrcited", l_Constant<false>},
    {"goToPermisssion", l_Constant<true>},
    {"openAppSetting", l_Constant<false>},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_DeviceApi(lua_State* L) {
  const int top = lua_gettop(L);
  // The dot in the name makes luaL_register create or reuse the global table tovel and put
  // DeviceApi inside it. It leaves the module table on the stack, which the lua_settop below
  // removes.
  luaL_register(L, kModuleName, kFunctions);
  lua_settop(L, top);
  return 0;
}

}  // namespace tovel_cocos

#endif
