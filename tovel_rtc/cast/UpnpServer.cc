/*
 * Finds media renderers on the local network by SSDP, keeps a table of them, and serves one chosen
 * file and a live window capture over HTTP for them to pull. A datagram read on the receive thread
 * leads to a description fetch on the worker pool; the parsed device enters the table and the
 * listeners are told. Playback calls look up a control object by device uuid and pass the request
 * to it. state_mutex_ orders start and stop, mutex_ guards the tables and sources, url_mutex_ the
 * address, port and token, and pool_mutex_ the pool. start() must come before search() and before
 * asking for URLs, which are empty until the server is bound.
 */
#include "tovel_rtc/cast/UpnpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "clipsave/ClipSaver.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/cast/FlvBuffer.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

constexpr char kSsdpGroup[] = "239.255.255.250";
constexpr int kSsdpPort = 1900;
constexpr size_t kDatagramSize = 1600;
constexpr size_t kMaxLine = 511;
constexpr char kAvTransportType[] = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr char kNotFound[] = "file not found";

// INADDR_ANY leaves the choice of interface to the system. On failure errno is still set, so the
// caller can log ErrorText().
bool JoinGroup(int fd) {
  ip_mreq group{};
  inet_pton(AF_INET, kSsdpGroup, &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) == 0;
}

// errno is copied first because the formatting calls may change it. Call this right after the
// failing call, before anything else that can set errno.
std::string ErrorText() {
  const int err = errno;
  char text[128];
  std::snprintf(text, sizeof(text), "%d:%s", err, std::strerror(err));
  return text;
}

