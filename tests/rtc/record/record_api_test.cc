// The device object's recording operations over the stand-in microphone,
// which plays a spoken sentence followed by silence, and the stand-in camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/test_util.h"
#include "record_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/common_types.h"
#include "webrtc/media/devices/standin_devices.h"

using record_test::WaitFor;
using tovel_rtc::JanusDevice;

namespace {

struct Collected {
  std::mutex mutex;
  std::string bytes;
  std::vector<int> vad;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes.size();
  }
};

void Collect(const int16_t* data, int bytes, int vad, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
  c->vad.push_back(vad);
}

std::string Soxi(const std::string& flag, const std::string& path) {
  std::string out;
  EXPECT_EQ(cliptest::Run("soxi " + flag + " '" + path + "' 2>/dev/null", &out), 0) << path;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class RecordApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_dir_ = new std::string(cliptest::MakeTempDir("record_api_speech"));
    const std::string spoken = *speech_dir_ + "/spoken.wav";
    // About two seconds of speech, then a second and a half of silence.
    ASSERT_EQ(cliptest::Run("espeak-ng -v en-us -s 140 -w '" + spoken + "' 'hello world this is a test of the recorder'"),
              0);
    ASSERT_EQ(cliptest::Run("sox '" + spoken + "' -r 48000 -c 1 -b 16 '" + *speech_dir_ + "/mic.wav' pad 0 1.5"), 0);
  }
  static void TearDownTestSuite() {
    cliptest::Run("rm -rf '" + *speech_dir_ + "'");
    delete speech_dir_;
  }

  void SetUp() override {
    dir_ = cliptest::MakeTempDir("record_api");
    tovel_rtc::SetRecordFolders({dir_});
    webrtc::standin::ResetDevices();
    auto mics = webrtc::standin::Microphones();
    for (auto& m : mics) m.wav_path = *speech_dir_ + "/mic.wav";
    webrtc::standin::SetMicrophones(mics);
    device_ = JanusDevice::GetInstance();
    device_->SetDefaultVideoDevice("Standin Camera A");
    ASSERT_TRUE(device_->InitDevices());
  }
  void TearDown() override {
    device_->Shutdown();
    webrtc::standin::ResetDevices();
    tovel_rtc::SetRecordFolders({});
    cliptest::FinishDir(dir_);
  }

  static std::string* speech_dir_;
  std::string dir_;
  JanusDevice* device_ = nullptr;
};

std::string* RecordApiTest::speech_dir_ = nullptr;

TEST_F(RecordApiTest, VoiceEngineRecordingIsIdOneWithSixteenKilohertzMonoAndItsCallbackBytes) {
  const std::string path = dir_ + "/mic.wav";
  ASSERT_EQ(device_->StartMicRecord2(path.c_str(), 16000, 1, 0, -1), 1);
  Collected got;
  EXPECT_TRUE(device_->MonitorMicData2(1, Collect, &got));
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 16000 * 2; }, 15000));
  EXPECT_GT(device_->GetRecordLevel(1), 1000);
  EXPECT_EQ(device_->GetRecordVad(1), 1);  // no detector
  EXPECT_TRUE(device_->StopMicRecord2(1));
  EXPECT_FALSE(device_->StopMicRecord2(1));
  EXPECT_FALSE(device_->MonitorMicData2(1, Collect, &got));
  EXPECT_EQ(device_->GetRecordLevel(1), 0);
  EXPECT_EQ(Soxi("-r", path), "16000");
  EXPECT_EQ(Soxi("-c", path), "1");
  const cliptest::Bytes file = cliptest::ReadFile(path);
  const std::string data(file.begin() + 44, file.end());
  std::lock_guard<std::mutex> lock(got.mutex);
  ASSERT_LE(got.bytes.size(), data.size());
  EXPECT_EQ(data.substr(data.size() - got.bytes.size()), got.bytes);  // the callback saw the file's tail
  cliptest::KeepArtifact(path);
}

