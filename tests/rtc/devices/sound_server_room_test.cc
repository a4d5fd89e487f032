// Two members of a class on a real gateway, each a room_peer process: one on the real
// microphone and speakers of a sound server of the test's own (PulseAudio: a source that
// hears a 1 kHz tone played into a null sink as microphone, another null sink as speakers), the other on the stand-in devices (a 440 Hz
// microphone, a speaker that keeps what it played). Each hears the other's tone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "device_test_util.h"
#include "rtc/room/room_gateway_util.h"
#include "rtc/room/room_peer_process.h"
#include "support/janus_gateway.h"
#include "support/sound_server.h"

namespace {

using room_test::PeerProcess;
using device_test::ToneHz;

const int kWait = 30000;
constexpr long long kRoom = 4455;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

class SoundServerRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    ASSERT_TRUE(server_.Start("spk")) << server_.LogTail();
    // The microphone hears what is played into a second sink: a 1 kHz tone made by sox.
    ASSERT_GE(server_.Load("module-null-sink sink_name=air"), 0);
    ASSERT_GE(server_.Load("module-remap-source source_name=vmic master=air.monitor"), 0);
    ASSERT_EQ(server_.Run("pactl set-default-sink spk && pactl set-default-source vmic"), 0);
    const std::string tone = server_.dir() + "/tone.wav";
    ASSERT_EQ(system(("sox -q -n -r 48000 -c 1 -b 16 '" + tone + "' synth 150 sine 1000 vol 0.3").c_str()), 0);
    ASSERT_TRUE(server_.Play("air", tone));
    ASSERT_TRUE(gw_.Start()) << gw_.LogTail();
    ASSERT_TRUE(room_test::CreateRoom(gw_.http_url(), kRoom)) << gw_.LogTail();
  }
  void TearDown() override {
    for (PeerProcess* p : {&real_, &standin_}) {
      if (p->Count() == 0) continue;
      EXPECT_FALSE(p->HasPrefix("offthread")) << p->Transcript();
      EXPECT_EQ(p->Quit(), 0) << p->Transcript();
    }
    server_.Stop();
  }
  // Starts a member (with the environment as it is now), joins and publishes; its id.
  std::string JoinAndPublish(PeerProcess& p, const std::string& name) {
    EXPECT_TRUE(p.Start(std::string(TOVEL_BIN_DIR) + "/rtc_room_peer", {gw_.http_url(), std::to_string(kRoom), name}));
    EXPECT_NE(p.WaitPrefix("ready", kWait), "") << p.Transcript();
    p.Send("connect");
    const auto join = Words(p.WaitPrefix("join ", kWait));
    EXPECT_EQ(join.size(), 3u) << p.Transcript() << gw_.LogTail();
    if (join.size() != 3) return "";
    p.Send("publish");
    EXPECT_NE(p.WaitPrefix("open " + join[2] + " 0", kWait), "") << p.Transcript() << gw_.LogTail();
    return join[2];
  }
  // Subscribes `p` to member `id` and waits until the stream is open.
  void Subscribe(PeerProcess& p, const std::string& own_id, const std::string& id) {
    const size_t before = p.Count();
    p.Send("subscribe " + id);
    EXPECT_GE(p.WaitFor(
                  [&](const std::string& s) {
                    const auto w = Words(s);
                    return w.size() == 3 && w[0] == "open" && w[1] != own_id && w[2] == "0";
                  },
                  kWait, before),
              0)
        << p.Transcript() << gw_.LogTail();
  }

  // The far member's speaker played the real microphone's 1 kHz tone in its last second
  // (or, `silent`, nothing of it).
  bool FarHearsTheMicrophone(PeerProcess& far, std::string* heard, bool silent = false) {
    return PeerProcess::PollUntil(
        [&] {
          const size_t before = far.Count();
          far.Send("heard");
          *heard = far.WaitPrefix("heard ", kWait, before);
          const auto w = Words(*heard);
          if (w.size() != 3) return false;
          return silent ? atoi(w[2].c_str()) < 100
                        : std::abs(atoi(w[1].c_str()) - 1000) <= 30 && atoi(w[2].c_str()) > 500;
        },
        kWait);
  }
  // The real speakers' monitor carries the far member's 440 Hz voice.
  bool SpeakersPlayTheFarVoice(double* hz) {
    return PeerProcess::PollUntil(
        [&] {
          *hz = ToneHz(server_.Record("spk.monitor", 1.0));
          return std::abs(*hz - 440) <= 20;
        },
        kWait);
  }
  // Member `real` on the sound server's devices and `standin` on the stand-ins, each
  // subscribed to the other.
  void StartClass(PeerProcess& real, PeerProcess& standin) {
    server_.ApplyEnvironment();
    unsetenv("TOVEL_DEVICES");
    const std::string real_id = JoinAndPublish(real, "real");
    ASSERT_FALSE(real_id.empty());
    setenv("TOVEL_DEVICES", "standin", 1);
    const std::string standin_id = JoinAndPublish(standin, "standin");
    ASSERT_FALSE(standin_id.empty());
    ASSERT_NE(real.WaitPrefix("enter " + standin_id, kWait), "") << real.Transcript();
    Subscribe(standin, standin_id, real_id);
    Subscribe(real, real_id, standin_id);
  }

  tovel_test::SoundServer server_;
  tovel_test::JanusGateway gw_;
  PeerProcess real_, standin_;
};

