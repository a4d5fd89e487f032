// The RTMP side without a server: packaging raw H.264 and AAC into tags,
// aggregate messages, URL parsing, the send list's drop policy and the
// bitrate steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "srs_librtmp/srs_kernel_error.h"
#include "srs_librtmp/srs_rtmp_stack.h"
#include "tovel_rtc/capture/raw_packager.h"
#include "tovel_rtc/capture/rtmp_context.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/capture/srs_rtmp.h"

namespace {

struct Tag {
  char type;
  uint32_t ts;
  std::string body;
};

class Collect : public tovel_rtc::RawListener {
 public:
  // The listener owns `body`, an array from new[], so it is copied and then freed here. The copy
  // takes the length from `size`, as bodies contain zero bytes.
  int OnPacket(char type, uint32_t ts, char* body, int size) override {
    tags.push_back({type, ts, std::string(body, static_cast<size_t>(size))});
    delete[] body;
    return 0;
  }
  std::vector<Tag> tags;
};

// `n` counts the header byte but not the start code: Nal(0x68, 4) is 00 00 00 01 68 41 42 43. The
// filler has no zeros, so it cannot look like another start code. The explicit length 4 is needed
// because the literal begins with a zero.
std::string Nal(uint8_t header, int n = 6) {
  std::string s("\x00\x00\x00\x01", 4);
  s.push_back(static_cast<char>(header));
  for (int i = 1; i < n; ++i) s.push_back(static_cast<char>(0x40 + i));
  return s;
}

// The low five bits of the header give the unit type: 7, 8, 5 and 1 here. The two SPS differ only
// by one extra byte, which is enough to count as a change.
const std::string kSps = Nal(0x67, 8), kSps2 = Nal(0x67, 9), kPps = Nal(0x68, 4), kIdr = Nal(0x65, 20),
                  kInter = Nal(0x41, 12);

int WriteH264(tovel_rtc::RawPackager& p, const std::string& units, uint32_t dts = 40, uint32_t pts = 80) {
  // The packager takes a mutable pointer, so it works on a copy and the shared constants stay as
  // they are.
  std::string copy = units;
  return p.WriteH264Frames(copy.data(), static_cast<int>(copy.size()), dts, pts);
}

// What the tags say, in a line per tag: "H" sequence header, "K" key frame,
// "I" inter frame, "A0" AAC header, "A1" AAC frame.
std::vector<std::string> Kinds(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const Tag& t : tags) {
    const uint8_t b0 = static_cast<uint8_t>(t.body[0]), b1 = static_cast<uint8_t>(t.body[1]);
    // Type 9 is video and everything else is taken for audio. The second byte is tested first
    // because a sequence header also has frame type 1 in its high four bits and would otherwise
    // read as a key frame. Bodies need at least two bytes.
    if (t.type == 9)
      out.push_back(b1 == 0 ? "H" : (b0 >> 4) == 1 ? "K" : "I");
    else
      out.push_back(b1 == 0 ? "A0" : "A1");
  }
  return out;
}

