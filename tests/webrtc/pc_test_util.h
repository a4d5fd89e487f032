// Two peer connections in one process, negotiated over loopback by the test
// itself; every callback is checked to arrive on the signalling thread.
#ifndef TESTS_WEBRTC_PC_TEST_UTIL_H_
#define TESTS_WEBRTC_PC_TEST_UTIL_H_

#include <atomic>
#include <functional>

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/thread.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

namespace pctest {

// Pumps the wrapped signalling thread until `done` or the time-out.
inline bool PumpUntil(rtc::Thread* thread, const std::function<bool()>& done, int timeout_ms) {
  // The condition is tested before the clock, so one that already holds gives true even with a
  // time-out of zero. It must be called on the thread that is passed in, since that thread's
  // messages are run here.
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    // Slices of at most about 10 ms keep the condition and the deadline checked often, even when
    // no message arrives.
    thread->ProcessMessages(10);
  }
  return true;
}

// Counts video frames and keeps the size of the latest. The mutex lets a test read the numbers
// while frames are delivered on another thread.
class FrameCounter : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  void OnFrame(const cricket::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame.width();
    height_ = frame.height();
    // Zero stands for "no frame yet", so only the first frame after the start or after Reset()
    // sets this time.
    if (!first_ms_) first_ms_ = rtc::TimeMillis();
    last_ms_ = rtc::TimeMillis();
    int64_t number = 0;
    // A frame whose stamp cannot be read still counts in frames_ but leaves the stamp fields as
    // they were.
    if (webrtc::standin::ReadFrameStamp(frame.GetYPlane(), frame.GetYPitch(), frame.width(), frame.height(), &number,
                                        nullptr)) {
      // Each stamp is compared with the one read just before, not with the highest so far. The
      // stamps 5, 7, 6, 8 give 3 rises, the first against the initial -1.
      if (number > last_stamp_) ++rising_stamps_;
      last_stamp_ = number;
    }
  }
  // Frames whose camera stamp was read and numbered above the one before.
  int rising_stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rising_stamps_;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
  }
  int height() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
  }
  // Starts a new count of frames and times. The size and the stamp fields carry on, so
  // rising_stamps() still covers the whole life of the sink.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_ = 0;
    first_ms_ = last_ms_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int64_t last_stamp_ = -1;
  int rising_stamps_ = 0;
  int width_ = 0;
  int height_ = 0;
  int64_t first_ms_ = 0;
  int64_t last_ms_ = 0;
};

