#ifndef WEBRTC_API_JSEPSESSIONDESCRIPTION_H_
#define WEBRTC_API_JSEPSESSIONDESCRIPTION_H_

// The SDP reader shared by the peer connections.

#include <string>
#include <vector>

#include "webrtc/api/jsep.h"

namespace webrtc {

// One part of an SDP text: [0] the session part, then one per m-line.
struct SdpSection {
  std::string media;     // "audio", "video", "application"
  int port = 0;
  std::string protocol;
  std::string mid;
  std::vector<std::string> lines;  // without line ends
};

struct ParsedCandidate {
  int component = 0;
  std::string transport;
  std::string address;
  int port = 0;
  std::string type;
};

bool ParseSdpText(const std::string& sdp, std::vector<SdpSection>* sections, std::string* session_id,
                  std::string* session_version, SdpParseError* error);
bool ParseCandidateText(const std::string& text, std::string* normalized, ParsedCandidate* parsed,
                        SdpParseError* error);

}  // namespace webrtc

#endif  // WEBRTC_API_JSEPSESSIONDESCRIPTION_H_
