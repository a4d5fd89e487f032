// Feeds arbitrary bytes to the FLV reader as a caller's stream and as a file (where torn
// tags are resynced and a seek builds the key-frame index): open, walk, parse, seek.
// Nothing may crash, hang or read outside the data.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clipsave/ClipSaver.h"

namespace {
struct BytesStream : IReadStream {
  const uint8_t* data;
  int64_t size;
  int64_t pos = 0;
  BytesStream(const uint8_t* d, size_t n) : data(d), size(static_cast<int64_t>(n)) {}
  bool Open(const char*) override { return true; }
  void Close() override {}
  int Read(uint8_t* buffer, int length) override {
    int64_t n = std::min<int64_t>(length, size - pos);
    if (n <= 0 || pos < 0) return 0;
    std::memcpy(buffer, data + pos, static_cast<size_t>(n));
    pos += n;
    return static_cast<int>(n);
  }
  int Seek(int64_t offset, int whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos : size;
    if (base + offset < 0) return -1;
    pos = base + offset;
    return 0;
  }
  int64_t Pos() override { return pos; }
  int64_t Size() override { return size; }
};
void Quiet(void*, const char*, const char*) {}

void Exercise(ClipSaver& reader) {
  FlvTag tag;
  for (int i = 0; i < 2000 && reader.ReadTag(tag); ++i) {
    int offset = 0;
    unsigned ts = 0;
    uint8_t kind = reader.ParseTag(tag, offset, 1, &ts);
    int length = 0;
    uint8_t* payload = tag.GetPayLoad(offset, length);
    if (payload && length > 0 && kind != 255) {
      volatile uint8_t sink = payload[length - 1];
      (void)sink;
    }
  }
  uint8_t seq[100];
  reader.MakeSeqNal(seq, sizeof seq);
  for (unsigned t : {0u, 40u, 1000u, 5000u, 0xFFFFFFFFu}) {
    reader.SeekTag(t, 1);
    reader.SeekTag(t, 0);
    reader.ReadTag(tag);
  }
  reader.LastTag(tag);
}

// The same bytes as a file: a memory file named through /proc.
void ExerciseAsFile(const uint8_t* data, size_t size) {
  static int fd = memfd_create("flv", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ClipSaver reader(false);
  if (reader.Open(path.c_str(), FLVIO::ModeUpdate)) Exercise(reader);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClipSaveSetLogHook(&Quiet, nullptr);
  {
    BytesStream stream(data, size);
    ClipSaver reader(false);
    reader.AttachOpen(&stream);
    Exercise(reader);
  }
  ExerciseAsFile(data, size);
  return 0;
}
