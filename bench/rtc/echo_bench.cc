// Timed tool: what one published stream costs through our peer-connection
// layer, side by side with the same encoders run bare in gst-launch-1.0, and
// how soon the gateway's echo of our own camera is on screen.
//
//   echo_bench [--seconds N] [--runs K]
//
// Starts its own gateway on loopback (as the tests do). Phases:
//  1. K echo sessions: time from SetRemoteDescription of the gateway's answer
//     to the first echoed frame reaching the video manager.
//  2. One 640x480 15 fps VP8 + Opus stream published through the layer for N
//     seconds (the echo plugin told not to send anything back): CPU seconds of
//     this process per minute.
//  3. The same encoders and payloaders in gst-launch-1.0, on the same picture
//     (written to a temporary file) and a live tone, sending RTP over UDP on
//     loopback for N seconds: CPU seconds of that process per minute.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/janus_gateway.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/room/janus_plugin_echotest_handler.h"
#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"
#include "webrtc/base/timeutils.h"

namespace {

using tovel_rtc::JanusClient2;

rtc::Thread* g_thread = nullptr;

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    g_thread->ProcessMessages(5);
  }
  return true;
}

void Pump(int ms) {
  const int64_t end = rtc::TimeMillis() + ms;
  while (rtc::TimeMillis() < end) g_thread->ProcessMessages(5);
}

// User + system CPU seconds of a process, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// A window of the video manager that notes when its first frame came.
class FirstFrameWindow : public tovel_rtc::IVideoWnd {
 public:
  void ShowFrame(const cricket::VideoFrame* frame) override {
    if (!frame) return;
    int64_t none = 0;
    first_ms_.compare_exchange_strong(none, rtc::TimeMillis());
    ++frames_;
  }
  void ClearFrame() override {}
  bool Show(bool) override { return true; }
  bool IsVisible() override { return true; }
  bool Move(int, int, int, int) override { return true; }
  bool GetRect(tovel_rtc::WndRect*) override { return false; }
  int64_t first_ms() const { return first_ms_; }
  int frames() const { return frames_; }

 private:
  std::atomic<int64_t> first_ms_{0};
  std::atomic<int> frames_{0};
};

// The echo handler, timed: notes when the answer is handed over and shows the
// echoed stream in a window of its own.
class TimedEcho : public tovel_rtc::JanusPluginEchoTestHandler {
 public:
  TimedEcho(JanusClient2* client, bool echo_back, FirstFrameWindow* window)
      : JanusPluginEchoTestHandler(client, true, true), echo_back_(echo_back), window_(window) {}
  void OnJsep(const Json::Value& jsep) override {
    answer_ms = rtc::TimeMillis();
    JanusPluginEchoTestHandler::OnJsep(jsep);
  }
  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    JanusPluginEchoTestHandler::OnAddStream(stream);
    if (window_) {
      tovel_rtc::IVideoMgr::current()->SetWindow(0, window_);
      tovel_rtc::IVideoMgr::current()->SetVideoName(0, GetStreamName(false).c_str());
    }
  }
  // Publishing only: the offer goes with {"audio":false,"video":false}, so the
  // plugin sends nothing back.
  tovel_rtc::JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override {
    if (echo_back_) return JanusPluginEchoTestHandler::SendLocalJsep(desc);
    return BuildEchoRequest(false, false);
  }
  std::atomic<int64_t> answer_ms{0};

 private:
  bool echo_back_;
  FirstFrameWindow* window_;
};

using Echo = rtc::RefCountedObject<TimedEcho>;

class FrameCount : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  void OnFrame(const cricket::VideoFrame& frame) override {
    ++frames;
    width = frame.width();
    height = frame.height();
  }
  std::atomic<int> frames{0};
  std::atomic<int> width{0}, height{0};
};

struct Connected {
  JanusClient2* client;
  rtc::scoped_refptr<Echo> echo;
};

bool Attach(JanusClient2& client, const rtc::scoped_refptr<Echo>& echo) {
  if (!client.AttachPlugin(echo.get())) return false;
  return PumpUntil([&] { return echo->webrtcUp(); }, 30000);
}

void Detach(JanusClient2& client, const rtc::scoped_refptr<Echo>& echo) {
  tovel_rtc::IVideoMgr::current()->ClearWindows();
  echo->Close();
  PumpUntil([&] { return !client.IsAttached(echo.get()); }, 5000);
}

