#include "peerconnection/gst_peer_connection.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>

#include "peerconnection/gst_codecs.h"
#include "peerconnection/gst_data_channel.h"
#include "webrtc/api/jsepsessiondescription.h"
#include "webrtc/api/mediastream.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"

namespace webrtc {
namespace gst {

namespace {

// Nobody pops a connection pipeline's bus: every message posted there (state changes, and a
// latency message each time a jitter buffer is resized) would stay queued for the whole
// class. Errors and warnings are logged; every message is dropped once seen, and a dropped
// message is the handler's to release.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer) {
  GError* error = nullptr;
  gchar* detail = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &error, &detail);
    LOG(LS_WARNING) << "pipeline error from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": "
                    << (error ? error->message : "") << " (" << (detail ? detail : "") << ")";
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    gst_message_parse_warning(message, &error, &detail);
    LOG(LS_INFO) << "pipeline warning from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ": "
                 << (error ? error->message : "");
  }
  if (error) g_error_free(error);
  g_free(detail);
  gst_message_unref(message);
  return GST_BUS_DROP;
}

uint32_t RandomSsrc() {
  static std::mt19937 rng(std::random_device{}());
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  uint32_t v = 0;
  while (v == 0) v = rng();
  return v;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when a live m-line of the description carries FEC (ULPFEC, or RED that may wrap it).
bool NegotiatesFec(const std::string& sdp) {
  std::vector<SdpSection> sections;
  if (!ParseSdpText(sdp, &sections, nullptr, nullptr, nullptr)) return false;
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].port == 0) continue;
    for (const std::string& line : sections[i].lines) {
      if (line.compare(0, 9, "a=rtpmap:") != 0) continue;
      const size_t name = line.find(' ');
      if (name == std::string::npos) continue;
      const std::string encoding = line.substr(name + 1, line.find('/', name) - name - 1);
      if (strcasecmp(encoding.c_str(), "ulpfec") == 0 || strcasecmp(encoding.c_str(), "red") == 0) return true;
    }
  }
  return false;
}

// webrtcbin names the track of an "msid" after its transceiver; the
// description carries the track's own id instead, as WebRTC's does.
std::string NameTracks(const std::string& sdp, const std::map<std::string, std::string>& names) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (line.find("msid:") != std::string::npos) {
      const size_t space = line.rfind(' ');
      if (space != std::string::npos) {
        auto it = names.find(line.substr(space + 1));
        if (it != names.end()) line = line.substr(0, space + 1) + it->second;
      }
    }
    out += line + (cr ? "\r" : "") + (end < sdp.size() ? "\n" : "");
    pos = end + 1;
  }
  return out;
}

}  // namespace

void EnsureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// GStreamer's DTLS elements share one generated certificate per process,
// made when the first of them is created. The plugins a connection loads
// on its first description are loaded here too.
void PrepareDtlsCertificate() {
  EnsureGstInit();
  const int64_t start = rtc::TimeMillis();
  for (const char* name : {"webrtcbin", "rtpbin", "rtpjitterbuffer", "nicesrc", "nicesink", "dtlssrtpenc",
                           "dtlssrtpdec", "srtpenc", "srtpdec", "sctpenc", "sctpdec", "appsrc", "appsink",
                           "videoconvert", "audioconvert", "audioresample"}) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) gst_object_unref(loaded);
      gst_object_unref(factory);
    }
  }
  CodecsInOrder(true, std::string());  // the codec table looks its elements up once
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (!dtls) {
    LOG(LS_WARNING) << "no DTLS element: encrypted media is not available";
    return;
  }
  gchar* pem = nullptr;
  g_object_get(dtls, "pem", &pem, nullptr);
  if (!pem) LOG(LS_WARNING) << "no DTLS certificate was made";
  g_free(pem);
  gst_object_unref(dtls);
  LOG(LS_INFO) << "DTLS certificate and media plugins ready in " << rtc::TimeMillis() - start << " ms";
}

namespace {
constexpr int kMinJitterBufferMs = 10;  // one 10 ms audio frame of slack
constexpr int kMaxJitterBufferMs = 250;
constexpr int kJitterCheckMs = 1000;
}  // namespace

int NextJitterBufferMs(int current_ms, double jitter_ms) {
  int wanted = static_cast<int>(kMinJitterBufferMs + 4 * (jitter_ms > 0 ? jitter_ms : 0));
  if (wanted > kMaxJitterBufferMs) wanted = kMaxJitterBufferMs;
  if (wanted >= current_ms) return wanted;
  // Shrink by a tenth a step, so that one quiet second after a burst does
  // not undo it.
  return std::max(wanted, current_ms - std::max(1, current_ms / 10));
}

// --- Poster ----------------------------------------------------------------

Poster::~Poster() = default;

void Poster::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive_ || !thread_) return;
  thread_->Post(this, 0, new rtc::ScopedMessageData<std::function<void()>>(new std::function<void()>(std::move(task))));
}

void Poster::PostDelayed(int ms, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!alive_ || !thread_) return;
  thread_->PostDelayed(ms, this, 0,
                       new rtc::ScopedMessageData<std::function<void()>>(new std::function<void()>(std::move(task))));
}

void Poster::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = false;
  if (thread_) thread_->Clear(this);
}

void Poster::OnMessage(rtc::Message* msg) {
  auto* data = static_cast<rtc::ScopedMessageData<std::function<void()>>*>(msg->pdata);
  std::unique_ptr<std::function<void()>> task(data->release());
  delete data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) return;
  }
  (*task)();
}

// --- Senders ---------------------------------------------------------------

struct GstPeerConnection::Sender : public rtc::VideoSinkInterface<cricket::VideoFrame>, public AudioSendSink {
  std::string kind;
  rtc::scoped_refptr<MediaStreamTrackInterface> track;
  uint32_t ssrc = 0;
  GstElement* appsrc = nullptr;
  VoiceEngineImpl* voice_engine = nullptr;
  std::mutex mutex;
  int width = 0;
  int height = 0;
  GstVideoInfo info;
  std::vector<int16_t> silence;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // The codecs offered, in order; the encoding branch is built for the one
  // the far side chose, once the answer is known.
  std::vector<const GstCodec*> codecs;
  GstPad* sinkpad = nullptr;
  GstElement* encoder = nullptr;  // under mutex, like appsrc
  bool built = false;

  ~Sender() override {
    Detach();
    if (transceiver) gst_object_unref(transceiver);
    if (sinkpad) gst_object_unref(sinkpad);
  }

  void Detach() {
    if (kind == MediaStreamTrackInterface::kVideoKind && track)
      static_cast<VideoTrackInterface*>(track.get())->RemoveSink(this);
    if (kind == MediaStreamTrackInterface::kAudioKind && voice_engine) voice_engine->RemoveSendSink(this);
    voice_engine = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (appsrc) gst_object_unref(appsrc);
    appsrc = nullptr;
    if (encoder) gst_object_unref(encoder);
    encoder = nullptr;
  }

