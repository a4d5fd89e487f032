#include "tovel_rtc/capture/screen_capture_flv.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "clipsave/ClipSaver.h"
#include "clipsave/Mp4Writer.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/common_video/include/yuv_smooth.h"
#include "webrtc/modules/video_coding/codecs/h264/include/h264.h"

namespace tovel_rtc {

namespace {

constexpr unsigned kMinBitrateKbps = 300;
constexpr uint32_t kCodecH264 = 7;
constexpr int kCodecAac = 10;
constexpr int kAacProfileLc = 2;
constexpr int kCapturedAudioRate = 16000;  // the voice engine's rate without a codec record

bool InUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }

}  // namespace

CaptureWriterKind ChooseCaptureWriter(const char* path) {
  if (!path || !*path) return CaptureWriterKind::kNone;
  if (strncasecmp(path, "rtmp://", 7) == 0) return CaptureWriterKind::kRtmp;
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const char* dot = std::strrchr(name, '.');
  if (!dot) return CaptureWriterKind::kNone;
  const char* ext = dot + 1;
  if (strcasecmp(ext, "flv") == 0) return CaptureWriterKind::kFlv;
  if (strcasecmp(ext, "mp4") == 0) return CaptureWriterKind::kMp4;
  if (strcasecmp(ext, "m3u8") == 0) return CaptureWriterKind::kHls;
  return CaptureWriterKind::kNone;
}

ScreenCaptureFlv::ScreenCaptureFlv(int fps, int videoBitrate, int audioBitrate)
    : ScreenCapture(fps), audio_bitrate_(audioBitrate) {
  configured_kbps_ = videoBitrate / 1024;
  settings_.codecType = webrtc::kVideoCodecH264;
  settings_.startBitrate = kMinBitrateKbps;
  settings_.maxBitrate = static_cast<unsigned>(configured_kbps_) < kMinBitrateKbps
                             ? kMinBitrateKbps
                             : static_cast<unsigned>(configured_kbps_);
  settings_.targetBitrate = (4 * settings_.maxBitrate + 300) / 5;
  settings_.mode = webrtc::kScreensharing;
}

ScreenCaptureFlv::~ScreenCaptureFlv() { ScreenCaptureFlv::Stop(); }

bool ScreenCaptureFlv::OpenWriter(CaptureWriterKind kind, const char* path) {
  const int channels = audio_mode() == ACM_BOTH2 ? 2 : 1;
  switch (kind) {
    case CaptureWriterKind::kFlv: {
      LOG(LS_INFO) << "Start ClipSaver";
      ClipSaver* saver = new ClipSaver(true);
      if (audio_mode() != ACM_NONE) saver->SetAudio(kCodecAac, kCapturedAudioRate, channels, kAacProfileLc);
      writer_ = saver;
      break;
    }
    case CaptureWriterKind::kMp4:
      LOG(LS_INFO) << "Start Mp4Writer " << path;
      writer_ = new Mp4Writer();
      // Announced before Open, as for FLV: whichever stream comes first, the file written so
      // far describes both.
      if (audio_mode() != ACM_NONE) writer_->SetAudio(kCodecAac, kCapturedAudioRate, channels, kAacProfileLc);
      break;
    case CaptureWriterKind::kRtmp: {
      LOG(LS_INFO) << "Start RtmpWriter " << path;
      rtmp_ = new SrsRtmp(this);
      writer_ = rtmp_;
      {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        reconnect_stop_ = false;
        reconnect_wanted_ = false;
        reconnect_delay_ms_ = kFirstReconnectDelayMs;
      }
      reconnect_thread_ = std::thread([this] { ReconnectLoop(); });
      break;
    }
    case CaptureWriterKind::kHls:
      LOG(LS_INFO) << "Start HlsWriter";
      return hls_.Open(path);
    default:
      LOG(LS_ERROR) << "no writer for " << path;
      return false;
  }
  return writer_->Open(path);
}

