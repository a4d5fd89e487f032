// WAV decoding under dr_wav's calls: initialise from callbacks, a file or a
// memory block, read 16-bit frames, seek to a frame, release. The RIFF reader
// underneath is this project's own (dr_wav itself is not packaged here); it
// reads PCM of 8, 16, 24 and 32 bits, IEEE float of 32 and 64 bits, A-law and
// mu-law, plain or in an extensible format chunk, and refuses anything else.
// Every header field is checked before use: a damaged file fails to open or
// ends early, it never reads outside its buffers.
#ifndef DR_WAV_H
#define DR_WAV_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef int8_t drwav_int8;
typedef uint8_t drwav_uint8;
typedef int16_t drwav_int16;
typedef uint16_t drwav_uint16;
typedef int32_t drwav_int32;
typedef uint32_t drwav_uint32;
typedef int64_t drwav_int64;
typedef uint64_t drwav_uint64;
typedef drwav_uint32 drwav_bool32;
typedef drwav_int32 drwav_result;

#define DRWAV_TRUE 1
#define DRWAV_FALSE 0
#define DRWAV_SUCCESS 0
#define DRWAV_INVALID_ARGS -2

#define DR_WAVE_FORMAT_PCM 0x1
#define DR_WAVE_FORMAT_ADPCM 0x2
#define DR_WAVE_FORMAT_IEEE_FLOAT 0x3
#define DR_WAVE_FORMAT_ALAW 0x6
#define DR_WAVE_FORMAT_MULAW 0x7
#define DR_WAVE_FORMAT_EXTENSIBLE 0xFFFE

typedef enum { drwav_seek_origin_start, drwav_seek_origin_current } drwav_seek_origin;

// Bytes actually read (fewer at the end of the stream).
typedef size_t (*drwav_read_proc)(void* pUserData, void* pBufferOut, size_t bytesToRead);
// Moves by `offset` bytes from the start or the current position.
typedef drwav_bool32 (*drwav_seek_proc)(void* pUserData, int offset, drwav_seek_origin origin);

// Kept for the shape of the calls; the reader allocates nothing per call.
typedef struct {
  void* pUserData;
} drwav_allocation_callbacks;

typedef struct {
  drwav_uint16 formatTag;
  drwav_uint16 channels;
  drwav_uint32 sampleRate;
  drwav_uint32 avgBytesPerSec;
  drwav_uint16 blockAlign;
  drwav_uint16 bitsPerSample;
  drwav_uint16 extendedSize;
  drwav_uint16 validBitsPerSample;
  drwav_uint32 channelMask;
  drwav_uint8 subFormat[16];
} drwav_fmt;

typedef struct {
  drwav_read_proc onRead;
  drwav_seek_proc onSeek;
  void* pUserData;

  drwav_fmt fmt;
  drwav_uint32 sampleRate;
  drwav_uint16 channels;
  drwav_uint16 bitsPerSample;
  // The format tag with an extensible chunk resolved to its sub-format.
  drwav_uint16 translatedFormatTag;
  drwav_uint64 totalPCMFrameCount;
  drwav_uint64 dataChunkDataSize;
  drwav_uint64 dataChunkDataPos;
  drwav_uint64 bytesRemaining;
  drwav_uint64 readCursorInPCMFrames;

  // Used by drwav_init_memory.
  struct {
    const drwav_uint8* data;
    size_t dataSize;
    size_t currentReadPos;
  } memoryStream;
  // Owned by drwav_init_file*, closed by drwav_uninit.
  FILE* file;
} drwav;

drwav_bool32 drwav_init(drwav* pWav, drwav_read_proc onRead, drwav_seek_proc onSeek, void* pUserData,
                        const drwav_allocation_callbacks* pAllocationCallbacks);
// Only regular files are opened.
drwav_bool32 drwav_init_file(drwav* pWav, const char* filename,
                             const drwav_allocation_callbacks* pAllocationCallbacks);
drwav_bool32 drwav_init_file_w(drwav* pWav, const wchar_t* filename,
                               const drwav_allocation_callbacks* pAllocationCallbacks);
// The block must outlive the decoder.
drwav_bool32 drwav_init_memory(drwav* pWav, const void* data, size_t dataSize,
                               const drwav_allocation_callbacks* pAllocationCallbacks);
drwav_result drwav_uninit(drwav* pWav);

// Frames read into pBufferOut (framesToRead x channels samples); fewer at the
// end of the data or of the stream.
drwav_uint64 drwav_read_pcm_frames_s16(drwav* pWav, drwav_uint64 framesToRead, drwav_int16* pBufferOut);
// False when the frame lies beyond the data or the stream cannot seek.
drwav_bool32 drwav_seek_to_pcm_frame(drwav* pWav, drwav_uint64 targetFrameIndex);

#endif  // DR_WAV_H