  // Capture thread: one I420 picture into the encoder.
  void OnFrame(const cricket::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!appsrc || frame.IsZeroSize()) return;
    if (frame.width() != width || frame.height() != height) {
      width = frame.width();
      height = frame.height();
      // The encoder starts again on new caps and takes its threads then.
      if (encoder && g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "threads"))
        g_object_set(encoder, "threads", VideoEncoderThreads(width, height), nullptr);
      gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
      GstCaps* caps = gst_video_info_to_caps(&info);
      gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
      gst_caps_unref(caps);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, buffer, GST_MAP_WRITE)) {
      gst_buffer_unref(buffer);
      return;
    }
    const uint8_t* planes[3] = {frame.GetYPlane(), frame.GetUPlane(), frame.GetVPlane()};
    const int pitches[3] = {frame.GetYPitch(), frame.GetUPitch(), frame.GetVPitch()};
    for (int p = 0; p < 3; ++p) {
      uint8_t* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
      const int dst_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
      const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&vf, p);
      const int cols = GST_VIDEO_FRAME_COMP_WIDTH(&vf, p);
      for (int r = 0; r < rows; ++r) memcpy(dst + r * dst_stride, planes[p] + r * pitches[p], cols);
    }
    gst_video_frame_unmap(&vf);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  }

  // Recording thread: one 10 ms frame into the encoder; a disabled track
  // sends silence.
  void OnSendAudio(const int16_t* samples, size_t count, int /*sample_rate*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!appsrc) return;
    const bool enabled = track && track->enabled();
    if (!enabled) {
      silence.assign(count, 0);
      samples = silence.data();
    }
    if (auto* audio = dynamic_cast<AudioTrack*>(track.get())) audio->DeliverAudio(samples, count, 48000);
    GstBuffer* buffer = gst_buffer_new_memdup(samples, count * sizeof(int16_t));
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  }
};

// --- GStreamer callbacks ---------------------------------------------------

struct GstCallbacks {
  // Handler data is written on one thread and read on GStreamer's; GLib orders the two with
  // its own locks, which ThreadSanitizer cannot see, so the hand-over is also marked here.
  template <class T>
  static T* Publish(T* data) {
    data->published.store(true, std::memory_order_release);
    return data;
  }
  template <class T>
  static T* Received(gpointer user) {
    auto* data = static_cast<T*>(user);
    (void)data->published.load(std::memory_order_acquire);
    return data;
  }

  struct Data {
    std::shared_ptr<PcShared> shared;
    GstPeerConnection* pc;  // used only inside posted closures
    std::atomic<bool> published{false};
  };
  static void Free(gpointer data, GClosure*) { delete static_cast<Data*>(data); }

  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto* d = Received<Data>(user);
    std::string text = candidate ? candidate : "";
    GstPeerConnection* pc = d->pc;
    d->shared->poster->Post([pc, mline, text] { pc->OnLocalCandidate(static_cast<int>(mline), text); });
  }

  static void OnIceConnectionState(GObject* obj, GParamSpec*, gpointer user) {
    auto* d = Received<Data>(user);
    GstWebRTCICEConnectionState state;
    g_object_get(obj, "ice-connection-state", &state, nullptr);
    GstPeerConnection* pc = d->pc;
    d->shared->poster->Post([pc, state] { pc->OnIceStateFromGst(static_cast<int>(state)); });
  }

  // ICE and DTLS together: logged for the time line of a connection.
  static void OnConnectionState(GObject* obj, GParamSpec*, gpointer) {
    GstWebRTCPeerConnectionState state;
    g_object_get(obj, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) LOG(LS_INFO) << "ICE and DTLS connected";
  }

  static void OnGatheringState(GObject* obj, GParamSpec*, gpointer user) {
    auto* d = Received<Data>(user);
    GstWebRTCICEGatheringState state;
    g_object_get(obj, "ice-gathering-state", &state, nullptr);
    GstPeerConnection* pc = d->pc;
    d->shared->poster->Post([pc, state] { pc->OnGatheringStateFromGst(static_cast<int>(state)); });
  }

  static void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer user) {
    auto* d = Received<Data>(user);
    GstPeerConnection* pc = d->pc;
    gst_object_ref(channel);
    d->shared->poster->Post([pc, channel] {
      pc->OnRemoteDataChannel(channel);
      gst_object_unref(channel);
    });
  }

  // A receive jitter buffer appeared inside webrtcbin: keep it for sizing. A receive storage
  // (every received packet of the last moments, kept for FEC recovery) keeps nothing until an
  // answer negotiates FEC: without it nothing ever reads the storage back.
  static void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer user) {
    auto* d = Received<Data>(user);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    if (g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
      g_object_set(element, "latency", static_cast<guint>(kMinJitterBufferMs), nullptr);
      std::lock_guard<std::mutex> lock(d->shared->mutex);
      if (d->shared->closing) return;
      d->shared->jitter_buffers.push_back(GST_ELEMENT(gst_object_ref(element)));
    } else if (g_strcmp0(GST_OBJECT_NAME(factory), "rtpstorage") == 0) {
      guint64 size_time = 0;  // webrtcbin's, given before the storage is added
      g_object_get(element, "size-time", &size_time, nullptr);
      std::lock_guard<std::mutex> lock(d->shared->mutex);
      if (d->shared->closing) return;
      if (!d->shared->fec_negotiated) g_object_set(element, "size-time", static_cast<guint64>(0), nullptr);
      d->shared->receive_storages.push_back({GST_ELEMENT(gst_object_ref(element)), size_time});
    }
  }

  static std::string PadMid(GstPad* pad) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
      g_object_get(pad, "transceiver", &trans, nullptr);
    std::string mid;
    if (trans) {
      gchar* m = nullptr;
      g_object_get(trans, "mid", &m, nullptr);
      if (m) mid = m;
      g_free(m);
      gst_object_unref(trans);
    }
    return mid;
  }

  // Decoded video: copy into an I420 frame and hand it to the remote track's
  // source, on this (decoding) thread.
  static GstFlowReturn OnVideoSample(GstAppSink* sink, gpointer user) {
    auto* d = Received<SinkData>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_ERROR;
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoFrame vf;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&vf, &info, buffer, GST_MAP_READ)) {
      auto frame_buffer = I420Buffer::Copy(
          GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
          static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0),
          static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 1),
          static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 2));
      gst_video_frame_unmap(&vf);
      switch (GST_VIDEO_INFO_COLORIMETRY(&info).range) {
        case GST_VIDEO_COLOR_RANGE_0_255:
          frame_buffer->set_color_range(VideoFrameBuffer::ColorRange::kFull);
          break;
        case GST_VIDEO_COLOR_RANGE_16_235:
          frame_buffer->set_color_range(VideoFrameBuffer::ColorRange::kLimited);
          break;
        default:
          break;
      }
      rtc::scoped_refptr<VideoSource> target;
      {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        auto it = d->shared->video_outputs.find(d->mid);
        if (it == d->shared->video_outputs.end() && !d->shared->video_outputs.empty() && d->mid.empty())
          it = d->shared->video_outputs.begin();
        if (it != d->shared->video_outputs.end()) target = it->second;
      }
      if (d->first_frame) LOG(LS_INFO) << "first video frame decoded on mid " << d->mid;
      d->first_frame = false;
      if (target) target->OnFrame(cricket::VideoFrame(frame_buffer, static_cast<int64_t>(rtc::TimeNanos())));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  static GstFlowReturn OnAudioSample(GstAppSink* sink, gpointer user) {
    auto* d = Received<SinkData>(user);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_ERROR;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::shared_ptr<AudioReceiveStream> target;
      {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        auto it = d->shared->audio_outputs.find(d->mid);
        if (it == d->shared->audio_outputs.end() && !d->shared->audio_outputs.empty() && d->mid.empty())
          it = d->shared->audio_outputs.begin();
        if (it != d->shared->audio_outputs.end()) target = it->second;
      }
      if (target) target->Push(reinterpret_cast<const int16_t*>(map.data), map.size / sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  struct SinkData {
    std::shared_ptr<PcShared> shared;
    std::string mid;
    bool first_frame = true;  // streaming thread only
    std::atomic<bool> published{false};
  };
  static void FreeSinkData(gpointer data) { delete static_cast<SinkData*>(data); }

  // A remote stream appeared on webrtcbin: build its decoder.
  static void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer user) {
    auto* d = Received<Data>(user);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || d->shared->closing) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const gchar* media = gst_structure_get_string(s, "media");
    const gchar* encoding = gst_structure_get_string(s, "encoding-name");
    const std::string kind = media ? media : "";
    const std::string enc = encoding ? encoding : "";
    gst_caps_unref(caps);
    const std::string mid = PadMid(pad);
    LOG(LS_INFO) << "remote " << kind << " " << enc << " stream on mid " << mid;

    std::string desc;
    const bool video = kind == "video";
    const GstCodec* codec = kind == "video" || kind == "audio" ? CodecByEncoding(video, enc) : nullptr;
    if (codec && video) {
      desc = std::string(codec->decoder) + " ! videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false";
    } else if (codec) {
      desc = std::string(codec->decoder) +
             " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
             "appsink name=out sync=false";
    } else {
      desc = "fakesink sync=false";
      LOG(LS_WARNING) << "unsupported remote stream " << kind << "/" << enc << ", dropped";
    }
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &error);
    if (!bin) {
      LOG(LS_ERROR) << "decoder: " << (error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    if (GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out")) {
      GstAppSinkCallbacks callbacks = {};
      if (video)
        callbacks.new_sample = OnVideoSample;
      else
        callbacks.new_sample = OnAudioSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, Publish(new SinkData{d->shared, mid}), FreeSinkData);
      gst_object_unref(out);
    }
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkpad = gst_element_get_static_pad(bin, "sink");
    if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK) LOG(LS_ERROR) << "cannot link the remote " << kind << " stream";
    gst_object_unref(sinkpad);
    gst_object_unref(pipeline);
  }
};

// --- GstPeerConnection -----------------------------------------------------

rtc::scoped_refptr<GstPeerConnection> GstPeerConnection::Create(const FactoryContext& context,
                                                                const RTCConfiguration& configuration,
                                                                PeerConnectionObserver* observer) {
  rtc::scoped_refptr<GstPeerConnection> pc(
      new rtc::RefCountedObject<GstPeerConnection>(context, configuration, observer));
  if (!pc->Init()) return nullptr;
  return pc;
}

GstPeerConnection::GstPeerConnection(const FactoryContext& context, const RTCConfiguration& configuration,
                                     PeerConnectionObserver* observer)
    : context_(context),
      configuration_(configuration),
      observer_(observer),
      loopback_only_(configuration.ice_loopback_only == RTCConfiguration::kUndefined
                         ? context.loopback_only
                         : configuration.ice_loopback_only != 0) {
  shared_ = std::make_shared<PcShared>();
  shared_->poster = std::make_shared<Poster>(context.signaling_thread);
  shared_->voice_engine = context.voice_engine;
}

GstPeerConnection::~GstPeerConnection() {
  Close();
  shared_->poster->Shutdown();
}

bool GstPeerConnection::HasQueuedBusMessages() const {
  if (!pipeline_) return false;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  const bool pending = gst_bus_have_pending(bus);
  gst_object_unref(bus);
  return pending;
}

void GstPeerConnection::CheckThread(const char* what) const {
  if (context_.signaling_thread && !context_.signaling_thread->IsCurrent())
    LOG(LS_WARNING) << "PeerConnection::" << what << " called off the signalling thread";
}

bool GstPeerConnection::Init() {
  EnsureGstInit();
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) {
    LOG(LS_ERROR) << "webrtcbin is not available";
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    return false;
  }
  shared_->pipeline = pipeline_;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(bus, OnBusMessage, nullptr, nullptr);
  gst_object_unref(bus);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  // The program always bundles everything on one transport.
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  g_object_set(webrtc_, "latency", static_cast<guint>(kMinJitterBufferMs), nullptr);

  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
      g_object_set(ice, "ice-tcp", configuration_.tcp_candidate_policy == kTcpCandidatePolicyEnabled && !loopback_only_,
                   nullptr);
    if (loopback_only_ && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        NiceAddress* address = nice_address_new();
        nice_address_set_from_string(address, "127.0.0.1");
        nice_agent_add_local_address(agent, address);
        nice_address_free(address);
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }
  // Relay only: every candidate pair goes through a TURN server.
  if (configuration_.type == kRelay) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
  ApplyIceServers(configuration_.servers);

  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(webrtc_, signal, cb, GstCallbacks::Publish(new GstCallbacks::Data{shared_, this}), GstCallbacks::Free,
                          static_cast<GConnectFlags>(0));
  };
  connect("on-ice-candidate", G_CALLBACK(GstCallbacks::OnIceCandidate));
  connect("notify::ice-connection-state", G_CALLBACK(GstCallbacks::OnIceConnectionState));
  connect("notify::ice-gathering-state", G_CALLBACK(GstCallbacks::OnGatheringState));
  connect("notify::connection-state", G_CALLBACK(GstCallbacks::OnConnectionState));
  connect("on-data-channel", G_CALLBACK(GstCallbacks::OnDataChannel));
  connect("pad-added", G_CALLBACK(GstCallbacks::OnPadAdded));
  g_signal_connect_data(pipeline_, "deep-element-added", G_CALLBACK(GstCallbacks::OnDeepElementAdded),
                        GstCallbacks::Publish(new GstCallbacks::Data{shared_, this}), GstCallbacks::Free, static_cast<GConnectFlags>(0));
  shared_->poster->PostDelayed(kJitterCheckMs, [this] { AdaptJitterBuffers(); });

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    LOG(LS_ERROR) << "webrtcbin pipeline does not start";
    return false;
  }
  return true;
}

namespace {

// The host of a "stun:" / "turn:" / "turns:" URI ("turn:host:port?transport=udp").
std::string IceServerHost(const std::string& uri) {
  std::string rest = uri.substr(uri.find(':') + 1);
  if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
  return rest.substr(0, rest.find_first_of(":?/"));
}

// Percent-encodes a user name or password for the userinfo part of a URL.
std::string UrlEscaped(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

}  // namespace

void GstPeerConnection::ApplyIceServers(const IceServers& servers) {
  if (!webrtc_) return;
  for (const IceServer& server : servers) {
    std::vector<std::string> uris = server.urls;
    if (!server.uri.empty()) uris.insert(uris.begin(), server.uri);
    for (const std::string& uri : uris) {
      // The URI carries no secret; the password is only ever put in the
      // URL handed to webrtcbin.
      if (loopback_only_ && IceServerHost(uri) != "127.0.0.1") {
        LOG(LS_INFO) << "ICE server " << uri << " ignored: loopback only";
        continue;
      }
      if (uri.compare(0, 5, "stun:") == 0) {
        g_object_set(webrtc_, "stun-server", ("stun://" + uri.substr(5)).c_str(), nullptr);
      } else if (uri.compare(0, 5, "turn:") == 0 || uri.compare(0, 6, "turns:") == 0) {
        const bool secure = uri[4] == 's';
        std::string rest = uri.substr(secure ? 6 : 5);
        std::string url = std::string(secure ? "turns://" : "turn://") + UrlEscaped(server.username) + ":" +
                          UrlEscaped(server.password) + "@" + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", url.c_str(), &ok);
        if (!ok)
          LOG(LS_WARNING) << "TURN server refused: " << uri;
        else
          LOG(LS_INFO) << "TURN server " << uri << " user " << server.username;
      } else {
        LOG(LS_WARNING) << "unknown ICE server url " << uri;
      }
    }
  }
}

rtc::scoped_refptr<StreamCollectionInterface> GstPeerConnection::local_streams() {
  return rtc::scoped_refptr<StreamCollectionInterface>(new rtc::RefCountedObject<webrtc::StreamCollection>(local_streams_));
}

rtc::scoped_refptr<StreamCollectionInterface> GstPeerConnection::remote_streams() {
  return rtc::scoped_refptr<StreamCollectionInterface>(new rtc::RefCountedObject<webrtc::StreamCollection>(remote_streams_));
}

bool GstPeerConnection::AddStream(MediaStreamInterface* stream) {
  CheckThread("AddStream");
  if (!stream || closed_) return false;
  for (auto& s : local_streams_)
    if (s->label() == stream->label()) return false;
  local_streams_.push_back(stream);
  for (auto& t : stream->GetAudioTracks()) AddSender(t.get(), stream->label());
  for (auto& t : stream->GetVideoTracks()) AddSender(t.get(), stream->label());
  return true;
}

// A sender: a webrtcbin sink pad whose transceiver offers every codec in
// the order asked, with a pinned SSRC, so that an offer can be made before
// any media has flowed. The encoding branch follows the answer.
void GstPeerConnection::AddSender(MediaStreamTrackInterface* track, const std::string& stream_label) {
  for (auto& s : senders_)
    if (s->track.get() == track) return;
  auto sender = std::make_unique<Sender>();
  sender->kind = track->kind();
  sender->track = track;
  sender->ssrc = RandomSsrc();
  const bool video = sender->kind == MediaStreamTrackInterface::kVideoKind;
  sender->codecs =
      CodecsInOrder(video, video ? configuration_.preferred_video_codec : configuration_.preferred_audio_codec);
  if (sender->codecs.empty()) {
    LOG(LS_ERROR) << "no " << sender->kind << " codec is installed";
    return;
  }
  GstPad* sinkpad = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!sinkpad) {
    LOG(LS_ERROR) << "cannot add the " << sender->kind << " sender";
    return;
  }
  sender->sinkpad = sinkpad;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  // The description names the stream and the track as WebRTC does
  // ("a=msid:<stream> <track>").
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
    g_object_set(sinkpad, "msid", stream_label.c_str(), nullptr);
  if (trans) {
    gchar* name = gst_object_get_name(GST_OBJECT(trans));
    if (name) track_names_[name] = track->id();
    g_free(name);
    GstCaps* caps = gst_caps_from_string(RtpCapsText(sender->codecs, sender->ssrc).c_str());
    g_object_set(trans, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    gst_util_set_object_arg(G_OBJECT(trans), "direction", "sendrecv");
    sender->transceiver = trans;
  }

  ssrc_info_[sender->ssrc] = {sender->kind, track->id()};
  if (video) {
    static_cast<VideoTrackInterface*>(track)->AddOrUpdateSink(sender.get(), rtc::VideoSinkWants());
  } else if (context_.voice_engine) {
    sender->voice_engine = context_.voice_engine;
    context_.voice_engine->AddSendSink(sender.get());
  }
  senders_.push_back(std::move(sender));
}

// The encoding branch of a sender for the codec the answer chose: appsrc ->
// encoder -> payloader with the pinned SSRC -> webrtcbin.
void GstPeerConnection::BuildSender(Sender* sender, const GstCodec& codec) {
  const bool video = codec.video;
  std::ostringstream desc;
  if (video) {
    desc << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=4 leaky-type=downstream ! "
         << "queue max-size-buffers=2 leaky=downstream ! videoconvert ! ";
  } else {
    desc << "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=20 leaky-type=downstream "
         << "caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! ";
  }
  desc << EncoderBranch(codec, sender->ssrc) << " ! capsfilter name=caps caps=\"" << RtpCapsText(codec, sender->ssrc)
       << "\"";
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(desc.str().c_str(), TRUE, &error);
  if (!bin) {
    LOG(LS_ERROR) << "encoder " << codec.name << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  sender->built = true;
  LOG(LS_INFO) << "sending " << sender->kind << " as " << codec.name;
  gst_bin_add(GST_BIN(pipeline_), bin);
  GstPad* srcpad = gst_element_get_static_pad(bin, "src");
  if (gst_pad_link(srcpad, sender->sinkpad) != GST_PAD_LINK_OK)
    LOG(LS_ERROR) << "cannot link the " << sender->kind << " sender";
  gst_object_unref(srcpad);
  gst_element_sync_state_with_parent(bin);
  std::lock_guard<std::mutex> lock(sender->mutex);
  sender->appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
  sender->encoder = gst_bin_get_by_name(GST_BIN(bin), "enc");
}

// Once a description pair is complete, each sender encodes with the first
// codec of its m-line in the answer; a refused m-line sends nothing.
void GstPeerConnection::BuildSenders(const SessionDescriptionInterface& answer) {
  std::string text;
  answer.ToString(&text);
  std::vector<SdpSection> sections;
  if (!ParseSdpText(text, &sections, nullptr, nullptr, nullptr)) return;
  for (auto& sender : senders_) {
    if (sender->built || !sender->transceiver) continue;
    gchar* mid = nullptr;
    g_object_get(sender->transceiver, "mid", &mid, nullptr);
    const std::string wanted = mid ? mid : "";
    g_free(mid);
    for (size_t i = 1; i < sections.size(); ++i) {
      const SdpSection& section = sections[i];
      if (section.mid != wanted || section.lines.empty()) continue;
      std::istringstream m(section.lines[0]);
      std::string media, port, protocol, format;
      m >> media >> port >> protocol >> format;
      const bool video = sender->kind == MediaStreamTrackInterface::kVideoKind;
      const GstCodec* codec = section.port == 0 ? nullptr : CodecByPayload(video, atoi(format.c_str()));
      if (codec && std::find(sender->codecs.begin(), sender->codecs.end(), codec) != sender->codecs.end())
        BuildSender(sender.get(), *codec);
      else
        LOG(LS_WARNING) << "the far side takes none of our " << sender->kind << " codecs: " << section.lines[0];
    }
  }
}

void GstPeerConnection::RemoveStream(MediaStreamInterface* stream) {
  CheckThread("RemoveStream");
  auto it = std::find(local_streams_.begin(), local_streams_.end(), stream);
  if (it == local_streams_.end()) return;
  // The encoders stop being fed; the m-lines stay until the connection ends.
  for (auto& s : senders_) {
    bool in_stream = false;
    for (auto& t : stream->GetAudioTracks()) in_stream |= t.get() == s->track.get();
    for (auto& t : stream->GetVideoTracks()) in_stream |= t.get() == s->track.get();
    if (in_stream) s->Detach();
  }
  local_streams_.erase(it);
}

rtc::scoped_refptr<DataChannelInterface> GstPeerConnection::CreateDataChannel(const std::string& label,
                                                                              const DataChannelInit* config) {
  CheckThread("CreateDataChannel");
  if (closed_) return nullptr;
  DataChannelInit init;
  if (config) init = *config;
  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered, nullptr);
  if (init.maxRetransmits >= 0) gst_structure_set(options, "max-retransmits", G_TYPE_INT, init.maxRetransmits, nullptr);
  if (init.maxRetransmitTime >= 0)
    gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, init.maxRetransmitTime, nullptr);
  if (!init.protocol.empty()) gst_structure_set(options, "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
  if (init.negotiated) {
    gst_structure_set(options, "negotiated", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (init.id >= 0) gst_structure_set(options, "id", G_TYPE_INT, init.id, nullptr);
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (!channel) {
    LOG(LS_ERROR) << "cannot create data channel " << label;
    return nullptr;
  }
  auto dc = GstDataChannel::Create(channel, shared_->poster);
  gst_object_unref(channel);
  data_channels_.push_back(dc);
  return dc;
}

void GstPeerConnection::OnRemoteDataChannel(GstWebRTCDataChannel* channel) {
  if (closed_) return;
  auto dc = GstDataChannel::Create(channel, shared_->poster);
  data_channels_.push_back(dc);
  if (observer_) observer_->OnDataChannel(dc.get());
}

void GstPeerConnection::EnsureReceiveTransceivers(int audio, int video) {
  bool have_audio = false, have_video = false;
  for (auto& s : senders_) {
    have_audio |= s->kind == MediaStreamTrackInterface::kAudioKind;
    have_video |= s->kind == MediaStreamTrackInterface::kVideoKind;
  }
  auto add = [&](bool video) {
    const std::string caps_text = RtpCapsText(
        CodecsInOrder(video, video ? configuration_.preferred_video_codec : configuration_.preferred_audio_codec), 0);
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    if (trans) gst_object_unref(trans);
  };
  if (audio > 0 && !have_audio && !recv_audio_transceiver_) {
    add(false);
    recv_audio_transceiver_ = true;
  }
  if (video > 0 && !have_video && !recv_video_transceiver_) {
    add(true);
    recv_video_transceiver_ = true;
  }
}

void GstPeerConnection::CreateOffer(CreateSessionDescriptionObserver* observer,
                                    const MediaConstraintsInterface* constraints) {
  int audio = RTCOfferAnswerOptions::kUndefined, video = RTCOfferAnswerOptions::kUndefined;
  bool value = false;
  if (FindConstraint(constraints, MediaConstraintsInterface::kOfferToReceiveAudio, &value, nullptr))
    audio = value ? 1 : 0;
  if (FindConstraint(constraints, MediaConstraintsInterface::kOfferToReceiveVideo, &value, nullptr))
    video = value ? 1 : 0;
  CreateDescription(true, observer, audio, video);
}

void GstPeerConnection::CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) {
  CreateDescription(true, observer, options.offer_to_receive_audio, options.offer_to_receive_video);
}

void GstPeerConnection::CreateAnswer(CreateSessionDescriptionObserver* observer,
                                     const MediaConstraintsInterface* /*constraints*/) {
  CreateDescription(false, observer, RTCOfferAnswerOptions::kUndefined, RTCOfferAnswerOptions::kUndefined);
}

