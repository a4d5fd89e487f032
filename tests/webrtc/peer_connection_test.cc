// Two webrtcbin peer connections in one process connect over loopback; the
// test plays the signalling channel between them.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "peerconnection/gst_peer_connection.h"
#include "support/turn_server.h"
#include "tests/webrtc/pc_test_util.h"
#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/base/logging.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/voice_engine/include/voe_audio_processing.h"

using namespace pctest;
using webrtc::PeerConnectionInterface;

namespace {

// Counts the GStreamer messages of the whole process that were made and not yet freed,
// through the library's own tracing hooks: a bus handler that drops a message without
// releasing it shows here, and nowhere else until memory runs out.
struct LiveMessageTracer {
  GstTracer parent;
};
struct LiveMessageTracerClass {
  GstTracerClass parent_class;
};

class LiveMessages {
 public:
  // Hooks cannot be taken back: one tracer for the process, counting from its first use.
  static LiveMessages& Get();
  size_t live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  size_t made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
    made_ = 0;
  }
  static void OnCreated(GObject*, GstClockTime, GstMiniObject* object) {
    if (!GST_IS_MESSAGE(object)) return;
    LiveMessages& m = Counts();
    std::lock_guard<std::mutex> lock(m.mutex_);
    m.live_.insert(object);
    ++m.made_;
  }
  static void OnDestroyed(GObject*, GstClockTime, GstMiniObject* object) {
    if (!GST_IS_MESSAGE(object)) return;
    LiveMessages& m = Counts();
    std::lock_guard<std::mutex> lock(m.mutex_);
    m.live_.erase(object);
  }

 private:
  static LiveMessages& Counts() {
    static LiveMessages* counts = new LiveMessages;
    return *counts;
  }

  std::mutex mutex_;
  std::set<const void*> live_;
  size_t made_ = 0;
};

G_DEFINE_TYPE(LiveMessageTracer, live_message_tracer, GST_TYPE_TRACER)

void live_message_tracer_class_init(LiveMessageTracerClass*) {}

void live_message_tracer_init(LiveMessageTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "mini-object-created", G_CALLBACK(LiveMessages::OnCreated));
  gst_tracing_register_hook(GST_TRACER(self), "mini-object-destroyed", G_CALLBACK(LiveMessages::OnDestroyed));
}

LiveMessages& LiveMessages::Get() {
  static GObject* tracer = [] {
    gst_init(nullptr, nullptr);
    return G_OBJECT(gst_object_ref_sink(g_object_new(live_message_tracer_get_type(), nullptr)));
  }();
  (void)tracer;
  return Counts();
}

// Counts the received packets that passed a receive storage (the element webrtcbin puts in
// every receive path to keep the last packets for loss recovery) and are still in memory,
// through the library's tracing hooks: once media stops, whatever still holds one keeps it
// for as long as the connection lives.
struct HeldPacketTracer {
  GstTracer parent;
};
struct HeldPacketTracerClass {
  GstTracerClass parent_class;
};

class HeldPackets {
 public:
  // Hooks cannot be taken back: one tracer for the process, counting from its first use.
  static HeldPackets& Get();
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  size_t passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.clear();
    passed_ = 0;
  }
  static void OnPush(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
    if (FromStorage(pad)) Counts().Track(buffer);
  }
  static void OnPushList(GObject*, GstClockTime, GstPad* pad, GstBufferList* list) {
    if (!FromStorage(pad)) return;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) Counts().Track(gst_buffer_list_get(list, i));
  }
  static void OnDestroyed(GObject*, GstClockTime, GstMiniObject* object) {
    HeldPackets& h = Counts();
    std::lock_guard<std::mutex> lock(h.mutex_);
    h.live_.erase(object);
  }

 private:
  static HeldPackets& Counts() {
    static HeldPackets* counts = new HeldPackets;
    return *counts;
  }
  static bool FromStorage(GstPad* pad) {
    static GstElementFactory* storage = gst_element_factory_find("rtpstorage");
    GstObject* parent = GST_OBJECT_PARENT(pad);
    return storage && parent && GST_IS_ELEMENT(parent) && gst_element_get_factory(GST_ELEMENT(parent)) == storage;
  }
  void Track(GstBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(buffer);
    ++passed_;
  }

  std::mutex mutex_;
  std::set<const void*> live_;
  size_t passed_ = 0;
};

G_DEFINE_TYPE(HeldPacketTracer, held_packet_tracer, GST_TYPE_TRACER)