// Text of blanks alone returns early, since substr with npos as its start would throw. For " a
// b\r" the first kept index is 1 and the last is 3, so three characters, "a b", remain.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// An absent header and an empty one look the same to the caller; HandleDatagram relies on this to
// reject both with one empty() test.
std::string Header(const SsdpHeaders& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

// A dot counts only after the last slash: "/a.b/clip" has its dot in a directory name and gets the
// generic type, while "/a.b/clip.MP4" gives "video/mp4" because the comparison ignores case.
const char* ContentTypeOf(const std::string& path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{"flv", "video/flv"}, {"mp4", "video/mp4"}, {"webm", "video/webm"},
                {"mpeg", "video/mpeg"}, {"mp3", "audio/mp3"}, {"wav", "audio/wave"}};
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = path.substr(dot + 1);
    for (const auto& t : kTypes)
      if (strcasecmp(ext.c_str(), t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

// 128 random bits as hex; empty when the system has no randomness to give.
std::string NewToken() {
  unsigned char bits[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from the bytes already filled.
  while (got < sizeof(bits)) {
    const ssize_t n = getrandom(bits + got, sizeof(bits) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG(LS_ERROR) << "getrandom error " << ErrorText();
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: the byte 0x3f becomes "3f", and 16 bytes make 32 characters.
  for (unsigned char b : bits) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The listen loop deletes the task queue it is handed: it gets this wrapper,
// and the pool itself stays with the service, which queues its own work on it.
class SharedPoolQueue : public httplib::TaskQueue {
 public:
  explicit SharedPoolQueue(std::shared_ptr<httplib::ThreadPool> pool) : pool_(std::move(pool)) {}
  void enqueue(std::function<void()> fn) override { pool_->enqueue(std::move(fn)); }
  // The HTTP library calls this when its listen loop ends. Doing nothing here keeps the pool's
  // threads alive until StopLocked shuts the pool down itself.
  void shutdown() override {}

 private:
  std::shared_ptr<httplib::ThreadPool> pool_;
};

}  // namespace

// The index is the key in Device::services, 0 for AVTransport and 1 for RenderingControl; -1 marks
// a service that ParseDescription skips.
int ServiceIndexById(const std::string& id) {
  if (strcasecmp(id.c_str(), "urn:upnp-org:serviceId:AVTransport") == 0) return 0;
  if (strcasecmp(id.c_str(), "urn:upnp-org:serviceId:RenderingControl") == 0) return 1;
  return -1;
}

// Must give the same numbers as ServiceIndexById, since ParseDescription falls back from one to
// the other. HandleDatagram also uses it to recognise AVTransport announcements.
int ServiceIndexByType(const std::string& type) {
  if (strcasecmp(type.c_str(), kAvTransportType) == 0) return 0;
  if (strcasecmp(type.c_str(), "urn:schemas-upnp-org:service:RenderingControl:1") == 0) return 1;
  return -1;
}

// Empty when the device lacks the service or its control URL, so there is nowhere to send a
// request. A missing leading slash is added: "ctl" and "/ctl" give the same result.
std::string Device::ControlUrl(int serviceIndex) const {
  auto it = services.find(serviceIndex);
  if (it == services.end() || !it->second || it->second->controlURL.empty()) return std::string();
  const std::string& control = it->second->controlURL;
  return URLHeader + (control[0] == '/' ? "" : "/") + control;
}

std::string Device::Text() const {
  return "\nuuid:" + uuid + "\nlocation:" + location + "\nURLHeader:" + URLHeader + "\nfriendlyName:" + friendlyName +
         "\nmodelName:" + modelName + "\n";
}

// Works on a length, as a datagram has no terminating zero. Lines without a colon, such as the
// blank one at the end, are skipped, and a repeated name keeps its last value.
SsdpHeaders ParseSsdpHeaders(const char* data, size_t len) {
  SsdpHeaders headers;
  size_t pos = 0;
  bool first = true;
  while (pos < len) {
    const void* lf = std::memchr(data + pos, '\n', len - pos);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : len;
    // An overlong line ends the parse; the headers read before it are still returned.
    if (end - pos > kMaxLine) break;
    const std::string line(data + pos, end - pos);
    pos = end + 1;
    // The first line is the request or status line, not a header.
    if (first) {
      first = false;
      continue;
    }
    // Splitting at the first colon leaves the later ones in the value, which a location with a
    // scheme and a port needs.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, colon));
    if (name.empty()) continue;
    headers[name] = Trim(line.substr(colon + 1));
  }
  return headers;
}

// The search starts behind "://" so that the slashes of the scheme do not count as the split.
// "tv:80/d.xml" gives host "tv:80" and path "/d.xml"; the host part keeps a scheme if there was
// one. Without a path slash, the path comes back empty.
void SplitUrl(const std::string& url, std::string* host, std::string* path) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 1 : scheme + 3);
  if (slash == std::string::npos) {
    *host = url;
    path->clear();
  } else {
    *host = url.substr(0, slash);
    *path = url.substr(slash);
  }
}

// Cuts off port, path, query and fragment. QueueFetch compares the result with the sender's dotted
// address, so a location with another scheme, for which this is empty, is not fetched.
std::string HttpUrlHost(const std::string& url) {
  if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return std::string();
  const size_t end = url.find_first_of(":/?#", 7);
  return url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
}

// Null when the body is not XML or its root has no device element. Missing texts read as empty
// strings, so a device may come back without names or services.
std::shared_ptr<Device> ParseDescription(const std::string& body, const std::string& location,
                                         const std::string& usn) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return nullptr;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node node = root.child("device");
  if (!node) return nullptr;
  auto device = std::make_shared<Device>();
  device->location = location;
  device->uuid = node.child("UDN").text().get();
  if (device->uuid.empty()) {
    // Without a UDN, the USN up to "::" serves as the key: "uuid:1::urn:x" gives "uuid:1".
    // HandleDatagram cuts the USN the same way to find the device again on departure, so the two
    // must stay in step.
    const size_t sep = usn.find("::");
    device->uuid = sep != std::string::npos && sep > 0 ? usn.substr(0, sep) : usn;
  }
  device->friendlyName = node.child("friendlyName").text().get();
  device->modelName = node.child("modelName").text().get();
  for (pugi::xml_node s : node.child("serviceList").children("service")) {
    auto model = std::make_shared<ServiceModel>();
    model->serviceType = s.child("serviceType").text().get();
    model->serviceId = s.child("serviceId").text().get();
    model->controlURL = s.child("controlURL").text().get();
    model->eventSubURL = s.child("eventSubURL").text().get();
    model->SCPDURL = s.child("SCPDURL").text().get();
    // The service id decides, and the type is asked only when the id is unknown. Of two services
    // with the same index, the later one stays.
    int index = ServiceIndexById(model->serviceId);
    if (index < 0) index = ServiceIndexByType(model->serviceType);
    if (index < 0) continue;
    device->services[index] = model;
  }
  // URLBase takes precedence over the location. One trailing slash is removed because ControlUrl
  // puts a slash in front of the control path, which would otherwise be doubled.
  if (pugi::xml_node base = root.child("URLBase")) {
    device->URLHeader = base.text().get();
    if (device->URLHeader.size() > 1 && device->URLHeader.back() == '/') device->URLHeader.pop_back();
  }
  if (device->URLHeader.empty()) {
    // Without a base, the scheme, host and port of the location are used, that is, the text before
    // the first slash of its path.
    const size_t scheme = location.find("://");
    const size_t slash = scheme == std::string::npos ? std::string::npos : location.find('/', scheme + 3);
    if (slash != std::string::npos) device->URLHeader = location.substr(0, slash);
  }
  return device;
}

// Lives for one run of the server: StartServer makes it and StopLocked drops it. The listen thread
// and the window handler hold a raw pointer to it, so the thread must be joined and the pool shut
// down before it goes.
struct Upnp::MediaServer {
  httplib::Server http;
  std::thread listen_thread;
  std::mutex capture_mutex;  // attaching and releasing stream clients
};

Upnp* Upnp::getInstance() {
  static Upnp instance;
  return &instance;
}

Upnp::Upnp() = default;

// Tears down regardless of how many starts are still open.
Upnp::~Upnp() { stop(false); }

// The pointer is kept without ownership. ServeWindow copies it into a handler that runs when a
// response ends, so the source must outlive the window responses as well as this setting.
void Upnp::SetCaptureSource(CastCaptureSource* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_source_ = source;
}

void Upnp::SetSettings(DeviceSettings* settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
}

// Starts are counted: after two calls, the first stop(true) leaves 1 and keeps the service
// running, and the second shuts it down. A start that fails to open or bind the search socket is
// not counted, whereas one without a media server is, as discovery works without it.
void Upnp::start() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (socket_.load() >= 0) {
    ++start_count_;
    return;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(LS_WARNING) << "socket error " << ErrorText();
    return;
  }
  // The port stays 0, so the system picks a free one. search() sends from this socket, and the
  // replies come back to that port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    LOG(LS_WARNING) << "bind error " << ErrorText();
    close(fd);
    // state_mutex_ is already held and is not recursive, so this has to be StopLocked and not
    // stop().
    StopLocked();
    return;
  }
  if (!JoinGroup(fd)) LOG(LS_WARNING) << "IP_ADD_MEMBERSHIP error " << ErrorText();
  // Announcements (alive, byebye) go to the group's port, not to the search
  // socket's: a second socket shares port 1900 with other listeners.
  int notify_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in group_port{};
  group_port.sin_family = AF_INET;
  group_port.sin_port = htons(kSsdpPort);
  group_port.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR must be set before bind, or the port could not be shared. If one of the steps
  // fails, the descriptor becomes -1 and ReceiveLoop polls the search socket alone.
  if (notify_fd >= 0 && (setsockopt(notify_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                         bind(notify_fd, reinterpret_cast<sockaddr*>(&group_port), sizeof(group_port)) != 0 ||
                         !JoinGroup(notify_fd))) {
    LOG(LS_WARNING) << "announcement socket error " << ErrorText() << ", departures go unnoticed";
    close(notify_fd);
    notify_fd = -1;
  }
  // Stored before the thread starts, because ReceiveLoop runs only while socket_ equals its own
  // descriptor.
  socket_.store(fd);
  notify_socket_ = notify_fd;
  receive_thread_ = std::thread([this, fd, notify_fd] { ReceiveLoop(fd, notify_fd); });
  StartServer();
  start_count_ = 1;
}

// Port, address, token and pool are published only after the bind has succeeded, so a failed start
// hands out no URL and QueueTask accepts no work.
bool Upnp::StartServer() {
  const std::string token = NewToken();
  std::string address;
  if (token.empty() || !ComputeUrlPrefix(&address)) {
    LOG(LS_WARNING) << "media server not started: no token or no local address";
    return false;
  }
  auto server = std::make_shared<MediaServer>();
  const unsigned cores = std::thread::hardware_concurrency();
  // At least 8 threads: 4 cores give max(8, 3) = 8, 16 cores give 15, and an unknown count of 0
  // also gives 8. A response holds its thread for as long as it streams, and description fetches
  // share the same threads.
  auto pool = std::make_shared<httplib::ThreadPool>(std::max(8u, cores > 1 ? cores - 1 : 1));
  server->http.new_task_queue = [pool] { return new SharedPoolQueue(pool); };
  const std::string prefix = "/" + token;
  // The server owns its handlers, so a shared pointer inside one of them would keep the server
  // alive for ever.
  MediaServer* raw = server.get();
  // Runs ahead of the registered routes. With the prefix "/ab", "/ab/media" passes and is looked
  // up as "/media", while "/abc/media" fails the slash test and "/ab" alone is too short; both get
  // 403.
  server->http.set_pre_routing_handler([this, prefix](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0 ||
        req.path[prefix.size()] != '/') {
      LOG(LS_WARNING) << "request without the token refused";
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string path = req.path.substr(prefix.size());
    std::string file;
    {
      // The path is copied out so that the lock is not held while the file is opened and read.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = routes_.find(path);
      // Unhandled passes the request on to the registered routes, which is how the window stream
      // is reached.
      if (it == routes_.end()) return httplib::Server::HandlerResponse::Unhandled;
      file = it->second;
    }
    // Only a regular file is served; a link is followed as the user chose it.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    FILE* f = nullptr;
    // Testing the open descriptor and not the path makes sure that the file checked is the file
    // read. O_NONBLOCK above keeps the open from hanging on a FIFO that has no writer. After
    // fdopen succeeds, the FILE owns the descriptor, so close is called only when it did not.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = fdopen(fd, "rb");
    if (!f) {
      if (fd >= 0) close(fd);
      res.status = 404;
      res.set_content(kNotFound, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Both handlers below share the FILE, which is closed once the response has dropped them.
    std::shared_ptr<FILE> shared(f, [](FILE* p) { fclose(p); });
    res.set_content_provider(
        static_cast<size_t>(st.st_size), ContentTypeOf(file),
        [shared](size_t offset, size_t length, httplib::DataSink& sink) {
          // The library calls this again with a new offset until the announced size is sent: 10000
          // bytes go out as 4096, 4096 and 1808. Seeking on each call also lets a range request
          // start in the middle.
          char chunk[4096];
          if (fseeko(shared.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
          const size_t n = fread(chunk, 1, std::min(length, sizeof(chunk)), shared.get());
          // A file that shrank under the response ends it instead of looping.
          return n > 0 && sink.write(chunk, n);
        },
        [shared](bool) {});
    return httplib::Server::HandlerResponse::Handled;
  });
  server->http.Get(prefix + "/window.flv",
                   [this, raw](const httplib::Request&, httplib::Response& res) { ServeWindow(raw, res); });
  const int port = server->http.bind_to_any_port(address);
  if (port <= 0) {
    LOG(LS_WARNING) << "media server bind error on " << address;
    // The pool's threads run from its construction on and must be joined before it is destroyed.
    pool->shutdown();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(url_mutex_);
    port_ = port;
    local_address_ = address;
    token_ = token;
  }
  {
    // The receive thread is already running. Until this assignment QueueTask returns false and
    // QueueFetch forgets the USN, so a later datagram can bring the device in.
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_ = pool;
  }
  server->listen_thread = std::thread([raw] { raw->http.listen_after_bind(); });
  // The server ignores a stop that comes before its loop runs: a start is not
  // done before the loop is.
  for (int i = 0; i < 5000 && !server->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = server;
  LOG(LS_INFO) << "url prefix http://" << address << ":" << port;
  return true;
}

// With release, only the call that brings the count to 0 or below shuts down; without it, the
// count is ignored. Do not call it from the receive thread or a pool thread, where listeners are
// notified: it joins both.
void Upnp::stop(bool release) {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (release) {
    --start_count_;
    if (start_count_ > 0) return;
  }
  StopLocked();
}

// The caller holds state_mutex_. The order matters: control objects go first, while the pool can
// still take their last requests, then the receive thread, the listen thread and finally the pool.
void Upnp::StopLocked() {
  start_count_ = 0;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::map<std::string, std::shared_ptr<UpnpRender>> renders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices.swap(devices_);
    renders.swap(renders_);
    described_.clear();
  }
  // Released outside the lock: a control object that still plays sends Stop.
  renders.clear();
  devices.clear();
  // The exchange tells ReceiveLoop to end, and shutdown is meant to wake its poll, which otherwise
  // returns within a second. The descriptors are closed after the join, so their numbers cannot be
  // reused while the loop still reads from them.
  const int fd = socket_.exchange(-1);
  if (fd >= 0) {
    LOG(LS_INFO) << "close socket";
    shutdown(fd, SHUT_RDWR);
    if (notify_socket_ >= 0) shutdown(notify_socket_, SHUT_RDWR);
    if (receive_thread_.joinable()) receive_thread_.join();
    close(fd);
    if (notify_socket_ >= 0) close(notify_socket_);
    notify_socket_ = -1;
  }
  if (server_) {
    LOG(LS_INFO) << "stop httpserver";
    server_->http.stop();
    if (server_->listen_thread.joinable()) server_->listen_thread.join();
    std::shared_ptr<httplib::ThreadPool> pool;
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      // Taking the pool out makes QueueTask refuse new work. The shutdown below happens outside
      // pool_mutex_, because a running task that calls QueueTask would wait for that lock while
      // the shutdown waits for the task.
      pool.swap(pool_);
    }
    // Finishes the queued work (bounded by the request time-outs) and joins.
    if (pool) pool->shutdown();
    server_.reset();
  }
  std::lock_guard<std::mutex> lock(url_mutex_);
  // A negative port makes urlPrefix() and UrlOf() return empty strings. The next start makes a new
  // token, so earlier URLs do not work with it.
  port_ = -1;
  token_.clear();
}

// Runs on the receive thread and handles datagrams one at a time; slow work such as fetching
// belongs on the pool, or further datagrams would wait.
void Upnp::ReceiveLoop(int fd, int notify_fd) {
  char buffer[kDatagramSize];
  int errors = 0;
  while (socket_.load() == fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {notify_fd, POLLIN, 0}};
    // The poll wakes now and then to see whether the loop should end.
    const int ready = poll(fds, notify_fd >= 0 ? 2 : 1, 1000);
    if (socket_.load() != fd) break;
    if (ready <= 0) continue;
    for (const pollfd& p : fds) {
      // Without an announcement socket the second entry is -1 and was not polled, so it is skipped
      // here.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      // MSG_TRUNC makes recvfrom report the full length: a datagram of 2000 bytes returns 2000,
      // exceeds the 1600 of the buffer and is dropped instead of being parsed cut off.
      // MSG_DONTWAIT covers the case that poll reported data which is no longer there.
      const ssize_t n = recvfrom(p.fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (socket_.load() != fd) return;
      if (n > static_cast<ssize_t>(sizeof(buffer))) {
        LOG(LS_WARNING) << "oversize datagram of " << n << " bytes dropped";
        continue;
      }
      if (n >= 1) {
        // Only failures in a row add up to the pause below; one good datagram starts the count
        // afresh.
        errors = 0;
        char sender[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
        HandleDatagram(buffer, static_cast<size_t>(n), sender);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      LOG(LS_WARNING) << "recvfrom error " << ErrorText();
      // An error that persists must not make the loop spin.
      if (++errors >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// ST limits the answers to AVTransport devices, and MX lets them spread their replies over up to 3
// seconds. The empty line at the end is part of the format.
std::string Upnp::SearchDatagram() {
  char text[512];
  std::snprintf(text, sizeof(text),
                "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: %s\r\n"
                "USER-AGENT: iOS UPnP/1.1 Wekaaa/1.0\r\n\r\n",
                kSsdpGroup, kSsdpPort, kAvTransportType);
  return text;
}

// Empties the table first, so devices that no longer answer disappear, and listeners see the empty
// list before new entries arrive. Control objects in renders_ stay usable.
void Upnp::search() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
    // Has to be cleared along with the devices, or QueueFetch would ignore the replies of those
    // already described.
    described_.clear();
  }
  NotifyDeviceListChanged();
  const std::string datagram = SearchDatagram();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
  const int fd = socket_.load();
  // No system call has failed in this case, so errno is set by hand to give the shared log line a
  // fitting text.
  if (fd < 0) errno = EBADF;
  if (fd < 0 ||
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
    LOG(LS_WARNING) << "sendto error " << ErrorText();
}

// Announcements are filtered by type because devices send them for whatever they offer; replies
// are not, since the search already named the type. The length tests keep the comparisons inside
// the datagram.
void Upnp::HandleDatagram(const char* data, size_t len, const std::string& sender) {
  if (len >= 6 && strncasecmp(data, "NOTIFY", 6) == 0) {
    const SsdpHeaders headers = ParseSsdpHeaders(data, len);
    if (ServiceIndexByType(Header(headers, "NT")) != 0) return;
    const std::string location = Header(headers, "Location");
    const std::string usn = Header(headers, "USN");
    const std::string nts = Header(headers, "NTS");
    if (location.empty() || usn.empty() || nts.empty()) return;
    if (nts == "ssdp:alive") {
      QueueFetch(location, usn, sender);
    } else if (nts == "ssdp:byebye") {
      // Takes over the table's reference, so that if it was the last one, the device is destroyed
      // after mutex_ is released.
      std::shared_ptr<Device> gone;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Devices are keyed by their UDN, which is the USN up to "::".
        const size_t sep = usn.find("::");
        // The full USN is tried first, as it can itself be the key when the description had no UDN
        // and the USN no "::".
        auto it = devices_.find(usn);
        if (it == devices_.end() && sep != std::string::npos && sep > 0) it = devices_.find(usn.substr(0, sep));
        if (it != devices_.end()) {
          gone = it->second;
          devices_.erase(it);
        }
        // Allows a new fetch when the device announces itself again.
        described_.erase(usn);
      }
      gone.reset();
      NotifyDeviceListChanged();
    }
  } else if (len >= 8 && strncasecmp(data, "HTTP/1.1", 8) == 0) {
    const SsdpHeaders headers = ParseSsdpHeaders(data, len);
    const std::string location = Header(headers, "Location");
    const std::string usn = Header(headers, "USN");
    if (!location.empty() && !usn.empty()) QueueFetch(location, usn, sender);
  }
}

// A description is fetched only from the host that sent the datagram, so one machine cannot direct
// requests at another.
void Upnp::QueueFetch(const std::string& location, const std::string& usn, const std::string& sender) {
  if (HttpUrlHost(location) != sender) {
    LOG(LS_WARNING) << "description " << location << " not on the sender " << sender << ", ignored";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Devices repeat their announcements; a USN that is being fetched or is already described
    // needs no second request.
    if (fetching_.count(usn) || described_.count(usn)) return;
    if (fetching_.size() >= kMaxFetchesInFlight) {
      LOG(LS_WARNING) << "too many description fetches, " << usn << " dropped";
      return;
    }
    fetching_.insert(usn);
  }
  // If there is no pool, the mark is taken back, otherwise this USN would be ignored from then on.
  if (!QueueTask([this, location, usn, sender] { FetchDescription(location, usn, sender); })) {
    std::lock_guard<std::mutex> lock(mutex_);
    fetching_.erase(usn);
  }
}

// Runs on a pool thread. A failed, oversize or unreadable description adds nothing to described_,
// so the next announcement tries again.
void Upnp::FetchDescription(const std::string& location, const std::string& usn, const std::string& sender) {
  fetch_count_.fetch_add(1);
  std::string host, path;
  SplitUrl(location, &host, &path);
  std::string body;
  bool too_big = false;
  httplib::Client client(host);
  client.set_connection_timeout(kFetchTimeoutSeconds);
  client.set_read_timeout(kFetchTimeoutSeconds);
  client.set_write_timeout(kFetchTimeoutSeconds);
  auto res = client.Get(path.empty() ? "/" : path, [&](const char* data, size_t n) {
    // Tested before appending, so the body never grows beyond the limit; returning false breaks
    // off the download.
    if (body.size() + n > kMaxDescription) {
      too_big = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  std::shared_ptr<Device> device;
  if (too_big)
    LOG(LS_WARNING) << "description " << location << " larger than " << kMaxDescription << " bytes dropped";
  else if (res && res->status == 200)
    device = ParseDescription(body, location, usn);
  if (device) {
    device->sourceHost = sender;
    // AddDevice marks the USN as described before fetching_ releases it below. The other order
    // would leave a gap in which a repeated announcement starts a second fetch.
    AddDevice(device, usn);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  fetching_.erase(usn);
}

void Upnp::AddDevice(std::shared_ptr<Device> device, const std::string& usn) {
  LOG(LS_INFO) << "Upnp::addDevice" << ": " << device->Text();
  std::shared_ptr<Device> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index operator creates an empty slot for a new uuid, in which case replaced is null. An
    // old device is moved out and released after the lock.
    auto& slot = devices_[device->uuid];
    replaced = std::move(slot);
    slot = std::move(device);
    described_.insert(usn);
  }
  replaced.reset();
  NotifyDeviceListChanged();
}

// Callbacks run on a copy without mutex_, so a listener may call back into this class. The cost is
// that one removed during a round can still be called in it, so removal alone does not make it
// ready for deletion.
std::vector<UpnpListener*> Upnp::ListenersCopy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_;
}

void Upnp::NotifyDeviceListChanged() {
  for (UpnpListener* l : ListenersCopy()) l->onDeviceListChanged(this);
}

void Upnp::NotifySoapResult(int number, int code, const std::map<std::string, std::string>& result) {
  for (UpnpListener* l : ListenersCopy()) l->onSoapResult(number, code, result);
}

// False means the task was dropped and the caller must undo its preparations. Testing and queueing
// under one lock keeps StopLocked from taking the pool in between.
bool Upnp::QueueTask(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (!pool_) return false;
  pool_->enqueue(std::move(task));
  return true;
}

// A listener added twice is stored once, so one removeListener is enough.
void Upnp::addListener(UpnpListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Upnp::removeListener(UpnpListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

// The map is a copy, but the devices are shared: they stay valid for the caller even after a
// search has emptied the table.
std::map<std::string, std::shared_ptr<Device>> Upnp::devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::shared_ptr<Device> Upnp::findDevice(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = devices_.find(uuid);
  return it == devices_.end() ? nullptr : it->second;
}

// An existing control object is returned even when its device has left the table, and it keeps the
// Device it was created with. Null only when neither is known.
std::shared_ptr<UpnpRender> Upnp::getRender(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = renders_.find(uuid);
  if (it != renders_.end()) return it->second;
  auto device = devices_.find(uuid);
  if (device == devices_.end()) return nullptr;
  auto render = std::make_shared<UpnpRender>(device->second);
  renders_[uuid] = render;
  return render;
}

// Removes the control object under the lock but sends the stop outside it. Unlike stopPlay, it
// does not create an object just to stop it; 0 means there was none and the callback is not
// called.
int Upnp::stopRender(const std::string& uuid, UpnpRender::ResultCallback callback) {
  std::shared_ptr<UpnpRender> render;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = renders_.find(uuid);
    if (it == renders_.end()) return 0;
    render = std::move(it->second);
    renders_.erase(it);
  }
  return render->stop(std::move(callback));
}

// *address is written only on success. It is worked out anew for each server start, so a restart
// picks up a changed network.
bool Upnp::ComputeUrlPrefix(std::string* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(LS_WARNING) << "socket error " << ErrorText();
    return false;
  }
  // Connecting a datagram socket sends nothing; it only picks the local
  // address that routes toward the SSDP group.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
  bool ok = false;
  int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (r != 0) {
    LOG(LS_WARNING) << "connect error " << r << " " << ErrorText();
  } else {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    r = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (r != 0) {
      LOG(LS_WARNING) << "getsockname error " << r << " " << ErrorText();
    } else {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
      *address = text;
      ok = true;
    }
  }
  close(fd);
  return ok;
}

int Upnp::port() {
  std::lock_guard<std::mutex> lock(url_mutex_);
  return port_;
}

std::string Upnp::token() {
  std::lock_guard<std::mutex> lock(url_mutex_);
  return token_;
}

std::string Upnp::urlPrefix() {
  std::lock_guard<std::mutex> lock(url_mutex_);
  // A server that could not bind has no URLs.
  if (port_ < 0 || local_address_.empty()) return std::string();
  return "http://" + local_address_ + ":" + std::to_string(port_);
}

// "window.flv" and "/window.flv" give the same URL, and a null or empty path gives the token
// prefix alone. The two getters lock url_mutex_ themselves, so it must not be held here.
std::string Upnp::UrlOf(const char* path) {
  std::string prefix = urlPrefix();
  if (prefix.empty()) return prefix;
  prefix += "/" + token();
  if (!path || !*path) return prefix;
  return prefix + (path[0] == '/' ? "" : "/") + path;
}

// One file at a time: a new path replaces the old one under the same URL, while responses already
// running keep their open file. The file is not checked here; a missing one yields 404 on request.
// Null or empty withdraws it.
std::string Upnp::setMediaFile(const char* path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!path || !*path) {
      routes_.erase("/media");
      return std::string();
    }
    routes_["/media"] = path;
  }
  return UrlOf("/media");
}

std::string Upnp::getWindowUrl() { return UrlOf("/window.flv"); }

// Only remembers the window; a capture is started when a client asks for the stream.
std::string Upnp::getWindowUrl(intptr_t window) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
  }
  return getWindowUrl();
}

// Joins the current window capture if there is one and otherwise starts one for the remembered
// window. The client gets its own buffer, attached as a writer of that capture.
void Upnp::ServeWindow(MediaServer* server, httplib::Response& res) {
  CastCaptureSource* source;
  DeviceSettings* settings;
  intptr_t window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = capture_source_;
    settings = settings_;
    window = window_;
  }
  auto buffer = std::make_shared<FlvBuffer>();
  // Held until the client is attached, so two first clients do not both start a capture, and a
  // leaving client cannot stop the capture that a new one is joining.
  std::lock_guard<std::mutex> attach(server->capture_mutex);
  int id = source ? source->LastWindowCaptureId() : 0;
  if (id == 0 && source && window) {
    // The defaults apply when no settings object was given.
    auto get = [settings](const char* key, int def) { return settings ? settings->GetInt("Record", key, def) : def; };
    const int video_bitrate = get("VideoBitRate", 819200);
    const int audio_bitrate = get("AudioBitRate", 32768);
    const int max_width = get("MaxWidth", 1440);
    const int max_height = get("MaxHeight", 1024);
    const int fps = get("Fps", 25);
    id = source->StartWindow(".flv", ACM_BOTH, fps, max_width, max_height, video_bitrate, audio_bitrate, window);
  }
  // The capture is used under the registry's lock: a stop from another thread (which
  // deletes its writer) waits until the stream's buffer is attached.
  bool attached = false;
  if (id > 0) {
    source->WithCapture(id, [&](ScreenCaptureFlv& capture) {
      ClipSaver* saver = dynamic_cast<ClipSaver*>(capture.writer());
      if (!saver) return;
      // The saver gets a bare pointer, so the buffer has to outlive this attachment; the hold on
      // the capture and the handlers below see to that.
      saver->AddWriter(buffer.get());
      // The request's handlers may be gone (a client that leaves while the capture stops)
      // before the writer's close writes into the buffer for the last time.
      capture.HoldUntilDestroyed(buffer);
      // A client that joins a running stream can start decoding only at a key frame.
      capture.set_need_key_frame();
      attached = true;
    });
  }
  if (!attached) {
    res.status = 404;
    res.set_content(kNotFound, "text/plain");
    return;
  }
  res.status = 200;
  // No length is given because a live stream has no known end, and for the same reason the offset
  // is ignored.
  res.set_content_provider(
      "video/flv",
      [buffer](size_t, httplib::DataSink& sink) {
        if (buffer->overflowed()) {
          LOG(LS_WARNING) << "window stream client stopped reading, response ended";
          return false;
        }
        // Waiting on the buffer instead of polling keeps an idle client cheap.
        if (!buffer->WaitData(std::chrono::milliseconds(20))) return true;
        char chunk[FlvBuffer::kReadChunk];
        const int n = buffer->Read(chunk);
        // Reading nothing keeps the response open for another call; a failed write ends it and
        // leads to the release handler.
        return n <= 0 || sink.write(chunk, static_cast<size_t>(n));
      },
      [server, source, id, buffer](bool) {
        // Same lock as for attaching, so the writer count cannot change through another client
        // between the test and the stop.
        std::lock_guard<std::mutex> release(server->capture_mutex);
        bool last = false;
        source->WithCapture(id, [&](ScreenCaptureFlv& capture) {
          if (ClipSaver* saver = dynamic_cast<ClipSaver*>(capture.writer())) {
            saver->DelWriter(buffer.get());
            last = saver->WriterCount() == 0;
          }
        });
        // Called after WithCapture has returned, and so not under the registry's lock. With other
        // writers left, or with the capture already gone, last is false and nothing is stopped.
        if (last) source->StopCapture(id);
        buffer->Reset();
      });
}

// This and the following calls return the request number. For an unknown uuid they return 0 and
// drop the callback uncalled. The first call for a device creates its control object.
int Upnp::setAVTransportURI(const std::string& uuid, const std::string& url, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->setAVTransportURI(url, std::move(callback)) : 0;
}

// Reuses the speed held by the control object, so resuming does not change it.
int Upnp::play(const std::string& uuid, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->play(std::move(callback), render->speed()) : 0;
}

int Upnp::playWithSpeed(const std::string& uuid, float speed, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->play(std::move(callback), speed) : 0;
}

int Upnp::pause(const std::string& uuid, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->pause(std::move(callback)) : 0;
}

// Keeps the control object for further use, whereas stopRender removes it.
int Upnp::stopPlay(const std::string& uuid, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->stop(std::move(callback)) : 0;
}

int Upnp::seek(const std::string& uuid, float seconds, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->seek(seconds, std::move(callback)) : 0;
}

int Upnp::setVolume(const std::string& uuid, int volume, UpnpRender::ResultCallback callback) {
  auto render = getRender(uuid);
  return render ? render->setVolume(volume, std::move(callback)) : 0;
}

int Upnp::getVolume(const std::string& uuid, UpnpRender::VolumeCallback callback) {
  auto render = getRender(uuid);
  return render ? render->getVolume(std::move(callback)) : 0;
}

int Upnp::getPositionInfo(const std::string& uuid, UpnpRender::PositionCallback callback) {
  auto render = getRender(uuid);
  return render ? render->getPositionInfo(std::move(callback)) : 0;
}

int Upnp::getTransportInfo(const std::string& uuid, UpnpRender::TransportCallback callback) {
  auto render = getRender(uuid);
  return render ? render->getTransportInfo(std::move(callback)) : 0;
}

}  // namespace tovel_rtc