namespace {

struct PromiseData {
  std::shared_ptr<Poster> poster;
  std::function<void(GstPromise*)> on_reply;  // runs on webrtcbin's thread: copy, never wait
};

void OnPromise(GstPromise* promise, gpointer user) {
  auto* d = static_cast<PromiseData*>(user);
  d->on_reply(promise);
}

void FreePromiseData(gpointer user) { delete static_cast<PromiseData*>(user); }

GstPromise* MakePromise(std::shared_ptr<Poster> poster, std::function<void(GstPromise*)> on_reply) {
  return gst_promise_new_with_change_func(OnPromise, new PromiseData{std::move(poster), std::move(on_reply)},
                                          FreePromiseData);
}

// The error text of a promise reply, empty when it succeeded.
std::string PromiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return "";
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "error";
    if (error) g_error_free(error);
    return text;
  }
  return "";
}

}  // namespace

void GstPeerConnection::CreateDescription(bool offer, CreateSessionDescriptionObserver* observer, int recv_audio,
                                          int recv_video) {
  CheckThread(offer ? "CreateOffer" : "CreateAnswer");
  rtc::scoped_refptr<CreateSessionDescriptionObserver> obs(observer);
  if (closed_) {
    shared_->poster->Post([obs] { obs->OnFailure("CreateOffer called when PeerConnection is closed."); });
    return;
  }
  if (!offer && (!remote_desc_ || remote_desc_->type() != SessionDescriptionInterface::kOffer)) {
    shared_->poster->Post([obs] { obs->OnFailure("CreateAnswer can't be called before SetRemoteDescription."); });
    return;
  }
  if (offer) {
    EnsureReceiveTransceivers(recv_audio, recv_video);
    // A sender whose kind the far side is told not to send is send-only.
    for (auto& s : senders_) {
      if (!s->transceiver) continue;
      const int recv = s->kind == MediaStreamTrackInterface::kAudioKind ? recv_audio : recv_video;
      gst_util_set_object_arg(G_OBJECT(s->transceiver), "direction", recv == 0 ? "sendonly" : "sendrecv");
    }
  }
  const std::string type = offer ? SessionDescriptionInterface::kOffer : SessionDescriptionInterface::kAnswer;
  auto poster = shared_->poster;
  const std::map<std::string, std::string> track_names = track_names_;
  GstPromise* promise = MakePromise(poster, [poster, obs, type, track_names](GstPromise* p) {
    std::string error = PromiseError(p);
    std::string sdp_text;
    if (error.empty()) {
      const GstStructure* reply = gst_promise_get_reply(p);
      GstWebRTCSessionDescription* desc = nullptr;
      if (reply) gst_structure_get(reply, type.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
      if (desc) {
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        sdp_text = NameTracks(text ? text : "", track_names);
        g_free(text);
        gst_webrtc_session_description_free(desc);
      } else {
        error = "no " + type + " was made";
      }
    }
    poster->Post([obs, type, sdp_text, error] {
      if (!error.empty()) {
        obs->OnFailure(error);
        return;
      }
      SdpParseError parse_error;
      SessionDescriptionInterface* desc = CreateSessionDescription(type, sdp_text, &parse_error);
      if (!desc)
        obs->OnFailure("cannot read the made " + type + ": " + parse_error.description);
      else
        obs->OnSuccess(desc);
    });
  });
  g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::SetLocalDescription(SetSessionDescriptionObserver* observer,
                                            SessionDescriptionInterface* desc) {
  SetDescription(true, observer, desc);
}

void GstPeerConnection::SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                             SessionDescriptionInterface* desc) {
  SetDescription(false, observer, desc);
}

void GstPeerConnection::SetDescription(bool local, SetSessionDescriptionObserver* observer,
                                       SessionDescriptionInterface* desc_in) {
  CheckThread(local ? "SetLocalDescription" : "SetRemoteDescription");
  std::unique_ptr<SessionDescriptionInterface> desc(desc_in);
  rtc::scoped_refptr<SetSessionDescriptionObserver> obs(observer);
  auto fail = [this, obs](const std::string& why) {
    LOG(LS_WARNING) << "set description failed: " << why;
    if (obs) shared_->poster->Post([obs, why] { obs->OnFailure(why); });
  };
  if (!desc) return fail("SessionDescription is NULL.");
  if (closed_) return fail("Called in wrong state: kClosed");
  const std::string type = desc->type();
  // The allowed transitions of the offer/answer state machine.
  const bool offer = type == SessionDescriptionInterface::kOffer;
  if (local) {
    if (offer && signaling_state_ != kStable && signaling_state_ != kHaveLocalOffer)
      return fail("Called in wrong state: cannot set a local offer now");
    if (!offer && signaling_state_ != kHaveRemoteOffer && signaling_state_ != kHaveLocalPrAnswer)
      return fail("Called in wrong state: no remote offer to answer");
  } else {
    if (offer && signaling_state_ != kStable && signaling_state_ != kHaveRemoteOffer)
      return fail("Called in wrong state: cannot set a remote offer now");
    if (!offer && signaling_state_ != kHaveLocalOffer && signaling_state_ != kHaveRemotePrAnswer)
      return fail("Called in wrong state: no local offer for this answer");
  }
  std::string text;
  desc->ToString(&text);
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) return fail("Failed to parse SDP");
  GstWebRTCSDPType sdp_type = offer ? GST_WEBRTC_SDP_TYPE_OFFER
                              : type == SessionDescriptionInterface::kPrAnswer ? GST_WEBRTC_SDP_TYPE_PRANSWER
                                                                              : GST_WEBRTC_SDP_TYPE_ANSWER;
  GstWebRTCSessionDescription* gdesc = gst_webrtc_session_description_new(sdp_type, sdp);

  const int generation = ++description_generation_;
  replaced_state_ = signaling_state_;
  if (local) {
    std::vector<SdpSection> sections;
    ParseSdpText(text, &sections, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->local_mids.clear();
    for (size_t i = 1; i < sections.size(); ++i) shared_->local_mids.push_back(sections[i].mid);
    replaced_desc_ = std::move(local_desc_);
    local_desc_ = std::move(desc);
  } else {
    replaced_desc_ = std::move(remote_desc_);
    remote_desc_ = std::move(desc);
  }
  // The state moves at once, as the calls that follow (answers,
  // candidates) expect; webrtcbin applies descriptions in call order.
  if (offer)
    SetSignalingState(local ? kHaveLocalOffer : kHaveRemoteOffer);
  else if (type == SessionDescriptionInterface::kPrAnswer)
    SetSignalingState(local ? kHaveLocalPrAnswer : kHaveRemotePrAnswer);
  else
    SetSignalingState(kStable);
  if (!local) UpdateRemoteStreams();

  auto poster = shared_->poster;
  GstPromise* promise = MakePromise(poster, [poster, obs, this, local, type, generation](GstPromise* p) {
    std::string error = PromiseError(p);
    poster->Post([obs, error, this, local, type, generation] {
      if (error.empty())
        OnDescriptionApplied(local, type);
      else if (generation == description_generation_)
        OnDescriptionRefused(local);
      if (!obs) return;
      if (error.empty())
        obs->OnSuccess();
      else
        obs->OnFailure(error);
    });
  });
  g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", gdesc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(gdesc);
}

void GstPeerConnection::OnDescriptionApplied(bool local, const std::string& type) {
  if (closed_) return;
  if (type == SessionDescriptionInterface::kAnswer) {
    const SessionDescriptionInterface* answer = local ? local_desc_.get() : remote_desc_.get();
    if (answer) {
      BuildSenders(*answer);
      std::string text;
      answer->ToString(&text);
      SizeReceiveStorages(NegotiatesFec(text));
    }
  }
  if (local_desc_ && remote_desc_) ArmIceTimeout();
}

// Only FEC recovery reads the receive storage (retransmissions keep their own history on the
// sending side): with FEC it keeps what webrtcbin asked for, without it nothing.
void GstPeerConnection::SizeReceiveStorages(bool fec) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (fec != shared_->fec_negotiated)
    LOG(LS_INFO) << "receive storage " << (fec ? "kept for FEC recovery" : "off: no FEC negotiated");
  shared_->fec_negotiated = fec;
  for (const PcShared::ReceiveStorage& storage : shared_->receive_storages)
    g_object_set(storage.element, "size-time", static_cast<guint64>(fec ? storage.size_time : 0), nullptr);
}