TEST_F(SoundServerRoomTest, EachMemberHearsTheOtherThroughTheRealDevices) {
  // The first member runs on the sound server's devices, the second on the stand-ins.
  StartClass(real_, standin_);
  if (HasFatalFailure()) return;

  // The real microphone's tone reaches the far member's speaker.
  std::string heard;
  ASSERT_TRUE(FarHearsTheMicrophone(standin_, &heard)) << heard << "\n" << real_.Transcript() << standin_.Transcript();

  // The far member's 440 Hz voice comes out of the real speakers: their monitor carries it.
  double hz = 0;
  ASSERT_TRUE(SpeakersPlayTheFarVoice(&hz))
      << "speakers played " << hz << " Hz\n" << real_.Transcript() << standin_.Transcript();
}

// The real member never chose a device (the server's defaults). Its microphone is unplugged
// in the middle of the class and plugged back: with the server's echo canceller on (which
// goes with the microphone) or off, the speakers go on playing the far member's voice, and
// the far member hears the microphone again once it is back.
TEST_F(SoundServerRoomTest, DefaultMicrophoneUnpluggedAndPluggedBackInAClass) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "echo canceller on" : "echo canceller off");
    if (cancel)
      unsetenv("TOVEL_ECHO_CANCEL");
    else
      setenv("TOVEL_ECHO_CANCEL", "0", 1);
    PeerProcess real, standin;
    StartClass(real, standin);
    if (HasFatalFailure()) return;
    const auto modules = [&] { return server_.Output("pactl list short modules"); };
    EXPECT_EQ(modules().find("module-echo-cancel") != std::string::npos, cancel);
    std::string heard;
    double hz = 0;
    ASSERT_TRUE(FarHearsTheMicrophone(standin, &heard)) << heard << real.Transcript();
    ASSERT_TRUE(SpeakersPlayTheFarVoice(&hz)) << hz;

    // Unplugged: the far member hears it go; the speakers carry on.
    const std::string list = modules();
    const size_t at = list.find("source_name=vmic");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_TRUE(server_.Unload(atoi(list.c_str() + list.rfind('\n', at) + 1)));
    EXPECT_EQ(modules().find("module-echo-cancel"), std::string::npos);
    EXPECT_TRUE(FarHearsTheMicrophone(standin, &heard, true)) << heard;
    EXPECT_TRUE(SpeakersPlayTheFarVoice(&hz)) << "speakers played " << hz << " Hz\n" << real.Transcript();

    // Plugged back: heard again, through a new canceller when it is on.
    ASSERT_GE(server_.Load("module-remap-source source_name=vmic master=air.monitor"), 0);
    ASSERT_EQ(server_.Run("pactl set-default-source vmic"), 0);
    EXPECT_TRUE(FarHearsTheMicrophone(standin, &heard)) << heard << "\n" << real.Transcript();
    EXPECT_TRUE(SpeakersPlayTheFarVoice(&hz)) << "speakers played " << hz << " Hz";
    EXPECT_EQ(modules().find("module-echo-cancel") != std::string::npos, cancel) << modules();

    for (PeerProcess* p : {&real, &standin}) {
      EXPECT_FALSE(p->HasPrefix("offthread")) << p->Transcript();
      EXPECT_EQ(p->Quit(), 0) << p->Transcript();
    }
  }
  unsetenv("TOVEL_ECHO_CANCEL");
}

}  // namespace
