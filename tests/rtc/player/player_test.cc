// The player end to end: media made by ffmpeg, played from disk, over HTTP
// from nginx and over RTMP from nginx fed by ffmpeg; pictures compared with
// ffmpeg's own decoding, sound heard by the stand-in speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "clipsave/test_util.h"
#include "rtc/player/player_test_util.h"
#include "rtc/player/scripted_http.h"
#include "support/log_tap.h"
#include "support/nginx_rtmp.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/http_stream.h"
#include "tovel_rtc/player/vorbis_decoder.h"
#include "nestegg/nestegg.h"

namespace fs = std::filesystem;
using playertest::RecordingEvent;
using playertest::DeviceSpeaker;
using tovel_rtc::FlvPlayer;

namespace {

// ffmpeg's decoded pictures of a file, in order, as MD5s.
std::vector<std::string> FrameMd5s(const std::string& path) {
  std::string out;
  cliptest::Run("ffmpeg -v error -i '" + path + "' -an -pix_fmt yuv420p -f framemd5 -", &out);
  std::vector<std::string> md5s;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.rfind(',') + 1));
    md5s.back().erase(0, md5s.back().find_first_not_of(' '));
  }
  return md5s;
}

// Rendered pictures are ffmpeg's, in order, starting with the first; a loaded
// machine may skip some to keep up with the sound.
void ExpectSamePictures(const std::vector<playertest::Rendered>& got, const std::vector<std::string>& want,
                        bool most = true) {
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().md5, want.front());
  size_t at = 0;
  for (const auto& frame : got) {
    while (at < want.size() && want[at] != frame.md5) ++at;
    ASSERT_LT(at, want.size()) << "picture at " << frame.ts << " is none of ffmpeg's (or out of order)";
    ++at;
  }
  if (most) {
    EXPECT_GE(got.size() * 2, want.size());
  }
}

std::string MakeMedia(const std::string& dir, const std::string& name, int seconds, const std::string& codecs) {
  const std::string path = dir + "/" + name;
  const std::string cmd = "timeout 120 ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                          "sine=frequency=1000:sample_rate=44100 -t " +
                          std::to_string(seconds) + " " + codecs + " '" + path + "'";
  EXPECT_EQ(cliptest::Run(cmd), 0) << cmd;
  return path;
}

const char* kH264Aac = "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2";

struct Played {
  std::vector<playertest::Rendered> frames;
  std::vector<int> closes;
  size_t opens = 0;
  std::vector<int16_t> heard;
  int stats = 0;
};

// Plays a URL to its end (OnClose(1)) and stops.
Played PlayToEnd(const std::string& url) {
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  player->set_id("test");
  EXPECT_TRUE(player->start(url.c_str()));
  EXPECT_TRUE(event.WaitFor([&] { return !event.closes.empty(); }));
  // What is still in the ring plays out.
  EXPECT_TRUE(speaker.WaitPlayedOut());
  player->stop(true);
  player->set_event(nullptr);
  Played p;
  p.frames = event.frames;
  p.closes = event.closes;
  p.opens = event.opens.size();
  p.heard = speaker.heard();
  p.stats = event.stats;
  EXPECT_EQ(player->Release(), 0);
  return p;
}

void ExpectTone(const std::vector<int16_t>& heard, double seconds) {
  size_t loud = 0;
  double hz = 0;
  playertest::Tone(heard, &loud, &hz);
  EXPECT_NEAR(loud / static_cast<double>(webrtc::standin::kSampleRate), seconds, seconds * 0.15);
  EXPECT_NEAR(hz, 1000, 30);
}

class PlayerMedia : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("player"); }
  void TearDown() override { cliptest::FinishDir(dir_); }
  std::string dir_;
};