// webrtcbin refused the description and kept its own state: so do we.
void GstPeerConnection::OnDescriptionRefused(bool local) {
  if (closed_) return;
  (local ? local_desc_ : remote_desc_) = std::move(replaced_desc_);
  if (signaling_state_ != replaced_state_) SetSignalingState(replaced_state_);
}

void GstPeerConnection::SetSignalingState(SignalingState state) {
  if (state == signaling_state_) return;
  signaling_state_ = state;
  if (observer_) observer_->OnSignalingChange(state);
}

namespace {
struct RemoteTrackInfo {
  std::string kind;
  std::string mid;
  std::string stream_label;
  std::string track_id;
  uint32_t ssrc = 0;
};

// Which m-lines of a remote description carry media towards us, and under
// which stream and track ids.
std::vector<RemoteTrackInfo> RemoteTracksOf(const std::string& sdp) {
  std::vector<SdpSection> sections;
  std::vector<RemoteTrackInfo> out;
  if (!ParseSdpText(sdp, &sections, nullptr, nullptr, nullptr)) return out;
  for (size_t i = 1; i < sections.size(); ++i) {
    const SdpSection& s = sections[i];
    if (s.media != "audio" && s.media != "video") continue;
    std::string direction = "sendrecv";
    RemoteTrackInfo info;
    info.kind = s.media;
    info.mid = s.mid;
    std::string ssrc_label, ssrc_mslabel;
    for (const std::string& line : s.lines) {
      if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive")
        direction = line.substr(2);
      else if (line.compare(0, 7, "a=msid:") == 0) {
        std::istringstream is(line.substr(7));
        is >> info.stream_label >> info.track_id;
      } else if (line.compare(0, 7, "a=ssrc:") == 0) {
        std::istringstream is(line.substr(7));
        uint32_t ssrc = 0;
        std::string attr;
        is >> ssrc >> attr;
        if (!info.ssrc) info.ssrc = ssrc;
        if (attr.compare(0, 5, "msid:") == 0 && info.stream_label.empty()) {
          info.stream_label = attr.substr(5);
          is >> info.track_id;
        } else if (attr.compare(0, 6, "label:") == 0) {
          ssrc_label = attr.substr(6);
        } else if (attr.compare(0, 8, "mslabel:") == 0) {
          ssrc_mslabel = attr.substr(8);
        }
      }
    }
    if (direction != "sendrecv" && direction != "sendonly") continue;
    if (info.stream_label.empty()) info.stream_label = ssrc_mslabel;
    if (info.track_id.empty()) info.track_id = ssrc_label;
    if (info.stream_label.empty() || info.stream_label == "-") info.stream_label = "default";
    if (info.track_id.empty()) info.track_id = "default" + s.media.substr(0, 1) + s.mid;
    out.push_back(info);
  }
  return out;
}
}  // namespace

