/*
 * Splits raw H.264 and AAC buffers into single frames, wraps each as an FLV tag body and delivers
 * it to the listener. For H.264, parameter sets are only remembered when they arrive;
 * SendSequenceHeader sends them ahead of the next frame, and SendFrame refuses frames until that
 * has happened once. For AAC, the sequence header is made from the first frame's ADTS data. This
 * state lasts for the packager's lifetime, across write calls.
 */
#include "tovel_rtc/capture/raw_packager.h"

#include "srs_librtmp/srs_buffer.h"
#include "srs_librtmp/srs_kernel_error.h"

namespace tovel_rtc {

namespace {
constexpr char kTagAudio = 8;
constexpr char kTagVideo = 9;
constexpr int8_t kFrameKey = 1;
constexpr int8_t kFrameInter = 2;
constexpr int8_t kAvcSequenceHeader = 0;
constexpr int8_t kAvcNalu = 1;

// These codes are reported to the caller, but the rest of the buffer is still processed.
bool Tolerated(int code) {
  return code == ERROR_H264_DROP_BEFORE_SPS_PPS || code == ERROR_H264_DUPLICATED_SPS ||
         code == ERROR_H264_DUPLICATED_PPS;
}
}  // namespace

int RawPackager::Deliver(char type, uint32_t timestamp, char* body, int size) {
  if (!listener_) {
    // Deliver takes ownership of the body, so it must free it when there is no listener to pass it
    // to.
    delete[] body;
    return ERROR_SUCCESS;
  }
  return listener_->OnPacket(type, timestamp, body, size);
}

int RawPackager::WriteH264Frames(char* frames, int size, uint32_t dts, uint32_t pts) {
  if (!frames || size <= 0) return ERROR_H264_API_NO_PREFIXED;
  SrsBuffer stream(frames, size);
  int result = ERROR_SUCCESS;
  while (!stream.empty()) {
    char* frame = nullptr;
    int n = 0;
    int ret = avc_.annexb_demux(&stream, &frame, &n);
    if (ret != ERROR_SUCCESS) return ret;
    if (n == 0) continue;
    if (avc_.is_sps(frame, n)) {
      std::string sps(frame, static_cast<size_t>(n));
      if (sps == sps_) {
        result = ERROR_H264_DUPLICATED_SPS;
      } else {
        // Only marks the change. A new SPS followed by a new PPS therefore leads to one sequence
        // header, not two.
        sps_changed_ = true;
        sps_ = sps;
      }
      continue;
    }
    if (avc_.is_pps(frame, n)) {
      std::string pps(frame, static_cast<size_t>(n));
      if (pps != pps_) {
        pps_changed_ = true;
        pps_ = pps;
      } else {
        result = ERROR_H264_DUPLICATED_PPS;
      }
      continue;
    }
    ret = SendSequenceHeader(dts);
    if (ret == ERROR_SUCCESS) ret = SendFrame(frame, n, dts, pts);
    if (ret != ERROR_SUCCESS) {
      if (!Tolerated(ret)) return ret;
      result = ret;
    }
  }
  return result;
}

int RawPackager::SendSequenceHeader(uint32_t dts) {
  if (!sps_changed_ && !pps_changed_) return ERROR_SUCCESS;
  std::string sh;
  int ret = avc_.mux_sequence_header(sps_, pps_, sh);
  if (ret != ERROR_SUCCESS) return ret;
  char* flv = nullptr;
  int nb_flv = 0;
  // A configuration record has no presentation offset of its own.
  if ((ret = avc_.mux_avc2flv(sh, kFrameKey, kAvcSequenceHeader, dts, dts, &flv, &nb_flv)) != ERROR_SUCCESS)
    return ret;
  // Cleared only after the header has been built, so a failure above leaves the flags set and the
  // next frame tries again.
  sps_changed_ = false;
  pps_changed_ = false;
  sps_pps_sent_ = true;
  return Deliver(kTagVideo, dts, flv, nb_flv);
}

int RawPackager::SendFrame(char* frame, int size, uint32_t dts, uint32_t pts) {
  if (!sps_pps_sent_) return ERROR_H264_DROP_BEFORE_SPS_PPS;
  // The low five bits of the first byte are the NAL unit type, and 5 is an IDR slice: 0x65 gives 5
  // and a key frame, 0x41 gives 1 and an inter frame.
  const int8_t type = (frame[0] & 0x1F) == 5 ? kFrameKey : kFrameInter;
  std::string ibp;
  int ret = avc_.mux_ipb_frame(frame, size, ibp);
  if (ret != ERROR_SUCCESS) return ret;
  char* flv = nullptr;
  int nb_flv = 0;
  if ((ret = avc_.mux_avc2flv(ibp, type, kAvcNalu, dts, pts, &flv, &nb_flv)) != ERROR_SUCCESS) return ret;
  return Deliver(kTagVideo, dts, flv, nb_flv);
}

int RawPackager::WriteAacAdtsFrames(char* frames, int size, uint32_t timestamp) {
  // An ADTS frame begins with twelve set bits: 0xFF 0xF1 passes, since 0xF1 & 0xF0 is 0xF0. Only
  // the start of the buffer is tested here; later frames are left to the demuxer.
  if (!frames || size < 2 || static_cast<uint8_t>(frames[0]) != 0xFF ||
      (static_cast<uint8_t>(frames[1]) & 0xF0) != 0xF0)
    return ERROR_AAC_REQUIRED_ADTS;
  SrsBuffer stream(frames, size);
  while (!stream.empty()) {
    char* frame = nullptr;
    int n = 0;
    SrsRawAacStreamCodec codec;
    int ret = aac_.adts_demux(&stream, &frame, &n, codec);
    if (ret != ERROR_SUCCESS) return ret;
    char* flv = nullptr;
    int nb_flv = 0;
    // An empty configuration means that no sequence header has been made yet.
    if (aac_specific_config_.empty()) {
      std::string sh;
      if ((ret = aac_.mux_sequence_header(&codec, sh)) != ERROR_SUCCESS) return ret;
      aac_specific_config_ = sh;
      codec.aac_packet_type = 0;
      if ((ret = aac_.mux_aac2flv(sh.data(), static_cast<int>(sh.size()), &codec, timestamp, &flv,
                                  &nb_flv)) != ERROR_SUCCESS)
        return ret;
      if ((ret = Deliver(kTagAudio, timestamp, flv, nb_flv)) != ERROR_SUCCESS) return ret;
    }
    // Type 0 above marks the configuration, type 1 raw AAC data. Every frame of one buffer gets
    // the same timestamp.
    codec.aac_packet_type = 1;
    if ((ret = aac_.mux_aac2flv(frame, n, &codec, timestamp, &flv, &nb_flv)) != ERROR_SUCCESS) return ret;
    if ((ret = Deliver(kTagAudio, timestamp, flv, nb_flv)) != ERROR_SUCCESS) return ret;
  }
  return ERROR_SUCCESS;
}

}  // namespace tovel_rtc
