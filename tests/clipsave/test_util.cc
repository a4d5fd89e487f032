/*
 * Runs the outside tools and child processes that the tests lean on, and makes their media. The
 * probe functions pass an ffprobe command to Run and turn its output into one map per line through
 * ParseCompact. SmallStreams encodes a short picture and tone once per process and cuts them into
 * timed frames, which Interleaved merges into recording order. A static initialiser installs the
 * quiet log hook, and a LogCapture takes its place for as long as it lives.
 */
#include "test_util.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "clipsave/ClipSaveApi.h"

namespace cliptest {

std::string MakeTempDir(const std::string& name) {
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, null-terminated copy of the
  // pattern. A failure comes back as an empty string.
  std::string pattern = (std::filesystem::temp_directory_path() / ("clipsave-" + name + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  char* dir = mkdtemp(buf.data());
  return dir ? std::string(dir) : std::string();
}

// Reads the pipe to its end before pclose, so a command with much output is not cut off. Only
// standard output is caught unless the command redirects more. The result is the exit code, or -1
// if the shell could not be started or did not exit normally.
int Run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Does nothing unless the folder variable is set. In test Prefix/Suite.Name/0, rec.mp4 is kept as
// Prefix_Suite.Name_0-rec.mp4.
void KeepArtifact(const std::string& path, const std::string& name) {
  const char* dir = std::getenv("TOVEL_TEST_ARTIFACTS");
  if (!dir || !*dir) return;
  std::string file = name.empty() ? std::filesystem::path(path).filename().string() : name;
  // Tests write files of the same names; the test's name keeps them apart.
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
    file = std::string(test->test_suite_name()) + "." + test->name() + "-" + file;
  // Parameterised tests are named "Prefix/Suite.Name/0": one file, not a path into folders.
  std::replace(file.begin(), file.end(), '/', '_');
  std::error_code ec;
  // An error here is overwritten by copy_file, which then fails itself if the folder is missing.
  std::filesystem::create_directories(dir, ec);
  std::filesystem::copy_file(path, std::filesystem::path(dir) / file, std::filesystem::copy_options::overwrite_existing, ec);
  // Whoever set the folder wants the file: a lost copy is a failure, not a silence.
  if (ec) ADD_FAILURE() << "could not keep " << path << " as " << dir << "/" << file << ": " << ec.message();
}

void FinishDir(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) KeepArtifact(it->path().string());
  std::filesystem::remove_all(dir, ec);
}

bool InKilledChild(const std::function<void()>& body) {
  // Flushed before the fork, or the child would inherit buffered output and could print it a
  // second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only death by SIGKILL counts: a crash in body ends with another signal and an early exit with
  // a status, and both give false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The body's result travels as an exit status, so it must lie in 0 to 255 and not be 97, which
// marks a failed mount setup. -1 means the environment could not be prepared, -2 that the child
// did not exit normally. A gtest failure inside body is recorded only in the child, so body has to
// report through its result.
int InPrivateMounts(const std::function<int()>& body, std::string* why) {
  const int kNoNamespace = 97;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    if (why) *why = "fork failed";
    return -1;
  }
  if (pid == 0) {
    // Mounts made here stay in this process and vanish with it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
    // _exit skips the exit handlers and static destructors copied from the parent.
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    if (why) *why = "the child with its own mounts did not exit normally";
    return -2;
  }
  if (WEXITSTATUS(status) == kNoNamespace) {
    if (why) *why = "needs root and a private mount namespace (unshare -m) to mount a small or read-only folder";
    return -1;
  }
  return WEXITSTATUS(status);
}

bool MountTmpfs(const std::string& dir, const std::string& size) {
  std::string options = "size=" + size;
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool BindReadOnly(const std::string& dir, const std::string& to) {
  // Binding ignores the read-only flag, so a second mount call has to remount the bind with it.
  return mount(dir.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

static std::vector<Fields> ParseCompact(const std::string& text) {
  std::vector<Fields> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Fields f;
    std::istringstream parts(line);
    std::string kv;
    while (std::getline(parts, kv, '|')) {
      // Split at the first '=', so a value may contain more of them: "codec_type=video|pts=0"
      // gives two fields. Parts without one are dropped.
      size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    rows.push_back(f);
  }
  return rows;
}

// Run's exit code is not looked at: a failed probe shows as missing rows. The path sits in single
// quotes, so it must not contain one.
std::vector<Fields> ProbePackets(const std::string& path) {
  std::string out;
  Run("timeout 60 ffprobe -v error -show_entries packet=codec_type,pts,dts,pts_time,dts_time,flags,pos,size -of compact=p=0 '" +
          path + "'",
      &out);
  return ParseCompact(out);
}

std::vector<Fields> ProbeStreams(const std::string& path) {
  std::string out;
  Run("timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels,nb_frames,duration "
      "-of compact=p=0 '" + path + "'",
      &out);
  return ParseCompact(out);
}

Fields ProbeFormat(const std::string& path) {
  std::string out;
  Run("timeout 60 ffprobe -v error -show_entries format=format_name,duration,nb_streams -of compact=p=0 '" + path + "'", &out);
  auto rows = ParseCompact(out);
  return rows.empty() ? Fields() : rows[0];
}

// The order of the redirections matters: errors go to the pipe first, then the frame list is
// discarded. Swapped, both would vanish. The text is checked as well as the exit code, since
// ffprobe can report a damaged frame and still return 0.
bool DecodesCleanly(const std::string& path, std::string* errors) {
  std::string out;
  // ffprobe decodes every frame; its errors are decoding errors alone (no muxer rules).
  int rc = Run("timeout 120 ffprobe -v error -show_entries frame=media_type -of csv=p=0 '" + path +
                   "' 2>&1 >/dev/null",
               &out);
  if (errors) *errors = out;
  return rc == 0 && out.empty();
}

// Cuts at access unit delimiters (NAL type 9) behind four-byte start codes, so each piece is a
// whole picture with its parameter sets and slices, not one NAL unit. The stream must be encoded
// with delimiters; bytes before the first are dropped, and without any the result is empty.
std::vector<Bytes> SplitAnnexB(const Bytes& s) {
  std::vector<Bytes> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    bool four = s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1;
    if (four && (s[i + 4] & 0x1F) == 9) {
      if (start != std::string::npos) units.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(i));
      start = i;
    }
  }
  if (start != std::string::npos) units.emplace_back(s.begin() + static_cast<long>(start), s.end());
  return units;
}

std::vector<Bytes> SplitAdts(const Bytes& s) {
  std::vector<Bytes> frames;
  size_t p = 0;
  while (p + 7 <= s.size() && s[p] == 0xFF && (s[p + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length, header included, spans three bytes: 0x40, 0x2F, 0xE0 give 0 + 376 +
    // 7 = 383. A length below 7 could not hold the header, and 0 would loop forever.
    size_t len = (static_cast<size_t>(s[p + 3] & 3) << 11) | (static_cast<size_t>(s[p + 4]) << 3) | (s[p + 5] >> 5);
    if (len < 7 || p + len > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(p + len));
    p += len;
  }
  return frames;
}

std::vector<Frame> TestStreams::Interleaved(unsigned base) const {
  std::vector<Frame> all;
  size_t v = 0, a = 0;
  while (v < video.size() || a < audio.size()) {
    // Video goes first on equal times. Frames 40 ms and 64 ms apart come out as V0, A0, V40, A64,
    // V80, each then moved by base.
    bool takeVideo = a >= audio.size() || (v < video.size() && video[v].ts <= audio[a].ts);
    Frame f = takeVideo ? video[v++] : audio[a++];
    f.ts += base;
    all.push_back(std::move(f));
  }
  return all;
}

const TestStreams& SmallStreams() {
  // Built on first use and never freed. If ffmpeg fails, the streams stay empty with zero width
  // and height.
  static TestStreams* streams = [] {
    auto* s = new TestStreams();
    std::string dir = MakeTempDir("streams");
    std::string cmd = "timeout 120 ffmpeg -v error -nostdin -y -t 4 -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -f lavfi -i "
                      "sine=frequency=440:sample_rate=16000 -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                      "-g 25 -bf 0 -x264-params aud=1:scenecut=0 -f h264 '" + dir + "/v.h264' -map 1:a -c:a aac -ac 1 "
                      "-b:a 32k -f adts '" + dir + "/a.aac'";
    if (Run(cmd) != 0) return s;
    s->width = 320;
    s->height = 240;
    auto units = SplitAnnexB(ReadFile(dir + "/v.h264"));
    for (size_t i = 0; i < units.size(); ++i) {
      bool key = false;
      // The three-byte pattern also matches the tail of a four-byte start code. Type 5 is an IDR
      // slice, so 0x65 marks a key frame.
      for (size_t k = 0; k + 4 < units[i].size(); ++k)
        if (units[i][k] == 0 && units[i][k + 1] == 0 && units[i][k + 2] == 1 && (units[i][k + 3] & 0x1F) == 5) key = true;
      // 25 frames a second makes 40 ms each. Counting by index works because -bf 0 keeps decode
      // order equal to display order.
      s->video.push_back({units[i], static_cast<unsigned>(i * 40), true, key});
    }
    auto frames = SplitAdts(ReadFile(dir + "/a.aac"));
    // An AAC frame holds 1024 samples, which last 64 ms at 16000 Hz.
    for (size_t i = 0; i < frames.size(); ++i) s->audio.push_back({frames[i], static_cast<unsigned>(i * 64), false, true});
    std::filesystem::remove_all(dir);
    return s;
  }();
  return *streams;
}

// The library's lines stay out of the test output unless CLIPSAVE_TEST_LOG is set.
static void QuietHook(void*, const char*, const char* line) {
  static const bool show = std::getenv("CLIPSAVE_TEST_LOG") != nullptr;
  if (show) std::fputs(line, stderr);
}
static const bool kQuiet = [] {
  ClipSaveSetLogHook(&QuietHook, nullptr);
  return true;
}();

// The library is given one hook, and the destructor puts back the quiet one rather than an earlier
// capture, so use one capture at a time.
LogCapture::LogCapture() { ClipSaveSetLogHook(&LogCapture::Hook, this); }
LogCapture::~LogCapture() { ClipSaveSetLogHook(kQuiet ? &QuietHook : nullptr, nullptr); }

void LogCapture::Hook(void* user, const char*, const char* line) {
  auto* self = static_cast<LogCapture*>(user);
  // The lock lets a test read the text while another thread logs.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->text_ += line;
  // Passed on, so CLIPSAVE_TEST_LOG shows captured lines too.
  QuietHook(nullptr, nullptr, line);
}

bool LogCapture::Contains(const std::string& t) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_.find(t) != std::string::npos;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace cliptest