TEST_F(PlayerMedia, EveryFormatFromDiskAndOverHttp) {
  tovel_test::NginxRtmp nginx;
  const bool own_nginx = !(std::getenv("TOVEL_TEST_RTMP") && *std::getenv("TOVEL_TEST_RTMP"));
  if (own_nginx) {
    ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  }
  tovel_rtc::HttpStream::SetCacheDir((dir_ + "/cache").c_str());
  struct Case {
    const char* name;
    const char* codecs;
  } cases[] = {
      {"clip.flv", kH264Aac},
      {"clip.mp4", kH264Aac},
      {"opus.mp4", "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a libopus -ac 2"},
      {"vp8.webm", "-c:v libvpx -pix_fmt yuv420p -b:v 400k -g 25 -c:a libopus -ac 2"},
      {"mp3.flv", "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a libmp3lame -ar 44100 -ac 2"},
      {"tone.wav", "-vn -c:a pcm_s16le -ac 2"},
      {"tone.mp3", "-vn -c:a libmp3lame -ac 1 -ar 22050"},
      {"vp9.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p -b:v 400k -g 25 -deadline realtime -cpu-used 8 -c:a libvorbis -ac 2"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    const std::string path = MakeMedia(dir_, name, 3, c.codecs);
    const auto want = name.find(".wav") != std::string::npos || name.find(".mp3") != std::string::npos
                          ? std::vector<std::string>()
                          : FrameMd5s(path);
    std::vector<std::string> urls = {path};
    if (own_nginx) {
      fs::copy_file(path, nginx.www() + "/" + name);
      urls.push_back("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + name);
    }
    for (const std::string& url : urls) {
      SCOPED_TRACE(url);
      const Played p = PlayToEnd(url);
      EXPECT_EQ(p.opens, 1u);
      EXPECT_EQ(p.closes, std::vector<int>{1});
      if (!want.empty()) {
        EXPECT_GE(p.stats, 1);  // about once a second while bytes came (not for WAV, MP3)
      }
      if (want.empty()) {
        EXPECT_TRUE(p.frames.empty());
      } else {
        ExpectSamePictures(p.frames, want);
        // ffmpeg's yuv420p streams are limited range and say so; the pictures carry it.
        for (const auto& r : p.frames)
          EXPECT_EQ(r.range, webrtc::VideoFrameBuffer::ColorRange::kLimited) << r.ts;
      }
      ExpectTone(p.heard, 3.0);
    }
  }
}

// An MP4 (ffmpeg's: index at the end, sound and pictures interleaved) over HTTP reads
// ahead through the interleaving instead of asking again for each jump between the
// tracks: the open, the index and back to the media, as an FLV takes its one request.
TEST_F(PlayerMedia, AnMp4OverHttpTakesAFewRequestsLikeAnFlv) {
  if (std::getenv("TOVEL_TEST_RTMP") && *std::getenv("TOVEL_TEST_RTMP"))
    GTEST_SKIP() << "needs its own nginx: the test reads its access log";
  tovel_test::NginxRtmp nginx({.record = false, .access_log = true});
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  tovel_rtc::HttpStream::SetCacheDir((dir_ + "/cache").c_str());
  struct Case {
    const char* name;
    size_t most_requests;
  } cases[] = {{"long.flv", 1}, {"long.mp4", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeMedia(dir_, c.name, 8, "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -b:v 800k -c:a aac -ac 2");
    fs::copy_file(path, nginx.www() + "/" + c.name);
    const Played p = PlayToEnd("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + c.name);
    // Played through (how well is the other tests' matter).
    EXPECT_EQ(p.closes, std::vector<int>{1});
    ExpectSamePictures(p.frames, FrameMd5s(path), false);
    // nginx logs a request once it ended: the stop ended them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const cliptest::Bytes bytes = cliptest::ReadFile(nginx.access_log());
    std::istringstream log(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> requests;
    for (std::string line; std::getline(log, line);)
      if (line.find(std::string("/") + c.name + " ") != std::string::npos) requests.push_back(line);
    std::string all;
    for (const auto& r : requests) all += r + "\n";
    EXPECT_GE(requests.size(), 1u);
    EXPECT_LE(requests.size(), c.most_requests) << all;
  }
}

TEST_F(PlayerMedia, FlvOverRtmpFromALiveStream) {
  tovel_test::NginxRtmp nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  const std::string path = MakeMedia(dir_, "live.flv", 4, kH264Aac);
  const auto want = FrameMd5s(path);
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  const std::string url = nginx.url("player");
  ASSERT_TRUE(player->start(url.c_str()));
  ASSERT_TRUE(event.WaitFor([&] { return event.opens.size() == 1; }));
  ASSERT_EQ(cliptest::Run("timeout 120 ffmpeg -v error -re -i '" + path + "' -c copy -f flv '" + url + "'"), 0);
  EXPECT_TRUE(event.WaitFor([&] { return event.frames.size() * 2 >= want.size(); }));
  EXPECT_TRUE(speaker.WaitPlayedOut());
  player->stop(true);
  player->set_event(nullptr);
  EXPECT_TRUE(event.closes.empty());
  ExpectSamePictures(event.frames, want);
  size_t loud = 0;
  double hz = 0;
  playertest::Tone(speaker.heard(), &loud, &hz);
  EXPECT_NEAR(hz, 1000, 30);
  EXPECT_GT(loud, static_cast<size_t>(webrtc::standin::kSampleRate) * 2);
  player->Release();
}

TEST_F(PlayerMedia, SeekRendersFromTheTargetAndReportsOnce) {
  const std::string path = MakeMedia(dir_, "long.flv", 10, kH264Aac);
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  ASSERT_TRUE(player->start(path.c_str()));
  ASSERT_TRUE(event.WaitFor([&] { return event.frames.size() >= 5; }));
  const unsigned duration = player->duration();  // the longer of the two streams
  EXPECT_NEAR(duration, 10000, 100);
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    before = event.frames.size();
  }
  EXPECT_EQ(player->seek(6000), 6000u);
  ASSERT_TRUE(event.WaitFor([&] { return !event.seeks.empty() && event.frames.size() > before + 3; }));
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    ASSERT_EQ(event.seeks.size(), 1u);
    EXPECT_EQ(event.seeks[0], std::make_pair(6000u, 0));
    // Frames after the seek: the first is at or after the target, then onwards.
    size_t first = before;
    while (first < event.frames.size() && event.frames[first].ts < 6000) ++first;
    ASSERT_LE(first, before + 1);  // at most one frame was on its way when the seek came
    EXPECT_LT(event.frames[first].ts, 6100u);
  }
  // Past the end: the last millisecond is scheduled.
  EXPECT_EQ(player->seek(90000), duration - 1);
  ASSERT_TRUE(event.WaitFor([&] { return event.seeks.size() == 2; }));
  // The end comes once; a seek back plays again.
  ASSERT_TRUE(event.WaitFor([&] { return event.closes.size() == 1; }));
  player->seek(1000);
  ASSERT_TRUE(event.WaitFor([&] { return event.seeks.size() == 3 && !event.frames.empty() &&
                                         event.frames.back().ts >= 1000 && event.frames.back().ts < 5000; }));
  player->stop(true);
  player->set_event(nullptr);
  EXPECT_EQ(event.closes, std::vector<int>{1});
  player->Release();
}

// The sound goes on after the last picture: a seek past that picture skips every picture
// before its target, and the end of the stream, which the reader meets later, ends the seek
// with the last of them.
TEST_F(PlayerMedia, SeekPastTheLastPictureWhileTheSoundGoesOnShowsThatPicture) {
  const std::string path = dir_ + "/short_video.flv";
  const std::string cmd =
      "timeout 120 ffmpeg -v error -y -f lavfi -t 2 -i testsrc=size=320x240:rate=25 -f lavfi -t 4 -i "
      "sine=frequency=1000:sample_rate=44100 " +
      std::string(kH264Aac) + " '" + path + "'";
  ASSERT_EQ(cliptest::Run(cmd), 0) << cmd;
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  ASSERT_TRUE(player->start(path.c_str()));
  ASSERT_TRUE(event.WaitFor([&] { return event.frames.size() >= 5; }));
  const unsigned duration = player->duration();
  EXPECT_NEAR(duration, 4000, 100);
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    before = event.frames.size();
  }
  EXPECT_EQ(player->seek(3500), 3500u);
  ASSERT_TRUE(event.WaitFor([&] { return event.seeks.size() == 1; }, 20));
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    EXPECT_EQ(event.seeks[0], std::make_pair(3500u, 0));
    ASSERT_GT(event.frames.size(), before);
    EXPECT_GE(event.frames.back().ts, 1900u);  // the last picture, at 1960 ms
    EXPECT_LT(event.frames.back().ts, 2000u);
  }
  player->stop(true);
  player->set_event(nullptr);
  player->Release();
}

TEST_F(PlayerMedia, SpeedTwoPlaysInHalfTheTimeAtTheSamePitch) {
  const std::string path = MakeMedia(dir_, "fast.flv", 4, kH264Aac);
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  EXPECT_TRUE(player->set_speed(2.0f));
  ASSERT_TRUE(player->start(path.c_str()));
  ASSERT_TRUE(event.WaitFor([&] { return !event.closes.empty(); }));
  EXPECT_TRUE(speaker.WaitPlayedOut());
  player->stop(true);
  player->set_event(nullptr);
  ExpectTone(speaker.heard(), 2.0);
  // Every picture still comes, in order.
  ExpectSamePictures(event.frames, FrameMd5s(path));
  player->Release();
}

// Notes when each flash (a white picture after dark ones) is rendered, on the probe clock.
class FlashWatch : public PlayEvent {
 public:
  void OnRenderFrame(webrtc::VideoFrame* frame) override {
    const auto& b = frame->video_frame_buffer();
    if (!b) return;
    const uint8_t* y = b->data(webrtc::kYPlane);
    const bool white = y[(b->height() / 2) * b->stride(webrtc::kYPlane) + b->width() / 2] > 160;
    std::lock_guard<std::mutex> lock(mutex_);
    if (white && !white_) flashes_.push_back(webrtc::standin::ProbeClockMs());
    white_ = white;
  }
  void OnClose(int) override { closed_ = true; }
  void OnSeekDone(unsigned, int) override {}
  void OnStat(int, int) override {}
  void OnOpen(const char*) override {}
  bool closed() const { return closed_; }
  std::vector<int64_t> flashes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flashes_;
  }

 private:
  std::mutex mutex_;
  bool white_ = false;
  std::vector<int64_t> flashes_;
  std::atomic<bool> closed_{false};
};

