// Speex wideband encoding of 16 kHz speech into length-prefixed frame records: a 32-bit
// little-endian byte count, then that many bytes of one frame's Speex bits.
#pragma once

#include <cstdint>

namespace tovel_rtc {

struct VoiceEncoder;

// A wideband encoder at the given quality (0-10); null on failure.
VoiceEncoder* voice_encode_init(int quality);
// Samples per frame (320).
int voice_encode_frame_size(const VoiceEncoder* encoder);
// Encodes sample_count samples, frame by frame (a short last frame is padded with silence),
// appending one record per frame to out, which holds out_capacity bytes. Returns the bytes
// written; records that do not fit whole are not written.
int voice_encode(VoiceEncoder* encoder, int frame_size, const int16_t* pcm, int sample_count, uint8_t* out,
                 int out_capacity);
void voice_encode_release(VoiceEncoder* encoder);

}  // namespace tovel_rtc
