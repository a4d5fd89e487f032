// The casting service's media server over real HTTP clients (curl, ffprobe,
// the HTTP library's client) in the test's own network namespace: "/media"
// with ranges, the per-start token, a deleted file; "/window.flv" shared by
// several clients of one capture, which the last to leave stops.
//
// Window captures come from the capture source below: it starts real
// captures (H.264 and AAC into a sinks-only FLV writer) fed by the stand-in
// camera and microphone, the way the device object does for a window. The
// last test streams a real window of the X server (xvfb-run) through the
// device object itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../capture/capture_test_util.h"
#include "../capture/painted_window.h"
#include "cast_test_util.h"
#include "clipsave/ClipSaver.h"
#include "tovel_rtc/cast/device_capture_source.h"
#include "tovel_rtc/record/record_path.h"

namespace {

using cast_test::Shell;
using cast_test::WaitUntil;
using tovel_rtc::ScreenCaptureFlv;
using tovel_rtc::Upnp;

class StandinWindowCaptures : public tovel_rtc::CastCaptureSource {
 public:
  ~StandinWindowCaptures() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : captures_) c.second->Stop();
  }
  int LastWindowCaptureId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int StartWindow(const char* path, int audioMode, int fps, int, int, int videoBitrate, int audioBitrate,
                  intptr_t window) override {
    starts++;
    audio_mode = audioMode;
    started_window = window;
    auto capture = std::make_unique<ScreenCaptureFlv>(fps, videoBitrate, audioBitrate);
    if (!camera_.Feed(capture.get(), audioMode) || capture->Start(path) != 0) return -1;
    return Adopt(std::move(capture));
  }
  bool WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = captures_.find(id);
    if (it == captures_.end()) return false;
    use(*it->second);
    return true;
  }
  bool Has(int id) {
    return WithCapture(id, [](ScreenCaptureFlv&) {});
  }
  bool StopCapture(int id) override {
    std::unique_ptr<ScreenCaptureFlv> capture;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (last_ == id) last_ = 0;
      auto it = captures_.find(id);
      if (it == captures_.end()) return false;
      capture = std::move(it->second);
      captures_.erase(it);
    }
    stops++;
    return capture->Stop();
  }
  // A capture started elsewhere (to a file, say) becomes the last window capture.
  int Adopt(std::unique_ptr<ScreenCaptureFlv> capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_id_++;
    captures_[id] = std::move(capture);
    last_ = id;
    return id;
  }
  int Sinks(int id) {
    int sinks = -1;
    WithCapture(id, [&](ScreenCaptureFlv& capture) {
      if (auto* saver = dynamic_cast<ClipSaver*>(capture.writer())) sinks = saver->WriterCount();
    });
    return sinks;
  }
  capture_test::Camera& camera() { return camera_; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> audio_mode{-1};
  std::atomic<intptr_t> started_window{0};

 private:
  capture_test::Camera camera_;
  std::mutex mutex_;
  std::map<int, std::unique_ptr<ScreenCaptureFlv>> captures_;
  int next_id_ = 2;
  int last_ = 0;
};

// A client reading "/window.flv" on its own thread until Leave().
class StreamClient {
 public:
  explicit StreamClient(const std::string& url) {
    std::string host, path;
    tovel_rtc::SplitUrl(url, &host, &path);
    thread_ = std::thread([this, host, path] {
      httplib::Client client(host);
      client.set_read_timeout(30);
      client.Get(path, [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (head_.size() < 64) head_.append(data, std::min<size_t>(n, 64 - head_.size()));
        bytes_ += n;
        return !leave_;
      });
      done_ = true;
    });
  }
  ~StreamClient() { Leave(); }
  void Leave() {
    leave_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::string head() {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_;
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::string head_;
  size_t bytes_ = 0;
  std::atomic<bool> leave_{false};
  std::atomic<bool> done_{false};
};

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAST_REQUIRE_NETWORK();
    webrtc::standin::ResetDevices();
    char dir[] = "/tmp/tovel_cast_media_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    upnp_ = Upnp::getInstance();
    upnp_->start();
    ASSERT_TRUE(upnp_->running());
    ASSERT_FALSE(upnp_->urlPrefix().empty());
  }
  void TearDown() override {
    if (upnp_) {
      upnp_->stop(false);
      upnp_->SetCaptureSource(nullptr);
      upnp_->getWindowUrl(0);
    }
    captures_.reset();
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
    if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
  }

