// The stand-in microphones and speakers.
// Recording and playout each run on a thread of their own that delivers or
// pulls one 10 ms frame (48 kHz mono) per 10 ms of the clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/media/devices/standin_registry.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "webrtc/modules/audio_device/standin/standin_audio_device_module.h"

namespace webrtc {

namespace {

using standin::kFrameSamples;
using standin::kSampleRate;

// Volumes of both devices run from 0 to this, and the loops divide by it to get a gain, so the
// full value gives a gain of exactly 1.0.
constexpr uint32_t kMaxVolume = 65535;

// 16-bit PCM of a WAV file as mono at 48 kHz (first channel, linear
// resampling); empty when the file is not such a WAV.
std::vector<int16_t> LoadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG(LS_ERROR) << "cannot open microphone file " << path;
    return {};
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Little-endian read that yields 0 when the four bytes are not all inside the file. The cast
  // through uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher bits.
  auto u32 = [&](size_t at) -> uint32_t {
    return at + 4 <= bytes.size() ? static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
                                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24
                                  : 0;
  };
  auto u16 = [&](size_t at) -> uint16_t { return static_cast<uint16_t>(u32(at) & 0xFFFF); };
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    LOG(LS_ERROR) << "microphone file is not a WAV file: " << path;
    return {};
  }
  int channels = 0, rate = 0, bits = 0;
  size_t pos = 12;
  // Each chunk is a 4-byte tag, a 4-byte size and the body. The condition keeps body within the
  // file, so the subtraction in the size check below cannot wrap.
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = u32(pos + 4);
    const size_t body = pos + 8;
    if (size > bytes.size() - body) break;
    if (memcmp(bytes.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      channels = u16(body + 2);
      rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (memcmp(bytes.data() + pos, "data", 4) == 0) {
      // The "fmt " chunk has to come before "data": until it is read, bits is 0 and the scan ends
      // here with the error below.
      if (bits != 16 || channels <= 0 || rate <= 0) break;
      // One frame holds a 2-byte sample per channel, so 960 bytes of stereo are 960 / 4 = 240
      // frames. An incomplete frame at the end is dropped.
      const size_t frames = size / (2 * channels);
      std::vector<int16_t> mono(frames);
      for (size_t i = 0; i < frames; ++i) mono[i] = static_cast<int16_t>(u16(body + i * 2 * channels));
      if (rate == kSampleRate) return mono;
      // The length scales with the rates: 24000 frames at 24 kHz become 48000. With no frames, out
      // is empty too and the loop never evaluates frames - 1, which would wrap.
      std::vector<int16_t> out(static_cast<size_t>(frames * static_cast<double>(kSampleRate) / rate));
      for (size_t i = 0; i < out.size(); ++i) {
        // Position of output sample i in the source. From 24 kHz, i = 3 gives 1.5, so samples 1
        // and 2 are mixed half and half.
        const double src = i * static_cast<double>(rate) / kSampleRate;
        const size_t a = static_cast<size_t>(src);
        // The last source sample has no right neighbour and is mixed with itself.
        const size_t b = std::min(a + 1, frames - 1);
        const double t = src - a;
        out[i] = static_cast<int16_t>(mono[a] * (1 - t) + mono[b] * t);
      }
      return out;
    }
    // Chunks are padded to an even length: a body of 5 bytes is followed by one pad byte that its
    // size does not count.
    pos = body + size + (size & 1);
  }
  LOG(LS_ERROR) << "microphone file is not 16-bit PCM WAV: " << path;
  return {};
}

// Paces a loop at one iteration per 10 ms of the clock.
class Pacer {
 public:
  Pacer() : next_(std::chrono::steady_clock::now()) {}
  void Wait() {
    next_ += std::chrono::milliseconds(10);
    const auto now = std::chrono::steady_clock::now();
    // A short delay is caught up by passes that do not sleep; a long one is forgotten. With the
    // last deadline at 1000 ms and the clock at 1050, the new deadline 1010 stays and the sleep
    // returns at once. With the clock at 1300, 1010 is below 1100 and the deadline jumps to 1300,
    // which avoids a burst of some thirty frames.
    if (next_ < now - std::chrono::milliseconds(200)) next_ = now;
    std::this_thread::sleep_until(next_);
  }

