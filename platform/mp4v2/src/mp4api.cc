// The mp4v2 calls over the file model. No exception leaves these functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "mp4file.h"

namespace mp4 {
// Turns the C calls into operations on a File and its Tracks, with the File pointer itself serving
// as the opaque handle. MP4Create and the read calls allocate the File, and MP4Close finishes and
// deletes it, so it must be the last call on a handle. In between, a call looks up its track by id
// and reads or changes the fields there, mostly answering a bad handle or id with a fail value.
// Calls that add to a track or write run inside Guard, which turns exceptions into that fail
// value.
void SetLogCallback(MP4LogCallback cb);
void SetLogLevel(MP4LogLevel level);
}  // namespace mp4

using mp4::File;
using mp4::Track;

namespace {

File* AsFile(MP4FileHandle h) { return static_cast<File*>(h); }

Track* GetTrack(MP4FileHandle h, MP4TrackId id) {
  File* f = AsFile(h);
  return f ? f->FindTrack(id) : nullptr;
}

// Sample ids are one-based, so id 1 is samples[0]; 0 and ids past the count give null.
const mp4::Sample* GetSample(MP4FileHandle h, MP4TrackId id, MP4SampleId sid) {
  Track* t = GetTrack(h, id);
  if (!t || sid == 0 || sid > t->samples.size()) return nullptr;
  return &t->samples[sid - 1];
}

// Runs `f` and returns its result, or logs the exception's text and returns `fail`. The return
// type is taken from `fail`, so the lambda's result must convert to it.
template <typename F, typename R>
R Guard(F&& f, R fail) {
  try {
    return f();
  } catch (const std::exception& e) {
    mp4::Log(MP4_LOG_ERROR, "%s", e.what());
    return fail;
  }
}

MP4FileHandle OpenForRead(const char* name, const MP4FileProvider* provider) {
  if (!name) return MP4_INVALID_FILE_HANDLE;
  return Guard(
      [&]() -> MP4FileHandle {
        auto* f = new File();
        bool opened = provider ? f->io.OpenProvider(name, provider, FILEMODE_READ) : f->io.OpenFile(name, "rb");
        // `opened` tells the two failures apart: the message about an unreadable MP4 is logged
        // just when the file did open but did not parse.
        if (!opened || !f->Parse()) {
          if (opened) mp4::Log(MP4_LOG_ERROR, "%s: not a readable MP4 file", name);
          delete f;
          return MP4_INVALID_FILE_HANDLE;
        }
        // From here the caller owns the File, through the handle, until MP4Close.
        return f;
      },
      MP4_INVALID_FILE_HANDLE);
}

}  // namespace