// A peer connection with its observer; remembers what happened.
class Peer : public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  // The observer must exist before its connection, so pc is filled in by the caller afterwards.
  // The thread is not owned and has to outlive this object.
  Peer(const std::string& name, rtc::Thread* signaling) : name_(name), signaling_(signaling) {}
  ~Peer() override {
    // The channel is reference counted and may live on elsewhere, so it must not keep a pointer to
    // this object.
    if (channel_) channel_->UnregisterObserver();
  }

  // Run first in each callback. A call on the wrong thread is counted and the last such name is
  // kept, but nothing fails here; a test has to compare off_thread_callbacks with 0 itself.
  void Check(const char* what) {
    ++callbacks;
    if (!signaling_->IsCurrent()) {
      ++off_thread_callbacks;
      off_thread_what = what;
    }
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState s) override {
    Check("OnSignalingChange");
    signaling_states.push_back(s);
  }
  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    Check("OnAddStream");
    // The raw pointer becomes a counted reference in the vector, so the stream stays usable after
    // the callback.
    remote_streams.push_back(stream);
  }
  void OnRemoveStream(webrtc::MediaStreamInterface*) override { Check("OnRemoveStream"); }
  void OnDataChannel(webrtc::DataChannelInterface* channel) override {
    Check("OnDataChannel");
    remote_channel = channel;
    // The same observer serves both channels, so messages does not tell which of the two a message
    // came in on.
    remote_channel->RegisterObserver(this);
  }
  void OnRenegotiationNeeded() override { Check("OnRenegotiationNeeded"); }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState s) override {
    Check("OnIceConnectionChange");
    ice_states.push_back(s);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    Check("OnIceGatheringChange");
    gathering_states.push_back(s);
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    Check("OnIceCandidate");
    // A null candidate marks the end of gathering. It is counted apart and must not reach the code
    // below, which dereferences it.
    if (!candidate) {
      ++end_of_candidates;
      return;
    }
    std::string text;
    candidate->ToString(&text);
    candidates.push_back({candidate->sdp_mid(), candidate->sdp_mline_index(), text});
    // The candidate is recorded before it is passed on, so candidates is complete even when no
    // handler is set.
    if (on_candidate) on_candidate(candidate);
  }

  // DataChannelObserver (both our channel and the remote one)
  void OnStateChange() override { Check("DataChannel::OnStateChange"); }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    Check("DataChannel::OnMessage");
    messages.push_back(buffer);
  }

  // Searches the history rather than the latest state: once connected, this stays true even if the
  // connection drops later.
  bool connected() const {
    for (auto s : ice_states)
      if (s == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
          s == webrtc::PeerConnectionInterface::kIceConnectionCompleted)
        return true;
    return false;
  }
  // Also a search of the history, so connected() and failed() can both be true for one peer.
  bool failed() const {
    for (auto s : ice_states)
      if (s == webrtc::PeerConnectionInterface::kIceConnectionFailed) return true;
    return false;
  }

  struct Candidate {
    std::string mid;
    int index;
    std::string text;
  };

  std::string name_;
  rtc::Thread* signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> remote_channel;
  std::vector<webrtc::PeerConnectionInterface::SignalingState> signaling_states;
  std::vector<webrtc::PeerConnectionInterface::IceConnectionState> ice_states;
  std::vector<webrtc::PeerConnectionInterface::IceGatheringState> gathering_states;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>> remote_streams;
  std::vector<Candidate> candidates;
  std::vector<webrtc::DataBuffer> messages;
  // Called inside OnIceCandidate() with a pointer borrowed for that call; a handler that needs the
  // candidate later must copy it, as Negotiate() does.
  std::function<void(const webrtc::IceCandidateInterface*)> on_candidate;
  int end_of_candidates = 0;
  int callbacks = 0;
  int off_thread_callbacks = 0;
  std::string off_thread_what;
};

// Result of CreateOffer/CreateAnswer.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // The constructor is protected because the object must be counted: RefCountedObject supplies the
  // reference count that the base interface leaves open.
  static rtc::scoped_refptr<CreateObserver> Create(rtc::Thread* t) {
    return rtc::scoped_refptr<CreateObserver>(new rtc::RefCountedObject<CreateObserver>(t));
  }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    on_thread = signaling_->IsCurrent();
    // The observer takes ownership of the description. A caller passes it on with desc.release().
    this->desc.reset(desc);
    done = true;
  }
  // done is set here too, so a wait on it ends either way; an empty desc then tells failure from
  // success.
  void OnFailure(const std::string& e) override {
    on_thread = signaling_->IsCurrent();
    error = e;
    done = true;
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
  std::string error;
  bool done = false;
  bool on_thread = false;

 protected:
  explicit CreateObserver(rtc::Thread* t) : signaling_(t) {}

 private:
  rtc::Thread* signaling_;
};

class SetObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  static rtc::scoped_refptr<SetObserver> Create(rtc::Thread* t) {
    return rtc::scoped_refptr<SetObserver>(new rtc::RefCountedObject<SetObserver>(t));
  }
  // ok separates the outcomes, since success brings no object with it. After a failure it stays
  // false and error holds the reason.
  void OnSuccess() override {
    on_thread = signaling_->IsCurrent();
    ok = true;
    done = true;
  }
  void OnFailure(const std::string& e) override {
    on_thread = signaling_->IsCurrent();
    error = e;
    done = true;
  }
  bool ok = false;
  bool done = false;
  bool on_thread = false;
  std::string error;

 protected:
  explicit SetObserver(rtc::Thread* t) : signaling_(t) {}

 private:
  rtc::Thread* signaling_;
};

