/*
 * Decodes MPEG audio with libmpg123 in two independent ways. The stream decoder pulls bytes
 * through read and seek callbacks: Refill decodes a block, adapts the channels, resamples with
 * libswresample when the rates differ, and leaves the result in `ready`, from which reads are
 * served. The frame decoder takes bytes from the caller, finds one frame by parsing its header,
 * and feeds just that frame to a handle kept between calls. File and memory sources are the same
 * stream decoder with built-in callbacks.
 */
#include "dr_mp3.h"

#include <mpg123.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "dr_path.h"

namespace {

void InitLibrary() {
  static std::once_flag once;
  // mpg123_init must finish before a handle is made, even when several threads open their first
  // stream together.
  std::call_once(once, [] { mpg123_init(); });
}

// Every rate MPEG audio has, 16-bit output in the stream's channels.
void AcceptS16(mpg123_handle* h) {
  // Clears mpg123's default formats first. The code below counts samples as 16-bit values, so no
  // other encoding may be left enabled.
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
}

// The caller owns the handle; null on failure.
mpg123_handle* NewHandle() {
  InitLibrary();
  int err = MPG123_OK;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  if (!h) return nullptr;
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  AcceptS16(h);
  return h;
}

struct FrameHeader {
  int bytes = 0;
  int hz = 0;
  int layer = 0;
  int kbps = 0;
  int channels = 0;
};

// A valid MPEG audio frame header at p (4 bytes), free-format frames refused.
bool ParseHeader(const drmp3_uint8* p, FrameHeader* out) {
  // A frame starts with eleven set bits: all of p[0] and the top three of p[1].
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const int layer_bits = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  // Refuses reserved values, and bitrate index 0, whose frame size the header does not give. This
  // also keeps the table lookups below in range: bitrate_index - 1 is 0 to 13 and rate_index 0 to
  // 2.
  if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
  static const int kBitrates[5][14] = {
      {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};         // MPEG-2 layers II, III
  static const int kRates[3] = {44100, 48000, 32000};
  // The bits count downwards: 3 is layer I, 1 is layer III.
  const int layer = 4 - layer_bits;
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const int kbps = kBitrates[table][bitrate_index - 1];
  // MPEG-2 halves the rate and 2.5 quarters it: 44100 becomes 22050 or 11025.
  const int hz = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const int padding = (p[2] >> 1) & 1;
  int bytes;
  if (layer == 1)
    bytes = (12 * kbps * 1000 / hz + padding) * 4;
  else if (layer == 3 && !mpeg1)
    bytes = 72 * kbps * 1000 / hz + padding;
  else
    bytes = 144 * kbps * 1000 / hz + padding;
  out->bytes = bytes;
  out->hz = hz;
  out->layer = layer;
  out->kbps = kbps;
  // Mode 3 is mono; the other three modes carry two channels.
  out->channels = ((p[3] >> 6) & 3) == 3 ? 1 : 2;
  return true;
}

}  // namespace

// ---- stream decoder ----

struct drmp3_impl {
  mpg123_handle* handle = nullptr;
  // The native rate and channel count are found at init and stay fixed; Refill ends the stream if
  // they change.
  long native_rate = 0;
  int native_channels = 0;
  drmp3_uint64 stream_pos = 0;   // bytes, as far as the callbacks moved
  drmp3_int64 stream_size = -1;  // known for files and memory blocks
  SwrContext* resampler = nullptr;
  std::vector<drmp3_int16> decoded;  // native frames
  std::vector<drmp3_int16> mixed;    // output channels, native rate
  std::vector<drmp3_int16> ready;    // output frames not yet handed out
  // Counts samples, not frames, so it moves in steps of the channel count.
  size_t ready_at = 0;
  // Set when the decoder will give no more; the resampler may still hold a tail.
  bool at_end = false;
  // Set once that tail has been asked for. A seek clears both flags.
  bool flushed = false;
};

namespace {

ssize_t ReadThunk(void* user, void* buf, size_t n) {
  drmp3* mp3 = static_cast<drmp3*>(user);
  const size_t got = mp3->onRead(mp3->pUserData, buf, n);
  mp3->impl->stream_pos += got;
  return static_cast<ssize_t>(got);
}

// Translates mpg123's seeks into the callback's, which takes an int offset from the start or the
// current position. The target is made absolute first and then relative to stream_pos: at 1000,
// SEEK_SET 400 becomes a move by -600. SEEK_END works only when the size is known.
off_t SeekThunk(void* user, off_t offset, int whence) {
  drmp3* mp3 = static_cast<drmp3*>(user);
  // Tells mpg123 that the stream cannot seek.
  if (!mp3->onSeek) return -1;
  drmp3_int64 target;
  if (whence == SEEK_SET)
    target = offset;
  else if (whence == SEEK_CUR)
    target = static_cast<drmp3_int64>(mp3->impl->stream_pos) + offset;
  else if (whence == SEEK_END && mp3->impl->stream_size >= 0)
    target = mp3->impl->stream_size + offset;
  else
    return -1;
  if (target < 0) return -1;
  drmp3_int64 delta = target - static_cast<drmp3_int64>(mp3->impl->stream_pos);
  if (delta < INT_MIN || delta > INT_MAX) {
    // Far moves go from the start in int-sized steps.
    drmp3_int64 left = target;
    // A target of 5000000000 takes steps of 2147483647, 2147483647 and 705032706.
    const int first = static_cast<int>(std::min<drmp3_int64>(left, INT_MAX));
    if (!mp3->onSeek(mp3->pUserData, first, drmp3_seek_origin_start)) return -1;
    left -= first;
    while (left > 0) {
      const int step = static_cast<int>(std::min<drmp3_int64>(left, INT_MAX));
      if (!mp3->onSeek(mp3->pUserData, step, drmp3_seek_origin_current)) return -1;
      left -= step;
    }
  } else if (!mp3->onSeek(mp3->pUserData, static_cast<int>(delta), drmp3_seek_origin_current)) {
    return -1;
  }
  // Updated only after the callback succeeded, since later relative moves start from it.
  mp3->impl->stream_pos = static_cast<drmp3_uint64>(target);
  return static_cast<off_t>(target);
}

size_t MemoryRead(void* user, void* out, size_t n);
drmp3_bool32 MemorySeek(void* user, int offset, drmp3_seek_origin origin);

// Borrows the caller's block, which must outlive the decoder. pos never exceeds size, so the
// subtraction in MemoryRead cannot wrap.
struct MemoryStream {
  const drmp3_uint8* data;
  size_t size;
  size_t pos;
};

size_t MemoryRead(void* user, void* out, size_t n) {
  MemoryStream* m = static_cast<MemoryStream*>(user);
  const size_t take = std::min(n, m->size - m->pos);
  if (take) std::memcpy(out, m->data + m->pos, take);
  m->pos += take;
  return take;
}

drmp3_bool32 MemorySeek(void* user, int offset, drmp3_seek_origin origin) {
  MemoryStream* m = static_cast<MemoryStream*>(user);
  const long long base = origin == drmp3_seek_origin_start ? 0 : static_cast<long long>(m->pos);
  const long long target = base + offset;
  // Seeking to the very end is allowed; past it is refused and pos stays.
  if (target < 0 || static_cast<unsigned long long>(target) > m->size) return DRMP3_FALSE;
  m->pos = static_cast<size_t>(target);
  return DRMP3_TRUE;
}

size_t FileRead(void* user, void* out, size_t n) { return std::fread(out, 1, n, static_cast<FILE*>(user)); }

drmp3_bool32 FileSeek(void* user, int offset, drmp3_seek_origin origin) {
  return fseeko(static_cast<FILE*>(user), offset, origin == drmp3_seek_origin_start ? SEEK_SET : SEEK_CUR) == 0;
}

// Also handles a half-built decoder, since InitCommon may fail at any step and leaves the cleanup
// to InitWith. The file or memory source is released elsewhere.
void FreeImpl(drmp3* mp3) {
  if (!mp3->impl) return;
  if (mp3->impl->handle) {
    mpg123_close(mp3->impl->handle);
    mpg123_delete(mp3->impl->handle);
  }
  swr_free(&mp3->impl->resampler);
  delete mp3->impl;
  mp3->impl = nullptr;
}

void ResetResampler(drmp3_impl* d) {
  if (!d->resampler) return;
  // Without this, sound from before a seek would come out after it.
  swr_init(d->resampler);  // drops what it held
}

// Decodes the next block into `ready`; false at the end of the stream.
bool Refill(drmp3* mp3) {
  drmp3_impl* d = mp3->impl;
  // The read loop calls this only when `ready` is used up, so nothing is lost here.
  d->ready.clear();
  d->ready_at = 0;
  const int in_ch = d->native_channels;
  const int out_ch = static_cast<int>(mp3->channels);
  size_t frames = 0;
  if (!d->at_end) {
    // Room for 2304 stereo or 4608 mono frames.
    d->decoded.resize(4608);
    size_t bytes = 0;
    const int rc = mpg123_read(d->handle, d->decoded.data(), d->decoded.size() * sizeof(drmp3_int16), &bytes);
    // Counted before the return code is judged, so samples delivered together with an end code are
    // still used.
    frames = bytes / sizeof(drmp3_int16) / static_cast<size_t>(in_ch);
    // Errors end the stream just as a regular end does.
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) d->at_end = true;
    if (rc == MPG123_NEW_FORMAT) {
      long rate;
      int channels, encoding;
      mpg123_getformat(d->handle, &rate, &channels, &encoding);
      // A stream that changes its layout midway is cut there.
      if (rate != d->native_rate || channels != in_ch) d->at_end = true;
    }
  }
  // Channels are adapted before resampling, so the resampler changes only the rate.
  d->mixed.resize(frames * static_cast<size_t>(out_ch));
  for (size_t f = 0; f < frames; ++f) {
    const drmp3_int16* in = &d->decoded[f * static_cast<size_t>(in_ch)];
    drmp3_int16* out = &d->mixed[f * static_cast<size_t>(out_ch)];
    if (in_ch == out_ch) {
      std::copy(in, in + in_ch, out);
    } else if (out_ch == 1) {
      // Summed as int, because two samples can exceed 16 bits: 30000 + 30000.
      out[0] = static_cast<drmp3_int16>((static_cast<int>(in[0]) + in[1]) / 2);
    } else {
      out[0] = out[1] = in[0];
    }
  }
  if (!d->resampler) {
    d->ready.swap(d->mixed);
    // May return true with nothing in `ready`; the read loop then simply calls again.
    return !d->ready.empty() || !d->at_end;
  }
  if (frames == 0 && d->at_end) {
    if (d->flushed) return false;
    d->flushed = true;  // what the resampler still holds, once
  } else if (frames == 0) {
    return true;  // no input is not the end: no input would drain the resampler
  }
  // An upper bound that includes what the resampler has buffered; `ready` is cut to the real count
  // after the conversion.
  const int out_cap = swr_get_out_samples(d->resampler, static_cast<int>(frames));
  if (out_cap < 0) return false;
  d->ready.resize(static_cast<size_t>(out_cap) * out_ch);
  auto* out = reinterpret_cast<uint8_t*>(d->ready.data());
  const auto* in = reinterpret_cast<const uint8_t*>(d->mixed.data());
  // A null input asks the resampler for its remaining samples.
  const int got = swr_convert(d->resampler, &out, out_cap, frames ? &in : nullptr, static_cast<int>(frames));
  d->ready.resize(got > 0 ? static_cast<size_t>(got) * out_ch : 0);
  // An empty result ends the stream only after the flush; earlier it means that the resampler
  // needs more input.
  return got >= 0 && (got > 0 || !d->flushed);
}

drmp3_bool32 StartResampler(drmp3* mp3) {
  drmp3_impl* d = mp3->impl;
  // With equal rates no resampler is made, and Refill hands the mixed samples over directly.
  if (mp3->sampleRate != static_cast<drmp3_uint32>(d->native_rate)) {
    // libswresample with its defaults: for a fixed ratio like 44.1 to 16 kHz
    // it builds an exact polyphase table, a few times cheaper than an
    // interpolated filter.
    AVChannelLayout layout;
    av_channel_layout_default(&layout, static_cast<int>(mp3->channels));
    const int rc = swr_alloc_set_opts2(&d->resampler, &layout, AV_SAMPLE_FMT_S16, static_cast<int>(mp3->sampleRate),
                                       &layout, AV_SAMPLE_FMT_S16, static_cast<int>(d->native_rate), 0, nullptr);
    av_channel_layout_uninit(&layout);
    // A resampler left by a failed init is released by FreeImpl.
    if (rc < 0 || !d->resampler || swr_init(d->resampler) < 0) return DRMP3_FALSE;
  }
  mp3->currentPCMFrame = 0;
  return DRMP3_TRUE;
}

drmp3_bool32 InitCommon(drmp3* mp3, const drmp3_config* config, drmp3_int64 size) {
  mp3->impl = new drmp3_impl;
  drmp3_impl* d = mp3->impl;
  d->stream_size = size;
  d->handle = NewHandle();
  if (!d->handle) return DRMP3_FALSE;
  // Lets mpg123 trim the encoder's delay and padding where the stream states them.
  mpg123_param(d->handle, MPG123_ADD_FLAGS, MPG123_GAPLESS, 0.0);
  if (mpg123_replace_reader_handle(d->handle, ReadThunk, SeekThunk, nullptr) != MPG123_OK) return DRMP3_FALSE;
  // mpg123 keeps this pointer for the callbacks, so the drmp3 must not move in memory while it is
  // open.
  if (mpg123_open_handle(d->handle, mp3) != MPG123_OK) return DRMP3_FALSE;
  if (size > 0) mpg123_set_filesize(d->handle, static_cast<off_t>(size));
  long rate = 0;
  int channels = 0, encoding = 0;
  // Reads ahead to the first frame, so the callbacks already run during init.
  if (mpg123_getformat(d->handle, &rate, &channels, &encoding) != MPG123_OK) return DRMP3_FALSE;
  if (rate <= 0 || channels < 1 || channels > 2 || encoding != MPG123_ENC_SIGNED_16) return DRMP3_FALSE;
  mpg123_format_none(d->handle);
  mpg123_format(d->handle, rate, channels, encoding);  // this layout from here on
  d->native_rate = rate;
  d->native_channels = channels;
  const drmp3_uint32 want_ch = config ? config->outputChannels : 0;
  const drmp3_uint32 want_rate = config ? config->outputSampleRate : 0;
  // Unusable wishes fall back to the stream's own values: 3 channels at 16000 Hz asked of a 44100
  // Hz stereo file gives 2 channels at 16000 Hz.
  mp3->channels = want_ch == 1 || want_ch == 2 ? want_ch : static_cast<drmp3_uint32>(channels);
  mp3->sampleRate = want_rate > 0 && want_rate <= 384000 ? want_rate : static_cast<drmp3_uint32>(rate);
  return StartResampler(mp3);
}

drmp3_bool32 InitWith(drmp3* mp3, drmp3_read_proc onRead, drmp3_seek_proc onSeek, void* user,
                      const drmp3_config* config, drmp3_int64 size = -1) {
  // Set before InitCommon, which already reads through them.
  mp3->onRead = onRead;
  mp3->onSeek = onSeek;
  mp3->pUserData = user;
  if (!InitCommon(mp3, config, size)) {
    FreeImpl(mp3);
    // drmp3_uninit recognises a memory stream by onRead. Clearing it here keeps a later uninit
    // from deleting the MemoryStream that drmp3_init_memory deletes on failure.
    mp3->onRead = nullptr;
    mp3->onSeek = nullptr;
    return DRMP3_FALSE;
  }
  return DRMP3_TRUE;
}

}  // namespace

