/*
 * Connects the audio device's two callbacks to the engine's users: recorded blocks go to sending
 * channels, send sinks and the microphone recorder, while playout blocks are summed from local
 * channels and received streams, clamped and written to the device. Public calls mostly find a
 * channel by number and change its state, then let UpdateDevices compare what is wanted with what
 * is running. Callback and control threads share the sink and stream lists under mutex_ and the
 * channel map under channels_mutex_. UpdateDevices takes both of these itself, so callers must
 * have released them first.
 */
#include "webrtc/voice_engine/voice_engine_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "webrtc/api/mediastream.h"
#include "webrtc/base/logging.h"

namespace webrtc {

namespace {
// In samples, mono. Push trims down to this length, but only once the queue has grown past
// kMaxStanding + kPrebuffer, so trimming comes in occasional larger cuts rather than on every
// push.
constexpr size_t kMaxStanding = 48 * 60;  // 60 ms at 48 kHz
constexpr size_t kPrebuffer = 48 * 20;    // 20 ms

// Widening to int before abs matters: -32768 has no positive counterpart in 16 bits, while as an
// int it gives 32768. An empty block yields 0.
int LevelOf(const int16_t* s, size_t n) {
  int peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak;
}

// WebRTC's 0..9 meter: the peak's position on a log-like table.
unsigned MeterOf(int peak) {
  // Peaks below 1000 read 0, 4500 reads 4, and everything from 9000 up reads 9. The largest peak,
  // 32768, gives position 32, which the clamp to 15 keeps inside the table.
  static const int kTable[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9};
  int position = peak / 1000;
  if (position > 15) position = 15;
  return static_cast<unsigned>(kTable[position]);
}
}  // namespace

// The cast goes down to the implementation, which inherits every VoE interface, and then converts
// implicitly to the one asked for. An engine of another class gives null. The pointer refers to
// the engine itself, so it is valid only as long as the engine is.
VoEAudioProcessing* VoEAudioProcessing::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoEFile* VoEFile::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoEBase* VoEBase::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoEVolumeControl* VoEVolumeControl::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoECodec* VoECodec::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoENetwork* VoENetwork::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

VoEHardware* VoEHardware::GetInterface(VoiceEngine* voice_engine) {
  return voice_engine ? dynamic_cast<VoiceEngineImpl*>(voice_engine) : nullptr;
}

// Local channels and received streams draw from this one counter, so their numbers do not collide,
// even across several engines in the process. The atomic increment lets any thread take a number
// without a lock.
int VoiceEngineImpl::NextChannelNumber() {
  static std::atomic<int> next{0};
  return next++;
}

AudioReceiveStream::AudioReceiveStream(AudioTrack* track)
    : track_(track), channel_(VoiceEngineImpl::NextChannelNumber()) {}
AudioReceiveStream::~AudioReceiveStream() = default;

void AudioReceiveStream::Push(const int16_t* samples, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With 3840 samples standing, a push of 480 makes 4320, which is over the limit of 2880 + 960,
  // so the oldest 1440 are dropped and 2880 stay.
  samples_.insert(samples_.end(), samples, samples + count);
  // Drop the oldest audio above the standing limit: latency over completeness.
  if (samples_.size() > kMaxStanding + kPrebuffer)
    samples_.erase(samples_.begin(), samples_.begin() + (samples_.size() - kMaxStanding));
}

// Pulls one block for the playout. The frame starts as silence, so while prebuffering or after a
// shortage the missing part is heard as zeros and the track still gets a full block.
void AudioReceiveStream::MixInto(int32_t* mix, size_t count) {
  frame_.assign(count, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After running dry, playout waits until 960 samples are queued again. Resuming with the first
    // few samples would cause one gap after another.
    if (prebuffering_ && samples_.size() >= kPrebuffer) prebuffering_ = false;
    if (!prebuffering_) {
      const size_t n = std::min(count, samples_.size());
      std::copy(samples_.begin(), samples_.begin() + n, frame_.begin());
      samples_.erase(samples_.begin(), samples_.begin() + n);
      // With 300 samples queued and 480 asked for, the 300 are played, 180 zeros follow, and the
      // stream falls back to prebuffering.
      if (n < count) {
        ++underruns_;
        prebuffering_ = true;
      }
    }
  }
  // From here on the lock is released, so the decoder can push while the track takes its copy. The
  // sum is kept in 32 bits without clamping; NeedMorePlayData clamps once after every source has
  // been added.
  for (size_t i = 0; i < count; ++i) mix[i] += frame_[i];
  if (track_) track_->DeliverAudio(frame_.data(), count, 48000);
}

VoiceEngineImpl::VoiceEngineImpl(const rtc::scoped_refptr<AudioDeviceModule>& adm) : adm_(adm) {
  if (adm_) {
    adm_->RegisterAudioCallback(this);
    if (!adm_->Initialized()) adm_->Init();
  }
  // The thread starts even without a device module; the loop then only waits, and the destructor
  // can join it in either case.
  process_thread_ = std::thread([this] { ProcessLoop(); });
}

// The process thread is joined first, so Process() is no longer running when the device sides are
// stopped. The callback is unregistered last, after both sides have been told to stop.
VoiceEngineImpl::~VoiceEngineImpl() {
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    stop_ = true;
  }
  process_cv_.notify_all();
  process_thread_.join();
  if (adm_) {
    if (recording_) adm_->StopRecording();
    if (playing_) adm_->StopPlayout();
    adm_->RegisterAudioCallback(nullptr);
  }
}

