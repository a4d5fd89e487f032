// The Lua module "lls" over the read-aloud assessment and a fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "support/fake_speech_service.h"
#include "support/speech_audio.h"
#include "tovel_rtc/speech/LlsRecognizer.h"
#include "webrtc/base/thread.h"

using namespace cocos2d;
using cocos_test::AppFixture;
using tovel_rtc::LlsRecognizer;

namespace {

// Each test gets a launched app whose settings list two hosts, a running worker thread handed to
// LlsRecognizer, a started fake service, and one spoken phrase as WAV files. Scripts go through
// Run, which hands back the number the chunk returns, so the Lua side answers 1 or 0.
class LuaLlsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    config_["Speech/ServiceHosts"] = "speech.example, 127.0.0.1";
    Launch();
    work_.Start();
    LlsRecognizer::SetWorkThread(&work_);
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(speech_test::Speak("hello world", data_.path() + "/hello.wav"));
    // This copy differs from hello.wav in its sample rate, which is what makes AlignLine turn it
    // down below.
    ASSERT_EQ(std::system(("sox " + data_.path() + "/hello.wav -r 44100 " + data_.path() + "/hello44.wav").c_str()), 0);
  }
  void TearDown() override {
    service_.Stop();
    work_.Stop();
    // LlsRecognizer was given the address of work_, which dies with the fixture, so the pointer is
    // cleared first.
    LlsRecognizer::SetWorkThread(nullptr);
    AppFixture::TearDown();
  }
  int Run(const std::string& code) { return LuaEngine::getInstance()->executeString(code.c_str()); }
  rtc::Thread work_;
  tovel_test::FakeSpeechService service_;
};

TEST_F(LuaLlsTest, InitDefaultsAndRaisesShortTimeouts) {
  EXPECT_EQ(Run("return lls.Init('a', 'k', 'ws://127.0.0.1:1/x') and 1 or 0"), 1);
  auto s = LlsRecognizer::GetSettings();
  EXPECT_EQ(s.app_id, "a");
  EXPECT_EQ(s.url, "ws://127.0.0.1:1/x");
  EXPECT_EQ(s.timeout_ms, 16000);
  EXPECT_EQ(s.speex_level, 8);
  EXPECT_EQ(s.audience, 0);
  // The timeout of 3000 comes back as 5000, while 6 and 2 pass unchanged. The host matches the
  // listed speech.example despite its capitals.
  EXPECT_EQ(Run("return lls.Init('a', 'k', 'wss://Speech.Example/x', 3000, 6, 2) and 1 or 0"), 1);
  s = LlsRecognizer::GetSettings();
  EXPECT_EQ(s.timeout_ms, 5000);
  EXPECT_EQ(s.speex_level, 6);
  EXPECT_EQ(s.audience, 2);
  EXPECT_EQ(Run("return lls.Init('a', 'k', 'ws://127.0.0.1:1/x', 'soon') and 1 or 0"), 0);
}

// Scripts reach only the recognition services config.ini lists, as pages do.
TEST_F(LuaLlsTest, InitTakesOnlyServicesOfTheListedHosts) {
  ASSERT_EQ(Run("return lls.Init('a', 'k', 'ws://127.0.0.1:1/x') and 1 or 0"), 1);
  // A listed host at the start of a longer name does not count, nor does one behind a user name or
  // under the http scheme.
  for (const char* url : {"ws://other.example/x", "http://127.0.0.1/x", "ws://user@127.0.0.1/x",
                          "ws://127.0.0.1.other.example/x", "wss://speech.example.other.example:443/", "u",
                          "ws:///x"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Run(std::string("return lls.Init('a', 'k', '") + url + "') and 1 or 0"), 0);
    // A refused Init leaves the earlier settings in force.
    EXPECT_EQ(LlsRecognizer::GetSettings().url, "ws://127.0.0.1:1/x");
  }
  // With no list, none.
  config_.erase("Speech/ServiceHosts");
  // The entry was erased after Launch and still takes effect, so the list is consulted at Init.
  EXPECT_EQ(Run("return lls.Init('a', 'k', 'ws://127.0.0.1:2/x') and 1 or 0"), 0);
}

TEST_F(LuaLlsTest, ResultReachesTheFunctionOnTheMainThread) {
  ASSERT_EQ(Run("return lls.Init('app', 'key', '" + service_.url("/openapi/stream/upload") + "') and 1 or 0"), 1);
  ASSERT_EQ(Run("return lls.AlignLine('" + data_.path() + "/hello44.wav', 'hello world', function(k, t) bad = k end) "
                "and 1 or 0"),
            0);
  ASSERT_EQ(Run("return lls.AlignLine('" + data_.path() +
                "/hello.wav', 'hello world', function(k, t) kind, text = k, t end) and 1 or 0"),
            1);
  ASSERT_TRUE(service_.WaitForFrames(3, 20000));
  // At most 2000 waits of 10 ms, about 20 s. Calling back() needs a frame to exist, which the wait
  // above ensures.
  for (int i = 0; i < 2000 && service_.frames().back().payload != "EOS"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The explicit length 4 keeps the leading zero bytes, where a plain literal would end at the
  // first one.
  service_.Send(2, std::string("\0\0\0\x2a", 4) + "{\"status\":3,\"result\":null,\"msg\":\"no key!\"}");
  // The callback runs only when the scheduler is updated, so this loop has to pump it.
  for (int i = 0; i < 2000 && Global("text") == "nil"; ++i) {
    Director::getInstance()->getScheduler()->update(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Global("kind"), "3");
  EXPECT_EQ(Global("text"), "no key!");
  EXPECT_EQ(Global("bad"), "nil");
}

}  // namespace