drmp3::~drmp3() { drmp3_uninit(this); }

drmp3_bool32 drmp3_init(drmp3* pMP3, drmp3_read_proc onRead, drmp3_seek_proc onSeek, void* pUserData,
                        const drmp3_config* pConfig) {
  if (!pMP3 || !onRead) return DRMP3_FALSE;
  // Releases an earlier stream, so one object can be opened repeatedly. It reads the fields of
  // pMP3, which must therefore be a constructed object.
  drmp3_uninit(pMP3);
  return InitWith(pMP3, onRead, onSeek, pUserData, pConfig);
}

drmp3_bool32 drmp3_init_file(drmp3* pMP3, const char* filePath, const drmp3_config* pConfig) {
  if (!pMP3) return DRMP3_FALSE;
  drmp3_uninit(pMP3);
  uint64_t size = 0;
  FILE* f = dr_libs_open_regular(filePath, &size);
  if (!f) return DRMP3_FALSE;
  // From here the drmp3 owns the file. The failure path closes it and clears the field, so that
  // uninit does not close it twice.
  pMP3->file = f;
  if (!InitWith(pMP3, FileRead, FileSeek, f, pConfig, static_cast<drmp3_int64>(size))) {
    std::fclose(f);
    pMP3->file = nullptr;
    return DRMP3_FALSE;
  }
  return DRMP3_TRUE;
}

