// What the room benchmarks share: reading the member program's event lines and making a video
// room on the local gateway through its plain HTTP API.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace room_bench {

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

inline Json::Value Post(httplib::Client& http, const std::string& path, const Json::Value& body) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  auto res = http.Post(path.c_str(), Json::writeString(w, body), "application/json");
  Json::Value v;
  if (!res) return v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  r->parse(res->body.data(), res->body.data() + res->body.size(), &v, &errs);
  return v;
}

// A room for up to 16 publishers; true when the gateway says it was created.
inline bool CreateRoom(int port, long long room) {
  httplib::Client http("127.0.0.1", port);
  Json::Value m;
  m["janus"] = "create";
  m["transaction"] = "bench-1";
  Json::Value s = Post(http, "/janus", m);
  std::string session = "/janus/" + std::to_string(s["data"]["id"].asUInt64());
  m = Json::Value();
  m["janus"] = "attach";
  m["plugin"] = "janus.plugin.videoroom";
  m["transaction"] = "bench-2";
  Json::Value h = Post(http, session, m);
  std::string handle = session + "/" + std::to_string(h["data"]["id"].asUInt64());
  m = Json::Value();
  m["janus"] = "message";
  m["transaction"] = "bench-3";
  m["body"]["request"] = "create";
  m["body"]["room"] = Json::Int64(room);
  m["body"]["publishers"] = 16;
  Json::Value r = Post(http, handle, m);
  return r["plugindata"]["data"]["videoroom"].asString() == "created";
}

}  // namespace room_bench
