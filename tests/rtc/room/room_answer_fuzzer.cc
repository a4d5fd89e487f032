// Plugin answers as untrusted bytes, read by a video-room handler that is attached for real
// (through a scripted gateway over WebSocket), with info logging on so that the log lines read
// the answers too. The first line of an input is a JSON value that the gateway gives as the
// plugin data of its answer to every plugin message (the publisher's join, the listeners'
// joins, start, configure) and also sends unsolicited to the room's handle; the second line,
// when there is one, goes with them as the session description.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "room_fuzz_util.h"
#include "support/scripted_gateway.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace {

struct World {
  tovel_test::ScriptedGateway gw;
  rtc::Thread* thread = nullptr;
  std::mutex mu;
  Json::Value data;  // the plugin data of every answer
  Json::Value jsep;  // null: answers carry none
};

using room_fuzz::PluginEvent;
using room_fuzz::Text;

void Pump(World* w, int ms) { room_fuzz::Pump(w->thread, ms); }

World* Setup() {
  static World* world = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    auto* w = new World;
    w->gw.set_ws_script([w](const Json::Value& req) -> std::optional<std::vector<std::string>> {
      if (!req.isObject() || req["janus"] != "message") return std::nullopt;
      Json::Value ack;
      ack["janus"] = "ack";
      ack["transaction"] = req["transaction"];
      std::lock_guard<std::mutex> l(w->mu);
      return std::vector<std::string>{Text(ack), Text(PluginEvent(req["handle_id"], req["transaction"], w->data, w->jsep))};
    });
    w->thread = room_fuzz::ConnectRoomLayer(&w->gw);
    return w;
  }();
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  World* w = Setup();
  std::string text(reinterpret_cast<const char*>(bytes), size);
  size_t eol = text.find('\n');
  Json::Value data, jsep;
  if (!tovel_rtc::JanusParseJson(text.substr(0, eol), &data)) return 0;
  if (eol != std::string::npos) tovel_rtc::JanusParseJson(text.substr(eol + 1), &jsep);
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->data = data;
    w->jsep = jsep;
  }
  // A room joins: its join is answered with the input.
  auto room = std::make_unique<tovel_rtc::RoomService>("fuzz", 1234, true, "", 1);
  for (int i = 0; i < 50 && room->handler() && room->handler()->GetHandleId().empty(); ++i) Pump(w, 2);
  Pump(w, 5);
  tovel_rtc::JanusPluginVideoRoomHandler* handler = room->handler();
  if (handler && !handler->GetHandleId().empty()) {
    Json::Value sender = Json::UInt64(std::stoull(handler->GetHandleId()));
    // A member to listen to, then the input as an event of the room's handle.
    Json::Value publishers;
    publishers["videoroom"] = "event";
    publishers["publishers"][0]["id"] = 77;
    publishers["publishers"][0]["display"] = "carol";
    w->gw.WsSendText(Text(PluginEvent(sender, Json::Value(), publishers, Json::Value())));
    w->gw.WsSendText(Text(PluginEvent(sender, Json::Value(), data, jsep)));
    Pump(w, 5);
    // Listeners of that member: their joins and starts are answered with the input too.
    tovel_rtc::MediaFlags media{true, true, false};
    room->SubscribeMedia("77", &media);
    room->SetMemberMedia("77", &media);
    room->StartMemberStats("", 0);
    Pump(w, 20);
    room->UnPublish();
    Pump(w, 5);
  }
  room.reset();
  Pump(w, 5);
  return 0;
}
