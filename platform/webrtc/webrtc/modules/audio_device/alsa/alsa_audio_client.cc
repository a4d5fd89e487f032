/*
 * Lists ALSA's sound devices, records and plays through them and sets their volume. Each running
 * direction has its own thread, which owns the open device and moves 10 ms frames between it and
 * the shared transport until it is stopped or the device fails. After a failure the thread closes
 * the device, clears its running flag and tells the observer, but stays joinable until the next
 * start or stop. Volume and mute calls are separate from this: each opens a mixer for its own
 * duration.
 */
#include "webrtc/modules/audio_device/alsa/alsa_audio_client.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "webrtc/base/logging.h"

namespace webrtc {

namespace {

// Software plugins and routes to sound servers: no device of the machine's own.
bool IsPluginName(const std::string& name) {
  static const char* const kSkip[] = {"null",   "default", "sysdefault", "pulse", "pipewire",   "jack",
                                      "oss",    "lavrate", "samplerate", "speexrate", "speex", "upmix",
                                      "vdownmix", "a52",   "dmix",       "dsnoop", "usbstream"};
  // Only the part before the colon is compared, so "dmix:CARD=PCH,DEV=0" is matched as "dmix". A
  // name outside the list that has no "CARD=", such as a user's own definition, is kept.
  const std::string base = name.substr(0, name.find(':'));
  for (const char* s : kSkip)
    if (base == s) return true;
  // A card's devices are listed once, by their raw "hw:" name.
  return name.find("CARD=") != std::string::npos && base != "hw";
}

std::string Hint(void* hint, const char* id) {
  // ALSA returns an allocated string that the caller must free, or null when the device has no
  // such hint.
  char* v = snd_device_name_get_hint(hint, id);
  std::string out = v ? v : "";
  free(v);
  return out;
}

// "Card, device\nFront speakers" reads as one line.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string(", ") : std::string(1, c);
  return out;
}

// The card a device name belongs to ("hw:CARD=PCH,DEV=0" -> "PCH"), or "".
std::string CardOf(const std::string& guid) {
  const size_t at = guid.find("CARD=");
  if (at == std::string::npos) return "";
  const size_t end = guid.find(',', at);
  return guid.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// True when ALSA's configuration defines a control named `name` (as it pairs "pcm.pulse"
// with "ctl.pulse", or a user's headset definition with its mixer).
bool HasControlNamed(const std::string& name) {
  // A dot would make the search below descend into a nested entry instead of looking for one name.
  if (name.empty() || name.find_first_of(".'\"") != std::string::npos) return false;
  snd_config_t* top = nullptr;
  // The reference keeps the configuration tree alive during the search, even if another thread
  // reloads it; it must be given back on each path after this.
  if (snd_config_update_ref(&top) < 0 || !top) return false;
  snd_config_t* node = nullptr;
  const bool found = snd_config_search(top, ("ctl." + name).c_str(), &node) >= 0;
  snd_config_unref(top);
  return found;
}

// The control that carries a device's volume and mute: its card's, or for a device of
// no card the control of the same name when the configuration defines one; "" for none.
std::string ControlOf(const std::string& guid) {
  if (guid.find_first_of("'\"") != std::string::npos) return "";
  const std::string card = CardOf(guid);
  if (!card.empty()) return "hw:CARD=" + card;
  // The lookup uses the bare name, as controls are defined without arguments, but the control is
  // opened by the full name.
  return HasControlNamed(guid.substr(0, guid.find(':'))) ? guid : "";
}

// The mixer element for the device's volume and mute, held open while used.
class Mixer {
 public:
  // Each early return leaves elem_ null, so ok() is false and the other methods refuse to work.
  Mixer(bool sink, const std::string& guid) : sink_(sink) {
    const std::string ctl = ControlOf(guid);
    if (ctl.empty()) return;
    if (snd_mixer_open(&mixer_, 0) < 0) {
      // Nulled so that the destructor does not close a mixer that was never opened. When a later
      // step fails, the handle stays and the destructor closes it.
      mixer_ = nullptr;
      return;
    }
    if (snd_mixer_attach(mixer_, ctl.c_str()) < 0 || snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer_) < 0) {
      LOG(LS_WARNING) << "ALSA: no mixer for " << ctl;
      return;
    }
    // In order of preference: the first element that has a volume in the wanted direction wins, so
    // a card with both "Master" and "PCM" is set through "Master".
    static const char* const kSinkNames[] = {"Master", "PCM", "Speaker", "Headphone"};
    static const char* const kSourceNames[] = {"Capture", "Mic", "Digital"};
    for (const char* name : sink ? std::vector<const char*>(std::begin(kSinkNames), std::end(kSinkNames))
                                 : std::vector<const char*>(std::begin(kSourceNames), std::end(kSourceNames))) {
      snd_mixer_selem_id_t* id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, name);
      snd_mixer_elem_t* e = snd_mixer_find_selem(mixer_, id);
      if (e && (sink ? snd_mixer_selem_has_playback_volume(e) : snd_mixer_selem_has_capture_volume(e))) {
        elem_ = e;
        break;
      }
    }
  }
  ~Mixer() {
    if (mixer_) snd_mixer_close(mixer_);
  }
  bool ok() const { return elem_ != nullptr; }