void held_packet_tracer_class_init(HeldPacketTracerClass*) {}

void held_packet_tracer_init(HeldPacketTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-pre", G_CALLBACK(HeldPackets::OnPush));
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-list-pre", G_CALLBACK(HeldPackets::OnPushList));
  gst_tracing_register_hook(GST_TRACER(self), "mini-object-destroyed", G_CALLBACK(HeldPackets::OnDestroyed));
}

HeldPackets& HeldPackets::Get() {
  static GObject* tracer = [] {
    gst_init(nullptr, nullptr);
    return G_OBJECT(gst_object_ref_sink(g_object_new(held_packet_tracer_get_type(), nullptr)));
  }();
  (void)tracer;
  return Counts();
}

class StatsCollector : public webrtc::StatsObserver {
 public:
  static rtc::scoped_refptr<StatsCollector> Create(rtc::Thread* t) {
    return rtc::scoped_refptr<StatsCollector>(new rtc::RefCountedObject<StatsCollector>(t));
  }
  void OnComplete(const webrtc::StatsReports& reports) override {
    on_thread = signaling_->IsCurrent();
    this->reports.clear();
    for (const webrtc::StatsReport* r : reports) {
      Entry e;
      e.type = r->TypeToString();
      e.id = r->id().ToString();
      for (auto& [name, value] : r->values()) e.values[value->display_name()] = value->ToString();
      this->reports.push_back(e);
    }
    done = true;
  }
  struct Entry {
    std::string type, id;
    std::map<std::string, std::string> values;
  };
  std::vector<Entry> reports;
  bool done = false;
  bool on_thread = false;

 protected:
  explicit StatsCollector(rtc::Thread* t) : signaling_(t) {}

 private:
  rtc::Thread* signaling_;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::standin::ResetDevices();
    worker_.SetName("TLWork", nullptr);
    worker_.Start();
    factory_ = webrtc::CreatePeerConnectionFactory(&worker_, &signaling_, nullptr, nullptr, nullptr);
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.ice_loopback_only = true;
    factory_->SetOptions(options);
    a_ = std::make_unique<Peer>("a", &signaling_);
    b_ = std::make_unique<Peer>("b", &signaling_);
  }

  void TearDown() override {
    if (a_->pc) a_->pc->Close();
    if (b_->pc) b_->pc->Close();
    a_->pc = nullptr;
    b_->pc = nullptr;
    a_.reset();
    b_.reset();
    factory_ = nullptr;
    worker_.Stop();
  }

  void MakePeers(int timeout_ms = 10000, const std::string& audio_codec = "", const std::string& video_codec = "") {
    PeerConnectionInterface::RTCConfiguration config;
    config.ice_failure_timeout_ms = timeout_ms;
    config.preferred_audio_codec = audio_codec;
    config.preferred_video_codec = video_codec;
    a_->pc = factory_->CreatePeerConnection(config, a_.get());
    b_->pc = factory_->CreatePeerConnection(config, b_.get());
    ASSERT_TRUE(a_->pc);
    ASSERT_TRUE(b_->pc);
  }

  // Camera + microphone on `peer`.
  void AddLocalMedia(Peer* peer, bool audio, bool video) {
    auto stream = factory_->CreateLocalMediaStream("stream_label");
    if (audio) {
      auto track = factory_->CreateAudioTrack("audio_label", factory_->CreateAudioSource(nullptr));
      stream->AddTrack(track.get());
    }
    if (video) {
      std::unique_ptr<cricket::DeviceManagerInterface> dm(cricket::DeviceManagerFactory::Create());
      std::vector<cricket::Device> cams;
      dm->GetVideoCaptureDevices(&cams);
      webrtc::FakeConstraints c;
      c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxWidth, 640);
      c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxHeight, 480);
      c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxFrameRate, 15);
      auto source = factory_->CreateVideoSource(dm->CreateVideoCapturer(cams.at(0)), &c);
      stream->AddTrack(factory_->CreateVideoTrack("video_label", source.get()).get());
    }
    ASSERT_TRUE(peer->pc->AddStream(stream.get()));
  }

  void Negotiate() { pctest::Negotiate(a_.get(), b_.get(), &signaling_, &offer_sdp_); }

  rtc::AutoThread signaling_;
  rtc::Thread worker_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<Peer> a_, b_;
  std::string offer_sdp_;
};