void VoiceEngineImpl::ProcessLoop() {
  std::unique_lock<std::mutex> lock(process_mutex_);
  while (!stop_) {
    // The wait has no predicate: a timeout or a spurious wake just leads to the next Process()
    // call, and the destructor's notify ends it early. stop_ is tested again right after it, so no
    // further Process() runs during shutdown.
    process_cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (stop_) break;
    if (adm_) {
      // Process() runs without the lock, so the destructor can set stop_ meanwhile. The loop
      // condition then sees it after relocking, even if the notify came while nobody was waiting.
      lock.unlock();
      adm_->Process();
      lock.lock();
    }
  }
}

// Adding a sink twice has no effect, so it gets each block once. The inner scope ends before
// UpdateDevices, which locks mutex_ itself; holding it across the call would deadlock.
void VoiceEngineImpl::AddSendSink(AudioSendSink* sink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(send_sinks_.begin(), send_sinks_.end(), sink) == send_sinks_.end()) send_sinks_.push_back(sink);
  }
  UpdateDevices();
}

// Sinks are called with mutex_ held, so once the erase is done no OnSendAudio call is under way
// and none will follow. The list does not own the sink, so it must be removed before it is
// destroyed. For the same reason a sink must not add or remove sinks from inside OnSendAudio.
void VoiceEngineImpl::RemoveSendSink(AudioSendSink* sink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_sinks_.erase(std::remove(send_sinks_.begin(), send_sinks_.end(), sink), send_sinks_.end());
  }
  UpdateDevices();
}

void VoiceEngineImpl::AddReceiveStream(AudioReceiveStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(receive_streams_.begin(), receive_streams_.end(), stream) == receive_streams_.end())
      receive_streams_.push_back(stream);
  }
  UpdateDevices();
}

// MixInto also runs under mutex_, so after the erase the playout no longer touches the stream, and
// its owner may then destroy it.
void VoiceEngineImpl::RemoveReceiveStream(AudioReceiveStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_streams_.erase(std::remove(receive_streams_.begin(), receive_streams_.end(), stream),
                           receive_streams_.end());
  }
  UpdateDevices();
}

