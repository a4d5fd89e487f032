/*
 * Has one WAV file scored against a reference text and reports a single outcome. AlignLine creates
 * the object; Start checks the audio, builds the hashed first message and opens the socket on the
 * work thread. Once the socket is open, OnState calls SendStep for the message, the audio and the
 * end marker, and OnData then collects bytes until ParseLlsReply finds a whole reply. The reply,
 * an early close, a sending problem and the timeout all meet in NotifyResult, where reported_ lets
 * the first one win and the deletion is posted. SetWorkThread has to run before AlignLine.
 */
#include "tovel_rtc/speech/LlsRecognizer.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "tovel_rtc/janus/websocketclient.h"
#include "tovel_rtc/speech/speech_wav.h"
#include "tovel_rtc/speech/voice_encode.h"
#include "webrtc/base/json.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {
namespace {

// At the 16000 Hz that Start insists on, 320 samples are 20 ms of sound.
constexpr int kBlockSamples = 320;
constexpr size_t kMaxReply = 1u << 20;

std::mutex settings_lock;
// Allocated once and not freed, so it stays usable while other statics are destroyed at exit.
// Callers hold settings_lock.
LlsRecognizer::Settings& ClassSettings() {
  static auto* settings = new LlsRecognizer::Settings;
  return *settings;
}
std::atomic<rtc::Thread*> work_thread{nullptr};

std::string Base64Encode(const std::string& bytes) {
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating NUL: 5 bytes need 4 * 2 + 1 = 9. The resize below cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Lenient: characters outside the alphabet are skipped, padding is optional.
std::string Base64Decode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62
            : c == '/' ? 63
                       : -1;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    // Zero padding keeps a byte such as 10 as "0a", so an MD5 digest comes out as 32 characters.
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

bool LlsRecognizer::Init(const char* app_id, const char* key, const char* url, int timeout_ms, int speex_level,
                         int audience) {
  // Raises a short positive timeout, so 3000 becomes 5000. Zero and negative values pass unchanged
  // and make Start arm no timer.
  if (timeout_ms > 0 && timeout_ms < 5000) timeout_ms = 5000;
  std::lock_guard<std::mutex> guard(settings_lock);
  Settings& s = ClassSettings();
  if (app_id) s.app_id = app_id;
  if (key) s.key = key;
  if (url) s.url = url;
  s.timeout_ms = timeout_ms;
  s.speex_level = speex_level;
  s.audience = audience;
  LOG(LS_INFO) << "Init " << s.app_id << ", url " << s.url << ", timeout " << s.timeout_ms << ", speex level "
               << s.speex_level << ", audience=" << s.audience;
  return true;
}

LlsRecognizer::Settings LlsRecognizer::GetSettings() {
  // The returned copy is made before the guard is released, so it cannot mix values from two Init
  // calls.
  std::lock_guard<std::mutex> guard(settings_lock);
  return ClassSettings();
}

void LlsRecognizer::SetWorkThread(rtc::Thread* thread) { work_thread = thread; }

bool LlsRecognizer::AlignLine(const char* ref_text, const char* wav_path, RecognizerCallback callback,
                              void* user_data) {
  // Read once, so the check and the use below see the same thread even if SetWorkThread runs
  // meanwhile.
  rtc::Thread* thread = work_thread;
  if (!thread || !wav_path) {
    LOG(LS_ERROR) << "LlsRecognizer::AlignLine: " << (thread ? "no audio path" : "no worker thread");
    return false;
  }
  auto* recognizer = new LlsRecognizer(thread, callback, user_data);
  if (!recognizer->Start(ref_text ? ref_text : "", wav_path)) {
    delete recognizer;
    return false;
  }
  return true;
}

// Takes its own copy of the settings, so a later Init does not change an assessment already under
// way.
LlsRecognizer::LlsRecognizer(rtc::Thread* thread, RecognizerCallback callback, void* user_data)
    : thread_(thread), callback_(callback), user_data_(user_data), settings_(GetSettings()) {}

LlsRecognizer::~LlsRecognizer() {
  // Pending timer and delete messages go first, as they would otherwise reach a freed object.
  thread_->Clear(this);
  if (socket_) {
    rtc::scoped_refptr<rtc::WebSocketClient> socket = socket_;
    socket_ = nullptr;
    // Disconnected before Close, so that closing cannot call back into an object being destroyed.
    socket->SignalState.disconnect(this);
    socket->SignalData.disconnect(this);
    thread_->Invoke<void>([socket] { socket->Close(); });
  }
}

bool LlsRecognizer::Start(const std::string& ref_text, const std::string& wav_path) {
  std::vector<int16_t> samples;
  int rate = 0, channels = 0;
  // The samples serve only for this check. SendStep reads the file again from wav_path_, so the
  // file has to stay in place until the socket is open.
  bool read = ReadWavSamples(wav_path, &samples, &rate, &channels);
  if (!read || rate != 16000 || samples.empty()) {
    LOG(LS_ERROR) << "audio file " << wav_path << " error: " << rate << "x" << channels << "x" << samples.size();
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string salt = std::to_string(static_cast<long long>(time(nullptr))) + ":";
  for (int i = 0; i < 8; ++i) salt += kHex[random() % 16];
  Json::Value meta;
  meta["appID"] = settings_.app_id;
  meta["item"]["quality"] = settings_.speex_level;
  meta["item"]["reftext"] = ref_text;
  meta["item"]["targetAudience"] = settings_.audience;
  meta["item"]["type"] = "readaloud";
  meta["salt"] = salt;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string meta_json = Json::writeString(builder, meta);
  // The hash covers the exact JSON text that is sent, so that text is written once and used for
  // both. The key enters the hash but not the message, while the salt is in both.
  std::string hash = Md5Hex(settings_.app_id + "+" + meta_json + "+" + salt + "+" + settings_.key);
  LOG(LS_INFO) << "got meta " << meta_json << ";hash=" << hash;
  first_message_ = Base64Encode(meta_json) + ";hash=" + hash;
  wav_path_ = wav_path;
  // Armed before the socket is opened, so the time spent connecting counts too.
  if (settings_.timeout_ms > 0) thread_->PostDelayed(settings_.timeout_ms, this, MSG_TIMEOUT);
  result_text_.clear();
  result_kind_ = 0;
  received_.clear();
  if (socket_) return false;
  // Connects the signals before Open, so no state change is missed. Once this returns, a close or
  // the timeout may already have led to deletion on the work thread, which is why Start and
  // AlignLine touch no member afterwards.
  thread_->Invoke<void>([this] {
    socket_ = new rtc::WebSocketClient(thread_);
    socket_->SignalState.connect(this, &LlsRecognizer::OnState);
    socket_->SignalData.connect(this, &LlsRecognizer::OnData);
    socket_->Open(settings_.url.c_str());
  });
  return true;
}

void LlsRecognizer::NotifyResult(int kind, const std::string& text) {
  if (reported_) return;
  // Set before the callback, so an event raised while it runs cannot report a second time.
  reported_ = true;
  LOG(LS_INFO) << "NotifyResult " << kind << ": " << text;
  result_kind_ = kind;
  result_text_ = text;
  // The text belongs to the caller of NotifyResult; a callback that needs it later must copy it.
  if (callback_) callback_(kind, text.c_str(), user_data_);
  // Deleted once the signal or message that led here has returned.
  thread_->Clear(this, MSG_TIMEOUT);
  thread_->Post(this, MSG_DELETE);
}

void LlsRecognizer::OnState(rtc::WebSocketClient*, int state, int code) {
  if (state == rtc::WebSocketClient::kOpen)
    SendStep();
  else if (state == rtc::WebSocketClient::kClosed && !reported_)
    NotifyResult(1, "socket error " + std::to_string(code));
}

void LlsRecognizer::SendStep() {
  if (!socket_ || socket_->state() != rtc::WebSocketClient::kOpen) {
    NotifyResult(1, "without socket");
    return;
  }
  std::vector<int16_t> samples;
  int rate = 0, channels = 0;
  if (!ReadWavSamples(wav_path_, &samples, &rate, &channels) || samples.empty()) {
    socket_->Close();
    NotifyResult(2, "unable to open file " + wav_path_);
    return;
  }
  LOG(LS_INFO) << "send meta " << first_message_;
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(first_message_.size());
  // Writes the length big-endian, highest byte first: 300 becomes 0, 0, 1, 44.
  for (int k = 0; k < 4; ++k) frame[k] = static_cast<char>(n >> (24 - 8 * k));
  frame += first_message_;
  socket_->SendBinary(frame.data(), static_cast<int>(frame.size()));
  if (settings_.speex_level < 0) {
    LOG(LS_INFO) << "send " << samples.size() << " samples";
    // All samples go out as one message, two bytes each in memory order.
    socket_->SendBinary(samples.data(), static_cast<int>(samples.size() * 2));
  } else {
    VoiceEncoder* encoder = voice_encode_init(settings_.speex_level);
    if (!encoder) {
      NotifyResult(5, "voice_encode_init error");
      return;
    }
    const int frame_size = voice_encode_frame_size(encoder);
    size_t total = 0;
    uint8_t out[640];
    for (size_t at = 0; at < samples.size(); at += kBlockSamples) {
      // The last block may be shorter: 1000 samples give blocks of 320, 320, 320 and 40.
      int count = static_cast<int>(std::min<size_t>(kBlockSamples, samples.size() - at));
      int bytes = voice_encode(encoder, frame_size, samples.data() + at, count, out, sizeof out);
      if (bytes <= 0) continue;
      if (!socket_->SendBinary(out, bytes)) {
        LOG(LS_WARNING) << "skip write for socket error";
        // Leaves only the loop, so the encoder is still released below.
        break;
      }
      total += static_cast<size_t>(bytes);
    }
    LOG(LS_INFO) << "send " << samples.size() << " samples, compact size " << total;
    voice_encode_release(encoder);
  }
  socket_->SendBinary("EOS", 3);
}

LlsReply ParseLlsReply(const std::vector<uint8_t>& received, int* kind, std::string* text) {
  if (received.size() <= 4) return LlsReply::kIncomplete;
  // Only the top byte needs the cast: 128 << 24 does not fit an int, while the lower bytes shifted
  // by 16 or 8 do.
  uint32_t len = static_cast<uint32_t>(received[0]) << 24 | received[1] << 16 | received[2] << 8 | received[3];
  if (len == 0) return LlsReply::kIncomplete;
  *kind = 3;
  *text = "result parse error";
  // Has to come before the size test below, where len + 4 is 32-bit arithmetic: 4294967294 + 4
  // would wrap to 2. The error kind and text are already set, so returning is enough.
  if (len > kMaxReply) {
    LOG(LS_ERROR) << "LlsRecognizer: reply of " << len << " bytes refused";
    return LlsReply::kComplete;
  }
  // Kind and text hold the parse error even here, so a caller must ignore them until the reply is
  // complete.
  if (received.size() < len + 4) return LlsReply::kIncomplete;
  std::string body(received.begin() + 4, received.begin() + 4 + len);
  LOG(LS_INFO) << "wsMessage: " << body;
  Json::Value reply;
  if (!rtc::ParseJson(body, &reply, nullptr, "read-aloud reply") || !reply.isObject() ||
      !reply["status"].isNumeric() || !reply["status"].isConvertibleTo(Json::intValue))
    return LlsReply::kComplete;
  int status = reply["status"].asInt();
  std::string result, msg;
  if (reply["result"].isString()) {
    // The service's result is Base64 text; it is reported only for status 0, and any other status
    // reports "msg" instead.
    result = Base64Decode(reply["result"].asString());
    LOG(LS_INFO) << "result " << result;
  }
  if (reply["msg"].isString()) msg = reply["msg"].asString();
  *kind = status;
  *text = status != 0 ? msg : result;
  return LlsReply::kComplete;
}

void LlsRecognizer::OnData(rtc::WebSocketClient*, char* data, int length, bool) {
  if (reported_ || length <= 0) return;
  // A reply may arrive in pieces, so the bytes are kept and parsed again from the start each time.
  received_.insert(received_.end(), data, data + length);
  int kind = 0;
  std::string text;
  if (ParseLlsReply(received_, &kind, &text) == LlsReply::kComplete) NotifyResult(kind, text);
}

void LlsRecognizer::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_TIMEOUT:
      if (socket_) socket_->Close();
      NotifyResult(4, "request timeout");
      break;
    case MSG_DELETE:
      // The destructor runs here, so nothing after this may use the object.
      delete this;
      break;
    default:
      break;
  }
}

}  // namespace tovel_rtc
