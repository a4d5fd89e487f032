// The read-aloud assessment against a fake service on loopback.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <speex/speex.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cocos/test_dirs.h"
#include "support/fake_speech_service.h"
#include "support/log_tap.h"
#include "support/speech_audio.h"
#include "tovel_rtc/janus/websocketclient.h"
#include "tovel_rtc/speech/LlsRecognizer.h"
#include "webrtc/base/thread.h"

namespace {

using tovel_rtc::LlsRecognizer;
using tovel_test::FakeSpeechService;

// The recogniser is given this key in Init; the first test recomputes the signature with it and
// then checks that it did not reach the log.
const char kKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Collects what the recogniser reports. Callback gets the object as a bare user pointer, so the
// object has to outlive the assessment it was passed to.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> got;
  // Null until the first report; then the thread that the latest report came in on.
  rtc::Thread* thread = nullptr;
  static void Callback(int kind, const char* text, void* user) {
    auto* r = static_cast<Results*>(user);
    std::lock_guard<std::mutex> l(r->mu);
    // A null text is stored as an empty string, since std::string must not be built from a null
    // pointer.
    r->got.emplace_back(kind, text ? text : "");
    r->thread = rtc::Thread::Current();
    r->cv.notify_all();
  }
  // Returns at once if n reports are already there, and false if they don't come within ms. A
  // short ms therefore serves to show that nothing arrives.
  bool Wait(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
};

// Two lower-case digits per byte, so 0x0a gives "0a". Each snprintf overwrites the terminator of
// the one before, and the last leaves it in hex[32].
std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::string Base64(const std::string& s) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminator.
  // For 14 bytes that is 20 + 1; it returns 20, and the resize drops the terminator.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(s.data()),
                             static_cast<int>(s.size())));
  return out;
}

// Frames a reply as the service does: a four-byte big-endian length, then the JSON. A body of 300
// bytes starts with 00 00 01 2c.
std::string Reply(const std::string& json) {
  uint32_t n = static_cast<uint32_t>(json.size());
  std::string r{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return r + json;
}

// The sound files are made once and shared by the tests, while each test gets its own work thread
// and its own fake service.
class LlsRecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new cocos_test::TempDir;
    ASSERT_TRUE(speech_test::Speak("hello world", dir_->path() + "/hello.wav"));
    // The same speech at 44100 Hz, and below it a WAV file without samples: both are inputs that
    // AlignLine has to refuse.
    ASSERT_EQ(std::system(("sox " + dir_->path() + "/hello.wav -r 44100 " + dir_->path() + "/hello44.wav").c_str()), 0);
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + dir_->path() + "/empty.wav trim 0 0").c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    work_.Start();
    LlsRecognizer::SetWorkThread(&work_);
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    // The service goes first, then the thread. The static pointer is cleared because work_ is
    // destroyed with the fixture and the pointer would outlive it.
    service_.Stop();
    work_.Stop();
    LlsRecognizer::SetWorkThread(nullptr);
  }
  // The timeout is in milliseconds. Level and audience show up in the meta as quality and
  // targetAudience; level -1 sends plain PCM instead of Speex.
  void Init(int timeout = 16000, int level = 8, int audience = 0) {
    ASSERT_TRUE(LlsRecognizer::Init("test_app", kKey, service_.url("/openapi/stream/upload").c_str(), timeout, level,
                                    audience));
  }
  static std::string Wav(const char* name) { return dir_->path() + "/" + name; }
  rtc::Thread work_;
  FakeSpeechService service_;
  Results results_;
  static cocos_test::TempDir* dir_;
};
cocos_test::TempDir* LlsRecognizerTest::dir_;

