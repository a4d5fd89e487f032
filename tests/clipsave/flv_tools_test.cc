// The FLV file tools: a keyframe index for a copy, appending a file, silence padding.
#include <gtest/gtest.h>

#include <filesystem>

#include "clipsave/ClipSaver.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

// Feeds the shared small streams, interleaved from 1000 ms, through a ClipSaver into a closed file
// at path. Turning a stream off skips both its SetAudio or SetVideo call and its frames. A failed
// ASSERT here returns only from this helper, so the calling test carries on.
void WriteRecording(const std::string& path, bool indexed, bool withVideo = true, bool withAudio = true) {
  const auto& s = cliptest::SmallStreams();
  ClipSaver w(indexed);
  if (withAudio) w.SetAudio(10, 16000, 1, 2);
  if (withVideo) w.SetVideo(7, 320, 240, 25);
  ASSERT_TRUE(w.Open(path.c_str()));
  for (const auto& f : s.Interleaved(1000)) {
    // The writer gets a mutable copy, so whatever it does to the buffer cannot reach the frame
    // list.
    Bytes d = f.data;
    if (f.video && withVideo) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
    if (!f.video && withAudio) w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
  }
  ASSERT_TRUE(w.Close());
}

// Times are in seconds. keyPos and keyTimes run in parallel, one entry per key packet in file
// order, and the last times belong to the last packet read, not to the largest stamp.
struct Probe {
  size_t video = 0, audio = 0;
  std::vector<double> keyPos, keyTimes;
  double lastAudio = 0, lastVideo = 0;
};

Probe ProbeFile(const std::string& path) {
  Probe p;
  for (auto& f : cliptest::ProbePackets(path)) {
    double t = std::stod(f["dts_time"]);
    if (f["codec_type"] == "video") {
      ++p.video;
      p.lastVideo = t;
      // ffprobe marks key packets with K in the flags, and pos is the packet's byte offset in the
      // file.
      if (f["flags"].find('K') != std::string::npos) {
        p.keyPos.push_back(std::stod(f["pos"]));
        p.keyTimes.push_back(t);
      }
    } else {
      ++p.audio;
      p.lastAudio = t;
    }
  }
  return p;
}

}  // namespace

TEST(FlvTools, AddKeyFrameIndexesACopy) {
  std::string dir = cliptest::MakeTempDir("tools");
  std::string plain = dir + "/plain.flv", copy = dir + "/copy.flv";
  WriteRecording(plain, false);
  ASSERT_TRUE(ClipSaver::AddKeyFrame(plain.c_str(), copy.c_str(), false));
  cliptest::KeepArtifact(copy);
  Probe original = ProbeFile(plain);
  Probe indexed = ProbeFile(copy);
  EXPECT_EQ(indexed.video, original.video);
  EXPECT_EQ(indexed.audio, original.audio);
  EXPECT_TRUE(cliptest::DecodesCleanly(copy));
  ClipSaver r(false);
  // Opening in ModeUpdate loads the index from the file itself, even though this reader was built
  // with false.
  ASSERT_TRUE(r.Open(copy.c_str(), FLVIO::ModeUpdate));
  std::vector<double> positions, times;
  for (auto& [t, pos] : r.KeyFrames()) {
    times.push_back(t / 1000.0);
    positions.push_back(static_cast<double>(pos));
  }
  // Byte offsets are whole numbers that a double holds exactly, so they must match exactly, while
  // times get half a millisecond of slack.
  EXPECT_EQ(positions, indexed.keyPos);
  ASSERT_EQ(times.size(), indexed.keyTimes.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], indexed.keyTimes[i], 0.0005);
  // 2500 ms lies between two key frames, and the seek settles on the earlier one at 2000.
  EXPECT_EQ(r.SeekTag(2500, 1), 2000);

  cliptest::LogCapture log;
  std::string again = dir + "/again.flv";
  EXPECT_FALSE(ClipSaver::AddKeyFrame(copy.c_str(), again.c_str(), false));
  EXPECT_TRUE(log.Contains(copy + " already have keyframe, please use origin file"));
  // With true as the last argument an already indexed source is accepted, and the key frames keep
  // the same offsets.
  EXPECT_TRUE(ClipSaver::AddKeyFrame(copy.c_str(), again.c_str(), true));
  EXPECT_EQ(ProbeFile(again).keyPos, indexed.keyPos);

  std::string audioOnly = dir + "/audio.flv";
  WriteRecording(audioOnly, false, false, true);
  EXPECT_EQ(ProbeFile(audioOnly).audio, cliptest::SmallStreams().audio.size());
  EXPECT_FALSE(ClipSaver::AddKeyFrame(audioOnly.c_str(), again.c_str(), false));
  EXPECT_TRUE(log.Contains("without video noneed to make index"));
  EXPECT_FALSE(ClipSaver::AddKeyFrame((dir + "/missing.flv").c_str(), again.c_str(), false));
  EXPECT_TRUE(log.Contains("unable to open src flv file"));
  cliptest::FinishDir(dir);
}