// Recordings overlap, each under its own id: stopping, watching or measuring
// one leaves the other alone.
TEST_F(RecordApiTest, OverlappingRecordingsEachHaveTheirOwnId) {
  const std::string wav = dir_ + "/first.wav", mp3 = dir_ + "/second.mp3";
  ASSERT_EQ(device_->StartMicRecord2(wav.c_str(), 16000, 1, 0, -1), 1);
  ASSERT_EQ(device_->StartMicRecord2(mp3.c_str(), 44100, 2, 0, -1), 2);
  Collected first, second;
  EXPECT_TRUE(device_->MonitorMicData2(1, Collect, &first));
  EXPECT_TRUE(device_->MonitorMicData2(2, Collect, &second));
  ASSERT_TRUE(WaitFor([&] { return first.size() >= 16000 * 2 && second.size() >= 16000; }, 15000));
  EXPECT_TRUE(device_->StopMicRecord2(1));
  EXPECT_FALSE(device_->StopMicRecord2(1));
  EXPECT_FALSE(device_->MonitorMicData2(1, Collect, &first));
  EXPECT_EQ(device_->GetRecordLevel(1), 0);
  const size_t first_bytes = first.size();
  const size_t second_bytes = second.size();
  // The second goes on alone, and a new recording takes the free id 1.
  ASSERT_TRUE(WaitFor([&] { return second.size() >= second_bytes + 16000; }, 15000));
  EXPECT_GT(device_->GetRecordLevel(2), 0);
  EXPECT_EQ(first.size(), first_bytes);
  const std::string third = dir_ + "/third.wav";
  ASSERT_EQ(device_->StartMicRecord2(third.c_str(), 8000, 1, 0, -1), 1);
  EXPECT_TRUE(device_->StopMicRecord2(2));
  EXPECT_TRUE(device_->StopMicRecord2(1));
  EXPECT_EQ(device_->GetRecordVad(2), 0);
  for (const std::string& path : {wav, mp3}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(cliptest::DecodesCleanly(path));
    cliptest::KeepArtifact(path);
  }
  EXPECT_EQ(Soxi("-r", wav), "16000");
  std::string format;
  cliptest::Run("ffprobe -v error -show_entries stream=channels,sample_rate -of csv=p=0 '" + mp3 + "'", &format);
  EXPECT_EQ(format, "44100,2\n");
  // The second file holds more than the first: it kept recording.
  auto seconds = [](const std::string& path) {
    std::string out;
    cliptest::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &out);
    return out.empty() ? 0.0 : std::stod(out);
  };
  EXPECT_GT(seconds(mp3), seconds(wav) + 0.5);
}

TEST_F(RecordApiTest, LimitAndMp3ByThePath) {
  const std::string wav = dir_ + "/limit.wav";
  ASSERT_EQ(device_->StartMicRecord2(wav.c_str(), 16000, 1, 16000, -1), 1);
  Collected got;
  device_->MonitorMicData2(1, Collect, &got);
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 16000 * 2; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames past the limit are dropped
  EXPECT_TRUE(device_->StopMicRecord2(1));
  EXPECT_EQ(Soxi("-s", wav), "16160");

  const std::string mp3 = dir_ + "/voice.MP3";
  ASSERT_EQ(device_->StartMicRecord2(mp3.c_str(), 16000, 1, 0, -1), 1);
  Collected bytes;
  device_->MonitorMicData2(1, Collect, &bytes);
  ASSERT_TRUE(WaitFor([&] { return bytes.size() >= 16000; }, 15000));  // a second at 128 kb/s
  EXPECT_TRUE(device_->StopMicRecord2(1));
  std::string rate;
  cliptest::Run("ffprobe -v error -show_entries stream=bit_rate,channels,sample_rate -of csv=p=0 '" + mp3 + "'", &rate);
  EXPECT_EQ(rate, "16000,1,128000\n");
  EXPECT_TRUE(cliptest::DecodesCleanly(mp3));
  cliptest::KeepArtifact(mp3);
}

