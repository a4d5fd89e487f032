/*
 * Talks to the desktop's sound server through PulseAudio's threaded main loop, whose own thread
 * runs the server's callbacks while callers block under the loop's lock until a callback signals
 * them. Connecting waits for the server, subscribes to device changes and gathers a first list of
 * devices; later changes rebuild the lists on the loop's thread. Recorded bytes are cut into 10 ms
 * frames for the transport, and playout requests pull such frames from it. Starting a stream may
 * first load the server's echo canceller, which both streams share. The device lists and the
 * transport have mutexes of their own; stream and canceller state relies on the loop's lock.
 */
#include "webrtc/modules/audio_device/pulse/pulse_audio_client.h"

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "webrtc/base/logging.h"
#include "webrtc/modules/audio_device/echo_cancelling.h"

namespace webrtc {

namespace {

// A server that does not answer within this time counts as none.
constexpr pa_usec_t kConnectTimeoutUs = 3 * PA_USEC_PER_SEC;
// One 10 ms frame: 480 samples of 2 bytes are 960 bytes.
constexpr size_t kFrameBytes = PulseAudioClient::kFrameSamples * sizeof(int16_t);

const pa_sample_spec kSpec = {PA_SAMPLE_S16LE, PulseAudioClient::kSampleRate, 1};

// Locks the loop for one scope (never on the loop's own thread).
class LoopLock {
 public:
  // Blocks the loop's thread from running callbacks until the scope ends, except while
  // pa_threaded_mainloop_wait has given the lock up.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

// Volume and mute of one device, read on the loop's thread.
struct VolumeQuery {
  pa_threaded_mainloop* loop;
  // Stays false when the server knows no such device or the connection drops before the answer.
  bool found = false;
  pa_volume_t volume = 0;
  bool muted = false;
};

// The server may leave a name out; a null pointer must not reach std::string.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// Moves the default device to the front and keeps the others in their order: a, b, c with default
// c becomes c, a, b. A default that is not in the list changes nothing.
void OrderDefaultFirst(std::vector<PulseAudioClient::Device>* list, const std::string& default_name) {
  std::stable_partition(list->begin(), list->end(),
                        [&](const PulseAudioClient::Device& d) { return d.guid == default_name; });
}

}  // namespace

// On failure the client is destroyed here, and its Close releases whatever Open had set up by
// then.
std::unique_ptr<PulseAudioClient> PulseAudioClient::Connect(bool quiet) {
  std::unique_ptr<PulseAudioClient> client(new PulseAudioClient());
  if (!client->Open(quiet)) return nullptr;
  return client;
}

PulseAudioClient::~PulseAudioClient() { Close(); }

bool PulseAudioClient::Open(bool quiet) {
  const char* ec = getenv("TOVEL_ECHO_CANCEL");
  // Only the exact value "0" turns echo cancelling off; an unset variable or another value leaves
  // it on.
  echo_cancel_ = !(ec && strcmp(ec, "0") == 0);
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    // With loop_ null, Close returns at once instead of freeing the loop a second time.
    loop_ = nullptr;
    return false;
  }
  // The loop's thread is running from here on, so the rest of Open holds the lock. An early return
  // releases it before Connect destroys the client, whose Close takes it again.
  LoopLock lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovel.shell");
  if (!context_) return false;
  pa_context_set_state_callback(context_, &PulseAudioClient::OnContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    if (!quiet) LOG(LS_INFO) << "no sound server: " << pa_strerror(pa_context_errno(context_));
    return false;
  }
  // Lives on this stack frame, so the time event that points to it must be freed before Open
  // returns.
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop_};
  pa_time_event* deadline = pa_context_rttime_new(
      context_, pa_rtclock_now() + kConnectTimeoutUs,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
        static_cast<Timer*>(t)->expired = true;
        // A silent server causes no state change that would end the wait below, so the timer has
        // to wake it.
        pa_threaded_mainloop_signal(static_cast<Timer*>(t)->loop, 0);
      },
      &timer);
  pa_context_state_t state;
  // The state is read anew after each wake-up, as a signal does not say what happened. The wait
  // ends when the context is ready, has failed or the time is up.
  while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !timer.expired)
    pa_threaded_mainloop_wait(loop_);
  if (deadline) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
  if (state != PA_CONTEXT_READY) {
    if (!quiet) LOG(LS_INFO) << "no sound server: " << (timer.expired ? "no answer" : pa_strerror(pa_context_errno(context_)));
    return false;
  }
  // Set only now, so that OnContextState can tell a lost connection from an attempt that never
  // succeeded.
  connected_ = true;
  // Runs on the loop's thread with its lock held, as StartListing requires.
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
        const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Volume changes also come as "change" events: only arrivals, departures and a new
        // default change the lists.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
            ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
             type != PA_SUBSCRIPTION_EVENT_CHANGE))
          static_cast<PulseAudioClient*>(self)->StartListing();
      },
      this);
  // Subscribing comes before the first listing: a device that arrives between the two would
  // otherwise go unnoticed.
  Finish(pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_));
  // The wait after this covers a repeated listing too, since ListingStepDone starts it, and so
  // raises listing_ again, before the waiter gets the lock back.
  StartListing();
  while (listing_ > 0 && pa_context_get_state(context_) == PA_CONTEXT_READY) pa_threaded_mainloop_wait(loop_);
  // The first listing is the starting point, not a change to report through TakeChanged.
  changed_ = false;
  LOG(LS_INFO) << "sound server " << pa_context_get_server(context_) << ": " << sinks_.size() << " sinks, "
               << sources_.size() << " sources";
  return true;
}