TEST_F(PeerConnectionTest, VideoAudioAndDataFlowOverLoopback) {
  LiveMessages::Get().Forget();
  MakePeers();
  AddLocalMedia(a_.get(), true, true);
  webrtc::DataChannelInit init;
  a_->channel_ = a_->pc->CreateDataChannel("data", &init);
  ASSERT_TRUE(a_->channel_);
  a_->channel_->RegisterObserver(a_.get());
  Negotiate();

  // The offer was made before any media flowed, and it pins the SSRCs.
  EXPECT_NE(offer_sdp_.find("m=video"), std::string::npos);
  EXPECT_NE(offer_sdp_.find("m=audio"), std::string::npos);
  EXPECT_NE(offer_sdp_.find("m=application"), std::string::npos);
  EXPECT_NE(offer_sdp_.find("a=ssrc:"), std::string::npos);
  EXPECT_NE(offer_sdp_.find("msid:stream_label video_label"), std::string::npos) << offer_sdp_;

  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 10000));
  for (const auto& c : a_->candidates) EXPECT_NE(c.text.find("127.0.0.1"), std::string::npos) << c.text;
  EXPECT_TRUE(PumpUntil(&signaling_, [&] { return a_->end_of_candidates >= 1; }, 5000));

  // b announced a's stream with one audio and one video track.
  ASSERT_EQ(b_->remote_streams.size(), 1u);
  auto stream = b_->remote_streams[0];
  ASSERT_EQ(stream->GetVideoTracks().size(), 1u);
  ASSERT_EQ(stream->GetAudioTracks().size(), 1u);
  FrameCounter counter, sent;
  stream->GetVideoTracks()[0]->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  a_->pc->local_streams()->at(0)->GetVideoTracks()[0]->AddOrUpdateSink(&sent, rtc::VideoSinkWants());

  // The camera runs at the asked 15 fps (never faster) and its 640x480 frames arrive
  // decoded (the real-time queues drop frames on a loaded machine, so how many arrive
  // in a given time is not judged: the test waits for them).
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 10; }, 60000));
  counter.Reset();
  sent.Reset();
  const int64_t start = rtc::TimeMillis();
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return sent.frames() >= 30 && counter.frames() >= 8; }, 60000))
      << sent.frames() << " sent, " << counter.frames() << " received";
  const int frames = counter.frames();
  const int sent_frames = sent.frames();
  const int64_t took = rtc::TimeMillis() - start;
  EXPECT_LE(sent_frames * 1000.0 / took, 17.0) << sent_frames << " in " << took << " ms";
  // None arrives twice: beyond those in flight when both counts started (a few on a loaded
  // machine, held by the receive queue), no more arrive than were sent.
  EXPECT_LE(frames, sent_frames + 5);
  EXPECT_EQ(counter.width(), 640);
  EXPECT_EQ(counter.height(), 480);
  stream->GetVideoTracks()[0]->RemoveSink(&counter);
  a_->pc->local_streams()->at(0)->GetVideoTracks()[0]->RemoveSink(&sent);

  // The 440 Hz tone of the microphone plays on b's side (same device module).
  webrtc::standin::ClearSpeakerRecording("{standin-spk-0}");
  PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - start >= 4500; }, 3000);
  auto played = webrtc::standin::SpeakerRecording("{standin-spk-0}");
  // Judged per 100 ms piece, so that a playout gap on a loaded machine does
  // not spoil the measure: most pieces carry the tone at 440 Hz.
  std::vector<double> freqs;
  for (size_t at = 0; at + 4800 <= played.size(); at += 4800)
    if (webrtc::standin::RmsLevel(&played[at], 4800) > 1000)
      freqs.push_back(webrtc::standin::ZeroCrossingFrequency(&played[at], 4800, 48000));
  ASSERT_GE(freqs.size(), 5u);
  std::sort(freqs.begin(), freqs.end());
  EXPECT_NEAR(freqs[freqs.size() / 2], 440, 10);

  // Data channel round trip: text a -> b, binary b -> a.
  ASSERT_TRUE(PumpUntil(&signaling_, [&] {
    return a_->channel_->state() == webrtc::DataChannelInterface::kOpen && b_->remote_channel &&
           b_->remote_channel->state() == webrtc::DataChannelInterface::kOpen;
  }, 5000));
  EXPECT_EQ(b_->remote_channel->label(), "data");
  ASSERT_TRUE(a_->channel_->Send(webrtc::DataBuffer(std::string("hello from a"))));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return !b_->messages.empty(); }, 5000));
  EXPECT_EQ(std::string(b_->messages[0].data.begin(), b_->messages[0].data.end()), "hello from a");
  EXPECT_FALSE(b_->messages[0].binary);
  std::vector<uint8_t> blob(65535);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(b_->remote_channel->Send(webrtc::DataBuffer(blob, true)));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return !a_->messages.empty(); }, 5000));
  EXPECT_TRUE(a_->messages[0].binary);
  EXPECT_EQ(a_->messages[0].data, blob);
  // Too large for one message: refused, not lost silently.
  EXPECT_FALSE(b_->remote_channel->Send(webrtc::DataBuffer(std::vector<uint8_t>(65536), true)));

  EXPECT_EQ(a_->off_thread_callbacks, 0) << a_->off_thread_what;
  EXPECT_EQ(b_->off_thread_callbacks, 0) << b_->off_thread_what;
  EXPECT_GT(a_->callbacks, 5);

  // Seconds of media posted state changes, stream starts and latency messages on both
  // pipelines' buses: none may stay queued there, or a long class grows by all of them.
  for (Peer* p : {a_.get(), b_.get()}) {
    auto* pc = dynamic_cast<webrtc::gst::GstPeerConnection*>(p->pc.get());
    ASSERT_TRUE(pc);
    EXPECT_FALSE(pc->HasQueuedBusMessages());
  }
  // Nor may they stay in memory once seen: a few are held while their bins wait for the
  // rest of a set (stream starts), not one for each of the hundreds posted.
  EXPECT_GT(LiveMessages::Get().made(), 100u);
  EXPECT_LT(LiveMessages::Get().live(), 20u) << "of " << LiveMessages::Get().made();
}