int ScreenCaptureFlv::Start(const char* path) {
  if (!path || !*path) {
    LOG(LS_WARNING) << "start skip with empty path";
    return -1;
  }
  ScreenCapture::Start(path);
  const CaptureWriterKind kind = ChooseCaptureWriter(path);
  kind_ = kind;
  write_failed_ = false;
  int result = -1;
  if (std::strlen(path) > kMaxCapturePath) {
    LOG(LS_ERROR) << "ScreenCaptureFlv::Start: path longer than " << kMaxCapturePath << " characters";
  } else if (OpenWriter(kind, path)) {
    result = 0;
  }
  if (result != 0) {
    LOG(LS_ERROR) << "unable to open " << path;
    Stop();
  } else {
    path_ = path;
    start_us_ = rtc::TimeMicros();
    first_written_ts_ = -1;
    frames_since_key_ = 0;
    last_video_ts_ = -1;
    last_audio_ts_ = -1;
    webrtc::VideoEncoder* encoder =
        force_fallback_ ? nullptr : webrtc::VideoEncoder::Create(webrtc::VideoEncoder::kH264);
    delete encoder_;
    encoder_ = encoder;
    settings_.width = 0;
    settings_.height = 0;
    if (encoder_) encoder_->RegisterEncodeCompleteCallback(this);
    ready_ = true;
  }
  LOG(LS_INFO) << "Start " << path << " return " << result;
  return result;
}

bool ScreenCaptureFlv::Stop() {
  ready_ = false;
  bool result = ScreenCapture::Stop();
  StopReconnects();
  // The writer goes first: an RTMP send thread may still step the encoder's rate.
  if (writer_) {
    // A file that could not be finished is a failed recording; a publish reconnects instead.
    if (!writer_->Close() && kind_ != CaptureWriterKind::kRtmp && !write_failed_.exchange(true))
      LOG(LS_ERROR) << "unable to finish " << path_;
    delete writer_;
    writer_ = nullptr;
    rtmp_ = nullptr;
  }
  DestroyAudioCodec();
  x264_.Release();
  delete encoder_;
  encoder_ = nullptr;
  hls_.Close();  // writes the final playlist
  if (hls_.failed() && !write_failed_.exchange(true)) LOG(LS_ERROR) << "unable to finish " << path_;
  if (write_failed_) result = false;
  retry_count_ = 0;
  LOG(LS_INFO) << "Stop return " << result;
  return result;
}

int64_t ScreenCaptureFlv::SinceStart(int64_t capture_us) const {
  const int64_t us = capture_us - start_us_;
  return us >= 0 ? us / 1000 : -((999 - us) / 1000);
}

unsigned ScreenCaptureFlv::AfterLast(unsigned ts, int64_t* last) {
  if (*last >= 0 && static_cast<int64_t>(ts) <= *last) ts = static_cast<unsigned>(*last + 1);
  *last = ts;
  return ts;
}

void ScreenCaptureFlv::ApplyBlur(const cricket::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(blur_mutex_);
  if (blurs_.empty()) return;
  // The picture changes in place, in the frame's shared pixel buffer.
  uint8_t* y_plane = const_cast<uint8_t*>(frame.GetYPlane());
  const int stride = frame.GetYPitch();
  for (const auto& entry : blurs_) {
    const BlurRect& r = entry.second;
    if (r.width == 0 || r.height == 0) continue;
    const int x0 = static_cast<int>(frame.width() * r.x);
    const int y0 = static_cast<int>(frame.height() * r.y);
    int w = static_cast<int>(frame.width() * r.width);
    int h = static_cast<int>(frame.height() * r.height);
    // x + width may pass 1: keep the region inside the picture.
    if (x0 + w > frame.width()) w = frame.width() - x0;
    if (y0 + h > frame.height()) h = frame.height() - y0;
    if (w <= 0 || h <= 0) continue;
    YuvSmooth(y_plane + static_cast<ptrdiff_t>(y0) * stride + x0, w, h, stride, r.method, r.args, r.args, 0.0,
              0.0);
  }
}