void PulseAudioClient::Close() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    // The streams stop before the canceller is unloaded, as they may be running on its devices.
    StopStream(&record_);
    StopStream(&playout_);
    // Unloading needs the server's answer, so it is only tried while the connection is up.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) DropEchoCanceller();
    if (context_) {
      // Without callbacks the disconnect below cannot reach OnContextState, which would report it
      // as a lost connection.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // The lock's scope has ended by now: stopping waits for the loop's thread, which could not
  // finish while this thread held the lock.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

// Sleeps until the operation leaves its running state, so the operation's callback must signal the
// loop or the wait could go on. A connection lost meanwhile ends the wait with false. Not for the
// loop's own thread, which would be waiting for itself.
bool PulseAudioClient::Finish(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && pa_context_get_state(context_) == PA_CONTEXT_READY)
    pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

// On the loop's thread or with its lock held. A change that arrives while a
// listing runs is listed again once it ends.
void PulseAudioClient::StartListing() {
  if (listing_ > 0) {
    relist_ = true;
    return;
  }
  pending_sinks_.clear();
  pending_sources_.clear();
  // One step for each request below: server info, sinks and sources. It is set before they are
  // issued, because a request that could not be made counts down at once.
  listing_ = 3;
  pa_operation* ops[] = {
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* p) {
            auto* self = static_cast<PulseAudioClient*>(p);
            // Without an answer the former default names stay, but the step still counts, or the
            // listing would never end.
            if (info) {
              std::lock_guard<std::mutex> lock(self->lists_mutex_);
              self->default_sink_ = Text(info->default_sink_name);
              self->default_source_ = Text(info->default_source_name);
            }
            self->ListingStepDone();
          },
          this),
      pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto* self = static_cast<PulseAudioClient*>(p);
            // Nonzero eol is the end of the list or an error; it carries no device, and either way
            // this step is over.
            if (eol) return self->ListingStepDone();
            // The 9 characters are the prefix UseEchoCanceller gives its virtual devices, which
            // must not be offered as devices to choose.
            if (info && info->name && strncmp(info->name, "tovel_ec_", 9) != 0)
              self->pending_sinks_.push_back(
                  {Text(info->description ? info->description : info->name), info->name, info->volume.channels});
          },
          this),
      pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto* self = static_cast<PulseAudioClient*>(p);
            if (eol) return self->ListingStepDone();
            // A source that monitors a sink carries that sink's index here; PA_INVALID_INDEX marks
            // one that is no monitor.
            if (info && info->name && info->monitor_of_sink == PA_INVALID_INDEX && strncmp(info->name, "tovel_ec_", 9) != 0)
              self->pending_sources_.push_back(
                  {Text(info->description ? info->description : info->name), info->name, info->volume.channels});
          },
          this)};
  // Giving up the reference does not cancel a request; its callback still comes. A null operation
  // has no callback to come, so its step is counted here.
  for (pa_operation* op : ops) {
    if (op)
      pa_operation_unref(op);
    else
      ListingStepDone();
  }
}