 private:
  std::chrono::steady_clock::time_point next_;
};

// For each direction a device is selected, then Init..., Start... and Stop... are called in that
// order. Start launches a thread that runs until its atomic flag is cleared, either by Stop or by
// the loop itself when the device is no longer listed. Settings such as volume and mute are
// atomics that the loops read for every frame, while the device ids, the transport and the raw
// files each have a mutex.
class StandinAudioDeviceModule : public AudioDeviceModule {
 public:
  // The first listed device of each kind is the default. With an empty list the id stays empty
  // until a device is selected.
  StandinAudioDeviceModule() {
    auto mics = standin::Microphones();
    auto spks = standin::Speakers();
    if (!mics.empty()) mic_guid_ = mics[0].guid;
    if (!spks.empty()) spk_guid_ = spks[0].guid;
  }
  // Both threads use this object, and a std::thread destroyed while joinable ends the process, so
  // they are joined before the members go.
  ~StandinAudioDeviceModule() override {
    StopRecording();
    StopPlayout();
  }

  int64_t TimeUntilNextProcess() override { return 10; }
  void Process() override {}

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (layer) *layer = kPlatformDefaultAudio;
    return 0;
  }
  ErrorCode LastError() const override { return kAdmErrNone; }
  int32_t RegisterEventObserver(AudioDeviceObserver* cb) override {
    observer_ = cb;
    return 0;
  }
  // The loops hold the same mutex while they call the transport, so once this returns the previous
  // transport is no longer in use and may be destroyed. It must not be called from inside a
  // transport callback, because the mutex is not recursive.
  int32_t RegisterAudioCallback(AudioTransport* cb) override {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    transport_ = cb;
    return 0;
  }

