// Companions of the plugin handler: GlobalRender hands a track's frames to the
// video manager under a stream name; JanusStatObserver samples one handler's
// statistics and turns each cycle into MemberStats records by member name.
#ifndef TOVEL_RTC_GLOBAL_RENDER_H_
#define TOVEL_RTC_GLOBAL_RENDER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "webrtc/api/statstypes.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/messagehandler.h"

#include "tovel_rtc/room/room_types.h"
#include "tovel_rtc/video/video_mgr.h"

namespace tovel_rtc {

class JanusPluginHandler;

class GlobalRender : public RenderBase {
 public:
  GlobalRender() = default;
  // Leaves the track while still a GlobalRender: a frame that the capture or
  // decoding thread delivers meanwhile must not meet a half-destroyed sink.
  ~GlobalRender() override;
  void RenderFrame(const cricket::VideoFrame* frame) override;
};

// One statistics report reduced to what the observer reads: the value names
// are the statistics names ("bytesSent", "googTrackId"...), every value kept
// as its 64-bit integer reading and its text.
struct StatsReportView {
  std::string type;  // "ssrc", "googCandidatePair", ...
  std::string id;
  int64_t timestamp = 0;  // ms
  struct Value {
    int64_t asInt = 0;
    std::string text;
  };
  std::map<std::string, Value> values;
  bool Has(const char* name) const { return values.count(name) != 0; }
  int64_t Int(const char* name) const;
  std::string Text(const char* name) const;
};

class JanusStatObserver : public webrtc::StatsObserver, public rtc::MessageHandler {
 public:
  explicit JanusStatObserver(JanusPluginHandler* handler) : handler_(handler) {}

  void OnComplete(const webrtc::StatsReports& reports) override;
  void OnMessage(rtc::Message* msg) override;

  // One cycle of reports, already reduced (OnComplete's work).
  void ProcessReports(const std::vector<StatsReportView>& reports);

  MemberStats* FindStats(const std::string& name);
  void RemoveStats(const std::string& name);
  void Detach() { handler_ = nullptr; }

 protected:
  ~JanusStatObserver() override = default;

 private:
  JanusPluginHandler* handler_;
  std::map<std::string, MemberStats> records_;
};

// The member name carried by a track id: the id without its first 3 and last
// 2 characters (at most 63), or "" for own tracks ("..._label") and ids
// shorter than 6 characters.
std::string MemberNameOfTrack(const std::string& trackId);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_GLOBAL_RENDER_H_