void PulseAudioClient::ListingStepDone() {
  // The count goes 3, 2, 1, 0 and only the last step goes on, whatever order the answers come in.
  // A step that comes after OnContextState has reset the count to 0 is ignored.
  if (listing_ <= 0 || --listing_ > 0) return;
  {
    std::lock_guard<std::mutex> lock(lists_mutex_);
    // Both lists are replaced under one lock and only when complete, so readers never see a
    // half-filled list. The ordering waits until here because the default names may arrive after
    // the devices.
    sinks_ = pending_sinks_;
    sources_ = pending_sources_;
    OrderDefaultFirst(&sinks_, default_sink_);
    OrderDefaultFirst(&sources_, default_source_);
  }
  changed_ = true;
  pa_threaded_mainloop_signal(loop_, 0);
  if (relist_) {
    // Cleared before the new listing starts, so that a change during that one can ask for yet
    // another.
    relist_ = false;
    StartListing();
  }
}

// Returns a copy under the lists' own mutex, so a caller need not wait for the loop's lock and
// later listings do not touch its result.
std::vector<PulseAudioClient::Device> PulseAudioClient::Sinks() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return sinks_;
}

std::vector<PulseAudioClient::Device> PulseAudioClient::Sources() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return sources_;
}

// The mutex is also held while the transport is being called. Once this returns, the former
// transport is no longer in use and may go away; calling this from inside a transport callback
// would deadlock.
void PulseAudioClient::SetTransport(AudioTransport* transport) {
  std::lock_guard<std::mutex> lock(transport_mutex_);
  transport_ = transport;
}

