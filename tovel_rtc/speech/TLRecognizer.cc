/*
 * Turns PCM into MP3 and streams it over a WebSocket, either from a file or live from the
 * microphone, and hands the results to a callback. Recognize and Start both end in Connect; when
 * the socket opens, OnState sends the whole file or only the start message of a live session. Live
 * audio and WAV blocks share Write, which encodes them and passes them to SendBinary, where audio
 * is dropped while there is no socket. After a close, a recording object reconnects and any other
 * deletes itself. SetWorkThread has to run before construction, because thread_ is taken there and
 * Connect refuses without it.
 */
#include "tovel_rtc/speech/TLRecognizer.h"

#include <json/json.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/websocketclient.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/speech/speech_wav.h"
#include "webrtc/base/json.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {
namespace {

// Recognize accepts only 16 kHz mono WAV files, so 800 samples are 50 ms of sound, or 1600 bytes.
constexpr int kWavBlockSamples = 800;
// Counted in bytes, unlike the two sample counts around it.
constexpr int kMp3Block = 160;
constexpr int kEncodeChunk = 1152;  // samples per LAME call, so 8192 bytes always hold the output
constexpr size_t kMaxReply = 1u << 20;

struct ClassSettings {
  std::string url;  // deployment setting
  int channels = 1;
  int rate = 16000;
};
// Guards ClassSettings. Users copy what they need and let go of the lock before doing any work
// with it.
std::mutex settings_lock;
ClassSettings& Settings() {
  static auto* s = new ClassSettings;
  return *s;
}
std::atomic<rtc::Thread*> work_thread{nullptr};

// Guards both the map and last_id.
std::mutex registry_lock;
std::map<int, TLRecognizer*>& Registry() {
  static auto* r = new std::map<int, TLRecognizer*>;
  return *r;
}
// Incremented before use and not reset, so 0 is not handed out and the id of a deleted recogniser
// is not reused.
int last_id = 0;

std::string FastJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  // An empty indentation puts the JSON on one line, and a newline ends it: {"message_type":2} and
  // then a line feed.
  return Json::writeString(b, v) + "\n";
}

}  // namespace

void TLRecognizer::Init(const char* url, int channels, int sample_rate) {
  std::lock_guard<std::mutex> l(settings_lock);
  ClassSettings& s = Settings();
  // Channels and rate are replaced on each call. An encoder that already exists keeps the values
  // it was created with.
  s.channels = channels;
  s.rate = sample_rate;
  if (url) s.url = url;
  LOG(LS_INFO) << "TLRecognizer::Init" << ": " << s.url << " audio params " << channels << "x" << sample_rate;
}

std::string TLRecognizer::Url() {
  std::lock_guard<std::mutex> l(settings_lock);
  return Settings().url;
}

void TLRecognizer::SetWorkThread(rtc::Thread* thread) { work_thread = thread; }

bool TLRecognizer::Remove(int id) {
  rtc::Thread* thread = work_thread;
  // Deletions happen on TLWork only, where a recogniser also deletes itself: never twice.
  auto remove = [id] {
    TLRecognizer* r = nullptr;
    {
      // The lock covers only the lookup. The destructor takes registry_lock itself, and a
      // std::mutex locked twice by one thread would deadlock, so the delete comes after this
      // scope.
      std::lock_guard<std::mutex> l(registry_lock);
      auto it = Registry().find(id);
      if (it == Registry().end()) return false;
      r = it->second;
    }
    delete r;
    return true;
  };
  // Waits for the deletion to finish on the work thread; with no such thread set, it happens on
  // the caller's.
  return thread ? thread->Invoke<bool>(remove) : remove();
}

TLRecognizer::TLRecognizer() : thread_(work_thread) {
  std::lock_guard<std::mutex> l(registry_lock);
  id_ = ++last_id;
  Registry()[id_] = this;
}

