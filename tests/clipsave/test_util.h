// Helpers of the media library's tests: temporary folders, running ffmpeg/ffprobe,
// test streams generated from lavfi sources, and a capture of the library's log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cliptest {

typedef std::vector<uint8_t> Bytes;

std::string MakeTempDir(const std::string& name);
// Runs a shell command; returns its exit status and fills its stdout.
int Run(const std::string& command, std::string* out = nullptr);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
// Copies a written file into $TOVEL_TEST_ARTIFACTS when that is set, named after the
// running test and `name` (the file's own name when empty).
void KeepArtifact(const std::string& path, const std::string& name = std::string());
// Keeps every file of a test folder as above, then removes the folder.
void FinishDir(const std::string& dir);

// One line of ffprobe's compact output as key -> value.
typedef std::map<std::string, std::string> Fields;
std::vector<Fields> ProbePackets(const std::string& path);
std::vector<Fields> ProbeStreams(const std::string& path);
Fields ProbeFormat(const std::string& path);
// ffmpeg decodes the whole file; true when it reports no error.
bool DecodesCleanly(const std::string& path, std::string* errors = nullptr);

struct Frame {
  Bytes data;
  unsigned ts;  // ms
  bool video;
  bool key;
};

// H.264 (Annex-B, one access unit per frame, key frame every second, no B-frames)
// and ADTS AAC frames of a lavfi test source, made once per test program.
struct TestStreams {
  std::vector<Frame> video;
  std::vector<Frame> audio;
  int width = 0, height = 0, fps = 25, sampleRate = 16000, channels = 1;
  // Both streams merged by time, timestamps starting at `base`.
  std::vector<Frame> Interleaved(unsigned base) const;
};
const TestStreams& SmallStreams();  // 320x240, 4 s, 16 kHz mono

std::vector<Bytes> SplitAnnexB(const Bytes& stream);  // access units at AUD
std::vector<Bytes> SplitAdts(const Bytes& stream);

// Runs `body` in a child process that then ends by SIGKILL (no Close, no destructor; the
// body may kill itself earlier); true when the child ended so.
bool InKilledChild(const std::function<void()>& body);

// Runs `body` in a child process with a mount namespace of its own, so that it can mount a
// small tmpfs or a read-only bind over a test folder without touching the machine's mounts.
// Returns the child's exit status (the body's result), or -1 with `why` set when no such
// namespace can be made here (not root, or no unshare).
int InPrivateMounts(const std::function<int()>& body, std::string* why);
// For use inside such a body: a tmpfs of `size` ("5m") on `dir`; `dir` again, read-only, on `to`.
bool MountTmpfs(const std::string& dir, const std::string& size);
bool BindReadOnly(const std::string& dir, const std::string& to);

// Collects what the library logs while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(const std::string& text) const;
  std::string Text() const;

 private:
  static void Hook(void* user, const char* tag, const char* line);
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace cliptest