// Remote tracks exist from the remote description on (as WebRTC does); the
// decoders find them by mid once media flows.
void GstPeerConnection::UpdateRemoteStreams() {
  std::string text;
  remote_desc_->ToString(&text);
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> added;
  for (const RemoteTrackInfo& info : RemoteTracksOf(text)) {
    if (std::find(known_remote_mids_.begin(), known_remote_mids_.end(), info.mid) != known_remote_mids_.end())
      continue;
    known_remote_mids_.push_back(info.mid);
    rtc::scoped_refptr<MediaStreamInterface> stream;
    for (auto& s : remote_streams_)
      if (s->label() == info.stream_label) stream = s;
    if (!stream) {
      stream = MediaStream::Create(info.stream_label);
      remote_streams_.push_back(stream);
      added.push_back(stream);
    }
    if (info.ssrc) ssrc_info_[info.ssrc] = {info.kind, info.track_id};
    if (info.kind == "video") {
      auto source = VideoSource::CreateRemote();
      stream->AddTrack(VideoTrack::Create(info.track_id, source.get()).get());
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->video_outputs[info.mid] = source;
    } else {
      auto track = AudioTrack::Create(info.track_id, LocalAudioSource::Create(nullptr, true).get());
      stream->AddTrack(track.get());
      auto receive = std::make_shared<AudioReceiveStream>(track.get());
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->audio_outputs[info.mid] = receive;
      }
      if (context_.voice_engine) context_.voice_engine->AddReceiveStream(receive.get());
    }
  }
  for (auto& s : added)
    if (observer_) observer_->OnAddStream(s.get());
}

