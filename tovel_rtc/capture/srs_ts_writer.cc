/*
 * Wraps millisecond frames as TS messages for the inherited muxer and records the segment's frame
 * counts and time span only after a successful write.
 */
#include "tovel_rtc/capture/srs_ts_writer.h"

#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {
constexpr int64_t kTicksPerMs = 90;
constexpr int kVideoStreamId = 0xE0;
constexpr int kAudioStreamId = 0xC0;
}  // namespace

void SrsTsWriter::Stamp(unsigned ts) {
  // empty() looks at the frame counters, so Stamp must run before they go up, or first_ts would
  // stay 0.
  if (empty()) first_ts = ts;
  last_ts = ts;
}

int SrsTsWriter::WriteVideo(const uint8_t* data, int len, unsigned ts, bool key) {
  SrsTsMessage msg;
  // The muxer gets 90 kHz ticks: 40 ms becomes 3600.
  msg.dts = msg.pts = msg.start_pts = ts * kTicksPerMs;
  msg.sid = kVideoStreamId;
  msg.write_pcr = key;
  msg.payload = data;
  msg.size = len;
  const int ret = write_video(&msg);
  if (ret != 0) {
    LOG(LS_ERROR) << "hls encode video failed. ret=" << ret;
    return ret;
  }
  Stamp(ts);
  ++video_frames;
  return ret;
}

int SrsTsWriter::WriteAudio(const uint8_t* data, int len, unsigned ts) {
  update_acodec(SrsCodecAudioAAC);
  SrsTsMessage msg;
  msg.dts = msg.pts = msg.start_pts = ts * kTicksPerMs;
  msg.sid = kAudioStreamId;
  msg.payload = data;
  msg.size = len;
  const int ret = write_audio(&msg);
  if (ret != 0) {
    LOG(LS_ERROR) << "hls encode audio failed. ret=" << ret;
    return ret;
  }
  Stamp(ts);
  ++audio_frames;
  return ret;
}

}  // namespace tovel_rtc
