// The page request table: request names to handlers. Groups of requests (room
// and application, devices, sounds, speech) each add theirs in their own file.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "cef_handler.h"

namespace tovel_cef {

using Reply = CefRefPtr<FuncCallback>;
using Args = const CefListValue&;
// One request: (argument list, reply). Returns nothing: the reply says what happened.
using Request = std::function<void(Args, Reply)>;
using RequestTable = std::unordered_map<std::string, Request>;

// A service the shell did not provide: logged, and the page gets a failure.
bool Missing(bool present, const char* request, Reply reply);

// The "RTCAudioEngine" requests of the sound engine (sound_requests.cc).
void AddSoundRequests(RequestTable& t);
// The speech requests: recognisers, alignment and the speech-evaluation engine.
void AddSpeechRequests(RequestTable& table);
// Device, microphone and speaker test, recording and capture requests (device_requests.cc).
void AddDeviceRequests(RequestTable& t);

}  // namespace tovel_cef