// Nothing negotiated here reads received packets back (no FEC; retransmission is not asked
// for): once the sender stops, no received packet may stay in memory. The receive storage
// kept the last moments of every stream, and whatever it held when a stream stopped for good.
TEST_F(PeerConnectionTest, ReceivedPacketsAreNotKeptWithoutFec) {
  HeldPackets::Get().Forget();
  MakePeers();
  AddLocalMedia(a_.get(), true, true);
  Negotiate();
  for (const char* fec : {"ulpfec/", "red/", "ULPFEC/", "RED/"}) EXPECT_EQ(offer_sdp_.find(fec), std::string::npos);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 10000));
  ASSERT_EQ(b_->remote_streams.size(), 1u);
  auto remote = b_->remote_streams[0];
  ASSERT_EQ(remote->GetVideoTracks().size(), 1u);
  FrameCounter counter;
  remote->GetVideoTracks()[0]->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 15; }, 8000));
  remote->GetVideoTracks()[0]->RemoveSink(&counter);

  // The sender stops; what the receiving side still has in flight plays out well within this.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> local(a_->pc->local_streams()->at(0));
  a_->pc->RemoveStream(local.get());
  const int64_t stopped = rtc::TimeMillis();
  PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - stopped >= 1500; }, 2000);
  EXPECT_GT(HeldPackets::Get().passed(), 30u);
  EXPECT_EQ(HeldPackets::Get().held(), 0u) << "of " << HeldPackets::Get().passed() << " received";
}

// A far side whose answer carries FEC for the video: the receive storage then keeps the
// last moments of what arrives, for the FEC decoder to read back.
TEST_F(PeerConnectionTest, AnAnswerWithFecKeepsReceivedPacketsForRecovery) {
  HeldPackets::Get().Forget();
  MakePeers();
  AddLocalMedia(b_.get(), true, true);
  webrtc::FakeConstraints receive;
  receive.AddMandatory(webrtc::MediaConstraintsInterface::kOfferToReceiveAudio, true);
  receive.AddMandatory(webrtc::MediaConstraintsInterface::kOfferToReceiveVideo, true);
  auto with_fec = [](const std::string& sdp) {
    std::string out = sdp;
    const size_t m = out.find("m=video ");
    const size_t eol = out.find("\r\n", m);
    out.insert(eol, " 116 117");
    const size_t vp8 = out.find("a=rtpmap:96 VP8/90000\r\n");
    out.insert(vp8, "a=rtpmap:116 red/90000\r\na=rtpmap:117 ulpfec/90000\r\n");
    return out;
  };
  pctest::Negotiate(a_.get(), b_.get(), &signaling_, &offer_sdp_, &receive, with_fec);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 10000));
  ASSERT_EQ(a_->remote_streams.size(), 1u);
  auto remote = a_->remote_streams[0];
  ASSERT_EQ(remote->GetVideoTracks().size(), 1u);
  FrameCounter counter;
  remote->GetVideoTracks()[0]->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 15; }, 8000));
  remote->GetVideoTracks()[0]->RemoveSink(&counter);

  rtc::scoped_refptr<webrtc::MediaStreamInterface> local(b_->pc->local_streams()->at(0));
  b_->pc->RemoveStream(local.get());
  const int64_t stopped = rtc::TimeMillis();
  PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - stopped >= 1500; }, 2000);
  EXPECT_GT(HeldPackets::Get().held(), 0u) << "of " << HeldPackets::Get().passed() << " received";
}

}  // namespace

