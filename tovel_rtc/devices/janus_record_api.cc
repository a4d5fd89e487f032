// The device object's recording and capture operations and the voice-engine
// plumbing that the player, the sound engine and the recorders stand on.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "log_view_stream.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "tovel_rtc/record/janus_wav_record.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/base/logging.h"
#include "webrtc/common_audio/wav_header.h"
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
  // GetInterface takes a reference on the engine's interface and the destructor gives it back. The
  // pointer is null when the engine does not offer the interface, so test the holder before using
  // the arrow.
  explicit VoeRef(webrtc::VoiceEngine* voe) : p_(Interface::GetInterface(voe)) {}
  ~VoeRef() {
    if (p_) p_->Release();
  }
  // A copy would release the same reference twice.
  VoeRef(const VoeRef&) = delete;
  VoeRef& operator=(const VoeRef&) = delete;
  Interface* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  Interface* p_;
};

// The voice engine records the microphone into one stream at a time; this
// stream hands every 10 ms block to each voice-engine recorder, so that
// recordings can overlap. Blocks arrive on the audio thread under the voice
// engine's lock; a recorder taken out here is not written to again.
class MicFanOut : public webrtc::OutStream {
 public:
  // Answers true whatever a recorder returns, so one recorder that refuses a block does not end
  // the stream for the others.
  bool Write(const void* buf, size_t len) override {
    // The engine's own WAV header: each recorder writes its own.
    if (len == webrtc::kWavHeaderSize && std::memcmp(buf, "RIFF", 4) == 0) return true;
    // Held across the writes as well as the list access: once Remove has returned, no write to
    // that recorder is still running and its owner may delete it.
    std::lock_guard<std::mutex> lock(lock_);
    for (webrtc::OutStream* rec : recorders_) rec->Write(buf, len);
    return true;
  }
  // True when it was the first recorder.
  bool Add(webrtc::OutStream* rec) {
    std::lock_guard<std::mutex> lock(lock_);
    recorders_.push_back(rec);
    // The size is taken after the push, so 1 means the list was empty before and the caller has to
    // start the engine's recording.
    return recorders_.size() == 1;
  }
  // True when no recorder is left.
  bool Remove(webrtc::OutStream* rec) {
    std::lock_guard<std::mutex> lock(lock_);
    // Removing a stream that was not added changes nothing, yet the answer is still true if the
    // list is empty.
    recorders_.erase(std::remove(recorders_.begin(), recorders_.end(), rec), recorders_.end());
    return recorders_.empty();
  }

 private:
  std::mutex lock_;
  std::vector<webrtc::OutStream*> recorders_;
};

// A microphone recorder and how it is fed.
struct MicEntry {
  JanusWavRecord* rec;
  bool voice_engine;  // through the voice engine (else an observer of the module)
};

// Captures and microphone recorders by id, and the id counter. Lua calls on
// the main thread and pages on the browser's: one lock over the maps and the
// counter, held only for the map work and short reads, never while a capture
// stops. Starting and stopping the voice engine's recording is serialised by
// its own lock, taken before the maps' lock.
struct RecordRegistry {
  std::mutex lock;
  std::map<int, std::unique_ptr<ScreenCaptureFlv>> captures;
  std::map<int, MicEntry> mics;
  int last_id = 1;
  bool raw_started_module = false;  // StartMicRecord started the module's recording
  // Camera captures fed by the preview; the preview lives while any of them, or whoever
  // started it, uses it.
  std::set<int> preview_fed;
  bool preview_from_capture = false;  // a capture started the preview, not StartPreview's caller
  // Makes the change to the fan-out and the matching engine start or stop one step. Without it,
  // the last recorder could leave, a new first one could join and start the engine, and the late
  // stop of the former would then silence the new one.
  std::mutex voice_lock;
  MicFanOut fan_out;
  // Looks in both maps because microphone recordings and captures share one number space. The
  // caller holds the maps' lock, here and in the two id pickers below.
  bool InUse(int id) const { return mics.count(id) > 0 || captures.count(id) > 0; }
  // Raw recordings and captures: 2, 3, ... skipping ids still in use.
  int NextId() {
    // The counter starts at 1, so the first id is 2. If 3 is next but a voice-engine recording
    // holds it, the result is 4.
    do ++last_id;
    while (InUse(last_id));
    return last_id;
  }
  // Voice-engine recordings: the lowest id not in use, so that a recording
  // made while no other runs is 1.
  int LowestFreeId() const {
    // With 1 and 2 in use this gives 3; once 1 is stopped, the next recording gets 1 again. A
    // stale id can therefore name a newer recording.
    int id = 1;
    while (InUse(id)) ++id;
    return id;
  }
};

