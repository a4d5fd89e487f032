// A renderer deleted on the signalling thread while its track's frames keep
// coming on another thread (the camera's or the decoder's).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