bool GstPeerConnection::UpdateIce(const IceServers& servers, const MediaConstraintsInterface*) {
  CheckThread("UpdateIce");
  if (closed_) return false;
  ApplyIceServers(servers);
  return true;
}

bool GstPeerConnection::AddIceCandidate(const IceCandidateInterface* candidate) {
  CheckThread("AddIceCandidate");
  if (!candidate || closed_) return false;
  if (!remote_desc_) {
    LOG(LS_WARNING) << "AddIceCandidate: no remote description yet";
    return false;
  }
  std::string text;
  candidate->ToString(&text);
  ParsedCandidate parsed;
  SdpParseError error;
  if (!ParseCandidateText(text, &text, &parsed, &error)) {
    LOG(LS_WARNING) << "AddIceCandidate: " << error.description;
    return false;
  }
  int index = candidate->sdp_mline_index();
  if (index < 0 || static_cast<size_t>(index) >= remote_desc_->number_of_mediasections()) {
    index = -1;
    std::string sdp;
    remote_desc_->ToString(&sdp);
    std::vector<SdpSection> sections;
    ParseSdpText(sdp, &sections, nullptr, nullptr, nullptr);
    for (size_t i = 1; i < sections.size(); ++i)
      if (sections[i].mid == candidate->sdp_mid()) index = static_cast<int>(i - 1);
    if (index < 0) {
      LOG(LS_WARNING) << "AddIceCandidate: no m-line " << candidate->sdp_mid();
      return false;
    }
  }
  if (loopback_only_ && parsed.address != "127.0.0.1") {
    LOG(LS_VERBOSE) << "candidate " << parsed.address << " skipped: loopback only";
    return true;
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), text.c_str());
  return true;
}

