// ClipSave against ffmpeg and ffprobe on the same H.264 + AAC packets (720p, made by
// ffmpeg at run time): FLV writing with and without a keyframe index, reading, seeking with
// and without an index, MP4 writing. Each operation runs on a short and a long stretch of
// the same media; the difference between the two takes the tools' process start-up out.
// Prints each time and the ratio ClipSave / tool.
//   clipsave_bench [long seconds, default 600] [short seconds, default 180] [work folder]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "clipsave/ClipSaver.h"
#include "clipsave/Mp4Writer.h"

namespace {

// Turns H.264 and AAC streams made by ffmpeg into timestamped packets in memory, then times six
// operations, each done in this process by ClipSaver or Mp4Writer and again by an ffmpeg or
// ffprobe command. main makes the media, LoadFrames splits and interleaves it, and RunAll runs
// once on the short stretch and once on the long one. Inside RunAll the order matters, because the
// read and seek steps use files that the write steps left on disk. Both runs fill maps with the
// same keys, so main can subtract the short times from the long ones.
typedef std::vector<uint8_t> Bytes;
// One packet: a whole video access unit or one AAC frame with its ADTS header. ts is in
// milliseconds.
struct Frame {
  Bytes data;
  unsigned ts;
  bool video;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall time of the command, including the start of the shell and the process. A nonzero status is
// reported on stderr, and the time is returned all the same.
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

// Cuts the video at its access unit delimiters and the audio by the lengths in its ADTS headers,
// gives both timestamps from their packet index, and merges them in time order.
std::vector<Frame> LoadFrames(const std::string& dir) {
  std::vector<Frame> video, audio, all;
  Bytes v = ReadAll(dir + "/v.h264");
  size_t start = std::string::npos;
  for (size_t i = 0; i + 4 < v.size(); ++i) {
    // A four-byte start code followed by NAL type 9, the access unit delimiter. Each one ends the
    // packet before it and starts the next; the aud=1 option in main's ffmpeg command is what puts
    // them in the stream.
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 1 && (v[i + 4] & 0x1F) == 9) {
      if (start != std::string::npos) video.push_back({Bytes(v.begin() + start, v.begin() + i), 0, true});
      start = i;
    }
  }
  // The last access unit has no delimiter after it, so it runs to the end of the data.
  if (start != std::string::npos) video.push_back({Bytes(v.begin() + start, v.end()), 0, true});
  Bytes a = ReadAll(dir + "/a.aac");
  for (size_t p = 0; p + 7 <= a.size();) {
    // The ADTS frame length is 13 bits spread over three bytes: 2, 8 and 3 bits. With low bits 0,
    // then 0x2E and 0x60, it is 46 * 8 + 3 = 371 bytes, header included.
    size_t len = static_cast<size_t>(a[p + 3] & 3) << 11 | static_cast<size_t>(a[p + 4]) << 3 | a[p + 5] >> 5;
    // A length below the 7-byte header could keep p from advancing, and one past the end would
    // read outside the buffer, so parsing stops at either.
    if (len < 7 || p + len > a.size()) break;
    audio.push_back({Bytes(a.begin() + p, a.begin() + p + len), 0, false});
    p += len;
  }
  for (size_t i = 0; i < video.size(); ++i) video[i].ts = 1000 + static_cast<unsigned>(i * 40);
  // An AAC frame holds 1024 samples, about 23.2 ms. Computing from the index keeps the rounding
  // from adding up: frames 1, 2 and 3 land at 1023, 1046 and 1069.
  for (size_t i = 0; i < audio.size(); ++i) audio[i].ts = 1000 + static_cast<unsigned>(i * 1024 * 1000 / 44100);
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    // On equal timestamps video goes first, so the video packet at 1000 precedes the audio one.
    // The size checks come before the indexing, so a stream that has run out is not read.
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
  // Splits off the time spent in Close, which is still part of the returned total.
  double t1 = Now();
  w.Close();
  double t2 = Now();
  if (closing) *closing = t2 - t1;
  return t2 - t0;
}

// Drops ClipSave's log messages so that they do not mix with the results.
void Quiet(void*, const char*, const char*) {}

// The best of three timings: a shared machine only ever adds time. Each starts with the
// files written so far on the disk, so that no run pays for another's write-back.
template <typename F>
double Best(F f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    // f measures its own time, so the wait for the disk is not counted.
    sync();
    best = std::min(best, f());
  }
  return best;
}

// The fixed seed gives the same 100 positions on every run, in milliseconds from 0 to just under
// the given length; 180 seconds gives 0 to 179999.
std::vector<unsigned> SeekTargets(int seconds) {
  std::mt19937 rng(7);
  std::vector<unsigned> targets;
  for (int i = 0; i < 100; ++i) targets.push_back(static_cast<unsigned>(rng() % (seconds * 1000u)));
  return targets;
}

