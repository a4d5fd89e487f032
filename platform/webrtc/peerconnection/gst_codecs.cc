/*
 * Keeps a fixed table of media codecs, each with the GStreamer branches that encode and decode it,
 * and answers which of them this machine can use. The first query initialises GStreamer, checks
 * the table against the installed elements and caches the result; lookups by encoding, payload or
 * preference then search that cached list. The text builders turn table entries into caps or
 * pipeline text and touch no shared state. Returned pointers refer to the static table, so callers
 * must not free them.
 */
#include "peerconnection/gst_codecs.h"

#include <gst/gst.h>
#include <strings.h>

#include <mutex>
#include <sstream>

#include "peerconnection/gst_peer_connection.h"
#include "webrtc/base/logging.h"

namespace webrtc {
namespace gst {

namespace {

// Senders start at one thread; VideoEncoderThreads raises it by picture size
// once the first frame is seen. Video receivers start at a key frame and ask
// the sender for one at once (a picture loss indication) instead of waiting
// for the next periodic one.
const GstCodec kCodecs[] = {
    {"vp8", true, "VP8", 96, 90000, "",
     "vp8enc name=enc deadline=1 cpu-used=4 end-usage=cbr lag-in-frames=0 threads=1 keyframe-max-dist=30 "
     "target-bitrate=600000 ! rtpvp8pay picture-id-mode=15-bit",
     "rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec"},
    {"vp9", true, "VP9", 98, 90000, "",
     "vp9enc name=enc deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 threads=1 row-mt=true "
     "keyframe-max-dist=30 target-bitrate=600000 ! rtpvp9pay picture-id-mode=15-bit",
     "rtpvp9depay request-keyframe=true wait-for-keyframe=true ! vp9dec"},
    // The encoder's own profile-level-id goes out with the stream; the offer
    // does not pin one.
    {"h264", true, "H264", 102, 90000, ",packetization-mode=(string)1",
     "openh264enc name=enc usage-type=camera rate-control=bitrate bitrate=600000 gop-size=30 complexity=low "
     "! "
     "h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency",
     "rtph264depay request-keyframe=true wait-for-keyframe=true ! h264parse ! avdec_h264"},
    {"opus", false, "OPUS", 111, 48000, ",encoding-params=(string)2",
     "audioconvert ! opusenc name=enc bitrate=32000 frame-size=10 ! rtpopuspay",
     "rtpopusdepay ! opusdec plc=true"},
    // G.722 runs at 16 kHz but keeps the 8 kHz RTP clock of its first
    // definition.
    {"g722", false, "G722", 9, 8000, "",
     "audioconvert ! audioresample ! audio/x-raw,rate=16000 ! avenc_g722 name=enc ! rtpg722pay",
     "rtpg722depay ! avdec_g722"},
    {"pcmu", false, "PCMU", 0, 8000, "",
     "audioconvert ! audioresample ! audio/x-raw,rate=8000 ! mulawenc name=enc ! rtppcmupay",
     "rtppcmudepay ! mulawdec"},
    {"pcma", false, "PCMA", 8, 8000, "",
     "audioconvert ! audioresample ! audio/x-raw,rate=8000 ! alawenc name=enc ! rtppcmapay",
     "rtppcmadepay ! alawdec"},
};

// True when every element a branch description names is installed.
bool ElementsInstalled(const char* description) {
  std::istringstream in(description);
  std::string word;
  bool element_next = true;
  while (in >> word) {
    if (word == "!") {
      element_next = true;
      continue;
    }
    // Words after an element name are its properties. In "rtpopusdepay ! opusdec plc=true", only
    // rtpopusdepay and opusdec are looked up.
    if (!element_next) continue;
    element_next = false;
    if (word.find('/') != std::string::npos) continue;  // a caps filter
    GstElementFactory* factory = gst_element_factory_find(word.c_str());
    if (!factory) return false;
    gst_object_unref(factory);
  }
  return true;
}

const std::vector<const GstCodec*>& Available() {
  static std::vector<const GstCodec*> available;
  static std::once_flag once;
  std::call_once(once, [] {
    // GStreamer has to be initialised before element factories can be looked up.
    EnsureGstInit();
    for (const GstCodec& codec : kCodecs) {
      // Both directions must be installed: a codec that can be decoded but not encoded here is
      // left out of every lookup.
      if (ElementsInstalled(codec.encoder) && ElementsInstalled(codec.decoder))
        available.push_back(&codec);
      else
        LOG(LS_WARNING) << "codec " << codec.name << " left out: its GStreamer elements are not installed";
    }
  });
  return available;
}

}  // namespace

// Two passes put the preferred codec first and leave the rest in table order: with all installed,
// video and "H264" give h264, vp8, vp9. A preferred name that is unknown or unavailable simply
// yields table order.
std::vector<const GstCodec*> CodecsInOrder(bool video, const std::string& preferred) {
  std::vector<const GstCodec*> out;
  for (const GstCodec* codec : Available())
    if (codec->video == video && strcasecmp(codec->name, preferred.c_str()) == 0) out.push_back(codec);
  for (const GstCodec* codec : Available())
    if (codec->video == video && strcasecmp(codec->name, preferred.c_str()) != 0) out.push_back(codec);
  return out;
}

const GstCodec* CodecByEncoding(bool video, const std::string& encoding) {
  for (const GstCodec* codec : Available())
    if (codec->video == video && strcasecmp(codec->encoding, encoding.c_str()) == 0) return codec;
  return nullptr;
}

// The kind is checked as well as the number: 96 can find vp8 for video but finds nothing for
// audio.
const GstCodec* CodecByPayload(bool video, int payload) {
  for (const GstCodec* codec : Available())
    if (codec->video == video && codec->payload == payload) return codec;
  return nullptr;
}

std::string RtpCapsText(const GstCodec& codec, uint32_t ssrc) {
  std::ostringstream os;
  os << "application/x-rtp,media=" << (codec.video ? "video" : "audio") << ",encoding-name=" << codec.encoding
     << ",payload=" << codec.payload << ",clock-rate=" << codec.clock_rate << codec.extra_caps;
  // An ssrc of 0 means none was given and leaves the field out, so the caps do not name a
  // particular source.
  if (ssrc) os << ",ssrc=(uint)" << ssrc;
  return os.str();
}

std::string RtpCapsText(const std::vector<const GstCodec*>& codecs, uint32_t ssrc) {
  std::string out;
  for (const GstCodec* codec : codecs) {
    // GStreamer reads caps structures separated by semicolons as alternatives. An empty codec list
    // gives an empty string.
    if (!out.empty()) out += ";";
    out += RtpCapsText(*codec, ssrc);
  }
  return out;
}

std::string EncoderBranch(const GstCodec& codec, uint32_t ssrc) {
  std::ostringstream os;
  // The pt and ssrc properties land on the last element of the branch, so each encoder string in
  // the table has to end with its payloader.
  os << codec.encoder << " pt=" << codec.payload << " ssrc=" << ssrc;
  return os.str();
}

int VideoEncoderThreads(int width, int height) {
  // Only the pixel count matters: 640x480 and 480x640 both get one thread, 1280x720 gets two and
  // 1920x1080 gets four.
  const long pixels = static_cast<long>(width) * height;
  if (pixels <= 640L * 480) return 1;
  if (pixels <= 1280L * 720) return 2;
  return 4;
}

}  // namespace gst
}  // namespace webrtc
