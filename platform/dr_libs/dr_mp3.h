// MP3 decoding under dr_mp3's calls: a stream decoder (initialise from
// callbacks, a file or a memory block; read 16-bit frames with the channels
// and the rate asked for; seek to a frame; count the frames; release) and a
// frame decoder (one MPEG audio frame at a time from bytes the caller holds).
// libmpg123 decodes underneath; a stereo stream asked for one channel gives
// the average of both, another rate is reached through the speexdsp
// resampler. Damaged input ends decoding with what was decoded.
#ifndef DR_MP3_H
#define DR_MP3_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

typedef int8_t drmp3_int8;
typedef uint8_t drmp3_uint8;
typedef int16_t drmp3_int16;
typedef uint16_t drmp3_uint16;
typedef int32_t drmp3_int32;
typedef uint32_t drmp3_uint32;
typedef int64_t drmp3_int64;
typedef uint64_t drmp3_uint64;
typedef drmp3_uint32 drmp3_bool32;
typedef drmp3_int16 drmp3d_sample_t;

#define DRMP3_TRUE 1
#define DRMP3_FALSE 0
// The most samples (all channels) one frame decodes to.
#define DRMP3_MAX_SAMPLES_PER_FRAME (1152 * 2)

typedef enum { drmp3_seek_origin_start, drmp3_seek_origin_current } drmp3_seek_origin;

typedef size_t (*drmp3_read_proc)(void* pUserData, void* pBufferOut, size_t bytesToRead);
typedef drmp3_bool32 (*drmp3_seek_proc)(void* pUserData, int offset, drmp3_seek_origin origin);

// 0 in a field: the stream's own channel count or rate.
typedef struct {
  drmp3_uint32 outputChannels;
  drmp3_uint32 outputSampleRate;
} drmp3_config;

// One frame of the frame decoder.
typedef struct {
  int frame_bytes;  // bytes used, any junk before the frame included; 0: no whole frame yet
  int channels;
  int hz;
  int layer;
  int bitrate_kbps;
} drmp3dec_frame_info;

struct drmp3_impl;
struct drmp3dec_impl;

// The frame decoder's state. It keeps the bit reservoir between frames, so
// frames of one stream go through one state in order.
struct drmp3dec {
  drmp3dec() = default;
  ~drmp3dec();
  drmp3dec(const drmp3dec&) = delete;
  drmp3dec& operator=(const drmp3dec&) = delete;
  drmp3dec_impl* impl = nullptr;
};

struct drmp3 {
  drmp3() = default;
  ~drmp3();
  drmp3(const drmp3&) = delete;
  drmp3& operator=(const drmp3&) = delete;

  drmp3_uint32 channels = 0;    // of the output
  drmp3_uint32 sampleRate = 0;  // of the output
  drmp3_read_proc onRead = nullptr;
  drmp3_seek_proc onSeek = nullptr;
  void* pUserData = nullptr;
  drmp3_uint64 currentPCMFrame = 0;
  FILE* file = nullptr;  // owned by drmp3_init_file*
  drmp3_impl* impl = nullptr;
};

drmp3_bool32 drmp3_init(drmp3* pMP3, drmp3_read_proc onRead, drmp3_seek_proc onSeek, void* pUserData,
                        const drmp3_config* pConfig);
// Only regular files are opened.
drmp3_bool32 drmp3_init_file(drmp3* pMP3, const char* filePath, const drmp3_config* pConfig);
drmp3_bool32 drmp3_init_file_w(drmp3* pMP3, const wchar_t* filePath, const drmp3_config* pConfig);
// The block must outlive the decoder.
drmp3_bool32 drmp3_init_memory(drmp3* pMP3, const void* pData, size_t dataSize, const drmp3_config* pConfig);
void drmp3_uninit(drmp3* pMP3);

drmp3_uint64 drmp3_read_pcm_frames_s16(drmp3* pMP3, drmp3_uint64 framesToRead, drmp3_int16* pBufferOut);
drmp3_bool32 drmp3_seek_to_pcm_frame(drmp3* pMP3, drmp3_uint64 frameIndex);
// Decodes the whole stream's headers to count its frames, then goes back to
// where it was; 0 when that fails.
drmp3_uint64 drmp3_get_pcm_frame_count(drmp3* pMP3);

void drmp3dec_init(drmp3dec* dec);
// Decodes the first whole frame in `mp3` into `pcm` (room for
// DRMP3_MAX_SAMPLES_PER_FRAME); returns samples per channel, 0 when no whole
// frame is there yet (info->frame_bytes 0) or the bytes hold none.
int drmp3dec_decode_frame(drmp3dec* dec, const drmp3_uint8* mp3, int mp3_bytes, drmp3d_sample_t* pcm,
                          drmp3dec_frame_info* info);

#endif  // DR_MP3_H
