// Control of one DLNA media renderer: every operation is one SOAP request of
// the AVTransport:1 or RenderingControl:1 service, queued on the casting
// service's worker pool; its outcome reaches the service's listeners and then
// the caller's callback on a pool thread.
#ifndef TOVEL_RTC_CAST_UPNPRENDER_H_
#define TOVEL_RTC_CAST_UPNPRENDER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <pugixml.hpp>

namespace tovel_rtc {

struct Device;

using SoapResult = std::map<std::string, std::string>;

struct TransportInfo {
  char state[32] = {0};
  char status[32] = {0};
  float speed = 1.0f;
};

struct AVPositionInfo {
  float trackDuration = 0;
  float absTime = 0;
  float relTime = 0;
};

// Result codes of a request.
enum SoapCode {
  kSoapOk = 0,
  kSoapNoResponse = -1,
  kSoapNoBody = -2,
  kSoapNotXml = -3,
  kSoapFault = -4,
};

// "00:01:02" and the like as seconds: 0 for empty text, -1 for fewer than
// three ":"-separated pieces; pieces read by their leading digits.
float ParseUpnpTime(const char* text);
// A decimal integer by its leading digits; `def` when there are none.
int ParseUpnpInt(const std::string& text, int def);
// A float; `def` when the text does not start with a number.
float ParseUpnpFloat(const std::string& text, float def);

// Reads a reply: `body` null means no response came. Fills `result` and
// returns the code (0, -2, -3, -4 or the HTTP status).
int ParseSoapReply(const std::string* body, int status, const std::string& responseName, SoapResult* result);

const char* UpnpServiceType(int serviceIndex);

class SoapAction {
 public:
  explicit SoapAction(const char* action, int serviceIndex = 0);
  void AddArg(const char* name, const std::string& value);
  // The envelope text as sent (adds the "xmlns:u" attribute once).
  std::string Body();
  // "\"<service type>#<action>\"".
  std::string HeaderValue() const;
  // Queues the request; the request number, 0 when nothing was sent (then
  // `done` is never called).
  int Send(const std::shared_ptr<Device>& device, std::function<void(int, const SoapResult&)> done);

  const std::string& action() const { return action_; }

 private:
  int service_;
  std::string action_;
  pugi::xml_document doc_;
  pugi::xml_node action_node_;
  bool namespaced_ = false;
};

class UpnpRender : public std::enable_shared_from_this<UpnpRender> {
 public:
  using ResultCallback = std::function<void(int code, const std::string& message)>;
  using VolumeCallback = std::function<void(int code, int volume)>;
  using PositionCallback = std::function<void(int code, AVPositionInfo info)>;
  using TransportCallback = std::function<void(int code, TransportInfo info)>;

  explicit UpnpRender(std::shared_ptr<Device> device);
  ~UpnpRender();
  UpnpRender(const UpnpRender&) = delete;
  UpnpRender& operator=(const UpnpRender&) = delete;

  int setAVTransportURI(const std::string& uri, ResultCallback callback);
  int play(ResultCallback callback, float speed);
  int pause(ResultCallback callback);
  int stop(ResultCallback callback);
  int seek(float seconds, ResultCallback callback);
  int seekToTarget(const std::string& target, ResultCallback callback);
  int getPositionInfo(PositionCallback callback);
  int getTransportInfo(TransportCallback callback);
  int getVolume(VolumeCallback callback);
  int setVolume(int volume, ResultCallback callback);
  int setVolumeWith(const std::string& volume, ResultCallback callback);

  float speed() const;
  std::string uri() const;
  const std::shared_ptr<Device>& device() const { return device_; }

  // "%02d:%02d:%02d" of the whole seconds.
  static std::string TimeText(float seconds);

 private:
  void SetSpeed(float speed);
  void SetUri(const std::string& uri);

  std::shared_ptr<Device> device_;
  mutable std::mutex mutex_;  // uri_ and speed_: written on pool threads
  std::string uri_;
  float speed_ = 1.0f;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAST_UPNPRENDER_H_