namespace {

// The payload numbers of an m-line ("m=video 9 UDP/TLS/RTP/SAVPF 98 96 102").
std::vector<int> PayloadsOf(const std::string& sdp, const std::string& kind) {
  std::vector<int> out;
  const size_t at = sdp.find("m=" + kind + " ");
  if (at == std::string::npos) return out;
  std::istringstream line(sdp.substr(at, sdp.find('\n', at) - at));
  std::string word;
  for (int i = 0; line >> word; ++i)
    if (i >= 3) out.push_back(atoi(word.c_str()));
  return out;
}

// Every call codec is offered, the asked one first, and carries the camera
// and the microphone's tone to the far side when it is the one answered.
TEST_F(PeerConnectionTest, EachCallCodecIsOfferedInTheAskedOrderAndCarriesMedia) {
  struct Case {
    const char* video;
    int video_payload;
    const char* audio;
    int audio_payload;
  };
  const Case cases[] = {{"VP9", 98, "g722", 9}, {"h264", 102, "pcmu", 0}, {"vp8", 96, "PCMA", 8},
                        {"", 96, "", 111}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video) + "/" + c.audio);
    webrtc::standin::ResetDevices();
    a_ = std::make_unique<Peer>("a", &signaling_);
    b_ = std::make_unique<Peer>("b", &signaling_);
    MakePeers(10000, c.audio, c.video);
    AddLocalMedia(a_.get(), true, true);
    Negotiate();
    const std::vector<int> video = PayloadsOf(offer_sdp_, "video"), audio = PayloadsOf(offer_sdp_, "audio");
    ASSERT_EQ(video.size(), 3u) << offer_sdp_;
    ASSERT_EQ(audio.size(), 4u) << offer_sdp_;
    EXPECT_EQ(video[0], c.video_payload) << offer_sdp_;
    EXPECT_EQ(audio[0], c.audio_payload) << offer_sdp_;
    EXPECT_EQ(std::set<int>(video.begin(), video.end()), (std::set<int>{96, 98, 102}));
    EXPECT_EQ(std::set<int>(audio.begin(), audio.end()), (std::set<int>{0, 8, 9, 111}));

    ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 10000));
    ASSERT_EQ(b_->remote_streams.size(), 1u);
    auto stream = b_->remote_streams[0];
    ASSERT_EQ(stream->GetVideoTracks().size(), 1u);
    FrameCounter counter;
    stream->GetVideoTracks()[0]->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
    EXPECT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 5; }, 8000));
    EXPECT_EQ(counter.width(), 640);
    EXPECT_EQ(counter.height(), 480);
    // The camera's frame-number stamp survives the codec (the delay probes read it).
    EXPECT_GE(counter.rising_stamps(), counter.frames() / 2);
    stream->GetVideoTracks()[0]->RemoveSink(&counter);

    webrtc::standin::ClearSpeakerRecording("{standin-spk-0}");
    const int64_t start = rtc::TimeMillis();
    PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - start >= 1500; }, 3000);
    auto played = webrtc::standin::SpeakerRecording("{standin-spk-0}");
    std::vector<double> freqs;
    for (size_t at = 0; at + 4800 <= played.size(); at += 4800)
      if (webrtc::standin::RmsLevel(&played[at], 4800) > 1000)
        freqs.push_back(webrtc::standin::ZeroCrossingFrequency(&played[at], 4800, 48000));
    ASSERT_GE(freqs.size(), 3u);
    std::sort(freqs.begin(), freqs.end());
    EXPECT_NEAR(freqs[freqs.size() / 2], 440, 15);

    a_->pc->Close();
    b_->pc->Close();
    a_->pc = nullptr;
    b_->pc = nullptr;
  }
}