// A long clip with a flash and a click each second, made by ffmpeg: the flashes are
// rendered within 40 ms of their clicks reaching the speaker, from the first second to
// the last (the pictures follow the sound instead of drifting away from it).
TEST_F(PlayerMedia, PicturesKeepToTheSoundOverALongClip) {
  constexpr int kSeconds = 30;
  const std::string path = dir_ + "/flashes.flv";
  const std::string cmd =
      "timeout 120 ffmpeg -v error -y -f lavfi -i color=c=black:s=320x240:r=25 "
      "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.01),0.9*sin(2*PI*1000*t),0)':s=44100\" -t " +
      std::to_string(kSeconds) +
      " -vf \"drawbox=c=white:t=fill:enable='lt(mod(t,1),0.08)'\" -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p "
      "-c:a aac '" + path + "'";
  ASSERT_EQ(cliptest::Run(cmd), 0) << cmd;
  DeviceSpeaker speaker;
  ASSERT_TRUE(speaker.ok());
  FlashWatch watch;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&watch);
  ASSERT_TRUE(player->start(path.c_str()));
  // Each click the speaker starts playing, as it starts.
  std::vector<int64_t> clicks;
  int64_t last = webrtc::standin::LastClickPlayedMs();
  for (int waited = 0; waited < (kSeconds + 30) * 1000 && !watch.closed(); waited += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t now = webrtc::standin::LastClickPlayedMs();
    if (now != last) clicks.push_back(now);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  player->stop(true);
  player->set_event(nullptr);
  player->Release();
  const std::vector<int64_t> flashes = watch.flashes();
  ASSERT_GE(flashes.size(), static_cast<size_t>(kSeconds - 2));
  ASSERT_GE(clicks.size(), static_cast<size_t>(kSeconds - 2));
  // Flash against the nearest click: + the picture late.
  std::vector<int64_t> offsets;
  for (int64_t f : flashes) {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (int64_t c : clicks)
      if (std::llabs(f - c) < std::llabs(best)) best = f - c;
    offsets.push_back(best);
  }
  std::string all;
  size_t outside = 0;
  for (int64_t o : offsets) {
    all += std::to_string(o) + " ";
    outside += std::llabs(o) > 40;
  }
  // A loaded machine may hold the video or the speaker thread back for a moment: a
  // second off here and there, the next one in step again. Drifting apart shows in
  // most of them.
  EXPECT_LE(outside, offsets.size() / 4) << "flash minus click (ms), second by second: " << all;
}

