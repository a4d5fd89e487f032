// One read-aloud assessment by the cloud service: the reference text and a 16 kHz WAV file go
// over a WebSocket connection (Speex records, or PCM for a negative level), the verdict comes
// back through the callback exactly once, and the object then deletes itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovel_rtc/speech/recognizer_callback.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/sigslot.h"

namespace rtc {
class Thread;
class WebSocketClient;
}  // namespace rtc

namespace tovel_rtc {

class LlsRecognizer : public sigslot::has_slots<sigslot::single_threaded>, public rtc::MessageHandler {
 public:
  struct Settings {
    std::string url;  // the deployment's service address
    std::string app_id = "lingozosdk_38vox";
    std::string key;
    int timeout_ms = 16000;
    int speex_level = 8;
    int audience = 0;
  };

  // Class-wide settings for later assessments (the key is never logged); true.
  static bool Init(const char* app_id, const char* key, const char* url, int timeout_ms, int speex_level,
                   int audience);
  static Settings GetSettings();
  // The worker thread (TLWork) the sockets, timers and callbacks run on.
  static void SetWorkThread(rtc::Thread* thread);

  // Starts an assessment; false (and no callback ever) when it cannot start.
  static bool AlignLine(const char* ref_text, const char* wav_path, RecognizerCallback callback, void* user_data);

  void OnMessage(rtc::Message* msg) override;

 private:
  enum { MSG_TIMEOUT = 1, MSG_DELETE = 2 };
  LlsRecognizer(rtc::Thread* thread, RecognizerCallback callback, void* user_data);
  ~LlsRecognizer() override;

  bool Start(const std::string& ref_text, const std::string& wav_path);
  void NotifyResult(int kind, const std::string& text);
  void OnState(rtc::WebSocketClient* client, int state, int code);
  void OnData(rtc::WebSocketClient* client, char* data, int length, bool binary);
  void SendStep();

  rtc::Thread* thread_;
  RecognizerCallback callback_;
  void* user_data_;
  Settings settings_;
  bool reported_ = false;
  std::string result_text_;
  int result_kind_ = 0;
  std::vector<uint8_t> received_;
  rtc::scoped_refptr<rtc::WebSocketClient> socket_;
  std::string wav_path_;
  std::string first_message_;
};

// Reads a reply of the service from the bytes received so far: a 4-byte big-endian length
// and that much JSON. Complete gives the report's kind and text (kind 3 for a reply that is
// not JSON, has no numeric "status" or announces more than 1 MiB).
enum class LlsReply { kIncomplete, kComplete };
LlsReply ParseLlsReply(const std::vector<uint8_t>& received, int* kind, std::string* text);

}  // namespace tovel_rtc
