// A renderer deleted on the signalling thread while its track's frames keep
// coming on another thread (the camera's or the decoder's).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tovel_rtc/room/global_render.h"
#include "webrtc/api/mediastream.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

namespace {

TEST(GlobalRender, DeletingWhileFramesArriveIsSafe) {
  rtc::scoped_refptr<webrtc::VideoSource> source = webrtc::VideoSource::CreateRemote();
  rtc::scoped_refptr<webrtc::VideoTrack> track = webrtc::VideoTrack::Create("video_label", source.get());
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(new rtc::RefCountedObject<webrtc::I420Buffer>(16, 16));
    for (int64_t n = 1; !stop; ++n) {
      source->OnFrame(cricket::VideoFrame(buffer, n * 1000));
      ++pushed;
    }
  });
  while (pushed == 0) std::this_thread::yield();
  // Bounded: enough renderers and frames for the two to meet many times.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; (i < 5000 || pushed < 5000) && std::chrono::steady_clock::now() < end; ++i) {
    auto* render = new tovel_rtc::GlobalRender();
    render->SetTrack(track.get(), "race");
    delete render;
  }
  stop = true;
  producer.join();
  EXPECT_GT(pushed.load(), 0);
}

// Members come and go: each stream's last frame is kept while its renderer lives and dropped
// with it, so the manager holds no frame of a departed stream and a name that comes back
// starts empty.
TEST(GlobalRender, ClosingAStreamDropsItsLastFrame) {
  auto* mgr = static_cast<tovel_rtc::VideoMgr*>(tovel_rtc::IVideoMgr::current());
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(new rtc::RefCountedObject<webrtc::I420Buffer>(64, 48));
  for (int i = 0; i < 60; ++i) {
    const std::string name = "member" + std::to_string(i % 7);
    rtc::scoped_refptr<webrtc::VideoSource> source = webrtc::VideoSource::CreateRemote();
    rtc::scoped_refptr<webrtc::VideoTrack> track = webrtc::VideoTrack::Create("video_label", source.get());
    auto render = std::make_unique<tovel_rtc::GlobalRender>();
    render->SetTrack(track.get(), name);
    EXPECT_EQ(mgr->GetLastFrame(name.c_str(), nullptr), nullptr) << name << " came back with an old frame";
    source->OnFrame(cricket::VideoFrame(buffer, (i + 1) * 1000));
    ASSERT_NE(mgr->GetLastFrame(name.c_str(), nullptr), nullptr);
    render.reset();
    EXPECT_EQ(mgr->GetLastFrame(name.c_str(), nullptr), nullptr);
  }
  for (const std::string& n : mgr->StoredNames()) EXPECT_EQ(n.rfind("member", 0), std::string::npos) << n;
}

}  // namespace