// Opening the file is inside the time, as it is for ffprobe. One tag is read after each seek, to
// match the single packet ffprobe reads per interval.
double SeekWith(const std::string& path, const std::vector<unsigned>& targets) {
  double t0 = Now();
  ClipSaver r(false);
  r.Open(path.c_str(), FLVIO::ModeUpdate);
  FlvTag tag;
  for (unsigned t : targets) {
    r.SeekTag(t, 1);
    r.ReadTag(tag);
  }
  return Now() - t0;
}

double ProbeSeeks(const std::string& path, const std::vector<unsigned>& targets) {
  std::string intervals;
  for (unsigned t : targets) {
    if (!intervals.empty()) intervals += ',';
    // Seeks to the position in seconds and reads one packet there: 12345 becomes "12.345000%+#1".
    // All the intervals go to one ffprobe process, so its start-up is paid once, not per seek.
    intervals += std::to_string(t / 1000.0) + "%+#1";
  }
  return TimeCommand("ffprobe -v error -read_intervals '" + intervals + "' -show_packets -of compact '" + path +
                     "' > /dev/null");
}

struct Times {
  double ours = 0, theirs = 0;
};

// Every operation on `seconds` of the media; `frames` holds exactly that much.
std::map<std::string, Times> RunAll(const std::string& dir, const std::string& tag, int seconds,
                                    std::vector<Frame>& frames, double* closing) {
  // The digit that starts each key makes the map iterate in the order of the steps; Row skips it
  // and the space after it when printing.
  std::map<std::string, Times> r;
  const std::string source = dir + "/source-" + tag + ".mkv";
  const std::string ourIndexed = dir + "/clipsave-indexed-" + tag + ".flv", ourPlain = dir + "/clipsave-" + tag + ".flv";
  const std::string theirIndexed = dir + "/ffmpeg-indexed-" + tag + ".flv", theirPlain = dir + "/ffmpeg-" + tag + ".flv";
  std::system(("cat '" + source + "' > /dev/null").c_str());  // warm the page cache for both sides

  // Must run before steps 3 and 4, which read the file ClipSaver writes here, on both sides of the
  // comparison.
  r["1 write FLV with keyframe index"] = {
      Best([&] {
        ClipSaver w(true);
        return WriteWith(w, ourIndexed, frames, closing);
      }),
      Best([&] {
        return TimeCommand("ffmpeg -v error -nostdin -y -i '" + source + "' -c copy -flvflags add_keyframe_index '" +
                           theirIndexed + "'");
      })};
  // The ffmpeg half leaves the file that step 5 seeks in.
  r["2 write FLV without index"] = {
      Best([&] {
        ClipSaver w(false);
        return WriteWith(w, ourPlain, frames);
      }),
      Best([&] { return TimeCommand("ffmpeg -v error -nostdin -y -i '" + source + "' -c copy '" + theirPlain + "'"); })};
  r["3 read every packet"] = {
      Best([&] {
        double t0 = Now();
        ClipSaver rd(false);
        rd.Open(ourIndexed.c_str(), FLVIO::ModeUpdate);
        FlvTag t;
        while (rd.ReadTag(t)) {
          int offset = 0;
          unsigned ts = 0;
          rd.ParseTag(t, offset, 1, &ts);
        }
        return Now() - t0;
      }),
      Best([&] { return TimeCommand("ffprobe -v error -show_packets -of compact '" + ourIndexed + "' > /dev/null"); })};
  auto targets = SeekTargets(seconds);
  r["4 100 seeks, indexed file"] = {Best([&] { return SeekWith(ourIndexed, targets); }),
                                    Best([&] { return ProbeSeeks(ourIndexed, targets); })};
  // Both sides seek in ffmpeg's file, written without the keyframe index flag, so they face the
  // same input.
  r["5 100 seeks, file without index"] = {Best([&] { return SeekWith(theirPlain, targets); }),
                                          Best([&] { return ProbeSeeks(theirPlain, targets); })};
  r["6 write MP4"] = {
      Best([&] {
        Mp4Writer w;
        return WriteWith(w, dir + "/clipsave-" + tag + ".mp4", frames);
      }),
      Best([&] {
        return TimeCommand("ffmpeg -v error -nostdin -y -i '" + source + "' -c copy '" + dir + "/ffmpeg-" + tag + ".mp4'");
      })};
  return r;
}