TEST_F(PlayerMedia, AWebmCutOffOverHttpEndsWithAReadErrorNotWithGarbage) {
  const std::string path = MakeMedia(dir_, "cut.webm", 3, "-c:v libvpx -pix_fmt yuv420p -b:v 400k -g 25 -c:a libopus");
  const std::string content = cliptest::ReadFile(path).empty() ? "" : [&] {
    const auto b = cliptest::ReadFile(path);
    return std::string(b.begin(), b.end());
  }();
  ASSERT_GT(content.size(), 10000u);
  // The whole size is announced, but no answer carries a byte beyond the half.
  const size_t cut = content.size() / 2;
  tovel_test::ScriptedHttp server([&](const std::string& request) {
    const size_t range = request.find("Range: bytes=");
    const size_t from = range == std::string::npos ? 0 : std::stoul(request.substr(range + 13));
    if (from >= cut) return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    const std::string length = "Content-Length: " + std::to_string(content.size() - from) + "\r\n\r\n";
    if (from == 0) return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 200 OK\r\n" + length + content.substr(0, cut)};
    return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 206 Partial Content\r\n" + length + content.substr(from, cut - from)};
  });
  tovel_rtc::HttpStream::SetCacheDir((dir_ + "/cache").c_str());
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  ASSERT_TRUE(player->start(server.url("/cut.webm").c_str()));
  ASSERT_TRUE(event.WaitFor([&] { return !event.closes.empty(); }));
  player->stop(true);
  player->set_event(nullptr);
  EXPECT_EQ(event.closes, std::vector<int>{-1});
  EXPECT_TRUE(player->paused());
  // What was shown came from the bytes that arrived.
  if (!event.frames.empty()) ExpectSamePictures(event.frames, FrameMd5s(path), false);
  player->Release();
}

