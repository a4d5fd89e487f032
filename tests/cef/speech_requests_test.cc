// The pages' speech requests on the in-process back end: the streaming recogniser against a
// fake recognition service on 127.0.0.1, the assessor's refusals, offline alignment of speech
// made by espeak-ng, the speech-evaluation engine over the fake engine library, and what
// pages may not reach (other hosts, files outside the recording folders).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cef_test_util.h"
#include "platform/CCFileUtils.h"
#include "support/fake_speech_service.h"
#include "support/speech_audio.h"
#include "tovel_cef/skegn_bridge.h"
#include "tovel_cef/speech_requests.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/speech/LlsRecognizer.h"
#include "tovel_rtc/speech/TLRecognizer.h"
#include "webrtc/base/thread.h"

using namespace cef_test;
namespace fs = std::filesystem;

namespace {

const char kLobby[] = "http://127.0.0.1:8000/lobby.html";

// A recording folder, the recognisers' worker thread and a fake service.
class SpeechRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "cef_speech_" + std::to_string(getpid()) + "/";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    tovel_rtc::SetRecordFolders({folder_});
    cocos2d::FileUtils::getInstance()->setWritablePath(folder_);
    tovel_cef::SetSpeechPageSettings({{"127.0.0.1"}});
    work_.Start();
    tovel_rtc::TLRecognizer::SetWorkThread(&work_);
    tovel_rtc::LlsRecognizer::SetWorkThread(&work_);
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    service_.Stop();
    tovel_rtc::TLRecognizer::SetWorkThread(nullptr);
    tovel_rtc::LlsRecognizer::SetWorkThread(nullptr);
    work_.Stop();
    tovel_cef::SetSpeechPageSettings({});
    tovel_rtc::SetRecordFolders({});
    fs::remove_all(folder_);
  }
  std::string folder_;
  rtc::Thread work_;
  tovel_test::FakeSpeechService service_;
};

TEST_F(SpeechRequests, RecogniserReportsReachThePageUntilItIsStopped) {
  Recorder later;  // made before the page, which may call it until it is closed
  Page page(kLobby);
  page.Call("TLRegisterCallback", {S("TLInvoke"), later.Function()});
  ASSERT_TRUE(speech_test::Speak("hello world", folder_ + "hello.wav"));
  EXPECT_EQ(page.Invoke("TLRecognizer.Init", {S(service_.url("/predict"))}), "ok|true");
  EXPECT_EQ(tovel_rtc::TLRecognizer::Url(), service_.url("/predict"));

  std::string first = page.Invoke("TLRecognizer.AlignFile", {S(folder_ + "hello.wav")});
  ASSERT_EQ(first.rfind("ok|", 0), 0u) << first;
  int id = std::stoi(first.substr(3));
  // The file goes out between the start and end texts; the service then sends results.
  ASSERT_TRUE(WaitFor([&] {
    auto f = service_.frames();
    return !f.empty() && f.back().payload == "{\"message_type\":2}\n";
  }, 60000));
  for (const char* word : {"hello", "world", "done"})
    service_.Send(1, std::string("{\"message_type\":1,\"result\":{\"text\":\"") + word + "\"}}");
  // Every report is one more answer under the request's id, through the page's "TLInvoke"
  // (which heard the first answer, the recogniser's id, too).
  std::string request;
  for (const std::string& c : later.Calls())
    if (c.size() > 3 && c.compare(c.size() - 3 - std::to_string(id).size(), std::string::npos, "|0|" + std::to_string(id)) == 0)
      request = c.substr(0, c.find('|'));
  ASSERT_FALSE(request.empty()) << ::testing::PrintToString(later.Calls());
  std::vector<std::string> want;
  for (const char* word : {"hello", "world", "done"})
    want.push_back(request + "|0|\"{\"text\":\"" + word + "\"}\n\"");
  std::vector<std::string> reports;
  EXPECT_TRUE(WaitFor([&] {
    reports.clear();
    for (const std::string& c : later.Calls())
      if (c.find("text") != std::string::npos) reports.push_back(c);
    return reports.size() >= 3;
  }, 60000));
  EXPECT_EQ(reports, want);

  // The next recogniser has the next id; stopping twice answers false the second time.
  std::string second = page.Invoke("TLRecognizer.AlignFile", {S(folder_ + "hello.wav")});
  EXPECT_EQ(second, "ok|" + std::to_string(id + 1));
  for (int stopped : {id, id + 1}) {
    EXPECT_EQ(page.Invoke("TLRecognizer.Stop", {I(stopped)}), "ok|true") << stopped;
    EXPECT_EQ(page.Invoke("TLRecognizer.Stop", {I(stopped)}), "ok|false") << stopped;
  }
}