  // Maps 0..kMaxVolume onto the element's own range, rounded to the nearest step: with a range of
  // 0 to 87, 0 gives 0 and kMaxVolume gives 87. Larger volumes are cut to kMaxVolume first.
  bool Set(uint32_t volume) {
    long lo = 0, hi = 0;
    if (!ok() || Range(&lo, &hi) < 0 || hi <= lo) return false;
    volume = std::min(volume, AlsaAudioClient::kMaxVolume);
    const long v = lo + static_cast<long>((static_cast<uint64_t>(hi - lo) * volume + AlsaAudioClient::kMaxVolume / 2) /
                                          AlsaAudioClient::kMaxVolume);
    return (sink_ ? snd_mixer_selem_set_playback_volume_all(elem_, v) : snd_mixer_selem_set_capture_volume_all(elem_, v)) ==
           0;
  }
  // Either pointer may be null when only the other value is wanted. The front left channel stands
  // for all channels.
  bool Get(uint32_t* volume, bool* muted) {
    if (!ok()) return false;
    if (volume) {
      long lo = 0, hi = 0, v = 0;
      // An empty range would make the division below divide by zero.
      if (Range(&lo, &hi) < 0 || hi <= lo) return false;
      if ((sink_ ? snd_mixer_selem_get_playback_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &v)
                 : snd_mixer_selem_get_capture_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &v)) < 0)
        return false;
      // A value below the range would turn into a huge number in the unsigned cast below.
      v = std::max(lo, std::min(hi, v));
      *volume = static_cast<uint32_t>((static_cast<uint64_t>(v - lo) * AlsaAudioClient::kMaxVolume + (hi - lo) / 2) /
                                      (hi - lo));
    }
    if (muted) {
      // Stays 1 for an element without a switch, which is then reported as not muted.
      int on = 1;
      if (HasSwitch() && (sink_ ? snd_mixer_selem_get_playback_switch(elem_, SND_MIXER_SCHN_FRONT_LEFT, &on)
                                : snd_mixer_selem_get_capture_switch(elem_, SND_MIXER_SCHN_FRONT_LEFT, &on)) < 0)
        return false;
      *muted = !on;
    }
    return true;
  }
  bool Mute(bool mute) {
    if (!ok() || !HasSwitch()) return false;
    // The switch is on while sound passes, hence the negation.
    return (sink_ ? snd_mixer_selem_set_playback_switch_all(elem_, !mute)
                  : snd_mixer_selem_set_capture_switch_all(elem_, !mute)) == 0;
  }

 private:
  int Range(long* lo, long* hi) {
    return sink_ ? snd_mixer_selem_get_playback_volume_range(elem_, lo, hi)
                 : snd_mixer_selem_get_capture_volume_range(elem_, lo, hi);
  }
  bool HasSwitch() {
    return sink_ ? snd_mixer_selem_has_playback_switch(elem_) : snd_mixer_selem_has_capture_switch(elem_);
  }
  const bool sink_;
  snd_mixer_t* mixer_ = nullptr;
  snd_mixer_elem_t* elem_ = nullptr;
};

