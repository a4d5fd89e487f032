#ifndef WEBRTC_VOICE_ENGINE_VOICE_ENGINE_IMPL_H_
#define WEBRTC_VOICE_ENGINE_VOICE_ENGINE_IMPL_H_

// The factory's audio engine: takes recorded 10 ms frames from the audio
// device module and hands them to every sending peer connection, and mixes
// the received streams of all peer connections into the device's playout.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "webrtc/voice_engine/include/voe_audio_processing.h"
#include "webrtc/voice_engine/include/voe_base.h"
#include "webrtc/voice_engine/include/voe_codec.h"
#include "webrtc/voice_engine/include/voe_hardware.h"
#include "webrtc/voice_engine/include/voe_network.h"
#include "webrtc/voice_engine/include/voe_file.h"
#include "webrtc/voice_engine/include/voe_volume_control.h"
#include "webrtc/voice_engine/local_channel.h"
#include "webrtc/voice_engine/file_recorder.h"

namespace webrtc {

class AudioTrack;

// Gets the recorded audio of one sending track.
class AudioSendSink {
 public:
  virtual void OnSendAudio(const int16_t* samples, size_t count, int sample_rate) = 0;

 protected:
  virtual ~AudioSendSink() {}
};

// Decoded audio of one received stream, mono 48 kHz, pushed by the decoder
// in any block size and pulled by the playout in 10 ms frames. Keeps at most
// ~60 ms standing and refills 20 ms after running dry, so that playout
// latency stays low.
class AudioReceiveStream {
 public:
  explicit AudioReceiveStream(AudioTrack* track);
  ~AudioReceiveStream();
  // Its number from the voice engine's channel counter.
  int channel() const { return channel_; }
  void Push(const int16_t* samples, size_t count);
  // Adds up to `count` samples onto `mix` (saturating).
  void MixInto(int32_t* mix, size_t count);
  size_t underruns() const { return underruns_; }

 private:
  std::mutex mutex_;
  std::deque<int16_t> samples_;
  bool prebuffering_ = true;
  size_t underruns_ = 0;
  rtc::scoped_refptr<AudioTrack> track_;
  std::vector<int16_t> frame_;
  const int channel_;
};

class VoiceEngineImpl : public VoiceEngine,
                        public AudioTransport,
                        public VoEAudioProcessing,
                        public VoEFile,
                        public VoEBase,
                        public VoEVolumeControl,
                        public VoECodec,
                        public VoENetwork,
                        public VoEHardware {
 public:
  // Registers itself as the module's audio callback and runs the module's
  // Process() every 10 ms on a thread of its own.
  explicit VoiceEngineImpl(const rtc::scoped_refptr<AudioDeviceModule>& adm);
  ~VoiceEngineImpl() override;

  AudioDeviceModule* audio_device_module() override { return adm_.get(); }

  // The process-wide channel counter (local channels and received streams).
  static int NextChannelNumber();

  // Recording runs while at least one send sink is registered, playout while
  // at least one receive stream is. Called on the signalling thread.
  void AddSendSink(AudioSendSink* sink);
  void RemoveSendSink(AudioSendSink* sink);
  void AddReceiveStream(AudioReceiveStream* stream);
  void RemoveReceiveStream(AudioReceiveStream* stream);

  // AudioTransport
  int32_t RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples, const size_t nBytesPerSample,
                                  const size_t nChannels, const uint32_t samplesPerSec, const uint32_t totalDelayMS,
                                  const int32_t clockDrift, const uint32_t currentMicLevel, const bool keyPressed,
                                  uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample, const size_t nChannels,
                           const uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

  // VoEAudioProcessing
  int Release() override { return 0; }
  int SetAgcStatus(bool enable, AgcModes mode) override;
  int GetAgcStatus(bool& enabled, AgcModes& mode) override;
  int SetEcStatus(bool enable, EcModes mode) override;
  int GetEcStatus(bool& enabled, EcModes& mode) override;
  int GetSpeechInputLevel(unsigned int& level) override;
  int GetSpeechOutputLevel(unsigned int& level) override;

  // VoEFile: the microphone recording keeps the device recording.
  int StartRecordingMicrophone(OutStream* stream, CodecInst* compression = nullptr) override;
  int StopRecordingMicrophone() override;
  int IsRecordingMicrophone() override;
  int StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression = nullptr) override;
  int StopRecordingPlayout(int channel) override;
  int StartPlayingFileLocally(int channel, InStream* stream, int format, float volumeScaling, int startPointMs,
                              int stopPointMs, const CodecInst* codecInst) override;
  int StopPlayingFileLocally(int channel) override;
  int IsPlayingFileLocally(int channel) override;

