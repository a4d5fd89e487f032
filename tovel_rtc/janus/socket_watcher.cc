#include "tovel_rtc/janus/socket_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

namespace tovel_rtc {

SocketWatcher* SocketWatcher::Instance() {
  // Lives until exit: sockets of any thread may still be watched while statics are torn down.
  static SocketWatcher* instance = new SocketWatcher();
  return instance;
}

SocketWatcher::SocketWatcher() {
  if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void SocketWatcher::Wake() {
  if (wake_fds_[1] < 0) return;
  char c = 1;
  ssize_t n = write(wake_fds_[1], &c, 1);
  (void)n;  // a full pipe already wakes the poller
}

void SocketWatcher::Watch(int fd, short events, rtc::Thread* owner_thread, rtc::MessageHandler* owner) {
  if (fd < 0 || !owner_thread || !owner) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    entries_[fd] = Entry{events, owner_thread, owner};
  }
  Wake();
}

void SocketWatcher::Unwatch(int fd) {
  {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(fd);
  }
  Wake();
}

void SocketWatcher::UnwatchAll(rtc::MessageHandler* owner) {
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner)
        it = entries_.erase(it);
      else
        ++it;
    }
  }
  Wake();
}

void SocketWatcher::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{wake_fds_[0], POLLIN, 0});
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [fd, e] : entries_) fds.push_back(pollfd{fd, e.events, 0});
    }
    int n = poll(fds.data(), fds.size(), 1000);
    if (n <= 0) continue;
    if (fds[0].revents) {
      char buf[256];
      while (read(wake_fds_[0], buf, sizeof(buf)) > 0) {
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = entries_.find(fds[i].fd);
      // Skip a watch that changed owner or interest since the poll began.
      if (it == entries_.end() || !(it->second.events & fds[i].events)) continue;
      if (fds[i].revents & POLLNVAL) {
        entries_.erase(it);
        continue;
      }
      // Posting under the lock: after Unwatch/UnwatchAll nothing more is posted.
      // The owner's thread may be gone already when the program exits with a watch left.
      rtc::MessageQueueManager::PostIfAlive(it->second.thread, it->second.owner, MSG_SOCKET_READY,
                                            new SocketReadyData(fds[i].fd, fds[i].revents));
      entries_.erase(it);
    }
  }
}

}  // namespace tovel_rtc
