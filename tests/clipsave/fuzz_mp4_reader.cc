// Opens arbitrary bytes as an MP4 file through a memory provider, reads every sample
// and seeks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clipsave/Mp4Reader.h"
#include "mp4v2/mp4v2.h"

namespace {
struct Memory {
  const uint8_t* data;
  int64_t size;
  int64_t pos;
};
// The open callback gets only a name and a mode, so the input reaches it through these globals.
// They must be set before OpenProvider.
const uint8_t* g_data;
size_t g_size;

void* OpenMemory(const char*, MP4FileMode) { return new Memory{g_data, static_cast<int64_t>(g_size), 0}; }
// These callbacks return 0 for success. A position past the end is accepted here; the next read
// then finds nothing left and fails.
int SeekMemory(void* h, int64_t pos) {
  auto* m = static_cast<Memory*>(h);
  if (pos < 0) return 1;
  m->pos = pos;
  return 0;
}
int ReadMemory(void* h, void* buffer, int64_t size, int64_t* nin, int64_t) {
  auto* m = static_cast<Memory*>(h);
  // A short read succeeds: with 10 bytes left and 16 asked for, 10 are copied and *nin says so.
  // Only a read that gets nothing fails.
  int64_t n = std::min(size, m->size - m->pos);
  if (n <= 0) {
    *nin = 0;
    return 1;
  }
  std::memcpy(buffer, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *nin = n;
  return 0;
}
int WriteMemory(void*, const void*, int64_t, int64_t*, int64_t) { return 1; }
int CloseMemory(void* h) {
  delete static_cast<Memory*>(h);
  return 0;
}

struct Sink : IReader {
  void OnAudio(const uint8_t* data, int len, unsigned) override {
    if (data && len > 0) last = data[len - 1];
  }
  void OnVideo(const uint8_t* data, int len, unsigned, unsigned, bool) override {
    if (data && len > 0) last = data[len - 1];
  }
  // Volatile, so the compiler must keep the loads of each sample's last byte, which touch the far
  // end of the length reported.
  volatile uint8_t last = 0;
};
void Quiet(void*, const char*, const char*) {}
void QuietMp4(MP4LogLevel, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClipSaveSetLogHook(&Quiet, nullptr);
  g_data = data;
  g_size = size;
  MP4FileProvider provider{OpenMemory, SeekMemory, ReadMemory, WriteMemory, CloseMemory};
  Sink sink;
  Mp4Reader reader(&sink);
  if (!reader.OpenProvider("memory", &provider)) return 0;
  MP4SetLogCallback(QuietMp4);
  // The cap bounds the time one input can take.
  for (int i = 0; i < 5000 && reader.ReadFrame() > 0; ++i) {
  }
  for (unsigned t : {0u, 500u, 100000u}) {
    reader.Seek(t, false);
    reader.ReadFrame();
    reader.Seek(t, true);
    reader.ReadFrame();
  }
  uint8_t seq[100];
  reader.MakeSeqNal(seq, sizeof seq);
  return 0;
}
