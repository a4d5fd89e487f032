// The casting service: finds DLNA media renderers on the local network with
// SSDP, reads their device descriptions, runs the HTTP server renderers fetch
// media from ("/media": a local file, "/window.flv": the live stream of a
// window capture) and forwards per-device control to one UpnpRender each.
//
// Everything it hands out carries a token made at each start: the server
// answers a request without it with 403 and starts nothing, and it listens
// only on the address the URLs name.
#ifndef TOVEL_RTC_CAST_UPNPSERVER_H_
#define TOVEL_RTC_CAST_UPNPSERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "tovel_rtc/cast/UpnpRender.h"

namespace httplib {
class Response;
class ThreadPool;
}  // namespace httplib

namespace tovel_rtc {

class DeviceSettings;
class ScreenCaptureFlv;

struct ServiceModel {
  std::string serviceType;
  std::string serviceId;
  std::string controlURL;
  std::string eventSubURL;
  std::string SCPDURL;
};

struct Device {
  std::string uuid;
  std::string location;
  std::string URLHeader;  // base of the control URLs, no trailing "/"
  std::string friendlyName;
  std::string modelName;
  std::map<int, std::shared_ptr<ServiceModel>> services;  // 0 AVTransport, 1 RenderingControl
  // The address the SSDP datagram came from: descriptions are fetched from it
  // and control requests go only to it.
  std::string sourceHost;

  // URLHeader + "/" + controlURL of the service; empty when there is none.
  std::string ControlUrl(int serviceIndex) const;
  std::string Text() const;
};

// Index of a service (0 AVTransport, 1 RenderingControl) by its serviceId or
// its serviceType, ignoring case; -1 for anything else.
int ServiceIndexById(const std::string& id);
int ServiceIndexByType(const std::string& type);

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using SsdpHeaders = std::map<std::string, std::string, CaseLess>;

// The header lines of an SSDP datagram (the first line skipped); a line longer
// than 511 characters ends the parsing.
SsdpHeaders ParseSsdpHeaders(const char* data, size_t len);

// A description body: the device it describes, or null when it is not XML or
// has no "device" element. `location` and `usn` come from the datagram.
std::shared_ptr<Device> ParseDescription(const std::string& body, const std::string& location,
                                         const std::string& usn);

// Splits a URL like a description location: host part (scheme, host, port)
// and path. An empty URL gives two empty parts.
void SplitUrl(const std::string& url, std::string* host, std::string* path);
// The host name of an "http://host[:port]/..." URL; empty for another scheme.
std::string HttpUrlHost(const std::string& url);

class Upnp;

class UpnpListener {
 public:
  virtual ~UpnpListener() = default;
  virtual void onDeviceListChanged(Upnp* service) = 0;
  virtual void onSoapResult(int requestNumber, int code, const std::map<std::string, std::string>& result) {
    (void)requestNumber;
    (void)code;
    (void)result;
  }
};

// What "/window.flv" needs of the device object's recording operations: the
// last window capture, starting one, the capture registry and stopping.
class CastCaptureSource {
 public:
  virtual ~CastCaptureSource() = default;
  virtual int LastWindowCaptureId() = 0;
  virtual int StartWindow(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                          int audioBitrate, intptr_t window) = 0;
  // Runs `use` on the capture registered under `id` while a stop of it waits; false when
  // there is none. `use` must not start or stop captures.
  virtual bool WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use) = 0;
  virtual bool StopCapture(int id) = 0;
};

class Upnp {
 public:
  static Upnp* getInstance();

  // Not owned; set before the first "/window.flv" request. Null: that route
  // answers 404.
  void SetCaptureSource(CastCaptureSource* source);
  // Where the "Record" group of the settings is read from; null: defaults.
  void SetSettings(DeviceSettings* settings);

  void start();
  void stop(bool release);
  bool running() const { return socket_.load() >= 0; }
  void search();
  void addListener(UpnpListener* listener);
  void removeListener(UpnpListener* listener);
  std::map<std::string, std::shared_ptr<Device>> devices();
  std::shared_ptr<Device> findDevice(const std::string& uuid);
  std::shared_ptr<UpnpRender> getRender(const std::string& uuid);
  int stopRender(const std::string& uuid, UpnpRender::ResultCallback callback);