void Row(const std::string& what, double ours, double theirs) {
  std::printf("  %-34s ClipSave %8.3f s   tool %8.3f s   ratio %.2f\n", what.c_str() + 2, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  int longSeconds = argc > 1 ? std::atoi(argv[1]) : 600;
  int shortSeconds = argc > 2 ? std::atoi(argv[2]) : 180;
  std::string dir = argc > 3 ? argv[3] : (std::filesystem::temp_directory_path() / "clipsave-bench").string();
  // Text that is not a number becomes 0 and is refused. The long stretch must exceed the short one
  // because their difference is reported: the defaults leave 600 - 180 = 420 s.
  if (shortSeconds <= 0 || longSeconds <= shortSeconds) {
    std::fprintf(stderr, "usage: clipsave_bench [long seconds] [short seconds, fewer] [work folder]\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  ClipSaveSetLogHook(&Quiet, nullptr);
  std::printf("making %d s of 1280x720 H.264 + AAC in %s ...\n", longSeconds, dir.c_str());
  std::string s = std::to_string(longSeconds);
  // With -bf 0 there are no B-frames, so decoding order is display order and LoadFrames can number
  // the pictures by index. At 25 frames a second each lasts the 40 ms it assumes.
  std::string make = "ffmpeg -v error -nostdin -y -t " + s + " -f lavfi -i testsrc2=size=1280x720:rate=25 -t " + s +
                     " -f lavfi -i sine=frequency=440:sample_rate=44100 -map 0:v -c:v libx264 -preset ultrafast "
                     "-pix_fmt yuv420p -g 50 -bf 0 -x264-params aud=1 -f h264 '" + dir + "/v.h264' -map 1:a -c:a aac "
                     "-ac 2 -f adts '" + dir + "/a.aac'";
  if (std::system(make.c_str()) != 0) return 1;
  // The tools read the same packets from Matroska copies (demuxing them is cheap).
  std::system(("ffmpeg -v error -nostdin -y -framerate 25 -i '" + dir + "/v.h264' -i '" + dir +
               "/a.aac' -c copy '" + dir + "/source-long.mkv'").c_str());
  // Cut from the long file by stream copy, so the short run uses the same encoded packets, not a
  // new encoding.
  std::system(("ffmpeg -v error -nostdin -y -i '" + dir + "/source-long.mkv' -t " + std::to_string(shortSeconds) +
               " -c copy '" + dir + "/source-short.mkv'").c_str());
  std::vector<Frame> frames = LoadFrames(dir);
  std::vector<Frame> shortFrames;
  // Timestamps start at 1000, so the limit is shifted by as much: 180 s keeps those below 181000,
  // which is video pictures 0 to 4499. The packets are copied because the long run still needs the
  // full list.
  for (auto& f : frames)
    if (f.ts < 1000 + static_cast<unsigned>(shortSeconds) * 1000) shortFrames.push_back(f);
  auto megabytes = [](const std::vector<Frame>& fs) {
    size_t bytes = 0;
    for (auto& f : fs) bytes += f.data.size();
    return bytes / 1e6;
  };
  std::printf("%zu packets, %.1f MB; the first %d s: %zu packets, %.1f MB\n\n", frames.size(), megabytes(frames),
              shortSeconds, shortFrames.size(), megabytes(shortFrames));

  double closeShort = 0, closeLong = 0;
  auto shortTimes = RunAll(dir, "short", shortSeconds, shortFrames, &closeShort);
  auto longTimes = RunAll(dir, "long", longSeconds, frames, &closeLong);
  std::printf("%d s of media (the tools' times include their start-up):\n", shortSeconds);
  for (auto& [what, t] : shortTimes) Row(what, t.ours, t.theirs);
  std::printf("%d s of media:\n", longSeconds);
  for (auto& [what, t] : longTimes) Row(what, t.ours, t.theirs);
  std::printf("the %d s between them (start-up taken out):\n", longSeconds - shortSeconds);
  for (auto& [what, t] : longTimes) {
    // Costs that do not depend on length cancel out: a tool taking 0.5 s on the short media and
    // 1.2 s on the long is charged 0.7 s for the stretch between.
    const double ours = t.ours - shortTimes[what].ours, theirs = t.theirs - shortTimes[what].theirs;
    // On a loaded machine one run's noise can be larger than what the longer media adds:
    // a difference under a tenth of its long run says nothing.
    if (ours <= 0.1 * t.ours || theirs <= 0.1 * t.theirs)
      std::printf("  %-34s (noise: ClipSave %+.3f s, tool %+.3f s)\n", what.c_str() + 2, ours, theirs);
    else
      Row(what, ours, theirs);
  }
  // getloadavg returns how many averages it obtained, so the line is printed only when all three
  // are there.
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f at the end (shared machine)\n", load[0], load[1], load[2]);
  std::printf("\nClose of the indexed FLV: %.3f s after %d s, %.3f s after %d s\n", closeShort, shortSeconds, closeLong,
              longSeconds);
  std::printf("(files in %s)\n", dir.c_str());
  return 0;
}
