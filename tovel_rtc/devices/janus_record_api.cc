// The device object's recording and capture operations and the voice-engine
// plumbing that the player, the sound engine and the recorders stand on.
#include <cstring>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/janus_wav_record.h"
#include "webrtc/base/logging.h"
#include "webrtc/common_types.h"
#include "webrtc/voice_engine/include/voe_base.h"
#include "webrtc/voice_engine/include/voe_file.h"
#include "webrtc/voice_engine/include/voe_volume_control.h"

namespace tovel_rtc {

namespace {

// An interface of the voice engine, given back when the holder goes.
template <typename Interface>
class VoeRef {
 public:
  explicit VoeRef(webrtc::VoiceEngine* voe) : p_(Interface::GetInterface(voe)) {}
  ~VoeRef() {
    if (p_) p_->Release();
  }
  VoeRef(const VoeRef&) = delete;
  VoeRef& operator=(const VoeRef&) = delete;
  Interface* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Interface* p_;
};

}  // namespace

bool JanusDevice::StartRecordingMicrophone(webrtc::OutStream* outStream, webrtc::CodecInst* codec) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent())
    return worker->Invoke<bool>([this, outStream, codec] { return StartRecordingMicrophone(outStream, codec); });
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartRecordingMicrophone: ";
  GetPeerConnectionFactory();  // makes sure the voice engine exists
  VoeRef<webrtc::VoEFile> file(GetVoiceEngine());
  if (!file) return false;
  if (file->StartRecordingMicrophone(outStream, codec) != 0) {
    file->StopRecordingMicrophone();
    return false;
  }
  return true;
}

bool JanusDevice::StopRecordingMicrophone() {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent()) return worker->Invoke<bool>([this] { return StopRecordingMicrophone(); });
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopRecordingMicrophone: ";
  VoeRef<webrtc::VoEFile> file(GetVoiceEngine());
  if (file) file->StopRecordingMicrophone();
  return true;
}

bool JanusDevice::ReverseAudio(bool on) {
  if (on == IsReverseAudio()) {
    LOG(LS_INFO) << "tovel_rtc::JanusDevice::ReverseAudio: already " << (on ? "on" : "off");
    return true;
  }
  GetWorkerThread()->Invoke<void>([this, on] {
    GetPeerConnectionFactory();
    VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
    if (!base) return;
    if (on) {
      const int channel = base->CreateChannel();
      if (channel < 0) return;
      reversed_audio_channel = channel;
      base->StartPlayout(channel);
    } else {
      base->StopPlayout(reversed_audio_channel);
      base->DeleteChannel(reversed_audio_channel);
      reversed_audio_channel = -1;
    }
  });
  return true;
}

int JanusDevice::CreatePlayChannel() {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent()) return worker->Invoke<int>([this] { return CreatePlayChannel(); });
  GetPeerConnectionFactory();
  VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
  return base ? base->CreateChannel() : -1;
}

bool JanusDevice::DeletePlayChannel(int channel) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent()) return worker->Invoke<bool>([this, channel] { return DeletePlayChannel(channel); });
  VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
  return base && base->DeleteChannel(channel) == 0;
}

int JanusDevice::StartPlayingStream(webrtc::InStream* inStream, const webrtc::CodecInst& codec, int channel) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent())
    return worker->Invoke<int>([this, inStream, &codec, channel] { return StartPlayingStream(inStream, codec, channel); });
  if (channel == -1) channel = CreatePlayChannel();
  int result = -1;
  if (channel >= 0) {
    VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
    VoeRef<webrtc::VoEFile> file(GetVoiceEngine());
    if (base && file && base->StartPlayout(channel) == 0 &&
        file->StartPlayingFileLocally(channel, inStream, webrtc::kFileFormatPcm, 1.0f, 0, 0, &codec) == 0) {
      result = channel;
    } else {
      StopPlayingStream(channel);
    }
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartPlayingStream:  return " << result;
  return result;
}

bool JanusDevice::StopPlayingStream(int channel) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent()) return worker->Invoke<bool>([this, channel] { return StopPlayingStream(channel); });
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopPlayingStream: " << channel;
  VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
  VoeRef<webrtc::VoEFile> file(GetVoiceEngine());
  if (file) file->StopPlayingFileLocally(channel);
  if (base) {
    base->StopPlayout(channel);
    base->DeleteChannel(channel);
  }
  return true;
}

bool JanusDevice::SetPlayingVolume(float volume, int channel) {
  if (channel < 0) return false;
  VoeRef<webrtc::VoEVolumeControl> control(GetVoiceEngine());
  // Whether the engine took it: a refused volume is not reported as set.
  const bool accepted = control && control->SetChannelOutputVolumeScaling(channel, volume) == 0;
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::SetPlayingVolume: " << channel << " set_volume " << volume << " return "
               << accepted;
  return accepted;
}

float JanusDevice::GetPlayingVolume(int channel) {
  if (channel < 0) return 1.0f;
  VoeRef<webrtc::VoEVolumeControl> control(GetVoiceEngine());
  float volume = 1.0f;
  if (!control || control->GetChannelOutputVolumeScaling(channel, volume) != 0) return 1.0f;
  return volume;
}

int JanusDevice::Wav2Mp3(const char* wavPath, const char* mp3Path, int quality, int bitrateKbps) {
  return tovel_rtc::Wav2Mp3(wavPath, mp3Path, quality, bitrateKbps);
}

int JanusDevice::Mp3ToWav(const char* mp3Path, const char* wavPath) { return tovel_rtc::Mp3ToWav(mp3Path, wavPath); }

}  // namespace tovel_rtc