TEST_F(PlayerMedia, PauseGivesSilenceAndKeepsTheRing) {
  const std::string path = MakeMedia(dir_, "pause.flv", 8, kH264Aac);
  DeviceSpeaker speaker;
  ASSERT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  ASSERT_TRUE(player->start(path.c_str()));
  auto loud = [&] {
    size_t n = 0;
    double hz = 0;
    playertest::Tone(speaker.heard(), &n, &hz);
    return n;
  };
  ASSERT_TRUE(event.WaitFor([&] { return loud() > 4800; }));  // 0.1 s of the tone
  EXPECT_GT(player->audioLevel(), -1);  // the meter starts with this first call
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(player->audioLevel(), 0);
  player->pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what the engine held plays out
  const int held = player->audio_jitter();
  const unsigned position = player->position();
  speaker.Clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto silence = speaker.heard();
  EXPECT_GT(silence.size(), 4800u);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(player->audio_jitter(), held);  // the ring keeps its content
  EXPECT_EQ(player->position(), position);
  speaker.Clear();
  player->resume();
  EXPECT_TRUE(event.WaitFor([&] { return loud() > 4800; }));
  EXPECT_GE(player->position(), position);
  player->stop(true);
  player->set_event(nullptr);
  player->Release();
}

// The WebM demuxer over a file, for reading a track's set-up and packets.
class WebmFile {
 public:
  explicit WebmFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) return;
    nestegg_io io{[](void* buffer, size_t length, void* user) {
                    FILE* f = static_cast<FILE*>(user);
                    const size_t n = std::fread(buffer, 1, length, f);
                    return n == length ? 1 : n == 0 && std::feof(f) ? 0 : -1;
                  },
                  [](int64_t offset, int whence, void* user) {
                    return fseeko(static_cast<FILE*>(user), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
                  },
                  [](void* user) { return static_cast<int64_t>(ftello(static_cast<FILE*>(user))); }, file_};
    if (nestegg_init(&demuxer_, io, nullptr, -1) != 0) demuxer_ = nullptr;
  }
  ~WebmFile() {
    if (demuxer_) nestegg_destroy(demuxer_);
    if (file_) std::fclose(file_);
  }
  nestegg* get() { return demuxer_; }

 private:
  FILE* file_;
  nestegg* demuxer_ = nullptr;
};