drmp3_bool32 drmp3_init_file_w(drmp3* pMP3, const wchar_t* filePath, const drmp3_config* pConfig) {
  if (!filePath) return DRMP3_FALSE;
  return drmp3_init_file(pMP3, dr_libs_wide_to_utf8(filePath).c_str(), pConfig);
}

drmp3_bool32 drmp3_init_memory(drmp3* pMP3, const void* pData, size_t dataSize, const drmp3_config* pConfig) {
  if (!pMP3 || !pData || dataSize == 0) return DRMP3_FALSE;
  drmp3_uninit(pMP3);
  // The stream state lives beside the decoder, freed by drmp3_uninit.
  auto* m = new MemoryStream{static_cast<const drmp3_uint8*>(pData), dataSize, 0};
  if (!InitWith(pMP3, MemoryRead, MemorySeek, m, pConfig, static_cast<drmp3_int64>(dataSize))) {
    delete m;
    return DRMP3_FALSE;
  }
  return DRMP3_TRUE;
}

void drmp3_uninit(drmp3* pMP3) {
  if (!pMP3) return;
  // Noted before the fields are cleared. The decoder is freed before its source, and a second call
  // finds nothing left to release.
  const bool memory = pMP3->onRead == MemoryRead;
  FreeImpl(pMP3);
  if (memory) delete static_cast<MemoryStream*>(pMP3->pUserData);
  if (pMP3->file) std::fclose(pMP3->file);
  pMP3->file = nullptr;
  pMP3->onRead = nullptr;
  pMP3->onSeek = nullptr;
  pMP3->pUserData = nullptr;
  pMP3->channels = 0;
  pMP3->sampleRate = 0;
  pMP3->currentPCMFrame = 0;
}

