/*
 * Moves bytes between a file or stream and the in-memory form of one FLV tag. FLVIO wraps either a
 * stdio file or a read stream behind one set of calls, and writing, cutting and flushing act on
 * the file alone. FlvTag keeps the previous-tag-size, the tag header and the body back to back in
 * one heap block, so a tag can be read or written in one piece. Its reading methods share
 * `filled`, the count of body bytes already consumed from the source; skipping, stepping back and
 * TagPos are computed from it, so the source must not be moved by others between these calls.
 */
#include "clipsave/FlvTag.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clipsave/FlvFormat.h"
#include "clipsave/Logger.h"

namespace {
using flv::Get24;
using flv::Get32;
using flv::Put24;
using flv::Put32;
const char kTag[] = "Flv";
const size_t kFileBufferSize = 256 * 1024;
}  // namespace

// ---- FLVIO ----

FLVIO::FLVIO() = default;
FLVIO::~FLVIO() { Close(); }

// The new file is opened and its name copied before the old source is closed, so a failed Open
// leaves the current one usable. Copying first also matters when `path` points into path_, which
// Close clears.
bool FLVIO::Open(const char* path, Mode mode) {
  FILE* f = nullptr;
  if (path) {
    switch (mode) {
      case ModeUpdate: f = std::fopen(path, "rb+"); break;
      case ModeRead: f = std::fopen(path, "rb"); break;
      case ModeCreate: f = std::fopen(path, "wb+"); break;
      // An existing file is opened with "rb+" because the stdio append mode would force every
      // write to the end, even after a Seek back. "wb+" empties a file, so it is chosen just when
      // stat finds none.
      case ModeAppend: {
        struct stat st;
        f = std::fopen(path, stat(path, &st) == 0 ? "rb+" : "wb+");
        break;
      }
    }
  }
  char* buffer = nullptr;
  if (f) {
    // Room for a whole video tag: written tags reach the system in one write each, and
    // reading walks the file in few large reads. (Without a buffer of its own the C
    // library keeps its 4 KiB one.)
    buffer = static_cast<char*>(std::malloc(kFileBufferSize));
    // setvbuf must come before any other operation on the stream, hence ahead of the seek below.
    if (buffer) std::setvbuf(f, buffer, _IOFBF, kFileBufferSize);
    if (mode == ModeAppend) fseeko(f, 0, SEEK_END);
  }
  LogLine(kTag, "OpenFile %s,%d return %d", path ? path : "(null)", static_cast<int>(mode), f != nullptr);
  if (!f) return false;
  std::string name;
  try {
    name = path;
  } catch (...) {
    // fclose comes before free, since the stream may still use the buffer while it closes.
    std::fclose(f);
    std::free(buffer);
    return false;
  }
  Close();
  file_ = f;
  buffer_ = buffer;
  path_.swap(name);
  return true;
}

// Takes ownership: the FILE is closed by Close or the destructor. It keeps its own buffering, so
// buffer_ stays null.
void FLVIO::Attach(FILE* file) {
  Close();
  file_ = file;
}

void FLVIO::Attach(IReadStream* stream) {
  Close();
  stream_ = stream;
}

bool FLVIO::isOpen() const { return file_ || stream_; }

void FLVIO::Close() {
  if (file_) std::fclose(file_);
  std::free(buffer_);
  buffer_ = nullptr;
  if (stream_) stream_->Close();
  file_ = nullptr;
  stream_ = nullptr;
  path_.clear();
}

// Returns the new absolute position rather than fseek's 0, or -1 on failure or when nothing is
// open.
int64_t FLVIO::Seek(int64_t offset, int whence) {
  if (file_) {
    if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) return -1;
    return ftello(file_);
  }
  if (stream_) {
    if (stream_->Seek(offset, whence) != 0) return -1;
    return stream_->Pos();
  }
  return -1;
}

int FLVIO::Read(uint8_t* buffer, int length) {
  if (length <= 0) return 0;
  if (file_) return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(length), file_));
  // A stream error is reported as 0 bytes, so callers cannot tell it from the end of the data;
  // they compare the count with what they asked for.
  if (stream_) {
    int n = stream_->Read(buffer, length);
    return n < 0 ? 0 : n;
  }
  return 0;
}