TEST_F(LlsRecognizerTest, SendsSignedMetaSpeexAndEndThenReadsASplitReply) {
  // Made before Init, so that the key check at the end covers Init's logging too.
  tovel_test::LogTap log;
  Init();
  ASSERT_TRUE(LlsRecognizer::AlignLine("hello world", Wav("hello.wav").c_str(), &Results::Callback, &results_));
  ASSERT_TRUE(service_.WaitForConnections(1, 20000));
  // The end frame comes last; wait for it.
  for (int i = 0; i < 2000 && (service_.frames().empty() || service_.frames().back().payload != "EOS"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto frames = service_.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_FALSE(service_.unmasked_frame_seen());
  // Opcode 2 is a binary message; even the "EOS" text is sent as one.
  for (auto& f : frames) EXPECT_EQ(f.opcode, 2);

  // Meta frame: big-endian length, Base64 meta, ";hash=" and the signature.
  const std::string& meta_frame = frames[0].payload;
  // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise widen
  // to a negative number and spoil the higher bytes.
  uint32_t n = static_cast<uint8_t>(meta_frame[0]) << 24 | static_cast<uint8_t>(meta_frame[1]) << 16 |
               static_cast<uint8_t>(meta_frame[2]) << 8 | static_cast<uint8_t>(meta_frame[3]);
  // The length counts all that follows it: the Base64 text, the marker and the signature.
  ASSERT_EQ(n, meta_frame.size() - 4);
  std::string message = meta_frame.substr(4);
  size_t hash_at = message.find(";hash=");
  ASSERT_NE(hash_at, std::string::npos);
  std::string meta(message.size(), '\0');
  std::string b64 = message.substr(0, hash_at);
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&meta[0]), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each '='.
  // For example, 20 characters ending in one '=' return 15, of which 14 are real.
  meta.resize(len - (b64.size() >= 1 && b64.back() == '=' ? 1 : 0) - (b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 1 : 0));
  Json::Value m;
  ASSERT_TRUE(Json::Reader().parse(meta, m)) << meta;
  // rfind from position 0 is a prefix test. It pins the key order and spacing as well, up to the
  // salt, whose value the test can't know beforehand.
  EXPECT_EQ(meta.rfind("{\"appID\":\"test_app\",\"item\":{\"quality\":8,\"reftext\":\"hello world\",\"targetAudience\":0,"
                       "\"type\":\"readaloud\"},\"salt\":\"",
                       0),
            0u)
      << meta;
  std::string salt = m["salt"].asString();
  // Exactly eight characters must follow the salt's first colon.
  ASSERT_EQ(salt.size(), salt.find(':') + 9);
  // The signature is the MD5 of app, meta, salt and key joined with '+'. The meta goes in as
  // decoded JSON, not as Base64; the 6 skips ";hash=".
  EXPECT_EQ(message.substr(hash_at + 6), Md5Hex(std::string("test_app+") + meta + "+" + salt + "+" + kKey));

  // Speex records: each frame one record whose length matches, decodable.
  void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
  SpeexBits bits;
  speex_bits_init(&bits);
  // Leaves out the meta frame at the front and the end frame at the back.
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    const std::string& r = frames[i].payload;
    ASSERT_GT(r.size(), 4u);
    // Little-endian here, unlike the big-endian length of the meta frame.
    uint32_t rl = static_cast<uint8_t>(r[0]) | static_cast<uint8_t>(r[1]) << 8 | static_cast<uint8_t>(r[2]) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(r[3])) << 24;
    EXPECT_EQ(rl, r.size() - 4);
    speex_bits_read_from(&bits, const_cast<char*>(r.data() + 4), static_cast<int>(rl));
    // One wideband Speex frame is 320 samples, 20 ms at 16 kHz; speex_decode returns 0 when it has
    // decoded one.
    float pcm[320];
    EXPECT_EQ(speex_decode(dec, &bits, pcm), 0);
  }
  speex_bits_destroy(&bits);
  speex_decoder_destroy(dec);
  EXPECT_EQ(frames.back().payload, "EOS");

  // The reply in two messages, read once complete.
  std::string reply = Reply("{\"status\":0,\"result\":\"" + Base64("{\"overall\":87}") + "\",\"msg\":\"ok\"}");
  // The first message ends three bytes into the JSON, after the four length bytes, so the client
  // has to keep it until the rest arrives.
  service_.Send(2, reply.substr(0, 7));
  service_.Send(2, reply.substr(7));
  ASSERT_TRUE(results_.Wait(1));
  EXPECT_EQ(results_.got[0], (std::pair<int, std::string>(0, "{\"overall\":87}")));
  // The report comes on the thread given to SetWorkThread, not on the test's own.
  EXPECT_EQ(results_.thread, &work_);
  EXPECT_FALSE(log.Has(kKey));
  // Exactly once: the close that follows reports nothing.
  service_.CloseConnection();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(results_.got.size(), 1u);
}

TEST_F(LlsRecognizerTest, EachEndIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeSpeechService&)> service;
    int kind;
    std::string text;
  };
  // A non-zero status becomes the kind, with msg as its text. "huge" announces 0x00200000, or
  // 2097152, bytes but brings four: it must be refused at once, as waiting for the rest would end
  // in a timeout of kind 4. Its explicit size of 8 keeps the zero bytes in the string.
  const Case cases[] = {
      {"status", [](FakeSpeechService& s) { s.Send(2, Reply("{\"status\":7,\"result\":\"eA==\",\"msg\":\"bad key\"}")); },
       7, "bad key"},
      {"not json", [](FakeSpeechService& s) { s.Send(2, Reply("{status")); }, 3, "result parse error"},
      {"no status", [](FakeSpeechService& s) { s.Send(2, Reply("{\"msg\":\"x\"}")); }, 3, "result parse error"},
      {"huge", [](FakeSpeechService& s) { s.Send(2, std::string("\x00\x20\x00\x00xxxx", 8)); }, 3,
       "result parse error"},
      {"closed", [](FakeSpeechService& s) { s.CloseConnection(); }, 1, "socket error 1"},
  };
  Init();
  for (const Case& c : cases) {
    Results results;
    // The service is shared by all cases and its counts keep growing, so each case waits for one
    // more than before.
    int before = service_.connections();
    ASSERT_TRUE(LlsRecognizer::AlignLine("hello world", Wav("hello.wav").c_str(), &Results::Callback, &results));
    ASSERT_TRUE(service_.WaitForConnections(before + 1, 20000)) << c.name;
    size_t frames_before = service_.frames().size();
    ASSERT_TRUE(service_.WaitForFrames(frames_before + 1, 20000));
    c.service(service_);
    ASSERT_TRUE(results.Wait(1)) << c.name;
    EXPECT_EQ(results.got[0].first, c.kind) << c.name;
    EXPECT_EQ(results.got[0].second, c.text) << c.name;
    // Leaves time for a wrongly repeated report to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(results.got.size(), 1u) << c.name;
    service_.CloseConnection();
  }
}

