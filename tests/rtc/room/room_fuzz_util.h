// What the room fuzz targets share: a room layer connected over WebSocket to a scripted
// gateway that answers plugin messages as the target's script says.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/scripted_gateway.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/thread.h"

namespace room_fuzz {

// Compact JSON text without the line feed.
inline std::string Text(const Json::Value& v) {
  std::string s = tovel_rtc::JanusWriteJson(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A video-room event of handle `sender`; `transaction` and `jsep` when not null.
inline Json::Value PluginEvent(const Json::Value& sender, const Json::Value& transaction, const Json::Value& data,
                               const Json::Value& jsep) {
  Json::Value ev;
  ev["janus"] = "event";
  ev["sender"] = sender;
  if (!transaction.isNull()) ev["transaction"] = transaction;
  ev["plugindata"]["plugin"] = "janus.plugin.videoroom";
  ev["plugindata"]["data"] = data;
  if (!jsep.isNull()) ev["jsep"] = jsep;
  return ev;
}

inline void Pump(rtc::Thread* thread, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) thread->ProcessMessages(2);
}

// Starts the devices and `gw` (its script set already) and connects the room layer to it; the
// signalling thread. Aborts when any of it fails: no input could be read then.
inline rtc::Thread* ConnectRoomLayer(tovel_test::ScriptedGateway* gw) {
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  if (!tovel_rtc::JanusDevice::GetInstance()->Init(1)) abort();
  rtc::Thread* thread = tovel_rtc::JanusDevice::GetInstance()->GetSignalingThread();
  if (!gw->Start()) abort();
  tovel_rtc::RoomService::ConnectUri(gw->ws_url().c_str());
  for (int i = 0; i < 200 && !tovel_rtc::RoomService::IsConnected(); ++i) Pump(thread, 10);
  if (!tovel_rtc::RoomService::IsConnected()) abort();
  return thread;
}

}  // namespace room_fuzz
