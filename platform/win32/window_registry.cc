/*
 * Keeps one text file per window in a shared folder and one datagram socket per owning process, so
 * that processes can find each other's windows and send them requests. Register binds the socket,
 * stores the window in windows_ and writes its file; Find and List read the folder afresh through
 * LiveEntries. PostRequest turns a found WindowInfo into a datagram to the owner's socket, where
 * PollRequest or DispatchRequests picks it up. mutex_ guards the owner's members, and methods
 * ending in Locked expect it to be held; the static lookup and send methods do not use it.
 */
#include "win32/window_registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "webrtc/base/logging.h"
#include "win32/runtime_dir.h"

namespace win32 {

namespace {

// Payload limit shared by PostRequest and the receive buffer. The header adds at most 45 bytes (20
// digits of id, 11 characters each for command and pid, two blanks and a newline), so 64 spare
// bytes hold it.
const size_t kMaxRequest = 60000;

// The start time of a process (clock ticks after boot), so that a reused pid
// is not taken for the process that registered. 0 when it does not exist.
unsigned long long ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command may hold blanks and parentheses: fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // + 2 skips the parenthesis and the blank: in "812 (a b) S 1 ..." the first field read is "S".
  // The loop then consumes fields 3 to 21, leaving 22 next.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// Entry files hold one value per line, so a line break inside a title would shift the fields after
// it. '%' is escaped as well to make Unescape exact: "50%" is stored as "50%25". Bytes from 0x80
// up pass unchanged, which leaves UTF-8 text readable.
std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '%' || c == '\n' || c == '\r' || c < 0x20) {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // i + 2 must still be inside the text: "%0A" has size 3 and decodes, while a cut-off "%0" is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string SocketPath(const std::string& folder, pid_t pid) { return folder + "/" + std::to_string(pid) + ".sock"; }

// The pid is part of the name because ids are unique only within a process: window 3 of process
// 812 is "812.3.win".
std::string EntryPath(const std::string& folder, pid_t pid, uint64_t id) {
  return folder + "/" + std::to_string(pid) + "." + std::to_string(id) + ".win";
}

struct Entry {
  WindowInfo info;
  // The owner's ProcessStartTime when the entry was written; Alive compares it with the current
  // one.
  unsigned long long start_time = 0;
  long long stamp = 0;  // registration order across processes (ns)
};

// Reads one entry file; false for a malformed one.
bool ReadEntry(const std::string& path, Entry* entry) {
  std::ifstream in(path);
  std::string magic, pid, id, start, stamp, cls, title;
  if (!std::getline(in, magic) || magic != "window1") return false;
  // The order must match what WriteEntryLocked writes. An empty title still has its own line, so
  // it reads as an empty string and not as a malformed entry.
  if (!std::getline(in, pid) || !std::getline(in, id) || !std::getline(in, start) || !std::getline(in, stamp) ||
      !std::getline(in, cls) || !std::getline(in, title)) {
    return false;
  }
  // The number parsers throw on text without digits and on overflow; either makes the entry
  // malformed.
  try {
    entry->info.pid = static_cast<pid_t>(std::stol(pid));
    entry->info.id = std::stoull(id);
    entry->start_time = std::stoull(start);
    entry->stamp = std::stoll(stamp);
  } catch (...) {
    return false;
  }
  entry->info.class_name = Unescape(cls);
  entry->info.title = Unescape(title);
  // kill() treats 0 and negative pids as process groups, so such values must not reach Alive.
  return entry->info.pid > 0;
}

bool Alive(const Entry& entry) {
  // Signal 0 delivers nothing and only tests that the pid exists. Other errors, such as EPERM,
  // still mean that a process is there, so only ESRCH decides here.
  if (kill(entry.info.pid, 0) != 0 && errno == ESRCH) return false;
  return ProcessStartTime(entry.info.pid) == entry.start_time;
}

std::vector<Entry> LiveEntries() {
  std::vector<Entry> entries;
  std::string folder = WindowRegistry::Folder();
  if (folder.empty()) return entries;
  DIR* d = opendir(folder.c_str());
  if (!d) return entries;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Also passes over sockets and the unfinished ".win.tmp" files of WriteEntryLocked. A size of
    // at least 5 demands something before the suffix.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".win") != 0) continue;
    std::string path = folder + "/" + name;
    Entry entry;
    if (!ReadEntry(path, &entry)) {
      LOG(LS_WARNING) << "WindowRegistry: ignoring malformed entry " << path;
      continue;
    }
    if (!Alive(entry)) {
      // Left by a process that died without cleaning up.
      unlink(path.c_str());
      unlink(SocketPath(folder, entry.info.pid).c_str());
      continue;
    }
    entries.push_back(entry);
  }
  closedir(d);
  return entries;
}

long long NowStamp() {
  // The real-time clock is common to all processes, so stamps written by different owners can be
  // compared.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// The object is deliberately not destroyed at exit, so no destructor removes the entries.
// UnregisterAll does that; otherwise a later LiveEntries in some process clears them away.
WindowRegistry* WindowRegistry::Instance() {
  static WindowRegistry* registry = new WindowRegistry();
  return registry;
}

std::string WindowRegistry::Folder() {
  std::string dir = GetRuntimeDir();
  if (dir.empty()) return std::string();
  std::string folder = dir + "/windows";
  return EnsureUserOnlyDir(folder) ? folder : std::string();
}

bool WindowRegistry::EnsureSocketLocked() {
  if (socket_fd_ >= 0) return true;
  std::string folder = Folder();
  if (folder.empty()) return false;
  std::string path = SocketPath(folder, getpid());
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // >= reserves room for the terminating zero: with the 108 bytes of Linux the longest usable path
  // has 107.
  if (path.size() >= sizeof(addr.sun_path)) {
    LOG(LS_ERROR) << "WindowRegistry: socket path too long: " << path;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERRNO(LS_ERROR) << "WindowRegistry: socket";
    return false;
  }
  // A socket file of an earlier process with our pid is stale.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    LOG_ERRNO(LS_ERROR) << "WindowRegistry: bind " << path;
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0600);
  // Stored only after bind succeeded, so a failed attempt leaves -1 and the next Register tries
  // again.
  socket_fd_ = fd;
  return true;
}

// `id` must already be in windows_, because operator[] would otherwise insert an empty window.
bool WindowRegistry::WriteEntryLocked(uint64_t id) {
  std::string folder = Folder();
  if (folder.empty()) return false;
  const WindowInfo& info = windows_[id];
  std::string path = EntryPath(folder, info.pid, id);
  // In the same folder as the target, since rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  std::ostringstream text;
  text << "window1\n"
       << info.pid << "\n"
       << id << "\n"
       << ProcessStartTime(info.pid) << "\n"
       << NowStamp() << "\n"
       << Escape(info.class_name) << "\n"
       << Escape(info.title) << "\n";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_ERRNO(LS_ERROR) << "WindowRegistry: cannot write " << tmp;
    return false;
  }
  std::string data = text.str();
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // &= rather than && closes the descriptor even after a failed write. An error reported by close
  // also counts, as the data may not have been stored.
  ok &= close(fd) == 0;
  // rename: readers see the old entry or the new one, never half of one.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    LOG_ERRNO(LS_ERROR) << "WindowRegistry: cannot write " << path;
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

uint64_t WindowRegistry::Register(const std::string& class_name, const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The socket comes before the entry: once another process can see the window, it has somewhere
  // to send requests.
  if (!EnsureSocketLocked()) return 0;
  // Ids start at 1, which leaves 0 to signal failure. A failed registration uses up its id.
  uint64_t id = next_id_++;
  WindowInfo& info = windows_[id];
  info.pid = getpid();
  info.id = id;
  info.class_name = class_name;
  info.title = title;
  if (!WriteEntryLocked(id)) {
    windows_.erase(id);
    return 0;
  }
  return id;
}

bool WindowRegistry::SetTitle(uint64_t id, const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return false;
  it->second.title = title;
  return WriteEntryLocked(id);
}

// An unknown id is ignored. The socket stays open even after the last window, until UnregisterAll.
void WindowRegistry::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  std::string folder = Folder();
  if (!folder.empty()) unlink(EntryPath(folder, it->second.pid, id).c_str());
  windows_.erase(it);
}

