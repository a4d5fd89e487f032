#ifndef PEERCONNECTION_GST_DATA_CHANNEL_H_
#define PEERCONNECTION_GST_DATA_CHANNEL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peerconnection/gst_peer_connection.h"
#include "webrtc/api/datachannelinterface.h"

namespace webrtc {
namespace gst {

// A data channel over a webrtcbin channel. Its callbacks are posted to the
// signalling thread.
class GstDataChannel : public DataChannelInterface {
 public:
  static rtc::scoped_refptr<GstDataChannel> Create(GstWebRTCDataChannel* channel, std::shared_ptr<Poster> poster);

  void RegisterObserver(DataChannelObserver* observer) override { observer_ = observer; }
  void UnregisterObserver() override { observer_ = nullptr; }
  std::string label() const override { return label_; }
  bool reliable() const override { return ordered_ && max_retransmits_ < 0 && max_time_ < 0; }
  bool ordered() const override { return ordered_; }
  std::string protocol() const override { return protocol_; }
  bool negotiated() const override { return negotiated_; }
  int id() const override;
  DataState state() const override { return state_; }
  uint64_t buffered_amount() const override;
  void Close() override;
  bool Send(const DataBuffer& buffer) override;

  // Drops the webrtcbin channel; no callback follows.
  void Detach();

  // On the signalling thread, from the channel's GStreamer callbacks.
  void DeliverState(DataState state);
  void DeliverMessage(const DataBuffer& buffer);

  struct Link;  // what GStreamer callbacks hold

 protected:
  GstDataChannel() = default;
  ~GstDataChannel() override;

 private:
  GstWebRTCDataChannel* channel_ = nullptr;
  std::shared_ptr<Link> link_;
  std::vector<unsigned long> handler_ids_;
  DataChannelObserver* observer_ = nullptr;
  std::string label_;
  std::string protocol_;
  bool ordered_ = true;
  bool negotiated_ = false;
  int max_retransmits_ = -1;
  int max_time_ = -1;
  std::atomic<DataState> state_{kConnecting};
};

}  // namespace gst
}  // namespace webrtc

#endif  // PEERCONNECTION_GST_DATA_CHANNEL_H_
