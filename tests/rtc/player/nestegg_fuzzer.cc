// The WebM demuxer over bytes from outside: initialise, list the tracks, read
// every packet, seek back and read again; Vorbis tracks are set up from their
// headers and their packets decoded, as the player does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "nestegg/nestegg.h"
#include "tovel_rtc/player/vorbis_decoder.h"

namespace {

// The input bytes seen as a file. The bytes are borrowed, and pos stays between 0 and size, which
// Read relies on when it subtracts.
struct Memory {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// Gives 1 for a whole read, 0 at the end and -1 for a partial one: with size 10 and pos 8, a
// request for 4 bytes fails and leaves pos at 8.
int Read(void* buffer, size_t length, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (length == 0) return 1;
  if (m->pos >= m->size) return 0;
  if (length > m->size - m->pos) return -1;
  std::memcpy(buffer, m->data + m->pos, length);
  m->pos += length;
  return 1;
}

int Seek(int64_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->size);
  // Only the upper side can overflow: base is never negative, so adding a negative offset stays in
  // range.
  if (offset > INT64_MAX - base) return -1;
  const int64_t at = base + offset;
  if (at < 0 || at > static_cast<int64_t>(m->size)) return -1;
  m->pos = static_cast<size_t>(at);
  return 0;
}

int64_t Tell(void* user) { return static_cast<int64_t>(static_cast<Memory*>(user)->pos); }

// Shared by the entry point, which sets both, and ReadAll; the track number counts only while a
// decoder exists.
std::unique_ptr<tovel_rtc::VorbisDecoder> g_vorbis;
unsigned g_vorbis_track = 0;

void ReadAll(nestegg* n, int limit) {
  std::vector<int16_t> pcm;
  nestegg_packet* p = nullptr;
  // The limit is tested before the read, so no packet is fetched and then left unfreed.
  while (limit-- > 0 && nestegg_read_packet(n, &p) == 1) {
    unsigned track = 0, count = 0;
    uint64_t ts = 0;
    nestegg_packet_track(p, &track);
    nestegg_packet_tstamp(p, &ts);
    nestegg_packet_has_keyframe(p);
    nestegg_packet_count(p, &count);
    for (unsigned i = 0; i < count; ++i) {
      unsigned char* data = nullptr;
      size_t size = 0;
      if (nestegg_packet_data(p, i, &data, &size) == 0 && size > 0) {
        (void)data[size - 1];
        pcm.clear();
        if (g_vorbis && track == g_vorbis_track) g_vorbis->Decode(data, size, &pcm);
      }
    }
    // The data pointers belong to the packet, so decoding has to come before this.
    nestegg_free_packet(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory m{data, size, 0};
  nestegg_io io{Read, Seek, Tell, &m};
  nestegg* n = nullptr;
  // The -1 sets no limit on how far nestegg may read.
  if (nestegg_init(&n, io, nullptr, -1) != 0) return 0;
  unsigned tracks = 0;
  uint64_t duration = 0;
  nestegg_duration(n, &duration);
  nestegg_track_count(n, &tracks);
  for (unsigned t = 0; t < tracks; ++t) {
    nestegg_video_params v;
    nestegg_audio_params a;
    nestegg_track_codec_id(n, t);
    nestegg_track_type(n, t);
    nestegg_track_video_params(n, t, &v);
    nestegg_track_audio_params(n, t, &a);
    unsigned count = 0;
    std::vector<tovel_rtc::VorbisDecoder::Header> headers;
    if (nestegg_track_codec_data_count(n, t, &count) == 0) {
      for (unsigned h = 0; h < count; ++h) {
        unsigned char* bytes = nullptr;
        size_t length = 0;
        if (nestegg_track_codec_data(n, t, h, &bytes, &length) == 0) headers.push_back({bytes, length});
      }
    }
    // Once a decoder exists, later Vorbis tracks are passed over.
    if (!g_vorbis && nestegg_track_codec_id(n, t) == NESTEGG_CODEC_VORBIS) {
      g_vorbis = tovel_rtc::VorbisDecoder::Create(headers);
      g_vorbis_track = t;
    }
  }
  ReadAll(n, 10000);
  // The second pass goes on with the same decoder, state included.
  if (tracks > 0 && nestegg_track_seek(n, 0, 100000000) == 0) ReadAll(n, 10000);
  // Without this the next input would keep this one's decoder and skip its own setup.
  g_vorbis.reset();
  nestegg_destroy(n);
  return 0;
}