  // curl's status line: "<code> <content type>", the body in `body`.
  std::string Curl(const std::string& url, std::string* body, const std::string& range = "") {
    const std::string out = dir_ + "/curl.out";
    std::string status;
    Shell("curl -s --max-time 30 " + (range.empty() ? "" : "-r " + range + " ") + "-o '" + out +
              "' -w '%{http_code} %{content_type}' '" + url + "'",
          &status);
    if (body) {
      *body = ReadAll(out);
    }
    std::remove(out.c_str());
    return status;
  }
  static std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }
  StandinWindowCaptures* Captures() {
    captures_ = std::make_unique<StandinWindowCaptures>();
    upnp_->SetCaptureSource(captures_.get());
    return captures_.get();
  }

  Upnp* upnp_ = nullptr;
  std::string dir_;
  std::unique_ptr<StandinWindowCaptures> captures_;
};

TEST_F(MediaServerTest, MediaFileWithRangesTokenAndDeletion) {
  const std::string file = dir_ + "/clip.flv";
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 31 + i / 256);
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const std::string url = upnp_->setMediaFile(file.c_str());
  const std::string token = upnp_->token();
  ASSERT_EQ(32u, token.size());
  ASSERT_EQ(upnp_->urlPrefix() + "/" + token + "/media", url);

  std::string body;
  EXPECT_EQ("200 video/flv", Curl(url, &body));
  EXPECT_EQ(content, body);
  struct Range {
    const char* asked;
    size_t from, count;
  } ranges[] = {{"100-199", 100, 100}, {"9990-", 9990, 10}, {"0-0", 0, 1}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.asked);
    EXPECT_EQ("206 video/flv", Curl(url, &body, r.asked));
    EXPECT_EQ(content.substr(r.from, r.count), body);
  }

  // Without the token, or with another one, nothing is served.
  const std::string other = std::string(token.rbegin(), token.rend());
  for (const std::string& bad : {upnp_->urlPrefix() + "/media", upnp_->urlPrefix() + "/" + other + "/media",
                                 upnp_->urlPrefix() + "/" + token + "media", upnp_->urlPrefix() + "/" + token}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ("403 text/plain", Curl(bad, &body));
    EXPECT_EQ("forbidden", body);
  }
  // The server listens on the address of its URLs only.
  std::string refused;
  EXPECT_EQ(7, Shell("curl -s --max-time 10 -o /dev/null 'http://127.0.0.1:" + std::to_string(upnp_->port()) +
                         "/" + token + "/media'",
                     &refused));

  ASSERT_EQ(0, std::remove(file.c_str()));
  EXPECT_EQ("404 text/plain", Curl(url, &body));
  EXPECT_EQ("file not found", body);
  EXPECT_EQ("", upnp_->setMediaFile(""));
  EXPECT_EQ("404", Curl(url, &body).substr(0, 3));

  // A new start hands out a new token; the old URLs stop working.
  const std::string old_url = upnp_->setMediaFile(dir_.c_str());
  upnp_->stop(false);
  EXPECT_EQ("", upnp_->getWindowUrl());
  upnp_->start();
  EXPECT_NE(token, upnp_->token());
  EXPECT_NE(old_url, upnp_->setMediaFile(dir_.c_str()));
  // A folder is not a file.
  EXPECT_EQ("404 text/plain", Curl(upnp_->setMediaFile(dir_.c_str()), &body));
}

