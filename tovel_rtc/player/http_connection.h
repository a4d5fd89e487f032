// One TCP connection of the HTTP range stream. Every wait (connect, send,
// receive) also watches a cancel event, so another thread ends it at once
// without touching the descriptor; the descriptor is closed exactly once, by
// the destructor, when the last holder lets go.
#ifndef TOVEL_RTC_PLAYER_HTTP_CONNECTION_H_
#define TOVEL_RTC_PLAYER_HTTP_CONNECTION_H_

#include <sys/socket.h>

#include <atomic>
#include <cstddef>

namespace tovel_rtc {

class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool valid() const { return fd_ >= 0 && cancel_fd_ >= 0; }
  // Creates the socket for an address family; false when that fails.
  bool Create(int family, int type, int protocol);
  bool Connect(const sockaddr* addr, socklen_t len);
  // The count sent (all of it unless the peer went or Cancel came).
  ssize_t Send(const void* data, size_t len);
  // What one receive delivered: > 0 bytes, 0 at the peer's end, < 0 on error or Cancel.
  ssize_t Recv(void* buffer, size_t len);
  // From any thread: every wait of this connection returns now and later ones fail.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  // Waits for `events` on the socket; false when cancelled or failed.
  bool Wait(short events);

  int fd_ = -1;
  int cancel_fd_ = -1;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_HTTP_CONNECTION_H_