TEST_F(RecordApiTest, CallbackRecordingFollowsSpeechAndSilence) {
  JanusDevice::SetLuaMicDataCallback(Collect);
  Collected got;
  ASSERT_EQ(device_->StartMicRecordWithCallback(&got, 16000, 1, false, 2), 1);
  // Two passes of the sentence and its silence.
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 16000 * 2 * 7; }, 30000));
  EXPECT_TRUE(device_->StopMicRecord2(1));
  JanusDevice::SetLuaMicDataCallback(nullptr);
  std::lock_guard<std::mutex> lock(got.mutex);
  int changes = 0;
  for (size_t i = 1; i < got.vad.size(); ++i) changes += got.vad[i] != got.vad[i - 1];
  EXPECT_GE(changes, 2);
  EXPECT_LE(changes, 30);  // follows phrases, not single frames
  EXPECT_EQ(std::count(got.vad.begin(), got.vad.end(), -1), 0);
}

TEST_F(RecordApiTest, RawRecordingsAndCapturesShareOneIdCounter) {
  tovel_test::LogTap log;
  const std::string a = dir_ + "/a.wav", b = dir_ + "/b.wav";
  const int first = device_->StartMicRecord(a.c_str(), 16000, 1, 0);
  ASSERT_GE(first, 2);
  EXPECT_EQ(device_->StartMicRecord(b.c_str(), 48000, 2, 0), first + 1);
  EXPECT_EQ(device_->StartMicRecord("", 16000, 1, 0), 0);
  EXPECT_EQ(device_->StartMicRecord((dir_ + "/none/c.wav").c_str(), 16000, 1, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return device_->GetRecordLevel(first) > 0; }, 10000));
  EXPECT_FALSE(device_->StopMicRecord(1));  // the voice-engine recording is not a raw one
  EXPECT_TRUE(device_->StopMicRecord(0));
  EXPECT_TRUE(log.Has("reset to first cap_id " + std::to_string(first)));
  EXPECT_FALSE(device_->StopMicRecord(first));
  EXPECT_TRUE(device_->StopMicRecord(first + 1));
  EXPECT_GT(std::stol(Soxi("-s", a)), 0);
  EXPECT_EQ(Soxi("-r", b), "48000");
  EXPECT_EQ(Soxi("-c", b), "2");

  const std::string flv = dir_ + "/cam.flv";
  const int capture = device_->StartCapture(flv.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
  EXPECT_EQ(capture, first + 2);
  EXPECT_EQ(device_->camera_capture_id, capture);
  tovel_rtc::CaptureStat stat{};
  ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(capture, &stat) && stat.encoded >= 15; }, 15000));
  EXPECT_GE(stat.captured, stat.encoded);
  EXPECT_TRUE(device_->SetCaptureBlur(capture, 0, 0, 8, 0.1f, 0.1f, 0.3f, 0.3f));
  EXPECT_TRUE(device_->ClearCaptureBlur(capture, -1));
  EXPECT_FALSE(device_->SetCaptureBlur(987654, 0, 0, 8, 0.1f, 0.1f, 0.3f, 0.3f));
  EXPECT_TRUE(log.Has("no such capture 987654"));
  EXPECT_FALSE(device_->NewSegment(capture, "x"));  // not HLS
  EXPECT_FALSE(device_->StopCapture(987654));
  EXPECT_EQ(device_->camera_capture_id, capture);
  // A stop from another thread waits while the casting server's window stream uses the
  // capture: its writer stays in place until that use is over.
  std::atomic<bool> in_use{false};
  bool writer_kept = false;
  std::thread user([&] {
    device_->WithCapture(capture, [&](tovel_rtc::ScreenCaptureFlv& c) {
      in_use = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer_kept = c.writer() != nullptr;
    });
  });
  while (!in_use) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(device_->StopCapture(capture));
  user.join();
  EXPECT_TRUE(writer_kept);
  EXPECT_FALSE(device_->WithCapture(capture, [](tovel_rtc::ScreenCaptureFlv&) {}));
  EXPECT_EQ(device_->camera_capture_id, 0);
  EXPECT_FALSE(device_->GetCaptureStat(capture, &stat));
  const auto streams = cliptest::ProbeStreams(flv);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("width"), "320");
  cliptest::KeepArtifact(flv);
}