// Opens a device for 10 ms frames of 48 kHz mono 16-bit, converted by "plug".
snd_pcm_t* OpenPcm(bool record, const std::string& guid) {
  // The name is put between single quotes below, and a quote inside it would end that argument
  // early.
  if (guid.empty() || guid.find_first_of("'\"") != std::string::npos) {
    LOG(LS_ERROR) << "ALSA: refusing device name " << guid;
    return nullptr;
  }
  // The quotes are needed because the name may hold colons and commas of its own, as in
  // plug:'hw:CARD=PCH,DEV=0'.
  const std::string name = "plug:'" + guid + "'";
  snd_pcm_t* pcm = nullptr;
  // Mode 0 opens the device in blocking mode, which lets a card set the pace of the loop in Run.
  int err = snd_pcm_open(&pcm, name.c_str(), record ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    LOG(LS_ERROR) << "ALSA: cannot open " << guid << ": " << snd_strerror(err);
    return nullptr;
  }
  // 60 ms of buffer: room for a late frame without much delay.
  err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, AlsaAudioClient::kSampleRate,
                           1, 60000);
  if (err < 0) {
    LOG(LS_ERROR) << "ALSA: " << guid << " takes no 48 kHz mono: " << snd_strerror(err);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

}  // namespace

std::unique_ptr<AlsaAudioClient> AlsaAudioClient::Open() {
  std::unique_ptr<AlsaAudioClient> client(new AlsaAudioClient());
  client->Relist();
  // The first listing differs from the empty lists before it and so sets the flag, but it is no
  // change to report.
  client->changed_ = false;
  LOG(LS_INFO) << "audio devices: ALSA, " << client->Sources().size() << " microphones, " << client->Sinks().size()
               << " speakers";
  return client;
}

AlsaAudioClient::~AlsaAudioClient() {
  // Both threads use this object's members, so they must have ended before those are destroyed.
  StopRecording();
  StopPlayout();
}

void AlsaAudioClient::Relist() {
  last_list_ = std::chrono::steady_clock::now();
  std::vector<Device> sinks, sources;
  void** hints = nullptr;
  // -1 asks for all cards. If the call fails, both lists become empty, which counts as a change
  // when devices were listed before.
  if (snd_device_name_hint(-1, "pcm", &hints) >= 0 && hints) {
    for (void** h = hints; *h; ++h) {
      const std::string name = Hint(*h, "NAME");
      if (name.empty() || IsPluginName(name)) continue;
      const std::string io = Hint(*h, "IOID");
      Device d;
      d.guid = name;
      d.name = OneLine(Hint(*h, "DESC"));
      if (d.name.empty()) d.name = name;
      // A device without a direction hint works both ways and goes into both lists.
      if (io != "Input") sinks.push_back(d);
      if (io != "Output") sources.push_back(d);
    }
    snd_device_name_free_hint(hints);
  }
  // Taken only now, so that readers of the lists do not wait while ALSA is being queried.
  std::lock_guard<std::mutex> lock(lists_mutex_);
  auto same = [](const std::vector<Device>& a, const std::vector<Device>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Device& x, const Device& y) { return x.guid == y.guid; });
  };
  // Devices are compared by guid and in order; a changed description alone updates the lists
  // without setting the flag.
  if (!same(sinks, sinks_) || !same(sources, sources_)) changed_ = true;
  sinks_ = std::move(sinks);
  sources_ = std::move(sources);
}