// Starts or stops the device sides as senders and receivers come and go.
void VoiceEngineImpl::UpdateDevices() {
  if (!adm_) return;
  // Held from the decision to the end of the start or stop, so two threads cannot act on the same
  // device side at once. The other two locks are taken one after the other and released before the
  // device is touched: both audio callbacks need them, and a stop that waits for a running
  // callback would otherwise hang.
  std::lock_guard<std::mutex> devices(devices_mutex_);
  bool want_rec, want_play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An active microphone recording counts as a reason to record. The playout recorder has no
    // such say: it only captures what is being played anyway.
    want_rec = !send_sinks_.empty() || mic_recorder_.active();
    want_play = !receive_streams_.empty();
  }
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    for (const auto& entry : channels_) {
      want_play = want_play || entry.second->playout;
      want_rec = want_rec || entry.second->sending;
    }
  }
  // recording_ becomes true only after both steps succeed, so a failed start is tried again at the
  // next call. The playout side below works the same way.
  if (want_rec && !recording_) {
    if (adm_->InitRecording() == 0 && adm_->StartRecording() == 0)
      recording_ = true;
    else
      LOG(LS_WARNING) << "voice engine: recording did not start";
  } else if (!want_rec && recording_) {
    adm_->StopRecording();
    recording_ = false;
  }
  if (want_play && !playing_) {
    if (adm_->InitPlayout() == 0 && adm_->StartPlayout() == 0)
      playing_ = true;
    else
      LOG(LS_WARNING) << "voice engine: playout did not start";
  } else if (!want_play && playing_) {
    adm_->StopPlayout();
    playing_ = false;
  }
}

int32_t VoiceEngineImpl::RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples,
                                                 const size_t /*nBytesPerSample*/, const size_t nChannels,
                                                 const uint32_t samplesPerSec, const uint32_t, const int32_t,
                                                 const uint32_t currentMicLevel, const bool, uint32_t& newMicLevel) {
  newMicLevel = currentMicLevel;
  const int16_t* samples = static_cast<const int16_t*>(audioSamples);
  std::vector<int16_t> mono;
  if (nChannels > 1) {
    mono.resize(nSamples);
    // Takes the first channel of the interleaved input rather than an average: for stereo, samples
    // 0, 2, 4 and so on. nSamples counts samples per channel.
    for (size_t i = 0; i < nSamples; ++i) mono[i] = samples[i * nChannels];
    samples = mono.data();
  }
  input_level_ = LevelOf(samples, nSamples);
  // Runs before mutex_ is taken, because a transport may deliver the packet straight back into the
  // engine. The sinks below do run under the lock, and since `samples` may point into the local
  // `mono`, the data is good only for the duration of the call.
  SendOnChannels(samples, nSamples, static_cast<int>(samplesPerSec));
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* sink : send_sinks_) sink->OnSendAudio(samples, nSamples, static_cast<int>(samplesPerSec));
  mic_recorder_.Feed(samples, nSamples, static_cast<int>(samplesPerSec));
  return 0;
}

int32_t VoiceEngineImpl::NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample,
                                          const size_t nChannels, const uint32_t samplesPerSec,
                                          void* audioSamples, size_t& nSamplesOut, int64_t* elapsed_time_ms,
                                          int64_t* ntp_time_ms) {
  if (elapsed_time_ms) *elapsed_time_ms = -1;
  if (ntp_time_ms) *ntp_time_ms = -1;
  // Local channels first, outside the engine lock: their streams' Read may
  // call back into the engine.
  mix_.assign(nSamples, 0);
  MixLocalChannels(mix_.data(), nSamples, static_cast<int>(samplesPerSec));
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* stream : receive_streams_) stream->MixInto(mix_.data(), nSamples);
  int16_t* out = static_cast<int16_t*>(audioSamples);
  int peak = 0;
  played_.resize(nSamples);
  for (size_t i = 0; i < nSamples; ++i) {
    // Two sources at 30000 add up to 60000 and come out as 32767. Clamping only after the whole
    // sum lets sources of opposite sign cancel first.
    const int16_t v = static_cast<int16_t>(std::clamp<int32_t>(mix_[i], -32768, 32767));
    played_[i] = v;
    peak = std::max(peak, std::abs(static_cast<int>(v)));
    // The one mono value is written to each channel of the interleaved output. played_ keeps the
    // mono form, which is what the recorder is fed.
    for (size_t c = 0; c < nChannels; ++c) out[i * nChannels + c] = v;
  }
  (void)nBytesPerSample;
  output_level_ = peak;
  playout_recorder_.Feed(played_.data(), nSamples, static_cast<int>(samplesPerSec));
  nSamplesOut = nSamples;
  return 0;
}