int FLVIO::Write(const void* data, int length) {
  if (!file_ || length <= 0) return 0;
  size_t n = std::fwrite(data, 1, static_cast<size_t>(length), file_);
  if (n != static_cast<size_t>(length)) error_ = errno;
  return static_cast<int>(n);
}

int64_t FLVIO::Pos() {
  if (file_) return ftello(file_);
  if (stream_) return stream_->Pos();
  return -1;
}

int64_t FLVIO::Size() {
  if (file_) {
    // The size is found by seeking to the end, so the position is remembered and put back
    // afterwards.
    off_t here = ftello(file_);
    if (fseeko(file_, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(file_);
    fseeko(file_, here, SEEK_SET);
    return end;
  }
  if (stream_) return stream_->Size();
  return -1;
}

void FLVIO::Truncate(int64_t size) {
  if (!file_) return;
  // Buffered bytes go out before the cut; left in the buffer, they could be written later and
  // lengthen the file again.
  std::fflush(file_);
  if (ftruncate(fileno(file_), static_cast<off_t>(size)) != 0) LogLine(kTag, "truncate to %lld failed", static_cast<long long>(size));
}

bool FLVIO::Flush() {
  if (!file_) return true;
  if (std::fflush(file_) == 0) return true;
  error_ = errno;
  return false;
}

bool FLVIO::Discard(int64_t size) {
  if (!file_) return false;
  // Buffered bytes that did not reach the file must not follow it there later.
  __fpurge(file_);
  bool cut = ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
  // The seek is evaluated first, so the position is set even when the cut failed; the result is
  // true only if both worked.
  return fseeko(file_, static_cast<off_t>(size), SEEK_SET) == 0 && cut;
}

// ---- FlvTag ----

FlvTag::FlvTag(int cap, int res) : filled(0), capacity(cap < 0 ? 0 : cap), reserve(res < 0 ? 0 : res) {
  buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(capacity) + reserve + flv::kTagPrefixSize));
  if (!buffer) capacity = 0, reserve = 0;
}

// The copy is sized to the declared body, not to the source's capacity. With a body of 100, a
// capacity of 200 and a reserve of 16, it allocates 131 bytes: prefix, body and the 16 bytes that
// directly follow the body.
FlvTag::FlvTag(const FlvTag& o) : filled(o.filled), capacity(o.GetDataSize()), reserve(o.reserve) {
  size_t n = static_cast<size_t>(capacity) + reserve + flv::kTagPrefixSize;
  buffer = static_cast<uint8_t*>(std::malloc(n));
  if (!buffer) {
    capacity = reserve = filled = 0;
    return;
  }
  // The source holds its whole body; copy what it really has in any case.
  size_t have = static_cast<size_t>(o.capacity) + o.reserve + flv::kTagPrefixSize;
  std::memset(buffer, 0, n);
  std::memcpy(buffer, o.buffer, flv::kTagPrefixSize);
  size_t body = std::min<size_t>(static_cast<size_t>(capacity), static_cast<size_t>(o.capacity));
  std::memcpy(buffer + flv::kTagPrefixSize, o.buffer + flv::kTagPrefixSize, body);
  if (o.capacity >= capacity && have >= flv::kTagPrefixSize + static_cast<size_t>(capacity) + reserve)
    std::memcpy(buffer + flv::kTagPrefixSize + capacity, o.buffer + flv::kTagPrefixSize + capacity, static_cast<size_t>(reserve));
  if (filled > capacity) filled = capacity;
}

FlvTag::~FlvTag() { std::free(buffer); }