// May be called often: a new listing is made only when two seconds have passed since the last one
// began.
void AlsaAudioClient::Poll() {
  if (std::chrono::steady_clock::now() - last_list_ >= std::chrono::seconds(2)) Relist();
}

std::vector<MachineAudio::Device> AlsaAudioClient::Sinks() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return sinks_;
}
std::vector<MachineAudio::Device> AlsaAudioClient::Sources() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return sources_;
}

// Run holds the same mutex during its callbacks, so once this returns the previous transport is no
// longer in use. For the same reason a transport must not call this from within a callback, as it
// would wait for itself.
void AlsaAudioClient::SetTransport(AudioTransport* transport) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  transport_ = transport;
}

bool AlsaAudioClient::StartRecording(const std::string& guid, const std::string&) {
  if (recording_) return false;
  // A device that failed has closed its device already; its thread still has to be joined.
  if (record_thread_.joinable()) record_thread_.join();
  // Opened on the caller's thread so that a failure can be returned; afterwards the new thread
  // owns the device and closes it.
  snd_pcm_t* pcm = OpenPcm(true, guid);
  if (!pcm) return false;
  // Both flags are set before the thread starts. Set later, recording_ could overwrite the false
  // stored by a thread that failed at once.
  stop_record_ = false;
  recording_ = true;
  record_thread_ = std::thread([this, pcm] { Run(true, pcm); });
  return true;
}

// Waits for the read in progress to return, as the stop flag is looked at once per frame. Harmless
// when nothing is running.
void AlsaAudioClient::StopRecording() {
  stop_record_ = true;
  if (record_thread_.joinable()) record_thread_.join();
  recording_ = false;
}

bool AlsaAudioClient::StartPlayout(const std::string& guid, const std::string&) {
  if (playing_) return false;
  // A device that failed has closed its device already; its thread still has to be joined.
  if (playout_thread_.joinable()) playout_thread_.join();
  snd_pcm_t* pcm = OpenPcm(false, guid);
  if (!pcm) return false;
  // Set before the thread starts, for the same reason as in StartRecording.
  stop_playout_ = false;
  playing_ = true;
  playout_thread_ = std::thread([this, pcm] { Run(false, pcm); });
  return true;
}

void AlsaAudioClient::StopPlayout() {
  stop_playout_ = true;
  if (playout_thread_.joinable()) playout_thread_.join();
  playing_ = false;
}