TEST_F(MediaServerTest, WindowStreamNeedsTheTokenAndAWindow) {
  StandinWindowCaptures* captures = Captures();
  std::string body;
  // No window to cast and no capture running: nothing starts.
  const std::string url = upnp_->getWindowUrl();
  ASSERT_EQ(upnp_->urlPrefix() + "/" + upnp_->token() + "/window.flv", url);
  EXPECT_EQ("404 text/plain", Curl(url, &body));
  EXPECT_EQ("file not found", body);
  // With a window set, a request without the token still starts nothing.
  ASSERT_EQ(url, upnp_->getWindowUrl(0x2a));
  EXPECT_EQ("403 text/plain", Curl(upnp_->urlPrefix() + "/window.flv", &body));
  EXPECT_EQ(0, captures->starts.load());

  // With it: H.264 and AAC, starting with the FLV file header.
  std::string probe;
  ASSERT_EQ(0, Shell("timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + url + "'",
                     &probe))
      << probe;
  EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
  EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
  EXPECT_EQ(1, captures->starts.load());
  EXPECT_EQ(tovel_rtc::ACM_BOTH, captures->audio_mode.load());
  EXPECT_EQ(0x2a, captures->started_window.load());
  // ffprobe has left: its capture ended with it.
  EXPECT_TRUE(WaitUntil([&] { return captures->stops.load() == 1; }));

  StreamClient client(url);
  ASSERT_TRUE(WaitUntil([&] { return client.head().size() >= 13; }));
  const std::string head = client.head();
  // Signature, version, flags (sound at least: a capture that has not seen its first
  // picture yet announces no video), header length 9, first back-pointer 0.
  EXPECT_EQ(std::string("FLV\x01", 4), head.substr(0, 4));
  EXPECT_TRUE(head[4] & 0x04);
  EXPECT_EQ(std::string("\0\0\0\x09\0\0\0\0", 8), head.substr(5, 8));
  client.Leave();
  EXPECT_TRUE(WaitUntil([&] { return captures->stops.load() == 2; }));
}

TEST_F(MediaServerTest, ClientsShareOneCaptureAndTheLastToLeaveStopsIt) {
  StandinWindowCaptures* captures = Captures();
  const std::string url = upnp_->getWindowUrl(7);
  StreamClient first(url);
  ASSERT_TRUE(WaitUntil([&] { return first.bytes() > 0; }));
  StreamClient second(url);
  ASSERT_TRUE(WaitUntil([&] { return second.bytes() > 0; }));
  EXPECT_EQ(1, captures->starts.load());
  const int id = captures->LastWindowCaptureId();
  EXPECT_EQ(2, captures->Sinks(id));

  first.Leave();
  ASSERT_TRUE(WaitUntil([&] { return captures->Sinks(id) == 1; }));
  const size_t before = second.bytes();
  EXPECT_TRUE(WaitUntil([&] { return second.bytes() > before; })) << "the capture stopped with the first client";
  EXPECT_EQ(0, captures->stops.load());

  second.Leave();
  EXPECT_TRUE(WaitUntil([&] { return captures->stops.load() == 1; }));
  EXPECT_FALSE(captures->Has(id));
}