void FlvTag::SetPrevTagSize(uint32_t size) { Put32(buffer, size); }
uint32_t FlvTag::GetPrevTagSize() const { return Get32(buffer); }
void FlvTag::SetType(uint8_t type) { buffer[4] = type; }
uint8_t FlvTag::GetType() const { return buffer[4]; }
void FlvTag::SetDataSize(int size) { Put24(buffer + 5, static_cast<uint32_t>(size)); }
int FlvTag::GetDataSize() const { return static_cast<int>(Get24(buffer + 5)); }
void FlvTag::SetTimeStamp(uint32_t ts) {
  // FLV stores the low 24 bits first and the top byte after them: 0x01020304 becomes 02 03 04 01.
  Put24(buffer + 8, ts & 0xFFFFFF);
  buffer[11] = static_cast<uint8_t>(ts >> 24);
}
uint32_t FlvTag::GetTimeStamp() const { return Get24(buffer + 8) | static_cast<uint32_t>(buffer[11]) << 24; }
void FlvTag::SetStreamID(uint32_t id) { Put24(buffer + 12, id); }
uint32_t FlvTag::GetStreamID() const { return Get24(buffer + 12); }

// Needs more than the five bytes of an AVC video header. A first byte of 0x17 passes and 0x27 does
// not; an AVC sequence header starting with 0x17 passes too, so isCfgFrame has to tell it apart.
bool FlvTag::isKeyFrame() const {
  return GetType() == flv::kTagVideo && GetDataSize() > 5 && filled >= 1 && capacity >= 1 &&
         (buffer[flv::kTagPrefixSize] & flv::kFrameKey);
}

bool FlvTag::isCfgFrame() const {
  int size = GetDataSize();
  if (size == 0 || filled < 2 || capacity < 2) return false;
  const uint8_t* body = buffer + flv::kTagPrefixSize;
  if (GetType() == flv::kTagAudio) return (body[0] >> 4) == flv::kSoundAac && body[1] == flv::kAacSequenceHeader;
  if (GetType() == flv::kTagVideo) return body[1] == flv::kAvcSequenceHeader;
  return false;
}

// Grows the body but never shrinks it; a size below 1 means the size in the header. Growing may
// move the block, so pointers from GetData or GetPayLoad become invalid. On failure the old block
// stays intact.
bool FlvTag::AllocData(int size) {
  if (size < 1) {
    LogLine(kTag, "AllocData reset size %d->%d", size, GetDataSize());
    size = GetDataSize();
  }
  if (size <= capacity) return true;
  size_t n = static_cast<size_t>(size) + reserve + flv::kTagPrefixSize;
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer, n));
  if (!grown) return false;
  // Clears the new body bytes and the reserve behind them: growing from 100 to 300 with a reserve
  // of 16 clears 216 bytes from body offset 100.
  std::memset(grown + flv::kTagPrefixSize + capacity, 0, static_cast<size_t>(size - capacity) + reserve);
  buffer = grown;
  capacity = size;
  return true;
}

uint8_t* FlvTag::GetData() { return capacity > 0 ? buffer + flv::kTagPrefixSize : nullptr; }

int FlvTag::Size() const { return GetDataSize() + flv::kTagPrefixSize; }

// The offset counts from the start of the buffer, so 15 is the first body byte. With a data size
// of 100, offset 20 gives a length of 95, measured to the declared end of the body. On null,
// `length` is left untouched.
uint8_t* FlvTag::GetPayLoad(int offset, int& length) {
  int end = GetDataSize() + flv::kTagPrefixSize;
  if (offset < 0 || offset >= end || offset > filled + flv::kTagPrefixSize) return nullptr;
  length = end - offset;
  return buffer + offset;
}

static bool ReadExact(FLVIO& io, uint8_t* p, int n) { return n <= 0 || io.Read(p, n) == n; }

// A size field of up to 16 MiB comes from the data itself: before the body grows by much,
// the source must hold the bytes, so damaged or hostile data costs no large allocation.
static bool BodyCanGrow(FLVIO& io, int capacity, int size, int left) {
  const int kGrowthWithoutCheck = 64 * 1024;
  if (size - capacity <= kGrowthWithoutCheck) return true;
  int64_t total = io.Size();
  int64_t pos = io.Pos();
  return total <= 0 || pos < 0 || total - pos >= left;  // a source of unknown size is trusted
}