TEST_F(SpeechRequests, AssessorAndAlignmentAnswers) {
  Recorder init;
  Page page(kLobby);
  EXPECT_EQ(page.Invoke("lls.Init", {S("app"), S("secret-key"), S(service_.url("/lls"))}), "ok|true");
  tovel_rtc::LlsRecognizer::Settings s = tovel_rtc::LlsRecognizer::GetSettings();
  EXPECT_EQ(s.timeout_ms, 16000);
  EXPECT_EQ(s.speex_level, 8);
  EXPECT_EQ(s.audience, 0);
  std::string missing = folder_ + "missing.wav";
  EXPECT_EQ(page.Invoke("lls.AlignLine", {S(missing), S("hello")}), "fail|2|\"unable to open file " + missing + "\"");

  // Offline alignment of espeak-ng's speech with the packaged model and dictionary.
  if (!fs::exists(speech_test::kHmm)) GTEST_SKIP() << "needs package pocketsphinx-en-us";
  ASSERT_TRUE(speech_test::Speak("hello world", folder_ + "line.wav"));
  page.Call("TLCall", {S("pocketsphinx.Init"), S(speech_test::kDictionary), S(speech_test::kHmm), init.Function()});
  std::string report = page.Invoke("pocketsphinx.AlignLine", {S(folder_ + "line.wav"), S("hello world")}, nullptr, 120000);
  ASSERT_EQ(report.rfind("ok|", 0), 0u) << report;
  EXPECT_LT(report.find("hello"), report.find("world")) << report;
  EXPECT_EQ(init.Calls().size(), 0u) << "pocketsphinx.Init is never answered";
}

// What a page may not reach: every refusal is answered (and logged), nothing is read or made.
TEST_F(SpeechRequests, OtherHostsAndOutsideFilesAreRefused) {
  Page page(kLobby);
  std::string outside = ::testing::TempDir() + "cef_speech_outside_" + std::to_string(getpid()) + ".wav";
  ASSERT_TRUE(speech_test::Speak("hello", outside));
  fs::create_symlink(outside, folder_ + "link.wav");
  fs::copy_file(outside, folder_ + "in.wav");
  std::string ok_url = service_.url("/x");
  struct Case {
    const char* name;
    CefV8ValueList args;
    std::string reply;
  } cases[] = {
      {"TLRecognizer.Init", {S("http://127.0.0.1/x")}, "ok|false"},
      {"TLRecognizer.Init", {S("ws://other.example/x")}, "ok|false"},
      {"TLRecognizer.Init", {S("wss://u@127.0.0.1/x")}, "ok|false"},
      {"TLRecognizer.Init", {I(5)}, "ok|false"},
      {"lls.Init", {S("a"), S("k"), S("ws://localhost:1/x")}, "ok|false"},
      {"TLRecognizer.AlignFile", {S(outside)}, "fail|-1|\"path not allowed\""},
      {"TLRecognizer.AlignFile", {S(folder_ + "link.wav")}, "fail|-1|\"path not allowed\""},
      {"TLRecognizer.AlignFile", {S(folder_ + "../x.wav")}, "fail|-1|\"path not allowed\""},
      {"TLRecognizer.Start", {S(outside)}, "fail|-1|\"path not allowed\""},
      {"TLRecognizer.Stop", {I(987654)}, "ok|false"},
      {"lls.AlignLine", {S(outside), S("hello")}, "fail|2|\"unable to open file " + outside + "\""},
      {"pocketsphinx.AlignLine", {S(outside), S("hello")}, "fail|-1|\"path not allowed\""},
      {"pocketsphinx.AlignFile", {S(folder_ + "link.wav"), S(speech_test::kModelDir + "/en-us.lm.bin"),
                                  S(speech_test::kDictionary)}, "fail|-1|\"path not allowed\""},
      {"pocketsphinx.AlignFile", {S(folder_ + "in.wav"), S("/etc/hostname"), S(speech_test::kDictionary)},
       "fail|-1|\"path not allowed\""},
      {"BaiduSpeechController.cancel", {}, "ok|-1"},
      {"BaiduSpeechController.feed", {S("not base64!")}, "ok|-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.Invoke(c.name, c.args), c.reply) << c.name;
  // The service's address set before stays.
  EXPECT_EQ(page.Invoke("TLRecognizer.Init", {S(ok_url)}), "ok|true");
  EXPECT_EQ(page.Invoke("TLRecognizer.Init", {S("ws://other.example/x"), I(2)}), "ok|false");
  EXPECT_EQ(tovel_rtc::TLRecognizer::Url(), ok_url);
  EXPECT_EQ(service_.connections(), 0);
  fs::remove(outside);
}

// The engine's requests through the dispatcher, its results to the page as "BaiduSpeechEvent".
TEST_F(SpeechRequests, SpeechEvaluationEngineThroughThePage) {
  tovel_cef::SkegnBridge::Instance().Configure(
      {TOVEL_FAKE_SKEGN_DIR, folder_, "", ""},
      [](const std::string& message) { tovel_cef::SendEventString("BaiduSpeechEvent", message.c_str()); });
  Recorder events, unanswered;
  Page page(kLobby);
  page.Call("TLRegisterCallback", {S("BaiduSpeechEvent"), events.Function()});
  page.Call("TLCall", {S("BaiduSpeechController.start"), S(""), unanswered.Function()});
  EXPECT_EQ(page.Invoke("BaiduSpeechController.init", {S("")}), "ok|true");
  EXPECT_EQ(page.Invoke("BaiduSpeechController.start", {S("")}), "ok|0");
  EXPECT_EQ(events.Wait(), "\"{\"result\":{\"overall\":88}}\"");
  EXPECT_EQ(page.Invoke("BaiduSpeechController.feed", {S("AAEC")}), "ok|3");
  EXPECT_EQ(page.Invoke("BaiduSpeechController.stop", {}), "ok|0");
  EXPECT_EQ(page.Invoke("BaiduSpeechController.destory", {}), "ok|0");
  EXPECT_EQ(page.Invoke("BaiduSpeechController.destory", {}), "ok|-1");
  EXPECT_EQ(unanswered.Calls().size(), 0u);
  tovel_cef::SkegnBridge::Instance().Configure({}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
