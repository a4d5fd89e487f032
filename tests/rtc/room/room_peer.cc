// One class member in a process of its own, for the room tests and the benchmark: a room
// service on the gateway named on the command line, driven by line commands on stdin and
// reporting every room event as one line on stdout.
//
//   room_peer <gateway url> <room> <display name>
//
// Commands: connect | room | publish | data | stats <id|-> <ms> | subscribe <id> | setmedia <id> |
//           watch <stream> | unsubscribe <handle> | send <id|-> <text> | close | disconnect |
//           members | session | quit |
//           steps (report the steps of a connection) | glass <stream> (report the delay of each
//           picture from the far camera) | click (a click in the microphone) | cpu |
//           heard (the tone the stand-in speaker played)
// Events:   ready, connect, join <room> <id>, enter <id> <name>, leave <id>, open <id> <result>,
//           close <id> <result>, switch <id> <result>, data <to-id> <text>, datastate <n>,
//           roomclose <room>, disconnect <reason>, stats <id> <ms> <bsSend> <bsRecv> <audio> <video>,
//           frame <stream> <w>x<h> <ms since the last connect>, offthread <callback>,
//           step <name> (offer, answer-applied, ice-connected, dtls-connected, key-frame),
//           glass <frame number> <ms from capture to here>, clicked <ms>, played <ms> (the
//           machine's steady clock), heard <Hz> <level>, heap <bytes in use> <bytes held> (the
//           allocator's; then bytes freed but kept in its arenas, bytes mapped on their own,
//           releasable top), ...
// Every observer callback checks that it runs on the main thread (the signalling thread) and
// reports "offthread" otherwise.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/room/room_types.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/base/logging.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

std::thread::id g_main;
Clock::time_point g_connectTime = Clock::now();

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Emit(const std::string& line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

class PeerObserver : public tovel_rtc::IRoomObserver {
 public:
  void OnMemberEnter(const tovel_rtc::IdName* m) override {
    Check("OnMemberEnter");
    Emit(std::string("enter ") + m->id + " " + m->name);
  }
  void OnMemberLeave(const tovel_rtc::IdName* m) override {
    Check("OnMemberLeave");
    Emit(std::string("leave ") + m->id);
  }
  void OnMemberOpen(const tovel_rtc::IdName* m, int result) override {
    Check("OnMemberOpen");
    Emit(std::string("open ") + m->id + " " + std::to_string(result));
  }
  void OnMemberClose(const tovel_rtc::IdName* m, int result) override {
    Check("OnMemberClose");
    Emit(std::string("close ") + m->id + " " + std::to_string(result));
  }
  void OnMemberSwitch(const tovel_rtc::IdName* m, int result) override {
    Check("OnMemberSwitch");
    Emit(std::string("switch ") + m->id + " " + std::to_string(result));
  }
  void OnRecvData(const tovel_rtc::IdName* to, const char* data, int len) override {
    Check("OnRecvData");
    Emit(std::string("data ") + (to->id[0] ? to->id : "-") + " " + std::string(data, len > 0 ? len : 0));
  }
  void OnDataState(int state) override {
    Check("OnDataState");
    Emit("datastate " + std::to_string(state));
  }
  void OnRoomClose(int room) override {
    Check("OnRoomClose");
    Emit("roomclose " + std::to_string(room));
  }
  void OnJoinRoom(int room, const tovel_rtc::IdName* me) override {
    Check("OnJoinRoom");
    Emit("join " + std::to_string(room) + " " + me->id);
  }
  void OnGotStats(const tovel_rtc::IdName* m, const tovel_rtc::MemberStats* s) override {
    Check("OnGotStats");
    Emit(std::string("stats ") + (m->id[0] ? m->id : "-") + " " + std::to_string(MsSince(g_connectTime)) + " " +
         std::to_string(s->bsSend) + " " + std::to_string(s->bsRecv) + " " + std::to_string(s->audio.bytes) + " " +
         std::to_string(s->video.bytes));
  }
  void OnDisconnect(int reason) override {
    Check("OnDisconnect");
    Emit("disconnect " + std::to_string(reason));
  }
  void OnConnect() override {
    Check("OnConnect");
    Emit("connect");
  }

 private:
  static void Check(const char* what) {
    if (std::this_thread::get_id() != g_main) Emit(std::string("offthread ") + what);
  }
};

std::string Arg(const std::string& s) { return s == "-" ? std::string() : s; }

// Turns the log lines that mark the steps of a new connection into "step" events.
class StepReporter : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    static const struct {
      const char* text;
      const char* step;
    } kSteps[] = {{"SetRemoteJsep type:offer", "offer"},
                  {"SetLocalDescription OnSuccess", "answer-applied"},
                  {"OnIceConnectionChange 2,", "ice-connected"},
                  {"ICE and DTLS connected", "dtls-connected"},
                  {"first video frame decoded", "key-frame"}};
    for (const auto& s : kSteps)
      if (message.find(s.text) != std::string::npos) Emit(std::string("step ") + s.step);
  }
};

