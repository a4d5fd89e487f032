#ifndef WIN32_WINDOW_REGISTRY_H_
#define WIN32_WINDOW_REGISTRY_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace win32 {

// A top-level window of some process of this user, as registered.
struct WindowInfo {
  pid_t pid = 0;
  uint64_t id = 0;  // unique within its process
  std::string class_name;
  std::string title;
};

// What another process asks of a window.
enum WindowCommand {
  kShowWindow = 1,   // show, restore and raise it
  kCloseWindow = 2,  // close it as the user would
  kCopyData = 3,     // hand it the payload
};

struct WindowRequest {
  uint64_t window_id = 0;
  int command = 0;
  std::string payload;
  pid_t sender_pid = 0;
};

// The per-user registry of top-level windows, kept in
// "<runtime dir>/windows/": one small file per window (class, title, process
// and its start time), so that any process finds a window by class and
// exact title; entries of processes that died are ignored and removed.
// Requests reach the owning process on its datagram socket
// "<runtime dir>/windows/<pid>.sock"; the owner's window layer drains them
// with DispatchRequests() from its loop (or polls request_fd()).
// Thread-safe.
class WindowRegistry {
 public:
  // The registry of this process.
  static WindowRegistry* Instance();

  // Owner side. Register returns the window's id, 0 on failure (logged).
  uint64_t Register(const std::string& class_name, const std::string& title);
  bool SetTitle(uint64_t id, const std::string& title);
  void Unregister(uint64_t id);
  // Removes all of this process's entries and its socket.
  void UnregisterAll();

  // The socket requests arrive on (-1 before the first Register).
  int request_fd();
  // Non-blocking: takes one pending request.
  bool PollRequest(WindowRequest* request);
  // Hands every pending request to the handler; returns how many.
  void SetRequestHandler(std::function<void(const WindowRequest&)> handler);
  int DispatchRequests();

  // Any process. Like FindWindow: null class or title matches any; a given
  // title must match exactly. Of several matches the one registered last wins.
  static bool Find(const char* class_name, const char* title, WindowInfo* info);
  static std::vector<WindowInfo> List();
  // Sends without blocking; false when the owner is gone or its queue is full.
  static bool PostRequest(const WindowInfo& target, int command, const std::string& payload = std::string());

  // The registry folder ("" when unusable).
  static std::string Folder();

 private:
  WindowRegistry() = default;
  bool EnsureSocketLocked();
  bool WriteEntryLocked(uint64_t id);

  std::mutex mutex_;
  int socket_fd_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, WindowInfo> windows_;
  std::function<void(const WindowRequest&)> handler_;
};

}  // namespace win32

#endif  // WIN32_WINDOW_REGISTRY_H_