TEST(FlvTools, AddSpaceAndAddFlvExtendTheRecording) {
  std::string dir = cliptest::MakeTempDir("tools");
  std::string a = dir + "/a.flv", b = dir + "/b.flv";
  WriteRecording(a, true);
  WriteRecording(b, false);
  Probe first = ProbeFile(a);
  Probe source = ProbeFile(b);
  // Either stream may end last, so the later of the two stamps counts as the end.
  double end = std::max(first.lastAudio, first.lastVideo);

  cliptest::LogCapture log;
  {
    ClipSaver w(true);
    ASSERT_TRUE(w.Open(a.c_str(), FLVIO::ModeAppend));
    // 1000 / 64 leaves 15 whole frames, and the return value is the time filled, not the time
    // asked for.
    EXPECT_EQ(w.AddSpace(1000), 960);  // 15 frames of 64 ms at 16 kHz
    EXPECT_TRUE(log.Contains("reset aac delta from 64 to 64"));
    EXPECT_TRUE(w.AddFlv(b.c_str(), 0));
    // A source that cannot be opened adds nothing: the counts below include b once, and Close
    // still succeeds.
    EXPECT_FALSE(w.AddFlv((dir + "/missing.flv").c_str(), 0));
    EXPECT_TRUE(log.Contains("AddFlv unable to open flv"));
    EXPECT_TRUE(w.Close());
  }
  cliptest::KeepArtifact(a);
  Probe joined = ProbeFile(a);
  EXPECT_EQ(joined.video, first.video + source.video);
  EXPECT_EQ(joined.audio, first.audio + 15 + source.audio);
  // The source's first frame (stamped 0) lands a millisecond after the end of the padding.
  const double origin = -0.001;
  // Subtracting the negative origin adds one millisecond. If both recordings ended at 3.960, the
  // result would be 3.960 + 0.960 + 3.960 + 0.001 = 8.881.
  double expectedEnd = end + 0.960 + std::max(source.lastAudio, source.lastVideo) - origin;
  EXPECT_NEAR(std::max(joined.lastAudio, joined.lastVideo), expectedEnd, 0.002);
  EXPECT_NEAR(std::stod(cliptest::ProbeFormat(a)["duration"]), expectedEnd, 0.1);
  EXPECT_EQ(joined.keyPos.size(), first.keyPos.size() + source.keyPos.size());
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(a, &errors)) << errors;

  // The index covers the appended key frames.
  ClipSaver r(false);
  ASSERT_TRUE(r.Open(a.c_str(), FLVIO::ModeUpdate));
  EXPECT_EQ(r.KeyFrames().size(), joined.keyPos.size());
  std::vector<double> positions;
  for (auto& [t, pos] : r.KeyFrames()) positions.push_back(static_cast<double>(pos));
  // Matching counts would also pass with stale offsets, so each one is compared with where ffprobe
  // finds the packet.
  EXPECT_EQ(positions, joined.keyPos);

  // A negative gap pads with silence first and puts the file right after it.
  std::string c = dir + "/c.flv";
  WriteRecording(c, false);
  {
    ClipSaver w(false);
    ASSERT_TRUE(w.Open(c.c_str(), FLVIO::ModeAppend));
    EXPECT_TRUE(w.AddFlv(b.c_str(), -640));
    EXPECT_TRUE(w.Close());
  }
  cliptest::KeepArtifact(c);
  Probe padded = ProbeFile(c);
  // 640 / 64 gives exactly 10 silent frames, and c holds the same streams as b, hence twice the
  // source audio.
  EXPECT_EQ(padded.audio, 2 * source.audio + 10);
  // end was measured on a, but it holds for c too because both were written from the same streams.
  EXPECT_NEAR(std::max(padded.lastAudio, padded.lastVideo), end + 0.640 + std::max(source.lastAudio, source.lastVideo) - origin,
              0.002);
  EXPECT_TRUE(cliptest::DecodesCleanly(c, &errors)) << errors;
  cliptest::FinishDir(dir);
}

TEST(FlvTools, AddSpaceOnMp3WritesSilentFramesThatDecode) {
  std::string dir = cliptest::MakeTempDir("mp3space");
  std::string path = dir + "/mp3.flv";
  ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -nostdin -y -t 2 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                          "-c:a libmp3lame -b:a 32k -ac 1 '" + path + "'"),
            0);
  Probe before = ProbeFile(path);
  ASSERT_GT(before.audio, 10u);
  int filled = 0;
  {
    ClipSaver w(false);
    ASSERT_TRUE(w.Open(path.c_str(), FLVIO::ModeAppend));
    filled = w.AddSpace(1000);
    EXPECT_TRUE(w.Close());
  }
  cliptest::KeepArtifact(path);
  // Without this lower bound a fill of 0 would satisfy both comparisons below.
  ASSERT_GT(filled, 900);
  Probe after = ProbeFile(path);
  // Every silent frame is a packet that decodes; the stream runs on by the time filled.
  EXPECT_EQ(after.audio - before.audio, static_cast<size_t>(filled / 26));
  // The dropped fraction adds up to about 5 ms over 38 frames, well inside the 30 ms allowed.
  EXPECT_NEAR(after.lastAudio - before.lastAudio, filled / 1000.0, 0.03);
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
  cliptest::FinishDir(dir);
}