void GstPeerConnection::OnLocalCandidate(int mline, const std::string& text) {
  if (closed_ || !observer_) return;
  std::string mid;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (mline >= 0 && static_cast<size_t>(mline) < shared_->local_mids.size()) mid = shared_->local_mids[mline];
  }
  SdpParseError error;
  std::unique_ptr<IceCandidateInterface> candidate(CreateIceCandidate(mid, mline, text, &error));
  if (!candidate) {
    LOG(LS_WARNING) << "local candidate not understood: " << text;
    return;
  }
  ParsedCandidate parsed;
  std::string normalized;
  ParseCandidateText(text, &normalized, &parsed, nullptr);
  if (loopback_only_ && parsed.address != "127.0.0.1") return;
  if (local_desc_) local_desc_->AddCandidate(candidate.get());
  observer_->OnIceCandidate(candidate.get());
}

void GstPeerConnection::OnGatheringStateFromGst(int state) {
  if (closed_) return;
  auto s = static_cast<IceGatheringState>(state);
  if (s == gathering_state_) return;
  gathering_state_ = s;
  if (!observer_) return;
  observer_->OnIceGatheringChange(s);
  if (s == kIceGatheringComplete) observer_->OnIceCandidate(nullptr);
}

void GstPeerConnection::OnIceStateFromGst(int state) {
  if (closed_) return;
  auto s = static_cast<IceConnectionState>(state);
  if (s == ice_state_) return;
  // ICE may go straight from checking to completed: report connected first.
  if (s == kIceConnectionCompleted && ice_state_ != kIceConnectionConnected) {
    ice_state_ = kIceConnectionConnected;
    if (observer_) observer_->OnIceConnectionChange(kIceConnectionConnected);
    if (closed_) return;
  }
  ice_state_ = s;
  if (observer_) observer_->OnIceConnectionChange(s);
}

// webrtcbin stays "new" for minutes when no candidate pair can work at all:
// a connection not up this long after both descriptions counts as failed.
void GstPeerConnection::ArmIceTimeout() {
  const int generation = ++ice_generation_;
  if (configuration_.ice_failure_timeout_ms <= 0) return;
  shared_->poster->PostDelayed(configuration_.ice_failure_timeout_ms, [this, generation] {
    if (closed_ || generation != ice_generation_) return;
    if (ice_state_ == kIceConnectionConnected || ice_state_ == kIceConnectionCompleted ||
        ice_state_ == kIceConnectionFailed || ice_state_ == kIceConnectionClosed)
      return;
    LOG(LS_WARNING) << "ICE did not connect within " << configuration_.ice_failure_timeout_ms << " ms";
    ice_state_ = kIceConnectionFailed;
    if (observer_) observer_->OnIceConnectionChange(kIceConnectionFailed);
  });
}

// Each receive jitter buffer holds what its own measured jitter asks for.
void GstPeerConnection::AdaptJitterBuffers() {
  if (closed_) return;
  std::vector<GstElement*> buffers;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (GstElement* e : shared_->jitter_buffers) buffers.push_back(GST_ELEMENT(gst_object_ref(e)));
  }
  for (GstElement* buffer : buffers) {
    GstStructure* stats = nullptr;
    g_object_get(buffer, "stats", &stats, nullptr);
    guint64 jitter_ns = 0;
    if (stats) gst_structure_get_uint64(stats, "avg-jitter", &jitter_ns);
    if (stats) gst_structure_free(stats);
    guint current = 0;
    g_object_get(buffer, "latency", &current, nullptr);
    const int next = NextJitterBufferMs(static_cast<int>(current), jitter_ns / 1e6);
    if (next != static_cast<int>(current)) {
      LOG(LS_VERBOSE) << "jitter " << jitter_ns / 1e6 << " ms: receive buffer " << current << " -> " << next << " ms";
      g_object_set(buffer, "latency", static_cast<guint>(next), nullptr);
    }
    gst_object_unref(buffer);
  }
  shared_->poster->PostDelayed(kJitterCheckMs, [this] { AdaptJitterBuffers(); });
}

bool GstPeerConnection::GetStats(StatsObserver* observer, MediaStreamTrackInterface* /*track*/,
                                 StatsOutputLevel /*level*/) {
  CheckThread("GetStats");
  if (!observer || closed_) return false;
  rtc::scoped_refptr<StatsObserver> obs(observer);
  auto poster = shared_->poster;
  GstPromise* promise = MakePromise(poster, [poster, obs, this](GstPromise* p) {
    GstStructure* copy = nullptr;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
      const GstStructure* reply = gst_promise_get_reply(p);
      if (reply) copy = gst_structure_copy(reply);
    }
    poster->Post([this, obs, copy] {
      OnStats(obs, copy);
      if (copy) gst_structure_free(copy);
    });
  });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  return true;
}

namespace {

uint64_t U64(const GstStructure* s, const char* field) {
  guint64 v64 = 0;
  guint v32 = 0;
  gint i32 = 0;
  gint64 i64 = 0;
  if (gst_structure_get_uint64(s, field, &v64)) return v64;
  if (gst_structure_get_uint(s, field, &v32)) return v32;
  if (gst_structure_get_int(s, field, &i32)) return static_cast<uint64_t>(i32 < 0 ? 0 : i32);
  if (gst_structure_get_int64(s, field, &i64)) return static_cast<uint64_t>(i64 < 0 ? 0 : i64);
  return 0;
}

std::string Str(const GstStructure* s, const char* field) {
  const gchar* v = gst_structure_get_string(s, field);
  return v ? v : "";
}

const char* CandidateTypeName(const std::string& gst_type) {
  if (gst_type == "host") return "local";
  if (gst_type == "srflx") return "stun";
  if (gst_type == "prflx") return "prflx";
  if (gst_type == "relay") return "relay";
  return "unknown";
}

}  // namespace