bool FlvTag::Read(FLVIO& io) {
  if (!ReadExact(io, buffer, flv::kTagPrefixSize)) return false;
  filled = 0;
  int size = GetDataSize();
  if (size == 0) return true;
  if (!BodyCanGrow(io, capacity, size, size) || !AllocData(size)) return false;
  if (!ReadExact(io, buffer + flv::kTagPrefixSize, size)) return false;
  filled = size;
  return true;
}

bool FlvTag::ReadHdr(FLVIO& io, int max) {
  if (!ReadExact(io, buffer, flv::kTagPrefixSize)) return false;
  filled = 0;
  // Here a `max` of 0 reads no body at all, whereas in ReadBody it means all that is left.
  if (max < 1) return true;
  return ReadBody(io, max);
}

bool FlvTag::ReadBody(FLVIO& io, int max) {
  int size = GetDataSize();
  int left = size - filled;
  if (left <= 0) return true;
  if (!BodyCanGrow(io, capacity, size, left) || !AllocData(size)) return false;
  // With a size of 100 and 20 bytes filled, a `max` of 50 reads 50 bytes, and 0 reads the
  // remaining 80.
  int want = (max != 0 && max < left) ? max : left;
  if (!ReadExact(io, buffer + flv::kTagPrefixSize + filled, want)) return false;
  filled += want;
  return true;
}

bool FlvTag::SkipBody(FLVIO& io) {
  int left = GetDataSize() - filled;
  if (left <= 0) return true;
  if (io.Seek(left, SEEK_CUR) < 0) return false;
  filled = GetDataSize();
  return true;
}

bool FlvTag::Next(FLVIO& io) {
  if (!SkipBody(io)) return false;
  filled = 0;
  return ReadExact(io, buffer, flv::kTagPrefixSize);
}

bool FlvTag::Prev(FLVIO& io) {
  int64_t pos = io.Pos();
  if (pos < 0) return false;
  // The source stands behind the prefix and the filled bytes. Going back over these (15 + filled),
  // the previous tag and its own 4-byte size field gives the 19. If the first tag has 100 data
  // bytes, the second prefix is at 124 and the position after it 139: 139 - 111 - 0 - 19 = 9, the
  // first tag's prefix.
  int64_t target = pos - static_cast<int64_t>(GetPrevTagSize()) - filled - 19;
  if (target <= 8) {
    LogLine(kTag, "reach begin of file");
    return false;
  }
  if (io.Seek(target, SEEK_SET) < 0) return false;
  filled = 0;
  return ReadExact(io, buffer, flv::kTagPrefixSize);
}

// Gives the offset of the tag's prefix, not of its type byte, and holds only while the source
// stands right behind the filled bytes.
uint64_t FlvTag::TagPos(FLVIO& io) { return static_cast<uint64_t>(io.Pos() - filled - flv::kTagPrefixSize); }

bool FlvTag::WriteHdr(FLVIO& io) { return io.Write(buffer, flv::kTagPrefixSize) == flv::kTagPrefixSize; }

bool FlvTag::Write(FLVIO& io) {
  int n = std::min(GetDataSize(), capacity) + flv::kTagPrefixSize;
  return io.Write(buffer, n) == n;
}

// Leaves out the leading previous-tag-size and writes this tag's own size behind it instead: a
// body of 100 gives 111 bytes and then a trailer of 111. The file must therefore already end with
// the size field of the tag before.
bool FlvTag::Write2(FLVIO& io) {
  int body = std::min(GetDataSize(), capacity);
  int n = flv::kTagHeaderSize + body;
  uint8_t trailer[4];
  Put32(trailer, static_cast<uint32_t>(GetDataSize() + flv::kTagHeaderSize));
  return io.Write(buffer + 4, n) == n && io.Write(trailer, 4) == 4;
}

void FlvTag::Dump(bool hex, const char* title) {
  LogLine(kTag, "%s FlvTag Type %2d, dataLen %4d, TimeStamp %d", title ? title : "", GetType(), GetDataSize(),
          GetTimeStamp());
  if (hex) LogHex(kTag, buffer, flv::kTagPrefixSize, "%s", title ? title : "");
}