// Never destroyed: the device object is a function-local static made before
// the registry, so at exit its destructor releases the recordings after every
// later static is gone.
RecordRegistry& Registry() {
  static RecordRegistry* registry = new RecordRegistry;
  return *registry;
}

// The rate the voice engine records at for the recorders; each converts it to
// its own rate and channels.
constexpr int kVoiceEngineRecordRate = 48000;

// Read once when a recording with callback starts; setting it later leaves running recordings as
// they are. Atomic because the setter and the reader may be on different threads.
std::atomic<MicDataCallback> g_lua_mic_callback{nullptr};

webrtc::CodecInst MicrophoneCodec(int sampleRate, int channels) {
  webrtc::CodecInst codec{};
  codec.pltype = 100;
  // The struct is zeroed above and strncpy pads the rest, so the short name stays terminated.
  std::strncpy(codec.plname, "L16", sizeof(codec.plname));
  codec.plfreq = sampleRate;
  // Samples in 20 ms: 48000 / 50 = 960.
  codec.pacsize = sampleRate / 50;
  codec.channels = static_cast<size_t>(channels);
  codec.rate = sampleRate * 20;
  return codec;
}

const char* Text(const char* s) { return s ? s : ""; }

// Capture operations and conversions log their entry, exit and time, marked when
// slower than this.
constexpr unsigned kOperationBudgetMs = 5000;

}  // namespace

void JanusDevice::SetLuaMicDataCallback(MicDataCallback callback) { g_lua_mic_callback = callback; }

