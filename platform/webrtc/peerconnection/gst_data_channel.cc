#include "peerconnection/gst_data_channel.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "webrtc/base/logging.h"

namespace webrtc {
namespace gst {

namespace {
constexpr size_t kMaxMessageSize = 65535;
}

struct GstDataChannel::Link : std::enable_shared_from_this<GstDataChannel::Link> {
  std::shared_ptr<Poster> poster;
  std::mutex mutex;
  GstDataChannel* owner = nullptr;  // cleared when the wrapper goes

  // Runs `f` on the signalling thread if the wrapper still exists then.
  void Post(std::function<void(GstDataChannel*)> f) {
    std::shared_ptr<Link> self = shared_from_this();
    poster->Post([self, f]() {
      GstDataChannel* target;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        target = self->owner;
      }
      if (target) f(target);
    });
  }
};

namespace {

struct HandlerData {
  std::shared_ptr<GstDataChannel::Link> link;
};

void FreeHandlerData(gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }

std::shared_ptr<GstDataChannel::Link> LinkOf(gpointer data) { return static_cast<HandlerData*>(data)->link; }

void OnOpen(GstWebRTCDataChannel*, gpointer data) {
  LinkOf(data)->Post([](GstDataChannel* dc) { dc->DeliverState(DataChannelInterface::kOpen); });
}

void OnClose(GstWebRTCDataChannel*, gpointer data) {
  LinkOf(data)->Post([](GstDataChannel* dc) { dc->DeliverState(DataChannelInterface::kClosed); });
}

void OnError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  LOG(LS_WARNING) << "data channel error: " << (error ? error->message : "?");
  LinkOf(data)->Post([](GstDataChannel* dc) { dc->DeliverState(DataChannelInterface::kClosed); });
}

void OnMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const uint8_t* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  DataBuffer buffer(p ? p : reinterpret_cast<const uint8_t*>(""), p ? size : 0, true);
  LinkOf(data)->Post([buffer](GstDataChannel* dc) { dc->DeliverMessage(buffer); });
}

void OnMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  DataBuffer buffer(std::string(text ? text : ""));
  LinkOf(data)->Post([buffer](GstDataChannel* dc) { dc->DeliverMessage(buffer); });
}

}  // namespace

rtc::scoped_refptr<GstDataChannel> GstDataChannel::Create(GstWebRTCDataChannel* channel,
                                                          std::shared_ptr<Poster> poster) {
  rtc::scoped_refptr<GstDataChannel> dc(new rtc::RefCountedObject<GstDataChannel>());
  dc->channel_ = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  gchar* label = nullptr;
  gchar* protocol = nullptr;
  gboolean ordered = TRUE, negotiated = FALSE;
  gint max_retransmits = -1, max_time = -1;
  g_object_get(channel, "label", &label, "protocol", &protocol, "ordered", &ordered, "negotiated", &negotiated,
               "max-retransmits", &max_retransmits, "max-packet-lifetime", &max_time, nullptr);
  dc->label_ = label ? label : "";
  dc->protocol_ = protocol ? protocol : "";
  g_free(label);
  g_free(protocol);
  dc->ordered_ = ordered;
  dc->negotiated_ = negotiated;
  dc->max_retransmits_ = max_retransmits;
  dc->max_time_ = max_time;
  GstWebRTCDataChannelState st;
  g_object_get(channel, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) dc->state_ = kOpen;

  dc->link_ = std::make_shared<Link>();
  dc->link_->poster = std::move(poster);
  dc->link_->owner = dc.get();
  auto connect = [&](const char* signal, GCallback cb) {
    dc->handler_ids_.push_back(g_signal_connect_data(channel, signal, cb, new HandlerData{dc->link_},
                                                     FreeHandlerData, static_cast<GConnectFlags>(0)));
  };
  connect("on-open", G_CALLBACK(OnOpen));
  connect("on-close", G_CALLBACK(OnClose));
  connect("on-error", G_CALLBACK(OnError));
  connect("on-message-data", G_CALLBACK(OnMessageData));
  connect("on-message-string", G_CALLBACK(OnMessageString));
  return dc;
}

GstDataChannel::~GstDataChannel() { Detach(); }

void GstDataChannel::Detach() {
  if (link_) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->owner = nullptr;
  }
  if (channel_) {
    for (unsigned long id : handler_ids_) g_signal_handler_disconnect(channel_, id);
    handler_ids_.clear();
    gst_object_unref(channel_);
    channel_ = nullptr;
  }
  state_ = kClosed;
}

int GstDataChannel::id() const {
  if (!channel_) return -1;
  gint id = -1;
  g_object_get(channel_, "id", &id, nullptr);
  return id;
}

uint64_t GstDataChannel::buffered_amount() const {
  if (!channel_) return 0;
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::Close() {
  if (!channel_ || state_ == kClosed || state_ == kClosing) return;
  state_ = kClosing;
  gst_webrtc_data_channel_close(channel_);
}

bool GstDataChannel::Send(const DataBuffer& buffer) {
  if (!channel_ || state_ != kOpen) {
    LOG(LS_WARNING) << "data channel " << label_ << " is not open";
    return false;
  }
  if (buffer.size() > kMaxMessageSize) {
    LOG(LS_ERROR) << "data channel message of " << buffer.size() << " bytes is too large (max " << kMaxMessageSize
                  << ")";
    return false;
  }
  GError* error = nullptr;
  gboolean ok;
  if (buffer.binary) {
    GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
    ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
  } else {
    std::string text(buffer.data.begin(), buffer.data.end());
    ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
  }
  if (!ok) {
    LOG(LS_ERROR) << "data channel send failed: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

void GstDataChannel::DeliverState(DataState state) {
  if (state_ == state) return;
  state_ = state;
  if (observer_) observer_->OnStateChange();
}

void GstDataChannel::DeliverMessage(const DataBuffer& buffer) {
  if (observer_) observer_->OnMessage(buffer);
}

}  // namespace gst
}  // namespace webrtc