void PulseAudioClient::OnContextState(pa_context* c, void* p) {
  auto* self = static_cast<PulseAudioClient*>(p);
  const pa_context_state_t state = pa_context_get_state(c);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->connected_) {
    // Only a connection that was up is lost; a failed attempt is logged by Open.
    LOG(LS_WARNING) << "sound server connection lost: " << pa_strerror(pa_context_errno(c));
    {
      std::lock_guard<std::mutex> lock(self->lists_mutex_);
      self->sinks_.clear();
      self->sources_.clear();
    }
    // Ends a listing whose answers may no longer come.
    self->listing_ = 0;
    // Never reset: after a loss a new client has to be connected.
    self->lost_ = true;
    self->changed_ = true;
  }
  // Wakes Open and Finish for any state change, good or bad, as both watch the context's state.
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// Call with the loop's lock held and not on its thread: it waits until the server has accepted or
// refused the stream. The caller stores the result in record_ or playout_; null means failure.
pa_stream* PulseAudioClient::OpenStream(bool record, const std::string& guid) {
  if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return nullptr;
  pa_stream* s = pa_stream_new(context_, record ? "microphone" : "speaker", &kSpec, nullptr);
  if (!s) return nullptr;
  pa_stream_set_state_callback(s, &PulseAudioClient::OnStreamState, this);
  pa_buffer_attr attr;
  // The value -1 leaves a setting to the server.
  attr.maxlength = static_cast<uint32_t>(-1);
  // Playout aims at a buffer of 4 frames, 3840 bytes or 40 ms, and is asked for at least 960 bytes
  // at a time. Recording instead asks for fragments of 960 bytes, 10 ms.
  attr.tlength = record ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(4 * kFrameBytes);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = record ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(kFrameBytes);
  attr.fragsize = record ? static_cast<uint32_t>(kFrameBytes) : static_cast<uint32_t>(-1);
  // A device that goes away ends the stream instead of moving it elsewhere: the
  // device module then finds the same device again when it comes back.
  const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  int r;
  // The data callbacks are set before connecting, since the first request for playout data can
  // come before this method has returned.
  if (record) {
    pa_stream_set_read_callback(s, &PulseAudioClient::OnRead, this);
    r = pa_stream_connect_record(s, guid.c_str(), &attr, flags);
  } else {
    pa_stream_set_write_callback(s, &PulseAudioClient::OnWrite, this);
    r = pa_stream_connect_playback(s, guid.c_str(), &attr, flags, nullptr, nullptr);
  }
  // Keeps this value when the connect call itself fails, which leads into the failure branch
  // below.
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  if (r == 0) {
    while ((state = pa_stream_get_state(s)) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
  }
  std::string& failed = record ? record_failure_ : playout_failure_;
  if (state != PA_STREAM_READY) {
    // Once per device and reason: a device that keeps failing is asked for again and again.
    const std::string failure = guid + ": " + pa_strerror(pa_context_errno(context_));
    if (failure != failed) LOG(LS_ERROR) << "cannot open " << (record ? "microphone " : "speaker ") << failure;
    failed = failure;
    pa_stream* dead = s;
    StopStream(&dead);
    return nullptr;
  }
  // After a success the same failure is news again and will be logged.
  failed.clear();
  return s;
}

// Call with the loop's lock held. Also clears the caller's pointer, so a second call does nothing.
void PulseAudioClient::StopStream(pa_stream** stream) {
  if (!*stream) return;
  // Callbacks go first: the disconnect would otherwise reach StreamEnded and look like an
  // unplugged device.
  pa_stream_set_state_callback(*stream, nullptr, nullptr);
  pa_stream_set_read_callback(*stream, nullptr, nullptr);
  pa_stream_set_write_callback(*stream, nullptr, nullptr);
  // A stream that has already failed or ended cannot be disconnected, only released.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(*stream))) pa_stream_disconnect(*stream);
  pa_stream_unref(*stream);
  *stream = nullptr;
}

bool PulseAudioClient::StartRecording(const std::string& guid, const std::string& speaker) {
  LoopLock lock(loop_);
  // A stream the server ended stays in record_, so StopRecording has to come before a new one can
  // be opened.
  if (record_) return true;
  // Drops the incomplete frame left over from an earlier recording.
  recorded_.clear();
  // Holds the chosen device, not the canceller's source, so that UseEchoCanceller can compare it
  // with a pair.
  record_guid_ = guid;
  UseEchoCanceller(guid, speaker);
  record_ = OpenStream(true, ec_module_ >= 0 ? ec_source_ : guid);
  recording_ = record_ != nullptr;
  return recording_;
}

void PulseAudioClient::StopRecording() {
  LoopLock lock(loop_);
  StopStream(&record_);
  recording_ = false;
  // Both streams share the canceller, so the last one to stop unloads it.
  if (!playout_) DropEchoCanceller();
}

bool PulseAudioClient::StartPlayout(const std::string& guid, const std::string& microphone) {
  LoopLock lock(loop_);
  if (playout_) return true;
  playout_guid_ = guid;
  // Comes before opening the stream, as it settles whether there is a canceller to play into; it
  // may also reopen a running recording on it.
  UseEchoCanceller(microphone, guid);
  playout_ = OpenStream(false, ec_module_ >= 0 ? ec_sink_ : guid);
  playing_ = playout_ != nullptr;
  return playing_;
}

void PulseAudioClient::StopPlayout() {
  LoopLock lock(loop_);
  StopStream(&playout_);
  playing_ = false;
  if (!record_) DropEchoCanceller();
}

// With the loop's lock held. The server's echo canceller (with noise
// suppression, and gain control when chosen) sits between both streams and
// the chosen pair of devices; without a pair of the server's own (a stand-in
// on one side) there is no echo to cancel. A stream already running straight
// on a device of the new pair moves onto the canceller's side. A new choice
// (echo cancelling off, gain control) takes effect once both streams stopped.
void PulseAudioClient::UseEchoCanceller(const std::string& microphone, const std::string& speaker) {
  if (ec_broken_) {
    // A device of the pair went away and the server unloaded the canceller with it: the
    // device still present starts again straight on itself, or on a new canceller.
    ec_broken_ = false;
    DropEchoCanceller();
  }
  const EchoCancellingChoice choice = GetEchoCancelling();
  // An empty name on either side means no pair, and the stream then opens on its own device.
  const bool wanted = echo_cancel_ && choice.cancel && !microphone.empty() && !speaker.empty();
  if (ec_module_ >= 0) {
    // Usually the second stream to start finds the canceller that the first one loaded for the
    // same pair, and keeps it.
    const bool same = wanted && microphone == ec_microphone_ && speaker == ec_speaker_ &&
                      choice.gain_control == ec_gain_control_;
    if (same) return;
    // Another pair or choice: its streams run straight on their devices until both stop.
    if (record_ || playout_) return;
    DropEchoCanceller();
  }
  if (!wanted) return;
  // Process id and serial keep the names apart between processes and between loads: process 4242
  // names its first source tovel_ec_source_4242_1, its second tovel_ec_source_4242_2.
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++ec_serial_);
  ec_source_ = "tovel_ec_source_" + tag;
  ec_sink_ = "tovel_ec_sink_" + tag;
  // Rate and channel count match the streams' own format.
  const std::string args = "source_master=" + microphone + " sink_master=" + speaker + " source_name=" + ec_source_ +
                           " sink_name=" + ec_sink_ + " aec_method=webrtc rate=48000 channels=1" +
                           " aec_args=\"noise_suppression=1 analog_gain_control=0 digital_gain_control=" +
                           (choice.gain_control ? "1" : "0") + "\"";
  // The index keeps its invalid value when loading fails or the connection drops, which is how
  // failure is recognised below.
  struct Load {
    pa_threaded_mainloop* loop;
    uint32_t index = PA_INVALID_INDEX;
  } load{loop_};
  Finish(pa_context_load_module(
      context_, "module-echo-cancel", args.c_str(),
      [](pa_context*, uint32_t index, void* p) {
        static_cast<Load*>(p)->index = index;
        pa_threaded_mainloop_signal(static_cast<Load*>(p)->loop, 0);
      },
      &load));
  // ec_module_ is still -1 here, so the streams open straight on the chosen devices.
  if (load.index == PA_INVALID_INDEX) {
    LOG(LS_WARNING) << "no echo cancelling on " << microphone << " and " << speaker << ": "
                    << pa_strerror(pa_context_errno(context_));
    return;
  }
  // The wider signed type holds any 32-bit index besides -1 for none. The pair is recorded only
  // after a successful load, so it describes the module in use.
  ec_module_ = static_cast<int64_t>(load.index);
  ec_microphone_ = microphone;
  ec_speaker_ = speaker;
  ec_gain_control_ = choice.gain_control;
  LOG(LS_INFO) << "echo cancelling on " << microphone << " and " << speaker
               << (choice.gain_control ? " with gain control" : "");
  // The stream being started is still null here, so only the other side can match. For instance,
  // playout that began without a microphone is reopened on the canceller's sink once recording
  // starts with that speaker.
  if (record_ && record_guid_ == microphone) {
    StopStream(&record_);
    record_ = OpenStream(true, ec_source_);
    recording_ = record_ != nullptr;
  }
  if (playout_ && playout_guid_ == speaker) {
    StopStream(&playout_);
    playout_ = OpenStream(false, ec_sink_);
    playing_ = playout_ != nullptr;
  }
}