// Starts a voice-engine recording into a new recorder under an id of its own.
static int StartVoiceEngineRecord(JanusDevice* device, const char* pathOrFormat, int sampleRate, int channels,
                                  unsigned maxBytes, int vadMode, MicDataCallback callback, void* userData) {
  // From here until the id is registered, each failing path has to delete the recorder. Afterwards
  // the registry's entry owns it and the stop operations delete it.
  auto* rec = new JanusWavRecord(maxBytes);
  if (!rec->Init(pathOrFormat, sampleRate, channels, vadMode)) {
    delete rec;
    return 0;
  }
  // Set before the recorder joins the fan-out, because blocks may arrive on the audio thread as
  // soon as it has joined.
  if (callback) rec->SetCallBack(callback, userData);
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> voice(r.voice_lock);
  // The first recorder starts the engine; later ones just join the running stream. The engine runs
  // at one rate and one channel, whatever this recorder asked for. The voice lock stays held while
  // the start waits for the worker thread, so code on that thread must not wait for this lock.
  if (r.fan_out.Add(rec)) {
    webrtc::CodecInst codec = MicrophoneCodec(kVoiceEngineRecordRate, 1);
    if (!device->StartRecordingMicrophone(&r.fan_out, &codec)) {
      // Out of the fan-out first, then deleted, or the list would keep a dangling pointer.
      r.fan_out.Remove(rec);
      rec->Discard();  // a refused recording leaves no file
      delete rec;
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(r.lock);
  const int id = r.LowestFreeId();
  r.mics[id] = MicEntry{rec, true};
  return id;
}

// Lets a stream other than the recorders here share the microphone. It gets no id and is not
// owned: the caller keeps it alive until LeaveMicrophone returns. While it is joined, stopping the
// last recording does not stop the engine.
bool JanusDevice::JoinMicrophone(webrtc::OutStream* stream) {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> voice(r.voice_lock);
  if (!r.fan_out.Add(stream)) return true;
  webrtc::CodecInst codec = MicrophoneCodec(kVoiceEngineRecordRate, 1);
  if (StartRecordingMicrophone(&r.fan_out, &codec)) return true;
  r.fan_out.Remove(stream);
  return false;
}

void JanusDevice::LeaveMicrophone(webrtc::OutStream* stream) {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> voice(r.voice_lock);
  if (r.fan_out.Remove(stream)) StopRecordingMicrophone();
}

int JanusDevice::StartMicRecord2(const char* path, int sampleRate, int channels, unsigned maxBytes, int vadMode) {
  int result = 0;
  // A refused target gives 0, the same answer as a failed start; valid ids begin at 1.
  if (CheckRecordTarget(path, kMicRecordTarget))
    result = StartVoiceEngineRecord(this, path, sampleRate, channels, maxBytes, vadMode, nullptr, nullptr);
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartMicRecord2: " << Text(path) << ", " << sampleRate << "@" << channels
               << " maxBytes:" << maxBytes << " return " << result;
  return result;
}

int JanusDevice::StartMicRecordWithCallback(void* userData, int sampleRate, int channels, bool mp3, int vadMode) {
  // The format word takes the place of a path, and the size limit is passed as 0. With no callback
  // registered the recording still starts, but nothing is attached to it.
  return StartVoiceEngineRecord(this, mp3 ? "mp3" : "wav", sampleRate, channels, 0, vadMode, g_lua_mic_callback.load(),
                                userData);
}

bool JanusDevice::MonitorMicData2(int id, MicDataCallback callback, void* userData) {
  bool result = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.mics.find(id);
    if (it != r.mics.end()) {
      // Done under the maps' lock: the stop operations take the entry out under the same lock
      // before deleting, so the recorder cannot vanish during the call.
      it->second.rec->SetCallBack(callback, userData);
      result = true;
    }
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::MonitorMicData2: " << id << ", return " << result;
  return result;
}

int16_t JanusDevice::GetRecordLevel(int id) {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.mics.find(id);
  // An unknown id also reads as 0, so the level alone does not tell a silent recording from a
  // stopped one.
  return it == r.mics.end() ? 0 : it->second.rec->Level();
}

int JanusDevice::GetRecordVad(int id) {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.mics.find(id);
  return it == r.mics.end() ? 0 : it->second.rec->VadState();
}

// Takes the recorder apart in a fixed order: out of the map so no other caller finds it, out of
// the fan-out so the audio thread no longer writes to it, and then, with both locks released, its
// file is finished and the object deleted.
bool JanusDevice::StopMicRecord2(int id) {
  JanusWavRecord* rec = nullptr;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> voice(r.voice_lock);
    {
      std::lock_guard<std::mutex> lock(r.lock);
      // Only voice-engine recordings: a raw recording deleted here would
      // stay registered with the audio device module.
      auto it = r.mics.find(id);
      if (it != r.mics.end() && it->second.voice_engine) {
        rec = it->second.rec;
        r.mics.erase(it);
      }
    }
    if (rec && r.fan_out.Remove(rec)) StopRecordingMicrophone();
  }
  // A recording whose file could not be written whole (a full disk) reports it.
  const bool result = rec && rec->Finish();
  delete rec;
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopMicRecord2: " << id << ", return " << result;
  return result;
}

// Records straight from the audio device module as an observer of its transport, without the voice
// engine or the fan-out. Returns 0 on failure; otherwise the id must be stopped with
// StopMicRecord, as StopMicRecord2 ignores raw recordings.
int JanusDevice::StartMicRecord(const char* path, int sampleRate, int channels, unsigned maxBytes) {
  int id = 0;
  if (path && *path && CheckRecordTarget(path, kMicRecordTarget)) {
    auto* rec = new JanusWavRecord(maxBytes);
    JanusAudioDeviceModule* adm = nullptr;
    if (!rec->Init(path, sampleRate, channels, 0)) {
      LOG(LS_INFO) << "unable to open " << path;
      delete rec;
    } else if (!(adm = GetAudioDeviceModule())) {
      delete rec;
    } else {
      // Registered before the module is started, so the first frames are not missed.
      adm->transport()->AddObserver(rec);
      // Runs on the worker thread and waits for the answer. True means this call started the
      // module; when it was already recording, for a call or an earlier raw recording, it is left
      // as it is.
      const bool started = GetWorkerThread()->Invoke<bool>([adm] {
        if (adm->Recording()) return false;
        adm->InitRecording();
        adm->StartRecording();
        return true;
      });
      RecordRegistry& r = Registry();
      std::lock_guard<std::mutex> lock(r.lock);
      // Or-ed, not assigned: the first raw recording starts the module and sets the flag, the
      // second finds it running and reports false, and the flag has to stay true for the last
      // stop.
      r.raw_started_module = r.raw_started_module || started;
      id = r.NextId();
      r.mics[id] = MicEntry{rec, false};
    }
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartMicRecord: " << Text(path) << ", " << sampleRate << "@" << channels
               << " return " << id;
  return id;
}

bool JanusDevice::StopMicRecord(int id) {
  JanusWavRecord* rec = nullptr;
  bool stop_module = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    // Id 0 stands for the raw recording with the lowest id, since the map is ordered by key.
    if (id == 0) {
      // The first raw recording; voice-engine recordings are not raw ones.
      for (const auto& entry : r.mics)
        if (!entry.second.voice_engine) {
          id = entry.first;
          LOG(LS_INFO) << "reset to first cap_id " << id;
          break;
        }
    }
    auto it = r.mics.find(id);
    if (it != r.mics.end() && !it->second.voice_engine) {
      rec = it->second.rec;
      r.mics.erase(it);
      bool raw_left = false;
      // Counted after the erase, so the recording being stopped is not among those left.
      for (const auto& entry : r.mics) raw_left = raw_left || !entry.second.voice_engine;
      // Only a recording these operations started is stopped: the call may
      // be using the microphone too.
      stop_module = !raw_left && r.raw_started_module;
      if (stop_module) r.raw_started_module = false;
    }
  }
  if (rec) {
    if (JanusAudioDeviceModule* adm = GetAudioDeviceModule()) {
      // The observer is removed before the recorder is finished and deleted below, so the module
      // keeps no pointer to it.
      adm->transport()->RemoveObserver(rec);
      if (stop_module) GetWorkerThread()->Invoke<void>([adm] { adm->StopRecording(); });
    }
  }
  const bool result = rec && rec->Finish();
  delete rec;
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopMicRecord: " << id << " return " << result;
  return result;
}

namespace {

enum class CaptureKind { kCamera, kScreen, kWindow };

}  // namespace

// The common start of the three kinds; `source` is the screen or window.
static int StartCaptureOf(JanusDevice* device, CaptureKind kind, const char* path, int audioMode, int fps, int width,
                          int height, int videoBitrate, int audioBitrate, int source) {
  const char* name = kind == CaptureKind::kCamera   ? "StartCapture"
                     : kind == CaptureKind::kScreen ? "StartScreen"
                                                    : "StartWindow";
  // A negative result is a failure: -1 for a refused target or a failed start, -2 for a screen or
  // window that cannot be selected. A good start replaces it with an id.
  int result = -1;
  if (CheckRecordTarget(path, kCaptureTarget)) {
    auto capture = std::make_unique<ScreenCaptureFlv>(fps, videoBitrate, audioBitrate);
    // Remembered before anything is started, because it decides the clean-up: a preview that
    // already ran just loses this sink, while one started for this capture is stopped on failure.
    const bool preview_before = device->preview_capturer != nullptr;
    bool fed_by_preview = false;
    bool ok = true;
    // When SetupVideo answers false, the choice of a source is skipped and the capture goes on to
    // its audio part.
    if (capture->SetupVideo(fps, width, height)) {
      if (kind == CaptureKind::kScreen && !capture->SelectScreen(source)) {
        LOG(LS_INFO) << "unable to SelectScreen " << source << " " << width << "x" << height << "@" << fps;
        result = -2;
        ok = false;
      } else if (kind == CaptureKind::kWindow && !capture->SelectWindow(source)) {
        LOG(LS_INFO) << "unable to StartWindow " << source << " " << width << "x" << height << "@" << fps;
        result = -2;
        ok = false;
      } else if (kind == CaptureKind::kCamera) {
        if (preview_before) {
          ScreenCaptureFlv* sink = capture.get();
          // Sinks are changed on the worker thread. Invoke waits, so the bare pointer is valid
          // throughout the call.
          device->GetWorkerThread()->Invoke<void>(
              [device, sink] { device->preview_capturer->AddOrUpdateSink(sink, rtc::VideoSinkWants()); });
        } else {
          cricket::VideoFormat format(width, height, cricket::VideoFormat::FpsToInterval(fps ? fps : 0),
                                      cricket::FOURCC_I420);
          if (fps == 0) format.interval = cricket::VideoFormat::kMinimumInterval;
          device->StartPreview(format, device->GetVideoDevice(), capture.get());
        }
        fed_by_preview = true;
      }
    }
    if (ok && !capture->SetAudio(audioMode, device->GetAudioDeviceModule())) {
      // The audio failure code depends on the kind: -5 for a screen, -4 for a window, 0 for a
      // camera.
      result = kind == CaptureKind::kScreen ? -5 : kind == CaptureKind::kWindow ? -4 : 0;
      ok = false;
    }
    if (ok) result = capture->Start(path);
    if (ok && result >= 0) {
      RecordRegistry& r = Registry();
      std::lock_guard<std::mutex> lock(r.lock);
      result = r.NextId();
      // Moving the unique_ptr does not move the capture itself, so the sink pointer given to the
      // preview stays good.
      r.captures[result] = std::move(capture);
      if (fed_by_preview) {
        r.preview_fed.insert(result);
        // Marks the preview as owned by captures, which lets StopCapture end it with the last one.
        // A preview that was already running leaves the flag as it was.
        if (!preview_before) r.preview_from_capture = true;
      }
      if (kind == CaptureKind::kWindow) device->window_capture_id = result;
      if (kind == CaptureKind::kCamera) device->camera_capture_id = result;
    } else {
      // Any negative code from Start is reported as -1.
      if (ok) result = -1;
      // The capture is destroyed when this block ends, so the preview must let go of it first.
      if (fed_by_preview) {
        if (preview_before) {
          ScreenCaptureFlv* sink = capture.get();
          device->GetWorkerThread()->Invoke<void>([device, sink] {
            if (device->preview_capturer) device->preview_capturer->RemoveSink(sink);
          });
        } else {
          device->StopPreview();
        }
      }
    }
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::" << name << ": " << Text(path) << ", " << audioMode << ",nFps " << fps
               << ", " << videoBitrate << "," << audioBitrate
               << (kind == CaptureKind::kScreen   ? ", screen:"
                   : kind == CaptureKind::kWindow ? ", wnd:"
                                                  : "")
               << (kind == CaptureKind::kCamera ? std::string() : std::to_string(source)) << " return " << result;
  return result;
}

int JanusDevice::StartCapture(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                              int audioBitrate) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  // The last argument is the screen or window number, which a camera capture does not use.
  return StartCaptureOf(this, CaptureKind::kCamera, path, audioMode, fps, width, height, videoBitrate, audioBitrate,
                        0);
}

int JanusDevice::StartScreen(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                             int audioBitrate, int screen) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  return StartCaptureOf(this, CaptureKind::kScreen, path, audioMode, fps, width, height, videoBitrate, audioBitrate,
                        screen);
}