TEST(RawPackager, H264Cases) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> kinds;
    // The result of the last write only. A duplicate code does not mean that nothing was sent: in
    // the first case the repeated SPS and PPS give no tag, yet the inter frame after them still
    // arrives.
    int last_result;
  } cases[] = {
      {"sps pps idr, then equal sps pps and an inter frame",
       {kSps + kPps + kIdr, kSps + kPps + kInter},
       {"H", "K", "I"},
       ERROR_H264_DUPLICATED_PPS},
      {"idr before any sps/pps is dropped", {kIdr}, {}, ERROR_H264_DROP_BEFORE_SPS_PPS},
      {"a changed sps sends a new header",
       {kSps + kPps + kIdr, kSps2 + kPps + kIdr},
       {"H", "K", "H", "K"},
       ERROR_H264_DUPLICATED_PPS},
      {"each unit of an access unit is a tag", {kSps + kPps + kIdr + kInter}, {"H", "K", "I"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect out;
    // A new packager for each case, because it remembers the SPS and PPS of earlier writes.
    tovel_rtc::RawPackager packager(&out);
    int result = 0;
    for (const auto& w : c.writes) result = WriteH264(packager, w);
    EXPECT_EQ(result, c.last_result);
    EXPECT_EQ(Kinds(out.tags), c.kinds);
  }
}

TEST(RawPackager, H264TagBodies) {
  Collect out;
  tovel_rtc::RawPackager packager(&out);
  EXPECT_EQ(WriteH264(packager, kSps + kPps + kIdr, 1000, 1080), 0);
  ASSERT_EQ(out.tags.size(), 2u);
  const std::string& sh = out.tags[0].body;
  // 0x17 is a key frame (1) in AVC (7), the next byte 0 marks a sequence header, and the last
  // three are a zero composition time.
  EXPECT_EQ(sh.substr(0, 5), std::string("\x17\x00\x00\x00\x00", 5));
  EXPECT_EQ(sh[5], 1);                            // configuration version
  // Offset 5 skips the four start code bytes and the unit header.
  EXPECT_EQ(sh.substr(6, 3), kSps.substr(5, 3));  // profile, compatibility, level
  const std::string& key = out.tags[1].body;
  // The composition time is pts minus dts: 1080 - 1000 = 80, or 0x50, in three bytes.
  EXPECT_EQ(key.substr(0, 5), std::string("\x17\x01\x00\x00\x50", 5));  // composition time 80
  // The start code is replaced by a four-byte length that includes the unit header: 0x14 is 20.
  EXPECT_EQ(key.substr(5, 4), std::string("\x00\x00\x00\x14", 4));      // 20-byte unit
  // The tag is stamped with the decoding time, not the presentation time.
  EXPECT_EQ(out.tags[1].ts, 1000u);
  std::string junk = "no start code";
  EXPECT_EQ(packager.WriteH264Frames(junk.data(), static_cast<int>(junk.size()), 0, 0),
            ERROR_H264_API_NO_PREFIXED);
}

// Builds an AAC LC frame at 16 kHz (rate index 8) with one channel. The 13-bit length includes the
// 7 header bytes and is spread over three of them: Adts(10) has length 17, giving 0x40, 0x02 and
// 0x3F.
std::string Adts(int payload) {
  const int len = 7 + payload;
  std::string f = {'\xFF',
                   '\xF1',
                   static_cast<char>(0x40 | (8 << 2)),
                   static_cast<char>(0x40 | (len >> 11)),
                   static_cast<char>((len >> 3) & 0xFF),
                   static_cast<char>(((len & 7) << 5) | 0x1F),
                   '\xFC'};
  f.append(static_cast<size_t>(payload), '\x21');
  return f;
}

TEST(RawPackager, AacCases) {
  Collect out;
  tovel_rtc::RawPackager packager(&out);
  // Two frames in one buffer must give two tags, and the AAC header goes out once, before the
  // first; the later write adds none.
  std::string first = Adts(10) + Adts(12);
  EXPECT_EQ(packager.WriteAacAdtsFrames(first.data(), static_cast<int>(first.size()), 500), 0);
  std::string later = Adts(11);
  EXPECT_EQ(packager.WriteAacAdtsFrames(later.data(), static_cast<int>(later.size()), 521), 0);
  EXPECT_EQ(Kinds(out.tags), (std::vector<std::string>{"A0", "A1", "A1", "A1"}));
  // Sound header: AAC, 44 kHz, 16-bit, mono; the config: LC, 16 kHz, 1 channel.
  EXPECT_EQ(static_cast<uint8_t>(out.tags[0].body[0]), 0xAE);
  // Read as bits, 00010 is object type 2, 1000 is rate index 8 and 0001 is one channel.
  EXPECT_EQ(out.tags[0].body.substr(2), std::string("\x14\x08", 2));
  EXPECT_EQ(out.tags[1].body.size(), 12u);  // 2 header bytes + the raw frame
  const struct {
    std::string bytes;
    // The third input is a good header that announces 17 bytes with only 12 present, so it gets a
    // different code from inputs without a sync word.
    int result;
  } bad[] = {{"\x12\x34\x56", ERROR_AAC_REQUIRED_ADTS},
             {"\xFF", ERROR_AAC_REQUIRED_ADTS},
             {Adts(10).substr(0, 12), ERROR_ADTS_INVALID}};
  for (const auto& b : bad) {
    std::string copy = b.bytes;
    const size_t before = out.tags.size();
    EXPECT_EQ(packager.WriteAacAdtsFrames(copy.data(), static_cast<int>(copy.size()), 0), b.result);
    // A refused write must not reach the listener, not even in part.
    EXPECT_EQ(out.tags.size(), before);
  }
}

// Layout: type, 24-bit size, low 24 bits of the time, its high byte, three zero bytes, data, then
// the tag's size as 11 plus the data. The high byte comes last, so 0x01000010 is written 00 00 10
// 01.
std::string FlvTag(uint8_t type, uint32_t ts, const std::string& data) {
  std::string t;
  t.push_back(static_cast<char>(type));
  for (int s = 16; s >= 0; s -= 8) t.push_back(static_cast<char>(data.size() >> s));
  for (int s = 16; s >= 0; s -= 8) t.push_back(static_cast<char>(ts >> s));
  t.push_back(static_cast<char>(ts >> 24));
  t.append(3, '\0');
  t += data;
  const uint32_t prev = static_cast<uint32_t>(11 + data.size());
  for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<char>(prev >> s));
  return t;
}