// A file's duration is a float in ticks of its time scale: ones that no count of
// nanoseconds holds are no duration (their conversion was undefined behaviour).
TEST_F(PlayerMedia, AWebmDurationBeyondNanosecondsIsNoDuration) {
  const std::string path = MakeMedia(dir_, "duration.webm", 1, "-vn -c:a libvorbis");
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Duration: element 0x4489, an 8-byte float.
  const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
  ASSERT_NE(at, std::string::npos);
  struct Case {
    const char* name;
    double ticks;
    bool has;
  } cases[] = {
      {"as written", -1, true},
      {"1e300", 1e300, false},
      {"infinite", std::numeric_limits<double>::infinity(), false},
      {"just past 64 bits", 18446744073709551616.0 / 1e6 * 2, false},
      {"not a number", std::nan(""), false},
      {"negative", -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patched = bytes;
    if (!c.has) {
      uint64_t bits;
      std::memcpy(&bits, &c.ticks, 8);
      for (int i = 0; i < 8; ++i) patched[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    }
    const std::string file = dir_ + "/patched.webm";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << patched;
    WebmFile webm(file);
    ASSERT_TRUE(webm.get());
    uint64_t ns = 12345;
    EXPECT_EQ(nestegg_duration(webm.get(), &ns), c.has ? 0 : -1);
    if (c.has) {
      EXPECT_NEAR(static_cast<double>(ns), 1e9, 1e8);
    }
  }
}

TEST_F(PlayerMedia, VorbisSetUpAndPacketsFromOutside) {
  using tovel_rtc::VorbisDecoder;
  const std::string path = MakeMedia(dir_, "vorbis.webm", 2, "-vn -c:a libvorbis -ac 2");
  WebmFile webm(path);
  ASSERT_TRUE(webm.get());
  ASSERT_EQ(nestegg_track_codec_id(webm.get(), 0), NESTEGG_CODEC_VORBIS);
  unsigned count = 0;
  ASSERT_EQ(nestegg_track_codec_data_count(webm.get(), 0, &count), 0);
  ASSERT_EQ(count, 3u);
  std::vector<VorbisDecoder::Header> h(3);
  for (unsigned i = 0; i < 3; ++i) {
    unsigned char* data = nullptr;
    ASSERT_EQ(nestegg_track_codec_data(webm.get(), 0, i, &data, &h[i].length), 0);
    h[i].data = data;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h[0].data), 7), "\x01vorbis");
  EXPECT_NE(nestegg_track_codec_data(webm.get(), 0, 3, nullptr, nullptr), 0);

  const uint8_t junk[] = {5, 'v', 'o', 'r', 'b', 'i', 's', 0xff, 0xff, 0xff, 0xff};
  struct Bad {
    const char* name;
    std::vector<VorbisDecoder::Header> headers;
  } bad[] = {
      {"none", {}},
      {"two", {h[0], h[1]}},
      {"out of order", {h[1], h[0], h[2]}},
      {"cut identification", {{h[0].data, 10}, h[1], h[2]}},
      {"junk setup", {h[0], h[1], {junk, sizeof(junk)}}},
      {"empty comment", {h[0], {h[1].data, 0}, h[2]}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    tovel_test::LogTap log;
    EXPECT_FALSE(VorbisDecoder::Create(b.headers));
    EXPECT_TRUE(log.Has("vorbis: "));
  }

  std::unique_ptr<VorbisDecoder> decoder = VorbisDecoder::Create(h);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->rate(), 44100);
  EXPECT_EQ(decoder->channels(), 2);
  std::vector<int16_t> pcm;
  int frames = 0, packets = 0;
  nestegg_packet* packet = nullptr;
  while (nestegg_read_packet(webm.get(), &packet) == 1) {
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(nestegg_packet_data(packet, 0, &data, &length), 0);
    if (++packets == 10) {
      // A damaged packet is refused; the stream goes on with the next.
      std::vector<uint8_t> damaged(data, data + length);
      damaged[0] |= 1;  // a header's type bit on an audio packet
      std::vector<int16_t> none;
      EXPECT_EQ(decoder->Decode(damaged.data(), damaged.size(), &none), -1);
      EXPECT_TRUE(none.empty());
    }
    const int n = decoder->Decode(data, length, &pcm);
    EXPECT_GE(n, 0);
    frames += std::max(n, 0);
    nestegg_free_packet(packet);
  }
  EXPECT_EQ(pcm.size(), static_cast<size_t>(frames) * 2);
  EXPECT_NEAR(frames, 2 * 44100, 2048);
  std::vector<int16_t> left(pcm.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) left[i] = pcm[2 * i];
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(left.data() + 4410, left.size() - 8820, 44100), 1000, 10);
}