extern "C" {

void MP4SetLogCallback(MP4LogCallback cb) { mp4::SetLogCallback(cb); }
void MP4LogSetLevel(MP4LogLevel level) { mp4::SetLogLevel(level); }
// Pairs with the malloc and calloc behind the buffers, lists and text returned by the functions
// below.
void MP4Free(void* p) { std::free(p); }

MP4FileHandle MP4Create(const char* fileName, uint32_t) {
  if (!fileName) return MP4_INVALID_FILE_HANDLE;
  return Guard(
      [&]() -> MP4FileHandle {
        auto* f = new File();
        // On failure the File is deleted here, since the caller gets no handle to close.
        if (!f->BeginWrite(fileName)) {
          delete f;
          return MP4_INVALID_FILE_HANDLE;
        }
        return f;
      },
      MP4_INVALID_FILE_HANDLE);
}

// Adds a track of `type` and lets `describe` fill in its sample entry.
static MP4TrackId AddDescribedTrack(MP4FileHandle hFile, const char* type, uint32_t timeScale,
                                    const std::function<void(Track*)>& describe) {
  File* f = AsFile(hFile);
  if (!f) return MP4_INVALID_TRACK_ID;
  return Guard(
      [&]() -> MP4TrackId {
        MP4TrackId id = f->AddTrack(type, timeScale);
        // `describe` runs at once, inside the guard, so the callers' lambdas may capture their
        // arguments by reference.
        if (Track* t = f->FindTrack(id)) describe(t);
        return id;
      },
      MP4_INVALID_TRACK_ID);
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t compat, uint8_t level,
                                uint8_t lengthSizeMinusOne) {
  return AddDescribedTrack(hFile, MP4_VIDEO_TRACK_TYPE, timeScale, [&](Track* t) {
    t->format = "avc1";
    t->defaultDuration = sampleDuration;
    t->width = width;
    t->height = height;
    t->avcProfile = profile;
    t->avcCompat = compat;
    t->avcLevel = level;
    // The field is two bits wide and holds the length size less one: 3 means four-byte NAL
    // lengths.
    t->lengthSizeMinusOne = lengthSizeMinusOne & 3;
  });
}

// Shared by the SPS and PPS calls; `sps` picks the list. Null or empty input is ignored without a
// report, as these calls return nothing.
static void AddParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* p, uint16_t len, bool sps) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || !p || len == 0) return;
  Guard(
      [&]() {
        auto& list = sps ? t->sps : t->pps;
        std::vector<uint8_t> set(p, p + len);
        // A set already in the list is skipped, so a caller may pass the same SPS and PPS again at
        // every key frame without the lists growing.
        if (std::find(list.begin(), list.end(), set) == list.end()) list.push_back(std::move(set));
        return 0;
      },
      0);
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* p, uint16_t len) {
  AddParameterSet(hFile, trackId, p, len, true);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* p, uint16_t len) {
  AddParameterSet(hFile, trackId, p, len, false);
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType) {
  return AddDescribedTrack(hFile, MP4_AUDIO_TRACK_TYPE, timeScale, [&](Track* t) {
    t->format = "mp4a";
    t->defaultDuration = sampleDuration;
    t->objectType = audioType;
    // Starting values: two channels and a rate equal to the time scale, until
    // MP4SetTrackESConfiguration replaces them from the decoder configuration.
    t->channels = 2;
    t->sampleRate = timeScale;
  });
}

MP4TrackId MP4AddOpusAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint16_t channels, uint32_t sampleRate) {
  return AddDescribedTrack(hFile, MP4_AUDIO_TRACK_TYPE, timeScale, [&](Track* t) {
    t->format = "Opus";
    t->channels = channels;
    t->sampleRate = sampleRate;
  });
}

// The sampling rate an MPEG-4 AudioSpecificConfig gives (0 when it gives none).
static uint32_t ConfigSampleRate(const std::vector<uint8_t>& c) {
  // Ordered by the four-bit sampling frequency index of the configuration, so entries must keep
  // their places.
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (c.size() < 2) return 0;
  unsigned type = c[0] >> 3;
  unsigned bit = 5;  // position after the object type
  // Object type 31 is an escape followed by six more type bits, which moves the rate index from
  // bit 5 to bit 11.
  if (type == 31) bit += 6;
  // Reads `n` bits from bit position `at`, highest bit first. Running past the end gives all ones,
  // a value that neither a 4-bit nor a 24-bit field can hold.
  auto bits = [&](unsigned at, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at) {
      if (at / 8 >= c.size()) return 0xFFFFFFFFu;
      v = v << 1 | ((c[at / 8] >> (7 - at % 8)) & 1);
    }
    return v;
  };
  // Bytes 0x12 0x10 are 00010 0100 0010 000 in bits: type 2, then index 4, which gives 44100. A
  // read past the end matches neither case below and ends in 0.
  uint32_t index = bits(bit, 4);
  if (index < 13) return kRates[index];
  // Index 15 means the rate itself follows as a 24-bit number.
  if (index == 15) {
    uint32_t rate = bits(bit + 4, 24);
    return rate == 0xFFFFFFFFu ? 0 : rate;
  }
  return 0;
}

bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize) {
  Track* t = GetTrack(hFile, trackId);
  // A null pointer is accepted with size 0, which empties the stored configuration.
  if (!t || (!pConfig && configSize)) return false;
  return Guard(
      [&]() {
        t->esConfig.assign(pConfig, pConfig + configSize);
        // The channel count and rate of the sample entry follow the configuration.
        if (configSize >= 2) t->channels = (pConfig[1] >> 3) & 0x0F;
        // A rate of 0 means the configuration gave none, and the track then keeps the rate it had.
        if (uint32_t rate = ConfigSampleRate(t->esConfig)) t->sampleRate = rate;
        return true;
      },
      false);
}

MP4EditId MP4AddTrackEdit(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId, MP4Timestamp startTime,
                          MP4Duration duration, bool) {
  Track* t = GetTrack(hFile, trackId);
  // One past the last id is still allowed and appends, just as MP4_INVALID_EDIT_ID does.
  if (!t || editId > t->edits.size() + 1) return MP4_INVALID_EDIT_ID;
  return Guard(
      [&]() -> MP4EditId {
        mp4::Edit e;
        // The signed cast turns a start time of -1, passed as the largest unsigned value, back
        // into the -1 that marks an empty edit.
        e.mediaTime = static_cast<int64_t>(startTime);
        e.duration = duration;
        size_t at = editId == MP4_INVALID_EDIT_ID ? t->edits.size() : editId - 1;
        // Inserts ahead of the edit that holds this id, and later edits move up by one. With two
        // edits, id 1 makes the old ones 2 and 3, while MP4_INVALID_EDIT_ID adds number 3.
        t->edits.insert(t->edits.begin() + static_cast<long>(at), e);
        return static_cast<MP4EditId>(at + 1);
      },
      MP4_INVALID_EDIT_ID);
}

bool MP4DeleteTrackEdit(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || editId == MP4_INVALID_EDIT_ID || editId > t->edits.size()) return false;
  // Edits after the deleted one move down by one id, so ids a caller kept for them no longer fit.
  t->edits.erase(t->edits.begin() + static_cast<long>(editId - 1));
  return true;
}

void MP4SetExpectedTrackCount(MP4FileHandle hFile, uint32_t count) {
  // A count of 0 is stored as 1, the default.
  if (File* f = AsFile(hFile)) f->expectedTracks = count ? count : 1;
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
  File* f = AsFile(hFile);
  Track* t = GetTrack(hFile, trackId);
  // Handles opened for reading are refused through `writing`. Null bytes pass with a length of 0,
  // which makes an empty sample.
  if (!f || !t || !f->writing || (!pBytes && numBytes)) return false;
  return Guard([&]() { return f->AppendSample(*t, pBytes, numBytes, duration, renderingOffset, isSyncSample); },
               false);
}

bool MP4Close(MP4FileHandle hFile, uint32_t) {
  File* f = AsFile(hFile);
  if (!f) return false;
  // Files opened for reading have nothing to finish and report true.
  bool ok = Guard([&]() { return f->writing ? f->FinishWrite() : true; }, false);
  // The File goes away even when finishing failed, so the handle must not be used or closed again
  // after a false result.
  delete f;
  return ok;
}

MP4FileHandle MP4Read(const char* fileName) { return OpenForRead(fileName, nullptr); }

MP4FileHandle MP4ReadProvider(const char* fileName, const MP4FileProvider* fileProvider) {
  return OpenForRead(fileName, fileProvider);
}

bool MP4Dump(MP4FileHandle hFile, bool) {
  File* f = AsFile(hFile);
  if (!f) return false;
  // The lines are logged at info level, so whether they show depends on the level set with
  // MP4LogSetLevel.
  for (const auto& t : f->tracks)
    mp4::Log(MP4_LOG_INFO, "track %u type %s format %s timescale %u duration %llu samples %zu", t.id, t.type.c_str(),
             t.format.c_str(), t.timeScale, static_cast<unsigned long long>(t.duration), t.samples.size());
  return true;
}