// Counts in output frames and returns fewer than asked only when Refill reports the end or a
// failure. Samples left in `ready` wait for the next call.
drmp3_uint64 drmp3_read_pcm_frames_s16(drmp3* pMP3, drmp3_uint64 framesToRead, drmp3_int16* pBufferOut) {
  if (!pMP3 || !pMP3->impl || !pBufferOut) return 0;
  drmp3_impl* d = pMP3->impl;
  const size_t ch = pMP3->channels;
  drmp3_uint64 done = 0;
  while (done < framesToRead) {
    if (d->ready_at >= d->ready.size() && !Refill(pMP3)) break;
    // With 2304 stereo samples and ready_at 304, 1000 frames are left; a request for 600 moves
    // ready_at to 1504.
    const size_t have = (d->ready.size() - d->ready_at) / ch;
    const size_t take = static_cast<size_t>(std::min<drmp3_uint64>(have, framesToRead - done));
    std::copy(d->ready.begin() + static_cast<std::ptrdiff_t>(d->ready_at),
              d->ready.begin() + static_cast<std::ptrdiff_t>(d->ready_at + take * ch), pBufferOut + done * ch);
    d->ready_at += take * ch;
    done += take;
  }
  pMP3->currentPCMFrame += done;
  return done;
}

drmp3_bool32 drmp3_seek_to_pcm_frame(drmp3* pMP3, drmp3_uint64 frameIndex) {
  if (!pMP3 || !pMP3->impl || !pMP3->onSeek) return DRMP3_FALSE;
  drmp3_impl* d = pMP3->impl;
  // From output to native frames: 16000 at 16000 Hz is 44100 in a 44100 Hz stream.
  const drmp3_uint64 native = frameIndex * static_cast<drmp3_uint64>(d->native_rate) / pMP3->sampleRate;
  if (native > static_cast<drmp3_uint64>(LONG_MAX)) return DRMP3_FALSE;
  if (mpg123_seek(d->handle, static_cast<off_t>(native), SEEK_SET) < 0) return DRMP3_FALSE;
  // The seek is carried out at the next read: a target past the end lands at the end.
  off_t reached = static_cast<off_t>(native);
  const off_t length = mpg123_length(d->handle);
  // A negative length means unknown, and the target is then kept as it is.
  if (length >= 0 && reached > length) reached = length;
  // Everything decoded before the seek is dropped, and the end flags are cleared so that reading
  // works again after the end.
  d->ready.clear();
  d->ready_at = 0;
  d->at_end = false;
  d->flushed = false;
  ResetResampler(d);
  // Both conversions round down: frame 1 at 16000 Hz gives native frame 2 at 44100 Hz and then
  // position 0.
  pMP3->currentPCMFrame =
      static_cast<drmp3_uint64>(reached) * pMP3->sampleRate / static_cast<drmp3_uint64>(d->native_rate);
  return DRMP3_TRUE;
}

