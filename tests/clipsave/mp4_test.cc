// Mp4Writer and Mp4Reader: files ffprobe reads with the frames and times written, the
// reader on files of ffmpeg and of the writer, seeking, and Opus.
#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "clipsave/Mp4Reader.h"
#include "clipsave/Mp4Writer.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

struct Collect : IReader {
  struct Sample {
    Bytes data;
    unsigned dts, pts;
    bool sync;
  };
  std::vector<Sample> video, audio;
  void OnAudio(const uint8_t* data, int len, unsigned ts) override {
    audio.push_back({Bytes(data, data + len), ts, ts, true});
  }
  void OnVideo(const uint8_t* data, int len, unsigned dts, unsigned pts, bool sync) override {
    video.push_back({Bytes(data, data + len), dts, pts, sync});
  }
};

void WriteMp4(Mp4Writer& w, const std::string& path, size_t firstVideo = 0, bool setVideo = true) {
  const auto& s = cliptest::SmallStreams();
  w.SetAudio(10, 16000, 1, 2);
  if (setVideo) w.SetVideo(7, s.width, s.height, s.fps);
  ASSERT_TRUE(w.Open(path.c_str()));
  for (const auto& f : s.Interleaved(1000)) {
    Bytes d = f.data;
    if (f.video) {
      if (f.ts - 1000 < firstVideo * 40) continue;
      EXPECT_EQ(w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0), 0);
    } else {
      EXPECT_EQ(w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts), 0);
    }
  }
  ASSERT_TRUE(w.Close());
}

// The types of a file's top-level boxes, in order.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
  Bytes b = cliptest::ReadFile(path);
  std::vector<std::string> types;
  size_t pos = 0;
  while (pos + 8 <= b.size()) {
    uint64_t size = static_cast<uint64_t>(b[pos]) << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    types.emplace_back(b.begin() + static_cast<long>(pos) + 4, b.begin() + static_cast<long>(pos) + 8);
    if (size < 8) break;
    pos += size;
  }
  return types;
}

size_t ReadAll(Mp4Reader& r) {
  size_t n = 0;
  while (r.ReadFrame() > 0) ++n;
  return n;
}

}  // namespace