// Returns one text line per track, or just the line of `trackId` when it is given. The text is
// allocated for the caller, who frees it with MP4Free; an id that matches nothing gives an empty
// string, not null.
char* MP4Info(MP4FileHandle hFile, MP4TrackId trackId) {
  File* f = AsFile(hFile);
  if (!f) return nullptr;
  std::string text;
  // snprintf cuts a longer line to fit, so the text stays terminated.
  char line[256];
  for (const auto& t : f->tracks) {
    if (trackId != MP4_INVALID_TRACK_ID && t.id != trackId) continue;
    double secs = t.timeScale ? static_cast<double>(t.duration) / t.timeScale : 0;
    if (t.type == MP4_VIDEO_TRACK_TYPE)
      std::snprintf(line, sizeof line, "%u\tvideo\t%s, %.3f secs, %ux%u, %zu samples\n", t.id, t.format.c_str(), secs,
                    t.width, t.height, t.samples.size());
    else if (t.type == MP4_AUDIO_TRACK_TYPE)
      std::snprintf(line, sizeof line, "%u\taudio\t%s, %.3f secs, %u Hz, %u channels, %zu samples\n", t.id,
                    t.format.c_str(), secs, t.sampleRate, t.channels, t.samples.size());
    else
      std::snprintf(line, sizeof line, "%u\t%s\t%s, %.3f secs\n", t.id, t.type.c_str(), t.format.c_str(), secs);
    text += line;
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type, uint8_t) {
  File* f = AsFile(hFile);
  if (!f) return 0;
  uint32_t n = 0;
  // A null `type` counts every track; the sub type is ignored.
  for (const auto& t : f->tracks)
    if (!type || t.type == type) ++n;
  return n;
}

MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type, uint8_t) {
  File* f = AsFile(hFile);
  if (!f) return MP4_INVALID_TRACK_ID;
  for (const auto& t : f->tracks) {
    if (type && t.type != type) continue;
    // The index is zero-based and counts down just on tracks of the wanted type: with video track
    // 1 and audio track 2, index 0 of "soun" gives 2.
    if (index-- == 0) return t.id;
  }
  return MP4_INVALID_TRACK_ID;
}

const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  // The pointer belongs to the track, so it must not be freed or used after MP4Close.
  return t ? t->type.c_str() : nullptr;
}

const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->format.c_str() : nullptr;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->timeScale : 0;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  // An unknown track gives all ones here, so it can be told from a track of length 0.
  return t ? t->duration : MP4_INVALID_DURATION;
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? static_cast<MP4SampleId>(t->samples.size()) : 0;
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->width : 0;
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->height : 0;
}

double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || t->duration == 0 || t->timeScale == 0) return 0;
  // An average over the whole track, not a nominal rate: 240 samples in 900000 ticks at 90000
  // ticks per second give 24. The check above keeps the division from a zero duration.
  return static_cast<double>(t->samples.size()) * t->timeScale / static_cast<double>(t->duration);
}

uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->maxSampleSize : 0;
}

// Copies the sets into C arrays with one spare zeroed entry, which ends both lists. On failure the
// partial lists stay in the output pointers for the caller to free.
static bool CopyList(const std::vector<std::vector<uint8_t>>& in, uint8_t*** list, uint32_t** sizes) {
  *list = static_cast<uint8_t**>(std::calloc(in.size() + 1, sizeof(uint8_t*)));
  *sizes = static_cast<uint32_t*>(std::calloc(in.size() + 1, sizeof(uint32_t)));
  if (!*list || !*sizes) return false;
  // An empty set still gets one byte, because malloc(0) may return null and that would look like a
  // failure.
  for (size_t i = 0; i < in.size(); ++i) {
    (*list)[i] = static_cast<uint8_t*>(std::malloc(in[i].size() ? in[i].size() : 1));
    if (!(*list)[i]) return false;
    if (!in[i].empty()) std::memcpy((*list)[i], in[i].data(), in[i].size());
    (*sizes)[i] = static_cast<uint32_t>(in[i].size());
  }
  return true;
}