int VoiceEngineImpl::StartRecordingMicrophone(OutStream* stream, CodecInst* compression) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mic_recorder_.active()) {
      LOG(LS_WARNING) << "voice engine: the microphone is already being recorded";
      return -1;
    }
    // The recorder must be active before UpdateDevices runs, since its active state is what makes
    // the device start. If it refuses the stream or the format, the device is left as it was.
    if (!mic_recorder_.Start(stream, compression)) return -1;
  }
  UpdateDevices();
  return 0;
}

int VoiceEngineImpl::StopRecordingMicrophone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_recorder_.Stop();
  }
  // The device stops only if no send sink and no sending channel still needs it.
  UpdateDevices();
  return 0;
}

int VoiceEngineImpl::IsRecordingMicrophone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_recorder_.active() ? 1 : 0;
}

int VoiceEngineImpl::StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression) {
  if (channel != -1) return -1;  // only the mix of all channels is recorded
  std::lock_guard<std::mutex> lock(mutex_);
  if (playout_recorder_.active()) {
    LOG(LS_WARNING) << "voice engine: the playout is already being recorded";
    return -1;
  }
  return playout_recorder_.Start(stream, compression) ? 0 : -1;
}

int VoiceEngineImpl::StopRecordingPlayout(int channel) {
  if (channel != -1) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  playout_recorder_.Stop();
  return 0;
}