TEST_F(RecordApiTest, CameraCaptureToEachFileKindWithMicrophone) {
  for (const char* ext : {".mp4", ".m3u8"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir_ + "/cam" + ext;
    const int id = device_->StartCapture(path.c_str(), tovel_rtc::ACM_MIC, 15, 320, 240, 300000, 32000);
    ASSERT_GE(id, 2);
    tovel_rtc::CaptureStat stat{};
    ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(id, &stat) && stat.encoded >= 30; }, 20000));
    if (std::string(ext) == ".m3u8") {
      EXPECT_TRUE(device_->NewSegment(id, "part two"));
    }
    ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(id, &stat) && stat.encoded >= 45; }, 20000));
    EXPECT_TRUE(device_->StopCapture(id));
    // The HLS writer names its playlist after the target, with its own extension added.
    const std::string written = std::string(ext) == ".m3u8" ? path + ".m3u8" : path;
    const auto streams = cliptest::ProbeStreams(written);
    ASSERT_GE(streams.size(), 2u);  // a playlist lists its streams per program
    bool video = false, audio = false;
    for (const auto& s : streams) {
      video = video || s.at("codec_type") == "video";
      audio = audio || s.at("codec_type") == "audio";
    }
    EXPECT_TRUE(video && audio);
    EXPECT_TRUE(cliptest::DecodesCleanly(written));
    cliptest::KeepArtifact(written);
  }
}

TEST_F(RecordApiTest, CameraCaptureJoinsARunningPreviewAndStoppingItKeepsThePreview) {
  cricket::VideoFormat format(320, 240, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
  ASSERT_TRUE(device_->StartPreview(format, "Standin Camera B", nullptr));
  EXPECT_FALSE(device_->StartPreview(format, "Standin Camera B", nullptr));  // one preview at a time
  EXPECT_EQ(device_->preview_camera_name, "Standin Camera B");
  const std::string path = dir_ + "/joined.flv";
  const int id = device_->StartCapture(path.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
  ASSERT_GE(id, 2);
  tovel_rtc::CaptureStat stat{};
  ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(id, &stat) && stat.encoded >= 10; }, 15000));
  EXPECT_TRUE(device_->StopCapture(id));
  // Whoever started the preview still shows it: it lives on, until they stop it.
  EXPECT_TRUE(device_->preview_capturer);
  EXPECT_EQ(device_->preview_camera_name, "Standin Camera B");
  EXPECT_TRUE(device_->StopPreview());
  EXPECT_FALSE(device_->preview_capturer);
  EXPECT_TRUE(device_->preview_camera_name.empty());
  EXPECT_FALSE(device_->StopPreview());
  EXPECT_EQ(cliptest::ProbeStreams(path).size(), 1u);
  EXPECT_FALSE(device_->StartPreview(format, "No Such Camera", nullptr));
  EXPECT_FALSE(device_->preview_capturer);
}

// Two captures of the camera share the preview they started: stopping one leaves the other
// recording to its end, and the last one stops the preview.
TEST_F(RecordApiTest, TheSharedPreviewLivesWhileACaptureUsesIt) {
  const std::string first = dir_ + "/first.flv", second = dir_ + "/second.flv";
  const int a = device_->StartCapture(first.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
  const int b = device_->StartCapture(second.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
  ASSERT_GE(a, 2);
  ASSERT_GE(b, 2);
  tovel_rtc::CaptureStat stat{};
  ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(b, &stat) && stat.encoded >= 15; }, 15000));
  EXPECT_TRUE(device_->StopCapture(a));
  EXPECT_TRUE(device_->preview_capturer);
  const int after_first = (device_->GetCaptureStat(b, &stat), stat.encoded);
  // The second goes on getting pictures for two more seconds.
  EXPECT_TRUE(WaitFor([&] { return device_->GetCaptureStat(b, &stat) && stat.encoded >= after_first + 25; }, 15000));
  EXPECT_TRUE(device_->StopCapture(b));
  EXPECT_FALSE(device_->preview_capturer);
  auto last_video = [](const std::string& path) {
    double last = 0;
    for (const auto& p : cliptest::ProbePackets(path))
      if (p.at("codec_type") == "video") last = std::max(last, std::atof(p.at("pts_time").c_str()));
    return last;
  };
  EXPECT_GT(last_video(second), last_video(first) + 1.5);
}