bool ScreenCaptureFlv::EncodeVideo(const cricket::VideoFrame& frame) {
  if (!ready_) return false;
  ApplyBlur(frame);
  if (encoder_)
    EncodePrimary(frame);
  else
    EncodeFallback(frame);
  return true;
}

void ScreenCaptureFlv::EncodePrimary(const cricket::VideoFrame& frame) {
  if (frame.width() != settings_.width || frame.height() != settings_.height) {
    webrtc::VideoCodec settings = settings_;
    settings.width = static_cast<uint16_t>(frame.width());
    settings.height = static_cast<uint16_t>(frame.height());
    settings.maxFramerate = static_cast<unsigned char>(1000000000LL / video_format().interval);
    settings.codecSpecific.H264.keyFrameInterval = 2 * settings.maxFramerate;
    const int32_t result = encoder_->InitEncode(&settings, 1, 1440);
    LOG(LS_INFO) << "InitH264Encode " << frame.width() << "x" << frame.height() << ", return " << result;
    if (result < 0) return;
    if (writer_) writer_->SetVideo(kCodecH264, frame.width(), frame.height(), settings.maxFramerate);
    settings_ = settings;
    hls_.NewSegment(true, nullptr);  // ignored while closed
  }
  if (need_key_frame_) {
    const std::vector<webrtc::FrameType> types{webrtc::kVideoFrameKey};
    encoder_->Encode(frame, nullptr, &types);
  } else {
    encoder_->Encode(frame, nullptr, nullptr);
  }
}

void ScreenCaptureFlv::EncodeFallback(const cricket::VideoFrame& frame) {
  const size_t needed = static_cast<size_t>(frame.width()) * static_cast<size_t>(frame.height());
  if (x264_out_.size() < needed) x264_out_.resize(needed);
  int64_t time_ms = rtc::TimeMillis();
  const int fps = static_cast<int>(1000000000LL / video_format().interval);
  if (!x264_.initialized) {
    LOG(LS_INFO) << "InitX264Encode with " << frame.width() << "x" << frame.height();
    x264_.SetSize(frame.width(), frame.height());
    x264_.bitrate = static_cast<int>(settings_.maxBitrate);
    x264_.quality = 100;
    x264_.maxFps = 24;
    x264_.preset = 0;
    x264_.Init();
    settings_.width = static_cast<uint16_t>(frame.width());
    settings_.height = static_cast<uint16_t>(frame.height());
    if (writer_) writer_->SetVideo(kCodecH264, frame.width(), frame.height(), fps);
    need_key_frame_ = true;
  } else if (frame.width() != x264_.width || frame.height() != x264_.height) {
    x264_.Release();
    LOG(LS_INFO) << "resize frame from " << x264_.width << "x" << x264_.height << " to " << frame.width()
                 << "x" << frame.height();
    x264_.SetSize(frame.width(), frame.height());
    x264_.Init();
    if (frame.width() > settings_.width || frame.height() > settings_.height) {
      settings_.width = static_cast<uint16_t>(frame.width());
      settings_.height = static_cast<uint16_t>(frame.height());
      if (writer_) writer_->SetVideo(kCodecH264, frame.width(), frame.height(), fps);
    }
    need_key_frame_ = true;
    hls_.NewSegment(true, nullptr);
  }
  if (!x264_.initialized) {
    LOG(LS_WARNING) << "no encode skip OnGotFrame";
    return;
  }
  // Key frames at the interval the platform's encoder keeps (two seconds), so that a
  // recording seeks and a segment cuts as often.
  if (frames_since_key_ >= 2 * std::max(fps, 1)) need_key_frame_ = true;
  int key = need_key_frame_ ? 1 : 0;
  const int len = x264_.Encode(frame.GetYPlane(), frame.GetUPlane(), frame.GetVPlane(), frame.GetYPitch(),
                               frame.GetUPitch(), frame.GetVPitch(), x264_out_.data(), &time_ms, &key);
  if (len > 0) {
    frames_since_key_ = key ? 1 : frames_since_key_ + 1;
    WriteVideoFrame(x264_out_.data(), len, key != 0, frame.GetTimeStamp() / 1000);
  }
}

