// Two webrtcbin peer connections in one process connect over loopback; the
// test plays the signalling channel between them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/webrtc/pc_test_util.h"
#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/voice_engine/include/voe_audio_processing.h"

using namespace pctest;
using webrtc::PeerConnectionInterface;

namespace {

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

  void MakePeers(int timeout_ms = 10000) {
    PeerConnectionInterface::RTCConfiguration config;
    config.ice_failure_timeout_ms = timeout_ms;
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

  // Offer from a, answer from b, candidates trickled both ways (held back
  // until the receiving side has its remote description).
  void Negotiate() {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> to_b, to_a;
    auto forward = [](Peer* to, std::vector<std::unique_ptr<webrtc::IceCandidateInterface>>* pending) {
      return [to, pending](const webrtc::IceCandidateInterface* c) {
        std::string text;
        c->ToString(&text);
        std::unique_ptr<webrtc::IceCandidateInterface> copy(
            webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), text, nullptr));
        if (to->pc->remote_description())
          EXPECT_TRUE(to->pc->AddIceCandidate(copy.get()));
        else
          pending->push_back(std::move(copy));
      };
    };
    a_->on_candidate = forward(b_.get(), &to_b);
    b_->on_candidate = forward(a_.get(), &to_a);

    auto offer = CreateObserver::Create(&signaling_);
    a_->pc->CreateOffer(offer.get(), nullptr);
    ASSERT_TRUE(PumpUntil(&signaling_, [&] { return offer->done; }, 5000));
    ASSERT_TRUE(offer->desc) << offer->error;
    EXPECT_TRUE(offer->on_thread);
    std::string offer_sdp;
    offer->desc->ToString(&offer_sdp);
    offer_sdp_ = offer_sdp;

    auto set_a = SetObserver::Create(&signaling_);
    a_->pc->SetLocalDescription(set_a.get(), offer->desc.release());
    auto set_b = SetObserver::Create(&signaling_);
    b_->pc->SetRemoteDescription(set_b.get(), webrtc::CreateSessionDescription("offer", offer_sdp));
    ASSERT_TRUE(PumpUntil(&signaling_, [&] { return set_a->done && set_b->done; }, 5000));
    ASSERT_TRUE(set_a->ok) << set_a->error;
    ASSERT_TRUE(set_b->ok) << set_b->error;
    for (auto& c : to_b) EXPECT_TRUE(b_->pc->AddIceCandidate(c.get()));

    auto answer = CreateObserver::Create(&signaling_);
    b_->pc->CreateAnswer(answer.get(), nullptr);
    ASSERT_TRUE(PumpUntil(&signaling_, [&] { return answer->done; }, 5000));
    ASSERT_TRUE(answer->desc) << answer->error;
    std::string answer_sdp;
    answer->desc->ToString(&answer_sdp);
    auto set_b2 = SetObserver::Create(&signaling_);
    b_->pc->SetLocalDescription(set_b2.get(), answer->desc.release());
    auto set_a2 = SetObserver::Create(&signaling_);
    a_->pc->SetRemoteDescription(set_a2.get(), webrtc::CreateSessionDescription("answer", answer_sdp));
    ASSERT_TRUE(PumpUntil(&signaling_, [&] { return set_a2->done && set_b2->done; }, 5000));
    ASSERT_TRUE(set_a2->ok) << set_a2->error;
    ASSERT_TRUE(set_b2->ok) << set_b2->error;
    for (auto& c : to_a) EXPECT_TRUE(a_->pc->AddIceCandidate(c.get()));
  }

  rtc::AutoThread signaling_;
  rtc::Thread worker_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<Peer> a_, b_;
  std::string offer_sdp_;
};

TEST_F(PeerConnectionTest, VideoAudioAndDataFlowOverLoopback) {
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

  // The camera runs at the asked 15 fps and its 640x480 frames arrive
  // decoded (the real-time queues drop frames on a loaded machine).
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return counter.frames() >= 10; }, 8000));
  counter.Reset();
  sent.Reset();
  const int64_t start = rtc::TimeMillis();
  PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - start >= 3000; }, 4000);
  const int frames = counter.frames();
  const int sent_frames = sent.frames();
  EXPECT_GE(sent_frames, 30);
  EXPECT_LE(sent_frames, 50);
  EXPECT_GE(frames, sent_frames / 3);
  EXPECT_LE(frames, sent_frames + 2);
  EXPECT_EQ(counter.width(), 640);
  EXPECT_EQ(counter.height(), 480);
  stream->GetVideoTracks()[0]->RemoveSink(&counter);
  a_->pc->local_streams()->at(0)->GetVideoTracks()[0]->RemoveSink(&sent);

  // The 440 Hz tone of the microphone plays on b's side (same device module).
  webrtc::standin::ClearSpeakerRecording("{standin-spk-0}");
  PumpUntil(&signaling_, [&] { return rtc::TimeMillis() - start >= 4500; }, 3000);
  auto played = webrtc::standin::SpeakerRecording("{standin-spk-0}");
  ASSERT_GT(played.size(), 48000u / 2);
  std::vector<int16_t> tail(played.end() - 48000 / 2, played.end());
  EXPECT_GT(webrtc::standin::RmsLevel(tail.data(), tail.size()), 1000);
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(tail.data(), tail.size(), 48000), 440, 10);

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
}

}  // namespace