TEST(Mp4, WriterFilesAreReadByFfprobeAndByTheReader) {
  std::string dir = cliptest::MakeTempDir("mp4");
  std::string path = dir + "/rec.mp4";
  const auto& s = cliptest::SmallStreams();
  Mp4Writer w;
  WriteMp4(w, path);
  cliptest::KeepArtifact(path);

  auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  for (auto& st : streams) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["codec_name"], "h264");
      EXPECT_EQ(st["width"], "320");
      EXPECT_EQ(st["nb_frames"], std::to_string(s.video.size()));
      EXPECT_NEAR(std::stod(st["duration"]), s.video.size() * 0.040, 0.001);
    } else {
      EXPECT_EQ(st["codec_name"], "aac");
      EXPECT_EQ(st["sample_rate"], "16000");
      EXPECT_EQ(st["channels"], "1");
      EXPECT_EQ(st["nb_frames"], std::to_string(s.audio.size()));
    }
  }
  std::vector<double> videoPts;
  std::set<double> keys;
  for (auto& p : cliptest::ProbePackets(path)) {
    if (p["codec_type"] != "video") continue;
    videoPts.push_back(std::stod(p["pts_time"]));
    if (p["flags"].find('K') != std::string::npos) keys.insert(std::stod(p["pts_time"]));
  }
  ASSERT_EQ(videoPts.size(), s.video.size());
  for (size_t i = 0; i < videoPts.size(); ++i) EXPECT_NEAR(videoPts[i], i * 0.040, 0.0005) << i;
  EXPECT_EQ(keys, (std::set<double>{0, 1, 2, 3}));
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
  // A finished file has the usual layout: one movie box, at the end, and no fragments.
  auto boxes = TopLevelBoxes(path);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1) << ::testing::PrintToString(boxes);
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  Bytes bytes = cliptest::ReadFile(path);
  size_t moov = bytes.size();  // the last box
  while (moov > 8 && !(bytes[moov - 4] == 'm' && bytes[moov - 3] == 'o' && bytes[moov - 2] == 'o' && bytes[moov - 1] == 'v'))
    --moov;
  moov -= 8;
  auto mvex = std::search(bytes.begin() + static_cast<long>(moov), bytes.end(), std::begin("mvex"), std::end("mvex") - 1);
  EXPECT_EQ(mvex, bytes.end());
  // The audio sample entry carries the real rate (16.16 fixed point).
  auto mp4a = std::search(bytes.begin() + static_cast<long>(moov), bytes.end(), std::begin("mp4a"), std::end("mp4a") - 1);
  ASSERT_NE(mp4a, bytes.end());
  EXPECT_EQ((mp4a[28] << 8 | mp4a[29]), 16000);

  // The reader takes the writer's AAC track (MPEG-2 AAC LC object type) as AAC.
  Collect c;
  Mp4Reader r(&c);
  ASSERT_TRUE(r.Open(path.c_str()));
  EXPECT_TRUE(r.hasVideo());
  ASSERT_TRUE(r.hasAudio());
  EXPECT_EQ(r.audioCodec, 10);
  EXPECT_EQ(r.videoCodec, 7);
  EXPECT_EQ(r.videoWidth, 320);
  EXPECT_EQ(r.videoHeight, 240);
  EXPECT_EQ(r.audioChannels, 1);
  EXPECT_EQ(r.audioSampleRate, 16000);  // the configuration's rate, not the track's time scale
  int cfgLength = 0;
  const char* cfg = r.getAacCfg(cfgLength);
  ASSERT_EQ(cfgLength, 2);
  EXPECT_EQ(static_cast<uint8_t>(cfg[0]), 0x14);
  EXPECT_EQ(static_cast<uint8_t>(cfg[1]), 0x08);
  ASSERT_EQ(c.audio.size(), 1u);  // the configuration, at open
  ASSERT_EQ(c.video.size(), 1u);  // SPS and PPS with start codes, at open
  EXPECT_EQ(c.video[0].data[4] & 0x1F, 7);
  EXPECT_TRUE(c.video[0].sync);
  while (r.ReadFrame() > 0) {
  }
  EXPECT_EQ(c.video.size(), s.video.size() + 1);
  EXPECT_EQ(c.audio.size(), s.audio.size() + 1);
  for (size_t i = 1; i < c.video.size(); ++i) {
    EXPECT_EQ(c.video[i].dts, (i - 1) * 40);
    EXPECT_EQ(Bytes(c.video[i].data.begin(), c.video[i].data.begin() + 4), (Bytes{0, 0, 0, 1}));
  }
  // Raw AAC in the samples: 7 bytes shorter than the ADTS frames given.
  EXPECT_EQ(c.audio[1].data.size() + 7, s.audio[0].data.size());

  // Seeking: back to the key frame with the audio at the time, or on to the next key frame.
  EXPECT_EQ(r.Seek(2500, false), 2500u);
  EXPECT_EQ(r.getVideoTsp(), 2000u);
  EXPECT_GE(r.getAudioTsp(), 2500u - 64);
  EXPECT_EQ(r.Seek(2500, true), 3000u);
  EXPECT_EQ(r.getVideoTsp(), 3000u);
  EXPECT_EQ(r.Seek(600000, false), static_cast<unsigned>(-1));
  uint8_t small[4];
  EXPECT_EQ(r.MakeSeqNal(small, 4), 0);
  EXPECT_GT(r.MakeSeqNal(nullptr, 0), 8);
  cliptest::FinishDir(dir);
}

TEST(Mp4, WriterStartsAtTheFirstKeyFrameAndForgetsCodecsOnClose) {
  std::string dir = cliptest::MakeTempDir("mp4");
  const auto& s = cliptest::SmallStreams();
  Mp4Writer w;
  std::string first = dir + "/late.mp4";
  WriteMp4(w, first, 5, false);  // starts with inter frames, no SetVideo
  cliptest::KeepArtifact(first);
  auto streams = cliptest::ProbeStreams(first);
  for (auto& st : streams)
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["nb_frames"], std::to_string(s.video.size() - 25));
      EXPECT_EQ(st["width"], "320");  // from the SPS
      EXPECT_EQ(st["height"], "240");
    }

  // Second recording with the same object: audio needs SetAudio again.
  std::string second = dir + "/second.mp4";
  ASSERT_TRUE(w.Open(second.c_str()));
  for (const auto& f : s.Interleaved(1000)) {
    Bytes d = f.data;
    if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
    else EXPECT_EQ(w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts), 0);
  }
  ASSERT_TRUE(w.Close());
  cliptest::KeepArtifact(second);
  streams = cliptest::ProbeStreams(second);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_type"], "video");
  uint8_t b[8] = {};
  EXPECT_EQ(w.WriteVideo(b, 8, 0, true, 0), -1);  // closed
  EXPECT_EQ(w.WriteAudio(b, 8, 0), -1);
  EXPECT_FALSE(w.Open((dir + "/no/such/dir.mp4").c_str()));
  cliptest::FinishDir(dir);
}