int UdpSink(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The stand-in camera's picture (a diagonal gradient that moves every frame,
// a white bar crossing, the chroma drifting), frame by frame as raw I420, so
// that the bare encoder gets the same work as the layer's.
bool WriteStandinFrames(const std::string& path, int width, int height, int count) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3 / 2);
  for (int n = 0; n < count; ++n) {
    uint8_t* y = frame.data();
    const int bar = (n * 8) % width;
    for (int row = 0; row < height; ++row) {
      uint8_t* line = y + row * width;
      for (int col = 0; col < width; ++col) line[col] = static_cast<uint8_t>(16 + ((row + col + n) % 200));
      for (int col = bar; col < bar + 16 && col < width; ++col) line[col] = 235;
    }
    const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
    memset(y + width * height, 64 + (n % 128), chroma);
    memset(y + width * height + chroma, 160, chroma);
    if (fwrite(frame.data(), 1, frame.size(), f) != frame.size()) {
      fclose(f);
      return false;
    }
  }
  return fclose(f) == 0;
}

// The layer's own sending branches, bare: the same picture paced at 15 fps
// and a live 440 Hz tone, the same encoder settings and payloaders, RTP over
// UDP on loopback. `threads` is the VP8 encoder's thread count.
double BareGstCpuPerMinute(int seconds, int warmup_s, int threads, double* kbps) {
  char dir[] = "/tmp/echo_bench.XXXXXX";
  if (!mkdtemp(dir)) return -1;
  const std::string frames = std::string(dir) + "/standin.i420";
  if (!WriteStandinFrames(frames, 640, 480, (seconds + warmup_s + 3) * 15)) {
    unlink(frames.c_str());
    rmdir(dir);
    return -1;
  }
  int vport = 0, aport = 0;
  int vfd = UdpSink(&vport), afd = UdpSink(&aport);
  std::ostringstream p;
  p << "filesrc location=" << frames << " ! "
    << "rawvideoparse width=640 height=480 format=i420 framerate=15/1 ! clocksync ! "
    << "queue max-size-buffers=2 leaky=downstream ! videoconvert ! "
    << "vp8enc deadline=1 cpu-used=4 end-usage=cbr lag-in-frames=0 threads=" << threads << " keyframe-max-dist=30 "
    << "target-bitrate=600000 ! rtpvp8pay pt=96 picture-id-mode=15-bit ! "
    << "udpsink host=127.0.0.1 port=" << vport << " sync=false async=false "
    << "audiotestsrc is-live=true freq=440 samplesperbuffer=480 ! "
    << "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
    << "audioconvert ! opusenc bitrate=32000 frame-size=20 ! rtpopuspay pt=111 ! "
    << "udpsink host=127.0.0.1 port=" << aport << " sync=false async=false";
  const std::string pipeline = p.str();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> args = {"gst-launch-1.0", "-q"};
    std::istringstream words(pipeline);
    std::string w;
    while (words >> w) args.push_back(w);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("gst-launch-1.0", argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  // Drains both sockets while it waits; counts what arrives in the measured span.
  int64_t bytes = 0;
  auto drain_for = [&](int ms, bool count) {
    const int64_t end = rtc::TimeMillis() + ms;
    char packet[2048];
    while (rtc::TimeMillis() < end) {
      for (int fd : {vfd, afd}) {
        ssize_t n;
        while ((n = recv(fd, packet, sizeof(packet), MSG_DONTWAIT)) > 0)
          if (count) bytes += n;
      }
      g_thread->ProcessMessages(5);
    }
  };
  drain_for(warmup_s * 1000, false);
  const double c0 = CpuSeconds(pid);
  const int64_t t0 = rtc::TimeMillis();
  drain_for(seconds * 1000, true);
  const double c1 = CpuSeconds(pid);
  const int64_t t1 = rtc::TimeMillis();
  if (kbps) *kbps = bytes * 8.0 / static_cast<double>(t1 - t0);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(vfd);
  close(afd);
  unlink(frames.c_str());
  rmdir(dir);
  if (c0 < 0 || c1 < 0) return -1;
  return (c1 - c0) * 60000.0 / static_cast<double>(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--runs")) runs = std::max(1, atoi(argv[i + 1]));
  }
  const int warmup_s = 3;
  // ICE of our peer connections on 127.0.0.1 only, like the gateway's.
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  g_thread = rtc::ThreadManager::Instance()->WrapCurrentThread();

  tovel_test::JanusGatewayOptions options;
  options.debug_level = 2;
  options.plugins = {"echotest"};
  tovel_test::JanusGateway gw(options);
  if (!gw.Start()) {
    fprintf(stderr, "gateway did not start\n%s\n", gw.LogTail().c_str());
    return 1;
  }
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  device->Init(2);
  tovel_rtc::DefaultVideoParam(15, 640, 480);
  if (!device->InitDevices()) {
    fprintf(stderr, "no peer-connection factory\n");
    return 1;
  }

  JanusClient2 client(g_thread);
  client.Connect(gw.ws_url());
  if (!PumpUntil([&] { return client.IsConnected(); }, 10000)) {
    fprintf(stderr, "no session\n");
    return 1;
  }

  // 1. Answer to first echoed frame.
  std::vector<double> first_frame_ms;
  for (int r = 0; r < runs; ++r) {
    FirstFrameWindow window;
    rtc::scoped_refptr<Echo> echo(new Echo(&client, true, &window));
    if (!Attach(client, echo) || !PumpUntil([&] { return window.first_ms() != 0; }, 15000)) {
      fprintf(stderr, "echo run %d: no echoed frame\n", r + 1);
      Detach(client, echo);
      continue;
    }
    first_frame_ms.push_back(static_cast<double>(window.first_ms() - echo->answer_ms));
    Detach(client, echo);
    Pump(300);
  }

  // 2. One published stream through the layer.
  double layer_cpu = -1;
  double sent_kbps = 0;
  double sent_fps = 0;
  FrameCount camera;
  {
    rtc::scoped_refptr<Echo> echo(new Echo(&client, false, nullptr));
    if (Attach(client, echo)) {
      Pump(warmup_s * 1000);
      if (echo->localVideoTrack()) echo->localVideoTrack()->AddOrUpdateSink(&camera, rtc::VideoSinkWants());
      echo->loadStats(0);
      Pump(200);
      const int64_t bytes0 = echo->GetLocalStats() ? echo->GetLocalStats()->bsSend : 0;
      const double c0 = CpuSeconds(getpid());
      const int64_t t0 = rtc::TimeMillis();
      Pump(seconds * 1000);
      const double c1 = CpuSeconds(getpid());
      const int64_t t1 = rtc::TimeMillis();
      echo->loadStats(0);
      Pump(200);
      const int64_t bytes1 = echo->GetLocalStats() ? echo->GetLocalStats()->bsSend : 0;
      layer_cpu = (c1 - c0) * 60000.0 / static_cast<double>(t1 - t0);
      sent_kbps = (bytes1 - bytes0) * 8.0 / static_cast<double>(t1 - t0);
      if (echo->localVideoTrack()) echo->localVideoTrack()->RemoveSink(&camera);
      sent_fps = camera.frames * 1000.0 / static_cast<double>(t1 - t0 + 400);
    } else {
      fprintf(stderr, "publish: no webrtcup\n");
    }
    Detach(client, echo);
  }
  client.Disconnect();
  Pump(300);

  // 3. The same encoders bare, with one and with two encoder threads: the bare side is judged
  // at the cheaper of the two (which one wins depends on the machine's load).
  double bare_kbps[2] = {0, 0};
  const double bare_one = BareGstCpuPerMinute(seconds, warmup_s, 1, &bare_kbps[0]);
  const double bare_two = BareGstCpuPerMinute(seconds, warmup_s, 2, &bare_kbps[1]);
  const double bare_cpu = bare_one < 0 || bare_two < 0 ? -1 : std::min(bare_one, bare_two);

  printf("Peer connections (%d s of media per side, %d echo runs, %ld cores)\n", seconds, runs,
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("  CPU s per minute, %dx%d %.1f fps VP8 + Opus published through the layer: %.2f (%.0f kbit/s sent)\n",
         camera.width.load(), camera.height.load(), sent_fps, layer_cpu, sent_kbps);
  printf("  CPU s per minute, same encoders bare in gst-launch-1.0, one thread:      %.2f (%.0f kbit/s sent)\n",
         bare_one, bare_kbps[0]);
  printf("  CPU s per minute, same encoders bare in gst-launch-1.0, two threads:     %.2f (%.0f kbit/s sent)\n",
         bare_two, bare_kbps[1]);
  if (layer_cpu > 0 && bare_cpu > 0) printf("  layer / bare at its best: %.2f\n", layer_cpu / bare_cpu);
  if (!first_frame_ms.empty()) {
    std::sort(first_frame_ms.begin(), first_frame_ms.end());
    printf("  SetRemoteDescription of the answer -> first echoed frame: median %.0f ms, min %.0f, max %.0f (%zu runs)\n",
           first_frame_ms[first_frame_ms.size() / 2], first_frame_ms.front(), first_frame_ms.back(),
           first_frame_ms.size());
  }
  device->Shutdown();
  return layer_cpu < 0 || bare_cpu < 0 || first_frame_ms.empty() ? 1 : 0;
}
