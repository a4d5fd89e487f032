// ClipSave against ffmpeg and ffprobe on the same H.264 + AAC packets (720p, a few
// minutes, made by ffmpeg at run time): FLV writing with a keyframe index, reading and
// seeking, MP4 writing. Prints each time and the ratio ClipSave / tool.
//   clipsave_bench [seconds of media, default 180] [work folder]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "clipsave/ClipSaver.h"
#include "clipsave/Mp4Writer.h"

namespace {

typedef std::vector<uint8_t> Bytes;
struct Frame {
  Bytes data;
  unsigned ts;
  bool video;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double TimeCommand(const std::string& cmd) {
  double t0 = Now();
  int rc = std::system(cmd.c_str());
  double t = Now() - t0;
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return t;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Frame> LoadFrames(const std::string& dir) {
  std::vector<Frame> video, audio, all;
  Bytes v = ReadAll(dir + "/v.h264");
  size_t start = std::string::npos;
  for (size_t i = 0; i + 4 < v.size(); ++i) {
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 1 && (v[i + 4] & 0x1F) == 9) {
      if (start != std::string::npos) video.push_back({Bytes(v.begin() + start, v.begin() + i), 0, true});
      start = i;
    }
  }
  if (start != std::string::npos) video.push_back({Bytes(v.begin() + start, v.end()), 0, true});
  Bytes a = ReadAll(dir + "/a.aac");
  for (size_t p = 0; p + 7 <= a.size();) {
    size_t len = static_cast<size_t>(a[p + 3] & 3) << 11 | static_cast<size_t>(a[p + 4]) << 3 | a[p + 5] >> 5;
    if (len < 7 || p + len > a.size()) break;
    audio.push_back({Bytes(a.begin() + p, a.begin() + p + len), 0, false});
    p += len;
  }
  for (size_t i = 0; i < video.size(); ++i) video[i].ts = 1000 + static_cast<unsigned>(i * 40);
  for (size_t i = 0; i < audio.size(); ++i) audio[i].ts = 1000 + static_cast<unsigned>(i * 1024 * 1000 / 44100);
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    bool takeVideo = ai >= audio.size() || (vi < video.size() && video[vi].ts <= audio[ai].ts);
    all.push_back(takeVideo ? std::move(video[vi++]) : std::move(audio[ai++]));
  }
  return all;
}

// Returns the whole time; `closing` receives the part spent in Close.
template <typename Writer>
double WriteWith(Writer& w, const std::string& path, std::vector<Frame>& frames, double* closing = nullptr) {
  double t0 = Now();
  w.SetAudio(10, 44100, 2, 2);
  w.SetVideo(7, 1280, 720, 25);
  w.Open(path.c_str());
  for (auto& f : frames) {
    if (f.video) w.WriteVideo(f.data.data(), static_cast<int>(f.data.size()), f.ts, false, 0);
    else w.WriteAudio(f.data.data(), static_cast<int>(f.data.size()), f.ts);
  }
  double t1 = Now();
  w.Close();
  double t2 = Now();
  if (closing) *closing = t2 - t1;
  return t2 - t0;
}

void Quiet(void*, const char*, const char*) {}

void Row(const char* what, double ours, double theirs, const char* tool) {
  std::printf("%-34s ClipSave %8.3f s   %-28s %8.3f s   ratio %.2f\n", what, ours, tool, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
  std::string dir = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "clipsave-bench").string();
  std::filesystem::create_directories(dir);
  ClipSaveSetLogHook(&Quiet, nullptr);
  std::printf("making %d s of 1280x720 H.264 + AAC in %s ...\n", seconds, dir.c_str());
  std::string s = std::to_string(seconds);
  std::string make = "ffmpeg -v error -nostdin -y -t " + s + " -f lavfi -i testsrc2=size=1280x720:rate=25 -t " + s +
                     " -f lavfi -i sine=frequency=440:sample_rate=44100 -map 0:v -c:v libx264 -preset ultrafast "
                     "-pix_fmt yuv420p -g 50 -bf 0 -x264-params aud=1 -f h264 '" + dir + "/v.h264' -map 1:a -c:a aac "
                     "-ac 2 -f adts '" + dir + "/a.aac'";
  if (std::system(make.c_str()) != 0) return 1;
  // The tools read the same packets from a Matroska copy (demuxing it is cheap).
  std::system(("ffmpeg -v error -nostdin -y -framerate 25 -i '" + dir + "/v.h264' -i '" + dir +
               "/a.aac' -c copy '" + dir + "/source.mkv'").c_str());
  std::vector<Frame> frames = LoadFrames(dir);
  size_t bytes = 0;
  for (auto& f : frames) bytes += f.data.size();
  std::printf("%zu packets, %.1f MB\n\n", frames.size(), bytes / 1e6);

  // Warm the page cache for both sides.
  std::system(("cat '" + dir + "/source.mkv' > /dev/null").c_str());

  std::string ourFlv = dir + "/clipsave.flv", theirFlv = dir + "/ffmpeg.flv";
  ClipSaver flv(true);
  double closing = 0;
  double ours = WriteWith(flv, ourFlv, frames, &closing);
  double theirs = TimeCommand("ffmpeg -v error -nostdin -y -i '" + dir + "/source.mkv' -c copy -flvflags "
                              "add_keyframe_index '" + theirFlv + "'");
  Row("write FLV with keyframe index", ours, theirs, "ffmpeg -c copy");
  std::printf("%-34s          %8.3f s   (the copy with the index, replacing the recording)\n", "  of which Close",
              closing);

  // Reading: every tag parsed into decoder payloads, against ffprobe listing every packet.
  double t0 = Now();
  size_t tags = 0;
  {
    ClipSaver r(false);
    r.Open(ourFlv.c_str(), FLVIO::ModeUpdate);
    FlvTag tag;
    while (r.ReadTag(tag)) {
      int offset = 0;
      unsigned ts = 0;
      r.ParseTag(tag, offset, 1, &ts);
      ++tags;
    }
  }
  ours = Now() - t0;
  theirs = TimeCommand("ffprobe -v error -show_packets -of compact '" + ourFlv + "' > /dev/null");
  Row("read every packet", ours, theirs, "ffprobe -show_packets");

  // Seeking: 100 key-frame seeks each followed by one packet read.
  std::mt19937 rng(7);
  std::vector<unsigned> targets;
  for (int i = 0; i < 100; ++i) targets.push_back(static_cast<unsigned>(rng() % (seconds * 1000u)));
  t0 = Now();
  {
    ClipSaver r(false);
    r.Open(ourFlv.c_str(), FLVIO::ModeUpdate);
    FlvTag tag;
    for (unsigned t : targets) {
      r.SeekTag(t, 1);
      r.ReadTag(tag);
    }
  }
  ours = Now() - t0;
  std::string intervals;
  for (unsigned t : targets) {
    if (!intervals.empty()) intervals += ',';
    intervals += std::to_string(t / 1000.0);
    intervals += "%+#1";
  }
  theirs = TimeCommand("ffprobe -v error -read_intervals '" + intervals + "' -show_packets -of compact '" + ourFlv +
                       "' > /dev/null");
  Row("100 seeks + 1 packet each", ours, theirs, "ffprobe -read_intervals");

  t0 = Now();
  {
    ClipSaver r(false);
    r.Open(theirFlv.c_str(), FLVIO::ModeUpdate);
    FlvTag tag;
    for (unsigned t : targets) {
      r.SeekTag(t, 1);
      r.ReadTag(tag);
    }
  }
  double oursOnFfmpeg = Now() - t0;
  std::printf("%-34s ClipSave %8.3f s   (ffmpeg's indexed FLV)\n", "100 seeks on ffmpeg's file", oursOnFfmpeg);

  Mp4Writer mp4;
  ours = WriteWith(mp4, dir + "/clipsave.mp4", frames);
  theirs = TimeCommand("ffmpeg -v error -nostdin -y -i '" + dir + "/source.mkv' -c copy '" + dir + "/ffmpeg.mp4'");
  Row("write MP4", ours, theirs, "ffmpeg -c copy");
  std::printf("\n(%zu tags read; files in %s)\n", tags, dir.c_str());
  return 0;
}
