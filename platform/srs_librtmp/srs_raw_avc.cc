/*
 * Cuts H.264 Annex B and AAC ADTS streams into frames and packs frames into FLV tag bodies. Each
 * demux call takes one frame from the caller's SrsBuffer and returns a pointer into its bytes, so
 * those must outlive the frame. The packers write sequence headers and length-prefixed NAL units
 * to strings, and tag bodies to new[] arrays that the caller frees. No state is kept between
 * calls; AAC parameters travel in the codec struct.
 */
#include "srs_librtmp/srs_raw_avc.h"

#include <cstdint>
#include <cstring>

#include "srs_librtmp/srs_buffer.h"
#include "srs_librtmp/srs_kernel_error.h"

namespace {

// Length of the start code at `p` (3 or 4), 0 when there is none.
int StartCodeAt(const char* p, int left) {
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

}  // namespace

int SrsRawH264Stream::annexb_demux(SrsBuffer* stream, char** pframe, int* pnb_frame) {
  const int prefix = StartCodeAt(stream->head(), stream->left());
  if (prefix == 0) return ERROR_H264_API_NO_PREFIXED;
  stream->skip(prefix);
  char* start = stream->head();
  const int left = stream->left();
  // A 4-byte start code ends the unit at its first zero: 65 88 00 00 00 01 gives n = 2. Two start
  // codes in a row give an empty unit, n = 0, and still succeed.
  int n = 0;
  while (n < left && StartCodeAt(start + n, left - n) == 0) ++n;
  stream->skip(n);
  *pframe = start;
  *pnb_frame = n;
  return ERROR_SUCCESS;
}

bool SrsRawH264Stream::is_sps(const char* frame, int nb_frame) {
  return nb_frame >= 1 && (frame[0] & 0x1F) == 7;
}

bool SrsRawH264Stream::is_pps(const char* frame, int nb_frame) {
  return nb_frame >= 1 && (frame[0] & 0x1F) == 8;
}

int SrsRawH264Stream::mux_sequence_header(const std::string& sps, const std::string& pps, std::string& sh) {
  // Bytes 1 to 3 of the SPS are copied below, hence the minimum of 4, and each size must fit a
  // 16-bit field.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF)
    return ERROR_H264_SPS_PPS_INVALID;
  sh.clear();
  sh.push_back(1);                        // configuration version
  sh.push_back(sps[1]);                   // profile
  sh.push_back(sps[2]);                   // compatibility
  sh.push_back(sps[3]);                   // level
  sh.push_back(static_cast<char>(0xFF));  // 4-byte NAL lengths
  sh.push_back(static_cast<char>(0xE1));  // one SPS
  sh.push_back(static_cast<char>(sps.size() >> 8));
  sh.push_back(static_cast<char>(sps.size()));
  sh.append(sps);
  sh.push_back(1);  // one PPS
  sh.push_back(static_cast<char>(pps.size() >> 8));
  sh.push_back(static_cast<char>(pps.size()));
  sh.append(pps);
  return ERROR_SUCCESS;
}

int SrsRawH264Stream::mux_ipb_frame(const char* frame, int nb_frame, std::string& ibp) {
  if (nb_frame < 0) return ERROR_H264_SPS_PPS_INVALID;
  ibp.resize(4);
  for (int i = 0; i < 4; ++i) ibp[static_cast<size_t>(i)] = static_cast<char>(nb_frame >> (24 - 8 * i));
  ibp.append(frame, static_cast<size_t>(nb_frame));
  return ERROR_SUCCESS;
}

int SrsRawH264Stream::mux_avc2flv(const std::string& video, int8_t frame_type, int8_t avc_packet_type,
                                  uint32_t dts, uint32_t pts, char** flv, int* nb_flv) {
  const int size = 5 + static_cast<int>(video.size());
  char* body = new char[static_cast<size_t>(size)];
  SrsBuffer w(body, size);
  w.write_1bytes(static_cast<int8_t>(frame_type << 4 | 7));
  w.write_1bytes(avc_packet_type);
  // Only the difference is stored: pts 1080 and dts 1000 give 80. The dts itself has to travel in
  // the message header.
  w.write_3bytes(static_cast<int32_t>(pts - dts));
  w.write_bytes(video.data(), static_cast<int>(video.size()));
  *flv = body;
  *nb_flv = size;
  return ERROR_SUCCESS;
}

int SrsRawAacStream::adts_demux(SrsBuffer* stream, char** pframe, int* pnb_frame,
                                SrsRawAacStreamCodec& codec) {
  if (!stream->require(7)) return ERROR_ADTS_INVALID;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(stream->head());
  if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return ERROR_AAC_REQUIRED_ADTS;
  codec.protection_absent = static_cast<int8_t>(h[1] & 0x01);
  const int profile = (h[2] >> 6) & 0x03;
  codec.aac_object = static_cast<int8_t>(profile + 1);
  codec.sampling_frequency_index = static_cast<int8_t>((h[2] >> 2) & 0x0F);
  codec.channel_configuration = static_cast<int8_t>((h[2] & 0x01) << 2 | (h[3] >> 6));
  // The 13-bit length counts the header too and is split over three bytes: low bits 0 of h[3],
  // h[4] = 0x2E and h[5] = 0xE0 give 368 + 7 = 375.
  const int frame_length = (h[3] & 0x03) << 11 | h[4] << 3 | h[5] >> 5;
  const int header = codec.protection_absent ? 7 : 9;
  // The position has not moved yet, so a frame that is cut short can be tried again from its
  // header; codec is already partly overwritten.
  if (frame_length < header || !stream->require(frame_length) || codec.sampling_frequency_index > 12)
    return ERROR_ADTS_INVALID;
  codec.frame_length = static_cast<int16_t>(frame_length);
  // The FLV sound header: AAC is always declared 44 kHz, 16-bit, stereo.
  codec.sound_format = 10;
  codec.sound_rate = 3;
  codec.sound_size = 1;
  // Only configuration 1 is marked mono; 0 counts as stereo here, though mux_sequence_header
  // refuses it.
  codec.sound_type = codec.channel_configuration == 1 ? 0 : 1;
  stream->skip(header);
  *pframe = stream->head();
  *pnb_frame = frame_length - header;
  stream->skip(frame_length - header);
  return ERROR_SUCCESS;
}

int SrsRawAacStream::mux_sequence_header(const SrsRawAacStreamCodec* codec, std::string& sh) {
  if (codec->sampling_frequency_index > 12 || codec->channel_configuration < 1) return ERROR_ADTS_INVALID;
  sh.clear();
  // Five bits of object type, four of frequency index, four of channels, three zero bits: object
  // 2, index 4 and 2 channels give 12 10 in hex.
  sh.push_back(static_cast<char>(codec->aac_object << 3 | codec->sampling_frequency_index >> 1));
  sh.push_back(
      static_cast<char>((codec->sampling_frequency_index & 1) << 7 | codec->channel_configuration << 3));
  return ERROR_SUCCESS;
}

int SrsRawAacStream::mux_aac2flv(const char* frame, int nb_frame, const SrsRawAacStreamCodec* codec, uint32_t,
                                 char** flv, int* nb_flv) {
  const int size = 2 + nb_frame;
  char* body = new char[static_cast<size_t>(size)];
  // With the values adts_demux sets, stereo gives 0xAF and mono 0xAE.
  body[0] = static_cast<char>(codec->sound_format << 4 | codec->sound_rate << 2 | codec->sound_size << 1 |
                              codec->sound_type);
  body[1] = static_cast<char>(codec->aac_packet_type);
  if (nb_frame > 0) std::memcpy(body + 2, frame, static_cast<size_t>(nb_frame));
  *flv = body;
  *nb_flv = size;
  return ERROR_SUCCESS;
}