int JanusDevice::StartWindow(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                             int audioBitrate, int window) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  return StartCaptureOf(this, CaptureKind::kWindow, path, audioMode, fps, width, height, videoBitrate, audioBitrate,
                        window);
}

bool JanusDevice::NewSegment(int id, const char* path) {
  bool result = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.captures.find(id);
    if (it != r.captures.end() && it->second->hls_writer().IsOpen()) {
      // Requested before the cut, because an HLS segment that does not begin with a key frame
      // cannot be decoded on its own.
      it->second->set_need_key_frame();
      result = it->second->hls_writer().NewSegment(false, path);
    }
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::NewSegment: " << id << "," << Text(path) << " return " << result;
  return result;
}

bool JanusDevice::StopCapture(int id) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  std::unique_ptr<ScreenCaptureFlv> capture;
  bool fed = false;
  bool last_user = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    if (window_capture_id == id) window_capture_id = 0;
    if (camera_capture_id == id) camera_capture_id = 0;
    auto it = r.captures.find(id);
    if (it != r.captures.end()) {
      capture = std::move(it->second);
      r.captures.erase(it);
      fed = r.preview_fed.erase(id) > 0;
      // Say captures 2 and 3 share a preview that 2 started. Stopping 2 leaves 3 in the set, so
      // just the sink goes; stopping 3 empties the set and ends the preview. Had StartPreview's
      // caller started it, the flag would be false and it would keep running.
      last_user = fed && r.preview_fed.empty() && r.preview_from_capture;
    }
  }
  bool result = false;
  if (capture) {
    // A camera capture fed by the preview leaves it; the preview stops with its last
    // user, unless whoever started it still shows it.
    if (last_user) {
      // Frames are cut off before Stop is called on the capture, and the capture is destroyed
      // after that, so the preview holds no pointer to a dead sink.
      StopPreview();
    } else if (fed) {
      ScreenCaptureFlv* sink = capture.get();
      GetWorkerThread()->Invoke<void>([this, sink] {
        // Tested again on the worker thread, as the preview may have ended since the capture was
        // looked up.
        if (preview_capturer) preview_capturer->RemoveSink(sink);
      });
    }
    result = capture->Stop();
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopCapture: " << id << " return " << result;
  return result;
}

