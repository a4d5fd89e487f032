// What the player tests listen and play with: a listener that records every
// event, and a speaker that pulls the playing streams every 10 ms as the
// voice engine does and keeps what it heard.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/player/iplayer.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/video_frame.h"

namespace playertest {

// MD5 of the packed I420 planes (all three, or the luma alone), as ffmpeg's framemd5
// writes it.
inline std::string I420Md5(const webrtc::VideoFrameBuffer& b, int planes = 3) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  const int w[3] = {b.width(), (b.width() + 1) / 2, (b.width() + 1) / 2};
  const int h[3] = {b.height(), (b.height() + 1) / 2, (b.height() + 1) / 2};
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < h[p]; ++y)
      EVP_DigestUpdate(ctx, b.data(static_cast<webrtc::PlaneType>(p)) + y * b.stride(static_cast<webrtc::PlaneType>(p)),
                       static_cast<size_t>(w[p]));
  unsigned char md[16];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

struct Rendered {
  uint32_t ts;
  std::string md5;
  int width = 0;
  int height = 0;
  std::string luma_md5;
  webrtc::VideoFrameBuffer::ColorRange range = webrtc::VideoFrameBuffer::ColorRange::kUnspecified;
};

class RecordingEvent : public PlayEvent {
 public:
  void OnRenderFrame(webrtc::VideoFrame* frame) override {
    const auto& buffer = frame->video_frame_buffer();
    Rendered r{frame->timestamp(), buffer ? I420Md5(*buffer) : "", buffer ? buffer->width() : 0,
               buffer ? buffer->height() : 0, buffer ? I420Md5(*buffer, 1) : ""};
    if (buffer) r.range = buffer->color_range();
    Add([&] { frames.push_back(r); });
  }
  void OnSeekDone(unsigned ms, int result) override { Add([&] { seeks.push_back({ms, result}); }); }
  void OnStat(int, int) override { Add([&] { ++stats; }); }
  void OnOpen(const char* url) override { Add([&] { opens.push_back(url); }); }
  void OnClose(int code) override { Add([&] { closes.push_back(code); }); }

  // Waits (up to a generous bound, for a loaded machine) until `done` holds.
  template <typename P>
  bool WaitFor(P done, int seconds = 60) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(); });
  }

  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Rendered> frames;
  std::vector<std::pair<unsigned, int>> seeks;
  std::vector<std::string> opens;
  std::vector<int> closes;
  int stats = 0;

 private:
  template <typename F>
  void Add(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f();
    cond.notify_all();
  }
};

// The device object with its stand-in speaker: the player's playing stream
// goes through the voice engine to the speaker, which keeps what it played.
class DeviceSpeaker {
 public:
  static constexpr const char* kGuid = "{standin-spk-0}";
  DeviceSpeaker() {
    webrtc::standin::ResetDevices();
    webrtc::standin::SetSpeakerRecordingLimit(60);
    ok_ = tovel_rtc::JanusDevice::GetInstance()->InitDevices();
  }
  ~DeviceSpeaker() {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
  }
  DeviceSpeaker(const DeviceSpeaker&) = delete;
  DeviceSpeaker& operator=(const DeviceSpeaker&) = delete;
  bool ok() const { return ok_; }
  std::vector<int16_t> heard() const { return webrtc::standin::SpeakerRecording(kGuid); }
  void Clear() { webrtc::standin::ClearSpeakerRecording(kGuid); }
  // Waits until the speaker has played `quiet_ms` of silence, since the call and after its last
  // loud sample (what the player still held has played out), counted in the speaker's own
  // samples, so a loaded machine only makes it wait longer; at most `limit_ms` of wall time.
  bool WaitPlayedOut(int quiet_ms = 500, int limit_ms = 60000) const {
    const size_t quiet = static_cast<size_t>(webrtc::standin::kSampleRate) * quiet_ms / 1000;
    const size_t from = heard().size();
    for (int waited = 0; waited < limit_ms; waited += 50) {
      std::vector<int16_t> pcm = heard();
      size_t end = pcm.size();
      while (end > 0 && std::abs(pcm[end - 1]) <= 2000) --end;
      if (pcm.size() - end >= quiet && pcm.size() >= from + quiet) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  bool ok_ = false;
};

// The loud part of what the speaker played: its length in samples and its
// frequency by zero crossings.
inline void Tone(const std::vector<int16_t>& pcm, size_t* loud, double* hz) {
  constexpr double kRate = webrtc::standin::kSampleRate;
  size_t first = pcm.size(), last = 0;
  for (size_t i = 0; i < pcm.size(); ++i)
    if (std::abs(pcm[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  *loud = first < last ? last - first : 0;
  int crossings = 0;
  for (size_t i = first + 1; i <= last && i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  *hz = *loud ? crossings / 2.0 / (*loud / kRate) : 0;
}

}  // namespace playertest