// Returns a shared reference rather than a raw pointer, so a channel found here stays alive while
// the caller uses it, even if DeleteChannel removes it from the map meanwhile. An unknown number
// gives null.
std::shared_ptr<LocalChannel> VoiceEngineImpl::FindChannel(int channel) {
  std::lock_guard<std::mutex> lock(channels_mutex_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second;
}

void VoiceEngineImpl::MixLocalChannels(int32_t* mix, size_t count, int rate) {
  // References to the playing channels are copied under the lock and used after it is released.
  // They also keep alive the channels that by_rate_ points to with raw pointers, so by_rate_ must
  // be emptied first.
  mixing_.clear();
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    for (const auto& entry : channels_)
      if (entry.second->playout) mixing_.push_back(entry.second);
  }
  // Local sounds: summed per source rate, each sum resampled once (not one
  // resampler per sound).
  by_rate_.clear();
  // A play rate of 0 leaves the channel out of the rate groups, but it stays in mixing_ and still
  // takes part in MixReceived below.
  for (const auto& channel : mixing_)
    if (int source_rate = channel->play_rate()) by_rate_.emplace_back(source_rate, channel.get());
  // Sorting puts equal rates side by side, which both the binary search and the walk over runs
  // below depend on. Rates 44100, 16000, 16000 become the runs [0, 2) and [2, 3).
  std::stable_sort(by_rate_.begin(), by_rate_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto has_rate = [this](int source_rate) {
    return std::binary_search(by_rate_.begin(), by_rate_.end(), std::pair<int, LocalChannel*>(source_rate, nullptr),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  for (auto it = rate_groups_.begin(); it != rate_groups_.end();) {
    if (!has_rate(it->first))
      it = rate_groups_.erase(it);  // what it held belongs to sounds that are gone
    else
      ++it;
  }
  for (size_t first = 0; first < by_rate_.size();) {
    const int source_rate = by_rate_[first].first;
    size_t end = first;
    while (end < by_rate_.size() && by_rate_[end].first == source_rate) ++end;
    // The run is [from, end). `first` moves on already here, because the `continue` below would
    // otherwise look at the same run for ever.
    const size_t from = first;
    first = end;
    RateGroup& group = rate_groups_[source_rate];
    const size_t block = LocalChannel::BlockSamples(source_rate);
    if (block == 0 || group.resampler.InitializeIfNeeded(source_rate, rate, 1) != 0) continue;
    group.sum.resize(block);
    group.block.resize(block);
    // The division rounds down, so 16 samples are added as spare room. For a block of 441 at 44100
    // Hz and a 48000 Hz speaker this is 480 + 16 = 496.
    group.converted.resize(block * static_cast<size_t>(rate) / static_cast<size_t>(source_rate) + 16);
    // A rate whose blocks convert to nothing stops after a few tries.
    for (int tries = 0; group.pending.size() < count && tries < 64; ++tries) {
      std::fill(group.sum.begin(), group.sum.end(), 0);
      bool any = false;
      // AddBlock stands before `|| any` on purpose: the other way round, evaluation would stop at
      // the first sound that delivered, and the later ones would be neither mixed nor advanced.
      for (size_t c = from; c < end; ++c) any = by_rate_[c].second->AddBlock(group.sum.data(), block, source_rate) || any;
      if (!any) break;
      for (size_t i = 0; i < block; ++i)
        group.block[i] = static_cast<int16_t>(std::clamp<int32_t>(group.sum[i], -32768, 32767));
      // The sum has been clamped to 16 bits because the resampler works on int16_t. Only the n
      // samples it reports are queued, not the whole buffer.
      const int n = group.resampler.Resample(group.block.data(), block, group.converted.data(), group.converted.size());
      if (n > 0) group.pending.insert(group.pending.end(), group.converted.begin(), group.converted.begin() + n);
    }
    // Source blocks seldom match the speaker's block, so the surplus waits for the next call: with
    // 480 pending and 441 asked for, 39 stay. If too little is pending, the rest of the mix is
    // left as it is.
    const size_t n = std::min(count, group.pending.size());
    for (size_t i = 0; i < n; ++i) mix[i] += group.pending[i];
    group.pending.erase(group.pending.begin(), group.pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
  by_rate_.clear();
  for (const auto& channel : mixing_) channel->MixReceived(mix, count, rate);
  // Drops the references; a channel deleted during the mix may be destroyed here, on the playout
  // thread.
  mixing_.clear();
}

// Outside the engine lock: a transport may hand the packets straight back.
void VoiceEngineImpl::SendOnChannels(const int16_t* samples, size_t count, int rate) {
  // The same pattern as in MixLocalChannels: the sending channels are collected under the lock and
  // used outside it. With the lock held, a packet coming straight back would block in FindChannel
  // on the same mutex.
  sending_.clear();
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    for (const auto& entry : channels_)
      if (entry.second->sending) sending_.push_back(entry.second);
  }
  for (const auto& channel : sending_) channel->SendAudio(samples, count, rate);
  sending_.clear();
}

int VoiceEngineImpl::CreateChannel() {
  const int id = NextChannelNumber();
  std::lock_guard<std::mutex> lock(channels_mutex_);
  channels_[id] = std::make_shared<LocalChannel>(id);
  return id;
}

// The channel leaves the map first, so new lookups and mixes no longer find it. `found` keeps it
// alive for the StopPlaying call, which is made without the map lock.
int VoiceEngineImpl::DeleteChannel(int channel) {
  std::shared_ptr<LocalChannel> found;
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return -1;
    found = it->second;
    channels_.erase(it);
  }
  found->StopPlaying();
  if (found->playout) {
    found->playout = false;
    UpdateDevices();
  }
  return 0;
}

int VoiceEngineImpl::StartPlayout(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  // The flag must be set before UpdateDevices, which reads it to decide whether playout is wanted.
  found->playout = true;
  UpdateDevices();
  return 0;
}

int VoiceEngineImpl::StopPlayout(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->playout = false;
  UpdateDevices();
  return 0;
}

// Both arguments are ignored: the device module was given to the constructor, which also
// initialised it if needed.
int VoiceEngineImpl::Init(AudioDeviceModule*, void*) { return 0; }

int VoiceEngineImpl::StartReceive(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  // Receiving needs no device, so only the flag changes; UpdateDevices looks at playout and
  // sending alone.
  found->receiving = true;
  return 0;
}

int VoiceEngineImpl::StopReceive(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->receiving = false;
  return 0;
}

int VoiceEngineImpl::StartSend(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->sending = true;
  UpdateDevices();
  return 0;
}

int VoiceEngineImpl::StopSend(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  // Recording goes on if another channel, a send sink or the microphone recorder still needs it.
  found->sending = false;
  UpdateDevices();
  return 0;
}

int VoiceEngineImpl::SetSendCodec(int channel, const CodecInst& codec) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  if (!found->SetSendCodec(codec)) {
    LOG(LS_WARNING) << "SetSendCodec: codec " << codec.plname << " " << codec.plfreq << " Hz, " << codec.pacsize
                    << " samples not supported";
    return -1;
  }
  return 0;
}

int VoiceEngineImpl::SetRecPayloadType(int channel, const CodecInst& codec) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  if (!found->SetReceiveCodec(codec)) {
    LOG(LS_WARNING) << "SetRecPayloadType: codec " << codec.plname << " " << codec.plfreq << " Hz not supported";
    return -1;
  }
  return 0;
}

int VoiceEngineImpl::RegisterExternalTransport(int channel, Transport& transport) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  // The channel is handed the transport's address and no copy is made here, so the caller keeps
  // ownership. DeRegisterExternalTransport replaces it with null.
  found->SetTransport(&transport);
  return 0;
}