static void FreeList(uint8_t** list, uint32_t* sizes) {
  // Stops at the first null entry. That also suits a half-filled list, since calloc zeroed the
  // entries that were not reached.
  if (list)
    for (uint8_t** p = list; *p; ++p) std::free(*p);
  std::free(list);
  std::free(sizes);
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || !pSeqHeaders || !pSeqHeaderSize || !pPictHeader || !pPictHeaderSize || t->format != "avc1") return false;
  *pSeqHeaders = *pPictHeader = nullptr;
  *pSeqHeaderSize = *pPictHeaderSize = nullptr;
  // Both lists are given or neither is. The outputs were set to null above, so when the first copy
  // fails, the second list is still null and FreeList accepts it.
  if (!CopyList(t->sps, pSeqHeaders, pSeqHeaderSize) || !CopyList(t->pps, pPictHeader, pPictHeaderSize)) {
    FreeList(*pSeqHeaders, *pSeqHeaderSize);
    FreeList(*pPictHeader, *pPictHeaderSize);
    *pSeqHeaders = *pPictHeader = nullptr;
    *pSeqHeaderSize = *pPictHeaderSize = nullptr;
    return false;
  }
  return true;
}

int MP4GetTrackAudioChannels(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t) return -1;
  // For MPEG-4 audio the configuration holds the channel count the decoder will use.
  if (t->objectType == MP4_MPEG4_AUDIO_TYPE && t->esConfig.size() >= 2) {
    // The count sits in bits 3 to 6 of the second byte: 0x10 gives 2. A count of 0 means the
    // layout is described elsewhere, so the sample entry's number is used instead.
    int c = (t->esConfig[1] >> 3) & 0x0F;
    if (c > 0) return c;
  }
  return t->channels;
}

uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? t->objectType : 0;
}

uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || t->objectType != MP4_MPEG4_AUDIO_TYPE || t->esConfig.empty()) return 0;
  uint8_t type = t->esConfig[0] >> 3;
  // With the escape value 31, the type is 32 plus six bits, three from each byte: 0xF9 0x40 gives
  // 1 and 2, so 32 + 10 = 42.
  if (type == 31 && t->esConfig.size() >= 2) type = static_cast<uint8_t>(32 + ((t->esConfig[0] & 7) << 3 | t->esConfig[1] >> 5));
  return type;
}

bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig, uint32_t* pConfigSize) {
  Track* t = GetTrack(hFile, trackId);
  if (!ppConfig || !pConfigSize) return false;
  *ppConfig = nullptr;
  *pConfigSize = 0;
  // The outputs are already cleared here, so a caller that ignores the result sees null and 0. An
  // empty configuration counts as a failure.
  if (!t || t->esConfig.empty()) return false;
  *ppConfig = static_cast<uint8_t*>(std::malloc(t->esConfig.size()));
  if (!*ppConfig) return false;
  std::memcpy(*ppConfig, t->esConfig.data(), t->esConfig.size());
  *pConfigSize = static_cast<uint32_t>(t->esConfig.size());
  return true;
}

bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes,
                   uint32_t* pNumBytes, MP4Timestamp* pStartTime, MP4Duration* pDuration,
                   MP4Duration* pRenderingOffset, bool* pIsSyncSample) {
  File* f = AsFile(hFile);
  const mp4::Sample* s = GetSample(hFile, trackId, sampleId);
  if (!f || !s || !ppBytes || !pNumBytes) return false;
  bool allocated = false;
  if (*ppBytes) {
    // A buffer that is too small leaves *pNumBytes as it was; the size needed appears in the log,
    // and MP4GetTrackMaxSampleSize can serve to size a buffer beforehand.
    if (*pNumBytes < s->size) {
      mp4::Log(MP4_LOG_ERROR, "sample %u of track %u needs %u bytes, buffer has %u", sampleId, trackId, s->size,
               *pNumBytes);
      return false;
    }
  } else {
    *ppBytes = static_cast<uint8_t*>(std::malloc(s->size ? s->size : 1));
    if (!*ppBytes) return false;
    allocated = true;
  }
  // Samples are read on demand from their file offset, so each call moves the position of the
  // shared `io`.
  if (!f->io.Seek(s->offset) || !f->io.ReadExact(*ppBytes, s->size)) {
    mp4::Log(MP4_LOG_ERROR, "sample %u of track %u lies outside the file", sampleId, trackId);
    // Just a buffer allocated by this call is freed; the caller's own stays theirs, and its
    // contents should not be used after a failure.
    if (allocated) {
      std::free(*ppBytes);
      *ppBytes = nullptr;
    }
    return false;
  }
  *pNumBytes = s->size;
  if (pStartTime) *pStartTime = s->dts;
  if (pDuration) *pDuration = s->duration;
  // The offset is handed out unsigned, so a negative one would arrive as a very large number; cast
  // it to int64_t before adding it to the start time.
  if (pRenderingOffset) *pRenderingOffset = static_cast<MP4Duration>(s->ctsOffset);
  if (pIsSyncSample) *pIsSyncSample = s->sync;
  return true;
}