TEST_F(LlsRecognizerTest, PcmLevelTimeoutAndRefusals) {
  // Level -1: one PCM frame between the meta frame and the end frame.
  Init(16000, -1, 2);
  ASSERT_TRUE(LlsRecognizer::AlignLine("hello", Wav("hello.wav").c_str(), &Results::Callback, &results_));
  ASSERT_TRUE(service_.WaitForFrames(3, 20000));
  auto frames = service_.frames();
  ASSERT_EQ(frames.size(), 3u);
  std::string wav = speech_test::ReadAll(Wav("hello.wav"));
  // The payload is the file without its 44-byte WAV header. Sizes are compared first because a
  // mismatch there is easier to read than one in the bytes.
  EXPECT_EQ(frames[1].payload.size(), wav.size() - 44);
  EXPECT_EQ(frames[1].payload, wav.substr(44));
  EXPECT_EQ(frames[2].payload, "EOS");
  // The close ends this unanswered assessment; its report is awaited before Init changes the
  // settings.
  service_.CloseConnection();
  ASSERT_TRUE(results_.Wait(1));

  // Timeouts under 5 s are raised to 5 s; an unanswered assessment then reports kind 4.
  Init(1, 8, 0);
  EXPECT_EQ(LlsRecognizer::GetSettings().timeout_ms, 5000);
  Results timed;
  ASSERT_TRUE(LlsRecognizer::AlignLine("hello", Wav("hello.wav").c_str(), &Results::Callback, &timed));
  // The wait is well above the 5 s timeout, so a slow machine does not fail the test.
  ASSERT_TRUE(timed.Wait(1, 30000));
  EXPECT_EQ(timed.got[0], (std::pair<int, std::string>(4, "request timeout")));

  // Files that cannot be assessed: no start, no callback.
  Init();
  Results none;
  for (const char* bad : {"hello44.wav", "empty.wav", "missing.wav"})
    EXPECT_FALSE(LlsRecognizer::AlignLine("hello", Wav(bad).c_str(), &Results::Callback, &none)) << bad;
  EXPECT_FALSE(none.Wait(1, 200));
}

}  // namespace

namespace {

// wss: the service's certificate is verified against the configured CA file.
TEST(LlsRecognizerTls, VerifiesTheServiceCertificate) {
  // Not built on the fixture, because each case needs a service started with the test CA; the
  // thread is set up and taken down by hand.
  tovel_test::TestCa ca;
  ASSERT_TRUE(ca.Make()) << "openssl is needed";
  cocos_test::TempDir dir;
  ASSERT_TRUE(speech_test::Speak("hello", dir.path() + "/hello.wav"));
  rtc::Thread work;
  work.Start();
  LlsRecognizer::SetWorkThread(&work);
  // Only the CA's own file lets the connection succeed. Naming the service's certificate as the CA
  // file must fail with kind 1, like a socket error.
  struct Case {
    std::string ca_file;
    int kind;
  } cases[] = {{ca.ca_file, 0}, {"", 1}, {ca.cert_file, 1}};
  for (const Case& c : cases) {
    FakeSpeechService service;
    ASSERT_TRUE(service.Start(&ca));
    rtc::WebSocketClient::SetCaFile(c.ca_file);
    // The timeout of 0 is raised to 5 s, so a failed handshake has to be reported as kind 1 before
    // kind 4 could come.
    ASSERT_TRUE(LlsRecognizer::Init("app", kKey, service.url("/openapi/stream/upload").c_str(), 0, 8, 0));
    Results results;
    ASSERT_TRUE(LlsRecognizer::AlignLine("hello", (dir.path() + "/hello.wav").c_str(), &Results::Callback, &results));
    // Frames arrive only where the certificate was accepted. Waiting for three also ensures that
    // back() below has an element.
    if (c.kind == 0) {
      ASSERT_TRUE(service.WaitForFrames(3, 20000));
      for (int i = 0; i < 2000 && service.frames().back().payload != "EOS"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A successful reply needs no msg.
      service.Send(2, Reply("{\"status\":0,\"result\":\"" + Base64("fine") + "\"}"));
    }
    ASSERT_TRUE(results.Wait(1)) << c.ca_file;
    EXPECT_EQ(results.got[0].first, c.kind) << c.ca_file << ": " << results.got[0].second;
    if (c.kind == 0) {
      EXPECT_EQ(results.got[0].second, "fine");
    }
    service.Stop();
  }
  // The CA file is a static setting, so it is reset for whatever test runs next.
  rtc::WebSocketClient::SetCaFile("");
  work.Stop();
  LlsRecognizer::SetWorkThread(nullptr);
}

}  // namespace