int VoiceEngineImpl::DeRegisterExternalTransport(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->SetTransport(nullptr);
  return 0;
}

int VoiceEngineImpl::ReceivedRTPPacket(int channel, const void* data, size_t length) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  // -1 stands for an unknown channel as well as for a packet the channel did not accept.
  return found->ReceiveRtp(static_cast<const uint8_t*>(data), length) ? 0 : -1;
}

// Reports are not read: nothing here adapts to them.
int VoiceEngineImpl::ReceivedRTCPPacket(int channel, const void* data, size_t length) {
  // Four bytes is the length of the common RTCP header, so anything shorter cannot be a report.
  return FindChannel(channel) && data && length >= 4 ? 0 : -1;
}

int VoiceEngineImpl::GetNumOfRecordingDevices(int& devices) {
  devices = adm_ ? adm_->RecordingDevices() : 0;
  return adm_ ? 0 : -1;
}

int VoiceEngineImpl::GetNumOfPlayoutDevices(int& devices) {
  devices = adm_ ? adm_->PlayoutDevices() : 0;
  return adm_ ? 0 : -1;
}

int VoiceEngineImpl::GetRecordingDeviceName(int index, char name[128], char guid[128]) {
  // The upper bound keeps the cast to 16 bits from wrapping: 65536 would otherwise ask for device
  // 0.
  if (!adm_ || index < 0 || index > 0xFFFF || !name || !guid) return -1;
  return adm_->RecordingDeviceName(static_cast<uint16_t>(index), name, guid);
}

int VoiceEngineImpl::GetPlayoutDeviceName(int index, char name[128], char guid[128]) {
  if (!adm_ || index < 0 || index > 0xFFFF || !name || !guid) return -1;
  return adm_->PlayoutDeviceName(static_cast<uint16_t>(index), name, guid);
}

// Switches devices under devices_mutex_, so UpdateDevices cannot start or stop the side in
// between. A running recording is stopped, the device selected and recording started again, also
// when the selection failed. The result reports the selection only.
int VoiceEngineImpl::SetRecordingDevice(int index, StereoChannel) {
  if (!adm_ || index < 0 || index >= adm_->RecordingDevices()) return -1;
  std::lock_guard<std::mutex> devices(devices_mutex_);
  if (recording_) adm_->StopRecording();
  int result = adm_->SetRecordingDevice(static_cast<uint16_t>(index));
  if (recording_ && (adm_->InitRecording() != 0 || adm_->StartRecording() != 0)) {
    LOG(LS_WARNING) << "voice engine: recording did not restart on device " << index;
    // Clearing the flag records that the side is now stopped, so the next UpdateDevices call tries
    // to start it again if it is still wanted.
    recording_ = false;
  }
  return result == 0 ? 0 : -1;
}

int VoiceEngineImpl::SetPlayoutDevice(int index) {
  if (!adm_ || index < 0 || index >= adm_->PlayoutDevices()) return -1;
  std::lock_guard<std::mutex> devices(devices_mutex_);
  if (playing_) adm_->StopPlayout();
  int result = adm_->SetPlayoutDevice(static_cast<uint16_t>(index));
  if (playing_ && (adm_->InitPlayout() != 0 || adm_->StartPlayout() != 0)) {
    LOG(LS_WARNING) << "voice engine: playout did not restart on device " << index;
    playing_ = false;
  }
  return result == 0 ? 0 : -1;
}