// Receive buffering follows the measured jitter: the floor on a quiet network, up at once
// when jitter grows, down by a tenth a step, never above the ceiling.
TEST(JitterBufferSize, FollowsTheMeasuredJitter) {
  const struct {
    int current;
    double jitter_ms;
    int next;
  } cases[] = {{10, 0, 10}, {10, 1, 14}, {10, 10, 50}, {60, 0, 54}, {54, 10, 50}, {45, 10, 50},
               {100, 0, 90}, {11, 0, 10}, {10, 1000, 250}, {250, -5, 225}};
  for (const auto& c : cases)
    EXPECT_EQ(webrtc::gst::NextJitterBufferMs(c.current, c.jitter_ms), c.next) << c.current << " " << c.jitter_ms;
}

TEST_F(PeerConnectionTest, StatsReportGrowingCountersUnderTheReadNames) {
  MakePeers();
  AddLocalMedia(a_.get(), true, true);
  Negotiate();
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 10000));

  auto sample = [&](Peer* peer) {
    auto stats = StatsCollector::Create(&signaling_);
    EXPECT_TRUE(peer->pc->GetStats(stats.get(), nullptr, PeerConnectionInterface::kStatsOutputLevelStandard));
    EXPECT_TRUE(PumpUntil(&signaling_, [&] { return stats->done; }, 5000));
    EXPECT_TRUE(stats->on_thread);
    return stats->reports;
  };
  // The value of `name` in the ssrc report of `kind` whose id contains `dir`.
  auto value = [](const std::vector<StatsCollector::Entry>& reports, const std::string& dir, const std::string& kind,
                  const std::string& name) -> std::string {
    for (auto& r : reports)
      if (r.type == "ssrc" && r.id.find(dir) != std::string::npos && r.values.count("mediaType") &&
          r.values.at("mediaType") == kind && r.values.count(name))
        return r.values.at(name);
    return "";
  };

  PumpUntil(&signaling_, [] { return false; }, 1500);
  auto a1 = sample(a_.get());
  auto b1 = sample(b_.get());
  PumpUntil(&signaling_, [] { return false; }, 1500);
  auto a2 = sample(a_.get());
  auto b2 = sample(b_.get());

  for (const char* kind : {"audio", "video"}) {
    SCOPED_TRACE(kind);
    const long long sent1 = atoll(value(a1, "_send", kind, "bytesSent").c_str());
    const long long sent2 = atoll(value(a2, "_send", kind, "bytesSent").c_str());
    const long long recv1 = atoll(value(b1, "_recv", kind, "bytesReceived").c_str());
    const long long recv2 = atoll(value(b2, "_recv", kind, "bytesReceived").c_str());
    EXPECT_GT(sent1, 0);
    EXPECT_GT(sent2, sent1);
    EXPECT_GT(recv2, recv1);
    EXPECT_GT(atoll(value(a2, "_send", kind, "packetsSent").c_str()), 0);
    EXPECT_GT(atoll(value(b2, "_recv", kind, "packetsReceived").c_str()), 0);
    EXPECT_NE(value(b2, "_recv", kind, "packetsLost"), "");
    EXPECT_EQ(value(a2, "_send", kind, "googTrackId"), std::string(kind) + "_label");
    // The receiver knows the sender's track id from the description.
    EXPECT_EQ(value(b2, "_recv", kind, "googTrackId"), std::string(kind) + "_label");
    EXPECT_EQ(value(a2, "_send", kind, "ssrc"), value(b2, "_recv", kind, "ssrc"));
  }
  EXPECT_NE(value(a2, "_send", "audio", "audioInputLevel"), "");
  EXPECT_NE(value(b2, "_recv", "audio", "audioOutputLevel"), "");

  bool active_pair = false;
  for (auto& r : a2) {
    if (r.type != "googCandidatePair" || r.values["googActiveConnection"] != "true") continue;
    active_pair = true;
    EXPECT_EQ(r.values["googLocalAddress"].rfind("127.0.0.1:", 0), 0u) << r.values["googLocalAddress"];
    EXPECT_EQ(r.values["googRemoteAddress"].rfind("127.0.0.1:", 0), 0u) << r.values["googRemoteAddress"];
    EXPECT_FALSE(r.values["googLocalCandidateType"].empty());
  }
  EXPECT_TRUE(active_pair);
  EXPECT_EQ(a_->off_thread_callbacks, 0) << a_->off_thread_what;
}

