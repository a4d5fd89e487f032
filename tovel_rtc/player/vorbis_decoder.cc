/*
 * Decodes Vorbis packets to interleaved 16-bit samples with libvorbis. Create feeds the three
 * headers in order, checks the format they announce and only then builds the synthesis state, so a
 * decoder that exists is ready for sound. Decode then runs one packet at a time through that
 * state, which carries over from packet to packet; packets must therefore come in stream order.
 */
#include "tovel_rtc/player/vorbis_decoder.h"

#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>

#include "webrtc/base/logging.h"

namespace tovel_rtc {

struct VorbisDecoder::State {
  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
  bool dsp_ready = false;
  bool block_ready = false;

  State() {
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
  }
  // Clears in reverse order of set-up, since the block depends on the dsp state and that on the
  // info. The flags let Create give up halfway: parts not yet initialised are skipped.
  ~State() {
    if (block_ready) vorbis_block_clear(&block);
    if (dsp_ready) vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
};

namespace {

// Wraps the bytes without copying, so they must outlive the libvorbis call. Number 0 marks the
// beginning of the stream, which libvorbis requires of the identification header; granule position
// -1 means unknown.
ogg_packet Packet(const uint8_t* data, size_t length, int64_t number) {
  ogg_packet op{};
  op.packet = const_cast<unsigned char*>(data);  // libvorbis reads it only
  op.bytes = static_cast<long>(length);
  op.b_o_s = number == 0;
  op.granulepos = -1;
  op.packetno = number;
  return op;
}

}  // namespace

std::unique_ptr<VorbisDecoder> VorbisDecoder::Create(const std::vector<Header>& headers) {
  if (headers.size() != 3) {
    LOG(LS_WARNING) << "vorbis: " << headers.size() << " headers, 3 expected";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!headers[i].data || headers[i].length == 0 || headers[i].length > (1u << 24)) {
      LOG(LS_WARNING) << "vorbis: header " << i << " is empty or too long";
      return nullptr;
    }
    ogg_packet op = Packet(headers[i].data, headers[i].length, static_cast<int64_t>(i));
    const int r = vorbis_synthesis_headerin(&state->info, &state->comment, &op);
    if (r != 0) {
      LOG(LS_WARNING) << "vorbis: header " << i << " refused (" << r << ")";
      return nullptr;
    }
  }
  const int channels = state->info.channels;
  const long rate = state->info.rate;
  // Checked before synthesis is set up, because the header values come straight from the stream.
  if (channels < 1 || channels > kMaxChannels || rate < 8000 || rate > 192000) {
    LOG(LS_WARNING) << "vorbis: " << channels << " channels at " << rate << " Hz not played";
    return nullptr;
  }
  if (vorbis_synthesis_init(&state->dsp, &state->info) != 0) {
    LOG(LS_WARNING) << "vorbis: decoder set-up failed";
    return nullptr;
  }
  state->dsp_ready = true;
  if (vorbis_block_init(&state->dsp, &state->block) != 0) {
    LOG(LS_WARNING) << "vorbis: block set-up failed";
    return nullptr;
  }
  state->block_ready = true;
  std::unique_ptr<VorbisDecoder> decoder(new VorbisDecoder(std::move(state)));
  decoder->rate_ = static_cast<int>(rate);
  decoder->channels_ = channels;
  return decoder;
}

VorbisDecoder::VorbisDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

VorbisDecoder::~VorbisDecoder() = default;

int VorbisDecoder::Decode(const uint8_t* data, size_t length, std::vector<int16_t>* pcm) {
  if (!data || length == 0 || length > (1u << 24) || !pcm) return -1;
  // The number advances even if the packet then fails. Sound starts at 3, after headers 0 to 2.
  ogg_packet op = Packet(data, length, packet_number_++);
  const int r = vorbis_synthesis(&state_->block, &op);
  if (r != 0) {
    LOG(LS_WARNING) << "vorbis: packet of " << length << " bytes not decoded (" << r << ")";
    return -1;
  }
  if (vorbis_synthesis_blockin(&state_->dsp, &state_->block) != 0) {
    LOG(LS_WARNING) << "vorbis: packet of " << length << " bytes out of order";
    return -1;
  }
  int frames = 0;
  float** channels = nullptr;
  int n;
  // Zero frames is a normal result: the first sound packet only primes the overlap with the next
  // one.
  while ((n = vorbis_synthesis_pcmout(&state_->dsp, &channels)) > 0) {
    const size_t at = pcm->size();
    pcm->resize(at + static_cast<size_t>(n) * static_cast<size_t>(channels_));
    int16_t* out = pcm->data() + at;
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels_; ++c) {
        // Clamped before the cast, as decoded peaks can pass full scale: 1.5 gives 49150.5 and is
        // stored as 32767.
        const float v = std::clamp(channels[c][i] * 32767.0f, -32768.0f, 32767.0f);
        *out++ = static_cast<int16_t>(std::lrintf(v));
      }
    // Tells libvorbis the frames were taken; without it pcmout would offer the same ones again and
    // the loop would not end.
    vorbis_synthesis_read(&state_->dsp, n);
    frames += n;
  }
  return frames;
}

}  // namespace tovel_rtc
