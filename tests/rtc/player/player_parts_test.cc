// The player's small stages: which reader a URL gets, the packet queues, and
// the frame timing with a clock the test turns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovel_rtc/player/frame_timing.h"
#include "tovel_rtc/player/packet_queue.h"
#include "tovel_rtc/player/source_kind.h"

using namespace tovel_rtc;

namespace {

TEST(ClassifyUrl, Table) {
  struct Case {
    const char* url;
    SourceKind kind;
    bool http;
  } cases[] = {
      {"rtmp://127.0.0.1/live/x", kSourceRtmp, false},
      {"RTMP://127.0.0.1/live/x.flv", kSourceFlv, false},  // the scheme is compared exactly
      {"RTMP://127.0.0.1/live/x", kSourceNone, false},
      {"http://h/v/a.flv", kSourceFlv, true},
      {"https://h/v/A.FLV", kSourceFlv, true},
      {"HTTP://h/v/a.mp4?x=1", kSourceMp4, true},
      {"http://h/a.flv?v=1.2", kSourceNone, true},  // the last dot is in the query
      {"/home/u/a.webm", kSourceWebm, false},
      {"/home/u/a.webmx", kSourceWebm, false},
      {"/home/u/a.web", kSourceWebm, false},
      {"/home/u/a.mp4v", kSourceMp4, false},
      {"C:\\clips\\a.Mp3", kSourceMp3, false},
      {"a.WAV", kSourceWav, false},
      {"/home/u/a.mkv", kSourceNone, false},
      {"/home/u/noext", kSourceNone, false},
      {"", kSourceNone, false},
      {"file:///x/a.flv", kSourceFlv, false},
  };
  for (const Case& c : cases) {
    bool http = !c.http;
    EXPECT_EQ(ClassifyUrl(c.url, &http), c.kind) << c.url;
    EXPECT_EQ(http, c.http) << c.url;
  }
  bool http = true;
  EXPECT_EQ(ClassifyUrl(nullptr, &http), kSourceNone);
  EXPECT_FALSE(http);
}

TEST(PacketQueue, SpanKeyAndDrops) {
  PacketQueue q;
  EXPECT_EQ(q.Span(), 0u);
  const uint8_t bytes[] = {1, 2, 3};
  q.Push(nullptr, 3, 10, 10, false);  // ignored
  q.Push(bytes, 0, 10, 10, false);    // ignored
  q.Push(bytes, 3, 40, 40, false);
  EXPECT_EQ(q.Span(), 1u);  // a single packet never fills a queue
  q.Push(bytes, 3, 80, 120, false);
  q.Push(bytes, 3, 120, 160, true);
  q.Push(bytes, 3, 160, 160, false);
  EXPECT_EQ(q.Span(), 120u);
  EXPECT_EQ(q.key_timestamp(), 120u);
  EXPECT_EQ(q.DropUntilKey(), 2);
  PacketPtr p = q.PopFront();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->key);
  EXPECT_EQ(p->dts, 120u);
  EXPECT_EQ(p->length, 3u);
  ASSERT_EQ(p->data.size(), 3 + Packet::kPadding);
  EXPECT_EQ(p->data[3], 0);  // the padding the decoders may read
  q.Push(FlushMarker());
  q.PopFront();
  EXPECT_EQ(q.PopFront(), FlushMarker());  // known by identity
  EXPECT_EQ(q.PopFront(), nullptr);
  q.Push(bytes, 3, 200, 200, true);
  q.Clear();
  EXPECT_EQ(q.key_timestamp(), 0u);
  EXPECT_EQ(q.DropUntilKey(), 0);
}

TEST(FrameTiming, ComputeFrameDelayTable) {
  struct Case {
    const char* what;
    uint32_t frame;
    FrameClock clock;
    int64_t now;
    int delay;
  } cases[] = {
      {"first frame", 5000, {0, 0, 1.0f, false, 0}, 100, 33},
      {"25 fps", 1040, {1000, 0, 1.0f, false, 0}, 100, 40},
      {"25 fps at speed 2", 1040, {1000, 0, 2.0f, false, 0}, 100, 20},
      {"25 fps at speed 0.5", 1040, {1000, 0, 0.5f, false, 0}, 100, 80},
      {"backwards", 900, {1000, 0, 1.0f, false, 0}, 100, 33},
      {"same stamp", 1000, {1000, 0, 1.0f, false, 0}, 100, 33},
      {"jump", 3000, {1000, 0, 1.0f, false, 0}, 100, 33},
      // With sound the frame waits until the sound reaches it, counted from the last render.
      {"in step with audio", 1040, {1000, 5000, 1.0f, true, 1000}, 5000, 40},
      {"sound 25 ms behind", 1040, {1000, 5000, 1.0f, true, 975}, 5000, 65},
      {"sound 25 ms ahead", 1040, {1000, 5000, 1.0f, true, 1025}, 5000, 15},
      {"sound already past the frame", 1040, {1000, 5000, 1.0f, true, 1100}, 5000, 0},
      {"sound far behind: two frame distances at most", 1040, {1000, 5000, 1.0f, true, 700}, 5000, 80},
      {"time since render counts", 1040, {1000, 5000, 1.0f, true, 1020}, 5020, 40},
      {"speed 2 halves the wait", 1080, {1000, 5000, 2.0f, true, 1000}, 5000, 40},
      // Beyond a second apart the sound is only a nudge.
      {"video 1.5 s ahead", 1040, {1000, 5000, 1.0f, true, -500}, 5000, 60},
      {"video 1.5 s behind", 1040, {1000, 5000, 1.0f, true, 2500}, 5000, 20},
      {"20 s apart", 1040, {1000, 5000, 1.0f, true, 21000}, 5000, 40},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeFrameDelay(c.frame, c.clock, c.now), c.delay) << c.what;
}

// The block handed to the speaker plays from its hand-out on: at the hand-out the sound
// heard is a block before its end, a block later it is the end.
TEST(FrameTiming, HeardPositionTable) {
  struct Case {
    int64_t pos, tick, now;
    float speed;
    int64_t heard;
  } cases[] = {
      {2000, 100, 100, 1.0f, 1990}, {2000, 100, 104, 1.0f, 1994}, {2000, 100, 110, 1.0f, 2000},
      {2000, 100, 170, 1.0f, 2000}, {2000, 100, 100, 2.0f, 1980}, {2000, 100, 90, 1.0f, 1990},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HeardPosition(c.pos, c.tick, c.now, c.speed), c.heard) << c.pos << " at " << c.tick << ", now " << c.now;
}

TEST(FrameTiming, PacerWaitsWhatIsLeftOfTheDelay) {
  int64_t now = 1000;
  std::vector<int> waits;
  bool stop = false;
  FramePacer pacer([&] { return now; },
                   [&](int ms) {
                     waits.push_back(ms);
                     now += ms;
                     return stop;
                   });
  EXPECT_TRUE(pacer.Wait(40));  // nothing rendered yet: at once
  now += 15;                    // rendering took 15 ms
  EXPECT_TRUE(pacer.Wait(40));
  now += 60;  // late: no wait
  EXPECT_TRUE(pacer.Wait(40));
  EXPECT_TRUE(pacer.Wait(900));  // a long delay is cut to 10 ms
  EXPECT_TRUE(pacer.Wait(0));
  stop = true;
  EXPECT_FALSE(pacer.Wait(40));
  EXPECT_EQ(waits, (std::vector<int>{0, 25, 0, 10, 0, 40}));
}

}  // namespace