void WindowRegistry::UnregisterAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string folder = Folder();
  for (const auto& kv : windows_) {
    if (!folder.empty()) unlink(EntryPath(folder, kv.second.pid, kv.first).c_str());
  }
  windows_.clear();
  // A later Register binds a new socket, and ids continue from next_id_.
  if (socket_fd_ >= 0) {
    close(socket_fd_);
    socket_fd_ = -1;
    if (!folder.empty()) unlink(SocketPath(folder, getpid()).c_str());
  }
}

// UnregisterAll closes this descriptor, so a caller that keeps it for polling must fetch it again
// after that.
int WindowRegistry::request_fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  return socket_fd_;
}

bool WindowRegistry::PollRequest(WindowRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_fd_ < 0) return false;
  for (;;) {
    char buf[kMaxRequest + 64];
    ssize_t n = recv(socket_fd_, buf, sizeof(buf), MSG_DONTWAIT);
    // An empty queue also ends here, as EAGAIN, so false simply means that nothing was taken.
    if (n < 0) return false;
    // Header: "<window id> <command> <sender pid>\n", then the payload.
    const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
    unsigned long long id = 0;
    int command = 0;
    int sender = 0;
    // The copy gives sscanf a terminated string that ends before the newline, so payload bytes are
    // not parsed. "3 1 812" reads as window 3, command 1, sender 812.
    if (!nl || sscanf(std::string(static_cast<const char*>(buf), nl).c_str(), "%llu %d %d", &id, &command, &sender) != 3) {
      LOG(LS_WARNING) << "WindowRegistry: dropping a malformed request of " << n << " bytes";
      continue;
    }
    // A window can be unregistered while requests for it are still queued.
    if (windows_.find(id) == windows_.end()) {
      LOG(LS_WARNING) << "WindowRegistry: request " << command << " for unknown window " << id;
      continue;
    }
    request->window_id = id;
    request->command = command;
    request->sender_pid = sender;
    // Only the first newline separates, so the payload may hold newlines and zero bytes. After the
    // 8-byte header "3 1 812\n", a 12-byte datagram leaves 4.
    request->payload.assign(nl + 1, static_cast<size_t>(buf + n - (nl + 1)));
    return true;
  }
}

