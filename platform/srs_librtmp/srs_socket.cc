/*
 * Moves bytes over one non-blocking TCP socket, with poll supplying the timeouts, and adds two
 * free helpers that split an RTMP URL and look up an IPv4 address. A caller creates the socket,
 * connects it and then reads or writes; those later steps refuse to run while fd_ is negative.
 * Reads and writes try the system call first and wait only when the kernel is not ready. A failed
 * step leaves the socket open until it is closed, recreated or destroyed.
 */
#include "srs_librtmp/srs_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "srs_librtmp/srs_kernel_error.h"

SimpleSocketStream::~SimpleSocketStream() { close(); }

int SimpleSocketStream::create_socket() {
  // Closing first lets the object be reused without leaking the previous descriptor.
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return ERROR_SOCKET_CREATE;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return ERROR_SUCCESS;
}

void SimpleSocketStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // The value -1 marks the socket as gone, so a second close, such as the destructor's, does
  // nothing.
  fd_ = -1;
}

int SimpleSocketStream::WaitFor(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    // poll also reports errors and hang-ups as ready, so success only means the caller should go
    // on and learn the real outcome from its next system call.
    if (n > 0) return ERROR_SUCCESS;
    if (n == 0) return ERROR_SOCKET_TIMEOUT;
    if (errno != EINTR) return ERROR_SOCKET_READ;
  }
}

int SimpleSocketStream::connect(const char* ip, int port) {
  if (fd_ < 0 || !ip || port <= 0 || port > 65535) return ERROR_SOCKET_CONNECT;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return ERROR_SOCKET_CONNECT;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return ERROR_SUCCESS;
  if (errno != EINPROGRESS) return ERROR_SOCKET_CONNECT;
  // A non-blocking connect finishes in the background. The socket becomes ready on success and on
  // failure alike, so SO_ERROR below has to tell the two apart.
  const int waited = WaitFor(POLLOUT, connect_timeout_ms_);
  if (waited != ERROR_SUCCESS) return waited;
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return ERROR_SOCKET_CONNECT;
  return ERROR_SUCCESS;
}

int SimpleSocketStream::read_fully(void* buf, size_t size) {
  if (fd_ < 0) return ERROR_SOCKET_READ;
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd_, p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      recv_bytes_ += n;
      continue;
    }
    if (n == 0) return ERROR_SOCKET_CLOSED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ERROR_SOCKET_READ;
    // The timeout covers one wait for data, not the whole read. On failure, buf may already hold
    // the first done bytes.
    const int waited = WaitFor(POLLIN, recv_timeout_ms_);
    if (waited != ERROR_SUCCESS) return waited;
  }
  return ERROR_SUCCESS;
}

int SimpleSocketStream::write(const void* buf, size_t size) {
  if (fd_ < 0) return ERROR_SOCKET_WRITE;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(fd_, p + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      send_bytes_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ERROR_SOCKET_WRITE;
    const int waited = WaitFor(POLLOUT, send_timeout_ms_);
    if (waited != ERROR_SUCCESS) return waited;
  }
  return ERROR_SUCCESS;
}

int srs_discovery_tc_url(const std::string& tcUrl, std::string& schema, std::string& host, std::string& vhost,
                         std::string& app, std::string& port, std::string& param) {
  // After the scheme, h:1936/live?vhost=v gives host h, port 1936, app live, param ?vhost=v and
  // vhost v. Outputs are filled along the way, so an error can leave them partly set.
  const size_t scheme_end = tcUrl.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return ERROR_RTMP_URL_INVALID;
  schema = tcUrl.substr(0, scheme_end);
  std::string rest = tcUrl.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return ERROR_RTMP_URL_INVALID;
  std::string authority = rest.substr(0, slash);
  app = rest.substr(slash + 1);
  param.clear();
  const size_t q = app.find('?');
  if (q != std::string::npos) {
    param = app.substr(q);
    app = app.substr(0, q);
  }
  port = "1935";
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    // The length limit comes before atoi, so at most five digits are converted and the int cannot
    // overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535)
      return ERROR_RTMP_URL_INVALID;
  }
  host = authority;
  if (host.empty() || app.empty()) return ERROR_RTMP_URL_INVALID;
  // Control characters would end up inside AMF strings and log lines.
  for (unsigned char ch : tcUrl)
    if (ch < 0x20 || ch == 0x7F) return ERROR_RTMP_URL_INVALID;
  vhost = host;
  const size_t v = param.find("vhost=");
  if (v != std::string::npos) {
    std::string value = param.substr(v + 6);
    value = value.substr(0, value.find_first_of("&?"));
    if (!value.empty()) vhost = value;
  }
  return ERROR_SUCCESS;
}

std::string srs_dns_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::string();
  char text[INET_ADDRSTRLEN] = {0};
  // The hints ask for AF_INET alone, which makes this cast valid; only the first result is used.
  const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
  ::freeaddrinfo(result);
  return text;
}
