/*
 * Ties the MP3 codec to the names and ids that callers use: one fixed send description, an encoder
 * chosen by payload name and decoders chosen by id. A supported id need not have a decoder here:
 * 26 passes CodecSupported but gets a rate of -1 and a null decoder.
 */
#include "webrtc/modules/audio_coding/codecs/mp3/mp3_codec_tables.h"

#include <strings.h>

#include <cstring>

#include "webrtc/base/logging.h"
#include "webrtc/modules/audio_coding/codecs/mp3/audio_decoder_mp3.h"
#include "webrtc/modules/audio_coding/codecs/mp3/audio_encoder_mp3.h"

namespace webrtc {

namespace acm2 {

const CodecInst& Mp3SendCodec() {
  // Built once, on first use; the returned reference stays valid until the program ends.
  static const CodecInst row = [] {
    CodecInst c{};
    c.pltype = 123;
    std::strncpy(c.plname, "mp3", sizeof(c.plname));
    c.plfreq = 32000;
    // 1152 samples at 32000 Hz last 36 ms.
    c.pacsize = 1152;
    c.channels = 1;
    c.rate = 24000;
    return c;
  }();
  return row;
}

std::unique_ptr<AudioEncoder> CreateEncoder(const CodecInst& speech_inst) {
  // The stock codecs (isac, opus, pcmu, pcma, l16, ilbc, g722) run inside
  // webrtcbin here; this module builds only the MP3 encoder.
  if (strncasecmp(speech_inst.plname, "mp3", sizeof(speech_inst.plname)) == 0)
    return std::make_unique<AudioEncoderMp3>(speech_inst);
  // A name that fills the whole field has no closing zero; the extra byte supplies one for the
  // log.
  char name[sizeof(speech_inst.plname) + 1] = {0};
  std::memcpy(name, speech_inst.plname, sizeof(speech_inst.plname));
  LOG(LS_ERROR) << "webrtc::acm2::`anonymous-namespace'::CreateEncoder" << ": "
                << "Could not create encoder of type " << name;
  return nullptr;
}

}  // namespace acm2

bool CodecSupported(int decoder_id) { return decoder_id >= 0 && decoder_id < 29; }

int CodecSampleRateHz(int decoder_id) {
  switch (decoder_id) {
    case static_cast<int>(NetEqDecoder::kDecoderMp3):
    case static_cast<int>(NetEqDecoder::kDecoderMp3_2ch):
      return 32000;
    default:
      return -1;
  }
}

std::unique_ptr<AudioDecoder> CreateAudioDecoder(int decoder_id) {
  switch (decoder_id) {
    case static_cast<int>(NetEqDecoder::kDecoderMp3):
      return std::make_unique<AudioDecoderMp3>(1, 32000);
    case static_cast<int>(NetEqDecoder::kDecoderMp3_2ch):
      return std::make_unique<AudioDecoderMp3>(2, 32000);
    default:
      return nullptr;
  }
}

}  // namespace webrtc
