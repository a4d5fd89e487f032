// The streaming recogniser in file mode against a fake service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "cocos/test_dirs.h"
#include "support/fake_speech_service.h"
#include "support/log_tap.h"
#include "support/speech_audio.h"
#include "tovel_rtc/speech/TLRecognizer.h"
#include "webrtc/base/thread.h"

namespace {

using tovel_rtc::TLRecognizer;
using tovel_test::FakeSpeechService;

struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> got;
  static void Callback(int kind, const char* text, void* user) {
    auto* r = static_cast<Results*>(user);
    std::lock_guard<std::mutex> l(r->mu);
    r->got.emplace_back(kind, text ? text : "");
    r->cv.notify_all();
  }
  bool Wait(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
};

class TLRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.Start();
    TLRecognizer::SetWorkThread(&work_);
    ASSERT_TRUE(service_.Start());
    TLRecognizer::Init(service_.url("/predict").c_str(), 1, 16000);
    ASSERT_TRUE(speech_test::Speak("hello world", dir_.path() + "/hello.wav"));
  }
  void TearDown() override {
    service_.Stop();
    work_.Stop();
    TLRecognizer::SetWorkThread(nullptr);
  }
  // Waits for the closing text frame of the file mode.
  bool WaitForEnd() {
    for (int i = 0; i < 2000; ++i) {
      auto f = service_.frames();
      if (!f.empty() && f.back().payload == "{\"message_type\":2}\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  rtc::Thread work_;
  FakeSpeechService service_;
  cocos_test::TempDir dir_;
};

TEST_F(TLRecognizerTest, WavFileGoesAsMp3BetweenStartAndEndTexts) {
  Results results;
  auto* r = new TLRecognizer;
  auto* second = new TLRecognizer;
  EXPECT_EQ(second->id(), r->id() + 1);
  EXPECT_TRUE(TLRecognizer::Remove(second->id()));
  r->SetCallback(&Results::Callback, &results);
  ASSERT_TRUE(r->Recognize((dir_.path() + "/hello.wav").c_str()));
  ASSERT_TRUE(WaitForEnd());
  auto frames = service_.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().opcode, 1);
  EXPECT_EQ(frames.front().payload, "{\"interval\":-1,\"message_type\":0,\"start_offset\":1,\"window_length\":-1}\n");
  std::string mp3;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, 2);
    mp3 += frames[i].payload;
  }
  std::string path = dir_.path() + "/sent.mp3";
  std::ofstream(path, std::ios::binary) << mp3;
  EXPECT_EQ(std::system(("ffprobe -v error -f mp3 -show_streams '" + path + "' | grep -q codec_name=mp3").c_str()), 0);

  // A result is handed on compact; replies without one are ignored.
  service_.Send(1, "{\"message_type\":1,\"result\":null}");
  service_.Send(1, "not json");
  service_.Send(1, "{\"message_type\":1,\"result\":{\"text\":\"hello world\"}}");
  ASSERT_TRUE(results.Wait(1));
  EXPECT_EQ(results.got[0], (std::pair<int, std::string>(0, "{\"text\":\"hello world\"}\n")));

  // The service's close ends the recogniser; it is gone from the registry.
  int id = r->id();
  tovel_test::LogTap log;
  service_.CloseConnection();
  for (int i = 0; i < 2000 && !log.Has("set_state 2->0"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.Has("set_state 2->0"));
  // A message posted now runs after the deletion the close queued.
  struct Marker : rtc::MessageHandler {
    std::promise<void> ran;
    void OnMessage(rtc::Message*) override { ran.set_value(); }
  } marker;
  work_.Post(&marker);
  ASSERT_EQ(marker.ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(TLRecognizer::Remove(id));
  EXPECT_EQ(results.got.size(), 1u);
}

TEST_F(TLRecognizerTest, Mp3GoesAsItIsAndWrongWavsAreRefused) {
  std::string mp3(1000, '\0');
  for (size_t i = 0; i < mp3.size(); ++i) mp3[i] = static_cast<char>(i * 7);
  std::ofstream(dir_.path() + "/clip.mp3", std::ios::binary) << mp3;
  auto* r = new TLRecognizer;
  ASSERT_TRUE(r->Recognize((dir_.path() + "/clip.mp3").c_str()));
  ASSERT_TRUE(WaitForEnd());
  auto frames = service_.frames();
  ASSERT_EQ(frames.size(), 2u + 7u);  // 1000 bytes in blocks of 160
  std::string sent;
  for (size_t i = 1; i + 1 < frames.size(); ++i) sent += frames[i].payload;
  EXPECT_EQ(sent, mp3);
  EXPECT_EQ(frames[1].payload.size(), 160u);
  EXPECT_TRUE(TLRecognizer::Remove(r->id()));

  ASSERT_EQ(std::system(("sox " + dir_.path() + "/hello.wav -c 2 " + dir_.path() + "/stereo.wav").c_str()), 0);
  auto* refused = new TLRecognizer;
  EXPECT_FALSE(refused->Recognize((dir_.path() + "/stereo.wav").c_str()));
  EXPECT_FALSE(refused->Recognize((dir_.path() + "/missing.wav").c_str()));
  EXPECT_FALSE(refused->Start(nullptr));
  const int id = refused->id();
  EXPECT_TRUE(TLRecognizer::Remove(id));
  EXPECT_FALSE(TLRecognizer::Remove(id));
}

}  // namespace