void WindowRegistry::SetRequestHandler(std::function<void(const WindowRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

int WindowRegistry::DispatchRequests() {
  int count = 0;
  WindowRequest request;
  while (PollRequest(&request)) {
    // The handler is copied under the lock and called without it. mutex_ is not recursive, so a
    // handler that calls SetTitle or Unregister would otherwise deadlock. With no handler set,
    // requests are still taken and counted.
    std::function<void(const WindowRequest&)> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(request);
    ++count;
  }
  return count;
}

bool WindowRegistry::Find(const char* class_name, const char* title, WindowInfo* info) {
  bool found = false;
  long long best = 0;
  for (const Entry& entry : LiveEntries()) {
    if (class_name && entry.info.class_name != class_name) continue;
    if (title && entry.info.title != title) continue;
    // `found` lets the first match win whatever its stamp; after that only a newer stamp replaces
    // it. Without a match `info` is left untouched.
    if (!found || entry.stamp > best) {
      found = true;
      best = entry.stamp;
      if (info) *info = entry.info;
    }
  }
  return found;
}

std::vector<WindowInfo> WindowRegistry::List() {
  std::vector<Entry> entries = LiveEntries();
  // Newest stamp first, the same preference as in Find.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.stamp > b.stamp; });
  std::vector<WindowInfo> out;
  for (const Entry& e : entries) out.push_back(e.info);
  return out;
}

bool WindowRegistry::PostRequest(const WindowInfo& target, int command, const std::string& payload) {
  if (payload.size() > kMaxRequest) {
    LOG(LS_ERROR) << "WindowRegistry: request payload of " << payload.size() << " bytes is too large";
    return false;
  }
  std::string folder = Folder();
  if (folder.empty()) return false;
  std::string path = SocketPath(folder, target.pid);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string message = std::to_string(target.id) + " " + std::to_string(command) + " " +
                        std::to_string(getpid()) + "\n" + payload;
  // A datagram is queued whole or not at all. Success means that it reached the owner's socket,
  // not that the request was handled.
  ssize_t n = sendto(fd, message.data(), message.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                     sizeof(addr));
  // Saved at once, because close may change errno before the message is logged.
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(message.size())) {
    LOG(LS_WARNING) << "WindowRegistry: request to process " << target.pid << " not sent: " << strerror(err);
    return false;
  }
  return true;
}

}  // namespace win32
