// The kit's H.264 and AAC codec routines: Annex B and ADTS demuxing and the
// FLV tag bodies that carry them over RTMP.
#pragma once

#include <string>

class SrsBuffer;

class SrsRawH264Stream {
 public:
  // The next NAL unit after a 3- or 4-byte start code, up to the next start
  // code or the end; ERROR_H264_API_NO_PREFIXED when no start code is next.
  int annexb_demux(SrsBuffer* stream, char** pframe, int* pnb_frame);
  bool is_sps(const char* frame, int nb_frame);
  bool is_pps(const char* frame, int nb_frame);
  // The AVCDecoderConfigurationRecord of one SPS and one PPS.
  int mux_sequence_header(const std::string& sps, const std::string& pps, std::string& sh);
  // One NAL unit with its 4-byte length.
  int mux_ipb_frame(const char* frame, int nb_frame, std::string& ibp);
  // An FLV video tag body (new[]): frame type and codec 7, packet type,
  // composition time pts - dts, then `video`.
  int mux_avc2flv(const std::string& video, int8_t frame_type, int8_t avc_packet_type, uint32_t dts,
                  uint32_t pts, char** flv, int* nb_flv);
};

struct SrsRawAacStreamCodec {
  int8_t protection_absent = 1;
  int8_t aac_object = 2;  // MPEG-4 object type (profile + 1)
  int8_t sampling_frequency_index = 0;
  int8_t channel_configuration = 0;
  int16_t frame_length = 0;
  // The FLV sound header byte derived from the ADTS header.
  char sound_format = 10;
  char sound_rate = 3;
  char sound_size = 1;
  char sound_type = 0;
  int8_t aac_packet_type = 0;
};

class SrsRawAacStream {
 public:
  // The next ADTS frame's raw AAC data (header removed) and its parameters.
  int adts_demux(SrsBuffer* stream, char** pframe, int* pnb_frame, SrsRawAacStreamCodec& codec);
  // The 2-byte AudioSpecificConfig.
  int mux_sequence_header(const SrsRawAacStreamCodec* codec, std::string& sh);
  // An FLV audio tag body (new[]).
  int mux_aac2flv(const char* frame, int nb_frame, const SrsRawAacStreamCodec* codec, uint32_t dts,
                  char** flv, int* nb_flv);
};
