// The one process-wide owner of what rooms share: the signalling and worker
// threads, the audio device module, the device manager, the peer-connection
// factory and the chosen camera, microphone, speaker and volumes.
#ifndef TOVEL_RTC_JANUS_DEVICE_API_H_
#define TOVEL_RTC_JANUS_DEVICE_API_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/base/videocommon.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosinkinterface.h"
#include "webrtc/media/devices/devicemanager.h"

#include "tovel_rtc/devices/janus_device_types.h"

class JanusAudioDeviceModule;

namespace webrtc {
class VoiceEngine;
class InStream;
class OutStream;
struct CodecInst;
}

namespace tovel_rtc {

class JanusVideoCapturer;
class ScreenCaptureFlv;

// A capture's statistics: start tick (ms), frames received, frames encoded.
struct CaptureStat {
  int start_ms;
  int captured;
  int encoded;
};

// Where the device object keeps the user's choices (config.json in the
// program; the shell installs its store at start-up). Reads store the
// default when the key is missing.
class DeviceSettings {
 public:
  virtual ~DeviceSettings() {}
  virtual std::string GetString(const char* group, const char* key, const std::string& def) = 0;
  virtual void SetString(const char* group, const char* key, const std::string& value) = 0;
  virtual int GetInt(const char* group, const char* key, int def) = 0;
  virtual void SetInt(const char* group, const char* key, int value) = 0;
};

class JanusDevice : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  static JanusDevice* GetInstance();

  // The settings store (not owned; null: an in-memory store). Set it before
  // the first GetInstance() so that the saved devices are loaded from it.
  static void SetSettings(DeviceSettings* settings);

  // Mode 1: wrap the calling thread (its messages run when its owner pumps
  // it); mode 2: take rtc::Thread::Current(); otherwise a new "TLSignal".
  bool Init(int mode);
  rtc::Thread* GetSignalingThread();
  rtc::Thread* GetWorkerThread();
  JanusAudioDeviceModule* GetAudioDeviceModule();
  // Opens the audio device module on the worker thread now, without waiting: a class
  // entered later finds it open instead of opening the sound devices on its way in.
  void PrepareAudioDeviceModuleAhead();
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> GetPeerConnectionFactory();
  webrtc::VoiceEngine* GetVoiceEngine() const { return voice_engine_; }
  bool InitDevices();
  bool checkDevMgr();
  cricket::DeviceManagerInterface* GetDeviceManager() const { return device_manager_.get(); }
  void Shutdown();

  bool SetPlayDevice(int index);
  bool SetRecordDevice(int index);
  bool SetPlayDeviceByName(const char* text);
  bool SetRecordDeviceByName(const char* text);
  bool SetDefaultVideoDevice(const char* name);
  const char* GetVideoDevice() const { return camera_name_.c_str(); }
  const char* GetRecordDevice() const { return microphone_name_.c_str(); }
  const char* GetPlayDevice() const { return speaker_name_.c_str(); }

  int GetAudioInputDevices(IdName* out, int max);
  int GetAudioOutputDevices(IdName* out, int max);
  // The same lists with whole ids, which select their device by name whatever their length.
  std::vector<DeviceEntry> AudioInputDeviceList();
  std::vector<DeviceEntry> AudioOutputDeviceList();
  int GetVideoCaptureDevices(IdName* out, int max);

  bool SetSpeakerVolume(unsigned volume);
  bool SetMicrophoneVolume(unsigned volume);
  int GetSpeakerVolume();
  int GetMicrophoneVolume();
  bool SetLoudSpeakStatus(bool on);
  bool SetMicrophoneBoost(bool on);

  // rtc::VideoSinkInterface: frames of the preview camera.
  void OnFrame(const cricket::VideoFrame& frame) override;
  virtual ~JanusDevice();
  virtual void OnFrame(int kind, const cricket::VideoFrame& frame);

  typedef void (*PreviewFrameHook)(const cricket::VideoFrame& frame, void* context);
  void SetPreviewFrameHook(PreviewFrameHook hook, void* context) {
    preview_hook_ = hook;
    preview_hook_context_ = context;
  }