// Runs the function with the maps' lock held, so the capture cannot be stopped meanwhile. The
// function must be short and must not call back into operations that take this lock, such as
// StopCapture or NewSegment: the mutex is not recursive and the thread would block itself.
bool JanusDevice::WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use) {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.captures.find(id);
  if (it == r.captures.end()) return false;
  use(*it->second);
  return true;
}

int JanusDevice::LastWindowCaptureId() {
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  return window_capture_id;
}

// When the answer is false, the output is left untouched.
bool JanusDevice::GetCaptureStat(int id, CaptureStat* out) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  if (!out) return false;
  RecordRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.captures.find(id);
  if (it == r.captures.end()) return false;
  const ScreenCapture::Stats s = it->second->stats();
  out->start_ms = static_cast<int>(s.start_tick);
  out->captured = static_cast<int>(s.received);
  out->encoded = static_cast<int>(s.encoded);
  return true;
}

bool JanusDevice::SetCaptureBlur(int id, int index, int method, int args, float x, float y, float width,
                                 float height) {
  bool result = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.captures.find(id);
    if (it == r.captures.end()) {
      LOG(LS_INFO) << "no such capture " << id;
      return false;
    }
    result = it->second->SetBlurRect(index, method, args, x, y, width, height);
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::SetCaptureBlur: " << id << "," << index << " return " << result;
  return result;
}

