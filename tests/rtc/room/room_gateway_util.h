// Room set-up on a real gateway for the tests that put class members into one room.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <cstdlib>
#include <string>

#include "support/janus_gateway.h"

namespace room_test {

inline Json::Value Parse(const std::string& text) {
  Json::Value v;
  tovel_test::ParseJson(text, &v);
  return v;
}

// Creates a room on the gateway through its plain HTTP API ("http://127.0.0.1:<port>/janus");
// true on success or when the room is there already.
inline bool CreateRoom(const std::string& http_url, long long room, const char* videocodec = nullptr,
                const char* audiocodec = nullptr) {
  size_t colon = http_url.rfind(':');
  int http_port = colon == std::string::npos ? 0 : atoi(http_url.c_str() + colon + 1);
  httplib::Client http("127.0.0.1", http_port);
  auto post = [&](const std::string& path, const Json::Value& body) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    auto res = http.Post(path.c_str(), Json::writeString(w, body), "application/json");
    return res ? Parse(res->body) : Json::Value();
  };
  Json::Value create;
  create["janus"] = "create";
  create["transaction"] = "room-create-1";
  Json::Value s = post("/janus", create);
  if (!s["data"]["id"].isIntegral()) return false;
  std::string session = "/janus/" + std::to_string(s["data"]["id"].asUInt64());
  Json::Value attach;
  attach["janus"] = "attach";
  attach["plugin"] = "janus.plugin.videoroom";
  attach["transaction"] = "room-create-2";
  Json::Value h = post(session, attach);
  if (!h["data"]["id"].isIntegral()) return false;
  std::string handle = session + "/" + std::to_string(h["data"]["id"].asUInt64());
  Json::Value msg;
  msg["janus"] = "message";
  msg["transaction"] = "room-create-3";
  msg["body"]["request"] = "create";
  msg["body"]["room"] = Json::Int64(room);
  msg["body"]["publishers"] = 16;
  msg["body"]["bitrate"] = 256000;
  if (videocodec) msg["body"]["videocodec"] = videocodec;
  if (audiocodec) msg["body"]["audiocodec"] = audiocodec;
  Json::Value r = post(handle, msg);
  Json::Value destroy;
  destroy["janus"] = "destroy";
  destroy["transaction"] = "room-create-4";
  post(session, destroy);
  const Json::Value& data = r["plugindata"]["data"];
  // A gateway that outlives one test (one started apart from the tests) still has the room.
  const int kRoomExists = 427;
  return data["videoroom"].asString() == "created" ||
         (data["error_code"].isInt() && data["error_code"].asInt() == kRoomExists);
}

}  // namespace room_test
