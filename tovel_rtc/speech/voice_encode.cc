/*
 * Turns 16-bit PCM into a run of length-prefixed Speex records. The caller creates an encoder,
 * asks it for its frame size, passes that size back with each block of samples and finally
 * releases the encoder. Speex state carries over from call to call, so each speech stream needs
 * its own encoder.
 */
#include "tovel_rtc/speech/voice_encode.h"

#include <speex/speex.h>

#include <cstring>
#include <vector>

#include "webrtc/base/logging.h"

namespace tovel_rtc {

struct VoiceEncoder {
  void* state = nullptr;
  SpeexBits bits;
  // Lent to bits, which writes into it without owning it, so it must live as long as bits does.
  std::vector<char> buffer = std::vector<char>(2000);
  int frame_size = 0;
};

VoiceEncoder* voice_encode_init(int quality) {
  LOG(LS_INFO) << "enc init";
  auto* enc = new VoiceEncoder;
  speex_bits_init_buffer(&enc->bits, enc->buffer.data(), static_cast<int>(enc->buffer.size()));
  enc->state = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
  if (!enc->state) {
    delete enc;
    return nullptr;
  }
  speex_encoder_ctl(enc->state, SPEEX_SET_QUALITY, &quality);
  speex_encoder_ctl(enc->state, SPEEX_GET_FRAME_SIZE, &enc->frame_size);
  LOG(LS_INFO) << "enc_frame_size=" << enc->frame_size;
  return enc;
}

int voice_encode_frame_size(const VoiceEncoder* encoder) { return encoder ? encoder->frame_size : 0; }

int voice_encode(VoiceEncoder* enc, int frame_size, const int16_t* pcm, int sample_count, uint8_t* out,
                 int out_capacity) {
  if (!enc || !pcm || !out || sample_count <= 0 || frame_size != enc->frame_size || frame_size <= 0) return 0;
  std::vector<float> frame(static_cast<size_t>(frame_size));
  int written = 0;
  // With frames of 320, 700 samples make three records; the last holds 60 samples and 260 zeros.
  for (int at = 0; at < sample_count; at += frame_size) {
    // The last frame is padded with silence from this buffer, never read past the caller's.
    int n = sample_count - at < frame_size ? sample_count - at : frame_size;
    for (int i = 0; i < frame_size; ++i) frame[i] = i < n ? static_cast<float>(pcm[at + i]) : 0.0f;
    speex_bits_reset(&enc->bits);
    // Speex's float input uses the 16-bit range, so the samples are not scaled to 1.0.
    speex_encode(enc->state, frame.data(), &enc->bits);
    int bytes = (speex_bits_nbytes(&enc->bits));
    // The terminator only fills the last started byte, so the count taken before it still holds.
    speex_bits_insert_terminator(&enc->bits);
    if (written + 4 + bytes > out_capacity) break;  // whole records only
    char* data = reinterpret_cast<char*>(out + written + 4);
    int n_bytes = speex_bits_write(&enc->bits, data, bytes);
    uint32_t len = static_cast<uint32_t>(n_bytes);
    for (int k = 0; k < 4; ++k) out[written + k] = static_cast<uint8_t>(len >> (8 * k));
    written += 4 + n_bytes;
  }
  return written;
}

void voice_encode_release(VoiceEncoder* enc) {
  LOG(LS_INFO) << "enc release";
  if (!enc) return;
  speex_bits_destroy(&enc->bits);
  if (enc->state) speex_encoder_destroy(enc->state);
  delete enc;
}

}  // namespace tovel_rtc
