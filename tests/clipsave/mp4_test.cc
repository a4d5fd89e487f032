// Mp4Writer and Mp4Reader: files ffprobe reads with the frames and times written, the
// reader on files of ffmpeg and of the writer, seeking, and Opus.
#include <gtest/gtest.h>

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
  for (auto& p : cliptest::ProbePackets(avc)) {
    if (p["codec_type"] == "video") {
      ++probeVideo;
      if (p["flags"].find('K') != std::string::npos) ++probeKeys;
    } else {
      ++probeAudio;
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
    EXPECT_GT(c.video[i].dts, c.video[i - 1].dts);
    if (c.video[i].pts < c.video[i - 1].pts) ++reordered;
  }
  for (size_t i = 1; i < c.video.size(); ++i) keys += c.video[i].sync;
  EXPECT_EQ(keys, probeKeys);
  EXPECT_GT(reordered, 0u);  // B-frames: presentation order differs from decode order
  EXPECT_EQ(r.Seek(3000, false), 3000u);
  EXPECT_EQ(r.getVideoTsp(), 2000u);  // key frames every 2 s
  // On to the next key frame: the first video sample read is that key frame.
  EXPECT_EQ(r.Seek(1000, true), 2000u);
  EXPECT_EQ(r.getVideoTsp(), 2000u);
  size_t before = c.video.size();
  for (int i = 0; i < 10 && c.video.size() == before; ++i) r.ReadFrame();
  ASSERT_GT(c.video.size(), before);
  EXPECT_TRUE(c.video[before].sync);
  EXPECT_EQ(c.video[before].dts, 2000u);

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