void PulseAudioClient::DropEchoCanceller() {
  if (ec_module_ < 0) return;
  // The server unloads it by itself when one of its devices goes away.
  Finish(pa_context_unload_module(
      context_, static_cast<uint32_t>(ec_module_),
      [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_));
  // Forgotten whatever the server answered, as the module may have been gone already.
  ec_module_ = -1;
}

bool PulseAudioClient::EchoCancelling() const {
  // ec_module_ is a plain field guarded by the loop's lock, so this must not be called from the
  // loop's thread.
  LoopLock lock(loop_);
  return ec_module_ >= 0;
}

void PulseAudioClient::OnStreamState(pa_stream* s, void* p) {
  auto* self = static_cast<PulseAudioClient*>(p);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->StreamEnded(s);
  // Wakes OpenStream, which waits for the stream to leave its creating state.
  pa_threaded_mainloop_signal(self->loop_, 0);
}

// A running stream the server ended: its device was unplugged (or the server went).
void PulseAudioClient::StreamEnded(pa_stream* s) {
  // A stream that is neither of the two is still being opened; OpenStream sees its failure itself.
  const bool record = s == record_;
  if (!record && s != playout_) return;
  LOG(LS_WARNING) << (record ? "microphone" : "speaker") << " stream ended: "
                  << pa_strerror(pa_context_errno(context_));
  (record ? recording_ : playing_) = false;
  // Only marked here: unloading waits for an answer that this very thread has to process. The next
  // UseEchoCanceller does it.
  if (ec_module_ >= 0) ec_broken_ = true;
  // Read once, so the check and the call use the same pointer. The observer runs on the loop's
  // thread and must not start or stop streams from within the call, as those take the loop's lock.
  AudioDeviceObserver* observer = observer_;
  if (observer)
    observer->OnErrorIsReported(record ? AudioDeviceObserver::kRecordingError : AudioDeviceObserver::kPlayoutError);
}

void PulseAudioClient::OnRead(pa_stream* s, size_t, void* p) {
  auto* self = static_cast<PulseAudioClient*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    // Zero bytes mean an empty buffer with nothing to drop. A hole has a size but null data; it is
    // delivered and dropped like any other fragment.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    self->DeliverRecorded(data, bytes);
    pa_stream_drop(s);
  }
}

