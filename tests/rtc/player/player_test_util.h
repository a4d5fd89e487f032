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

#include "tovel_rtc/player/iplayer.h"
#include "tovel_rtc/player/playing_streams.h"
#include "webrtc/video_frame.h"

namespace playertest {

// MD5 of the three packed I420 planes, as ffmpeg's framemd5 writes it.
inline std::string I420Md5(const webrtc::VideoFrameBuffer& b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  const int w[3] = {b.width(), (b.width() + 1) / 2, (b.width() + 1) / 2};
  const int h[3] = {b.height(), (b.height() + 1) / 2, (b.height() + 1) / 2};
  for (int p = 0; p < 3; ++p)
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
};

class RecordingEvent : public PlayEvent {
 public:
  void OnRenderFrame(webrtc::VideoFrame* frame) override {
    Rendered r{frame->timestamp(), frame->video_frame_buffer() ? I420Md5(*frame->video_frame_buffer()) : ""};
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

// The voice engine's side of the playing streams: one pulling thread per
// stream, 10 ms (320 bytes) at a time, recording what it got.
class TestSpeaker : public tovel_rtc::PlayingStreams {
 public:
  TestSpeaker() { tovel_rtc::SetPlayingStreams(this); }
  ~TestSpeaker() override {
    tovel_rtc::SetPlayingStreams(nullptr);
    std::map<int, Stream*> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left.swap(streams_);
    }
    for (auto& [id, s] : left) Finish(s);
  }

  int StartPlayingStream(webrtc::InStream* in, const webrtc::CodecInst& codec, int) override {
    if (codec.plfreq != 16000 || codec.channels != 1) return -1;
    auto* s = new Stream;
    s->in = in;
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_++;
    streams_[id] = s;
    s->thread = std::thread([this, s] {
      int16_t block[160];
      auto next = std::chrono::steady_clock::now();
      while (!s->stop) {
        s->in->Read(block, sizeof(block));
        {
          std::lock_guard<std::mutex> l(mutex_);
          heard_.insert(heard_.end(), block, block + 160);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    return id;
  }
  int StopPlayingStream(int channel) override {
    Stream* s = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = streams_.find(channel);
      if (it == streams_.end()) return -1;
      s = it->second;
      streams_.erase(it);
    }
    Finish(s);
    return 0;
  }
  int SetPlayingVolume(float v, int channel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streams_.count(channel)) return -1;
    volume_ = v;
    return 0;
  }
  float GetPlayingVolume(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_;
  }

  std::vector<int16_t> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  size_t streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
  }

 private:
  struct Stream {
    webrtc::InStream* in = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  static void Finish(Stream* s) {
    s->stop = true;
    s->thread.join();
    delete s;
  }
  std::mutex mutex_;
  std::map<int, Stream*> streams_;
  int next_ = 0;
  float volume_ = 1.0f;
  std::vector<int16_t> heard_;
};

// The loud part of what was heard: its length in samples and its frequency by zero crossings.
inline void Tone(const std::vector<int16_t>& pcm, size_t* loud, double* hz) {
  size_t first = pcm.size(), last = 0;
  for (size_t i = 0; i < pcm.size(); ++i)
    if (std::abs(pcm[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  *loud = first < last ? last - first : 0;
  int crossings = 0;
  for (size_t i = first + 1; i <= last && i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  *hz = *loud ? crossings / 2.0 / (*loud / 16000.0) : 0;
}

}  // namespace playertest