void AlsaAudioClient::Run(bool record, void* handle) {
  snd_pcm_t* pcm = static_cast<snd_pcm_t*>(handle);
  std::atomic<bool>& stop = record ? stop_record_ : stop_playout_;
  std::vector<int16_t> frame(kFrameSamples);
  // Devices that never block (plugins over files) are held to real time here.
  // A card's device blocks on its own clock (playout blocks once more than its
  // 60 ms buffer is ahead): once it has, it alone sets the pace, so a card a
  // little faster than this machine's clock never runs dry.
  const auto start = std::chrono::steady_clock::now();
  // Playout frames may run 100 ms ahead, more than the 60 ms buffer, so a card's writes block
  // before any sleep here begins. Frames 1 to 10 are due by the start time and go at once; frame
  // 11 is due 10 ms after it. Recording has no lead, so its first frame is already due at 10 ms.
  const auto lead = std::chrono::milliseconds(record ? 0 : 100);
  uint64_t frames = 0;
  bool failed = false;
  // Five waits in a row say the device keeps the time, not a busy moment of the machine.
  int waits_in_row = 0;
  while (!stop && !failed) {
    const auto io_start = std::chrono::steady_clock::now();
    if (record) {
      snd_pcm_sframes_t n = snd_pcm_readi(pcm, frame.data(), kFrameSamples);
      // Recovery from an overrun or a suspend turns the error into 0 samples and the loop goes on;
      // only an error that cannot be recovered ends the thread.
      if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0 ? n : 0;
      if (n < 0) {
        LOG(LS_ERROR) << "ALSA: recording failed: " << snd_strerror(static_cast<int>(n));
        failed = true;
        break;
      }
      // The transport gets whole 10 ms frames only; a shorter read is dropped and not counted.
      if (n != static_cast<snd_pcm_sframes_t>(kFrameSamples)) continue;
      std::lock_guard<std::mutex> lock(transport_mutex_);
      if (transport_) {
        uint32_t new_level = 0;
        transport_->RecordedDataIsAvailable(frame.data(), kFrameSamples, sizeof(int16_t), 1, kSampleRate, 20, 0, 0,
                                            false, new_level);
      }
    } else {
      size_t out = 0;
      {
        // Released before the write, so that SetTransport does not have to wait for a blocking
        // device.
        std::lock_guard<std::mutex> lock(transport_mutex_);
        int64_t elapsed = 0, ntp = 0;
        if (transport_)
          transport_->NeedMorePlayData(kFrameSamples, sizeof(int16_t), 1, kSampleRate, frame.data(), out, &elapsed,
                                       &ntp);
      }
      // Without a transport, or when it gives too little, the rest becomes silence; the buffer
      // still holds the previous frame's samples.
      if (out < kFrameSamples) std::fill(frame.begin() + static_cast<long>(out), frame.end(), 0);
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, frame.data(), kFrameSamples);
      // After a recovered underrun this frame is not written again, but it still counts for the
      // timing below.
      if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0 ? n : 0;
      if (n < 0) {
        LOG(LS_ERROR) << "ALSA: playout failed: " << snd_strerror(static_cast<int>(n));
        failed = true;
        break;
      }
    }
    ++frames;
    const auto now = std::chrono::steady_clock::now();
    // A pass of more than 3 ms counts as a wait and a shorter one starts the count over. Once it
    // reaches five it is left alone, and the sleep below stays off until the thread ends.
    if (waits_in_row < 5) waits_in_row = now - io_start > std::chrono::milliseconds(3) ? waits_in_row + 1 : 0;
    const auto due = start + std::chrono::milliseconds(10 * frames) - lead;
    if (waits_in_row < 5 && now < due) std::this_thread::sleep_until(due);
  }
  // Discards what is still buffered instead of playing it to the end, which keeps stopping quick.
  snd_pcm_drop(pcm);
  snd_pcm_close(pcm);
  // Called after the close, so the device is already free when the observer hears of the error.
  if (failed) Failed(record);
}

// Runs on the failed direction's own thread. The observer must not start or stop that direction
// from within the call, because both join this thread.
void AlsaAudioClient::Failed(bool record) {
  (record ? recording_ : playing_) = false;
  changed_ = true;
  // Read once, so that the check and the call use the same pointer.
  AudioDeviceObserver* observer = observer_;
  if (observer)
    observer->OnErrorIsReported(record ? AudioDeviceObserver::kRecordingError : AudioDeviceObserver::kPlayoutError);
}

// The temporary Mixer closes at the end of the statement, so no mixer stays open between calls and
// each call sees the current state.
bool AlsaAudioClient::HasVolume(bool sink, const std::string& guid) { return Mixer(sink, guid).ok(); }
bool AlsaAudioClient::SetVolume(bool sink, const std::string& guid, uint32_t volume) {
  return Mixer(sink, guid).Set(volume);
}
bool AlsaAudioClient::GetVolume(bool sink, const std::string& guid, uint32_t* volume, bool* muted) {
  return Mixer(sink, guid).Get(volume, muted);
}
// False as well for an element that has a volume but no switch.
bool AlsaAudioClient::SetMute(bool sink, const std::string& guid, bool mute) { return Mixer(sink, guid).Mute(mute); }

}  // namespace webrtc