// Gathers what the server hands over and passes it on in 10 ms frames. A hole
// in the stream (no data) counts as silence.
void PulseAudioClient::DeliverRecorded(const void* data, size_t bytes) {
  // Example: with 100 samples left over, 1000 bytes add 500 and make 600; one frame of 480 goes
  // out and 120 wait for the next call.
  const size_t count = bytes / sizeof(int16_t);
  const size_t at = recorded_.size();
  recorded_.resize(at + count);
  if (data)
    memcpy(recorded_.data() + at, data, count * sizeof(int16_t));
  else
    std::fill(recorded_.begin() + static_cast<std::ptrdiff_t>(at), recorded_.end(), 0);
  size_t used = 0;
  std::lock_guard<std::mutex> lock(transport_mutex_);
  while (recorded_.size() - used >= kFrameSamples) {
    // Without a transport the frames are still used up, so the buffer does not grow.
    if (transport_) {
      uint32_t new_level = 0;
      transport_->RecordedDataIsAvailable(recorded_.data() + used, kFrameSamples, sizeof(int16_t), 1, kSampleRate,
                                          20, 0, 0, false, new_level);
    }
    used += kFrameSamples;
  }
  recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(used));
}

void PulseAudioClient::OnWrite(pa_stream* s, size_t bytes, void* p) {
  static_cast<PulseAudioClient*>(p)->PullPlayout(s, bytes);
}

