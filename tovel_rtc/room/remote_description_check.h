// The check every session description from the gateway passes before the peer connection
// sees it. The media engine trusts the shape of what it is given (one section per mid, the
// kinds it knows); a description that breaks that is refused here with a reason.
#ifndef TOVEL_RTC_ROOM_REMOTE_DESCRIPTION_CHECK_H_
#define TOVEL_RTC_ROOM_REMOTE_DESCRIPTION_CHECK_H_

#include <string>

namespace tovel_rtc {

// What one handler takes from the gateway.
struct RemoteDescriptionRules {
  // Directions of audio and video sections, as the gateway writes them.
  enum Direction { kSendRecv = 1, kSendOnly = 2, kRecvOnly = 4, kInactive = 8 };
  // Media kinds.
  enum Kind { kAudio = 1, kVideo = 2, kApplication = 4 };

  bool offers = true;   // an "offer" may come
  bool answers = true;  // an "answer" may come
  unsigned kinds = kAudio | kVideo | kApplication;
  unsigned directions = kSendRecv | kSendOnly | kRecvOnly | kInactive;

  // Bounds far above what a room of the gateway needs.
  static constexpr size_t kMaxBytes = 256 * 1024;
  static constexpr size_t kMaxSections = 64;
  static constexpr size_t kMaxLinesPerSection = 512;
  static constexpr size_t kMaxLineBytes = 4096;
  static constexpr size_t kMaxMidBytes = 32;
};

// Rules of a handle that receives media (a feed listener): it takes offers of media the
// gateway sends.
RemoteDescriptionRules ReceivingRules();
// Rules of a connection that makes the offer (the publisher, a media-server connection): it
// takes answers to it.
RemoteDescriptionRules OffererRules();

// True when `type` and `sdp` keep to `rules`; otherwise false with the reason in `*reason`.
bool CheckRemoteDescription(const std::string& type, const std::string& sdp, const RemoteDescriptionRules& rules,
                            std::string* reason);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_ROOM_REMOTE_DESCRIPTION_CHECK_H_
