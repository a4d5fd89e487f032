#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_MP3_CODEC_TABLES_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_MP3_CODEC_TABLES_H_

// Where the audio coding module knows the MP3 codec: its send-codec row, the
// encoder factory case and NetEq's decoder ids. The stand-in's calls are
// negotiated by webrtcbin, which offers no MP3; these small tables hold just
// what this codec adds.

#include <memory>

#include "webrtc/common_types.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder.h"

namespace webrtc {

enum class NetEqDecoder {
  kDecoderOpus_2ch = 26,
  kDecoderMp3 = 27,
  kDecoderMp3_2ch = 28,
};

namespace acm2 {

// {123, "mp3", 32000 Hz, 1152 samples, 1 channel, 24000 bit/s}; its NetEq id is 27.
const CodecInst& Mp3SendCodec();
constexpr NetEqDecoder kMp3SendCodecDecoder = NetEqDecoder::kDecoderMp3;

// The encoder for a codec description, by its payload name without regard
// to case; null (and an error line) for a name the module does not know.
std::unique_ptr<AudioEncoder> CreateEncoder(const CodecInst& speech_inst);

}  // namespace acm2

// Ids below 29 are supported; the MP3 ids decode at 32000 Hz.
bool CodecSupported(int decoder_id);
int CodecSampleRateHz(int decoder_id);
// The MP3 decoders; null for other ids.
std::unique_ptr<AudioDecoder> CreateAudioDecoder(int decoder_id);

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_MP3_CODEC_TABLES_H_
