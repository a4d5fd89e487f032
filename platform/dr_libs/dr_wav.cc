/*
 * Parses RIFF/WAVE audio through one read and one seek callback, so memory blocks, files and a
 * caller's own source share the same parser. Initialising installs the callbacks, walks the chunks
 * and leaves the stream on the first sample byte, where reading starts without a seek. Reading
 * pulls whole frames through a stack buffer and converts each sample to 16 bits. The stream
 * position, the frame cursor and bytesRemaining must move together: reads advance them and a seek
 * sets them anew.
 */
#include "dr_wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "dr_path.h"

namespace {

// With samples of at most 8 bytes this bounds a frame to 512 bytes, so the 8192-byte buffer in
// drwav_read_pcm_frames_s16 holds at least 16 frames. A frame larger than that buffer would give 0
// frames per chunk, and the read loop would never advance.
constexpr drwav_uint16 kMaxChannels = 64;
constexpr drwav_uint32 kMaxSampleRate = 1000000;
// Chunks walked before the data chunk: a file of only tiny chunks gives up.
constexpr int kMaxChunks = 4096;

drwav_uint16 Le16(const drwav_uint8* p) { return static_cast<drwav_uint16>(p[0] | p[1] << 8); }
// Bytes are widened to unsigned before the shift; as an int, a top byte of 0x80 or more would be
// shifted into the sign bit.
drwav_uint32 Le32(const drwav_uint8* p) {
  return static_cast<drwav_uint32>(p[0]) | static_cast<drwav_uint32>(p[1]) << 8 |
         static_cast<drwav_uint32>(p[2]) << 16 | static_cast<drwav_uint32>(p[3]) << 24;
}

// The callback is asked once, so a source that returns fewer bytes than asked fails the parse even
// if more would follow.
bool ReadExact(drwav* w, void* out, size_t n, drwav_uint64* pos) {
  const size_t got = w->onRead(w->pUserData, out, n);
  *pos += got;
  return got == n;
}

// Moves forward by `n` bytes from the current position, in steps the
// callback's int offset can carry.
bool Skip(drwav* w, drwav_uint64 n, drwav_uint64* pos) {
  while (n > 0) {
    const int step = static_cast<int>(std::min<drwav_uint64>(n, INT_MAX));
    if (!w->onSeek(w->pUserData, step, drwav_seek_origin_current)) return false;
    n -= static_cast<drwav_uint64>(step);
    *pos += static_cast<drwav_uint64>(step);
  }
  return true;
}

// Sample data can start or reach beyond what an int offset holds. For 3000000000 the first seek
// goes to 2147483647 from the start and Skip covers the other 852516353.
bool SeekAbsolute(drwav* w, drwav_uint64 at) {
  const int first = static_cast<int>(std::min<drwav_uint64>(at, INT_MAX));
  if (!w->onSeek(w->pUserData, first, drwav_seek_origin_start)) return false;
  drwav_uint64 pos = static_cast<drwav_uint64>(first);
  return Skip(w, at - pos, &pos);
}

// The GUID tail shared by every extensible sub-format: the format tag sits in
// the first two bytes.
const drwav_uint8 kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Only whole-byte widths pass, so BytesPerFrame is never 0 for a checked header, and the default
// branches in ConvertSample stand for exactly one case each: 32-bit PCM and mu-law.
bool FormatUsable(drwav_uint16 tag, drwav_uint16 bits) {
  switch (tag) {
    case DR_WAVE_FORMAT_PCM:
      return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    case DR_WAVE_FORMAT_IEEE_FLOAT:
      return bits == 32 || bits == 64;
    case DR_WAVE_FORMAT_ALAW:
    case DR_WAVE_FORMAT_MULAW:
      return bits == 8;
    default:
      return false;
  }
}

// The caller must supply at least 16 bytes; `size` counts the bytes actually read into `b`, not
// the size the chunk claims.
bool ParseFmt(const drwav_uint8* b, drwav_uint32 size, drwav_fmt* fmt) {
  std::memset(fmt, 0, sizeof(*fmt));
  fmt->formatTag = Le16(b);
  fmt->channels = Le16(b + 2);
  fmt->sampleRate = Le32(b + 4);
  fmt->avgBytesPerSec = Le32(b + 8);
  fmt->blockAlign = Le16(b + 12);
  fmt->bitsPerSample = Le16(b + 14);
  if (size >= 18) fmt->extendedSize = Le16(b + 16);
  if (fmt->formatTag == DR_WAVE_FORMAT_EXTENSIBLE) {
    // The extension is 2 bytes of valid bits, 4 of channel mask and 16 of GUID: 22 bytes from
    // offset 18, ending at 40.
    if (size < 40 || fmt->extendedSize < 22) return false;
    fmt->validBitsPerSample = Le16(b + 18);
    fmt->channelMask = Le32(b + 20);
    std::memcpy(fmt->subFormat, b + 24, 16);
    if (std::memcmp(fmt->subFormat + 2, kSubFormatTail, sizeof(kSubFormatTail)) != 0) return false;
  }
  return true;
}

drwav_uint16 TranslatedTag(const drwav_fmt& fmt) {
  return fmt.formatTag == DR_WAVE_FORMAT_EXTENSIBLE ? Le16(fmt.subFormat) : fmt.formatTag;
}

// Undoes the 0x55 mask, then expands a 4-bit mantissa by its 3-bit segment; a set top bit means
// positive. 0xD5 becomes 0x80, segment 0, giving 8; 0xAA becomes 0xFF, segment 7, giving (240 +
// 264) << 6 = 32256.
drwav_int16 Alaw(drwav_uint8 v) {
  v ^= 0x55;
  int t = (v & 0x0F) << 4;
  const int seg = (v & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<drwav_int16>((v & 0x80) ? t : -t);
}

// The byte is stored inverted, and the bias 0x84 is added before the segment shift and taken off
// after it. 0xFF inverts to 0 and gives 132 - 132 = 0; 0x00 inverts to 0xFF and gives 132 - (252
// << 7) = -32124.
drwav_int16 Mulaw(drwav_uint8 v) {
  v = static_cast<drwav_uint8>(~v);
  int t = ((v & 0x0F) << 3) + 0x84;
  t <<= (v & 0x70) >> 4;
  return static_cast<drwav_int16>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

drwav_int16 FromFloat(double x) {
  // Tested first because NaN fails the comparisons in clamp and would reach lrint unchanged.
  if (!(x == x)) return 0;  // NaN
  // Keeps the product within 16 bits: 1.5 gives 32767 and -1.0 gives -32767, so -32768 never comes
  // out.
  x = std::clamp(x, -1.0, 1.0);
  return static_cast<drwav_int16>(std::lrint(x * 32767.0));
}

drwav_int16 ConvertSample(const drwav* w, const drwav_uint8* p) {
  switch (w->translatedFormatTag) {
    case DR_WAVE_FORMAT_PCM:
      switch (w->bitsPerSample) {
        case 8:
          // 8-bit PCM is unsigned with its middle at 128: 0 gives -32768, 128 gives 0 and 255
          // gives 32512.
          return static_cast<drwav_int16>((static_cast<int>(p[0]) - 128) << 8);
        case 16:
          return static_cast<drwav_int16>(Le16(p));
        case 24:
          // Wider samples are little-endian, so the top 16 bits are the last two bytes; the lower
          // ones are dropped without rounding.
          return static_cast<drwav_int16>(Le16(p + 1));
        default:
          return static_cast<drwav_int16>(Le16(p + 2));
      }
    case DR_WAVE_FORMAT_IEEE_FLOAT:
      if (w->bitsPerSample == 32) {
        float f;
        std::memcpy(&f, p, 4);
        return FromFloat(f);
      } else {
        double d;
        std::memcpy(&d, p, 8);
        return FromFloat(d);
      }
    case DR_WAVE_FORMAT_ALAW:
      return Alaw(p[0]);
    default:
      return Mulaw(p[0]);
  }
}

drwav_uint64 BytesPerFrame(const drwav* w) {
  return static_cast<drwav_uint64>(w->channels) * (w->bitsPerSample / 8);
}

size_t MemoryRead(void* user, void* out, size_t n) {
  drwav* w = static_cast<drwav*>(user);
  // Cannot wrap: MemorySeek refuses positions past dataSize and reads take no more than what is
  // left.
  const size_t left = w->memoryStream.dataSize - w->memoryStream.currentReadPos;
  const size_t take = std::min(n, left);
  if (take) std::memcpy(out, w->memoryStream.data + w->memoryStream.currentReadPos, take);
  w->memoryStream.currentReadPos += take;
  return take;
}

drwav_bool32 MemorySeek(void* user, int offset, drwav_seek_origin origin) {
  drwav* w = static_cast<drwav*>(user);
  const long long base = origin == drwav_seek_origin_start ? 0 : static_cast<long long>(w->memoryStream.currentReadPos);
  const long long target = base + offset;
  // The end itself is a valid position, needed to skip a last chunk or seek to the final frame. A
  // refused seek leaves the position as it was.
  if (target < 0 || static_cast<unsigned long long>(target) > w->memoryStream.dataSize) return DRWAV_FALSE;
  w->memoryStream.currentReadPos = static_cast<size_t>(target);
  return DRWAV_TRUE;
}

size_t FileRead(void* user, void* out, size_t n) { return std::fread(out, 1, n, static_cast<drwav*>(user)->file); }

drwav_bool32 FileSeek(void* user, int offset, drwav_seek_origin origin) {
  return fseeko(static_cast<drwav*>(user)->file, offset, origin == drwav_seek_origin_start ? SEEK_SET : SEEK_CUR) == 0;
}

// Walks the chunks up to the data chunk. `available` is the stream's length
// when known (files and memory), else 0.
bool ReadHeader(drwav* w, drwav_uint64 available) {
  drwav_uint64 pos = 0;
  drwav_uint8 riff[12];
  if (!ReadExact(w, riff, sizeof(riff), &pos)) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
  bool have_fmt = false;
  for (int i = 0; i < kMaxChunks; ++i) {
    drwav_uint8 head[8];
    if (!ReadExact(w, head, sizeof(head), &pos)) return false;
    const drwav_uint32 size = Le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return false;
      drwav_uint8 body[40] = {0};
      const drwav_uint32 take = std::min<drwav_uint32>(size, sizeof(body));
      if (!ReadExact(w, body, take, &pos)) return false;
      if (!ParseFmt(body, take, &w->fmt)) return false;
      // Chunks are padded to an even length. A size of 41 has 40 bytes read, then 1 left over and
      // 1 of padding skipped.
      if (!Skip(w, size - take + (size & 1), &pos)) return false;
      have_fmt = true;
      continue;
    }
    if (std::memcmp(head, "data", 4) == 0) {
      // The format must come first, since frames cannot be counted without it.
      if (!have_fmt) return false;
      w->dataChunkDataPos = pos;
      drwav_uint64 data_size = size;
      // An unfinished recording may claim more than the stream holds.
      if (available > 0) data_size = std::min<drwav_uint64>(data_size, available > pos ? available - pos : 0);
      w->dataChunkDataSize = data_size;
      return true;
    }
    // Widened to 64 bits first: a size of 0xFFFFFFFF plus its padding byte would wrap to 0 and the
    // chunk would not be skipped.
    if (!Skip(w, static_cast<drwav_uint64>(size) + (size & 1), &pos)) return false;
    // Seeking a file past its end succeeds, so the length has to be compared here.
    if (available > 0 && pos > available) return false;
  }
  return false;
}

drwav_bool32 InitCommon(drwav* w, drwav_uint64 available) {
  if (!ReadHeader(w, available)) return DRWAV_FALSE;
  w->translatedFormatTag = TranslatedTag(w->fmt);
  w->channels = w->fmt.channels;
  w->sampleRate = w->fmt.sampleRate;
  w->bitsPerSample = w->fmt.bitsPerSample;
  if (w->channels == 0 || w->channels > kMaxChannels) return DRWAV_FALSE;
  if (w->sampleRate == 0 || w->sampleRate > kMaxSampleRate) return DRWAV_FALSE;
  if (!FormatUsable(w->translatedFormatTag, w->bitsPerSample)) return DRWAV_FALSE;
  const drwav_uint64 bpf = BytesPerFrame(w);
  // A partial frame at the end is left out: 1001 bytes of 16-bit stereo make 250 frames and 1000
  // bytes remaining.
  w->totalPCMFrameCount = w->dataChunkDataSize / bpf;
  w->bytesRemaining = w->totalPCMFrameCount * bpf;
  w->readCursorInPCMFrames = 0;
  return DRWAV_TRUE;
}

// Forgets the file pointer without closing it, so fclose has to come first.
void Clear(drwav* w) { std::memset(w, 0, sizeof(*w)); }

}  // namespace

drwav_bool32 drwav_init(drwav* pWav, drwav_read_proc onRead, drwav_seek_proc onSeek, void* pUserData,
                        const drwav_allocation_callbacks*) {
  if (!pWav || !onRead || !onSeek) return DRWAV_FALSE;
  Clear(pWav);
  pWav->onRead = onRead;
  pWav->onSeek = onSeek;
  pWav->pUserData = pUserData;
  // The length is unknown here, so the data size is taken as the header claims it and a shorter
  // stream shows up only while reading.
  if (!InitCommon(pWav, 0)) {
    Clear(pWav);
    return DRWAV_FALSE;
  }
  return DRWAV_TRUE;
}

drwav_bool32 drwav_init_memory(drwav* pWav, const void* data, size_t dataSize, const drwav_allocation_callbacks*) {
  if (!pWav || !data || dataSize == 0) return DRWAV_FALSE;
  Clear(pWav);
  pWav->memoryStream.data = static_cast<const drwav_uint8*>(data);
  pWav->memoryStream.dataSize = dataSize;
  pWav->onRead = MemoryRead;
  pWav->onSeek = MemorySeek;
  // The callbacks receive the struct itself, so it must stay at this address: a byte copy would
  // still read through the original.
  pWav->pUserData = pWav;
  if (!InitCommon(pWav, dataSize)) {
    Clear(pWav);
    return DRWAV_FALSE;
  }
  return DRWAV_TRUE;
}

drwav_bool32 drwav_init_file(drwav* pWav, const char* filename, const drwav_allocation_callbacks*) {
  if (!pWav || !filename) return DRWAV_FALSE;
  Clear(pWav);
  drwav_uint64 size = 0;
  FILE* f = dr_libs_open_regular(filename, &size);
  if (!f) return DRWAV_FALSE;
  pWav->file = f;
  pWav->onRead = FileRead;
  pWav->onSeek = FileSeek;
  pWav->pUserData = pWav;
  if (size == 0 || !InitCommon(pWav, size)) {
    std::fclose(f);
    Clear(pWav);
    return DRWAV_FALSE;
  }
  return DRWAV_TRUE;
}

drwav_bool32 drwav_init_file_w(drwav* pWav, const wchar_t* filename, const drwav_allocation_callbacks* cb) {
  if (!filename) return DRWAV_FALSE;
  return drwav_init_file(pWav, dr_libs_wide_to_utf8(filename).c_str(), cb);
}

drwav_result drwav_uninit(drwav* pWav) {
  if (!pWav) return DRWAV_INVALID_ARGS;
  if (pWav->file) std::fclose(pWav->file);
  Clear(pWav);
  return DRWAV_SUCCESS;
}

drwav_uint64 drwav_read_pcm_frames_s16(drwav* pWav, drwav_uint64 framesToRead, drwav_int16* pBufferOut) {
  if (!pWav || !pWav->onRead || !pBufferOut || pWav->channels == 0) return 0;
  const drwav_uint64 bpf = BytesPerFrame(pWav);
  const drwav_uint64 bytes_per_sample = pWav->bitsPerSample / 8;
  drwav_uint8 chunk[8192];
  const drwav_uint64 frames_per_chunk = sizeof(chunk) / bpf;  // bpf <= 64 x 8 bytes
  drwav_uint64 done = 0;
  // The cap keeps bytesRemaining from going below zero in the loop.
  framesToRead = std::min(framesToRead, pWav->bytesRemaining / bpf);
  while (done < framesToRead) {
    const drwav_uint64 want = std::min(framesToRead - done, frames_per_chunk);
    const size_t got_bytes = pWav->onRead(pWav->pUserData, chunk, static_cast<size_t>(want * bpf));
    // Bytes of an incomplete frame are discarded, and the short count then ends the loop.
    const drwav_uint64 got = got_bytes / bpf;
    for (drwav_uint64 f = 0; f < got; ++f)
      for (drwav_uint64 c = 0; c < pWav->channels; ++c)
        pBufferOut[(done + f) * pWav->channels + c] = ConvertSample(pWav, chunk + f * bpf + c * bytes_per_sample);
    done += got;
    pWav->bytesRemaining -= got * bpf;
    pWav->readCursorInPCMFrames += got;
    if (got < want) {
      pWav->bytesRemaining = 0;  // the stream ended before the data chunk did
      break;
    }
  }
  return done;
}

drwav_bool32 drwav_seek_to_pcm_frame(drwav* pWav, drwav_uint64 targetFrameIndex) {
  if (!pWav || !pWav->onSeek || pWav->channels == 0) return DRWAV_FALSE;
  // An index equal to the total is accepted and puts the cursor at the end, where reads return 0.
  if (targetFrameIndex > pWav->totalPCMFrameCount) return DRWAV_FALSE;
  const drwav_uint64 bpf = BytesPerFrame(pWav);
  if (!SeekAbsolute(pWav, pWav->dataChunkDataPos + targetFrameIndex * bpf)) return DRWAV_FALSE;
  pWav->readCursorInPCMFrames = targetFrameIndex;
  // Worked out from the total, so seeking back also revives a decoder whose remaining count was
  // zeroed by an early end.
  pWav->bytesRemaining = (pWav->totalPCMFrameCount - targetFrameIndex) * bpf;
  return DRWAV_TRUE;
}
