// Readiness of non-blocking sockets, reported as messages on the owner's thread. One
// background thread polls every watched socket; when one is ready it posts
// MSG_SOCKET_READY (data: SocketReadyData) to the owner's handler on the owner's thread and
// stops watching that socket until the owner calls Watch again. All socket I/O happens on
// the owner's thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "webrtc/base/messagehandler.h"
#include "webrtc/base/messagequeue.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {

class SocketReadyData : public rtc::MessageData {
 public:
  SocketReadyData(int f, short ev) : fd(f), events(ev) {}
  int fd;
  short events;  // poll() revents
};

class SocketWatcher {
 public:
  enum { MSG_SOCKET_READY = 0x5057 };
  static SocketWatcher* Instance();

  // Watches `fd` for `events` (POLLIN / POLLOUT) once.
  void Watch(int fd, short events, rtc::Thread* owner_thread, rtc::MessageHandler* owner);
  void Unwatch(int fd);
  // Stops every watch of the owner; after it returns nothing more is posted to it.
  void UnwatchAll(rtc::MessageHandler* owner);

 private:
  SocketWatcher();
  ~SocketWatcher() = delete;
  void Run();
  void Wake();

  struct Entry {
    short events = 0;
    rtc::Thread* thread = nullptr;
    rtc::MessageHandler* owner = nullptr;
  };
  std::mutex mu_;
  std::map<int, Entry> entries_;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tovel_rtc
