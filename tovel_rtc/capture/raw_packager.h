// Turns raw encoder output (Annex B H.264, ADTS AAC) into FLV tag bodies and
// hands each finished tag to a listener: the RTMP connection sends them.
#ifndef TOVEL_RTC_CAPTURE_RAW_PACKAGER_H_
#define TOVEL_RTC_CAPTURE_RAW_PACKAGER_H_

#include <cstdint>
#include <string>

#include "srs_librtmp/srs_raw_avc.h"

namespace tovel_rtc {

struct RawListener {
  // One FLV tag body (type 8 audio, 9 video; timestamp: the decoding time in
  // ms). The listener owns `body` (new[]) and returns 0 or an error code.
  virtual int OnPacket(char type, uint32_t timestamp, char* body, int size) = 0;
  virtual ~RawListener() {}
};

class RawPackager {
 public:
  explicit RawPackager(RawListener* listener) : listener_(listener) {}

  // 0, or the last of 3043 (frame before SPS/PPS), 3044 (SPS unchanged) and
  // 3045 (PPS unchanged), which do not stop the write; any other error is
  // returned at once.
  int WriteH264Frames(char* frames, int size, uint32_t dts, uint32_t pts);
  // 3046 when the bytes are not ADTS. The first frame ever also sends the
  // AAC sequence header.
  int WriteAacAdtsFrames(char* frames, int size, uint32_t timestamp);

 private:
  int SendSequenceHeader(uint32_t dts);
  int SendFrame(char* frame, int size, uint32_t dts, uint32_t pts);
  int Deliver(char type, uint32_t timestamp, char* body, int size);

  RawListener* listener_;
  SrsRawH264Stream avc_;
  SrsRawAacStream aac_;
  std::string sps_;
  std::string pps_;
  bool sps_pps_sent_ = false;
  bool sps_changed_ = false;
  bool pps_changed_ = false;
  std::string aac_specific_config_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_RAW_PACKAGER_H_