  // Voice-engine plumbing for the player, the sound engine and the
  // recorders (janus_record_api.cc). The channel and recording calls run on
  // the worker thread and wait for it.
  bool StartRecordingMicrophone(webrtc::OutStream* outStream, webrtc::CodecInst* codec);
  bool StopRecordingMicrophone();
  // Every user of the microphone shares one voice-engine recording (48 kHz
  // mono, 10 ms a write): the first to join starts it, the last to leave
  // stops it, and nobody stops it for another.
  bool JoinMicrophone(webrtc::OutStream* stream);
  void LeaveMicrophone(webrtc::OutStream* stream);
  // Always true; "already on"/"already off" when nothing changes.
  bool ReverseAudio(bool on);
  bool IsReverseAudio() const { return reversed_audio_channel != -1; }
  // A new voice-engine channel, negative on failure.
  int CreatePlayChannel();
  bool DeletePlayChannel(int channel);
  // Plays `inStream` (raw 16-bit mono PCM at codec.plfreq, 10 ms blocks) on
  // `channel`, or on a new channel for -1, mixed into the speaker. The
  // channel, or -1 (and no channel left behind) on failure.
  int StartPlayingStream(webrtc::InStream* inStream, const webrtc::CodecInst& codec, int channel);
  // Stops the stream (it is not read again once this returns), the playout
  // and deletes the channel.
  bool StopPlayingStream(int channel);
  // Whether the voice engine accepted the volume (0 to 10); false for a
  // negative channel. On the calling thread.
  bool SetPlayingVolume(float volume, int channel);
  // 1.0 for a negative channel or when it cannot be read.
  float GetPlayingVolume(int channel);
  // File conversions on the calling thread (record/janus_wav_record.h).
  int Wav2Mp3(const char* wavPath, const char* mp3Path, int quality, int bitrateKbps);
  int Mp3ToWav(const char* mp3Path, const char* wavPath);

  // Recording and capture operations (janus_record_api.cc). Every target
  // path is checked against the record folders first (record/record_path.h).
  // Ids: each voice-engine microphone recording (StartMicRecord2, with a
  // callback) takes the lowest id not in use, so one running alone is 1;
  // they may overlap, and stop, monitor, level and voice activity act on the
  // one recording named. Raw microphone recordings and captures draw 2, 3,
  // ... from one counter, skipping ids in use.
  int StartMicRecord2(const char* path, int sampleRate, int channels, unsigned maxBytes, int vadMode);
  int StartMicRecordWithCallback(void* userData, int sampleRate, int channels, bool mp3, int vadMode);
  bool MonitorMicData2(int id, MicDataCallback callback, void* userData);
  int16_t GetRecordLevel(int id);
  int GetRecordVad(int id);
  bool StopMicRecord2(int id);
  int StartMicRecord(const char* path, int sampleRate, int channels, unsigned maxBytes);
  bool StopMicRecord(int id);
  int StartCapture(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                   int audioBitrate);
  int StartScreen(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                  int audioBitrate, int screen);
  int StartWindow(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                  int audioBitrate, int window);
  bool NewSegment(int id, const char* path);
  bool StopCapture(int id);
  // Runs `use` on the capture registered under `id` under the registry's lock, so that
  // StopCapture(id) from another thread waits until it is done; false when there is none.
  // `use` must not call back into the registry.
  bool WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use);
  // The id of the running window capture, 0 when there is none; read under
  // the registry's lock, so any thread may ask.
  int LastWindowCaptureId();
  bool GetCaptureStat(int id, CaptureStat* out);
  bool SetCaptureBlur(int id, int index, int method, int args, float x, float y, float width, float height);
  bool ClearCaptureBlur(int id, int index);
  bool StartPreview(const cricket::VideoFormat& format, const char* cameraName,
                    rtc::VideoSinkInterface<cricket::VideoFrame>* extraSink);
  bool SetPreviewDevice(const char* cameraName);
  bool SetPreviewDevice(int index);
  bool StopPreview();
  // The Lua engine's microphone-data callback, installed by
  // StartMicRecordWithCallback (the engine hands it over at start-up).
  static void SetLuaMicDataCallback(MicDataCallback callback);
  // Device teardown: captures destroyed, microphone entries dropped.
  void ReleaseRecordings();

  // Fields the camera preview and capture operations share.
  int window_capture_id = 0;
  int camera_capture_id = 0;
  std::unique_ptr<JanusVideoCapturer> preview_capturer;
  std::string preview_camera_name;
  int reversed_audio_channel = -1;

 private:
  JanusDevice();
  bool SelectPlayDeviceOnWorker(int index);
  bool SelectRecordDeviceOnWorker(int index);

  std::string camera_name_;
  std::string microphone_name_;
  std::string speaker_name_;
  PreviewFrameHook preview_hook_ = nullptr;
  void* preview_hook_context_ = nullptr;
  rtc::scoped_refptr<JanusAudioDeviceModule> adm_;
  // The worker thread's module, made there on first need or ahead (worker thread only).
  rtc::scoped_refptr<JanusAudioDeviceModule> worker_adm_;
  rtc::scoped_refptr<JanusAudioDeviceModule> WorkerAudioDeviceModule();
  struct AdmMaker : public rtc::MessageHandler {
    JanusDevice* device = nullptr;
    void OnMessage(rtc::Message*) override;
  } adm_maker_;
  std::unique_ptr<cricket::DeviceManagerInterface> device_manager_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  webrtc::VoiceEngine* voice_engine_ = nullptr;
  std::unique_ptr<rtc::Thread> worker_thread_;
  rtc::Thread* signaling_thread_ = nullptr;
  bool owns_signaling_thread_ = false;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_DEVICE_API_H_