// A WAV recording on a full disk (a file-size limit here) reports the failure when it
// stops, logs it, and its header tells the sound the file holds.
TEST_F(RecordApiTest, AFullDiskEndsAWavRecordingWithAHeaderTrueToItsData) {
  const std::string path = dir_ + "/full.wav";
  tovel_test::LogTap log;
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {48044 + 1000, saved.rlim_max};  // 1.5 s at 16 kHz, and part of a frame
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int id = device_->StartMicRecord2(path.c_str(), 16000, 1, 0, -1);
  Collected got;
  if (id > 0) device_->MonitorMicData2(id, Collect, &got);
  const bool heard = WaitFor([&] { return got.size() >= 16000 * 2 * 3; }, 15000);  // 3 s heard
  const bool stopped = id > 0 && device_->StopMicRecord2(id);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(heard);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(log.Has("writing " + path + " failed")) << "no error logged";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 48044 + 1000);
  EXPECT_EQ((st.st_size - 44) % 2, 0);
  // sox reads exactly the samples the header announces, and they are all there.
  EXPECT_EQ(std::stol(Soxi("-s", path)), (st.st_size - 44) / 2);
  std::string raw;
  EXPECT_EQ(cliptest::Run("sox '" + path + "' -t raw - 2>&1 >/dev/null", &raw), 0);
  EXPECT_EQ(raw.find("premature"), std::string::npos) << raw;
  cliptest::KeepArtifact(path);
}

// Drops what the voice engine records.
class Discard : public webrtc::OutStream {
 public:
  bool Write(const void*, size_t) override { return true; }
};

// A start the voice engine refuses (its microphone recording taken by another user, as
// the streaming recogniser takes it) leaves no file behind.
TEST_F(RecordApiTest, ARefusedMicrophoneRecordingLeavesNoFile) {
  Discard other;
  webrtc::CodecInst codec{};
  codec.pltype = 100;
  std::strncpy(codec.plname, "L16", sizeof(codec.plname) - 1);
  codec.plfreq = 16000;
  codec.pacsize = 320;
  codec.channels = 1;
  codec.rate = 256000;
  ASSERT_TRUE(device_->StartRecordingMicrophone(&other, &codec));
  const std::string path = dir_ + "/refused.wav";
  EXPECT_EQ(device_->StartMicRecord2(path.c_str(), 16000, 1, 0, -1), 0);
  EXPECT_FALSE(cliptest::FileExists(path));
  EXPECT_TRUE(device_->StopRecordingMicrophone());
}

// Captures share the microphone with recordings: a capture's sound comes while a WAV
// records, and stopping a capture, with or without the microphone, leaves the WAV going.
TEST_F(RecordApiTest, CapturesShareTheMicrophoneWithARecording) {
  const std::string wav = dir_ + "/lesson.wav";
  ASSERT_EQ(device_->StartMicRecord2(wav.c_str(), 16000, 1, 0, -1), 1);
  Collected got;
  ASSERT_TRUE(device_->MonitorMicData2(1, Collect, &got));
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 16000 * 2; }, 15000));
  tovel_rtc::CaptureStat stat{};
  const std::string mic_flv = dir_ + "/with_mic.flv", speaker_flv = dir_ + "/speaker.flv";
  for (const auto& [path, mode] : {std::pair<std::string, int>{mic_flv, tovel_rtc::ACM_MIC},
                                   std::pair<std::string, int>{speaker_flv, tovel_rtc::ACM_SPEAKER}}) {
    SCOPED_TRACE(path);
    const int id = device_->StartCapture(path.c_str(), mode, 15, 320, 240, 300000, 32000);
    ASSERT_GE(id, 2);
    ASSERT_TRUE(WaitFor([&] { return device_->GetCaptureStat(id, &stat) && stat.encoded >= 30; }, 15000));
    EXPECT_TRUE(device_->StopCapture(id));
  }
  // The recording goes on after both captures stopped.
  const size_t after = got.size();
  EXPECT_TRUE(WaitFor([&] { return got.size() >= after + 16000 * 2; }, 5000)) << "the WAV recording was stopped";
  EXPECT_TRUE(device_->StopMicRecord2(1));
  int sound = 0;
  for (const auto& p : cliptest::ProbePackets(mic_flv)) sound += p.at("codec_type") == "audio";
  EXPECT_GT(sound, 20);  // about two seconds of AAC frames
  std::string tone;
  EXPECT_TRUE(cliptest::DecodesCleanly(mic_flv, &tone)) << tone;
  EXPECT_GT(std::stod(Soxi("-D", wav)), 4.5);
  cliptest::KeepArtifact(mic_flv);
  cliptest::KeepArtifact(wav);
}