TEST(Mp4, ReaderOnFfmpegFilesWithBFramesAndOpus) {
  std::string dir = cliptest::MakeTempDir("mp4");
  std::string avc = dir + "/ffmpeg.mp4", opus = dir + "/opus.mp4", mp4v = dir + "/mp4v.mp4";
  ASSERT_EQ(cliptest::Run("timeout 120 ffmpeg -v error -nostdin -y -t 4 -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -f "
                          "lavfi -i sine=frequency=440:sample_rate=44100 -c:v libx264 -preset ultrafast -tune zerolatency "
                          "-bf 2 -x264-params bframes=2:b-adapt=0 -g 50 -pix_fmt yuv420p -c:a aac -ac 2 '" + avc + "'"),
            0);
  ASSERT_EQ(cliptest::Run("timeout 120 ffmpeg -v error -nostdin -y -t 2 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                          "-c:a libopus -ac 2 '" + opus + "'"),
            0);
  ASSERT_EQ(cliptest::Run("timeout 120 ffmpeg -v error -nostdin -y -t 1 -f lavfi -i testsrc=size=160x120:rate=10 "
                          "-c:v mpeg4 '" + mp4v + "'"),
            0);
  size_t probeVideo = 0, probeAudio = 0, probeKeys = 0;
  // ffprobe's times (ms, edit lists applied: audio priming and the B-frame delay come
  // off), in file order per stream; negative ones are shown from 0.
  std::vector<std::pair<long, long>> probeVideoTimes;  // dts, pts
  std::vector<long> probeAudioTimes;
  auto ms = [](const std::string& t) { return std::lround(std::stod(t) * 1000); };
  for (auto& p : cliptest::ProbePackets(avc)) {
    if (p["codec_type"] == "video") {
      ++probeVideo;
      if (p["flags"].find('K') != std::string::npos) ++probeKeys;
      probeVideoTimes.push_back({ms(p["dts_time"]), ms(p["pts_time"])});
    } else {
      ++probeAudio;
      probeAudioTimes.push_back(ms(p["pts_time"]));
    }
  }
  Collect c;
  Mp4Reader r(&c);
  ASSERT_TRUE(r.Open(avc.c_str()));
  EXPECT_EQ(r.audioCodec, 10);
  EXPECT_EQ(r.audioChannels, 2);
  EXPECT_EQ(r.audioSampleRate, 44100);
  while (r.ReadFrame() > 0) {
  }
  EXPECT_EQ(c.video.size(), probeVideo + 1);
  EXPECT_EQ(c.audio.size(), probeAudio + 1);
  size_t keys = 0, reordered = 0;
  for (size_t i = 2; i < c.video.size(); ++i) {
    EXPECT_GE(c.video[i].dts, c.video[i - 1].dts);
    if (c.video[i - 1].dts > 0) {
      EXPECT_GT(c.video[i].dts, c.video[i - 1].dts);
    }
    if (c.video[i].pts < c.video[i - 1].pts) ++reordered;
  }
  // The file's edit lists are honoured: every time is the one ffprobe shows.
  ASSERT_EQ(probeVideoTimes.size() + 1, c.video.size());
  for (size_t i = 0; i < probeVideoTimes.size(); ++i) {
    EXPECT_NEAR(c.video[i + 1].dts, std::max(0L, probeVideoTimes[i].first), 1) << i;
    EXPECT_NEAR(c.video[i + 1].pts, std::max(0L, probeVideoTimes[i].second), 1) << i;
  }
  ASSERT_EQ(probeAudioTimes.size() + 1, c.audio.size());
  for (size_t i = 0; i < probeAudioTimes.size(); ++i)
    EXPECT_NEAR(c.audio[i + 1].dts, std::max(0L, probeAudioTimes[i]), 1) << i;
  long keyDts = 0;  // the decode time of the key frame shown at 2 s
  for (auto& [dts, pts] : probeVideoTimes)
    if (pts == 2000) keyDts = dts;
  ASSERT_LT(keyDts, 2000);
  for (size_t i = 1; i < c.video.size(); ++i) keys += c.video[i].sync;
  EXPECT_EQ(keys, probeKeys);
  EXPECT_GT(reordered, 0u);  // B-frames: presentation order differs from decode order
  EXPECT_EQ(r.Seek(3000, false), 3000u);
  EXPECT_EQ(r.getVideoTsp(), static_cast<unsigned>(keyDts));  // key frames every 2 s
  // On to the next key frame: the first video sample read is that key frame.
  EXPECT_EQ(r.Seek(1000, true), static_cast<unsigned>(keyDts));
  EXPECT_EQ(r.getVideoTsp(), static_cast<unsigned>(keyDts));
  size_t before = c.video.size();
  for (int i = 0; i < 10 && c.video.size() == before; ++i) r.ReadFrame();
  ASSERT_GT(c.video.size(), before);
  EXPECT_TRUE(c.video[before].sync);
  EXPECT_EQ(c.video[before].dts, static_cast<unsigned>(keyDts));
  EXPECT_EQ(c.video[before].pts, 2000u);

  // Opus: read from ffmpeg's file, written again by Mp4Writer, read by ffprobe.
  Collect oc;
  Mp4Reader orr(&oc);
  ASSERT_TRUE(orr.Open(opus.c_str()));
  EXPECT_FALSE(orr.hasVideo());
  EXPECT_EQ(orr.audioCodec, 13);
  EXPECT_EQ(orr.audioChannels, 2);
  while (orr.ReadFrame() > 0) {
  }
  ASSERT_GT(oc.audio.size(), 50u);
  std::string rewritten = dir + "/opus-rewritten.mp4";
  Mp4Writer w;
  w.SetAudio(13, 48000, 2, 0);
  ASSERT_TRUE(w.Open(rewritten.c_str()));
  unsigned ts = 1000;
  for (auto& a : oc.audio) {
    w.WriteAudio(a.data.data(), static_cast<int>(a.data.size()), ts);
    ts += 20;
  }
  w.Close();
  cliptest::KeepArtifact(rewritten);
  auto streams = cliptest::ProbeStreams(rewritten);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "opus");
  EXPECT_EQ(streams[0]["channels"], "2");
  EXPECT_EQ(streams[0]["nb_frames"], std::to_string(oc.audio.size()));
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(rewritten, &errors)) << errors;
  Collect back;
  Mp4Reader br(&back);
  ASSERT_TRUE(br.Open(rewritten.c_str()));
  EXPECT_EQ(br.audioCodec, 13);

  // No "avc1" video and no audio: nothing to read.
  cliptest::LogCapture log;
  Mp4Reader none(nullptr);
  EXPECT_FALSE(none.Open(mp4v.c_str()));
  EXPECT_FALSE(none.Open((dir + "/missing.mp4").c_str()));
  EXPECT_TRUE(log.Contains("unable to open file " + dir + "/missing.mp4"));
  cliptest::FinishDir(dir);
}