// With a relay-only policy both sides reach each other through a real TURN server: every
// candidate is a relay candidate, media flows, the statistics name the relayed pair, and the
// TURN password appears in no log line.
TEST_F(PeerConnectionTest, RelayOnlyPolicyCarriesMediaThroughTurn) {
  tovel_test::TurnServer turn;
  ASSERT_TRUE(turn.Start()) << turn.LogTail();
  struct Capture : rtc::LogSink {
    void OnLogMessage(const std::string& message) override {
      std::lock_guard<std::mutex> lock(mutex);
      text += message;
    }
    std::mutex mutex;
    std::string text;
  } log;
  rtc::LogMessage::AddLogToStream(&log, rtc::LS_VERBOSE);

  PeerConnectionInterface::RTCConfiguration config;
  config.type = PeerConnectionInterface::kRelay;
  PeerConnectionInterface::IceServer server;
  server.uri = turn.url() + "?transport=udp";
  server.username = turn.user();
  server.password = turn.password();
  config.servers.push_back(server);
  a_->pc = factory_->CreatePeerConnection(config, a_.get());
  b_->pc = factory_->CreatePeerConnection(config, b_.get());
  ASSERT_TRUE(a_->pc && b_->pc);
  AddLocalMedia(a_.get(), true, true);
  Negotiate();
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 15000)) << turn.LogTail();
  ASSERT_FALSE(a_->candidates.empty());
  for (const auto& c : a_->candidates) EXPECT_NE(c.text.find("typ relay"), std::string::npos) << c.text;

  ASSERT_EQ(b_->remote_streams.size(), 1u);
  FrameCounter counter;
  b_->remote_streams[0]->GetVideoTracks()[0]->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  EXPECT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 5; }, 8000));
  b_->remote_streams[0]->GetVideoTracks()[0]->RemoveSink(&counter);

  auto stats = StatsCollector::Create(&signaling_);
  ASSERT_TRUE(a_->pc->GetStats(stats.get(), nullptr, PeerConnectionInterface::kStatsOutputLevelStandard));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return stats->done; }, 5000));
  bool relayed = false;
  for (auto& r : stats->reports)
    if (r.type == "googCandidatePair" && r.values["googActiveConnection"] == "true")
      relayed |= r.values["googLocalCandidateType"] == "relay";
  EXPECT_TRUE(relayed);

  a_->pc->Close();
  b_->pc->Close();
  rtc::LogMessage::RemoveLogToStream(&log);
  EXPECT_NE(log.text.find(turn.url()), std::string::npos);  // the server was logged ...
  EXPECT_EQ(log.text.find(turn.password()), std::string::npos);  // ... its password never
}

}  // namespace