// The capture operations and both conversions log their entry and their exit with the
// time they took.
TEST_F(RecordApiTest, CaptureOperationsAndConversionsAreTimed) {
  tovel_test::LogTap log;
  const std::string flv = dir_ + "/timed.flv";
  const int id = device_->StartCapture(flv.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
  ASSERT_GE(id, 2);
  tovel_rtc::CaptureStat stat{};
  device_->GetCaptureStat(id, &stat);
  device_->ClearCaptureBlur(id, -1);
  EXPECT_TRUE(device_->StopCapture(id));
  device_->StartScreen((dir_ + "/screen.flv").c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000, 999);
  device_->StartWindow((dir_ + "/window.flv").c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000, 0);
  const std::string wav = *speech_dir_ + "/spoken.wav", mp3 = dir_ + "/spoken.mp3";
  EXPECT_GT(device_->Wav2Mp3(wav.c_str(), mp3.c_str(), 5, 64), 0);
  device_->Mp3ToWav(mp3.c_str(), (dir_ + "/back.wav").c_str());
  for (const char* name : {"StartCapture", "GetCaptureStat", "ClearCaptureBlur", "StopCapture", "StartScreen",
                           "StartWindow", "Wav2Mp3", "Mp3ToWav"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(log.Has(std::string("come in ") + name));
    EXPECT_TRUE(log.Has(std::string(" ms, exit ") + name));
  }
}

TEST_F(RecordApiTest, TargetsOutsideTheRecordFoldersAreRefused) {
  tovel_test::LogTap log;
  EXPECT_EQ(device_->StartMicRecord2("/tmp/outside.wav", 16000, 1, 0, -1), 0);
  EXPECT_EQ(device_->StartMicRecord("/tmp/outside.wav", 16000, 1, 0), 0);
  EXPECT_EQ(device_->StartCapture("/tmp/outside.flv", tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000), -1);
  EXPECT_EQ(device_->StartCapture((dir_ + "/x.wav").c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000), -1);
  EXPECT_EQ(device_->StartCapture("rtmp://", tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000), -1);
  EXPECT_TRUE(log.Has("refused record target /tmp/outside.flv"));
  EXPECT_EQ(device_->camera_capture_id, 0);
  EXPECT_FALSE(device_->preview_capturer);  // nothing was started
}

// A program that exits while it records: the device object, a static, stops
// the recordings at exit, after the other statics are gone; the sanitizers
// turn a touch of freed memory there into a failed exit (the build without them
// aborted on a double free). After a long recording the media library's logger
// looks up its viewer again while it writes the closing lines.
TEST_F(RecordApiTest, ExitWhileRecordingIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int seconds : {0, 12}) {
    SCOPED_TRACE(seconds);
    const std::string flv = dir_ + "/exit" + std::to_string(seconds) + ".flv";
    const std::string wav = dir_ + "/exit" + std::to_string(seconds) + ".wav";
    EXPECT_EXIT(
        {
          const int id = device_->StartCapture(flv.c_str(), tovel_rtc::ACM_NONE, 15, 320, 240, 300000, 32000);
          bool started = id > 0 && device_->StartMicRecord(wav.c_str(), 16000, 1, 0) > 0;
          tovel_rtc::CaptureStat stat{};
          if (started && seconds > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            started = WaitFor([&] { return device_->GetCaptureStat(id, &stat) && stat.encoded > 0; }, 15000);
          }
          std::exit(started ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