int32_t ScreenCaptureFlv::Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*,
                                  const webrtc::RTPFragmentationHeader*) {
  WriteVideoFrame(image._buffer, static_cast<int>(image._length), image._frameType == webrtc::kVideoFrameKey,
                  image.capture_time_ms_ * 1000);
  return 0;
}

void ScreenCaptureFlv::WriteVideoFrame(const uint8_t* data, int len, bool key, int64_t capture_us) {
  if (write_failed_) return;
  if (key) need_key_frame_ = false;
  // A picture is stamped when it was taken, not when its encoding ended; one taken
  // just before the start (the first, a key frame) is kept at the start.
  if (capture_us <= 0) capture_us = rtc::TimeMicros();
  const unsigned ts = AfterLast(static_cast<unsigned>(std::max<int64_t>(SinceStart(capture_us), 0)), &last_video_ts_);
  int64_t none = -1;
  first_written_ts_.compare_exchange_strong(none, ts);
  if (kind_ == CaptureWriterKind::kHls) {
    const int written = hls_.WriteVideo(const_cast<uint8_t*>(data), len, ts, key, 0);
    need_key_frame_ = written == 1;
    CheckWrite(written, "video");
  }
  if (writer_) {
    const int written = writer_->WriteVideo(const_cast<uint8_t*>(data), len, ts, key, 0);
    if (kind_ != CaptureWriterKind::kRtmp) CheckWrite(written, "video");
  }
}

void ScreenCaptureFlv::CheckWrite(int result, const char* stream) {
  if (result >= 0 || write_failed_.exchange(true)) return;
  // Nothing more is written: the file keeps what reached it whole.
  ready_ = false;
  LOG(LS_ERROR) << "writing " << stream << " to " << path_ << " failed: the capture stops writing";
}

bool ScreenCaptureFlv::InitAudioCodec(int sampleRate, int channels) {
  LOG(LS_INFO) << "InitAudioCodec " << sampleRate << "x" << channels;
  aac_ = IAACEncoder::CreateEncoder();
  int bytes_per_frame = 0;
  const AACEncoderConfig config{2, kAacProfileLc, audio_bitrate_, channels, sampleRate, 100, 1, 16};
  if (!aac_ || !aac_->Init(&config, &bytes_per_frame) || bytes_per_frame <= 0) {
    DestroyAudioCodec();
    return false;
  }
  if (writer_) writer_->SetAudio(kCodecAac, sampleRate, channels, kAacProfileLc);
  pending_frame_bytes_ = bytes_per_frame;
  audio_origin_us_ = mix_capture_us_ > 0 ? mix_capture_us_ : rtc::TimeMicros();
  audio_fed_samples_ = 0;
  audio_rate_ = sampleRate;
  audio_lag_frames_ = 0;
  return true;
}