bool JanusDevice::ClearCaptureBlur(int id, int index) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  bool result = false;
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.captures.find(id);
    if (it == r.captures.end()) {
      LOG(LS_INFO) << "no such capture " << id;
      return false;
    }
    result = it->second->ClearBlur(index);
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::ClearCaptureBlur: " << id << "," << index << " return " << result;
  return result;
}

bool JanusDevice::StartPreview(const cricket::VideoFormat& format, const char* cameraName,
                               rtc::VideoSinkInterface<cricket::VideoFrame>* extraSink) {
  const std::string name = Text(cameraName);
  if (preview_capturer) {
    LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartPreview: already in preview, skip it " << name;
    return false;
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartPreview: with " << name;
  rtc::Thread* worker = GetWorkerThread();
  // Kept in a local until the camera has opened, so a failed attempt leaves no half-made preview
  // behind and a later call can try again.
  auto capturer = std::make_unique<JanusVideoCapturer>(worker);
  // No camera chosen yet (a fresh config.json): the first one, as a class takes it.
  const bool opened = name.empty() ? capturer->AutoSelectCapture() : capturer->SetCaptureName(name.c_str());
  if (!opened) {
    LOG(LS_INFO) << "error to create " << name;
    return false;
  }
  // StopPreview needs this name to clear the picture that was drawn under it.
  preview_camera_name = capturer->capture_name();
  preview_capturer = std::move(capturer);
  auto start = [this, format, extraSink] {
    if (!preview_capturer) return;
    // Both sinks are attached before Start, so they get the frames from the first one on.
    preview_capturer->AddOrUpdateSink(this, rtc::VideoSinkWants());
    if (extraSink) preview_capturer->AddOrUpdateSink(extraSink, rtc::VideoSinkWants());
    // Starts as the requested format, which is what remains if the capturer finds no better match.
    cricket::VideoFormat best = format;
    preview_capturer->GetBestCaptureFormat(format, &best);
    preview_capturer->Start(best);
  };
  if (worker->IsCurrent())
    start();
  else
    worker->Invoke<void>(start);
  return true;
}

// Calls itself again on the worker thread when needed; Invoke blocks, so the caller's codec
// pointer stays valid. The stream is written to until StopRecordingMicrophone and has to live that
// long.
bool JanusDevice::StartRecordingMicrophone(webrtc::OutStream* outStream, webrtc::CodecInst* codec) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent())
    return worker->Invoke<bool>([this, outStream, codec] { return StartRecordingMicrophone(outStream, codec); });
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::StartRecordingMicrophone: ";
  GetPeerConnectionFactory();  // makes sure the voice engine exists
  VoeRef<webrtc::VoEFile> file(GetVoiceEngine());
  if (!file) return false;
  // One recording at a time: a second start must not end the first.
  if (file->IsRecordingMicrophone()) {
    LOG(LS_WARNING) << "the microphone is already being recorded";
    return false;
  }
  if (file->StartRecordingMicrophone(outStream, codec) != 0) {
    // Clears whatever a failed start may have left, so the next attempt does not find the
    // microphone marked as recorded.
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
      // The channel is stored only once it has been created; on failure the member keeps its value
      // and nothing needs undoing.
      const int channel = base->CreateChannel();
      if (channel < 0) return;
      reversed_audio_channel = channel;
      base->StartPlayout(channel);
    } else {
      base->StopPlayout(reversed_audio_channel);
      base->DeleteChannel(reversed_audio_channel);
      // -1 is not a valid channel number, so it stands for "no channel".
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
  // -1 when the voice engine's base interface is not available.
  return base ? base->CreateChannel() : -1;
}