// Pulls whole 10 ms frames until the server's request is met.
void PulseAudioClient::PullPlayout(pa_stream* s, size_t bytes) {
  frame_.resize(kFrameSamples);
  std::lock_guard<std::mutex> lock(transport_mutex_);
  // Rounds the request up to whole frames: for 2000 bytes it writes 3 frames, 2880 bytes.
  for (size_t written = 0; written < bytes; written += kFrameBytes) {
    // Cleared before each pull, so that silence is played when there is no transport or it fills
    // nothing in.
    std::fill(frame_.begin(), frame_.end(), 0);
    if (transport_) {
      size_t out = 0;
      int64_t elapsed = 0, ntp = 0;
      transport_->NeedMorePlayData(kFrameSamples, sizeof(int16_t), 1, kSampleRate, frame_.data(), out, &elapsed,
                                   &ntp);
    }
    // Without a free callback the library copies the data, so the same buffer can serve the next
    // frame.
    if (pa_stream_write(s, frame_.data(), kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
  }
}

bool PulseAudioClient::SetVolume(bool sink, const std::string& guid, uint32_t volume) {
  // Stays 0 when the device is not in the current list, and the call is then refused.
  uint8_t channels = 0;
  for (const Device& d : sink ? Sinks() : Sources())
    if (d.guid == guid) channels = d.channels;
  if (channels == 0 || volume > kMaxVolume) return false;
  pa_cvolume cv;
  // Gives each channel the same volume, so a balance between left and right is levelled out.
  pa_cvolume_set(&cv, channels, static_cast<pa_volume_t>(volume));
  LoopLock lock(loop_);
  auto signal = [](pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  };
  return Finish(sink ? pa_context_set_sink_volume_by_name(context_, guid.c_str(), &cv, signal, loop_)
                     : pa_context_set_source_volume_by_name(context_, guid.c_str(), &cv, signal, loop_));
}

// Unlike SetVolume this needs no channel count, so the name goes to the server without a look at
// the lists.
bool PulseAudioClient::SetMute(bool sink, const std::string& guid, bool mute) {
  LoopLock lock(loop_);
  auto signal = [](pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  };
  return Finish(sink ? pa_context_set_sink_mute_by_name(context_, guid.c_str(), mute, signal, loop_)
                     : pa_context_set_source_mute_by_name(context_, guid.c_str(), mute, signal, loop_));
}

bool PulseAudioClient::GetVolume(bool sink, const std::string& guid, uint32_t* volume, bool* muted) {
  // The callbacks write into this local, which is why the method waits for the operation to end
  // before reading it.
  VolumeQuery q{loop_};
  {
    LoopLock lock(loop_);
    pa_operation* op =
        sink ? pa_context_get_sink_info_by_name(
                   context_, guid.c_str(),
                   [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                     auto* q = static_cast<VolumeQuery*>(p);
                     // The callback comes once with the device and once more with eol set and no
                     // device; an unknown name brings only the latter.
                     if (!eol && info) {
                       q->found = true;
                       q->volume = pa_cvolume_avg(&info->volume);
                       q->muted = info->mute != 0;
                     }
                     pa_threaded_mainloop_signal(q->loop, 0);
                   },
                   &q)
             : pa_context_get_source_info_by_name(
                   context_, guid.c_str(),
                   [](pa_context*, const pa_source_info* info, int eol, void* p) {
                     auto* q = static_cast<VolumeQuery*>(p);
                     if (!eol && info) {
                       q->found = true;
                       q->volume = pa_cvolume_avg(&info->volume);
                       q->muted = info->mute != 0;
                     }
                     pa_threaded_mainloop_signal(q->loop, 0);
                   },
                   &q);
    Finish(op);
  }
  if (!q.found) return false;
  // The channels are averaged and the result capped, since the server allows more than 100 %:
  // 0x10000 and 0x8000 give 0xC000, while 0x18000 on both gives 0x10000. Either output pointer may
  // be null.
  if (volume) *volume = std::min<uint32_t>(q.volume, kMaxVolume);
  if (muted) *muted = q.muted;
  return true;
}

}  // namespace webrtc
