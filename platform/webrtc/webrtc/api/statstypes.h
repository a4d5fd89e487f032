#ifndef WEBRTC_API_STATSTYPES_H_
#define WEBRTC_API_STATSTYPES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {

// One statistics report: a type, an id, a time stamp and named values.
//
// The peer connection produces, per statistics request:
//  - one "ssrc" report per sent stream, id "ssrc_<ssrc>_send", with
//    "ssrc", "mediaType" ("audio"/"video"), "googTrackId" (the local track
//    id), "bytesSent", "packetsSent", "googRtt" (ms, when the far side has
//    reported it) and, for audio, "audioInputLevel" (0..32767);
//  - one "ssrc" report per received stream, id "ssrc_<ssrc>_recv", with
//    "ssrc", "mediaType", "googTrackId" (the remote track id),
//    "bytesReceived", "packetsReceived", "packetsLost" and, for audio,
//    "audioOutputLevel" (0..32767);
//  - "googCandidatePair" reports, id "Conn-<n>", with
//    "googActiveConnection" (true for the pair in use),
//    "googLocalAddress"/"googRemoteAddress" ("ip:port"),
//    "googLocalCandidateType"/"googRemoteCandidateType" ("local", "stun",
//    "prflx", "relay"), "googRtt", "packetsSent", "bytesSent",
//    "bytesReceived".
class StatsReport {
 public:
  enum StatsType {
    kStatsReportTypeSession,
    kStatsReportTypeTransport,
    kStatsReportTypeComponent,
    kStatsReportTypeCandidatePair,
    kStatsReportTypeBwe,
    kStatsReportTypeSsrc,
    kStatsReportTypeRemoteSsrc,
    kStatsReportTypeTrack,
    kStatsReportTypeIceLocalCandidate,
    kStatsReportTypeIceRemoteCandidate,
    kStatsReportTypeCertificate,
    kStatsReportTypeDataChannel,
  };

  enum StatsValueName {
    kStatsValueNameActiveConnection,
    kStatsValueNameAudioInputLevel,
    kStatsValueNameAudioOutputLevel,
    kStatsValueNameBytesReceived,
    kStatsValueNameBytesSent,
    kStatsValueNameLocalAddress,
    kStatsValueNameLocalCandidateType,
    kStatsValueNameMediaType,
    kStatsValueNamePacketsLost,
    kStatsValueNamePacketsReceived,
    kStatsValueNamePacketsSent,
    kStatsValueNameRemoteAddress,
    kStatsValueNameRemoteCandidateType,
    kStatsValueNameRtt,
    kStatsValueNameSsrc,
    kStatsValueNameTrackId,
    kStatsValueNameTransportId,
    kStatsValueNameFrameWidthReceived,
    kStatsValueNameFrameHeightReceived,
    kStatsValueNameFramesDecoded,
    kStatsValueNameFramesEncoded,
  };

  // Report ids carry their text form ("ssrc_1234_send").
  class Id {
   public:
    Id(StatsType type, const std::string& text) : type_(type), text_(text) {}
    StatsType type() const { return type_; }
    std::string ToString() const { return text_; }
    bool Equals(const Id& other) const { return type_ == other.type_ && text_ == other.text_; }

   private:
    StatsType type_;
    std::string text_;
  };

  struct Value {
    enum Type { kInt, kInt64, kFloat, kString, kStaticString, kBool, kId };

    Value(StatsValueName n, int64_t v) : name(n), type_(kInt64), int_(v) {}
    Value(StatsValueName n, int v) : name(n), type_(kInt), int_(v) {}
    Value(StatsValueName n, float v) : name(n), type_(kFloat), float_(v) {}
    Value(StatsValueName n, bool v) : name(n), type_(kBool), bool_(v) {}
    Value(StatsValueName n, const std::string& v) : name(n), type_(kString), string_(v) {}

    Type type() const { return type_; }
    int int_val() const { return static_cast<int>(int_); }
    int64_t int64_val() const { return int_; }
    float float_val() const { return float_; }
    bool bool_val() const { return bool_; }
    const std::string& string_val() const { return string_; }
    const char* static_string_val() const { return string_.c_str(); }
    // The WebRTC statistics name ("bytesSent").
    const char* display_name() const;
    // Numbers in decimal, booleans "true"/"false", texts as they are.
    std::string ToString() const;

    const StatsValueName name;

   private:
    Type type_;
    int64_t int_ = 0;
    float float_ = 0;
    bool bool_ = false;
    std::string string_;
  };

  typedef std::shared_ptr<Value> ValuePtr;
  typedef std::map<StatsValueName, ValuePtr> Values;

  StatsReport(StatsType type, const std::string& id_text) : id_(type, id_text) {}

  const Id& id() const { return id_; }
  StatsType type() const { return id_.type(); }
  // "ssrc", "googCandidatePair", ...
  const char* TypeToString() const;
  // Milliseconds since the Unix epoch.
  double timestamp() const { return timestamp_; }
  void set_timestamp(double t) { timestamp_ = t; }

  const Values& values() const { return values_; }
  const Value* FindValue(StatsValueName name) const;

  void AddInt64(StatsValueName name, int64_t value);
  void AddInt(StatsValueName name, int value);
  void AddFloat(StatsValueName name, float value);
  void AddBoolean(StatsValueName name, bool value);
  void AddString(StatsValueName name, const std::string& value);

 private:
  Id id_;
  double timestamp_ = 0;
  Values values_;
};

typedef std::vector<const StatsReport*> StatsReports;

}  // namespace webrtc

#endif  // WEBRTC_API_STATSTYPES_H_