  std::string setMediaFile(const char* path);
  std::string getWindowUrl();
  std::string getWindowUrl(intptr_t window);

  int setAVTransportURI(const std::string& uuid, const std::string& url, UpnpRender::ResultCallback callback);
  int play(const std::string& uuid, UpnpRender::ResultCallback callback);
  int playWithSpeed(const std::string& uuid, float speed, UpnpRender::ResultCallback callback);
  int pause(const std::string& uuid, UpnpRender::ResultCallback callback);
  int stopPlay(const std::string& uuid, UpnpRender::ResultCallback callback);
  int seek(const std::string& uuid, float seconds, UpnpRender::ResultCallback callback);
  int setVolume(const std::string& uuid, int volume, UpnpRender::ResultCallback callback);
  int getVolume(const std::string& uuid, UpnpRender::VolumeCallback callback);
  int getPositionInfo(const std::string& uuid, UpnpRender::PositionCallback callback);
  int getTransportInfo(const std::string& uuid, UpnpRender::TransportCallback callback);

  // The datagram text the M-SEARCH sends.
  static std::string SearchDatagram();
  // Handles one datagram from `sender` (dotted IPv4 text); the receive loop's
  // step, also fed by the fuzz target.
  void HandleDatagram(const char* data, size_t len, const std::string& sender);

  // Queues `task` on the server's worker pool; false when there is none.
  bool QueueTask(std::function<void()> task);
  // Tells every listener of a finished renderer request.
  void NotifySoapResult(int number, int code, const std::map<std::string, std::string>& result);

  int port();
  std::string urlPrefix();
  std::string token();
  int fetchCount() const { return fetch_count_.load(); }

  static constexpr size_t kMaxDescription = 64 * 1024;
  static constexpr int kFetchTimeoutSeconds = 3;
  static constexpr size_t kMaxFetchesInFlight = 16;

 private:
  struct MediaServer;

  Upnp();
  ~Upnp();
  void StopLocked();
  void ReceiveLoop(int fd, int notify_fd);
  bool StartServer();
  void ServeWindow(MediaServer* server, httplib::Response& response);
  void NotifyDeviceListChanged();
  void QueueFetch(const std::string& location, const std::string& usn, const std::string& sender);
  void FetchDescription(const std::string& location, const std::string& usn, const std::string& sender);
  void AddDevice(std::shared_ptr<Device> device, const std::string& usn);
  bool ComputeUrlPrefix(std::string* address);
  std::string UrlOf(const char* path);
  std::vector<UpnpListener*> ListenersCopy();

  std::mutex mutex_;  // devices_, renders_, listeners_, routes_, usn sets, window_
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<std::string, std::shared_ptr<UpnpRender>> renders_;
  std::vector<UpnpListener*> listeners_;
  std::map<std::string, std::string> routes_;
  std::set<std::string> fetching_;   // USNs with a description fetch in flight
  std::set<std::string> described_;  // USNs described since the last search
  intptr_t window_ = 0;

  std::mutex pool_mutex_;  // pool_: read by every thread that queues work
  std::shared_ptr<httplib::ThreadPool> pool_;  // the server's worker pool while it runs

  std::mutex state_mutex_;  // start/stop
  std::atomic<int> socket_{-1};
  int notify_socket_ = -1;  // port 1900, for announcements; under state_mutex_
  std::thread receive_thread_;
  std::shared_ptr<MediaServer> server_;
  int start_count_ = 0;
  std::mutex url_mutex_;  // port_, local_address_, token_: read from any thread
  int port_ = -1;
  std::string local_address_;
  std::string token_;
  std::atomic<int> fetch_count_{0};
  CastCaptureSource* capture_source_ = nullptr;
  DeviceSettings* settings_ = nullptr;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAST_UPNPSERVER_H_