void ScreenCaptureFlv::FollowAudioClock() {
  // Chunks arrive late when the machine is busy, never early: an arrival before the
  // count says that the first one came late, and the origin moves back to it. Over
  // about a quarter of a second of frames, the count must not stay behind the
  // arrivals by more than a tenth of a second (samples lost while a device restarted,
  // or dropped by a starved device); a late chunk followed by a burst moves nothing.
  constexpr int kLagFrames = 4;
  constexpr int64_t kMaxLagUs = 100000;
  if (mix_capture_us_ <= 0 || audio_rate_ <= 0) return;
  const int64_t counted_us = audio_origin_us_ + audio_fed_samples_ * 1000000 / audio_rate_;
  int64_t lag = mix_capture_us_ - counted_us;
  if (lag < 0) {
    audio_origin_us_ += lag;
    audio_lag_min_us_ -= lag;  // the lags seen so far, against the new origin
    lag = 0;
  }
  audio_lag_min_us_ = audio_lag_frames_ == 0 ? lag : std::min(audio_lag_min_us_, lag);
  if (++audio_lag_frames_ < kLagFrames) return;
  if (audio_lag_min_us_ > kMaxLagUs) {
    LOG(LS_WARNING) << "the sound's samples fell " << audio_lag_min_us_ / 1000
                    << " ms behind the clock: its stamps move on";
    audio_origin_us_ += audio_lag_min_us_;
  }
  audio_lag_frames_ = 0;
}

void ScreenCaptureFlv::DestroyAudioCodec() {
  if (!aac_) return;
  LOG(LS_INFO) << "DestroyAudioCodec";
  IAACEncoder::DeleteEncoder(aac_);
  aac_ = nullptr;
}

void ScreenCaptureFlv::EncodeAudio(const int16_t* samples, int samplesPerChannel, int channels,
                                   int sampleRate) {
  if (!ready_) return;
  if (!aac_ && !InitAudioCodec(sampleRate, channels)) return;
  FollowAudioClock();
  aac_->Encode(reinterpret_cast<const uint8_t*>(samples), samplesPerChannel * channels * 2);
  audio_fed_samples_ += samplesPerChannel;
  if (pending_frame_bytes_ > 0) {
    // From now on every mixed frame is one AAC frame. The samples just fed
    // may live in the mix buffer, so it is resized only after feeding them.
    mix_buffer_.resize(static_cast<size_t>(pending_frame_bytes_ / 2));
    samples_per_frame_ = pending_frame_bytes_ / channels / 2;
    pending_frame_bytes_ = 0;
  }
  int len = 0;
  for (const uint8_t* frame = aac_->GetFrame(&len); !write_failed_ && frame && len > 0; frame = aac_->GetFrame(&len)) {
    // Stamped where its samples were captured: the encoder hands a frame out a frame or
    // two after them, and its priming frames lie before the first sample.
    const int64_t since =
        SinceStart(audio_origin_us_ + aac_->LastFrameStart() * 1000000 / std::max(audio_rate_, 1));
    // Sound from before the start (the priming) or from before the first picture written,
    // where the writers begin their time line, is left out: the next frame decodes without it.
    if (since < 0 || since < first_written_ts_) continue;
    int64_t none = -1;
    first_written_ts_.compare_exchange_strong(none, since);
    const unsigned ts = AfterLast(static_cast<unsigned>(since), &last_audio_ts_);
    if (writer_) {
      const int written = writer_->WriteAudio(const_cast<uint8_t*>(frame), len, ts);
      if (kind_ != CaptureWriterKind::kRtmp) CheckWrite(written, "sound");
    }
    if (kind_ == CaptureWriterKind::kHls) CheckWrite(hls_.WriteAudio(const_cast<uint8_t*>(frame), len, ts), "sound");
  }
}