TEST(RtmpContext, AggregateMessagesSplitIntoTags) {
  // The first tag takes 11 + 2 + 4 = 17 bytes. Cutting at 30 leaves two of the second tag's three
  // data bytes, cutting at 21 leaves four bytes of its header, and cutting at 13 removes the first
  // tag's trailing size, so not even that tag is kept.
  const std::string three = FlvTag(9, 0, "aa") + FlvTag(8, 40, "bbb") + FlvTag(9, 80, "c");
  const struct {
    const char* name;
    std::string payload;
    int result;
    // Expected times are the message's 1000 plus each tag's distance from the first tag:
    // 0x01000020 - 0x01000010 = 16 gives 1016.
    std::vector<uint32_t> stamps;
  } cases[] = {
      {"three tags", three, 0, {1000, 1040, 1080}},
      {"high timestamp byte", FlvTag(9, 0x01000010, "x") + FlvTag(9, 0x01000020, "y"), 0, {1000, 1016}},
      {"cut in the second tag's data", three.substr(0, 16 + 12 + 2), ERROR_RTMP_AGGREGATE, {1000}},
      {"cut in a header", three.substr(0, 16 + 5), ERROR_RTMP_AGGREGATE, {1000}},
      {"cut before a previous tag size", three.substr(0, 13), ERROR_RTMP_AGGREGATE, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SrsCommonMessage msg;
    msg.header.message_type = RTMP_MSG_AggregateMessage;
    msg.header.timestamp = 1000;
    msg.size = static_cast<int>(c.payload.size());
    // The extra byte keeps the allocation non-empty for the empty payload.
    msg.payload = new char[c.payload.size() + 1];
    std::copy(c.payload.begin(), c.payload.end(), msg.payload);
    std::deque<SrsCommonMessage*> cache;
    EXPECT_EQ(tovel_rtc::SplitAggregate(msg, &cache), c.result);
    std::vector<uint32_t> stamps;
    // Tags split off before an error stay in the cache, so they are checked and freed in the
    // failing cases too.
    for (SrsCommonMessage* m : cache) {
      stamps.push_back(static_cast<uint32_t>(m->header.timestamp));
      delete m;
    }
    EXPECT_EQ(stamps, c.stamps);
  }
}

TEST(RtmpContext, UrlParts) {
  const struct {
    const char* url;
    int result;
    const char* stream;
    const char* app;
    const char* port;
  } cases[] = {
      {"rtmp://127.0.0.1:1936/live/room1", 0, "room1", "live", "1936"},
      {"rtmp://localhost/live/room1", 0, "room1", "live", "1935"},
      {"rtmp://127.0.0.1/live/room1?vhost=v", 0, "room1?vhost=v", "live", "1935"},
      {"rtmp://127.0.0.1/live/", ERROR_RTMP_URL_INVALID, "", "live", "1935"},
      {"rtmp://127.0.0.1:99999/live/x", ERROR_RTMP_URL_INVALID, "x", "", ""},
      {"rtmp://127.0.0.1:12ab/live/x", ERROR_RTMP_URL_INVALID, "x", "", ""},
      {"rtmp://127.0.0.1/live/x\nsecond", ERROR_RTMP_URL_INVALID, "", "", ""},
      {"no-scheme/live/x", ERROR_RTMP_URL_INVALID, "x", "", ""},
      {"nothing", ERROR_RTMP_URL_INVALID, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    tovel_rtc::Context* ctx = tovel_rtc::CreateConnection(c.url);
    EXPECT_EQ(tovel_rtc::ParseUrl(ctx), c.result);
    // The parts are compared only after a successful parse; in the failing rows those columns are
    // not checked. Without a port in the URL 1935 is expected, and a query stays part of the
    // stream name.
    if (c.result == 0) {
      EXPECT_EQ(ctx->stream, c.stream);
      EXPECT_EQ(ctx->app, c.app);
      EXPECT_EQ(ctx->port, c.port);
    }
    tovel_rtc::DestroyConnection(ctx);
  }
  tovel_rtc::Context* ctx = tovel_rtc::CreateConnection("rtmp://no-such-host.invalid/live/x");
  // Parsing succeeds for a host that does not exist; only ResolveHost looks the name up. The
  // `.invalid` domain is reserved and never resolves.
  ASSERT_EQ(tovel_rtc::ParseUrl(ctx), 0);
  EXPECT_EQ(ctx->tcUrl, "rtmp://no-such-host.invalid/live");
  EXPECT_EQ(tovel_rtc::ResolveHost(ctx), -1);
  tovel_rtc::DestroyConnection(ctx);
}

class Events : public tovel_rtc::RtmpEvent {
 public:
  void OnOpen(const char*) override { ++opens; }
  void OnNotify() override {}
  void OnDropPacket(int count) override { drops.push_back(count); }
  void OnClose(int code) override { closes.push_back(code); }
  std::atomic<int> opens{0};
  std::vector<int> drops;
  std::vector<int> closes;
};

TEST(SrsRtmp, DropPolicy) {
  // An inter unit behind a start code. The same bytes serve for key frames, since the caller's
  // flag tells them apart.
  uint8_t frame[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
  // The header's length field says 9: seven header bytes and two of sound.
  uint8_t audio[9] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 1, 2};
  // A key frame added to 150 entries clears them all and is left alone in the queue, while at 100
  // it is just appended. Sound added to 101 entries drops one when the oldest is sound, so the
  // size stays 101; with video only, nothing is dropped.
  const struct {
    const char* name;
    int queued_video, queued_audio;
    char add;  // 'i' inter, 'k' key, 'a' audio
    size_t after;
    std::vector<int> drops;
  } cases[] = {
      {"inter frame on 150", 150, 0, 'i', 151, {}},
      {"key frame on 150", 150, 0, 'k', 1, {150}},
      {"key frame on 100", 100, 0, 'k', 101, {}},
      {"audio on 101 video", 101, 0, 'a', 102, {}},
      {"audio on 100 video + 1 audio", 100, 1, 'a', 101, {1}},
      {"audio on 100", 99, 1, 'a', 101, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    tovel_rtc::SrsRtmp rtmp(&events);  // never opened: nothing is sent
    // Sound goes in before video, so it is the oldest entry when the tested frame arrives.
    for (int i = 0; i < c.queued_audio; ++i) rtmp.WriteAudio(audio, sizeof(audio), i);
    for (int i = 0; i < c.queued_video; ++i) rtmp.WriteVideo(frame, sizeof(frame), i, false, 0);
    if (c.add == 'a')
      EXPECT_EQ(rtmp.WriteAudio(audio, sizeof(audio), 5000), static_cast<int>(sizeof(audio)));
    else
      EXPECT_EQ(rtmp.WriteVideo(frame, sizeof(frame), 5000, c.add == 'k', 0), 1);
    EXPECT_EQ(rtmp.queued(), c.after);
    EXPECT_EQ(events.drops, c.drops);
  }
}

TEST(SrsRtmp, ARefusedConnectionReportsItsCode) {
  Events events;
  tovel_rtc::SrsRtmp rtmp(&events);
  // A null URL is refused by Open itself. A refused connection is not: Open returns true and the
  // failure comes later through OnClose.
  EXPECT_FALSE(rtmp.Open(nullptr));
  // Port 1 on loopback: nothing listens there.
  ASSERT_TRUE(rtmp.Open("rtmp://127.0.0.1:1/live/x"));
  // Waits up to 100 x 20 ms = 2 s for the report.
  for (int i = 0; i < 100 && events.closes.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rtmp.Close();
  // Counted after Close, so closing must not report a second time.
  ASSERT_EQ(events.closes.size(), 1u);
  EXPECT_EQ(events.closes[0], ERROR_SOCKET_CONNECT);
  EXPECT_EQ(events.opens, 0);
  // Close on an idle writer.
  EXPECT_TRUE(rtmp.Close());
}

TEST(ScreenCaptureFlv, BitrateSteps) {
  const int b = 1000;
  const struct {
    int before;  // step reached first (through a span that sets it)
    int queued;
    int step;
    // In kbit/s: steps 3000, 5000 and 10000 give three quarters, a half and a third of 1000, the
    // last rounded down to 333.
    int rate;  // 0: the encoder's rate is not touched
  } cases[] = {
      {0, -5, 0, 0},
      {0, 500, 0, 0},
      {0, 2000, 0, 0},
      {0, 3500, 3000, 750},
      {0, 6000, 5000, 500},
      {0, 12000, 10000, 333},
      {3000, 4999, 3000, 0},
      {3000, 900, 0, 1000},
      {3000, 5000, 5000, 500},
      {5000, 1200, 5000, 0},
      {5000, 900, 0, 1000},
      {5000, 3500, 3000, 750},
      {5000, 4500, 5000, 0},
      {10000, 4500, 10000, 0},
      {10000, 3500, 3000, 750},
      {10000, 7500, 10000, 0},
      {10000, 6000, 5000, 500},
      {10000, 20000, 10000, 0},
      {5000, 10000, 10000, 333},
  };
  // A value that leads from step 0 straight to each step. The way back differs: from step 5000,
  // 4500 keeps the step, 3500 lowers it to 3000, 1200 keeps it again and 900 returns to full rate.
  const std::map<int, int> span_for = {{0, 0}, {3000, 3500}, {5000, 6000}, {10000, 12000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.queued));
    tovel_rtc::ScreenCaptureFlv capture(15, b * 1024, 32000);
    if (c.before) capture.OnSendStat(span_for.at(c.before), 0);
    ASSERT_EQ(capture.bitrate_step(), c.before);
    // Taken after the first step, so a row with rate 0 expects the rate that step left, not the
    // initial one.
    const int rate_before = capture.stepped_rate_kbps();
    capture.OnSendStat(c.queued, 0);
    EXPECT_EQ(capture.bitrate_step(), c.step);
    EXPECT_EQ(capture.stepped_rate_kbps(), c.rate ? c.rate : rate_before);
  }
  // With a bitrate of 0 there is nothing to scale, so even a long queue leaves the step at 0.
  tovel_rtc::ScreenCaptureFlv unset(15, 0, 32000);
  unset.OnSendStat(12000, 0);
  EXPECT_EQ(unset.bitrate_step(), 0);
}

}  // namespace
