#ifndef WEBRTC_BASE_WINPING_H_
#define WEBRTC_BASE_WINPING_H_

#include <netinet/in.h>
#include <stdint.h>

namespace rtc {

// One ICMP echo request at a time, answered or timed out. An ICMP datagram socket when the
// system lets this user have one (net.ipv4.ping_group_range), else a raw socket (root).
class WinPing {
 public:
  enum PingResult { PING_FAIL, PING_INVALID_PARAMS, PING_TOO_LARGE, PING_TIMEOUT, PING_SUCCESS };

  WinPing();
  ~WinPing();
  WinPing(const WinPing&) = delete;
  WinPing& operator=(const WinPing&) = delete;

  // False when neither kind of socket could be opened.
  bool IsValid() const { return fd_ >= 0; }

  // Sends `data_size` bytes of echo data with the given time to live (and the don't-fragment
  // flag unless `allow_fragments`), and waits up to `timeout_millis` for the matching reply.
  PingResult Ping(const in_addr& ip, uint32_t data_size, uint32_t timeout_millis, uint8_t ttl,
                  bool allow_fragments);

 private:
  int fd_ = -1;
  bool raw_ = false;       // a raw socket sees every ICMP packet, its own requests on loopback too
  uint16_t id_ = 0;        // the echo identifier (a datagram socket's is its port, set by the kernel)
  uint16_t sequence_ = 0;
};

}  // namespace rtc

#endif  // WEBRTC_BASE_WINPING_H_
