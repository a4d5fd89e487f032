#ifndef WEBRTC_API_JSEP_H_
#define WEBRTC_API_JSEP_H_

#include <string>
#include <vector>

#include "webrtc/base/refcount.h"

namespace webrtc {

// Where and why a session description or candidate could not be parsed.
struct SdpParseError {
  std::string line;         // the offending line
  std::string description;  // what is wrong with it
};

// One ICE candidate of one m-line.
class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() {}
  // The media id ("a=mid") of the m-line, may be empty.
  virtual std::string sdp_mid() const = 0;
  // Index of the m-line in the session description.
  virtual int sdp_mline_index() const = 0;
  // The "candidate:..." attribute text, without "a=" and line end.
  virtual bool ToString(std::string* out) const = 0;
};

// Parses "candidate:..." (an "a=" prefix is accepted). Null, with `error`
// filled when given, when the text is not a candidate.
IceCandidateInterface* CreateIceCandidate(const std::string& sdp_mid, int sdp_mline_index, const std::string& sdp,
                                          SdpParseError* error);

// The candidates of one m-line.
class IceCandidateCollection {
 public:
  virtual ~IceCandidateCollection() {}
  virtual size_t count() const = 0;
  virtual const IceCandidateInterface* at(size_t index) const = 0;
};

// An SDP offer, provisional answer or answer.
class SessionDescriptionInterface {
 public:
  static const char kOffer[];     // "offer"
  static const char kPrAnswer[];  // "pranswer"
  static const char kAnswer[];    // "answer"

  virtual ~SessionDescriptionInterface() {}
  virtual std::string session_id() const = 0;
  virtual std::string session_version() const = 0;
  virtual std::string type() const = 0;
  virtual size_t number_of_mediasections() const = 0;
  // Adds a candidate to its m-line (the SDP text then carries it).
  virtual bool AddCandidate(const IceCandidateInterface* candidate) = 0;
  virtual const IceCandidateCollection* candidates(size_t mediasection_index) const = 0;
  // The SDP text, lines ending in CRLF.
  virtual bool ToString(std::string* out) const = 0;
};

// Parses an SDP text of the given type ("offer", "pranswer", "answer"). Null,
// with `error` filled when given, when the type is unknown or the text is not a
// well-formed session description.
SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp,
                                                      SdpParseError* error);
SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp);

// Result of CreateOffer/CreateAnswer, on the signalling thread. OnSuccess
// hands over the description (the observer owns it).
class CreateSessionDescriptionObserver : public rtc::RefCountInterface {
 public:
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(const std::string& error) = 0;

 protected:
  ~CreateSessionDescriptionObserver() override {}
};

// Result of SetLocalDescription/SetRemoteDescription, on the signalling thread.
class SetSessionDescriptionObserver : public rtc::RefCountInterface {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(const std::string& error) = 0;

 protected:
  ~SetSessionDescriptionObserver() override {}
};

}  // namespace webrtc

#endif  // WEBRTC_API_JSEP_H_