// Offer from a, answer from b, candidates trickled both ways (held back
// until the receiving side has its remote description). `edit_answer` stands
// for a far side that answers otherwise than b.
inline void Negotiate(Peer* a, Peer* b, rtc::Thread* signaling, std::string* offer_sdp_out,
                      const webrtc::MediaConstraintsInterface* offer_constraints = nullptr,
                      const std::function<std::string(const std::string&)>& edit_answer = nullptr) {
  // The handlers stored in both peers outlive this function, so the queues are shared with them
  // instead of being plain locals.
  auto pending_b = std::make_shared<std::vector<std::unique_ptr<webrtc::IceCandidateInterface>>>();
  auto pending_a = std::make_shared<std::vector<std::unique_ptr<webrtc::IceCandidateInterface>>>();
  auto forward = [](Peer* to, std::shared_ptr<std::vector<std::unique_ptr<webrtc::IceCandidateInterface>>> pending) {
    return [to, pending](const webrtc::IceCandidateInterface* c) {
      // The candidate is borrowed for the call, so it is rebuilt from its text. That also sends it
      // through writing and parsing, as real signalling would.
      std::string text;
      c->ToString(&text);
      std::unique_ptr<webrtc::IceCandidateInterface> copy(
          webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), text, nullptr));
      // Without a remote description the far side cannot place a candidate yet, so it waits in the
      // queue.
      if (to->pc->remote_description())
        EXPECT_TRUE(to->pc->AddIceCandidate(copy.get()));
      else
        pending->push_back(std::move(copy));
    };
  };
  // Installed before any description is set, because setting the local one starts the gathering
  // and early candidates would otherwise be lost.
  a->on_candidate = forward(b, pending_b);
  b->on_candidate = forward(a, pending_a);

  auto offer = CreateObserver::Create(signaling);
  a->pc->CreateOffer(offer.get(), offer_constraints);
  // A failed ASSERT in here leaves just this function and the calling test goes on, so callers
  // check the connection for themselves.
  ASSERT_TRUE(PumpUntil(signaling, [&] { return offer->done; }, 5000));
  ASSERT_TRUE(offer->desc) << offer->error;
  EXPECT_TRUE(offer->on_thread);
  std::string offer_sdp;
  // The text is taken now because release() below gives the description away.
  offer->desc->ToString(&offer_sdp);
  if (offer_sdp_out) *offer_sdp_out = offer_sdp;

  auto set_a = SetObserver::Create(signaling);
  a->pc->SetLocalDescription(set_a.get(), offer->desc.release());
  auto set_b = SetObserver::Create(signaling);
  // b gets an object of its own parsed from the text, so the two sides share no description.
  b->pc->SetRemoteDescription(set_b.get(), webrtc::CreateSessionDescription("offer", offer_sdp));
  ASSERT_TRUE(PumpUntil(signaling, [&] { return set_a->done && set_b->done; }, 5000));
  ASSERT_TRUE(set_a->ok) << set_a->error;
  ASSERT_TRUE(set_b->ok) << set_b->error;
  EXPECT_TRUE(set_a->on_thread && set_b->on_thread);
  // b has its remote description now, so later candidates go straight to it and the queue is
  // emptied just this once.
  for (auto& c : *pending_b) EXPECT_TRUE(b->pc->AddIceCandidate(c.get()));
  pending_b->clear();

  auto answer = CreateObserver::Create(signaling);
  // b can answer only once the offer is set as its remote description, which the wait above has
  // confirmed.
  b->pc->CreateAnswer(answer.get(), nullptr);
  ASSERT_TRUE(PumpUntil(signaling, [&] { return answer->done; }, 5000));
  ASSERT_TRUE(answer->desc) << answer->error;
  std::string answer_sdp;
  answer->desc->ToString(&answer_sdp);
  // Only a sees the edited text. b applies its own answer unchanged, so the two sides can differ
  // as they would with another far end.
  const std::string given_answer = edit_answer ? edit_answer(answer_sdp) : answer_sdp;
  auto set_b2 = SetObserver::Create(signaling);
  b->pc->SetLocalDescription(set_b2.get(), answer->desc.release());
  auto set_a2 = SetObserver::Create(signaling);
  a->pc->SetRemoteDescription(set_a2.get(), webrtc::CreateSessionDescription("answer", given_answer));
  ASSERT_TRUE(PumpUntil(signaling, [&] { return set_a2->done && set_b2->done; }, 5000));
  ASSERT_TRUE(set_a2->ok) << set_a2->error;
  ASSERT_TRUE(set_b2->ok) << set_b2->error;
  // b may gather as soon as its answer is set locally, before a has accepted that answer. Such
  // candidates were queued and are added now.
  for (auto& c : *pending_a) EXPECT_TRUE(a->pc->AddIceCandidate(c.get()));
  pending_a->clear();
}

}  // namespace pctest

#endif  // TESTS_WEBRTC_PC_TEST_UTIL_H_