// Scans the whole stream, so it needs seeking and can take long on large files. The native length
// is converted to the output rate: 441000 frames at 44100 Hz count as 160000 at 16000 Hz. 0 means
// unknown.
drmp3_uint64 drmp3_get_pcm_frame_count(drmp3* pMP3) {
  if (!pMP3 || !pMP3->impl || !pMP3->onSeek) return 0;
  drmp3_impl* d = pMP3->impl;
  const off_t here = mpg123_tell(d->handle);
  if (mpg123_scan(d->handle) != MPG123_OK) return 0;
  const off_t length = mpg123_length(d->handle);
  // Back to the sample the caller was at (scanning moved the reader).
  if (here >= 0) mpg123_seek(d->handle, here, SEEK_SET);
  if (length < 0) return 0;
  return static_cast<drmp3_uint64>(length) * pMP3->sampleRate / static_cast<drmp3_uint64>(d->native_rate);
}

// ---- frame decoder ----

struct drmp3dec_impl {
  // Made at the first whole frame and then kept, because layer III frames may use bits from
  // earlier ones. Frames of one stream must therefore go to the same decoder in order.
  mpg123_handle* handle = nullptr;
};

drmp3dec::~drmp3dec() {
  if (impl) {
    if (impl->handle) mpg123_delete(impl->handle);
    delete impl;
  }
}

