// nestegg's WebM demuxer interface: initialise over read/seek/tell callbacks,
// ask for tracks and their parameters, seek a track, read packets.
#ifndef NESTEGG_NESTEGG_H_
#define NESTEGG_NESTEGG_H_

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct nestegg nestegg;
typedef struct nestegg_packet nestegg_packet;

#define NESTEGG_TRACK_VIDEO 0
#define NESTEGG_TRACK_AUDIO 1
#define NESTEGG_TRACK_UNKNOWN 2147483647

#define NESTEGG_CODEC_VP8 0
#define NESTEGG_CODEC_VORBIS 1
#define NESTEGG_CODEC_VP9 2
#define NESTEGG_CODEC_OPUS 3
#define NESTEGG_CODEC_UNKNOWN 2147483647

#define NESTEGG_LOG_DEBUG 1
#define NESTEGG_LOG_INFO 10
#define NESTEGG_LOG_WARNING 100
#define NESTEGG_LOG_ERROR 1000

typedef struct {
  // 1 when all `length` bytes were read, 0 at the end of the input, -1 on error.
  int (*read)(void* buffer, size_t length, void* userdata);
  // 0 on success, -1 on error (whence as for fseek).
  int (*seek)(int64_t offset, int whence, void* userdata);
  int64_t (*tell)(void* userdata);
  void* userdata;
} nestegg_io;

typedef struct {
  unsigned int width;
  unsigned int height;
  unsigned int display_width;
  unsigned int display_height;
} nestegg_video_params;

typedef struct {
  double rate;
  unsigned int channels;
  unsigned int depth;
  uint64_t codec_delay;
  uint64_t seek_preroll;
} nestegg_audio_params;

typedef void (*nestegg_log)(nestegg* context, unsigned int severity, const char* format, ...);

// 0 once the tracks are known; -1 for input that is no WebM.
int nestegg_init(nestegg** context, nestegg_io io, nestegg_log callback, int64_t max_offset);
void nestegg_destroy(nestegg* context);
int nestegg_duration(nestegg* context, uint64_t* duration_ns);
int nestegg_track_count(nestegg* context, unsigned int* tracks);
int nestegg_track_codec_id(nestegg* context, unsigned int track);
int nestegg_track_type(nestegg* context, unsigned int track);
int nestegg_track_video_params(nestegg* context, unsigned int track, nestegg_video_params* params);
int nestegg_track_audio_params(nestegg* context, unsigned int track, nestegg_audio_params* params);
// The codec's set-up data: Vorbis's three headers (identification, comment,
// setup), split out of the track's private data, or another codec's private
// data as one item; -1 when there is none or Vorbis's does not split.
int nestegg_track_codec_data_count(nestegg* context, unsigned int track, unsigned int* count);
// Item `item` of that data (for Opus, item 0 is its private data); the bytes
// stay the context's. 0 on success.
int nestegg_track_codec_data(nestegg* context, unsigned int track, unsigned int item, unsigned char** data,
                             size_t* length);
// Moves to the last cluster starting at or before `tstamp_ns`; 0 on success.
int nestegg_track_seek(nestegg* context, unsigned int track, uint64_t tstamp_ns);
// 1 with a packet, 0 at the end, -1 on error.
int nestegg_read_packet(nestegg* context, nestegg_packet** packet);
void nestegg_free_packet(nestegg_packet* packet);
int nestegg_packet_track(nestegg_packet* packet, unsigned int* track);
int nestegg_packet_tstamp(nestegg_packet* packet, uint64_t* tstamp_ns);
// 1 key frame, 0 not, -1 unknown.
int nestegg_packet_has_keyframe(nestegg_packet* packet);
int nestegg_packet_count(nestegg_packet* packet, unsigned int* count);
int nestegg_packet_data(nestegg_packet* packet, unsigned int item, unsigned char** data, size_t* length);
}

#endif  // NESTEGG_NESTEGG_H_
