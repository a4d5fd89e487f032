// Timed tool: what a 1280x720 25 fps capture to FLV costs, side by side with
// the same openh264 settings run bare in gst-launch-1.0 on the same frames.
//
//   capture_bench [seconds, default 20] [work folder]
//
// Phases, one after the other:
//  1. The capture (ScreenCaptureFlv, built-in H.264 encoder, no sound) fed
//     the frames at 25 per second for N seconds: CPU seconds of this process
//     per minute and frames encoded.
//  2. gst-launch-1.0: the same frames from a raw file, paced at 25 per
//     second, openh264enc with the capture's settings (screen content,
//     bitrate control at the capture's target rate, key frame every 50
//     frames, one thread, no frame skipping), muxed to FLV: CPU seconds of
//     that process per minute and frames written.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tovel_rtc/capture/screen_capture_flv.h"
#include "webrtc/base/logging.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

namespace {

constexpr int kW = 1280, kH = 720, kFps = 25, kDistinctFrames = 50;
constexpr int kVideoBitrate = 2000 * 1024;  // bits per second given to the capture

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Moving bars and a gradient: content that changes every frame, like a screen.
std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> MakeFrames() {
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> frames;
  for (int n = 0; n < kDistinctFrames; ++n) {
    rtc::scoped_refptr<webrtc::I420Buffer> b = new rtc::RefCountedObject<webrtc::I420Buffer>(kW, kH);
    uint8_t* y = b->MutableData(webrtc::kYPlane);
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c)
        y[r * kW + c] = static_cast<uint8_t>(((c + n * 8) / 64 % 2) ? 200 - r / 8 : 40 + (c + r) / 16);
    for (int p : {1, 2}) {
      uint8_t* uv = b->MutableData(static_cast<webrtc::PlaneType>(p));
      for (int i = 0; i < (kW / 2) * (kH / 2); ++i)
        uv[i] = static_cast<uint8_t>(128 + ((i / 32 + n) % 16) - 8);
    }
    frames.push_back(b);
  }
  return frames;
}

int CountVideoPackets(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
      "-of csv=p=0 '" +
      path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

struct Result {
  double cpu_per_minute;
  int frames;
};

Result RunCapture(const std::vector<rtc::scoped_refptr<webrtc::I420Buffer>>& frames, int seconds,
                  const std::string& path) {
  tovel_rtc::ScreenCaptureFlv capture(kFps, kVideoBitrate, 48000);
  capture.SetupVideo(kFps, kW, kH);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  if (capture.Start(path.c_str()) != 0) return {-1, -1};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * kFps; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kFps));
    capture.OnFrame(
        cricket::VideoFrame(frames[static_cast<size_t>(i % kDistinctFrames)], i * (1000000000LL / kFps)));
  }
  capture.Stop();
  getrusage(RUSAGE_SELF, &after);
  return {(CpuSeconds(after) - CpuSeconds(before)) * 60.0 / seconds, CountVideoPackets(path)};
}

Result RunGstreamer(const std::vector<rtc::scoped_refptr<webrtc::I420Buffer>>& frames, int seconds,
                    const std::string& dir) {
  const std::string raw = dir + "/frames.yuv";
  FILE* f = std::fopen(raw.c_str(), "wb");
  if (!f) return {-1, -1};
  for (const auto& b : frames) std::fwrite(b->data(webrtc::kYPlane), 1, b->size(), f);
  std::fclose(f);
  const std::string out = dir + "/gst.flv";
  const unsigned target_bps = (4 * (kVideoBitrate / 1024) + 300) / 5 * 1000;  // the capture's target rate
  const std::string pipeline =
      "multifilesrc location=" + raw + " loop=true ! rawvideoparse width=" + std::to_string(kW) +
      " height=" + std::to_string(kH) +
      " format=i420 framerate=25/1 ! identity eos-after=" + std::to_string(seconds * kFps) +
      " ! clocksync ! openh264enc usage-type=screen rate-control=bitrate bitrate=" +
      std::to_string(target_bps) + " gop-size=" + std::to_string(2 * kFps) +
      " multi-thread=1 enable-frame-skip=false ! h264parse ! flvmux ! filesink location=" + out;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("sh", "sh", "-c", ("exec gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1").c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {-1, -1};
  return {CpuSeconds(usage) * 60.0 / seconds, CountVideoPackets(out)};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string dir = argc > 2 ? argv[2] : "";
  if (dir.empty()) {
    char templ[] = "/tmp/capture-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    dir = templ;
  }
  // A work folder named on the command line may not exist yet.
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "cannot make the work folder %s\n", dir.c_str());
    return 1;
  }
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  const auto frames = MakeFrames();
  const Result ours = RunCapture(frames, seconds, dir + "/capture.flv");
  const Result gst = RunGstreamer(frames, seconds, dir);
  std::printf("%ds of %dx%d at %d fps to FLV, openh264 at %u kbit/s\n", seconds, kW, kH, kFps,
              (4 * (kVideoBitrate / 1024) + 300) / 5);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f (shared machine)\n", load[0], load[1], load[2]);
  if (ours.frames < 0 || gst.frames < 0)
    std::fprintf(stderr, "a side failed to run (-1): see the messages above\n");
  // The capture encodes only the newest frame when it falls behind, while the
  // pipeline queues every frame: CPU per frame compares the two fairly.
  auto per_frame = [seconds](const Result& r) {
    return r.frames > 0 ? r.cpu_per_minute * seconds / 60.0 * 1000.0 / r.frames : 0;
  };
  std::printf("%-28s %14s %10s %14s\n", "", "CPU s/minute", "frames", "CPU ms/frame");
  std::printf("%-28s %14.1f %10d %14.1f\n", "ScreenCaptureFlv", ours.cpu_per_minute, ours.frames,
              per_frame(ours));
  std::printf("%-28s %14.1f %10d %14.1f\n", "gst-launch-1.0 openh264enc", gst.cpu_per_minute, gst.frames,
              per_frame(gst));
  if (per_frame(gst) > 0)
    std::printf("ratio of CPU per frame (capture / gst): %.2f\n", per_frame(ours) / per_frame(gst));
  if (argc <= 2) std::filesystem::remove_all(dir);
  return ours.frames > 0 && gst.frames > 0 ? 0 : 1;
}