// Reports once if any log line, of any level, holds a given text (a secret that must not be
// logged).
class LeakWatch : public rtc::LogSink {
 public:
  explicit LeakWatch(std::string text) : text_(std::move(text)) {}
  void OnLogMessage(const std::string& message) override {
    if (message.find(text_) != std::string::npos && !reported_.exchange(true)) Emit("leaked");
  }

 private:
  const std::string text_;
  std::atomic<bool> reported_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <gateway url> <room> <display name>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long long roomId = atoll(argv[2]);
  const std::string user = argv[3];
  if (getenv("TOVEL_TEST_VERBOSE")) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  g_main = std::this_thread::get_id();
  if (!tovel_rtc::JanusDevice::GetInstance()->Init(1)) {
    Emit("error device");
    return 1;
  }
  rtc::Thread* signaling = tovel_rtc::JanusDevice::GetInstance()->GetSignalingThread();

  std::unique_ptr<tovel_rtc::RoomService> room;
  auto makeRoom = [&] {
    room.reset();
    room.reset(new tovel_rtc::RoomService(user.c_str(), roomId, true, "", 1));
    room->SetObserver(new PeerObserver());
  };
  makeRoom();

  std::set<std::string> watched;           // stream names whose frames are reported
  std::set<std::string> glassed;           // stream names whose picture stamps are reported
  std::map<std::string, int64_t> glassStamps;
  int64_t clicked = 0, played = 0;
  std::unique_ptr<StepReporter> steps;
  std::unique_ptr<LeakWatch> leakWatch;
  std::map<std::string, int64_t> stamps;   // last frame time stamp seen per name
  std::map<std::string, int> frameCounts;
  std::string input;
  bool quit = false;
  Emit("ready");
  while (!quit) {
    signaling->ProcessMessages(5);

    for (const std::string& name : watched) {
      int64_t& stamp = stamps.emplace(name, -1).first->second;
      tovel_rtc::FrameBufferRef buffer = tovel_rtc::IVideoMgr::current()->GetLastFrame(name.c_str(), &stamp);
      if (!buffer) continue;
      int& n = frameCounts[name];
      // The first frame, then every 30th, so a reader can see frames keep coming.
      if (n++ % 30 == 0)
        Emit("frame " + name + " " + std::to_string(buffer->width()) + "x" + std::to_string(buffer->height()) + " " +
             std::to_string(MsSince(g_connectTime)) + " " + std::to_string(n));
    }

    for (const std::string& name : glassed) {
      int64_t& stamp = glassStamps.emplace(name, -1).first->second;
      tovel_rtc::FrameBufferRef buffer = tovel_rtc::IVideoMgr::current()->GetLastFrame(name.c_str(), &stamp);
      int64_t number = 0, captured = 0;
      if (buffer && webrtc::standin::ReadFrameStamp(buffer->data(webrtc::kYPlane), buffer->stride(webrtc::kYPlane),
                                                    buffer->width(), buffer->height(), &number, &captured)) {
        const int64_t now = webrtc::standin::ProbeClockMs() & 0xFFFFFF;
        Emit("glass " + std::to_string(number) + " " + std::to_string((now - captured + 0x1000000) % 0x1000000));
      }
    }
    if (webrtc::standin::LastClickRecordedMs() != clicked) {
      clicked = webrtc::standin::LastClickRecordedMs();
      Emit("clicked " + std::to_string(clicked));
    }
    if (webrtc::standin::LastClickPlayedMs() != played) {
      played = webrtc::standin::LastClickPlayedMs();
      Emit("played " + std::to_string(played));
    }

    pollfd pfd{0, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) continue;
    char buf[4096];
    ssize_t got = read(0, buf, sizeof(buf));
    if (got <= 0) break;  // the test went away
    input.append(buf, static_cast<size_t>(got));
    size_t eol;
    while ((eol = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, eol);
      input.erase(0, eol + 1);
      std::istringstream in(line);
      std::string cmd, a, b;
      in >> cmd;
      if (cmd == "connect") {
        g_connectTime = Clock::now();
        Emit("connected-call " + std::to_string(tovel_rtc::RoomService::ConnectUri(url.c_str())));
      } else if (cmd == "room") {
        makeRoom();
        Emit("room-made");
      } else if (cmd == "publish") {
        Emit("publish-call " + std::to_string(room->Publish(true, true)));
      } else if (cmd == "data") {
        Emit("data-call " + std::to_string(room->SetupData(true, true)));
      } else if (cmd == "stats") {
        in >> a >> b;
        Emit("stats-call " + std::to_string(room->StartMemberStats(Arg(a).c_str(), atoi(b.c_str()))));
      } else if (cmd == "subscribe") {
        in >> a;
        tovel_rtc::MediaFlags media{true, true, true};
        watched.insert(a);
        Emit("subscribe-call " + std::to_string(room->SubscribeMedia(Arg(a).c_str(), &media)));
      } else if (cmd == "watch") {
        in >> a;
        watched.insert(a);
      } else if (cmd == "setmedia") {
        in >> a;
        tovel_rtc::MediaFlags media{true, true, false};
        Emit("setmedia-call " + std::to_string(room->SetMemberMedia(Arg(a).c_str(), &media)));
      } else if (cmd == "unsubscribe") {
        in >> a;
        Emit("unsubscribe-call " + std::to_string(room->UnSubscribeMedia(a.c_str())));
      } else if (cmd == "send") {
        in >> a;
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        Emit("send-call " + std::to_string(room->SendTo(Arg(a).c_str(), text.data(), static_cast<int>(text.size()))));
      } else if (cmd == "close") {
        room->Close();
        Emit("close-call");
      } else if (cmd == "disconnect") {
        Emit("disconnect-call " + std::to_string(tovel_rtc::RoomService::Disconnect()));
      } else if (cmd == "session") {
        Emit("session " + tovel_rtc::RoomService::GetJanusClient()->session_id());
      } else if (cmd == "connected?") {
        Emit("is-connected " + std::to_string(tovel_rtc::RoomService::IsConnected()));
      } else if (cmd == "members") {
        tovel_rtc::IdName list[16];
        int n = room->GetMembers(list, 16);
        std::string text = "members " + std::to_string(n);
        for (int i = 0; i < n; ++i) text += std::string(" ") + list[i].id;
        Emit(text);
      } else if (cmd == "steps") {
        if (!steps) {
          steps.reset(new StepReporter());
          rtc::LogMessage::AddLogToStream(steps.get(), rtc::LS_INFO);
        }
      } else if (cmd == "sendice" || cmd == "recvice") {
        std::string password;
        in >> a >> b >> password;
        int n = cmd == "sendice" ? tovel_rtc::RoomService::AddSendIce(a.c_str(), b.c_str(), password.c_str())
                                 : tovel_rtc::RoomService::AddRecvIce(a.c_str(), b.c_str(), password.c_str());
        Emit(cmd + "-call " + std::to_string(n));
      } else if (cmd == "watchlog") {
        in >> a;
        if (!leakWatch && !a.empty()) {
          leakWatch.reset(new LeakWatch(a));
          rtc::LogMessage::AddLogToStream(leakWatch.get(), rtc::LS_SENSITIVE);
        }
      } else if (cmd == "glass") {
        in >> a;
        glassed.insert(a);
      } else if (cmd == "click") {
        webrtc::standin::ClickMicrophones();
      } else if (cmd == "heard") {
        // The tone the first stand-in speaker played in its last second: the median frequency
        // of its whole 50 ms stretches (a stretch with a gap of silence is left out), and the
        // level of the second.
        namespace standin = webrtc::standin;
        const auto speakers = standin::Speakers();
        std::vector<int16_t> played =
            speakers.empty() ? std::vector<int16_t>() : standin::SpeakerRecording(speakers[0].guid);
        if (played.size() > static_cast<size_t>(standin::kSampleRate))
          played.erase(played.begin(), played.end() - standin::kSampleRate);
        std::vector<double> hz;
        const size_t frame = standin::kFrameSamples, window = 5 * frame;
        for (size_t at = 0; at + window <= played.size(); at += window) {
          bool whole = true;
          for (size_t f = at; f < at + window; f += frame) whole = whole && standin::RmsLevel(&played[f], frame) > 300;
          if (whole) hz.push_back(standin::ZeroCrossingFrequency(&played[at], window, standin::kSampleRate));
        }
        std::sort(hz.begin(), hz.end());
        Emit("heard " + std::to_string(hz.empty() ? 0 : static_cast<int>(hz[hz.size() / 2])) + " " +
             std::to_string(static_cast<int>(standin::RmsLevel(played.data(), played.size()))));
      } else if (cmd == "cpu") {
        // Process CPU time in ms (benchmark).
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        Emit("cpu " + std::to_string(ts.tv_sec * 1000LL + ts.tv_nsec / 1000000));
      } else if (cmd == "heap") {
        // Bytes the allocator has handed out and not had back (benchmark): tells a heap that
        // grows from resident pages that do. Then what it holds: in use, held, freed but kept
        // in its arenas, mapped on their own (large blocks), and the releasable top.
        struct mallinfo2 mi = mallinfo2();
        Emit("heap " + std::to_string(mi.uordblks + mi.hblkhd) + " " + std::to_string(mi.arena + mi.hblkhd) + " " +
             std::to_string(mi.fordblks) + " " + std::to_string(mi.hblkhd) + " " + std::to_string(mi.keepcost));
      } else if (cmd == "quit") {
        quit = true;
        break;
      } else if (!cmd.empty()) {
        Emit("unknown " + cmd);
      }
    }
  }
  if (steps) rtc::LogMessage::RemoveLogToStream(steps.get());
  room.reset();
  tovel_rtc::RoomService::Destroy();
  if (leakWatch) rtc::LogMessage::RemoveLogToStream(leakWatch.get());
  Emit("bye");
  return 0;
}
