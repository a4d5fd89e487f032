// The in-process fake peer connections: same interfaces and threading as the
// real ones, deterministic descriptions and candidates, no media.
#include <gtest/gtest.h>

#include "tests/webrtc/pc_test_util.h"
#include "webrtc/api/test/fakepeerconnectionfactory.h"

using namespace pctest;
using webrtc::PeerConnectionInterface;

namespace {

// Both peers share one factory and one signalling thread, which is the test's own thread.
// Callbacks posted to it run only while the test pumps it, so each wait goes through PumpUntil().
class FakePeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = webrtc::CreateFakePeerConnectionFactory(&signaling_);
    a_ = std::make_unique<Peer>("a", &signaling_);
    b_ = std::make_unique<Peer>("b", &signaling_);
    PeerConnectionInterface::RTCConfiguration config;
    // Short enough for the dead candidate test to see the failure well inside its 3000 ms wait.
    config.ice_failure_timeout_ms = 300;
    a_->pc = factory_->CreatePeerConnection(config, a_.get());
    b_->pc = factory_->CreatePeerConnection(config, b_.get());
  }
  void TearDown() override {
    // The connections hold the peers as observers, so they are let go while both Peer objects are
    // still whole.
    a_->pc = nullptr;
    b_->pc = nullptr;
  }
  // Declared first and so destroyed last, because the factory and the peers hold its address.
  rtc::AutoThread signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<Peer> a_, b_;
};

TEST_F(FakePeerConnectionTest, NegotiatesConnectsAndPassesDataDeterministically) {
  auto stream = factory_->CreateLocalMediaStream("stream_label");
  // The track, the stream and the data channel all exist before the offer is made; that is what
  // gives it both an audio and an application section.
  stream->AddTrack(factory_->CreateAudioTrack("audio_label", factory_->CreateAudioSource(nullptr)).get());
  ASSERT_TRUE(a_->pc->AddStream(stream.get()));
  a_->channel_ = a_->pc->CreateDataChannel("data", nullptr);
  // Our own channel does not arrive through OnDataChannel(), where the far one gets its observer,
  // so it is registered by hand.
  a_->channel_->RegisterObserver(a_.get());
  std::string offer;
  Negotiate(a_.get(), b_.get(), &signaling_, &offer);
  EXPECT_NE(offer.find("m=audio"), std::string::npos);
  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_NE(offer.find("msid:stream_label audio_label"), std::string::npos);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return a_->connected() && b_->connected(); }, 2000));
  ASSERT_EQ(a_->candidates.size(), 2u);  // audio and data m-lines
  // Searching backwards from position 0 tests for a prefix, which leaves the port after the last
  // blank open.
  EXPECT_EQ(a_->candidates[0].text.rfind("candidate:1 1 udp 2130706431 127.0.0.1 ", 0), 0u);
  EXPECT_EQ(a_->candidates[0].mid, "audio");
  EXPECT_EQ(a_->end_of_candidates, 1);
  ASSERT_EQ(b_->remote_streams.size(), 1u);
  EXPECT_EQ(b_->remote_streams[0]->label(), "stream_label");
  ASSERT_EQ(b_->remote_streams[0]->GetAudioTracks().size(), 1u);
  EXPECT_EQ(b_->remote_streams[0]->GetAudioTracks()[0]->id(), "audio_label");

  // remote_channel is null until OnDataChannel() has run. This wait makes sure it is set before
  // the next one reads its state.
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return b_->remote_channel &&
                                                 a_->channel_->state() == webrtc::DataChannelInterface::kOpen; },
                        2000));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return b_->remote_channel->state() == webrtc::DataChannelInterface::kOpen; }, 2000));
  EXPECT_TRUE(a_->channel_->Send(webrtc::DataBuffer(std::string("ping"))));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return !b_->messages.empty(); }, 2000));
  EXPECT_TRUE(b_->remote_channel->Send(webrtc::DataBuffer(std::string("pong"))));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return !a_->messages.empty(); }, 2000));
  EXPECT_EQ(std::string(a_->messages[0].data.begin(), a_->messages[0].data.end()), "pong");
  EXPECT_EQ(a_->off_thread_callbacks + b_->off_thread_callbacks, 0);
}

TEST_F(FakePeerConnectionTest, DeadCandidatesFailAfterTheTimeOut) {
  // The stream has no tracks, so the video section is there purely for receiving and the offer
  // says recvonly.
  a_->pc->AddStream(factory_->CreateLocalMediaStream("s").get());
  auto offer = CreateObserver::Create(&signaling_);
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_video = 1;
  a_->pc->CreateOffer(offer.get(), options);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return offer->done; }, 2000));
  ASSERT_TRUE(offer->desc);
  std::string sdp;
  offer->desc->ToString(&sdp);
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
  // The far description must be in place before b can answer. The answer is not passed back to a,
  // so b has no partner that could connect.
  b_->pc->SetRemoteDescription(nullptr, webrtc::CreateSessionDescription("offer", sdp));
  auto answer = CreateObserver::Create(&signaling_);
  b_->pc->CreateAnswer(answer.get(), nullptr);
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return answer->done; }, 2000));
  ASSERT_TRUE(answer->desc);
  b_->pc->SetLocalDescription(nullptr, answer->desc.release());
  // The candidate must name the section of the offer it belongs to, here "video" at index 0.
  std::unique_ptr<webrtc::IceCandidateInterface> dead(
      webrtc::CreateIceCandidate("video", 0, "candidate:1 1 udp 1 127.0.0.1 9 typ host", nullptr));
  EXPECT_TRUE(b_->pc->AddIceCandidate(dead.get()));
  ASSERT_TRUE(PumpUntil(&signaling_, [&] { return b_->failed(); }, 3000));
  // connected() looks through all recorded states, so this shows that b was not connected at any
  // time before the failure.
  EXPECT_FALSE(b_->connected());
}

}  // namespace
