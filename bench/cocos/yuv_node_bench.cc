// Timed tool: the YUV video node's cost per frame for a 1280x720 stream
// beside ffmpeg converting the same I420 frames to RGB, in one run.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" yuv_node_bench [frames, default 300] [work folder] [chosen]
//
// With "chosen" only the path the renderer makes the node choose runs (to
// profile it alone).
//
// ffmpeg makes the frames (testsrc2, I420). The node side hands each frame to
// the video manager and draws one engine frame, once for each way the node
// converts: in the fragment shader (three plane textures; what it does on a
// hardware GL) and as the renderer makes it choose (on a software GL libyuv
// into one RGBA texture, copied into the window with a framebuffer blit). A command queued last waits for GL to finish, so the
// GL work is inside the time. The ffmpeg side converts the same file to full-range
// BT.601 RGB (rgb24) into the null muxer, process start included. Wall time
// and CPU time (all threads: the software rasteriser's included) per frame,
// and the load average, since the machine may be shared.
#include <GL/glew.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cocos2d.h"
#include "tovel_cocos/yuv_node.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"

namespace {

constexpr int kW = 1280, kH = 720;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

class FinishProbe : public cocos2d::Node {
 public:
  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4&, uint32_t) override {
    command_.init(1e9f);
    command_.func = [] { glFinish(); };
    renderer->addCommand(&command_);
  }

 private:
  cocos2d::CustomCommand command_;
};

struct NodeRun {
  double wallMs = 0, cpuMs = 0;
  unsigned uploads = 0, blits = 0;
  bool cpuConverted = false;
};

NodeRun RunNode(tovel_cocos::CCYuvNode* node, tovel_cocos::CCYuvNode::Conversion conversion,
                const std::vector<cricket::VideoFrame>& video) {
  tovel_cocos::CCYuvNode::setConversion(conversion);
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  cocos2d::Director* director = cocos2d::Director::getInstance();
  // One frame first: programs are built and the textures are made.
  mgr->RenderFrame("bench", &video.back());
  director->mainLoop();
  NodeRun run;
  run.cpuConverted = node->isCpuConverted();
  cocos2d::Texture2D* texture = run.cpuConverted ? node->getRgbaTexture() : node->getPlaneTexture(0);
  unsigned uploadsBefore = texture->getUploadCount(), blitsBefore = node->getBlitCount();
  auto start = std::chrono::steady_clock::now();
  double cpuStart = CpuSeconds(RUSAGE_SELF);
  for (const cricket::VideoFrame& frame : video) {
    mgr->RenderFrame("bench", &frame);
    director->mainLoop();
  }
  run.wallMs = Seconds(start) * 1000 / video.size();
  run.cpuMs = (CpuSeconds(RUSAGE_SELF) - cpuStart) * 1000 / video.size();
  run.uploads = texture->getUploadCount() - uploadsBefore;
  run.blits = node->getBlitCount() - blitsBefore;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string dir =
      argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "yuv_node_bench").string();
  const bool chosenOnly = argc > 3 && std::string(argv[3]) == "chosen";
  std::filesystem::create_directories(dir);
  const std::string yuv = dir + "/frames.yuv", png = dir + "/placeholder.png";
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  std::printf("making %d frames of %s in %s\n", frames, size.c_str(), dir.c_str());
  if (Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
            std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo '" + yuv + "'") != 0 ||
      Shell("ffmpeg -v error -y -f lavfi -i color=c=gray:size=" + size + " -frames:v 1 '" + png + "'") != 0)
    return 1;

  std::ifstream in(yuv, std::ios::binary);
  const size_t frameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  std::vector<uint8_t> all(frameBytes * frames);
  if (!in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size()))) {
    std::fprintf(stderr, "short frame file\n");
    return 1;
  }
  std::vector<cricket::VideoFrame> video;
  for (int i = 0; i < frames; ++i) {
    const uint8_t* y = all.data() + frameBytes * i;
    const uint8_t* u = y + kW * kH;
    const uint8_t* v = u + kW * kH / 4;
    video.push_back(tovel_rtc::MakeI420Frame(kW, kH, y, kW, u, kW / 2, v, kW / 2, i * 40000000LL));
  }

  if (!cocos2d::GLViewImpl::ensureGlfw()) {
    std::fprintf(stderr, "needs a display (run under xvfb-run)\n");
    return 1;
  }
  auto* view = cocos2d::GLViewImpl::createWithRect("yuv bench", cocos2d::Rect(0, 0, kW, kH));
  if (!view) return 1;
  cocos2d::Director* director = cocos2d::Director::getInstance();
  director->setOpenGLView(view);
  cocos2d::Scene* scene = cocos2d::Scene::create();
  director->runWithScene(scene);
  tovel_cocos::CCYuvNode* node = tovel_cocos::CCYuvNode::create("bench", png);
  if (!node) return 1;
  node->setAnchorPoint(cocos2d::Vec2(0, 0));
  scene->addChild(node);
  auto* probe = new FinishProbe();
  scene->addChild(probe, 1);
  probe->release();
  std::printf("GL renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  NodeRun shader;
  if (!chosenOnly) shader = RunNode(node, tovel_cocos::CCYuvNode::Conversion::kShader, video);
  NodeRun chosen = RunNode(node, tovel_cocos::CCYuvNode::Conversion::kAuto, video);

  auto start = std::chrono::steady_clock::now();
  double childCpuStart = CpuSeconds(RUSAGE_CHILDREN);
  if (Shell("ffmpeg -v error -f rawvideo -pix_fmt yuvj420p -s " + size + " -i '" + yuv +
            "' -pix_fmt rgb24 -f null -") != 0)
    return 1;
  double ffmpegSeconds = Seconds(start);
  double ffmpegCpu = CpuSeconds(RUSAGE_CHILDREN) - childCpuStart;

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %.1f %.1f %.1f (shared machine)\n", load[0], load[1], load[2]);
  std::printf("%-52s %8s %8s\n", "per 1280x720 frame", "wall ms", "CPU ms");
  if (!chosenOnly)
    std::printf("%-52s %8.2f %8.2f (%u uploads of Y)\n", "YUV node, shader: upload 3 planes, draw, glFinish",
                shader.wallMs, shader.cpuMs, shader.uploads);
  std::printf("%-52s %8.2f %8.2f (%u uploads, %u blits)\n",
              chosen.cpuConverted ? "YUV node, chosen: libyuv, upload, blit, glFinish"
                                  : "YUV node, chosen: the shader (hardware GL)",
              chosen.wallMs, chosen.cpuMs, chosen.uploads, chosen.blits);
  std::printf("%-52s %8.2f %8.2f\n", "ffmpeg yuvj420p -> rgb24 (process start included)",
              ffmpegSeconds * 1000 / frames, ffmpegCpu * 1000 / frames);
  director->end();
  director->mainLoop();
  return 0;
}
