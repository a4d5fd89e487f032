#ifndef WEBRTC_API_DATACHANNELINTERFACE_H_
#define WEBRTC_API_DATACHANNELINTERFACE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/base/refcount.h"

namespace webrtc {

struct DataChannelInit {
  bool reliable = false;        // deprecated; ordered + no limits means reliable
  bool ordered = true;
  int maxRetransmitTime = -1;   // ms, -1 = unset
  int maxRetransmits = -1;      // -1 = unset
  std::string protocol;
  bool negotiated = false;
  int id = -1;
};

// One message: bytes and whether they are binary or UTF-8 text.
struct DataBuffer {
  DataBuffer(const std::string& text) : data(text.begin(), text.end()), binary(false) {}
  DataBuffer(const std::vector<uint8_t>& bytes, bool is_binary) : data(bytes), binary(is_binary) {}
  DataBuffer(const uint8_t* bytes, size_t size, bool is_binary) : data(bytes, bytes + size), binary(is_binary) {}
  size_t size() const { return data.size(); }

  std::vector<uint8_t> data;
  bool binary;
};

// Callbacks of a data channel, on the signalling thread.
class DataChannelObserver {
 public:
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual void OnBufferedAmountChange(uint64_t /*previous_amount*/) {}

 protected:
  virtual ~DataChannelObserver() {}
};

class DataChannelInterface : public rtc::RefCountInterface {
 public:
  enum DataState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };

  static const char* DataStateString(DataState state);

  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual bool reliable() const = 0;
  virtual bool ordered() const { return false; }
  virtual std::string protocol() const { return std::string(); }
  virtual bool negotiated() const { return false; }
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  virtual void Close() = 0;
  // False when the channel is not open or the message is too large
  // (more than 65535 bytes).
  virtual bool Send(const DataBuffer& buffer) = 0;

 protected:
  ~DataChannelInterface() override {}
};

}  // namespace webrtc

#endif  // WEBRTC_API_DATACHANNELINTERFACE_H_