bool JanusDevice::DeletePlayChannel(int channel) {
  rtc::Thread* worker = GetWorkerThread();
  if (!worker->IsCurrent()) return worker->Invoke<bool>([this, channel] { return DeletePlayChannel(channel); });
  VoeRef<webrtc::VoEBase> base(GetVoiceEngine());
  return base && base->DeleteChannel(channel) == 0;
}

// Plays a stream on the given channel, or on a new one for -1, and returns the channel or -1. The
// codec is captured by reference, which holds because Invoke waits for the result.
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
      // Also deletes the channel, even one the caller passed in, so after a failure that number
      // must not be used again.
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
  // Undone in reverse order of the start: the file, then the playout, then the channel. As the
  // channel is deleted here, DeletePlayChannel is not needed afterwards.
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
  // 1.0 is unchanged loudness and doubles as the answer for a negative channel, a missing engine
  // and a failed query.
  if (channel < 0) return 1.0f;
  VoeRef<webrtc::VoEVolumeControl> control(GetVoiceEngine());
  float volume = 1.0f;
  if (!control || control->GetChannelOutputVolumeScaling(channel, volume) != 0) return 1.0f;
  return volume;
}

bool JanusDevice::SetPreviewDevice(const char* cameraName) {
  if (!preview_capturer) return false;
  // Copied into a string that the closure owns, which also turns a null name into an empty one.
  const std::string name = Text(cameraName);
  return GetWorkerThread()->Invoke<bool>(
      [this, name] { return preview_capturer && preview_capturer->SetCaptureName(name.c_str()); });
}

