// Parsing and printing of session descriptions and ICE candidates. The
// parsers are strict: text from the far side that is not a well-formed
// description or candidate is refused with the line and the reason.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "webrtc/api/jsep.h"
#include "webrtc/api/jsepsessiondescription.h"
#include "webrtc/base/logging.h"

namespace webrtc {

// The type text is compared with these exactly, so "Offer" with a capital is refused by
// CreateSessionDescription.
const char SessionDescriptionInterface::kOffer[] = "offer";
const char SessionDescriptionInterface::kPrAnswer[] = "pranswer";
const char SessionDescriptionInterface::kAnswer[] = "answer";

namespace {

// True for 1 to 20 decimal digits whose value is at most `max`. Checking the characters first
// matters because strtoull alone accepts leading spaces and signs and stops quietly at a letter.
// Twenty digits can exceed 64 bits, but strtoull then returns the largest value, which is still
// above the limits used here.
bool IsNumber(const std::string& s, uint64_t max) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return strtoull(s.c_str(), nullptr, 10) <= max;
}

// Empty pieces are dropped, so "a  b " split at spaces gives just "a" and "b". Doubled spaces
// therefore do not shift the field numbers the parsers rely on.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The constant false lets a parser record the reason and leave in one return statement. A null
// `error` just drops the details.
bool Fail(SdpParseError* error, const std::string& line, const std::string& why) {
  if (error) {
    error->line = line;
    error->description = why;
  }
  return false;
}

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative values other than EOF, which a
  // signed char gives for bytes from 0x80.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Checks the fixed fields in order and stops at the first bad one. `normalized` and `parsed` may
// each be null, and both are written only after every check has passed, so a refused text leaves
// them as they were. Fields after the eighth are not examined but stay in `normalized`.
bool ParseCandidateText(const std::string& text_in, std::string* normalized, ParsedCandidate* parsed,
                        SdpParseError* error) {
  std::string text = text_in;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The prefix goes because AddCandidate puts "a=" back when it writes the SDP line. compare is
  // fine on text shorter than two characters; it simply does not match.
  if (text.compare(0, 2, "a=") == 0) text = text.substr(2);
  if (text.compare(0, 10, "candidate:") != 0) return Fail(error, text_in, "Expect line: candidate:<candidate-str>");
  // A CR or LF inside the text would split into extra lines once it is printed in a description.
  // Tabs are refused here too, although ParseSdpText accepts them in other lines.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return Fail(error, text_in, "Invalid character in candidate");
  // For "candidate:7 1 UDP 99 h 5000 typ host" this gives exactly eight fields: f[0] is "7", f[1]
  // is "1", f[2] is "UDP", f[5] is "5000" and f[7] is "host".
  std::vector<std::string> f = Split(text.substr(10), ' ');
  if (f.size() < 8) return Fail(error, text_in, "Expect at least 8 fields");
  if (f[0].empty() || f[0].size() > 32) return Fail(error, text_in, "Invalid foundation");
  if (!IsNumber(f[1], 256) || f[1] == "0") return Fail(error, text_in, "Invalid component");
  // Case is ignored for the transport only; "typ" and the candidate type must be lower case. The
  // normalized text keeps the sender's spelling, while `parsed` gets the lower-case form.
  const std::string transport = Lower(f[2]);
  if (transport != "udp" && transport != "tcp") return Fail(error, text_in, "Unsupported transport type");
  if (!IsNumber(f[3], 0xFFFFFFFFull)) return Fail(error, text_in, "Invalid priority");
  // Only the length is checked, so the field may hold a host name as well as a numeric address.
  if (f[4].empty() || f[4].size() > 255) return Fail(error, text_in, "Invalid address");
  if (!IsNumber(f[5], 65535)) return Fail(error, text_in, "Invalid port");
  if (f[6] != "typ") return Fail(error, text_in, "Expect typ");
  const std::string& type = f[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
    return Fail(error, text_in, "Unsupported candidate type");
  if (parsed) {
    // atoi cannot overflow here, since IsNumber has already limited the component to 256 and the
    // port to 65535.
    parsed->component = atoi(f[1].c_str());
    parsed->transport = transport;
    parsed->address = f[4];
    parsed->port = atoi(f[5].c_str());
    parsed->type = type;
  }
  if (normalized) *normalized = text;
  return true;
}

// Works in two passes: cut the text into lines, then sort the lines into sections, each m= line
// opening a new one. `sections` is written only on success, but the id and version are written as
// soon as the o= line is read, so callers must ignore them after a failure.
bool ParseSdpText(const std::string& sdp, std::vector<SdpSection>* sections, std::string* session_id,
                  std::string* session_version, SdpParseError* error) {
  if (sdp.empty()) return Fail(error, "", "Empty session description");
  std::vector<std::string> lines;
  {
    std::string cur;
    for (char c : sdp) {
      if (c == '\n') {
        // Both CRLF and bare LF are accepted as line ends; ToString later prints CRLF for either.
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // A last line without a line end still counts.
    if (!cur.empty()) lines.push_back(cur);
  }
  bool have_o = false, have_s = false;
  // out.back() is the section being read throughout the loop. Lines before the first m= line land
  // in out[0].
  std::vector<SdpSection> out(1);  // [0] = session part
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Blank lines are not stored, so they are missing when the description is printed again.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return Fail(error, line, "Invalid SDP line");
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Fail(error, line, "Invalid character");
    if (i == 0 && line != "v=0") return Fail(error, line, "Expect line: v=0");
    const std::string value = line.substr(2);
    switch (line[0]) {
      case 'o': {
        std::vector<std::string> f = Split(value, ' ');
        if (f.size() != 6) return Fail(error, line, "Expect 6 fields in o= line");
        // The second and third of the six o= fields are the session id and version. They stay
        // text, so long numbers lose nothing.
        if (session_id) *session_id = f[1];
        if (session_version) *session_version = f[2];
        have_o = true;
        break;
      }
      case 's':
        have_s = true;
        break;
      case 'm': {
        std::vector<std::string> f = Split(value, ' ');
        if (f.size() < 4) return Fail(error, line, "Expect at least 4 fields in m= line");
        // The port may carry a count: "5000/2" gives "5000". Without a slash find returns npos and
        // substr takes the whole field.
        const std::string port = f[1].substr(0, f[1].find('/'));
        if (!IsNumber(port, 65535)) return Fail(error, line, "Invalid port in m= line");
        SdpSection section;
        section.media = f[0];
        section.port = atoi(port.c_str());
        section.protocol = f[2];
        // Pushing before the line is stored below makes the m= line the first line of its own
        // section.
        out.push_back(section);
        break;
      }
      case 'a':
        if (value.compare(0, 4, "mid:") == 0) out.back().mid = value.substr(4);
        if (value.compare(0, 10, "candidate:") == 0) {
          // With only out[0] present no m= line has been seen, so the candidate has no m-line to
          // belong to.
          if (out.size() == 1) return Fail(error, line, "Candidate outside a media section");
          // Called for its checks alone; the candidate is kept as an ordinary line of the section.
          if (!ParseCandidateText(value, nullptr, nullptr, error)) return false;
        }
        break;
      default:
        break;
    }
    // Each accepted line is kept word for word, including kinds the switch does not interpret, so
    // ToString can reproduce them.
    out.back().lines.push_back(line);
  }
  if (!have_o) return Fail(error, "", "Missing o= line");
  if (!have_s) return Fail(error, "", "Missing s= line");
  // The session part is always there, so fewer than two entries means no m= line was found.
  if (out.size() < 2) return Fail(error, "", "No media section");
  if (sections) *sections = out;
  return true;
}

// ---------------------------------------------------------------------------

class JsepIceCandidate : public IceCandidateInterface {
 public:
  JsepIceCandidate(const std::string& mid, int index, const std::string& text)
      : mid_(mid), index_(index), text_(text) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  bool ToString(std::string* out) const override {
    if (!out) return false;
    *out = text_;
    return true;
  }

 private:
  std::string mid_;
  int index_;
  std::string text_;
};

// Either a non-negative index or a mid is enough here; whether it matches an m-line is settled
// later by AddCandidate. The caller owns the result.
IceCandidateInterface* CreateIceCandidate(const std::string& sdp_mid, int sdp_mline_index, const std::string& sdp,
                                          SdpParseError* error) {
  std::string text;
  if (sdp_mline_index < 0 && sdp_mid.empty()) {
    Fail(error, sdp, "Missing m-line index and mid");
    return nullptr;
  }
  if (!ParseCandidateText(sdp, &text, nullptr, error)) return nullptr;
  return new JsepIceCandidate(sdp_mid, sdp_mline_index, text);
}

namespace {

class CandidateCollection : public IceCandidateCollection {
 public:
  size_t count() const override { return items.size(); }
  const IceCandidateInterface* at(size_t index) const override {
    // An index past the end gives null. The collection keeps ownership of what it returns.
    return index < items.size() ? items[index].get() : nullptr;
  }
  std::vector<std::unique_ptr<IceCandidateInterface>> items;
};

class JsepSessionDescription : public SessionDescriptionInterface {
 public:
  JsepSessionDescription(const std::string& type, std::vector<SdpSection> sections, const std::string& id,
                         const std::string& version)
      : type_(type), sections_(std::move(sections)), id_(id), version_(version) {
    // One collection per m-line, none for the session part, so collections_[n] belongs to
    // sections_[n + 1]. The vector is not resized afterwards, which keeps pointers returned by
    // candidates() valid for the life of the description.
    collections_.resize(sections_.size() > 0 ? sections_.size() - 1 : 0);
  }
  std::string session_id() const override { return id_; }
  std::string session_version() const override { return version_; }
  std::string type() const override { return type_; }
  size_t number_of_mediasections() const override { return collections_.size(); }

  // Stores a copy, so the caller keeps ownership of `candidate`. A usable index wins and the mid
  // is then not compared; only a negative or too large index falls back to the mid.
  bool AddCandidate(const IceCandidateInterface* candidate) override {
    if (!candidate) return false;
    int index = candidate->sdp_mline_index();
    if (index < 0 || static_cast<size_t>(index) >= collections_.size()) {
      index = -1;
      // Starts at 1 to skip the session part, and subtracts 1 to get a collection index: a match
      // in sections_[2] gives index 1. An empty mid matches nothing, or it would pick sections
      // that have no mid.
      for (size_t i = 1; i < sections_.size(); ++i)
        if (!candidate->sdp_mid().empty() && sections_[i].mid == candidate->sdp_mid()) index = static_cast<int>(i - 1);
      if (index < 0) return false;
    }
    std::string text;
    candidate->ToString(&text);
    // The copy takes the section's own mid and the resolved index, so both agree even if the
    // candidate came with just one of them.
    collections_[index].items.emplace_back(new JsepIceCandidate(sections_[index + 1].mid, index, text));
    // Also added to the section's lines, because ToString prints only those and does not look at
    // collections_.
    sections_[index + 1].lines.push_back("a=" + text);
    return true;
  }

  const IceCandidateCollection* candidates(size_t index) const override {
    return index < collections_.size() ? &collections_[index] : nullptr;
  }

  bool ToString(std::string* out) const override {
    if (!out) return false;
    std::string text;
    for (const SdpSection& s : sections_)
      for (const std::string& line : s.lines) text += line + "\r\n";
    *out = text;
    return true;
  }

 private:
  std::string type_;
  std::vector<SdpSection> sections_;
  std::vector<CandidateCollection> collections_;
  std::string id_;
  std::string version_;
};

}  // namespace

// The type is checked before any parsing, and for a bad type the error's line holds the type text.
// The caller owns the returned object.
SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp,
                                                      SdpParseError* error) {
  if (type != SessionDescriptionInterface::kOffer && type != SessionDescriptionInterface::kPrAnswer &&
      type != SessionDescriptionInterface::kAnswer) {
    Fail(error, type, "Unknown session description type");
    return nullptr;
  }
  std::vector<SdpSection> sections;
  std::string id, version;
  if (!ParseSdpText(sdp, &sections, &id, &version, error)) return nullptr;
  return new JsepSessionDescription(type, std::move(sections), id, version);
}

SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp) {
  // A local error is passed so that the reason reaches the log, since this form gives the caller
  // only a null.
  SdpParseError error;
  SessionDescriptionInterface* desc = CreateSessionDescription(type, sdp, &error);
  if (!desc) LOG(LS_WARNING) << "unparsable session description: " << error.description << " (" << error.line << ")";
  return desc;
}

}  // namespace webrtc