// webrtcbin's statistics turned into the reports the program reads.
void GstPeerConnection::OnStats(rtc::scoped_refptr<StatsObserver> observer, GstStructure* stats) {
  std::vector<std::unique_ptr<StatsReport>> reports;
  const double now = static_cast<double>(WallClockMs());
  if (stats && getenv("TOVEL_DUMP_GST_STATS")) {
    gchar* text = gst_structure_to_string(stats);
    LOG(LS_INFO) << "stats: " << text;
    g_free(text);
  }
  std::map<std::string, const GstStructure*> by_id;
  if (stats) {
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
      const gchar* name = gst_structure_nth_field_name(stats, i);
      const GValue* v = gst_structure_get_value(stats, name);
      if (v && G_VALUE_TYPE(v) == GST_TYPE_STRUCTURE) by_id[name] = gst_value_get_structure(v);
    }
  }
  // Round-trip times that the far side reported for our streams, by SSRC.
  std::map<uint32_t, double> rtt_by_ssrc;
  for (auto& [id, s] : by_id) {
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      double rtt = 0;
      if (gst_structure_get_double(s, "round-trip-time", &rtt))
        rtt_by_ssrc[static_cast<uint32_t>(U64(s, "ssrc"))] = rtt;
    }
  }
  for (auto& [id, s] : by_id) {
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP || type == GST_WEBRTC_STATS_INBOUND_RTP) {
      const bool send = type == GST_WEBRTC_STATS_OUTBOUND_RTP;
      const uint32_t ssrc = static_cast<uint32_t>(U64(s, "ssrc"));
      std::string kind, track_id;
      auto it = ssrc_info_.find(ssrc);
      if (it != ssrc_info_.end()) {
        kind = it->second.first;
        track_id = it->second.second;
      } else {
        // Under bundle webrtcbin labels every entry "audio"; without a known
        // SSRC the clock rate tells the kind.
        kind = U64(s, "clock-rate") == 90000 ? "video" : Str(s, "kind");
        if (kind.empty()) kind = "audio";
      }
      auto report = std::make_unique<StatsReport>(StatsReport::kStatsReportTypeSsrc,
                                                  "ssrc_" + std::to_string(ssrc) + (send ? "_send" : "_recv"));
      report->set_timestamp(now);
      report->AddInt64(StatsReport::kStatsValueNameSsrc, ssrc);
      report->AddString(StatsReport::kStatsValueNameMediaType, kind);
      if (!track_id.empty()) report->AddString(StatsReport::kStatsValueNameTrackId, track_id);
      if (send) {
        report->AddInt64(StatsReport::kStatsValueNameBytesSent, static_cast<int64_t>(U64(s, "bytes-sent")));
        report->AddInt64(StatsReport::kStatsValueNamePacketsSent, static_cast<int64_t>(U64(s, "packets-sent")));
        auto rtt = rtt_by_ssrc.find(ssrc);
        if (rtt != rtt_by_ssrc.end())
          report->AddInt64(StatsReport::kStatsValueNameRtt, static_cast<int64_t>(rtt->second * 1000));
        if (kind == "audio") {
          int level = 0;
          for (auto& snd : senders_)
            if (snd->ssrc == ssrc && snd->track)
              if (auto* audio = dynamic_cast<AudioTrackInterface*>(snd->track.get())) audio->GetSignalLevel(&level);
          report->AddInt(StatsReport::kStatsValueNameAudioInputLevel, level);
        }
      } else {
        report->AddInt64(StatsReport::kStatsValueNameBytesReceived, static_cast<int64_t>(U64(s, "bytes-received")));
        report->AddInt64(StatsReport::kStatsValueNamePacketsReceived,
                         static_cast<int64_t>(U64(s, "packets-received")));
        gint64 lost = 0;
        if (!gst_structure_get_int64(s, "packets-lost", &lost)) lost = static_cast<int64_t>(U64(s, "packets-lost"));
        report->AddInt64(StatsReport::kStatsValueNamePacketsLost, lost);
        if (kind == "audio") {
          int level = 0;
          for (auto& stream : remote_streams_) {
            auto track = stream->FindAudioTrack(track_id);
            if (track) track->GetSignalLevel(&level);
          }
          report->AddInt(StatsReport::kStatsValueNameAudioOutputLevel, level);
        }
      }
      reports.push_back(std::move(report));
    } else if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
      // 1.22 swaps local and remote candidate ids in its pairs: tell them
      // apart by the entries' own types.
      std::string a = Str(s, "local-candidate-id"), b = Str(s, "remote-candidate-id");
      const GstStructure* local = by_id.count(a) ? by_id[a] : nullptr;
      const GstStructure* remote = by_id.count(b) ? by_id[b] : nullptr;
      auto is_type = [](const GstStructure* c, GstWebRTCStatsType t) {
        GstWebRTCStatsType ct;
        return c && gst_structure_get(c, "type", GST_TYPE_WEBRTC_STATS_TYPE, &ct, nullptr) && ct == t;
      };
      if (is_type(local, GST_WEBRTC_STATS_REMOTE_CANDIDATE) && is_type(remote, GST_WEBRTC_STATS_LOCAL_CANDIDATE))
        std::swap(local, remote);
      auto report = std::make_unique<StatsReport>(StatsReport::kStatsReportTypeCandidatePair, "Conn-" + id);
      report->set_timestamp(now);
      const bool active = ice_state_ == kIceConnectionConnected || ice_state_ == kIceConnectionCompleted;
      report->AddBoolean(StatsReport::kStatsValueNameActiveConnection, active && local && remote);
      auto address = [](const GstStructure* c) {
        return Str(c, "address") + ":" + std::to_string(U64(c, "port"));
      };
      if (local) {
        report->AddString(StatsReport::kStatsValueNameLocalAddress, address(local));
        report->AddString(StatsReport::kStatsValueNameLocalCandidateType, CandidateTypeName(Str(local, "candidate-type")));
      }
      if (remote) {
        report->AddString(StatsReport::kStatsValueNameRemoteAddress, address(remote));
        report->AddString(StatsReport::kStatsValueNameRemoteCandidateType,
                          CandidateTypeName(Str(remote, "candidate-type")));
      }
      int64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0;
      for (auto& [oid, o] : by_id) {
        GstWebRTCStatsType ot;
        if (!gst_structure_get(o, "type", GST_TYPE_WEBRTC_STATS_TYPE, &ot, nullptr)) continue;
        if (ot == GST_WEBRTC_STATS_OUTBOUND_RTP) {
          bytes_sent += static_cast<int64_t>(U64(o, "bytes-sent"));
          packets_sent += static_cast<int64_t>(U64(o, "packets-sent"));
        } else if (ot == GST_WEBRTC_STATS_INBOUND_RTP) {
          bytes_received += static_cast<int64_t>(U64(o, "bytes-received"));
        }
      }
      report->AddInt64(StatsReport::kStatsValueNameBytesSent, bytes_sent);
      report->AddInt64(StatsReport::kStatsValueNameBytesReceived, bytes_received);
      report->AddInt64(StatsReport::kStatsValueNamePacketsSent, packets_sent);
      int64_t rtt = 0;
      for (auto& [ssrc, r] : rtt_by_ssrc) rtt = static_cast<int64_t>(r * 1000), (void)ssrc;
      report->AddInt64(StatsReport::kStatsValueNameRtt, rtt);
      reports.push_back(std::move(report));
    }
  }
  StatsReports list;
  for (auto& r : reports) list.push_back(r.get());
  observer->OnComplete(list);
}

void GstPeerConnection::Close() {
  if (closed_) return;
  closed_ = true;
  shared_->closing = true;
  ++ice_generation_;
  for (auto& dc : data_channels_) dc->Detach();
  for (auto& s : senders_) s->Detach();
  {
    std::vector<std::shared_ptr<AudioReceiveStream>> audio;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      for (auto& [mid, stream] : shared_->audio_outputs) audio.push_back(stream);
    }
    if (context_.voice_engine)
      for (auto& a : audio) context_.voice_engine->RemoveReceiveStream(a.get());
  }
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
  std::vector<GstElement*> jitter_buffers;
  std::vector<PcShared::ReceiveStorage> receive_storages;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->video_outputs.clear();
    shared_->audio_outputs.clear();
    shared_->pipeline = nullptr;
    jitter_buffers.swap(shared_->jitter_buffers);
    receive_storages.swap(shared_->receive_storages);
  }
  for (GstElement* e : jitter_buffers) gst_object_unref(e);
  for (const PcShared::ReceiveStorage& storage : receive_storages) gst_object_unref(storage.element);
  senders_.clear();
  signaling_state_ = kClosed;
  ice_state_ = kIceConnectionClosed;
}

}  // namespace gst
}  // namespace webrtc
