// The speech-evaluation engine bridge over a fake libskegn.so built by the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "include/base/cef_logging.h"
#include "tovel_cef/skegn_bridge.h"

namespace {

using tovel_cef::SkegnBridge;

const char kAppKey[] = "1234567890123456";
const char kSecret[] = "0123456789abcdef0123456789abcdef";

class SkegnBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = ::testing::TempDir() + "skegn_bridge_test_" + std::to_string(getpid()) + ".log";  // one per test program
    cef_logging::SetLogFile(log_, cef_logging::LOG_INFO);
    SkegnBridge::Settings s{TOVEL_FAKE_SKEGN_DIR, "/var/log/tovel/", kAppKey, kSecret};
    SkegnBridge::Instance().Configure(s, [this](const std::string& message) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(message);
      cv_.notify_all();
      if (destroy_in_callback_) destroy_result_ = SkegnBridge::Instance().Destory();
    });
    fake_ = dlopen(TOVEL_FAKE_SKEGN_DIR "/libskegn.so", RTLD_NOW);
    ASSERT_NE(fake_, nullptr);
  }
  void TearDown() override {
    SkegnBridge::Instance().Destory();
    SkegnBridge::Instance().Configure({}, nullptr);
    cef_logging::SetLogFile("", cef_logging::LOG_INFO);
    std::remove(log_.c_str());
    dlclose(fake_);
  }
  template <typename T>
  T Fake(const char* name) {
    return reinterpret_cast<T>(dlsym(fake_, name));
  }
  bool WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return events_.size() >= n; });
  }
  std::string Log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string log_;
  void* fake_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool destroy_in_callback_ = false;
  int destroy_result_ = 100;
};

TEST_F(SkegnBridgeTest, DefaultInitDocumentAndNoKeyInTheLog) {
  auto& bridge = SkegnBridge::Instance();
  // Only the program's folder is looked in (the library is on no search path either): from
  // another folder there is no engine, and a later init tries again.
  bridge.Configure({"/nonexistent-folder", "", "", ""}, nullptr);
  EXPECT_FALSE(bridge.Init(""));
  bridge.Configure({TOVEL_FAKE_SKEGN_DIR, "/var/log/tovel/", kAppKey, kSecret}, nullptr);
  EXPECT_EQ(bridge.Start(""), std::nullopt);  // no engine: no answer
  ASSERT_TRUE(bridge.Init("{}"));             // short: the default document
  std::string sent = Fake<const char* (*)()>("fake_skegn_last_init")();
  EXPECT_EQ(sent, bridge.DefaultInitDocument());
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(sent, doc)) << sent;
  EXPECT_EQ(doc["appKey"], kAppKey);
  EXPECT_EQ(doc["secretKey"], kSecret);
  EXPECT_EQ(doc["cloud"]["enable"], 1);
  EXPECT_EQ(doc["cloud"]["serverTimeout"], 100);
  EXPECT_EQ(doc["native"], std::string(TOVEL_FAKE_SKEGN_DIR) + "/native.res");
  EXPECT_EQ(doc["skegn.provision"], std::string(TOVEL_FAKE_SKEGN_DIR) + "/skegn.provision");
  EXPECT_EQ(doc["sdkLog"]["output"], "/var/log/tovel/eval.txt");
  EXPECT_EQ(doc["sdkLog"]["level"], 3);
  EXPECT_EQ(sent.back(), '\n');
  EXPECT_TRUE(bridge.Init(""));  // an engine exists: kept
  // A page's own document: its keys stay out of the log too.
  bridge.Destory();
  ASSERT_TRUE(bridge.Init("{\"appKey\":\"pagekey77\",\"secretKey\":\"pagesecret99\",\"cloud\":{}}"));
  std::string log = Log();
  EXPECT_NE(log.find("skegn_new"), std::string::npos) << log;
  for (const char* secret : {kAppKey, kSecret, "pagekey77", "pagesecret99"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // A page's document nested deeper than anything is read goes to the engine unread, and
  // its log line says so.
  bridge.Destory();
  const std::string deep = "{\"appKey\":\"k\",\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}";
  EXPECT_TRUE(bridge.Init(deep));
  EXPECT_NE(Log().find("skegn_new (a document that is not a JSON object)"), std::string::npos);
  EXPECT_EQ(SkegnBridge::DefaultStartDocument(),
            "{\"app\":{\"userId\":\"userId\"},\"audio\":{\"audioType\":\"wav\",\"channel\":1,\"max_ogg_delay\":9600,"
            "\"sampleBytes\":2,\"sampleRate\":16000},\"coreProvideType\":\"native\",\"request\":{\"coreType\":"
            "\"sent.eval\",\"realtime_feedback\":1,\"refText\":\"welcome to beijing\"}}\n");
}

TEST_F(SkegnBridgeTest, RequestsAnswerAsTheEngineDoes) {
  auto& bridge = SkegnBridge::Instance();
  EXPECT_EQ(bridge.Feed("AAEC"), -1);  // no engine
  ASSERT_TRUE(bridge.Init(""));
  EXPECT_EQ(bridge.Feed("AAECAw=="), 4);
  for (const char* bad : {"AAE", "AA=C", "A@EC", "AA==AAAA"}) EXPECT_EQ(bridge.Feed(bad), -1) << bad;
  EXPECT_EQ(bridge.Start(""), 0);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_[0], "{\"result\":{\"overall\":88}}");
  EXPECT_EQ(bridge.Stop(), 0);
  EXPECT_EQ(bridge.Cancel(), 0);
  // A refused start gives the engine's code and ends the engine's use.
  EXPECT_EQ(bridge.Start("{\"request\":\"refuse\"}"), 42);
  EXPECT_EQ(bridge.Stop(), -1);
  ASSERT_TRUE(bridge.Init(""));
  int deletes = Fake<int (*)()>("fake_skegn_deletes")();
  EXPECT_EQ(bridge.Destory(), 0);
  EXPECT_EQ(bridge.Destory(), -1);
  EXPECT_EQ(Fake<int (*)()>("fake_skegn_deletes")(), deletes + 1);
}

TEST_F(SkegnBridgeTest, ErrorResultStopsTheEngineAndDestroyInACallbackIsSafe) {
  auto& bridge = SkegnBridge::Instance();
  ASSERT_TRUE(bridge.Init(""));
  int stops = Fake<int (*)()>("fake_skegn_stops")();
  ASSERT_EQ(bridge.Start("{\"request\":\"errId please\"}"), 0);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_NE(events_[0].find("errId"), std::string::npos);
  for (int i = 0; i < 2000 && Fake<int (*)()>("fake_skegn_stops")() == stops; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Fake<int (*)()>("fake_skegn_stops")(), stops + 1);

  // The error comes while the start still holds the engine: stopped once the start returns.
  ASSERT_EQ(bridge.Start("{\"request\":\"errId, answer before return\"}"), 0);
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(Fake<int (*)()>("fake_skegn_stops")(), stops + 2);

  // The page destroys the engine from inside the result's event.
  destroy_in_callback_ = true;
  int deletes = Fake<int (*)()>("fake_skegn_deletes")();
  ASSERT_EQ(bridge.Start("{\"request\":\"errId again\"}"), 0);
  ASSERT_TRUE(WaitForEvents(3));
  for (int i = 0; i < 2000 && Fake<int (*)()>("fake_skegn_deletes")() == deletes; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Fake<int (*)()>("fake_skegn_deletes")(), deletes + 1);
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(destroy_result_, 0);
  }
  EXPECT_EQ(bridge.Stop(), -1);
}

}  // namespace
