#include "tovel_cocos/engine_sound_output.h"

#include "AudioEngine.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/base/thread.h"
#include "webrtc/common_types.h"
#endif

namespace tovel_cocos {

#if defined(TOVEL_WITH_ROOM_SERVICE)
namespace {

using cocos2d::experimental::AudioEngine;
static_assert(AudioEngine::kOutputChannels == 2, "the mix is taken down from stereo");

// The voice engine pulls 10 ms mono blocks at the mix's rate on the playout
// thread. The channel is started, replaced and deleted only on the device
// object's worker thread; an end the playout thread reports carries the
// start it belongs to, so it never deletes a channel a later start made.
class SpeakerOutput : public AudioEngine::Output, public webrtc::InStream, public rtc::MessageHandler {
 public:
  bool start() override {
    return Worker()->Invoke<bool>([this] {
      tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
      StopChannel();  // the earlier channel is not read any more
      ++start_;
      webrtc::CodecInst codec{};
      std::strncpy(codec.plname, "L16", sizeof(codec.plname) - 1);
      codec.plfreq = AudioEngine::kOutputRate;
      codec.pacsize = AudioEngine::kOutputRate / 100;
      codec.channels = 1;
      codec.rate = AudioEngine::kOutputRate * 16;
      channel_ = device->StartPlayingStream(this, codec, -1);
      return channel_ >= 0;
    });
  }

  void stop() override {
    Worker()->Invoke<void>([this] { StopChannel(); });
  }

  // The mix, down to mono; nothing once no sound is left.
  int Read(void* buffer, size_t bytes) override {
    const int frames = static_cast<int>(bytes / sizeof(int16_t));
    if (!buffer || frames <= 0) return 0;
    stereo_.resize(static_cast<size_t>(frames) * AudioEngine::kOutputChannels);
    if (!AudioEngine::pullOutput(stereo_.data(), frames)) return 0;
    int16_t* out = static_cast<int16_t*>(buffer);
    for (int i = 0; i < frames; ++i) out[i] = static_cast<int16_t>((stereo_[2 * i] + stereo_[2 * i + 1]) / 2);
    return frames * static_cast<int>(sizeof(int16_t));
  }

  // Asked for once a read came up short: the mix has ended, so has the channel.
  int Rewind() override {
    Worker()->Post(this, start_.load());
    return -1;
  }

  void OnMessage(rtc::Message* message) override {
    if (message->message_id == start_.load()) StopChannel();
  }

 private:
  static rtc::Thread* Worker() { return tovel_rtc::JanusDevice::GetInstance()->GetWorkerThread(); }

  // Worker thread only.
  void StopChannel() {
    if (channel_ < 0) return;
    tovel_rtc::JanusDevice::GetInstance()->StopPlayingStream(channel_);
    channel_ = -1;
  }

  int channel_ = -1;  // worker thread only
  std::atomic<uint32_t> start_{0};  // written on the worker thread
  std::vector<int16_t> stereo_;  // playout thread only
};

}  // namespace

void PlayEngineSoundsOnSpeaker() { AudioEngine::setOutput(std::make_shared<SpeakerOutput>()); }

#else

void PlayEngineSoundsOnSpeaker() {}

#endif

}  // namespace tovel_cocos
