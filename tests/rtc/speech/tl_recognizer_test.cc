// The streaming recogniser against a fake service on loopback: file mode, and live mode over the
// stand-in microphone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "cocos/test_dirs.h"
#include "support/fake_speech_service.h"
#include "support/log_tap.h"
#include "support/speech_audio.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/speech/TLRecognizer.h"
#include "webrtc/media/devices/standin_devices.h"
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

  // A result is handed on compact; replies without one are ignored, and so is one nested
  // deeper than any reply is read.
  service_.Send(1, "{\"message_type\":1,\"result\":null}");
  service_.Send(1, "not json");
  service_.Send(1, "{\"message_type\":1,\"result\":" + std::string(1100, '[') + std::string(1100, ']') + "}");
  service_.Send(1, "{\"message_type\":1,\"result\":{\"text\":\"hello world\"}}");
  ASSERT_TRUE(results.Wait(1));
  EXPECT_EQ(results.got[0], (std::pair<int, std::string>(0, "{\"text\":\"hello world\"}\n")));

  // The service's close ends the recogniser; it is gone from the registry.
  int id = r->id();
  tovel_test::LogTap log;
  service_.CloseConnection();
  for (int i = 0; i < 2000 && !log.Has("set_state 2->0"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.Has("set_state 2->0"));
  // It deletes itself once the close's signal has returned.
  const std::string deleted = "TLRecognizer " + std::to_string(id) + " deleted";
  for (int i = 0; i < 2000 && !log.Has(deleted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.Has(deleted));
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
  EXPECT_FALSE(refused->Start("/etc/copy.wav"));  // a copy outside the recording folders
  const int id = refused->id();
  EXPECT_TRUE(TLRecognizer::Remove(id));
  EXPECT_FALSE(TLRecognizer::Remove(id));
}

// Live mode over the stand-in microphone, which plays a sentence spoken by espeak-ng: the
// service gets the start text and MP3 that PocketSphinx hears the sentence in; after the
// service closes, the recogniser connects again and starts over; the WAV copy is kept.
class TLRecognizerLiveTest : public TLRecognizerTest {
 protected:
  void SetUp() override {
    TLRecognizerTest::SetUp();
    ASSERT_TRUE(speech_test::Speak(kSentence, dir_.path() + "/spoken.wav"));
    ASSERT_EQ(std::system(("sox '" + dir_.path() + "/spoken.wav' -r 48000 '" + dir_.path() + "/mic.wav' pad 0 1").c_str()), 0);
    tovel_rtc::SetRecordFolders({dir_.path()});
    webrtc::standin::ResetDevices();
    auto mics = webrtc::standin::Microphones();
    for (auto& m : mics) m.wav_path = dir_.path() + "/mic.wav";
    webrtc::standin::SetMicrophones(mics);
    device_ = tovel_rtc::JanusDevice::GetInstance();
    ASSERT_TRUE(device_->InitDevices());
  }
  void TearDown() override {
    device_->Shutdown();
    webrtc::standin::ResetDevices();
    tovel_rtc::SetRecordFolders({});
    TLRecognizerTest::TearDown();
  }
  static constexpr const char* kSentence = "hello world this is a test";
  tovel_rtc::JanusDevice* device_ = nullptr;
};

TEST_F(TLRecognizerLiveTest, MicrophoneGoesAsMp3AndTheRecogniserReconnects) {
  Results results;
  auto* r = new TLRecognizer;
  r->SetCallback(&Results::Callback, &results);
  ASSERT_TRUE(r->Start((dir_.path() + "/copy.wav").c_str()));
  EXPECT_FALSE(r->Start(nullptr));  // already recording
  auto mp3_of = [&](int connection) {
    std::string mp3;
    for (const auto& f : service_.frames())
      if (f.connection == connection && f.opcode == 2) mp3 += f.payload;
    return mp3;
  };
  ASSERT_TRUE(service_.WaitForConnections(1, 20000));
  // Enough for one whole pass of the sentence and its second of silence (about 3.5 s),
  // wherever the microphone's loop began: 9 s of recorded audio in the copy.
  auto copied = [&] {
    struct stat st;
    return stat((dir_.path() + "/copy.wav").c_str(), &st) == 0 ? st.st_size : 0;
  };
  for (int i = 0; i < 6000 && copied() < 44 + 32000 * 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(copied(), 44 + 32000 * 9);
  auto frames = service_.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().payload, "{\"interval\":1,\"message_type\":0,\"start_offset\":1,\"window_length\":30}\n");
  ASSERT_TRUE(results.Wait(1));
  {
    std::lock_guard<std::mutex> l(results.mu);
    EXPECT_EQ(results.got[0], (std::pair<int, std::string>(1, "connected")));
  }

  // What the service got is speech PocketSphinx recognises, with a grammar of the sentence.
  std::string mp3 = dir_.path() + "/sent.mp3", wav = dir_.path() + "/sent.wav", gram = dir_.path() + "/s.gram";
  std::ofstream(mp3, std::ios::binary) << mp3_of(1);
  std::ofstream(gram) << "#JSGF V1.0;\ngrammar s;\npublic <s> = ( " << kSentence << " )+ ;\n";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f mp3 -i '" + mp3 + "' -ar 16000 -ac 1 '" + wav + "'").c_str()), 0);
  std::string heard;
  {
    std::string cmd = "pocketsphinx_continuous -infile '" + wav + "' -hmm " + speech_test::kHmm + " -dict " +
                      speech_test::kDictionary + " -jsgf '" + gram + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, p)) heard += line;
    pclose(p);
  }
  EXPECT_NE(heard.find(kSentence), std::string::npos) << heard;

  // The service closes: the recogniser says so, connects again and starts over.
  service_.CloseConnection();
  ASSERT_TRUE(service_.WaitForConnections(2, 30000));
  EXPECT_TRUE(service_.WaitForFrames(frames.size() + 2, 30000));
  bool restarted = false;
  for (int i = 0; i < 3000 && !restarted; ++i) {
    for (const auto& f : service_.frames())
      restarted = restarted || (f.connection == 2 && f.opcode == 1 && f.payload == frames.front().payload);
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(results.Wait(3));
  {
    std::lock_guard<std::mutex> l(results.mu);
    EXPECT_EQ(results.got[1].first, 1);
    EXPECT_EQ(results.got[1].second.rfind("disconnected ", 0), 0u) << results.got[1].second;
    EXPECT_EQ(results.got[2], (std::pair<int, std::string>(1, "connected")));
  }

  EXPECT_TRUE(TLRecognizer::Remove(r->id()));
  // The copy is a WAV file of the recorded audio.
  auto soxi = [&](const char* flag) {
    std::string out;
    FILE* p = popen(("soxi " + std::string(flag) + " '" + dir_.path() + "/copy.wav' 2>&1").c_str(), "r");
    char line[256];
    while (p && fgets(line, sizeof line, p)) out += line;
    if (p) pclose(p);
    return out;
  };
  EXPECT_EQ(soxi("-r"), "16000\n");
  EXPECT_EQ(soxi("-c"), "1\n");
  EXPECT_GT(atof(soxi("-D").c_str()), 3.0);
}