TLRecognizer::~TLRecognizer() {
  {
    // Unregistered first, so a lookup cannot return an object that is partly torn down.
    std::lock_guard<std::mutex> l(registry_lock);
    Registry().erase(id_);
  }
  // The microphone stops writing here before anything it writes to goes away.
  if (microphone_) JanusDevice::GetInstance()->StopRecordingMicrophone();
  recording_ = false;
  // Removes a pending reconnect or delete message, which would otherwise reach freed memory.
  if (thread_) thread_->Clear(this);
  rtc::scoped_refptr<rtc::WebSocketClient> socket;
  {
    std::lock_guard<std::mutex> l(socket_lock_);
    // Takes the socket out under the lock but closes it after the lock is released, so the Invoke
    // below does not wait while holding a mutex that handlers on the work thread also need.
    socket.swap(socket_);
  }
  if (socket) {
    socket->SignalState.disconnect(this);
    socket->SignalData.disconnect(this);
    // thread_ is not null here, since Connect creates a socket only when there is a thread.
    thread_->Invoke<void>([socket] { socket->Close(); });
  }
  if (lame_) lame_close(lame_);
  if (mp3_file_) fclose(mp3_file_);
  if (save_file_) {
    // Writes the header again, now with the final sizes in place of the zeros put there by Start.
    if (save_wav_) WriteWavHeader();
    fclose(save_file_);
  }
  LOG(LS_INFO) << "TLRecognizer " << id_ << " deleted";
}

void TLRecognizer::SetCallback(RecognizerCallback callback, void* user_data) {
  // These are read on the work thread without a lock, so the callback should be set before
  // Recognize or Start.
  callback_ = callback;
  user_data_ = user_data;
}

bool TLRecognizer::Recognize(const char* path) {
  if (!path) return false;
  // Looks for ".wav" anywhere in the path, not just at its end; SendFile repeats the same test, so
  // both agree on which files are WAV.
  if (strstr(path, ".wav")) {
    std::vector<int16_t> samples;
    int rate = 0, channels = 0;
    ReadWavSamples(path, &samples, &rate, &channels);
    if (channels != 1 || rate != 16000) {
      LOG(LS_ERROR) << "wavfile " << path << " error, support 1x16000 real is " << channels << "x" << rate;
      return false;
    }
  }
  LOG(LS_INFO) << "TLRecognizer::Recognize" << ": " << path;
  // A non-empty path is what marks file mode for OnState.
  file_path_ = path;
  return Connect();
}

bool TLRecognizer::Start(const char* save_path) {
  if (recording_) {
    LOG(LS_WARNING) << "TLRecognizer::Start" << ": " << "already record, please call Stop first";
    return false;
  }
  std::string save = save_path ? save_path : "";
  LOG(LS_INFO) << "TLRecognizer::Start" << ": " << save;
  if (!save.empty()) {
    // Checked before fopen, because mode "wb" empties an existing file at once.
    if (!CheckRecordTarget(save.c_str(), kRecognizerCopyTarget)) return false;
    const size_t dot = save.rfind('.');
    // Compares the text from the last dot on and ignores case, so "take.1.MP3" counts as MP3.
    const bool mp3 = dot != std::string::npos && strcasecmp(save.c_str() + dot, ".mp3") == 0;
    FILE* file = fopen(save.c_str(), "wb");
    if (!file) {
      LOG(LS_ERROR) << "TLRecognizer::Start: unable to open " << save;
      return false;
    }
    if (mp3) {
      // The copy holds the MP3 the service is sent, encoded once for both.
      mp3_file_ = file;
    } else {
      save_file_ = file;
      save_wav_ = save.find(".wav") != std::string::npos;
      // Reserves the first 44 bytes, so the audio that follows starts at its proper offset.
      if (save_wav_) WriteWavHeader();
    }
  }
  int channels, rate;
  {
    std::lock_guard<std::mutex> l(settings_lock);
    channels = Settings().channels;
    rate = Settings().rate;
  }
  recording_ = true;
  webrtc::CodecInst codec{};
  codec.pltype = 100;
  // The struct starts zeroed and the last byte is left alone, so the name stays NUL-terminated.
  std::strncpy(codec.plname, "L16", sizeof(codec.plname) - 1);
  codec.plfreq = rate;
  // A fiftieth of a second: 320 samples at 16000 Hz. The bit rate below is then 16000 * 16 * 1 =
  // 256000 for mono.
  codec.pacsize = rate / 50;
  codec.channels = static_cast<size_t>(channels);
  codec.rate = rate * 16 * channels;
  // Write may be called on the audio thread from here on, so the files for the copy are opened
  // beforehand.
  if (!JanusDevice::GetInstance()->StartRecordingMicrophone(this, &codec)) {
    LOG(LS_ERROR) << "TLRecognizer::Start: the microphone cannot be recorded";
    recording_ = false;
    return false;
  }
  // Tells the destructor that there is a recording to stop; it stays false when the microphone
  // could not be started.
  microphone_ = true;
  // Audio recorded before the service answers is not sent.
  return Connect();
}

