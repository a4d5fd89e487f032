#include "tovel_rtc/room/global_render.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_handler.h"

namespace tovel_rtc {

GlobalRender::~GlobalRender() { ClearTrack(); }

void GlobalRender::RenderFrame(const cricket::VideoFrame* frame) {
  IVideoMgr::current()->RenderFrame(name_.c_str(), frame);
}

int64_t StatsReportView::Int(const char* name) const {
  auto it = values.find(name);
  return it == values.end() ? 0 : it->second.asInt;
}

std::string StatsReportView::Text(const char* name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second.text;
}

std::string MemberNameOfTrack(const std::string& trackId) {
  const std::string label = "_label";
  if (trackId.size() < 6) return std::string();
  if (trackId.size() >= label.size() && trackId.compare(trackId.size() - label.size(), label.size(), label) == 0)
    return std::string();
  return trackId.substr(3, trackId.size() - 5).substr(0, 63);
}

namespace {

StatsReportView ViewOf(const webrtc::StatsReport& report) {
  StatsReportView view;
  view.type = report.TypeToString();
  view.id = report.id().ToString();
  view.timestamp = static_cast<int64_t>(report.timestamp());
  for (const auto& entry : report.values()) {
    const webrtc::StatsReport::Value& v = *entry.second;
    StatsReportView::Value out;
    switch (v.type()) {
      case webrtc::StatsReport::Value::kInt:
        out.asInt = v.int_val();
        break;
      case webrtc::StatsReport::Value::kInt64:
        out.asInt = v.int64_val();
        break;
      case webrtc::StatsReport::Value::kFloat:
        out.asInt = static_cast<int64_t>(v.float_val());
        break;
      case webrtc::StatsReport::Value::kBool:
        out.asInt = v.bool_val() ? 1 : 0;
        break;
      default:
        out.asInt = 0;
        break;
    }
    out.text = v.ToString();
    view.values[v.display_name()] = out;
  }
  return view;
}

}  // namespace

void JanusStatObserver::OnComplete(const webrtc::StatsReports& reports) {
  std::vector<StatsReportView> views;
  views.reserve(reports.size());
  for (const webrtc::StatsReport* r : reports)
    if (r) views.push_back(ViewOf(*r));
  ProcessReports(views);
}

void JanusStatObserver::ProcessReports(const std::vector<StatsReportView>& reports) {
  std::string route;
  std::set<std::string> seen;
  int index = 0;
  for (const StatsReportView& r : reports) {
    LOG(LS_VERBOSE) << " <<< " << index++ << " " << r.id;
    if (r.type == "ssrc") {
      for (const auto& [name, v] : r.values) LOG(LS_VERBOSE) << name << " = " << v.text;
      bool audio = true;
      if (r.Has("mediaType")) {
        std::string kind = r.Text("mediaType");
        if (strcasecmp(kind.c_str(), "video") == 0) {
          audio = false;
        } else if (strcasecmp(kind.c_str(), "audio") != 0) {
          LOG(LS_WARNING) << "skip unknown type " << kind;
          continue;
        }
      }
      std::string member;
      if (r.Has("googTrackId")) {
        std::string track = r.Text("googTrackId");
        member = MemberNameOfTrack(track);
        if (!member.empty()) LOG(LS_VERBOSE) << "> GotMember " << member << " from " << track;
      }
      seen.insert(member);
      MemberStats& rec = records_[member];
      if (r.Has("audioOutputLevel")) rec.volOut = static_cast<int32_t>(r.Int("audioOutputLevel"));
      if (r.Has("audioInputLevel")) rec.volIn = static_cast<int32_t>(r.Int("audioInputLevel"));
      bool send = r.id.find("_send") != std::string::npos;
      MediaStats sample;
      sample.ssrc = r.Int("ssrc");
      sample.bytes = r.Int(send ? "bytesSent" : "bytesReceived");
      sample.packets = r.Int(send ? "packetsSent" : "packetsReceived");
      sample.losts = r.Int("packetsLost");
      sample.rtt = r.Int("googRtt");
      sample.tsp = r.timestamp;
      sample.rate = 0;
      MediaStats& block = audio ? rec.audio : rec.video;
      if (sample.tsp == block.tsp) continue;  // the same sample twice
      // An entry that has carried nothing (the far side's RTCP-only stream of a send
      // connection) never replaces a block that counts media.
      if (sample.bytes == 0 && sample.packets == 0 && block.bytes > 0) continue;
      if (block.tsp != 0)
        sample.rate = static_cast<double>((sample.bytes - block.bytes) * 8 / (sample.tsp - block.tsp));
      LOG(LS_VERBOSE) << member << "_" << (audio ? "audio" : "video") << " " << sample.ssrc << " " << sample.bytes
                      << "/" << sample.rtt << " " << sample.losts << "/" << sample.packets << ",bps " << sample.rate;
      block = sample;
      if (send) {
        rec.bsSend = rec.audio.bytes + rec.video.bytes;
        rec.send = rec.audio.rate + rec.video.rate;
        rec.bsRecv = 0;
        rec.recv = 0;
      } else {
        rec.bsRecv = rec.audio.bytes + rec.video.bytes;
        rec.recv = rec.audio.rate + rec.video.rate;
        rec.bsSend = 0;
        rec.send = 0;
      }
    } else if (r.type == "googCandidatePair" && r.Int("googActiveConnection") != 0) {
      for (const auto& [name, v] : r.values) LOG(LS_VERBOSE) << name << " = " << v.text;
      if (r.Has("googLocalAddress") && r.Has("googRemoteAddress")) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s:%s -> %s:%s", r.Text("googLocalCandidateType").c_str(),
                 r.Text("googLocalAddress").c_str(), r.Text("googRemoteCandidateType").c_str(),
                 r.Text("googRemoteAddress").c_str());
        route = buf;
        LOG(LS_VERBOSE) << route;
      }
      LOG(LS_VERBOSE) << "rtt " << r.Int("googRtt") << " packets " << r.Int("packetsSent") << "/"
                      << r.Int("packetsReceived") << " bytes " << r.Int("bytesSent") << "/" << r.Int("bytesReceived");
    }
  }
  for (const std::string& name : seen) {
    MemberStats& rec = records_[name];
    if (!route.empty()) {
      strncpy(rec.route, route.c_str(), sizeof(rec.route) - 1);
      rec.route[sizeof(rec.route) - 1] = 0;
    }
    LOG(LS_VERBOSE) << name << ": " << rec.bsRecv << "/" << rec.bsSend << ", rate " << rec.recv << "/" << rec.send
                    << ", vol " << rec.volOut << rec.volIn;
    if (handler_) handler_->OnStats(name.c_str(), &rec);
  }
}

