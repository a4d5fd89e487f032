// FLV files that other writers get subtly wrong, played through the player:
// header flags that leave a stream out, a recording cut off by a killed
// process, and H.264 of the higher profiles and with large parameter sets,
// all made by ffmpeg and compared with ffmpeg's own decoding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "clipsave/ClipSaver.h"
#include "clipsave/test_util.h"
#include "rtc/player/player_test_util.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/record/record_path.h"

using playertest::DeviceSpeaker;
using playertest::RecordingEvent;
using tovel_rtc::FlvPlayer;

namespace {

// ffmpeg's decoded pictures (after `filter`) as MD5s, in order.
std::vector<std::string> FfmpegMd5s(const std::string& path, const std::string& filter) {
  std::string out;
  cliptest::Run("ffmpeg -v error -i '" + path + "' -an " + filter + " -f framemd5 -", &out);
  std::vector<std::string> md5s;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string md5 = line.substr(line.rfind(',') + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

struct Played {
  std::vector<playertest::Rendered> frames;
  std::vector<int> closes;
  unsigned duration = 0;
  std::vector<int16_t> heard;
};

Played PlayToEnd(const std::string& url) {
  DeviceSpeaker speaker;
  EXPECT_TRUE(speaker.ok());
  RecordingEvent event;
  FlvPlayer* player = new FlvPlayer();
  player->set_event(&event);
  EXPECT_TRUE(player->start(url.c_str()));
  EXPECT_TRUE(event.WaitFor([&] { return !event.closes.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Played p;
  p.duration = player->duration();
  player->stop(true);
  player->set_event(nullptr);
  p.frames = event.frames;
  p.closes = event.closes;
  p.heard = speaker.heard();
  EXPECT_EQ(player->Release(), 0);
  return p;
}

// Every rendered picture is one of ffmpeg's, in order, the first one first, and most came.
void ExpectPictures(const std::vector<playertest::Rendered>& got, const std::vector<std::string>& want,
                    const std::function<std::string(const playertest::Rendered&)>& key) {
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(got.empty()) << "no picture";
  EXPECT_EQ(key(got.front()), want.front());
  size_t at = 0;
  for (const auto& frame : got) {
    while (at < want.size() && want[at] != key(frame)) ++at;
    ASSERT_LT(at, want.size()) << "picture at " << frame.ts << " is none of ffmpeg's (or out of order)";
    ++at;
  }
  EXPECT_GE(got.size() * 2, want.size());
}

std::string FullMd5(const playertest::Rendered& r) { return r.md5; }
std::string LumaMd5(const playertest::Rendered& r) { return r.luma_md5; }

class PlayerFlv : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("player_flv"); }
  void TearDown() override { cliptest::FinishDir(dir_); }

  std::string Make(const std::string& name, const std::string& video) {
    const std::string path = dir_ + "/" + name;
    const std::string cmd = "timeout 120 ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                            "sine=frequency=1000:sample_rate=44100 -t 3 " + video +
                            " -g 25 -bf 0 -c:a aac -ac 2 '" + path + "'";
    EXPECT_EQ(cliptest::Run(cmd), 0) << cmd;
    return path;
  }
  std::string dir_;
};

// A custom quantisation matrix of strongly alternating steps: x264 writes it into the
// picture parameter set, which grows past 300 bytes.
std::string AlternatingMatrix(int size) {
  std::string list;
  for (int i = 0; i < size; ++i) list += (i ? "," : "") + std::to_string(i % 2 ? 1 : 129);
  return list;
}

TEST_F(PlayerFlv, ParameterSetsOfEveryProfileAndAnyLegalSize) {
  const std::string m4 = AlternatingMatrix(16), m8 = AlternatingMatrix(64);
  struct Case {
    const char* name;
    std::string video;
    bool exact;  // 4:2:0 pictures compare whole; others by their luma, which converts unchanged
    int minSets;  // bytes of both parameter sets with their start codes, at least
  } cases[] = {
      {"big_pps.flv", "-c:v libx264 -pix_fmt yuv420p -x264-params cqm4i=" + m4 + ":cqm4p=" + m4 + ":cqm8i=" + m8 +
                          ":cqm8p=" + m8, true, 300},
      {"high444.flv", "-c:v libx264 -profile:v high444 -pix_fmt yuv444p", false, 20},
      {"high422.flv", "-c:v libx264 -profile:v high422 -pix_fmt yuv422p", false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.video);
    cliptest::KeepArtifact(path);
    // What the reader says of the file, before any decoding.
    ClipSaver reader;
    ASSERT_TRUE(reader.Open(path.c_str(), FLVIO::ModeUpdate));
    FlvTag tag;
    while (reader.ReadTag(tag) && !reader.hasSeqVideo()) {
      int offset = 0;
      reader.ParseTag(tag, offset, 1, nullptr);
    }
    ASSERT_TRUE(reader.hasSeqVideo());
    EXPECT_EQ(reader.Width(), 320);
    EXPECT_EQ(reader.Height(), 240);
    EXPECT_GT(reader.MakeSeqNal(nullptr, 0), c.minSets);

    const Played p = PlayToEnd(path);
    EXPECT_EQ(p.closes, std::vector<int>{1});
    for (const auto& f : p.frames) {
      ASSERT_EQ(f.width, 320);
      ASSERT_EQ(f.height, 240);
    }
    if (c.exact)
      ExpectPictures(p.frames, FfmpegMd5s(path, "-pix_fmt yuv420p"), FullMd5);
    else
      ExpectPictures(p.frames, FfmpegMd5s(path, "-vf extractplanes=y"), LumaMd5);
  }
}

// A capture's FLV, with and without sound, made through the device object as the
// program makes it, plays through the program's own player: the header announces what
// the file holds, and every picture shown is ffmpeg's.
TEST_F(PlayerFlv, ACaptureFlvPlaysInTheProgramsOwnPlayer) {
  tovel_rtc::SetRecordFolders({dir_});
  for (int mode : {tovel_rtc::ACM_MIC, tovel_rtc::ACM_NONE}) {
    SCOPED_TRACE(mode);
    const std::string path = dir_ + "/capture" + std::to_string(mode) + ".flv";
    {
      webrtc::standin::ResetDevices();
      tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
      device->SetDefaultVideoDevice("Standin Camera A");
      ASSERT_TRUE(device->InitDevices());
      const int id = device->StartCapture(path.c_str(), mode, 15, 320, 240, 300000, 32000);
      ASSERT_GE(id, 2);
      tovel_rtc::CaptureStat stat{};
      for (int waited = 0; waited < 20000 && !(device->GetCaptureStat(id, &stat) && stat.encoded >= 30); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_GE(stat.encoded, 30);
      EXPECT_TRUE(device->StopCapture(id));
      device->Shutdown();
    }
    cliptest::KeepArtifact(path);
    const cliptest::Bytes bytes = cliptest::ReadFile(path);
    ASSERT_GT(bytes.size(), 13u);
    EXPECT_EQ(bytes[4], mode == tovel_rtc::ACM_NONE ? 0x01 : 0x05);
    const auto want = FfmpegMd5s(path, "-pix_fmt yuv420p");
    ASSERT_GT(want.size(), 20u);
    const Played p = PlayToEnd(path);
    EXPECT_EQ(p.closes, std::vector<int>{1});
    ASSERT_FALSE(p.frames.empty()) << "the player showed no picture";
    EXPECT_EQ(p.frames.front().width, 320);
    EXPECT_EQ(p.frames.front().height, 240);
    ExpectPictures(p.frames, want, FullMd5);
  }
  tovel_rtc::SetRecordFolders({});
}

TEST_F(PlayerFlv, StreamsTheHeaderDoesNotAnnounceStillPlay) {
  const std::string source = Make("clip.flv", "-c:v libx264 -pix_fmt yuv420p");
  const auto want = FfmpegMd5s(source, "-pix_fmt yuv420p");
  // Audio alone, nothing, video alone: the header's stream flags.
  for (uint8_t flags : {0x04, 0x00, 0x01}) {
    SCOPED_TRACE(static_cast<int>(flags));
    cliptest::Bytes bytes = cliptest::ReadFile(source);
    ASSERT_GT(bytes.size(), 13u);
    bytes[4] = flags;
    const std::string path = dir_ + "/flags" + std::to_string(flags) + ".flv";
    cliptest::WriteFile(path, bytes);
    const Played p = PlayToEnd(path);
    ExpectPictures(p.frames, want, FullMd5);
    size_t loud = 0;
    double hz = 0;
    playertest::Tone(p.heard, &loud, &hz);
    EXPECT_NEAR(loud / static_cast<double>(webrtc::standin::kSampleRate), 3.0, 0.45);
  }
}

TEST_F(PlayerFlv, ARecordingCutOffByAKillPlaysWithTheDurationItHolds) {
  const auto frames = cliptest::SmallStreams().Interleaved(0);
  ASSERT_FALSE(frames.empty());
  const std::string path = dir_ + "/killed.flv";
  ASSERT_TRUE(cliptest::InKilledChild([&] {
    // The writer a capture uses, killed while open: the metadata still says 0.
    ClipSaver w(true);
    w.SetAudio(10, 16000, 1, 2);
    w.Open(path.c_str());
    w.SetVideo(7, 320, 240, 25);
    for (const auto& f : frames) {
      cliptest::Bytes d = f.data;
      if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
    }
  }));
  cliptest::KeepArtifact(path);
  const auto packets = cliptest::ProbePackets(path);
  ASSERT_GT(packets.size(), 50u);
  double last = 0;
  for (const auto& packet : packets) last = std::max(last, std::atof(packet.at("pts_time").c_str()));
  ASSERT_GT(last, 2.0);

  const Played p = PlayToEnd(path);
  EXPECT_NEAR(p.duration, last * 1000, 100);
  EXPECT_EQ(p.closes, std::vector<int>{1});
  EXPECT_GT(p.frames.size(), 25u);
}

// A capture killed after its first picture came late (the screen's first picture can follow
// the first sound by seconds on a loaded machine): the header written while it ran announces
// the picture, and the player finds the late picture in a file whose header leaves it out.
TEST_F(PlayerFlv, ACaptureKilledAfterALateFirstPictureShowsItsPictures) {
  const auto& streams = cliptest::SmallStreams();
  ASSERT_FALSE(streams.video.empty());
  constexpr unsigned kPictureLate = 3000;  // beyond what a stream from the network is searched
  std::vector<cliptest::Frame> frames;
  for (unsigned copy : {0u, 4096u})
    for (cliptest::Frame f : streams.audio) f.ts += copy, frames.push_back(f);
  for (cliptest::Frame f : streams.video) f.ts += kPictureLate, frames.push_back(f);
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  const std::string path = dir_ + "/late_picture.flv";
  ASSERT_TRUE(cliptest::InKilledChild([&] {
    // As the screen capture does: sound set up before Open, the picture once the first arrives.
    ClipSaver w(true);
    w.SetAudio(10, 16000, 1, 2);
    w.Open(path.c_str());
    bool videoSet = false;
    for (const auto& f : frames) {
      cliptest::Bytes d = f.data;
      if (f.video && !videoSet) videoSet = w.SetVideo(7, 320, 240, 25) == 0;
      if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
    }
  }));
  cliptest::KeepArtifact(path);
  cliptest::Bytes bytes = cliptest::ReadFile(path);
  ASSERT_GT(bytes.size(), 13u);
  EXPECT_EQ(bytes[4], 0x05) << "the header announces the picture set up while recording";
  const auto want = FfmpegMd5s(path, "-pix_fmt yuv420p");
  ASSERT_GT(want.size(), 50u);
  // As written, and as an earlier writer left it: sound alone announced.
  for (uint8_t flags : {bytes[4], uint8_t{0x04}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    bytes[4] = flags;
    const std::string copy = dir_ + "/late_picture_flags" + std::to_string(flags) + ".flv";
    cliptest::WriteFile(copy, bytes);
    const Played p = PlayToEnd(copy);
    EXPECT_EQ(p.closes, std::vector<int>{1});
    ExpectPictures(p.frames, want, FullMd5);
  }
}

}  // namespace
