/*
 * Decides whether a session description from a server may go on to the peer connection, and gives
 * a reason when it may not. CheckRemoteDescription first reads the whole text line by line into
 * one record per section, giving up as soon as a size limit is passed, and only then judges the
 * sections against the rules and against each other. The two rule builders narrow the default
 * rules to one side of the offer and answer exchange. No state is kept between calls.
 */
#include "tovel_rtc/room/remote_description_check.h"

#include <set>
#include <vector>

namespace tovel_rtc {

namespace {

using Rules = RemoteDescriptionRules;

// Returns false whatever it is given, so that a check can store its reason and leave in one
// statement. A null reason pointer is allowed.
bool Fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

// Zero stands for an unknown kind, which the check refuses whatever the rules allow.
unsigned KindOf(const std::string& media) {
  if (media == "audio") return Rules::kAudio;
  if (media == "video") return Rules::kVideo;
  if (media == "application") return Rules::kApplication;
  return 0;
}

unsigned DirectionOf(const std::string& attribute) {
  if (attribute == "sendrecv") return Rules::kSendRecv;
  if (attribute == "sendonly") return Rules::kSendOnly;
  if (attribute == "recvonly") return Rules::kRecvOnly;
  if (attribute == "inactive") return Rules::kInactive;
  return 0;
}

// Printable text without blanks: a mid is written into the header of every packet.
bool IsToken(const std::string& s) {
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// A text shown in a reason, cut short.
std::string Shown(const std::string& s) { return s.size() > 40 ? s.substr(0, 40) + "..." : s; }

struct Section {
  std::string media;
  std::vector<std::string> mids;
  unsigned direction = 0;  // last direction attribute
  int directions = 0;      // how many there were
  size_t lines = 0;
};

}  // namespace

RemoteDescriptionRules ReceivingRules() {
  Rules r;
  // The directions below make the mask 2 | 1 | 8 = 11. A recvonly section has 4, and 4 & 11 is 0,
  // so it is refused.
  r.answers = false;
  r.directions = Rules::kSendOnly | Rules::kSendRecv | Rules::kInactive;
  return r;
}

RemoteDescriptionRules OffererRules() {
  Rules r;
  r.offers = false;
  return r;
}

bool CheckRemoteDescription(const std::string& type, const std::string& sdp, const RemoteDescriptionRules& rules,
                            std::string* reason) {
  // A pranswer is treated as an answer from here on, so rules.answers governs both.
  const bool offer = type == "offer";
  if (!offer && type != "answer" && type != "pranswer") return Fail(reason, "unknown type \"" + Shown(type) + "\"");
  if (offer ? !rules.offers : !rules.answers) return Fail(reason, "an " + type + " is not expected here");
  if (sdp.size() > Rules::kMaxBytes) return Fail(reason, std::to_string(sdp.size()) + " bytes of description");

  std::vector<Section> sections(1);  // [0]: the session part
  std::vector<std::vector<std::string>> bundles;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() > Rules::kMaxLineBytes) return Fail(reason, "a line of " + std::to_string(line.size()) + " bytes");
    if (line.size() < 2 || line[1] != '=') return Fail(reason, "not a description line: " + Shown(line));
    const std::string value = line.substr(2);
    if (line[0] == 'm') {
      // The vector also holds the session part: with 64 media sections stored its size is 65, so
      // the 65th m= line is refused.
      if (sections.size() > Rules::kMaxSections) return Fail(reason, "more than " + std::to_string(Rules::kMaxSections) + " media sections");
      Section s;
      s.media = value.substr(0, value.find(' '));
      sections.push_back(s);
    }
    Section& current = sections.back();
    if (++current.lines > Rules::kMaxLinesPerSection)
      return Fail(reason, "more than " + std::to_string(Rules::kMaxLinesPerSection) + " lines in section " +
                              std::to_string(sections.size() - 1));
    if (line[0] != 'a') continue;
    if (value.compare(0, 4, "mid:") == 0) {
      current.mids.push_back(value.substr(4));
    } else if (value.compare(0, 13, "group:BUNDLE ") == 0 || value == "group:BUNDLE") {
      std::vector<std::string> group;
      // Index 12 is just past "BUNDLE". For "group:BUNDLE 0 1" the blank found there gives an
      // empty piece, which is skipped, and the group becomes "0" and "1".
      size_t at = 12;
      while (at < value.size()) {
        size_t next = value.find(' ', at);
        if (next == std::string::npos) next = value.size();
        if (next > at) group.push_back(value.substr(at, next - at));
        at = next + 1;
      }
      bundles.push_back(group);
    } else if (unsigned d = DirectionOf(value)) {
      current.direction = d;
      ++current.directions;
    }
  }
  if (sections.size() < 2) return Fail(reason, "no media section");

  std::set<std::string> mids;
  // Entry 0 is the session part and has no media line, so the judging starts at 1.
  for (size_t i = 1; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::string where = "section " + std::to_string(i - 1) + " (" + Shown(s.media) + ")";
    unsigned kind = KindOf(s.media);
    if (!kind || !(rules.kinds & kind)) return Fail(reason, where + ": media kind not taken here");
    if (s.mids.size() != 1) return Fail(reason, where + ": " + std::to_string(s.mids.size()) + " mids, one needed");
    const std::string& mid = s.mids[0];
    if (mid.empty() || mid.size() > Rules::kMaxMidBytes || !IsToken(mid))
      return Fail(reason, where + ": unusable mid \"" + Shown(mid) + "\"");
    if (!mids.insert(mid).second) return Fail(reason, where + ": mid \"" + mid + "\" repeated");
    if (s.directions > 1) return Fail(reason, where + ": more than one direction");
    // A section without a direction attribute has 0 here and passes; application sections are not
    // held to the direction rule.
    if (kind != Rules::kApplication && s.direction && !(rules.directions & s.direction))
      return Fail(reason, where + ": direction not taken here");
  }
  // A bundle line in the session part comes before the sections it names, so it can be compared
  // only now that the mids are collected.
  for (const std::vector<std::string>& group : bundles)
    for (const std::string& mid : group)
      if (!mids.count(mid)) return Fail(reason, "bundle names mid \"" + Shown(mid) + "\" of no section");
  return true;
}

}  // namespace tovel_rtc