  // Only sets the flag that Initialized() reports; no other method requires it.
  int32_t Init() override {
    initialized_ = true;
    return 0;
  }
  int32_t Terminate() override {
    StopRecording();
    StopPlayout();
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override { return initialized_; }

  int16_t PlayoutDevices() override { return static_cast<int16_t>(standin::Speakers().size()); }
  int16_t RecordingDevices() override { return static_cast<int16_t>(standin::Microphones().size()); }

  // The list is fetched anew on each call, so an index is good only while the registry's list
  // stays the same. The guid buffer is optional.
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override {
    auto list = standin::Speakers();
    if (index >= list.size()) return -1;
    CopyText(name, kAdmMaxDeviceNameSize, list[index].name);
    if (guid) CopyText(guid, kAdmMaxGuidSize, list[index].guid);
    return 0;
  }
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override {
    auto list = standin::Microphones();
    if (index >= list.size()) return -1;
    CopyText(name, kAdmMaxDeviceNameSize, list[index].name);
    if (guid) CopyText(guid, kAdmMaxGuidSize, list[index].guid);
    return 0;
  }

  // Refused while playing, since PlayoutLoop takes its speaker id once at the start. A change
  // drops the initialized state, so InitPlayout has to be called again before StartPlayout.
  int32_t SetPlayoutDevice(uint16_t index) override {
    auto list = standin::Speakers();
    if (index >= list.size() || playing_) return -1;
    std::lock_guard<std::mutex> lock(device_mutex_);
    spk_guid_ = list[index].guid;
    playout_initialized_ = false;
    return 0;
  }
  // The requested device type makes no difference: the first listed speaker is taken.
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return SelectDefault(false); }
  int32_t SetRecordingDevice(uint16_t index) override {
    auto list = standin::Microphones();
    if (index >= list.size() || recording_) return -1;
    std::lock_guard<std::mutex> lock(device_mutex_);
    mic_guid_ = list[index].guid;
    recording_initialized_ = false;
    return 0;
  }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return SelectDefault(true); }

  int32_t PlayoutIsAvailable(bool* available) override {
    if (available) *available = standin::internal::SpeakerListed(SpeakerGuid());
    return 0;
  }
  // Checks the registry again, as the selected speaker may have been removed since it was chosen.
  int32_t InitPlayout() override {
    if (playing_) return -1;
    if (!standin::internal::SpeakerListed(SpeakerGuid())) return -1;
    playout_initialized_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t RecordingIsAvailable(bool* available) override {
    if (available) *available = standin::internal::FindMicrophone(MicGuid(), nullptr);
    return 0;
  }
  int32_t InitRecording() override {
    if (recording_) return -1;
    if (!standin::internal::FindMicrophone(MicGuid(), nullptr)) return -1;
    recording_initialized_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recording_initialized_; }

  // Needs a successful InitPlayout first; starting again while playing is a successful no-op.
  int32_t StartPlayout() override {
    if (!playout_initialized_) return -1;
    if (playing_) return 0;
    // A loop that ended by itself leaves a finished but still joinable thread, and assigning a new
    // one over it would end the process.
    JoinPlayout();
    // Set before the thread starts, or the loop could see false and leave at once.
    playing_ = true;
    play_thread_ = std::thread([this] { PlayoutLoop(); });
    return 0;
  }
  // The loop tests the flag once per frame, so the join normally waits for no more than the pass
  // under way. The initialized state is dropped as well, so a restart needs InitPlayout again. The
  // caller must not hold a lock that the transport callback waits for.
  int32_t StopPlayout() override {
    playing_ = false;
    JoinPlayout();
    playout_initialized_ = false;
    return 0;
  }
  bool Playing() const override { return playing_; }
  // Follows the same steps as StartPlayout: initialized first, old thread joined, flag set before
  // the new thread runs.
  int32_t StartRecording() override {
    if (!recording_initialized_) return -1;
    if (recording_) return 0;
    JoinRecording();
    recording_ = true;
    rec_thread_ = std::thread([this] { RecordingLoop(); });
    return 0;
  }
  int32_t StopRecording() override {
    recording_ = false;
    JoinRecording();
    recording_initialized_ = false;
    return 0;
  }
  bool Recording() const override { return recording_; }

  // The setting is stored and reported back but does not change the samples.
  int32_t SetAGC(bool enable) override {
    agc_ = enable;
    return 0;
  }
  bool AGC() const override { return agc_; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return -1; }

  // While playing, the answer is success without a new look at the registry. The flag set here is
  // what the speaker volume methods require.
  int32_t InitSpeaker() override {
    if (playing_) return 0;
    speaker_initialized_ = standin::internal::SpeakerListed(SpeakerGuid());
    return speaker_initialized_ ? 0 : -1;
  }
  bool SpeakerIsInitialized() const override { return speaker_initialized_; }
  int32_t InitMicrophone() override {
    if (recording_) return 0;
    microphone_initialized_ = standin::internal::FindMicrophone(MicGuid(), nullptr);
    return microphone_initialized_ ? 0 : -1;
  }
  bool MicrophoneIsInitialized() const override { return microphone_initialized_; }

  int32_t SpeakerVolumeIsAvailable(bool* a) override { return Yes(a); }
  // Takes effect from the next frame PlayoutLoop scales. The value outlives stops and restarts, as
  // nothing resets it.
  int32_t SetSpeakerVolume(uint32_t v) override {
    if (!speaker_initialized_ || v > kMaxVolume) return -1;
    speaker_volume_ = v;
    return 0;
  }
  int32_t SpeakerVolume(uint32_t* v) const override {
    if (!speaker_initialized_ || !v) return -1;
    *v = speaker_volume_;
    return 0;
  }
  // Before InitSpeaker the call still succeeds but reports 0, which makes the range empty.
  int32_t MaxSpeakerVolume(uint32_t* v) const override { return Range(v, speaker_initialized_ ? kMaxVolume : 0); }
  int32_t MinSpeakerVolume(uint32_t* v) const override { return Range(v, 0); }
  int32_t SpeakerVolumeStepSize(uint16_t* s) const override { return Step(s); }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override { return Yes(a); }
  int32_t SetMicrophoneVolume(uint32_t v) override {
    if (!microphone_initialized_ || v > kMaxVolume) return -1;
    mic_volume_ = v;
    return 0;
  }
  int32_t MicrophoneVolume(uint32_t* v) const override {
    if (!microphone_initialized_ || !v) return -1;
    *v = mic_volume_;
    return 0;
  }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override {
    return Range(v, microphone_initialized_ ? kMaxVolume : 0);
  }
  int32_t MinMicrophoneVolume(uint32_t* v) const override { return Range(v, 0); }
  int32_t MicrophoneVolumeStepSize(uint16_t* s) const override { return Step(s); }

  int32_t SpeakerMuteIsAvailable(bool* a) override { return Yes(a); }
  // Unlike the volume, mute needs no InitSpeaker, and it leaves the stored volume alone so that
  // unmuting brings it back.
  int32_t SetSpeakerMute(bool on) override {
    speaker_mute_ = on;
    return 0;
  }
  int32_t SpeakerMute(bool* on) const override { return Flag(on, speaker_mute_); }
  int32_t MicrophoneMuteIsAvailable(bool* a) override { return Yes(a); }
  int32_t SetMicrophoneMute(bool on) override {
    mic_mute_ = on;
    return 0;
  }
  int32_t MicrophoneMute(bool* on) const override { return Flag(on, mic_mute_); }
  int32_t MicrophoneBoostIsAvailable(bool* a) override {
    if (a) *a = false;
    return 0;
  }
  // Switching off a feature that does not exist succeeds and switching it on fails; the stereo
  // setters do the same.
  int32_t SetMicrophoneBoost(bool on) override { return on ? -1 : 0; }
  int32_t MicrophoneBoost(bool* on) const override { return Flag(on, false); }

  int32_t StereoPlayoutIsAvailable(bool* a) const override { return Flag(a, false); }
  int32_t SetStereoPlayout(bool on) override { return on ? -1 : 0; }
  int32_t StereoPlayout(bool* on) const override { return Flag(on, false); }
  int32_t StereoRecordingIsAvailable(bool* a) const override { return Flag(a, false); }
  int32_t SetStereoRecording(bool on) override { return on ? -1 : 0; }
  int32_t StereoRecording(bool* on) const override { return Flag(on, false); }
  // Accepted without effect: the stream is mono and the reported channel is always kChannelBoth.
  int32_t SetRecordingChannel(const ChannelType) override { return 0; }
  int32_t RecordingChannel(ChannelType* c) const override {
    if (c) *c = kChannelBoth;
    return 0;
  }

  // The request is ignored; PlayoutBuffer keeps reporting a fixed 10 ms, the length of one frame.
  int32_t SetPlayoutBuffer(const BufferType, uint16_t) override { return 0; }
  int32_t PlayoutBuffer(BufferType* type, uint16_t* ms) const override {
    if (type) *type = kFixedBufferSize;
    if (ms) *ms = 10;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* ms) const override {
    if (ms) *ms = 10;
    return 0;
  }
  int32_t RecordingDelay(uint16_t* ms) const override {
    if (ms) *ms = 10;
    return 0;
  }
  int32_t CPULoad(uint16_t* load) const override {
    if (load) *load = 0;
    return 0;
  }

  // The file gets bare 16-bit samples with no header, taken after volume and mute are applied. It
  // can be opened and closed while playout runs.
  int32_t StartRawOutputFileRecording(const char path[kAdmMaxFileNameSize]) override {
    return OpenRaw(&raw_out_, path);
  }
  int32_t StopRawOutputFileRecording() override { return CloseRaw(&raw_out_); }
  int32_t StartRawInputFileRecording(const char path[kAdmMaxFileNameSize]) override {
    return OpenRaw(&raw_in_, path);
  }
  int32_t StopRawInputFileRecording() override { return CloseRaw(&raw_in_); }

  // No resampling is done for the transport, so 48 kHz is the one rate accepted.
  int32_t SetRecordingSampleRate(const uint32_t rate) override { return rate == kSampleRate ? 0 : -1; }
  int32_t RecordingSampleRate(uint32_t* rate) const override {
    if (rate) *rate = kSampleRate;
    return 0;
  }
  int32_t SetPlayoutSampleRate(const uint32_t rate) override { return rate == kSampleRate ? 0 : -1; }
  int32_t PlayoutSampleRate(uint32_t* rate) const override {
    if (rate) *rate = kSampleRate;
    return 0;
  }

  int32_t ResetAudioDevice() override { return 0; }
  int32_t SetLoudspeakerStatus(bool) override { return -1; }
  int32_t GetLoudspeakerStatus(bool*) const override { return -1; }

  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  // The built-in effects are reported as unavailable, and these calls fail for false as well as
  // for true.
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }
  bool BuiltInAECIsEnabled() const override { return false; }
  int GetPlayoutAudioParameters(AudioParameters* p) const override {
    if (p) *p = AudioParameters(kSampleRate, 1, kFrameSamples);
    return 0;
  }
  int GetRecordAudioParameters(AudioParameters* p) const override {
    if (p) *p = AudioParameters(kSampleRate, 1, kFrameSamples);
    return 0;
  }

 private:
  // Text too long for the buffer is cut and still terminated. The "%s" keeps percent signs in a
  // device name from being read as a format.
  static void CopyText(char* dst, size_t size, const std::string& src) {
    if (!dst || size == 0) return;
    snprintf(dst, size, "%s", src.c_str());
  }
  static int32_t Yes(bool* a) { return Flag(a, true); }
  // A null output is an error here, whereas getters such as RecordingIsAvailable skip the write
  // and return 0.
  static int32_t Flag(bool* out, bool value) {
    if (!out) return -1;
    *out = value;
    return 0;
  }
  static int32_t Range(uint32_t* out, uint32_t value) {
    if (!out) return -1;
    *out = value;
    return 0;
  }
  static int32_t Step(uint16_t* out) {
    if (!out) return -1;
    *out = 1;
    return 0;
  }

  int32_t SelectDefault(bool recording) {
    if (recording) {
      auto list = standin::Microphones();
      if (list.empty() || recording_) return -1;
      std::lock_guard<std::mutex> lock(device_mutex_);
      mic_guid_ = list[0].guid;
    } else {
      auto list = standin::Speakers();
      if (list.empty() || playing_) return -1;
      std::lock_guard<std::mutex> lock(device_mutex_);
      spk_guid_ = list[0].guid;
    }
    return 0;
  }

  // Returns a copy made under the lock, so the loops can use it while another thread changes the
  // selection.
  std::string MicGuid() const {
    std::lock_guard<std::mutex> lock(device_mutex_);
    return mic_guid_;
  }
  std::string SpeakerGuid() const {
    std::lock_guard<std::mutex> lock(device_mutex_);
    return spk_guid_;
  }

  // A file already open is closed first, even if the new one cannot be opened. A null path or a
  // failed fopen leaves the field null, so WriteRaw writes nothing.
  int32_t OpenRaw(FILE** file, const char* path) {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    if (*file) fclose(*file);
    *file = path ? fopen(path, "wb") : nullptr;
    return *file ? 0 : -1;
  }
  int32_t CloseRaw(FILE** file) {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    if (*file) fclose(*file);
    *file = nullptr;
    return 0;
  }
  // Takes the address of the field and reads it under the lock; a FILE* passed by value could be
  // closed by CloseRaw before the write.
  void WriteRaw(FILE* const* file, const int16_t* samples, size_t count) {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    if (*file) fwrite(samples, sizeof(int16_t), count, *file);
  }

  // A thread cannot join itself. That case arises when the observer, called from PlayoutLoop
  // through ReportError, calls StopPlayout; the thread then stays joinable for a later call from
  // another thread.
  void JoinPlayout() {
    if (play_thread_.joinable() && play_thread_.get_id() != std::this_thread::get_id()) play_thread_.join();
  }
  void JoinRecording() {
    if (rec_thread_.joinable() && rec_thread_.get_id() != std::this_thread::get_id()) rec_thread_.join();
  }

  // The pointer is loaded once, so the test and the call see the same observer. No lock covers the
  // call, so an observer has to stay alive until the loops that may report to it have stopped.
  void ReportError(AudioDeviceObserver::ErrorCode code) {
    AudioDeviceObserver* observer = observer_;
    if (observer) observer->OnErrorIsReported(code);
  }

  // Each pass makes one frame from the looping file or the tone, applies the gain, lets a pending
  // click replace it, and then writes it to the raw file and hands it to the transport.
  void RecordingLoop() {
    standin::MicrophoneInfo mic;
    const std::string guid = MicGuid();
    if (!standin::internal::FindMicrophone(guid, &mic)) {
      ReportError(AudioDeviceObserver::kRecordingError);
      recording_ = false;
      return;
    }
    std::string wav_path = mic.wav_path;
    // The microphone's own file comes first, then the one named by the environment variable, then
    // the tone.
    if (wav_path.empty()) {
      const char* env = getenv("TOVEL_STANDIN_MIC_WAV");
      if (env && *env) wav_path = env;
    }
    std::vector<int16_t> file = wav_path.empty() ? std::vector<int16_t>() : LoadWav(wav_path);
    size_t file_pos = 0;
    double phase = 0;
    // Phase advance per sample: a 480 Hz tone moves 2π / 100, so one period takes 100 samples.
    const double step = 2 * M_PI * mic.tone_hz / kSampleRate;
    std::vector<int16_t> frame(kFrameSamples);
    // Created after the file is loaded, so a slow load does not count as lateness to be caught up.
    Pacer pacer;
    while (recording_) {
      if (!standin::internal::FindMicrophone(guid, nullptr)) {
        LOG(LS_WARNING) << "microphone " << mic.name << " went away";
        // Reported while still recording, as a sound card does.
        ReportError(AudioDeviceObserver::kRecordingError);
        recording_ = false;
        return;
      }
      // Read once per frame, so the gain is constant within it; a volume of 32768 gives about 0.5.
      const double gain = mic_mute_ ? 0.0 : static_cast<double>(mic_volume_) / kMaxVolume;
      for (int i = 0; i < kFrameSamples; ++i) {
        double v;
        if (!file.empty()) {
          v = file[file_pos];
          // Wraps to the start, so the file repeats without a gap. It also moves on while muted.
          file_pos = (file_pos + 1) % file.size();
        } else {
          v = mic.amplitude * std::sin(phase);
          phase += step;
          // Phase carries over between frames, which keeps the tone continuous, and is held near
          // one turn so that it does not lose precision as it grows.
          if (phase > 2 * M_PI) phase -= 2 * M_PI;
        }
        // The gain is at most 1, so file samples always fit; for the tone, amplitude has to stay
        // within 32767.
        frame[i] = static_cast<int16_t>(v * gain);
      }
      // The click overwrites the frame after the gain, so microphone volume and mute do not touch
      // it. Samples 0 to 23 are 28000 and 24 to 47 are -28000: a period of 48 samples, or 1 ms. It
      // is noted before the transport gets the frame, and so before PlayoutLoop can note the same
      // click.
      if (standin::internal::TakeClick()) {
        // A full-scale 1 kHz square burst, far louder than any tone.
        for (int i = 0; i < kFrameSamples; ++i) frame[i] = (i / 24) % 2 ? -28000 : 28000;
        standin::internal::NoteClickRecorded();
      }
      WriteRaw(&raw_in_, frame.data(), frame.size());
      {
        // Held during the callback, which is what lets RegisterAudioCallback promise that the old
        // transport is idle.
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (transport_) {
          uint32_t new_level = 0;
          // Passes 2 bytes per sample, 1 channel and a total delay of 20 ms, the sum of the two 10
          // ms delays reported above. The level is scaled to 0..255, so 32768 becomes 127. The
          // level returned in new_level is not applied to mic_volume_.
          transport_->RecordedDataIsAvailable(frame.data(), kFrameSamples, 2, 1, kSampleRate, 20, 0,
                                              mic_volume_ * 255 / kMaxVolume, false, new_level);
        }
      }
      pacer.Wait();
    }
  }

  // Each pass pulls one frame from the transport, applies volume and mute, stores the result and
  // looks for a click in it.
  void PlayoutLoop() {
    // A played frame this loud is a microphone's click (tones peak at 8000).
    constexpr int kClickPeak = 16000;
    bool click_playing = false;
    const std::string guid = SpeakerGuid();
    std::vector<int16_t> frame(kFrameSamples);
    Pacer pacer;
    while (playing_) {
      if (!standin::internal::SpeakerListed(guid)) {
        LOG(LS_WARNING) << "speaker " << guid << " went away";
        ReportError(AudioDeviceObserver::kPlayoutError);
        playing_ = false;
        return;
      }
      // Cleared on each pass, so without a transport, or with one that writes nothing, silence is
      // played and not the previous frame again.
      std::fill(frame.begin(), frame.end(), 0);
      {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (transport_) {
          size_t out = 0;
          int64_t elapsed = 0, ntp = 0;
          transport_->NeedMorePlayData(kFrameSamples, 2, 1, kSampleRate, frame.data(), out, &elapsed, &ntp);
        }
      }
      const double gain = speaker_mute_ ? 0.0 : static_cast<double>(speaker_volume_) / kMaxVolume;
      // Full volume divides to exactly 1.0, so the samples then pass through unchanged.
      if (gain != 1.0)
        for (auto& s : frame) s = static_cast<int16_t>(s * gain);
      WriteRaw(&raw_out_, frame.data(), frame.size());
      // Called for silent frames too, so the recording keeps pace with the clock.
      standin::internal::AppendSpeakerRecording(guid, frame.data(), frame.size());
      int peak = 0;
      // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
      for (int16_t v : frame) peak = std::max(peak, std::abs(static_cast<int>(v)));
      // Only the step from quiet to loud counts, so a click spread over two frames is noted once.
      // The peak is taken after the gain: at half speaker volume a 28000 click arrives as about
      // 14000 and is not noted.
      if (peak > kClickPeak && !click_playing) standin::internal::NoteClickPlayed();
      click_playing = peak > kClickPeak;
      pacer.Wait();
    }
  }

  std::atomic<AudioDeviceObserver*> observer_{nullptr};
  // Guards transport_ and stays locked for the whole of each call into it.
  std::mutex callback_mutex_;
  AudioTransport* transport_ = nullptr;
  // Guards the two device ids; mutable so that the const getters can lock it.
  mutable std::mutex device_mutex_;
  std::string mic_guid_;
  std::string spk_guid_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> playout_initialized_{false};
  std::atomic<bool> recording_initialized_{false};
  // False means that the loop has been told to end or has ended itself, not that its thread has
  // been joined.
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> speaker_initialized_{false};
  std::atomic<bool> microphone_initialized_{false};
  std::atomic<bool> agc_{false};
  std::atomic<uint32_t> speaker_volume_{kMaxVolume};
  std::atomic<uint32_t> mic_volume_{kMaxVolume};
  std::atomic<bool> speaker_mute_{false};
  std::atomic<bool> mic_mute_{false};
  // Guards both raw files against being closed in the middle of a write.
  std::mutex raw_mutex_;
  FILE* raw_in_ = nullptr;
  FILE* raw_out_ = nullptr;
  std::thread play_thread_;
  std::thread rec_thread_;
};

}  // namespace

rtc::scoped_refptr<AudioDeviceModule> CreateStandinAudioDeviceModule() {
  // RefCountedObject adds the reference counting that the class itself does not define. Releasing
  // the last reference runs the destructor, which stops both threads.
  return rtc::scoped_refptr<AudioDeviceModule>(new rtc::RefCountedObject<StandinAudioDeviceModule>());
}

}  // namespace webrtc