void TLRecognizer::WriteWavHeader() {
  int channels, rate;
  {
    std::lock_guard<std::mutex> l(settings_lock);
    channels = Settings().channels;
    rate = Settings().rate;
  }
  auto u32 = [](unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  // WAV numbers are little-endian. The bytes after "fmt " give a 16-byte format block and format
  // 1, plain PCM.
  unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  h[22] = static_cast<unsigned char>(channels);
  u32(h + 24, static_cast<uint32_t>(rate));
  u32(h + 28, static_cast<uint32_t>(rate * channels * 2));
  h[32] = static_cast<unsigned char>(channels * 2);
  h[34] = 16;
  std::memcpy(h + 36, "data", 4);
  // The RIFF size leaves out its own tag and size field, so it is 44 - 8 = 36 plus the audio. One
  // second of 16 kHz mono is 32000 bytes, giving 32036 here and 32000 in the data size.
  u32(h + 4, 36 + saved_bytes_);
  u32(h + 40, saved_bytes_);
  fseek(save_file_, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, save_file_);
  // Goes back to the end, so the next write adds audio instead of overwriting what follows the
  // header.
  fseek(save_file_, 0, SEEK_END);
}

bool TLRecognizer::Connect() {
  if (!thread_) return false;
  {
    std::lock_guard<std::mutex> l(socket_lock_);
    // Only one connection at a time: OnState has to clear socket_ after a close before a reconnect
    // can succeed.
    if (socket_) return false;
  }
  std::string url = Url();
  thread_->Invoke<void>([this, url] {
    rtc::scoped_refptr<rtc::WebSocketClient> socket(new rtc::WebSocketClient(thread_));
    socket->SignalState.connect(this, &TLRecognizer::OnState);
    socket->SignalData.connect(this, &TLRecognizer::OnData);
    {
      std::lock_guard<std::mutex> l(socket_lock_);
      socket_ = socket;
    }
    // Called after the lock is released: a state signal raised inside Open would lead to SendText,
    // which takes the same lock.
    socket->Open(url.c_str());
  });
  return true;
}

bool TLRecognizer::SendBinary(const void* data, int length) {
  // Held during the send as well, so the work thread cannot replace or drop the socket in the
  // middle of the call.
  std::lock_guard<std::mutex> l(socket_lock_);
  return socket_ && socket_->SendBinary(data, length);
}

bool TLRecognizer::SendText(const std::string& text) {
  std::lock_guard<std::mutex> l(socket_lock_);
  return socket_ && socket_->SendText(text);
}

void TLRecognizer::OnState(rtc::WebSocketClient* client, int state, int code) {
  if (state == rtc::WebSocketClient::kOpen) {
    if (!file_path_.empty()) {
      SendFile();
      return;
    }
    // Kind 1 marks connection events, while OnData passes results as kind 0.
    if (callback_) callback_(1, "connected", user_data_);
    Json::Value start;
    start["interval"] = interval_;
    start["message_type"] = 0;
    start["start_offset"] = start_offset_;
    start["window_length"] = window_length_;
    SendText(FastJson(start));
  } else if (state == rtc::WebSocketClient::kClosed) {
    if (!recording_) {
      // File mode ends with the service's close; deleted once this signal has returned.
      thread_->Post(this, MSG_DELETE);
      return;
    }
    if (callback_) callback_(1, ("disconnected " + std::to_string(code)).c_str(), user_data_);
    {
      std::lock_guard<std::mutex> l(socket_lock_);
      // Compared with the sender, so a late close from an earlier client does not drop a newer
      // connection.
      if (socket_.get() == client) socket_ = nullptr;
    }
    // Each close while recording schedules one more attempt, until the object is deleted and the
    // message cleared.
    thread_->PostDelayed(1000, this, MSG_RECONNECT);
  }
}

void TLRecognizer::SendFile() {
  Json::Value start;
  start["interval"] = -1;
  start["message_type"] = 0;
  start["start_offset"] = start_offset_;
  start["window_length"] = -1;
  // The start message goes first, then the audio, then the end message, which is sent even when
  // the file could not be read.
  SendText(FastJson(start));
  if (file_path_.find(".wav") != std::string::npos) {
    std::vector<int16_t> samples;
    int rate = 0, channels = 0;
    // Blocks go through Write and leave as MP3: 2000 samples make blocks of 800, 800 and 400, or
    // 1600, 1600 and 800 bytes.
    if (ReadWavSamples(file_path_, &samples, &rate, &channels))
      for (size_t at = 0; at < samples.size(); at += kWavBlockSamples)
        Write(samples.data() + at, std::min<size_t>(kWavBlockSamples, samples.size() - at) * 2);
  } else if (file_path_.find("mp3") != std::string::npos) {
    FILE* f = fopen(file_path_.c_str(), "rb");
    struct stat st;
    // Tests the opened file itself rather than the path, so a pipe or device, which might not end,
    // is not read.
    if (f && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
      char block[kMp3Block];
      size_t n;
      while ((n = fread(block, 1, sizeof block, f)) > 0)
        if (!SendBinary(block, static_cast<int>(n))) break;
    }
    if (f) fclose(f);
  }
  Json::Value end;
  end["message_type"] = 2;
  SendText(FastJson(end));
}

bool TLRecognizer::Write(const void* buf, size_t len) {
  if (!buf) return true;
  // Both tests are needed, since 22 samples of ordinary audio are 44 bytes too.
  if (len == 44 && memcmp(buf, "RIFF", 4) == 0) return true;  // the voice engine's WAV header
  // Created with the first audio and kept until destruction, so one encoder spans all reconnects
  // of a live session.
  if (!lame_) {
    int channels, rate;
    {
      std::lock_guard<std::mutex> l(settings_lock);
      channels = Settings().channels;
      rate = Settings().rate;
    }
    lame_ = lame_init();
    if (!lame_) return true;
    lame_set_num_channels(lame_, channels);
    lame_set_in_samplerate(lame_, rate);
    lame_set_out_samplerate(lame_, rate);
    lame_set_quality(lame_, 5);
    if (lame_init_params(lame_) < 0) {
      LOG(LS_ERROR) << "ERROR while setting internal parameters";
      lame_close(lame_);
      // Cleared so that the next call tries again instead of using a closed encoder.
      lame_ = nullptr;
      return true;
    }
  }
  const auto* pcm = static_cast<const short*>(buf);
  size_t samples = len / 2;
  // Keeps the total within 2147483647 bytes, so the sizes in the WAV header fit 32 bits. With
  // 1600-byte writes, the copy stops growing once it is past 2147482047, while encoding and
  // sending go on.
  if (save_file_ && saved_bytes_ <= 0x7fffffffu - len && fwrite(buf, 1, len, save_file_) == len)
    saved_bytes_ += static_cast<uint32_t>(len);
  unsigned char mp3[8192];
  for (size_t at = 0; at < samples; at += kEncodeChunk) {
    int n = static_cast<int>(std::min<size_t>(kEncodeChunk, samples - at));
    int out = lame_encode_buffer(lame_, pcm + at, nullptr, n, mp3, sizeof mp3);
    // LAME returns 0 while it is still collecting a frame and a negative number on an error;
    // either way this chunk has nothing to send.
    if (out <= 0) continue;
    // Written whether or not there is a socket, so the copy also holds what was recorded while
    // disconnected.
    if (mp3_file_) fwrite(mp3, 1, static_cast<size_t>(out), mp3_file_);
    SendBinary(mp3, out);
  }
  return true;
}

bool ParseRecognizerReply(const char* data, size_t length, std::string* result) {
  if (length == 0 || length > kMaxReply) return false;
  Json::Value reply;
  if (!rtc::ParseJson(data, length, &reply, nullptr, "recogniser reply") || !reply.isObject()) {
    LOG(LS_WARNING) << "TLRecognizer: a reply that is not a JSON object is ignored";
    return false;
  }
  // A message with no result is ordinary, so it is passed over without a log line, and *result
  // stays untouched.
  if (!reply.isMember("result") || reply["result"].isNull()) return false;
  *result = FastJson(reply["result"]);
  return true;
}

void TLRecognizer::OnData(rtc::WebSocketClient*, char* data, int length, bool binary) {
  // Each text message is taken as a complete reply; nothing is collected across calls.
  if (binary || length <= 0) return;
  std::string text;
  if (!ParseRecognizerReply(data, static_cast<size_t>(length), &text)) return;
  LOG(LS_INFO) << "got result " << text;
  if (callback_) callback_(0, text.c_str(), user_data_);
}

void TLRecognizer::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_DELETE) {
    delete this;
  } else if (msg->message_id == MSG_RECONNECT) {
    // Does nothing if a socket is already present.
    Connect();
  }
}

}  // namespace tovel_rtc
