// The writer that publishes a capture over RTMP. Frames are copied into a
// send list and sent by a send thread of its own, so the encoder never waits
// for the network; a growing list drops frames by a fixed policy.
#ifndef TOVEL_RTC_CAPTURE_SRS_RTMP_H_
#define TOVEL_RTC_CAPTURE_SRS_RTMP_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "clipsave/ClipSaveApi.h"

namespace tovel_rtc {

struct Context;

// The listener of an RTMP writer. OnOpen, OnSendStat and OnClose run on the
// send thread; OnDropPacket on the thread that queued the frame.
class RtmpEvent {
 public:
  virtual void OnOpen(const char* url) = 0;
  virtual void OnNotify() = 0;  // raised by no writer
  virtual void OnDropPacket(int count) { (void)count; }
  virtual void OnSendStat(int queuedMs, int bytesPerSecond) {
    (void)queuedMs;
    (void)bytesPerSecond;
  }
  virtual void OnClose(int code) = 0;

 protected:
  ~RtmpEvent() = default;
};

struct SendItem {
  int32_t timestamp;  // video: decoding time; audio: time (ms)
  int32_t pts;        // video: presentation time; audio: 0
  int32_t kind;       // 0 video, 1 audio
  uint8_t* data;      // a private copy (new[])
  int32_t size;
};

class SrsRtmp : public IAvWriter {
 public:
  // More queued items than this start dropping.
  static constexpr size_t kDropThreshold = 100;

  explicit SrsRtmp(RtmpEvent* event);
  ~SrsRtmp() override;
  SrsRtmp(const SrsRtmp&) = delete;
  SrsRtmp& operator=(const SrsRtmp&) = delete;

  bool Open(const char* url) override;
  bool Close() override;
  int WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int cts) override;
  int WriteAudio(uint8_t* data, int len, unsigned ts) override;

  // Starts a send thread that connects and publishes; does not wait for it.
  // The previous send thread is waited for first (it has ended or is ending:
  // its connection failed or Close stopped it).
  bool Publish(const char* url);
  int ClearSendList();
  size_t queued();
  const std::string& url() const { return url_; }

 private:
  void SendLoop(std::string url);
  int Connect(const std::string& url);
  int SendItemOver(const SendItem& item);
  void DestroyConnection();
  bool WaitForStop(int ms);
  static void Free(SendItem* item);

  Context* connection_ = nullptr;  // under connection_mutex_
  RtmpEvent* event_;
  std::mutex connection_mutex_;
  std::mutex list_mutex_;
  std::string url_;
  std::thread send_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;               // under stop_mutex_
  std::list<SendItem*> send_list_;  // under list_mutex_
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_SRS_RTMP_H_