// An MP3 copy of a live recognition holds the MP3 the service is sent: the same encoder's
// bytes, which ffmpeg decodes as the recorded sound.
TEST_F(TLRecognizerLiveTest, AnMp3CopyHoldsWhatTheServiceIsSent) {
  Results results;
  auto* r = new TLRecognizer;
  r->SetCallback(&Results::Callback, &results);
  const std::string copy = dir_.path() + "/copy.mp3";
  ASSERT_TRUE(r->Start(copy.c_str()));
  ASSERT_TRUE(service_.WaitForConnections(1, 20000));
  auto sent = [&] {
    std::string mp3;
    for (const auto& f : service_.frames())
      if (f.connection == 1 && f.opcode == 2) mp3 += f.payload;
    return mp3;
  };
  for (int i = 0; i < 3000 && sent().size() < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(TLRecognizer::Remove(r->id()));
  const std::string got = sent();
  ASSERT_GE(got.size(), 30000u);
  std::ifstream in(copy, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(kept.size(), got.size());
  EXPECT_NE(kept.find(got), std::string::npos) << "the service got bytes the copy does not hold";
  std::string out;
  FILE* p = popen(("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of csv=p=0 '" +
                   copy + "' 2>&1").c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof line, p)) out += line;
  if (p) pclose(p);
  EXPECT_EQ(out.rfind("mp3,16000,1\n", 0), 0u) << out;
  EXPECT_GT(atof(out.substr(out.find('\n') + 1).c_str()), 1.5) << out;
}

}  // namespace