void JanusStatObserver::OnMessage(rtc::Message* msg) {
  if (handler_ && msg) handler_->loadStats(static_cast<int>(msg->message_id));
}

MemberStats* JanusStatObserver::FindStats(const std::string& name) {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

void JanusStatObserver::RemoveStats(const std::string& name) { records_.erase(name); }

// ---------------------------------------------------------------------------
// The handler's side of statistics.

bool JanusPluginHandler::loadStats(int interval) {
  if (!pc_) return false;
  rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread();
  if (interval < 0) {
    if (stats_ && thread) thread->Clear(stats_.get());
    LOG(LS_INFO) << Tag() << "loadStats " << interval << " return " << true;
    return true;
  }
  bool created = false;
  if (!stats_) {
    stats_ = new rtc::RefCountedObject<JanusStatObserver>(this);
    created = true;
  } else if (interval > 0 && thread) {
    thread->Clear(stats_.get());
  }
  if (interval > 0 && thread) thread->PostDelayed(interval, stats_.get(), static_cast<uint32_t>(interval));
  bool ok = pc_->GetStats(stats_.get(), nullptr, webrtc::PeerConnectionInterface::kStatsOutputLevelStandard);
  if (!ok || (interval > 0 && created)) LOG(LS_INFO) << Tag() << "loadStats " << interval << " return " << ok;
  return ok;
}

MemberStats* JanusPluginHandler::GetLocalStats() { return stats_ ? stats_->FindStats("") : nullptr; }

void JanusPluginHandler::OnStats(const char*, const MemberStats* stats) {
  IVideoMgr::current()->UpdateStats(GetStreamName(false).c_str(), stats);
}

}  // namespace tovel_rtc