namespace {

struct BadText {
  const char* what;
  const char* type;
  const char* text;
};

TEST(SessionDescriptionParse, MalformedDescriptionsAreRefusedWithTheLine) {
  const std::string good =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:audio0\r\na=rtpmap:111 OPUS/48000/2\r\n";
  const BadText cases[] = {
      {"empty", "offer", ""},
      {"unknown type", "bogus", good.c_str()},
      {"not sdp", "offer", "hello world"},
      {"no version", "offer", "o=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n"},
      {"short o line", "offer", "v=0\r\no=- 1\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n"},
      {"no media", "answer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"bad port", "offer", "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 99999 RTP/AVP 0\r\n"},
      {"short m line", "offer", "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 9\r\n"},
      {"binary", "offer", "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\na=x\x01y\r\n"},
      {"bad candidate inside", "offer",
       "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 1 1.2.3.4 70000 typ host\r\n"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.what);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(
        webrtc::CreateSessionDescription(c.type, c.text, &error));
    EXPECT_FALSE(desc);
    EXPECT_FALSE(error.description.empty());
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc(webrtc::CreateSessionDescription("offer", good));
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->number_of_mediasections(), 1u);
  EXPECT_EQ(desc->session_id(), "1");
}

TEST(IceCandidateParse, MalformedCandidatesAreRefused) {
  const char* bad[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 2130706431 127.0.0.1",
      "candidate:1 0 udp 2130706431 127.0.0.1 5000 typ host",
      "candidate:1 1 sctp 2130706431 127.0.0.1 5000 typ host",
      "candidate:1 1 udp x 127.0.0.1 5000 typ host",
      "candidate:1 1 udp 1 127.0.0.1 65536 typ host",
      "candidate:1 1 udp 1 127.0.0.1 5000 type host",
      "candidate:1 1 udp 1 127.0.0.1 5000 typ bogus",
      "1 1 udp 1 127.0.0.1 5000 typ host",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> c(webrtc::CreateIceCandidate("0", 0, text, &error));
    EXPECT_FALSE(c);
    EXPECT_FALSE(error.description.empty());
  }
  std::unique_ptr<webrtc::IceCandidateInterface> c(
      webrtc::CreateIceCandidate("audio0", 0, "a=candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host generation 0",
                                 nullptr));
  ASSERT_TRUE(c);
  std::string text;
  c->ToString(&text);
  EXPECT_EQ(text, "candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host generation 0");
  EXPECT_EQ(c->sdp_mid(), "audio0");
}

TEST_F(PeerConnectionTest, WrongDescriptionsAndEarlyCandidatesFailCleanly) {
  MakePeers();
  // An answer without an offer, and a null description: failure callbacks.
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:audio0\r\na=rtpmap:111 OPUS/48000/2\r\n";
  auto answer_first = SetObserver::Create(&signaling_);
  a_->pc->SetRemoteDescription(answer_first.get(), webrtc::CreateSessionDescription("answer", sdp));
  auto null_desc = SetObserver::Create(&signaling_);
  a_->pc->SetLocalDescription(null_desc.get(), nullptr);
  auto no_offer = CreateObserver::Create(&signaling_);
  a_->pc->CreateAnswer(no_offer.get(), nullptr);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return answer_first->done && null_desc->done && no_offer->done; }, 5000));
  EXPECT_FALSE(answer_first->ok);
  EXPECT_FALSE(null_desc->ok);
  EXPECT_FALSE(no_offer->desc);
  EXPECT_TRUE(answer_first->on_thread && null_desc->on_thread && no_offer->on_thread);
  EXPECT_EQ(a_->pc->signaling_state(), PeerConnectionInterface::kStable);

  // A candidate before any remote description is refused, not applied.
  std::unique_ptr<webrtc::IceCandidateInterface> c(
      webrtc::CreateIceCandidate("0", 0, "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", nullptr));
  EXPECT_FALSE(a_->pc->AddIceCandidate(c.get()));
  EXPECT_FALSE(a_->pc->AddIceCandidate(nullptr));

  // An offer webrtcbin cannot use fails in the callback and leaves the
  // connection usable.
  auto odd = SetObserver::Create(&signaling_);
  b_->pc->SetRemoteDescription(odd.get(), webrtc::CreateSessionDescription(
                                              "offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                                       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n"));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return odd->done; }, 5000));
  EXPECT_TRUE(odd->on_thread);
}

TEST_F(PeerConnectionTest, IceThatCannotConnectReportsFailedWithinTheTimeOut) {
  MakePeers(3000);
  AddLocalMedia(a_.get(), true, false);
  // Candidates are dropped: no pair can ever work.
  a_->on_candidate = nullptr;
  b_->on_candidate = nullptr;
  auto offer = CreateObserver::Create(&signaling_);
  a_->pc->CreateOffer(offer.get(), nullptr);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return offer->done; }, 5000));
  ASSERT_TRUE(offer->desc);
  std::string offer_sdp;
  offer->desc->ToString(&offer_sdp);
  a_->pc->SetLocalDescription(SetObserver::Create(&signaling_).get(), offer->desc.release());
  b_->pc->SetRemoteDescription(SetObserver::Create(&signaling_).get(),
                               webrtc::CreateSessionDescription("offer", offer_sdp));
  auto answer = CreateObserver::Create(&signaling_);
  b_->pc->CreateAnswer(answer.get(), nullptr);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return answer->done; }, 5000));
  ASSERT_TRUE(answer->desc);
  std::string answer_sdp;
  answer->desc->ToString(&answer_sdp);
  b_->pc->SetLocalDescription(SetObserver::Create(&signaling_).get(), answer->desc.release());
  a_->pc->SetRemoteDescription(SetObserver::Create(&signaling_).get(),
                               webrtc::CreateSessionDescription("answer", answer_sdp));
  EXPECT_TRUE(PumpUntil(&signaling_, [&] { return a_->failed() && b_->failed(); }, 15000));
  EXPECT_FALSE(a_->connected());
  EXPECT_EQ(a_->pc->ice_connection_state(), PeerConnectionInterface::kIceConnectionFailed);
  EXPECT_EQ(a_->off_thread_callbacks, 0) << a_->off_thread_what;
  EXPECT_EQ(b_->off_thread_callbacks, 0) << b_->off_thread_what;
}

}  // namespace
