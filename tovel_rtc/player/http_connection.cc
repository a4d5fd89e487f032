/*
 * Runs one TCP connection on a non-blocking socket: when a system call would block, Wait polls the
 * socket together with an eventfd. Create comes first, then Connect, then Send and Recv. Cancel
 * sets a flag and signals the eventfd; neither is cleared, so a cancelled object cannot be reused.
 */
#include "tovel_rtc/player/http_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tovel_rtc {

HttpConnection::HttpConnection() { cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
  if (cancel_fd_ >= 0) close(cancel_fd_);
}

bool HttpConnection::Create(int family, int type, int protocol) {
  if (cancel_fd_ < 0 || fd_ >= 0) return false;
  fd_ = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  return fd_ >= 0;
}

void HttpConnection::Cancel() {
  cancelled_.store(true);
  if (cancel_fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t r = write(cancel_fd_, &one, sizeof(one));
    (void)r;
  }
}

bool HttpConnection::Wait(short events) {
  for (;;) {
    if (cancelled_.load()) return false;
    pollfd fds[2] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    // Errors and hang-ups count as ready too; the caller's next socket call reports them.
    if (fds[0].revents) return true;
  }
}

bool HttpConnection::Connect(const sockaddr* addr, socklen_t len) {
  if (!valid()) return false;
  if (connect(fd_, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!Wait(POLLOUT)) return false;
  // Writable only means the attempt ended; SO_ERROR tells whether it succeeded, so a refused
  // connection shows up here.
  int error = 0;
  socklen_t size = sizeof(error);
  return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

ssize_t HttpConnection::Send(const void* data, size_t len) {
  if (!valid()) return -1;
  size_t sent = 0;
  const char* p = static_cast<const char*>(data);
  while (sent < len) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = send(fd_, p + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!Wait(POLLOUT)) break;
      continue;
    }
    break;
  }
  // A short count marks the failure: 600 of 1000 bytes if Cancel comes midway.
  return static_cast<ssize_t>(sent);
}

ssize_t HttpConnection::Recv(void* buffer, size_t len) {
  if (!valid()) return -1;
  for (;;) {
    if (cancelled_.load()) return -1;
    const ssize_t n = recv(fd_, buffer, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!Wait(POLLIN)) return -1;
  }
}

}  // namespace tovel_rtc
