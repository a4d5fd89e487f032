// The streaming speech recogniser: a file (WAV as MP3 frames, or an MP3 as it is) or the
// microphone goes to the recognition service over WebSocket, and every result comes back
// through the callback. Recognisers are addressed by id through a process-wide registry.
#pragma once

#include <lame/lame.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "tovel_rtc/speech/recognizer_callback.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/common_types.h"

namespace rtc {
class Thread;
class WebSocketClient;
}  // namespace rtc

namespace tovel_rtc {

// A text message of the service: true with the "result" member written out as compact JSON when
// it carries one; false (logged when it is no JSON object) otherwise.
bool ParseRecognizerReply(const char* data, size_t length, std::string* result);

class TLRecognizer : public webrtc::OutStream,
                     public sigslot::has_slots<sigslot::single_threaded>,
                     public rtc::MessageHandler {
 public:
  // Class-wide settings for later connections; a null url keeps the current one.
  static void Init(const char* url, int channels, int sample_rate);
  static std::string Url();
  // The worker thread (TLWork) the sockets, the reconnect timer and the callbacks run on.
  static void SetWorkThread(rtc::Thread* thread);
  // Deletes the recogniser of id (which stops it); false for an id not registered.
  static bool Remove(int id);

  // Registered under the next id (the first of a run is 1).
  TLRecognizer();
  ~TLRecognizer() override;

  int id() const { return id_; }
  void SetCallback(RecognizerCallback callback, void* user_data);

  // File mode: a ".wav" path must be a 16 kHz mono WAV; connects and sends the file.
  bool Recognize(const char* path);
  // Live mode: records the microphone through the device object and streams it; after the
  // service closes, connects again a second later. A save path containing ".wav" keeps a
  // WAV copy of the recorded audio, another non-empty one a raw copy (recording folders
  // only). False when the microphone cannot be recorded.
  bool Start(const char* save_path);

  // Voice-engine PCM (and the file mode's WAV blocks): encoded to MP3 and sent.
  bool Write(const void* buf, size_t len) override;

  void OnMessage(rtc::Message* msg) override;

 private:
  enum { MSG_RECONNECT = 1, MSG_DELETE = 2 };
  bool Connect();
  void OnState(rtc::WebSocketClient* client, int state, int code);
  void OnData(rtc::WebSocketClient* client, char* data, int length, bool binary);
  void SendFile();
  bool SendBinary(const void* data, int length);
  bool SendText(const std::string& text);
  void WriteWavHeader();  // of the save copy, with the sizes written so far

  int id_;
  rtc::Thread* thread_;
  std::mutex socket_lock_;  // socket_: replaced on TLWork, read by the audio thread
  rtc::scoped_refptr<rtc::WebSocketClient> socket_;
  lame_global_flags* lame_ = nullptr;
  std::string file_path_;
  std::atomic<bool> recording_{false};
  bool microphone_ = false;  // the device object records the microphone into this
  RecognizerCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  FILE* mp3_file_ = nullptr;
  FILE* save_file_ = nullptr;  // the live mode's copy of the recorded audio
  bool save_wav_ = false;
  uint32_t saved_bytes_ = 0;
  int interval_ = 1;
  int start_offset_ = 1;
  int window_length_ = 30;
};

}  // namespace tovel_rtc