void drmp3dec_init(drmp3dec* dec) {
  if (!dec) return;
  if (dec->impl) {
    if (dec->impl->handle) mpg123_delete(dec->impl->handle);
    delete dec->impl;
  }
  // The new state has no handle, so decoding restarts without any earlier frames.
  dec->impl = new drmp3dec_impl;
}

int drmp3dec_decode_frame(drmp3dec* dec, const drmp3_uint8* mp3, int mp3_bytes, drmp3d_sample_t* pcm,
                          drmp3dec_frame_info* info) {
  drmp3dec_frame_info local{};
  // Gives the code below a place to write when the caller wants no info.
  if (!info) info = &local;
  *info = drmp3dec_frame_info{};
  if (!dec || !mp3 || mp3_bytes < 4) return 0;
  if (!dec->impl) drmp3dec_init(dec);
  int at = 0;
  FrameHeader header;
  for (; at + 4 <= mp3_bytes; ++at)
    if (ParseHeader(mp3 + at, &header)) break;
  // The first test holds when no header was found. frame_bytes is still 0 then, which tells the
  // caller to supply more data.
  if (at + 4 > mp3_bytes || at + header.bytes > mp3_bytes) return 0;  // no whole frame yet
  // Includes skipped bytes: 10 bytes before a 417-byte frame give 427, the distance to advance.
  info->frame_bytes = at + header.bytes;
  info->channels = header.channels;
  info->hz = header.hz;
  info->layer = header.layer;
  info->bitrate_kbps = header.kbps;
  drmp3dec_impl* d = dec->impl;
  if (!d->handle) {
    d->handle = NewHandle();
    if (!d->handle) return 0;
    // Trimming is off, so a frame keeps its full sample count.
    mpg123_param(d->handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    if (mpg123_open_feed(d->handle) != MPG123_OK) return 0;
  }
  if (mpg123_feed(d->handle, mp3 + at, static_cast<size_t>(header.bytes)) != MPG123_OK) return 0;
  for (int guard = 0; guard < 4; ++guard) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    const int rc = mpg123_decode_frame(d->handle, &num, &audio, &bytes);
    // A new format is announced before its audio, so the decoder is asked again, four times at
    // most.
    if (rc == MPG123_NEW_FORMAT) continue;
    if (rc != MPG123_OK || !audio) break;
    long rate;
    int channels, encoding;
    mpg123_getformat(d->handle, &rate, &channels, &encoding);
    if (channels < 1) break;
    // Counts the samples of all channels, capped at the size pcm must have. The return value is
    // per channel: 2304 stereo samples return 1152.
    const size_t samples = std::min<size_t>(bytes / sizeof(drmp3_int16), DRMP3_MAX_SAMPLES_PER_FRAME);
    if (pcm) std::memcpy(pcm, audio, samples * sizeof(drmp3_int16));
    info->channels = channels;
    return static_cast<int>(samples / static_cast<size_t>(channels));
  }
  // A whole frame that yields no sound (an encoder's info frame, or a frame
  // whose reservoir is missing) counts as one frame of silence, so that the
  // caller moves past it.
  const int samples = header.layer == 1 ? 384 : (header.layer == 3 && header.hz < 32000) ? 576 : 1152;
  if (pcm) std::memset(pcm, 0, sizeof(drmp3d_sample_t) * static_cast<size_t>(samples * header.channels));
  return samples;
}
