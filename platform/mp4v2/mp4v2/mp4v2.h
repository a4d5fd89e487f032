// A small MP4 (ISO base media file) writer and reader under the mp4v2 names.
// Track ids and sample ids start at 1; 0 means "none". Times and durations are in
// the track's own ticks (its time scale) unless a function says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

typedef void* MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;
typedef uint32_t MP4EditId;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)0)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_TIMESTAMP ((MP4Timestamp)-1)
#define MP4_INVALID_DURATION ((MP4Duration)-1)
#define MP4_INVALID_EDIT_ID ((MP4EditId)0)

#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"

// Object type indications of the elementary stream descriptor.
#define MP4_MPEG4_AUDIO_TYPE 0x40
#define MP4_MPEG2_AAC_MAIN_AUDIO_TYPE 0x66
#define MP4_MPEG2_AAC_LC_AUDIO_TYPE 0x67
#define MP4_MPEG2_AAC_SSR_AUDIO_TYPE 0x68
#define MP4_MPEG2_AUDIO_TYPE 0x69
#define MP4_MPEG1_AUDIO_TYPE 0x6B

typedef enum MP4FileMode_e { FILEMODE_UNDEFINED, FILEMODE_READ, FILEMODE_MODIFY, FILEMODE_CREATE } MP4FileMode;

// File callbacks for reading from something other than a local file. Each returns
// non-zero on failure. seek is absolute.
typedef struct MP4FileProvider_s {
  void* (*open)(const char* name, MP4FileMode mode);
  int (*seek)(void* handle, int64_t pos);
  int (*read)(void* handle, void* buffer, int64_t size, int64_t* nin, int64_t maxChunkSize);
  int (*write)(void* handle, const void* buffer, int64_t size, int64_t* nout, int64_t maxChunkSize);
  int (*close)(void* handle);
} MP4FileProvider;

typedef enum MP4LogLevel_e { MP4_LOG_NONE = 0, MP4_LOG_ERROR = 1, MP4_LOG_WARNING = 2, MP4_LOG_INFO = 3, MP4_LOG_VERBOSE1 = 4 } MP4LogLevel;
typedef void (*MP4LogCallback)(MP4LogLevel level, const char* fmt, va_list ap);

// Where diagnostics (errors in files, MP4Dump) go; default: errors to stderr.
void MP4SetLogCallback(MP4LogCallback cb);
void MP4LogSetLevel(MP4LogLevel level);

void MP4Free(void* p);

// Writing.
MP4FileHandle MP4Create(const char* fileName, uint32_t flags = 0);
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen);
MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType = MP4_MPEG4_AUDIO_TYPE);
// An audio track whose sample entry is "Opus" with an Opus specific box ("dOps").
MP4TrackId MP4AddOpusAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint16_t channels, uint32_t sampleRate);
bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize);
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration = MP4_INVALID_DURATION, MP4Duration renderingOffset = 0,
                    bool isSyncSample = true);
// Edit lists. Edit ids start at 1; MP4_INVALID_EDIT_ID as `editId` appends. `startTime`
// is in track ticks (-1 for an empty edit, which delays the track), `duration` in movie
// ticks (0 on the last edit: to the end of the track).
MP4EditId MP4AddTrackEdit(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId = MP4_INVALID_EDIT_ID,
                          MP4Timestamp startTime = 0, MP4Duration duration = 0, bool dwell = false);
bool MP4DeleteTrackEdit(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId);
// A fragmented recording describes its tracks once, before the first fragment: that
// fragment waits a while for this many tracks (default 1).
void MP4SetExpectedTrackCount(MP4FileHandle hFile, uint32_t count);
// Finishes and closes the file; false when a written file could not be finished (it then
// holds its samples up to the last whole fragment).
bool MP4Close(MP4FileHandle hFile, uint32_t flags = 0);

// Reading.
MP4FileHandle MP4Read(const char* fileName);
MP4FileHandle MP4ReadProvider(const char* fileName, const MP4FileProvider* fileProvider = 0);
bool MP4Dump(MP4FileHandle hFile, bool dumpImplicits = false);
char* MP4Info(MP4FileHandle hFile, MP4TrackId trackId = MP4_INVALID_TRACK_ID);
uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type = 0, uint8_t subType = 0);
MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type = 0, uint8_t subType = 0);
const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId);
const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId);
uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId);
MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId);
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId);
double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId);
uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle hFile, MP4TrackId trackId);
// Lists end with a null entry (sizes with 0); free each entry and each list with MP4Free.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
int MP4GetTrackAudioChannels(MP4FileHandle hFile, MP4TrackId trackId);
uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle hFile, MP4TrackId trackId);
uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle hFile, MP4TrackId trackId);
bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig, uint32_t* pConfigSize);
// With *ppBytes set, *pNumBytes is the buffer's size on entry (too small fails);
// otherwise the sample is allocated (free with MP4Free).
bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes,
                   uint32_t* pNumBytes, MP4Timestamp* pStartTime = 0, MP4Duration* pDuration = 0,
                   MP4Duration* pRenderingOffset = 0, bool* pIsSyncSample = 0);
MP4Timestamp MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId);
MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when,
                                   bool wantSyncSample = false);
int8_t MP4GetSampleSync(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId);
uint32_t MP4GetTimeScale(MP4FileHandle hFile);  // of the movie
MP4EditId MP4GetTrackNumberOfEdits(MP4FileHandle hFile, MP4TrackId trackId);
MP4Timestamp MP4GetTrackEditMediaStart(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId);
MP4Duration MP4GetTrackEditDuration(MP4FileHandle hFile, MP4TrackId trackId, MP4EditId editId);

}  // extern "C"
