// Packets a voice-engine channel receives, as untrusted bytes: the first byte
// picks the channel's receive codec (rate and packet size) and whether the
// payload type matches it, the rest is one packet. It goes the way the engine
// reads it (RTP header, contributing sources, extension, padding, payload)
// and then one 10 ms frame of playout mixes what was kept.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/voice_engine/voice_engine_impl.h"

namespace {

struct Engine {
  Engine() : voe(rtc::scoped_refptr<webrtc::AudioDeviceModule>()) {
    channel = voe.CreateChannel();
    voe.StartReceive(channel);
    voe.StartPlayout(channel);
  }
  webrtc::VoiceEngineImpl voe;
  int channel = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine* engine = new Engine();
  if (size == 0) return 0;
  static const int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[data[0] & 3];
  const int frames = 1 + ((data[0] >> 2) & 7);  // 10..80 ms, above 60 refused
  webrtc::CodecInst codec{(data[0] & 0x20) ? 104 : 0, "ISAC", rate, rate / 100 * frames, 1, -1};
  engine->voe.SetRecPayloadType(engine->channel, codec);
  engine->voe.ReceivedRTPPacket(engine->channel, data + 1, size - 1);
  engine->voe.ReceivedRTCPPacket(engine->channel, data + 1, size - 1);
  std::vector<int16_t> out(480 * 2);
  size_t got = 0;
  engine->voe.NeedMorePlayData(480, 4, 2, 48000, out.data(), got, nullptr, nullptr);
  unsigned level = 0;
  engine->voe.GetSpeechOutputLevel(engine->channel, level);
  return 0;
}
