/*
 * Checks signal emission and connection lifetime: arguments reach the slots, destroying either
 * side unlinks it from the other, and slots may change connections while an emission is running.
 * Receivers note each call in a log or a counter, which a test compares after emitting. Scope ends
 * and unique_ptr resets decide which side goes first.
 */
#include "webrtc/base/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Receiver : public sigslot::has_slots<> {
 public:
  void On0() { log.push_back("0"); }
  void On1(int a) { log.push_back("1:" + std::to_string(a)); }
  void On2(int a, const std::string& b) { log.push_back("2:" + std::to_string(a) + b); }
  void On3(int a, int b, int c) { log.push_back("3:" + std::to_string(a + b + c)); }
  void On4(int a, int b, int c, const char* d) { log.push_back("4:" + std::to_string(a + b + c) + d); }
  std::vector<std::string> log;
};

TEST(SigslotTest, SignalsOfZeroToFourArgumentsReachTheirSlots) {
  Receiver r;
  sigslot::signal0<> s0;
  sigslot::signal1<int> s1;
  sigslot::signal2<int, const std::string&> s2;
  sigslot::signal3<int, int, int> s3;
  sigslot::signal4<int, int, int, const char*> s4;
  s0.connect(&r, &Receiver::On0);
  s1.connect(&r, &Receiver::On1);
  s2.connect(&r, &Receiver::On2);
  s3.connect(&r, &Receiver::On3);
  s4.connect(&r, &Receiver::On4);
  s0();
  s1(5);
  s2.emit(6, "x");
  s3(1, 2, 3);
  s4(1, 1, 1, "y");
  EXPECT_EQ((std::vector<std::string>{"0", "1:5", "2:6x", "3:6", "4:3y"}), r.log);
}

TEST(SigslotTest, DestroyedSlotObjectIsDisconnected) {
  sigslot::signal1<int> s1;
  auto a = std::make_unique<Receiver>();
  Receiver b;
  s1.connect(a.get(), &Receiver::On1);
  // b stays connected after a goes, which shows that only the destroyed object's connection is
  // dropped.
  s1.connect(&b, &Receiver::On1);
  EXPECT_TRUE(s1.connected(a.get()));
  a.reset();
  s1(1);  // must not touch the destroyed receiver
  EXPECT_EQ((std::vector<std::string>{"1:1"}), b.log);
}

TEST(SigslotTest, DestroyedSignalLeavesTheSlotObjectUsable) {
  Receiver r;
  {
    sigslot::signal0<> s0;
    s0.connect(&r, &Receiver::On0);
    s0();
  }
  sigslot::signal0<> other;
  other.connect(&r, &Receiver::On0);
  other();
  EXPECT_EQ(2u, r.log.size());
}  // r's destructor must not reach the destroyed signal

TEST(SigslotTest, DisconnectRemovesEveryConnectionOfTheObject) {
  Receiver r;
  sigslot::signal1<int> s1;
  s1.connect(&r, &Receiver::On1);
  // Connecting the same pair twice keeps both connections, so one emission logs two entries, and
  // the single disconnect call below removes both.
  s1.connect(&r, &Receiver::On1);
  s1(1);
  EXPECT_EQ(2u, r.log.size());
  s1.disconnect(&r);
  EXPECT_TRUE(s1.is_empty());
  s1(2);
  EXPECT_EQ(2u, r.log.size());
}

// Slots changing the connections of the signal that is calling them.
class Meddler : public sigslot::has_slots<> {
 public:
  void DisconnectSelf() {
    ++calls;
    signal->disconnect(this);
  }
  void DeleteOther() {
    ++calls;
    other.reset();
  }
  void ConnectAnother() {
    ++calls;
    signal->connect(extra, &Receiver::On0);
  }
  // Not owned. DisconnectSelf and ConnectAnother dereference it, so it must be set before an
  // emission reaches them.
  sigslot::signal0<>* signal = nullptr;
  std::unique_ptr<Receiver> other;
  Receiver* extra = nullptr;
  int calls = 0;
};

TEST(SigslotTest, SlotsMayChangeConnectionsDuringEmission) {
  sigslot::signal0<> s0;
  Meddler self_remover, deleter, connector;
  Receiver extra;
  self_remover.signal = &s0;
  connector.signal = &s0;
  connector.extra = &extra;
  deleter.other = std::make_unique<Receiver>();
  s0.connect(&self_remover, &Meddler::DisconnectSelf);
  s0.connect(&deleter, &Meddler::DeleteOther);
  s0.connect(deleter.other.get(), &Receiver::On0);  // deleted before its turn
  s0.connect(&connector, &Meddler::ConnectAnother);
  s0();
  EXPECT_EQ(1, self_remover.calls);
  EXPECT_EQ(1, deleter.calls);
  EXPECT_EQ(1, connector.calls);
  EXPECT_TRUE(extra.log.empty());  // connected during the emission: next time
  // In this second round self_remover is no longer connected, deleter's reset() acts on an already
  // null pointer and only counts, and extra gets the connection made in the first round. connector
  // adds extra once more here, but that connection waits as well, so the log holds one entry.
  s0();
  EXPECT_EQ(1, self_remover.calls);
  EXPECT_EQ(2, deleter.calls);
  EXPECT_EQ(1u, extra.log.size());
}

TEST(SigslotTest, CopiedSlotObjectIsConnectedLikeTheOriginal) {
  sigslot::signal1<int> s1;
  Receiver a;
  s1.connect(&a, &Receiver::On1);
  // Copying a slot object makes connections for the copy too, so b receives 3 without a connect
  // call of its own.
  Receiver b(a);
  b.log.clear();
  s1(3);
  EXPECT_EQ((std::vector<std::string>{"1:3"}), b.log);
  EXPECT_EQ((std::vector<std::string>{"1:3"}), a.log);
}

class LockedReceiver : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  void On1(int a) { sum += a; }
  int sum = 0;
};

TEST(SigslotTest, MultiThreadedPolicyWorksTheSame) {
  sigslot::signal1<int, sigslot::multi_threaded_local> s1;
  auto r = std::make_unique<LockedReceiver>();
  s1.connect(r.get(), &LockedReceiver::On1);
  s1(2);
  s1(3);
  // 2 + 3 = 5, read before reset() because the sum goes away with the receiver.
  EXPECT_EQ(5, r->sum);
  r.reset();
  s1(4);
  EXPECT_TRUE(s1.is_empty());
}

}  // namespace