int VoiceEngineImpl::StartPlayingFileLocally(int channel, InStream* stream, int format, float volumeScaling,
                                             int startPointMs, int stopPointMs, const CodecInst* codecInst) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) {
    LOG(LS_WARNING) << "StartPlayingFileLocally: no channel " << channel;
    return -1;
  }
  // Only raw PCM played from start to end is accepted, so both time points must be 0. Writing the
  // volume test as !(x >= 0) also refuses NaN, which x < 0 would let through.
  if (format != kFileFormatPcm || !codecInst || startPointMs != 0 || stopPointMs != 0 || !(volumeScaling >= 0.0f) ||
      volumeScaling > 10.0f) {
    LOG(LS_WARNING) << "StartPlayingFileLocally: unsupported arguments for channel " << channel;
    return -1;
  }
  if (!found->StartPlaying(stream, codecInst->plfreq, volumeScaling)) {
    LOG(LS_WARNING) << "StartPlayingFileLocally: rate " << codecInst->plfreq << " is not played";
    return -1;
  }
  return 0;
}

int VoiceEngineImpl::StopPlayingFileLocally(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->StopPlaying();
  return 0;
}

int VoiceEngineImpl::IsPlayingFileLocally(int channel) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  // An unknown channel counts as not playing and gives 0, unlike the neighbouring calls, which
  // return -1.
  return found && found->playing() ? 1 : 0;
}

int VoiceEngineImpl::SetChannelOutputVolumeScaling(int channel, float scaling) {
  if (!(scaling >= 0.0f && scaling <= 10.0f)) return -1;  // NaN refused too
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  found->volume = scaling;
  return 0;
}

int VoiceEngineImpl::GetChannelOutputVolumeScaling(int channel, float& scaling) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  scaling = found->volume;
  return 0;
}

int VoiceEngineImpl::GetSpeechOutputLevel(int channel, unsigned int& level) {
  std::shared_ptr<LocalChannel> found = FindChannel(channel);
  if (!found) return -1;
  level = MeterOf(found->received_peak());
  return 0;
}

int VoiceEngineImpl::SetAgcStatus(bool enable, AgcModes mode) {
  agc_ = enable;
  // The "unchanged" value switches only the on/off state and keeps the stored mode, so turning the
  // function off and on again with it brings back the earlier mode. SetEcStatus follows the same
  // rule.
  if (mode != kAgcUnchanged) agc_mode_ = mode;
  return 0;
}

int VoiceEngineImpl::GetAgcStatus(bool& enabled, AgcModes& mode) {
  enabled = agc_;
  mode = agc_mode_;
  return 0;
}

int VoiceEngineImpl::SetEcStatus(bool enable, EcModes mode) {
  ec_ = enable;
  if (mode != kEcUnchanged) ec_mode_ = mode;
  return 0;
}

int VoiceEngineImpl::GetEcStatus(bool& enabled, EcModes& mode) {
  enabled = ec_;
  mode = ec_mode_;
  return 0;
}

int VoiceEngineImpl::GetSpeechInputLevel(unsigned int& level) {
  // The level is the peak of the latest recorded block, kept in an atomic so that reading the
  // meter does not wait for an audio callback holding mutex_.
  level = MeterOf(input_level_);
  return 0;
}

int VoiceEngineImpl::GetSpeechOutputLevel(unsigned int& level) {
  level = MeterOf(output_level_);
  return 0;
}

namespace {
// One value for the whole process, not per engine; being atomic, it can be set and read from
// different threads without a lock.
std::atomic<int> g_capture_detect_ms{60};
}  // namespace

void set_audio_capture_detect_time(int ms) {
  LOG(LS_INFO) << "set_audio_capture_detect_time " << g_capture_detect_ms.load() << " -> " << ms;
  g_capture_detect_ms = ms;
}

int get_audio_capture_detect_time() { return g_capture_detect_ms; }

}  // namespace webrtc