  // VoEBase
  int CreateChannel() override;
  int DeleteChannel(int channel) override;
  int StartPlayout(int channel) override;
  int StopPlayout(int channel) override;
  int Init(AudioDeviceModule* external_adm, void* audio_processing) override;
  int StartReceive(int channel) override;
  int StopReceive(int channel) override;
  int StartSend(int channel) override;
  int StopSend(int channel) override;

  // VoECodec
  int SetSendCodec(int channel, const CodecInst& codec) override;
  int SetRecPayloadType(int channel, const CodecInst& codec) override;

  // VoENetwork
  int RegisterExternalTransport(int channel, Transport& transport) override;
  int DeRegisterExternalTransport(int channel) override;
  int ReceivedRTPPacket(int channel, const void* data, size_t length) override;
  int ReceivedRTCPPacket(int channel, const void* data, size_t length) override;

  // VoEHardware
  int GetNumOfRecordingDevices(int& devices) override;
  int GetNumOfPlayoutDevices(int& devices) override;
  int GetRecordingDeviceName(int index, char name[128], char guid[128]) override;
  int GetPlayoutDeviceName(int index, char name[128], char guid[128]) override;
  int SetRecordingDevice(int index, StereoChannel channel) override;
  int SetPlayoutDevice(int index) override;

  // VoEVolumeControl
  int SetChannelOutputVolumeScaling(int channel, float scaling) override;
  int GetChannelOutputVolumeScaling(int channel, float& scaling) override;
  int GetSpeechOutputLevel(int channel, unsigned int& level) override;

 private:
  std::shared_ptr<LocalChannel> FindChannel(int channel);
  void MixLocalChannels(int32_t* mix, size_t count, int rate);
  void SendOnChannels(const int16_t* samples, size_t count, int rate);

  void UpdateDevices();
  void ProcessLoop();

  rtc::scoped_refptr<AudioDeviceModule> adm_;
  std::mutex mutex_;
  std::vector<AudioSendSink*> send_sinks_;
  std::vector<AudioReceiveStream*> receive_streams_;
  std::vector<int32_t> mix_;
  std::vector<int16_t> played_;
  PcmFileRecorder mic_recorder_;      // under mutex_
  PcmFileRecorder playout_recorder_;  // under mutex_
  std::atomic<int> input_level_{0};
  std::atomic<int> output_level_{0};
  std::atomic<bool> agc_{true};
  std::atomic<AgcModes> agc_mode_{kAgcDefault};
  std::atomic<bool> ec_{true};
  std::atomic<EcModes> ec_mode_{kEcDefault};
  // Local channels; a channel's own lock guards its stream.
  std::mutex channels_mutex_;
  std::map<int, std::shared_ptr<LocalChannel>> channels_;
  std::vector<std::shared_ptr<LocalChannel>> mixing_;  // playout thread only
  // The sounds of one source rate, summed at that rate and resampled once to the
  // speaker's (playout thread only).
  struct RateGroup {
    PushResampler<int16_t> resampler;
    std::vector<int32_t> sum;
    std::vector<int16_t> block;
    std::vector<int16_t> converted;
    std::deque<int16_t> pending;  // at the speaker's rate
  };
  std::map<int, RateGroup> rate_groups_;
  // This block's sounds by source rate, kept to spare an allocation per block.
  std::vector<std::pair<int, LocalChannel*>> by_rate_;  // playout thread only
  std::vector<std::shared_ptr<LocalChannel>> sending_;  // recording thread only
  std::mutex devices_mutex_;  // the device sides are started and stopped from two threads
  bool recording_ = false;
  bool playing_ = false;
  std::mutex process_mutex_;
  std::condition_variable process_cv_;
  bool stop_ = false;
  std::thread process_thread_;
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_VOICE_ENGINE_IMPL_H_
