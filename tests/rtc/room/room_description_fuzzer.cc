// Session descriptions from a hostile gateway as untrusted bytes, taken by handles that are
// attached for real (through a scripted gateway over WebSocket) with their peer connections
// and media engine attached. The first byte picks the path: bit 0 clear, the offer of a
// member's stream to a single-feed listener; set, the answer to the publisher's offer. Bit 1
// sends it under the other type. The rest of the input is the description's text.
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
  Json::Value offer;   // the "jsep" of a listener's join answer
  Json::Value answer;  // the "jsep" of the publisher's configure answer
};

// The plugin data a room gateway gives each request, and the description that goes with it.
Json::Value Reply(World* w, const Json::Value& body, Json::Value* jsep) {
  Json::Value d;
  const std::string request = body["request"].isString() ? body["request"].asString() : "";
  const std::string ptype = body["ptype"].isString() ? body["ptype"].asString() : "";
  std::lock_guard<std::mutex> l(w->mu);
  if (request == "join" && ptype == "publisher") {
    d["videoroom"] = "joined";
    d["room"] = 1234;
    d["id"] = 1001;
    d["publishers"][0]["id"] = 77;
    d["publishers"][0]["display"] = "carol";
  } else if (request == "join" && ptype == "listener") {
    d["videoroom"] = "attached";
    d["id"] = 77;
    d["display"] = "carol";
    *jsep = w->offer;
  } else if (request == "join") {
    d["videoroom"] = "event";
    d["error_code"] = 430;
    d["error"] = "Invalid element (ptype)";
  } else if (request == "configure") {
    d["videoroom"] = "event";
    d["configured"] = "ok";
    *jsep = w->answer;
  } else {
    d["videoroom"] = "event";
    d["started"] = "ok";
  }
  return d;
}

void Pump(World* w, int ms) { room_fuzz::Pump(w->thread, ms); }

World* Setup() {
  static World* world = [] {
    rtc::LogMessage::LogToDebug(getenv("TOVEL_TEST_VERBOSE") ? rtc::LS_INFO : rtc::LS_NONE);
    auto* w = new World;
    w->gw.set_ws_script([w](const Json::Value& req) -> std::optional<std::vector<std::string>> {
      if (!req.isObject() || req["janus"] != "message") return std::nullopt;
      Json::Value ack;
      ack["janus"] = "ack";
      ack["transaction"] = req["transaction"];
      Json::Value jsep;
      Json::Value data = Reply(w, req["body"], &jsep);
      return std::vector<std::string>{room_fuzz::Text(ack),
                                      room_fuzz::Text(room_fuzz::PluginEvent(req["handle_id"], req["transaction"], data, jsep))};
    });
    w->thread = room_fuzz::ConnectRoomLayer(&w->gw);
    return w;
  }();
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  World* w = Setup();
  const bool toPublisher = bytes[0] & 1;
  const bool otherType = bytes[0] & 2;
  Json::Value jsep;
  jsep["type"] = (toPublisher != otherType) ? "answer" : "offer";
  jsep["sdp"] = std::string(reinterpret_cast<const char*>(bytes + 1), size - 1);
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->offer = toPublisher ? Json::Value() : jsep;
    w->answer = toPublisher ? jsep : Json::Value();
  }
  auto room = std::make_unique<tovel_rtc::RoomService>("fuzz", 1234, true, "", 1);
  // Joined, with the member to listen to.
  tovel_rtc::IdName carol;
  for (int i = 0; i < 300 && !room->GetMember("77", &carol); ++i) Pump(w, 2);
  if (toPublisher) {
    room->Publish(true, true);
  } else {
    tovel_rtc::MediaFlags media{true, true, false};
    room->SubscribeMedia("77", &media);
  }
  Pump(w, 100);
  room.reset();
  Pump(w, 5);
  return 0;
}