TEST(Mp4, KilledRecordingPlaysUpToItsLastFragment) {
  std::string dir = cliptest::MakeTempDir("mp4kill");
  std::string path = dir + "/killed.mp4";
  const auto frames = cliptest::SmallStreams().Interleaved(1000);
  size_t half = frames.size() / 2;
  ASSERT_TRUE(cliptest::InKilledChild([&] {
    Mp4Writer w;
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    w.Open(path.c_str());
    for (size_t i = 0; i < half; ++i) {
      Bytes d = frames[i].data;
      if (frames[i].video) w.WriteVideo(d.data(), static_cast<int>(d.size()), frames[i].ts, frames[i].key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), frames[i].ts);
    }
  }));
  cliptest::KeepArtifact(path);

  // A fragment starts at each key frame (every second): all but the open one are there.
  size_t firstSecond = 0;
  for (size_t i = 0; i < half; ++i) firstSecond += frames[i].ts < 2000;
  auto packets = cliptest::ProbePackets(path);
  EXPECT_GE(packets.size(), firstSecond - 2);
  EXPECT_LE(packets.size(), half);
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
  EXPECT_EQ(cliptest::ProbeStreams(path).size(), 2u);
  Collect c;
  Mp4Reader r(&c);
  ASSERT_TRUE(r.Open(path.c_str()));
  EXPECT_EQ(ReadAll(r), packets.size());
  EXPECT_EQ(c.video.size() + c.audio.size(), packets.size() + 2);
  size_t video = 0;
  for (auto& p : packets) video += p["codec_type"] == "video";
  ASSERT_EQ(c.video.size(), video + 1);
  for (size_t i = 1; i < c.video.size(); ++i) EXPECT_EQ(c.video[i].dts, (i - 1) * 40) << i;
  EXPECT_TRUE(c.video[1].sync);
  EXPECT_EQ(r.Seek(500, false), 500u);
  cliptest::FinishDir(dir);
}