MP4Timestamp MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId) {
  const mp4::Sample* s = GetSample(hFile, trackId, sampleId);
  return s ? s->dts : MP4_INVALID_TIMESTAMP;
}

// Finds the sample playing at `when` by binary search, which needs the samples in order of dts.
// With starts 0, 100 and 200 and durations of 100, time 150 finds the start at 200, steps back one
// and returns id 2.
MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when, bool wantSyncSample) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || t->samples.empty()) return MP4_INVALID_SAMPLE_ID;
  // The sample whose span holds the time: the last one that starts at or before it.
  auto it = std::upper_bound(t->samples.begin(), t->samples.end(), when,
                             [](MP4Timestamp w, const mp4::Sample& s) { return w < s.dts; });
  // The time lies before the first sample starts.
  if (it == t->samples.begin()) return MP4_INVALID_SAMPLE_ID;
  size_t index = static_cast<size_t>(it - t->samples.begin()) - 1;
  const mp4::Sample& s = t->samples[index];
  // Past the end of the last sample there is no match: 300 fails in the example above. A last
  // sample of duration 0 counts as one tick long, so its own start time still finds it.
  if (index + 1 == t->samples.size() && when >= s.dts + std::max<uint32_t>(s.duration, 1)) return MP4_INVALID_SAMPLE_ID;
  // Searches forward, so the result may start after `when`: if just samples 1 and 3 are sync
  // samples, time 150 gives 3. With none left, the call fails.
  if (wantSyncSample) {
    while (index < t->samples.size() && !t->samples[index].sync) ++index;
    if (index == t->samples.size()) return MP4_INVALID_SAMPLE_ID;
  }
  return static_cast<MP4SampleId>(index + 1);
}

int8_t MP4GetSampleSync(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId) {
  const mp4::Sample* s = GetSample(hFile, trackId, sampleId);
  // Three results: 1 for a sync sample, 0 for another sample, -1 when there is no such sample.
  // Testing for non-zero would take -1 for a sync sample.
  return s ? (s->sync ? 1 : 0) : -1;
}

uint32_t MP4GetTimeScale(MP4FileHandle hFile) {
  File* f = AsFile(hFile);
  return f ? f->movieTimeScale : 0;
}

MP4EditId MP4GetTrackNumberOfEdits(MP4FileHandle hFile, MP4TrackId trackId) {
  Track* t = GetTrack(hFile, trackId);
  return t ? static_cast<MP4EditId>(t->edits.size()) : 0;
}

MP4Timestamp MP4GetTrackEditMediaStart(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || editId == MP4_INVALID_EDIT_ID || editId > t->edits.size()) return MP4_INVALID_TIMESTAMP;
  // An empty edit holds -1, which becomes the same value as MP4_INVALID_TIMESTAMP. Compare the id
  // with MP4GetTrackNumberOfEdits to tell an empty edit from a missing one.
  return static_cast<MP4Timestamp>(t->edits[editId - 1].mediaTime);
}

MP4Duration MP4GetTrackEditDuration(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId) {
  Track* t = GetTrack(hFile, trackId);
  if (!t || editId == MP4_INVALID_EDIT_ID || editId > t->edits.size()) return MP4_INVALID_DURATION;
  // The value is in movie ticks, so divide by MP4GetTimeScale, not by the track's time scale, to
  // get seconds.
  return t->edits[editId - 1].duration;
}

}  // extern "C"