bool ScreenCaptureFlv::SetBlurRect(int blurId, int method, int args, float x, float y, float width,
                                   float height) {
  if (!InUnitRange(x) || !InUnitRange(y) || !InUnitRange(width) || !InUnitRange(height)) {
    LOG(LS_WARNING) << "ScreenCaptureFlv::SetBlurRect"
                    << ": " << blurId << " args error rect(" << x << "," << y << "," << width << "," << height
                    << ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(blur_mutex_);
  blurs_[blurId] = BlurRect{x, y, width, height, method, args};
  LOG(LS_INFO) << "ScreenCaptureFlv::SetBlurRect"
               << ": " << blurId << ": method=" << method << ",args=" << args << " rect(" << x << "," << y
               << "," << width << "," << height << ")";
  return true;
}

bool ScreenCaptureFlv::ClearBlur(int blurId) {
  std::lock_guard<std::mutex> lock(blur_mutex_);
  if (blurId == -1) {
    LOG(LS_INFO) << "clear " << blurs_.size() << " blurs";
    blurs_.clear();
    return true;
  }
  if (blurs_.erase(blurId)) {
    LOG(LS_INFO) << "clear blur " << blurId;
    return true;
  }
  LOG(LS_WARNING) << "clear blur error " << blurId;
  return false;
}

void ScreenCaptureFlv::OnOpen(const char* url) {
  LOG(LS_INFO) << "OnOpen " << url;
  retry_count_ = 0;
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  reconnect_delay_ms_ = kFirstReconnectDelayMs;
}

void ScreenCaptureFlv::OnDropPacket(int count) { LOG(LS_INFO) << "OnDropPacket " << count; }

void ScreenCaptureFlv::OnSendStat(int queuedMs, int /*bytesPerSecond*/) {
  const int b = configured_kbps_;
  if (b <= 0 || queuedMs < 0) return;
  const int step = bitrate_step_;
  int next = step;
  int rate = 0;
  if (queuedMs <= 1000) {
    if (step != 0) next = 0, rate = b;
  } else if (queuedMs < 3000) {
    // a lag worth neither raising nor lowering the rate
  } else if (queuedMs < 5000) {
    if (step == 0 || ((step == 5000 || step == 10000) && queuedMs <= 4000)) next = 3000, rate = 3 * b / 4;
  } else if (queuedMs < 10000) {
    if (step == 0 || step == 3000 || (step == 10000 && queuedMs <= 7000)) next = 5000, rate = b / 2;
  } else if (step != 10000) {
    next = 10000, rate = b / 3;
  }
  if (next == step) return;
  bitrate_step_ = next;
  if (rate <= 0) return;
  stepped_rate_kbps_ = rate;
  if (ready_ && encoder_) encoder_->SetRates(static_cast<uint32_t>(rate), settings_.maxFramerate);
}

void ScreenCaptureFlv::OnClose(int code) {
  LOG(LS_INFO) << "OnClose " << code << ", retry count " << retry_count_;
  if (!running()) return;
  ++retry_count_;
  std::lock_guard<std::mutex> lock(reconnect_mutex_);
  reconnect_wanted_ = true;
  reconnect_cv_.notify_all();
}

// Reconnects run here, never on the send thread that reported the close:
// each waits its delay first, and Stop cancels a waiting one.
void ScreenCaptureFlv::ReconnectLoop() {
  std::unique_lock<std::mutex> lock(reconnect_mutex_);
  for (;;) {
    reconnect_cv_.wait(lock, [this] { return reconnect_stop_ || reconnect_wanted_; });
    if (reconnect_stop_) return;
    const int delay = reconnect_delay_ms_;
    reconnect_delay_ms_ = std::min(reconnect_delay_ms_ * 2, kMaxReconnectDelayMs);
    if (reconnect_cv_.wait_for(lock, std::chrono::milliseconds(delay), [this] { return reconnect_stop_; }))
      return;
    reconnect_wanted_ = false;
    lock.unlock();
    RtmpReconnect();
    lock.lock();
  }
}

void ScreenCaptureFlv::RtmpReconnect() {
  if (!running() || !rtmp_) return;
  LOG(LS_INFO) << "RtmpReconnect " << retry_count_ << " :" << rtmp_->url();
  // Publish waits for the old send thread, which ended after its OnClose.
  rtmp_->Open(rtmp_->url().c_str());
  rtmp_->ClearSendList();
  need_key_frame_ = true;
}

void ScreenCaptureFlv::StopReconnects() {
  {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    reconnect_stop_ = true;
  }
  reconnect_cv_.notify_all();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
}

}  // namespace tovel_rtc