// A recording killed after both its streams began keeps both: the first fragment waits for
// the sound set up before Open or before that fragment ends (the screen capture sets it up
// before Open, whichever stream comes first).
TEST(Mp4, KilledRecordingKeepsEveryTrackItHadBegun) {
  const auto& streams = cliptest::SmallStreams();
  ASSERT_FALSE(streams.video.empty());
  struct Case {
    const char* what;
    bool soundBeforeOpen;
    unsigned soundStart, pictureStart;
  } cases[] = {
      {"sound set up after Open, the picture 3 s later", false, 0, 3000},
      {"sound announced before Open, 1.5 s after the picture", true, 1500, 0},
  };
  std::string dir = cliptest::MakeTempDir("mp4killtracks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cliptest::Frame> frames;
    for (cliptest::Frame f : streams.audio) f.ts += c.soundStart, frames.push_back(f);
    for (cliptest::Frame f : streams.video) f.ts += c.pictureStart, frames.push_back(f);
    std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    std::string path = dir + "/killed.mp4";
    std::filesystem::remove(path);
    ASSERT_TRUE(cliptest::InKilledChild([&] {
      Mp4Writer w;
      if (c.soundBeforeOpen) w.SetAudio(10, 16000, 1, 2);
      w.Open(path.c_str());
      // Each stream is set up when its first frame is there, as the screen capture does.
      bool sound = false, picture = false;
      for (const auto& f : frames) {
        Bytes d = f.data;
        if (f.video) {
          if (!picture) picture = w.SetVideo(7, 320, 240, 25) == 0;
          w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
        } else {
          if (!sound) sound = w.SetAudio(10, 16000, 1, 2) == 0;
          w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
        }
      }
    }));
    cliptest::KeepArtifact(path);
    std::set<std::string> kinds;
    for (auto& stream : cliptest::ProbeStreams(path)) kinds.insert(stream["codec_type"]);
    EXPECT_EQ(kinds, (std::set<std::string>{"audio", "video"}));
    size_t video = 0;
    for (auto& p : cliptest::ProbePackets(path)) video += p["codec_type"] == "video";
    EXPECT_GT(video, 25u) << "the pictures of the fragments that were closed";
  }
  cliptest::FinishDir(dir);
}

TEST(Mp4, EditListsKeepTheDistanceBetweenTracks) {
  std::string dir = cliptest::MakeTempDir("mp4edit");
  const auto& s = cliptest::SmallStreams();
  // Video 6 s after the audio, then audio 500 ms after the video.
  struct {
    const char* name;
    unsigned videoFrom, audioFrom;
  } cases[] = {{"video-late.mp4", 7000, 1000}, {"audio-late.mp4", 1000, 1500}};
  for (auto& k : cases) {
    std::string path = dir + "/" + k.name;
    Mp4Writer w;
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(w.Open(path.c_str()));
    std::vector<cliptest::Frame> frames;
    for (auto f : s.video) frames.push_back((f.ts += k.videoFrom, f));
    for (auto f : s.audio) frames.push_back((f.ts += k.audioFrom, f));
    std::stable_sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.ts < b.ts; });
    for (auto& f : frames) {
      Bytes d = f.data;
      if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
    }
    ASSERT_TRUE(w.Close());
    cliptest::KeepArtifact(path);
    double firstVideo = -1, firstAudio = -1;
    for (auto& p : cliptest::ProbePackets(path)) {
      double t = std::stod(p["pts_time"]);
      double& first = p["codec_type"] == "video" ? firstVideo : firstAudio;
      if (first < 0 || t < first) first = t;
    }
    unsigned start = std::min(k.videoFrom, k.audioFrom);
    EXPECT_NEAR(firstVideo, (k.videoFrom - start) / 1000.0, 0.002) << k.name;
    EXPECT_NEAR(firstAudio, (k.audioFrom - start) / 1000.0, 0.002) << k.name;
    std::string errors;
    EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;

    Collect c;
    Mp4Reader r(&c);
    ASSERT_TRUE(r.Open(path.c_str()));
    ReadAll(r);
    ASSERT_GT(c.video.size(), 1u);
    ASSERT_GT(c.audio.size(), 1u);
    EXPECT_EQ(c.video[1].dts, k.videoFrom - start) << k.name;
    EXPECT_EQ(c.audio[1].dts, k.audioFrom - start) << k.name;
    // Seeking counts in the same time: the audio resumes at the time asked for.
    if (k.audioFrom > k.videoFrom) {
      EXPECT_EQ(r.Seek(2500, false), 2500u);
      EXPECT_EQ(r.getVideoTsp(), 2000u);
      EXPECT_NEAR(r.getAudioTsp(), 2500, 64);
    }
  }
  cliptest::FinishDir(dir);
}
