/*
 * Builds an ICMP echo request by hand, sends it and blocks the caller until the matching reply or
 * the deadline. The constructor settles the socket kind once; raw_ then decides how Ping() parses
 * what it receives. Each request takes a new sequence number, which is how a late answer to an
 * earlier call is told apart.
 */
#include "webrtc/base/winping.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "webrtc/base/logging.h"

namespace rtc {

namespace {

const uint32_t kMaxData = 65500;  // what fits an IPv4 packet with its headers

// Ones' complement sum of big-endian 16-bit words, with carries folded back in. The bytes 12 34 56
// (hex) give 1234 + 5600 = 6834, inverted 97CB. At the largest packet the 32-bit sum stays below
// 2^31, so folding can wait until the end.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

WinPing::WinPing() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ < 0) {
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw_ = fd_ >= 0;
  }
  if (fd_ < 0) LOG(LS_WARNING) << "no ICMP socket for this user: " << strerror(errno);
  id_ = static_cast<uint16_t>(getpid());
}

WinPing::~WinPing() {
  if (fd_ >= 0) close(fd_);
}

WinPing::PingResult WinPing::Ping(const in_addr& ip, uint32_t data_size, uint32_t timeout_millis, uint8_t ttl,
                                  bool allow_fragments) {
  if (data_size == 0 || timeout_millis == 0 || ttl == 0 || ip.s_addr == htonl(INADDR_ANY)) return PING_INVALID_PARAMS;
  if (data_size > kMaxData) return PING_TOO_LARGE;
  if (fd_ < 0) return PING_FAIL;
  int ttl_value = ttl;
  // With IP_PMTUDISC_DO an oversized packet is refused by sendto() with EMSGSIZE, which is
  // reported below as PING_TOO_LARGE.
  int pmtu = allow_fragments ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO;
  if (setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl_value, sizeof(ttl_value)) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0)
    return PING_FAIL;

  const uint16_t sequence = ++sequence_;
  std::vector<uint8_t> packet(sizeof(icmphdr) + data_size);
  icmphdr* hdr = reinterpret_cast<icmphdr*>(packet.data());
  hdr->type = ICMP_ECHO;
  hdr->un.echo.id = htons(id_);
  hdr->un.echo.sequence = htons(sequence);
  for (uint32_t i = 0; i < data_size; ++i) packet[sizeof(icmphdr) + i] = static_cast<uint8_t>('a' + i % 23);
  // The sum must be taken last and while the checksum field is still zero, as the vector left it.
  // Checksum() returns a host-order value, hence htons().
  hdr->checksum = htons(Checksum(packet.data(), packet.size()));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = ip;
  if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
    return errno == EMSGSIZE ? PING_TOO_LARGE : PING_FAIL;

  // The deadline is fixed once, so ignored packets and interrupted polls use up the same budget:
  // with a 500 ms timeout and a foreign packet after 200 ms, the next poll waits at most 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_millis);
  std::vector<uint8_t> reply(sizeof(iphdr) + 60 + sizeof(icmphdr) + data_size);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return PING_TIMEOUT;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return PING_FAIL;
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) continue;
    size_t offset = 0;
    if (raw_) {
      // A raw socket hands over the IP header too.
      if (static_cast<size_t>(got) < sizeof(iphdr)) continue;
      // ihl counts 32-bit words, so 5 means a 20-byte header; options make it longer, and the ICMP
      // header has to be looked for behind them.
      offset = static_cast<size_t>(reinterpret_cast<const iphdr*>(reply.data())->ihl) * 4;
    }
    if (static_cast<size_t>(got) < offset + sizeof(icmphdr) || from.sin_addr.s_addr != ip.s_addr) continue;
    const icmphdr* answer = reinterpret_cast<const icmphdr*>(reply.data() + offset);
    // Only the echo reply to this request: not our own request seen on loopback, not an older
    // reply; a datagram socket's identifier is its port, which the kernel matches for us.
    if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence) continue;
    if (raw_ && ntohs(answer->un.echo.id) != id_) continue;
    return PING_SUCCESS;
  }
}

}  // namespace rtc