TEST(Player, LifecycleEdges) {
  tovel_test::LogTap log;
  FlvPlayer* player = new FlvPlayer();
  EXPECT_EQ(player->audioParam(), nullptr);
  EXPECT_EQ(player->videoParam(), nullptr);
  EXPECT_FALSE(player->start("/tmp/clip.mkv"));
  EXPECT_TRUE(log.Has("Open /tmp/clip.mkv return 0")) << log.All();
  EXPECT_FALSE(player->start("/nonexistent/clip.flv"));
  EXPECT_TRUE(log.Has("file not exist /nonexistent/clip.flv")) << log.All();
  EXPECT_FALSE(player->start(nullptr));
  int lo = -1, hi = -1;
  EXPECT_TRUE(player->volume_range(&lo, &hi));
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 10);
  EXPECT_FALSE(player->set_volume(0.5f));  // no playing stream yet
  EXPECT_EQ(player->volume(), 1.0f);
  player->set_id("p1");
  player->set_id(nullptr);
  EXPECT_STREQ(player->id(), "p1");
  player->set_speed(2.0f);
  player->set_jitter(900);
  // rtmp is not a local file: the start goes ahead (to nobody listening).
  EXPECT_TRUE(player->start("rtmp://127.0.0.1:1/live/none"));
  EXPECT_TRUE(player->stop(true));
  EXPECT_EQ(player->speed(), 1.0f);
  EXPECT_EQ(player->jitter(), 900);
  EXPECT_EQ(player->videoParam(), nullptr);
  EXPECT_FALSE(player->started());
  EXPECT_TRUE(player->stop(true));  // again: nothing to do
  EXPECT_EQ(player->Release(), 0);
}

TEST(Player, SeekAndJitterRules) {
  FlvPlayer* player = new FlvPlayer();
  tovel_test::LogTap log;
  // Read limit: the larger of max_cts_ + 200 and 4/5 of the jitter target.
  EXPECT_FALSE(player->IsJitterFull());
  EXPECT_TRUE(player->set_max_cts(0));  // nothing to clear: no log
  EXPECT_FALSE(log.Has("set max_cts_"));
  EXPECT_TRUE(player->set_max_cts(800));
  EXPECT_FALSE(player->set_max_cts(500));  // not larger
  EXPECT_EQ(player->max_cts(), 800);
  EXPECT_TRUE(player->set_max_cts(5000));
  EXPECT_EQ(player->max_cts(), 1200);  // capped at the jitter target
  EXPECT_TRUE(player->set_max_cts(0));
  EXPECT_EQ(player->max_cts(), 0);
  // Two seeks before the reader runs: the second replaces the first.
  EXPECT_EQ(player->seek(3000), 3000u);
  EXPECT_EQ(player->seek(4000), 4000u);
  EXPECT_TRUE(log.Has("schedule new seek 4000 old is 3000")) << log.All();
  EXPECT_EQ(player->seek_state(), FlvPlayer::kSeekScheduled);
  EXPECT_EQ(player->position(), 0u);  // no sound stream: the video position
  player->Release();
}

TEST(Player, StartSeekStopReleaseStress) {
  const std::string dir = cliptest::MakeTempDir("player_stress");
  const std::string path = MakeMedia(dir, "s.flv", 3, kH264Aac);
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  for (int i = 0; i < 12; ++i) {
    RecordingEvent event;
    FlvPlayer* player = new FlvPlayer();
    player->set_event(&event);
    ASSERT_TRUE(player->start(path.c_str()));
    if (i % 3 == 0) event.WaitFor([&] { return !event.frames.empty(); }, 20);
    player->seek(static_cast<unsigned>(i * 250));
    if (i % 2) player->start(path.c_str());  // a second start replaces the first
    player->set_event(nullptr);
    player->stop(i % 4 != 1);  // some threads are left to end by themselves
    player->Release();
  }
  cliptest::FinishDir(dir);
}

}  // namespace
