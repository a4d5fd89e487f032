/*
 * Stores the named values of a statistics report and turns report types, value names and values
 * into text. The Add methods each put a freshly built Value into the map values_, keyed by name,
 * and FindValue reads from that same map. A Value remembers which type it was built with, and
 * ToString uses that to pick the member to print. Nothing here locks, so filling and reading a
 * report from different threads needs outside ordering.
 */
#include "webrtc/api/statstypes.h"

#include <sstream>

namespace webrtc {

const char* StatsReport::Value::display_name() const {
  switch (name) {
    case kStatsValueNameActiveConnection: return "googActiveConnection";
    case kStatsValueNameAudioInputLevel: return "audioInputLevel";
    case kStatsValueNameAudioOutputLevel: return "audioOutputLevel";
    case kStatsValueNameBytesReceived: return "bytesReceived";
    case kStatsValueNameBytesSent: return "bytesSent";
    case kStatsValueNameLocalAddress: return "googLocalAddress";
    case kStatsValueNameLocalCandidateType: return "googLocalCandidateType";
    case kStatsValueNameMediaType: return "mediaType";
    case kStatsValueNamePacketsLost: return "packetsLost";
    case kStatsValueNamePacketsReceived: return "packetsReceived";
    case kStatsValueNamePacketsSent: return "packetsSent";
    case kStatsValueNameRemoteAddress: return "googRemoteAddress";
    case kStatsValueNameRemoteCandidateType: return "googRemoteCandidateType";
    case kStatsValueNameRtt: return "googRtt";
    case kStatsValueNameSsrc: return "ssrc";
    case kStatsValueNameTrackId: return "googTrackId";
    case kStatsValueNameTransportId: return "transportId";
    case kStatsValueNameFrameWidthReceived: return "googFrameWidthReceived";
    case kStatsValueNameFrameHeightReceived: return "googFrameHeightReceived";
    case kStatsValueNameFramesDecoded: return "framesDecoded";
    case kStatsValueNameFramesEncoded: return "framesEncoded";
  }
  // Reached only when no case matches; with no default label, compilers can warn about an
  // enumerator that lacks a case.
  return "unknown";
}

std::string StatsReport::Value::ToString() const {
  std::ostringstream os;
  switch (type_) {
    case kInt:
    // Both integer widths are stored in int_, so one branch prints either.
    case kInt64:
      os << int_;
      break;
    case kFloat:
      // Default stream precision keeps six significant digits: 1234567.0f comes out as
      // 1.23457e+06.
      os << float_;
      break;
    case kBool:
      os << (bool_ ? "true" : "false");
      break;
    // Strings land here, as would kStaticString and kId, for which no constructor exists.
    default:
      os << string_;
      break;
  }
  return os.str();
}

const char* StatsReport::TypeToString() const {
  switch (type()) {
    case kStatsReportTypeSession: return "googLibjingleSession";
    case kStatsReportTypeTransport: return "googTransport";
    case kStatsReportTypeComponent: return "googComponent";
    case kStatsReportTypeCandidatePair: return "googCandidatePair";
    case kStatsReportTypeBwe: return "VideoBwe";
    case kStatsReportTypeSsrc: return "ssrc";
    case kStatsReportTypeRemoteSsrc: return "remoteSsrc";
    case kStatsReportTypeTrack: return "googTrack";
    case kStatsReportTypeIceLocalCandidate: return "localcandidate";
    case kStatsReportTypeIceRemoteCandidate: return "remotecandidate";
    case kStatsReportTypeCertificate: return "googCertificate";
    case kStatsReportTypeDataChannel: return "datachannel";
  }
  return "unknown";
}

const StatsReport::Value* StatsReport::FindValue(StatsValueName name) const {
  // Uses find, since operator[] would insert a null entry for an absent name. The report keeps
  // ownership of the result, and adding the same name again replaces that Value.
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : it->second.get();
}

// The argument's static type selects the Value constructor and thereby type_. A repeated name
// overwrites the earlier entry.
void StatsReport::AddInt64(StatsValueName name, int64_t value) { values_[name] = std::make_shared<Value>(name, value); }
void StatsReport::AddInt(StatsValueName name, int value) { values_[name] = std::make_shared<Value>(name, value); }
void StatsReport::AddFloat(StatsValueName name, float value) { values_[name] = std::make_shared<Value>(name, value); }
void StatsReport::AddBoolean(StatsValueName name, bool value) { values_[name] = std::make_shared<Value>(name, value); }
void StatsReport::AddString(StatsValueName name, const std::string& value) {
  values_[name] = std::make_shared<Value>(name, value);
}

}  // namespace webrtc
