// The play side of the RTMP connection: what ffmpeg publishes into nginx
// from an FLV file is read back tag for tag.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/test_util.h"
#include "srs_librtmp/srs_kernel_error.h"
#include "support/nginx_rtmp.h"
#include "tovel_rtc/capture/rtmp_context.h"

namespace {

struct Tag {
  int type;
  uint32_t ts;
  std::string body;
  bool operator==(const Tag& o) const { return type == o.type && ts == o.ts && body == o.body; }
};

// The audio and video tags of an FLV file.
std::vector<Tag> FileTags(const std::string& path) {
  const cliptest::Bytes b = cliptest::ReadFile(path);
  std::vector<Tag> tags;
  // Skips the 9-byte file header and the 4-byte size that precedes the first tag.
  size_t at = 13;
  while (at + 11 <= b.size()) {
    const int type = b[at];
    const size_t size = b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    // The high byte of the time comes after the low three: 00 00 10 01 reads as 0x01000010.
    const uint32_t ts = static_cast<uint32_t>(b[at + 7]) << 24 | b[at + 4] << 16 | b[at + 5] << 8 | b[at + 6];
    // A tag cut off by the end of the file is left out.
    if (at + 11 + size > b.size()) break;
    // Script tags are skipped, here and in the read loop, so only sound and pictures are compared.
    if (type == 8 || type == 9) tags.push_back({type, ts, std::string(b.begin() + at + 11, b.begin() + at + 11 + size)});
    at += 11 + size + 4;
  }
  return tags;
}

TEST(RtmpPlay, ReadsBackWhatFfmpegPublishes) {
  tovel_test::NginxRtmp nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  const std::string dir = cliptest::MakeTempDir("rtmp_play");
  const std::string in = dir + "/in.flv";
  // Two seconds give 30 pictures and about 32000 / 1024 = 31 sound frames, well above the 40 asked
  // for below.
  ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i "
                          "sine=frequency=440:sample_rate=16000 -t 2 -c:v libx264 -g 15 -bf 0 -c:a aac -ac 1 '" +
                          in + "'"),
            0);
  const std::vector<Tag> expected = FileTags(in);
  ASSERT_GT(expected.size(), 40u);

  const std::string url = nginx.url("play");
  tovel_rtc::Context* c = tovel_rtc::CreateConnection(url.c_str());
  // Each step needs the one before it: the parsed host, its address, the socket, the handshake,
  // then the application and the stream.
  ASSERT_EQ(tovel_rtc::ParseUrl(c), 0);
  ASSERT_EQ(tovel_rtc::ResolveHost(c), 0);
  ASSERT_EQ(tovel_rtc::ConnectServer(c), 0);
  ASSERT_EQ(tovel_rtc::SimpleHandshake(c), 0);
  ASSERT_EQ(tovel_rtc::ConnectApp(c), 0);
  // Play is requested before anything is published, so that the reader is there for the first tag.
  ASSERT_EQ(tovel_rtc::PlayStream(c), 0);
  EXPECT_GT(c->stream_id, 0);

  // Run waits for ffmpeg to end, so publishing needs its own thread while this one reads. `-c
  // copy` passes the encoded data through unchanged, which makes an exact comparison possible, and
  // `-re` sends at playing speed.
  std::thread publisher([&] {
    cliptest::Run("timeout 60 ffmpeg -v error -re -i '" + in + "' -c copy -f flv '" + url + "'");
  });
  std::vector<Tag> got;
  int code = 0;
  // ffmpeg may take a while to start on a loaded machine: time-outs before
  // the first tag are waited through, for 30 s at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < expected.size()) {
    char type = 0;
    uint32_t ts = 0;
    char* data = nullptr;
    int size = 0;
    code = tovel_rtc::ReadPacket(c, &type, &ts, &data, &size);
    // Once a tag has arrived, a time-out is no longer waited through and ends the loop.
    if (code == ERROR_SOCKET_TIMEOUT && got.empty() && std::chrono::steady_clock::now() < give_up) continue;
    if (code != 0) break;
    if (type == 8 || type == 9) got.push_back({type, ts, std::string(data, static_cast<size_t>(size))});
    // The payload belongs to the caller, also for packets of other types.
    delete[] data;
  }
  // Joined before the next ASSERT: a failed one returns from the test, and destroying a thread
  // that was not joined ends the whole program.
  publisher.join();
  EXPECT_GT(tovel_rtc::ReceivedBytes(c), 10000);
  // The handshake alone sends a block of 1536 bytes after its version byte.
  EXPECT_GT(tovel_rtc::SentBytes(c), 1536);
  tovel_rtc::DestroyConnection(c);
  ASSERT_EQ(got.size(), expected.size()) << "read ended with " << code;
  // The server may interleave the two streams its own way: each stream
  // arrives tag for tag.
  for (int type : {8, 9}) {
    std::vector<Tag> want, have;
    for (const Tag& t : expected)
      if (t.type == type) want.push_back(t);
    for (const Tag& t : got)
      if (t.type == type) have.push_back(t);
    ASSERT_EQ(have.size(), want.size()) << type;
    // The sizes were asserted equal first, so the index is valid in both lists.
    for (size_t i = 0; i < have.size(); ++i) {
      EXPECT_EQ(have[i].ts, want[i].ts) << type << " " << i;
      EXPECT_TRUE(have[i].body == want[i].body) << type << " " << i;
    }
  }
  cliptest::FinishDir(dir);
}

TEST(RtmpPlay, ASilentServerEndsTheReadWithATimeOut) {
  // A listener that never accepts: the kernel completes the connection and
  // nobody answers the handshake.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/x";
  tovel_rtc::Context* c = tovel_rtc::CreateConnection(url.c_str());
  ASSERT_EQ(tovel_rtc::ParseUrl(c), 0);
  ASSERT_EQ(tovel_rtc::ResolveHost(c), 0);
  ASSERT_EQ(tovel_rtc::ConnectServer(c), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tovel_rtc::SimpleHandshake(c), ERROR_SOCKET_TIMEOUT);
  // The handshake must give up by itself; without a limit this read would hang for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  tovel_rtc::DestroyConnection(c);
  close(listener);
}

}  // namespace