TEST_F(MediaServerTest, CaptureWritingAFileGoesOnAndOtherWritersAreLeftAlone) {
  StandinWindowCaptures* captures = Captures();
  const std::string url = upnp_->getWindowUrl(7);
  struct Case {
    const char* file;
    bool streams;
  } cases[] = {{"/lesson.flv", true}, {"/lesson.mp4", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto capture = std::make_unique<ScreenCaptureFlv>(15, 600 * 1024, 32768);
    ASSERT_TRUE(captures->camera().Feed(capture.get(), tovel_rtc::ACM_MIC));
    ASSERT_EQ(0, capture->Start((dir_ + c.file).c_str()));
    const int id = captures->Adopt(std::move(capture));
    if (c.streams) {
      StreamClient client(url);
      ASSERT_TRUE(WaitUntil([&] { return client.bytes() > 0; }));
      EXPECT_EQ(2, captures->Sinks(id));
      client.Leave();
      ASSERT_TRUE(WaitUntil([&] { return captures->Sinks(id) == 1; }));
    } else {
      std::string body;
      EXPECT_EQ("404 text/plain", Curl(url, &body));
      EXPECT_EQ("file not found", body);
    }
    EXPECT_TRUE(captures->Has(id));
    EXPECT_EQ(0, captures->stops.load());
    EXPECT_EQ(0, captures->starts.load());
    EXPECT_TRUE(captures->StopCapture(id));
    captures->stops = 0;
  }
}

// The "Record" settings the window stream reads, in the order it reads them.
class RecordSettings : public tovel_rtc::DeviceSettings {
 public:
  explicit RecordSettings(std::map<std::string, int> values) : values_(std::move(values)) {}
  std::string GetString(const char*, const char*, const std::string& def) override { return def; }
  void SetString(const char*, const char*, const std::string&) override {}
  int GetInt(const char* group, const char* key, int def) override {
    std::lock_guard<std::mutex> lock(mutex_);
    read_.push_back(std::string(group) + "/" + key);
    auto it = values_.find(key);
    return it == values_.end() ? def : it->second;
  }
  void SetInt(const char*, const char*, int) override {}
  std::vector<std::string> read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> values_;
  std::vector<std::string> read_;
};

TEST_F(MediaServerTest, WindowOfTheDeviceObjectStreamsWithItsPicture) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  capture_test::PaintedWindow window(320, 240, 0x0000FF);  // blue
  ASSERT_TRUE(window.ok());
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  tovel_rtc::DeviceCaptureSource source(device);
  // A quarter of the window's pixels: the capture halves both sides.
  RecordSettings settings({{"MaxWidth", 160}, {"MaxHeight", 120}, {"Fps", 10}});
  upnp_->SetCaptureSource(&source);
  upnp_->SetSettings(&settings);
  const std::string url = upnp_->getWindowUrl(window.id());

  std::string probe;
  ASSERT_EQ(0, Shell("timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + url +
                         "'",
                     &probe))
      << probe;
  EXPECT_NE(std::string::npos, probe.find("h264,160,120")) << probe;
  EXPECT_NE(std::string::npos, probe.find("aac")) << probe;
  EXPECT_EQ((std::vector<std::string>{"Record/VideoBitRate", "Record/AudioBitRate", "Record/MaxWidth",
                                      "Record/MaxHeight", "Record/Fps"}),
            settings.read());
  // The capture the stream started ends with its last client.
  EXPECT_TRUE(WaitUntil([&] { return device->LastWindowCaptureId() == 0; }));

  // A few seconds of the stream: the FLV header, then the window's blue.
  const std::string saved = dir_ + "/window.flv";
  Shell("curl -s --max-time 4 -o '" + saved + "' '" + url + "'");
  const std::string body = ReadAll(saved);
  ASSERT_GE(body.size(), 13u);
  EXPECT_EQ(std::string("FLV\x01", 4), body.substr(0, 4));
  std::string rgb;
  ASSERT_EQ(0, Shell("ffmpeg -loglevel error -i '" + saved +
                         "' -frames:v 1 -vf crop=2:2:80:60 -f rawvideo -pix_fmt rgb24 - 2>/dev/null",
                     &rgb));
  ASSERT_GE(rgb.size(), 3u);
  EXPECT_LT(static_cast<unsigned char>(rgb[0]), 40);
  EXPECT_LT(static_cast<unsigned char>(rgb[1]), 40);
  EXPECT_GT(static_cast<unsigned char>(rgb[2]), 210);
  EXPECT_TRUE(WaitUntil([&] { return device->LastWindowCaptureId() == 0; }));

  // A window capture the page started to a file: the stream joins it and leaves it running.
  const std::string lesson = dir_ + "/lesson.flv";
  tovel_rtc::SetRecordFolders({dir_});
  const int id = device->StartWindow(lesson.c_str(), tovel_rtc::ACM_NONE, 10, 640, 480, 300000, 32000, window.id());
  ASSERT_GE(id, 2);
  {
    StreamClient client(url);
    ASSERT_TRUE(WaitUntil([&] { return client.bytes() > 0; }));
    client.Leave();
  }
  EXPECT_EQ(id, device->LastWindowCaptureId());
  EXPECT_TRUE(device->StopCapture(id));
  tovel_rtc::SetRecordFolders({});
  upnp_->SetSettings(nullptr);
  EXPECT_EQ(1u, cliptest::ProbeStreams(lesson).size());
  EXPECT_TRUE(cliptest::DecodesCleanly(lesson));
}

}  // namespace
