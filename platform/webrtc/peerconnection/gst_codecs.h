#ifndef PEERCONNECTION_GST_CODECS_H_
#define PEERCONNECTION_GST_CODECS_H_

// The call codecs a webrtcbin peer connection offers and accepts: their RTP
// names and payload numbers, and the GStreamer branches that encode raw
// media into RTP and decode RTP back. A codec whose elements are not
// installed is left out.

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc {
namespace gst {

struct GstCodec {
  const char* name;  // lower case, as the local media settings name it
  bool video;
  const char* encoding;  // RTP encoding name
  int payload;
  int clock_rate;
  const char* extra_caps;  // further RTP caps fields (",name=(type)value"), or ""
  const char* encoder;     // raw media in, RTP out (the payloader without pt/ssrc)
  const char* decoder;     // RTP in, raw media out
};

// The codecs of a kind that this machine can both encode and decode: the
// named one first (case ignored; ignored when unknown), then the others in
// the default order (video: VP8, VP9, H.264; audio: Opus, G.722, PCMU, PCMA).
std::vector<const GstCodec*> CodecsInOrder(bool video, const std::string& preferred);

// The available codec of a kind with this RTP encoding name (case ignored),
// or null.
const GstCodec* CodecByEncoding(bool video, const std::string& encoding);
// The available codec of a kind with this payload number, or null.
const GstCodec* CodecByPayload(bool video, int payload);

// RTP caps of one codec ("application/x-rtp,..."), with the SSRC when not 0.
std::string RtpCapsText(const GstCodec& codec, uint32_t ssrc);
// The caps of several codecs, in order, as one caps text.
std::string RtpCapsText(const std::vector<const GstCodec*>& codecs, uint32_t ssrc);

// The sending branch of a codec: raw media in, RTP with the payload number
// and SSRC out. The encoder element is named "enc".
std::string EncoderBranch(const GstCodec& codec, uint32_t ssrc);

// Encoder threads for a picture size: a second thread costs more in waiting
// than it gains up to 640x480.
int VideoEncoderThreads(int width, int height);

}  // namespace gst
}  // namespace webrtc

#endif  // PEERCONNECTION_GST_CODECS_H_