bool JanusDevice::SetPreviewDevice(int index) {
  if (!preview_capturer) return false;
  return GetWorkerThread()->Invoke<bool>(
      [this, index] { return preview_capturer && preview_capturer->CreateVideoCaptureByIndex(index); });
}

bool JanusDevice::StopPreview() {
  {
    RecordRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.lock);
    // Done even when no preview runs. Captures that were fed by the preview stay registered but no
    // longer count as its users, so stopping them later does not touch a preview started in the
    // meantime.
    r.preview_fed.clear();
    r.preview_from_capture = false;
  }
  if (!preview_capturer) return false;
  GetWorkerThread()->Invoke<void>([this] {
    LOG(LS_INFO) << "tovel_rtc::JanusDevice::StopPreview: ";
    // Stopped and destroyed on the worker thread, where it was also started.
    if (preview_capturer) preview_capturer->Stop();
    preview_capturer.reset();
  });
  if (!preview_camera_name.empty()) {
    if (IVideoMgr* mgr = IVideoMgr::current()) {
      // Sent after the capturer is gone, so no frame from it can follow the null one. The name is
      // cleared afterwards, so a second stop does not repeat this.
      mgr->RenderFrame(preview_camera_name.c_str(), nullptr);
      mgr->RenderFrame("preview", nullptr);
    }
    preview_camera_name.clear();
  }
  return true;
}

void JanusDevice::ReleaseRecordings() {
  std::map<int, std::unique_ptr<ScreenCaptureFlv>> captures;
  std::map<int, MicEntry> mics;
  RecordRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> voice(r.voice_lock);
    {
      std::lock_guard<std::mutex> lock(r.lock);
      // Swapped into locals so that the files are finished and the captures destroyed after the
      // locks are released.
      captures.swap(r.captures);
      mics.swap(r.mics);
      r.raw_started_module = false;
      r.preview_fed.clear();
      r.preview_from_capture = false;
      window_capture_id = 0;
      camera_capture_id = 0;
    }
    // Each voice-engine removal overwrites this, so the last one decides. It stays false while a
    // stream from JoinMicrophone is still in the fan-out, and the engine then keeps recording for
    // that stream.
    bool emptied = false;
    for (const auto& entry : mics) {
      if (entry.second.voice_engine)
        emptied = r.fan_out.Remove(entry.second.rec);
      else if (adm_)
        adm_->transport()->RemoveObserver(entry.second.rec);
    }
    if (emptied) StopRecordingMicrophone();
  }
  // The recorders finish their files: what was recorded stays readable.
  for (const auto& entry : mics) delete entry.second.rec;
  captures.clear();
}

int JanusDevice::Wav2Mp3(const char* wavPath, const char* mp3Path, int quality, int bitrateKbps) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  // Pages name the MP3 file: it is a written target like any recording.
  if (!CheckRecordTarget(mp3Path, kMp3FileTarget)) return 0;
  // The namespace is required: inside the class the bare name means this method, which would call
  // itself without end.
  return tovel_rtc::Wav2Mp3(wavPath, mp3Path, quality, bitrateKbps);
}

int JanusDevice::Mp3ToWav(const char* mp3Path, const char* wavPath) {
  TOVEL_SCOPE_TRACE(kOperationBudgetMs);
  return tovel_rtc::Mp3ToWav(mp3Path, wavPath);
}

}  // namespace tovel_rtc
