/*
 * Captures a screen or window in a loop driven by delayed messages on the capture thread. Start
 * opens the desktop capturer and posts the first message; OnMessage grabs a frame, hands it to
 * OnCaptureCompleted and posts the next message. OnCaptureCompleted converts the frame to I420,
 * shrinks it by the factor from ComputeCaptureScale and passes it to the sinks. The loop goes on
 * while format_ is set, and Stop ends it by clearing that.
 */
#include "tovel_rtc/capture/janus_screen_capturer.h"

#include <libyuv.h>

#include <cmath>

#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

namespace tovel_rtc {

CaptureScale ComputeCaptureScale(int width, int height, int max_size) {
  CaptureScale s{1, width, height, width, height};
  if (max_size >= 1) {
    // The scale divides both sides, hence the square root, and rounding up keeps the result within
    // max_size. For 1920x1080 and a limit of 921600 the ratio is 2.25, its root 1.5 and the scale
    // 2, giving 960x540.
    s.scale = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(width) * height / max_size)));
    // A zero width or height gives scale 0, which the divisions below could not take.
    if (s.scale < 1) s.scale = 1;
    s.width = width / s.scale;
    s.height = height / s.scale;
  }
  // I420 stores chroma at half size in both directions, so the destination sides are made even.
  if (s.width % 2) --s.width;
  if (s.height % 2) --s.height;
  // The source area is an exact multiple of the destination, so pixels at the right and bottom may
  // be left out. A 1000x700 frame at scale 3 gives 333x233, then 332x232, and uses 996x696 of the
  // source.
  s.source_width = s.scale * s.width;
  s.source_height = s.scale * s.height;
  return s;
}

bool IsWindows8OrLater() { return true; }

JanusScreenCapturer::JanusScreenCapturer(const ScreenCaptureSource& source, rtc::Thread* capture_thread)
    : cricket::VideoCapturer(capture_thread), source_(source), thread_(capture_thread) {}

JanusScreenCapturer::~JanusScreenCapturer() {
  Stop();
  desktop_.reset();
}

cricket::CaptureState JanusScreenCapturer::Start(const cricket::VideoFormat& format) {
  if (IsRunning()) {
    LOG(LS_ERROR) << "The file video capturer is already running";
    return cricket::CS_FAILED;
  }
  format_.reset(new cricket::VideoFormat(format));
  max_size_ = format.width * format.height;
  LOG(LS_INFO) << "reset max_size to " << format.width << "x" << format.height;
  if (source_.kind == 1) {
    // Going through unsigned keeps an id with its top bit set from being sign-extended when long
    // is wider than int.
    desktop_ = webrtc::X11DesktopCapturer::ForWindow(static_cast<unsigned long>(static_cast<unsigned>(source_.window)));
    if (!desktop_) {
      LOG(LS_WARNING) << "unable to find window " << source_.window;
      format_.reset();
      return cricket::CS_FAILED;
    }
  } else {
    desktop_ = webrtc::X11DesktopCapturer::ForScreen(source_.screen);
    if (!desktop_) {
      LOG(LS_WARNING) << "unable to find screen " << source_.screen;
      format_.reset();
      return cricket::CS_FAILED;
    }
  }
  SetCaptureFormat(&format);
  SetCaptureState(cricket::CS_RUNNING);
  LoopThread()->PostDelayed(100, this, kCaptureMessage);
  return cricket::CS_RUNNING;
}

void JanusScreenCapturer::Stop() {
  // Without a format OnMessage posts no further message, and Clear removes the one that may still
  // be waiting.
  format_.reset();
  LoopThread()->Clear(this, kCaptureMessage);
}

bool JanusScreenCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
  if (!fourccs) return false;
  *fourccs = {cricket::FOURCC_I420, cricket::FOURCC_ARGB};
  return true;
}

void JanusScreenCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink,
                                          const rtc::VideoSinkWants& wants) {
  // Sinks are changed on the capture thread, where frames are delivered. Invoke blocks until the
  // change is made, so the caller can rely on it after returning.
  if (thread_ && !thread_->IsCurrent()) {
    thread_->Invoke<void>([this, sink, wants] { cricket::VideoCapturer::AddOrUpdateSink(sink, wants); });
    return;
  }
  cricket::VideoCapturer::AddOrUpdateSink(sink, wants);
}

void JanusScreenCapturer::RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) {
  if (thread_ && !thread_->IsCurrent()) {
    thread_->Invoke<void>([this, sink] { cricket::VideoCapturer::RemoveSink(sink); });
    return;
  }
  cricket::VideoCapturer::RemoveSink(sink);
}

void JanusScreenCapturer::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kCaptureMessage) {
    cricket::VideoCapturer::OnMessage(msg);
    return;
  }
  if (!desktop_) return;
  // With no format there is no interval to wait for: one frame is taken and the loop is not
  // continued.
  if (!format_) {
    if (desktop_->Capture(&frame_)) OnCaptureCompleted(frame_);
    return;
  }
  const int64_t interval_ms = format_->interval / 1000000;
  // The due time is fixed before capturing, so the work is deducted from the wait. At a 33 ms
  // interval, 12 ms of work leave 21 ms; 40 ms of work give -7, which is replaced by a 10 ms
  // pause.
  const int64_t target = rtc::TimeMillis() + interval_ms;
  if (desktop_->Capture(&frame_)) OnCaptureCompleted(frame_);
  int64_t wait = target - rtc::TimeMillis();
  if (wait <= 0) {
    LOG(LS_VERBOSE) << "capture took too much time " << wait << ", interval=" << format_->interval;
    wait = 10;
  }
  rtc::Thread::Current()->PostDelayed(static_cast<int>(wait), this, kCaptureMessage);
}

void JanusScreenCapturer::OnCaptureCompleted(const webrtc::DesktopFrame& frame) {
  // The conversion reads rows straight from the buffer, so stride and data size must cover the
  // whole frame.
  if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 ||
      frame.data.size() < static_cast<size_t>(frame.stride) * frame.height)
    return;
  const CaptureScale s = ComputeCaptureScale(frame.width, frame.height, max_size_);
  LOG(LS_VERBOSE) << "GotFrame " << s.source_width << "x" << s.source_height << ", scale=" << s.scale << ", dest "
                  << s.width << "x" << s.height << " stride " << frame.stride;
  // A side of one pixel is rounded down to 0 and leaves nothing to deliver.
  if (s.width == 0 || s.height == 0) return;
  // Taken before the conversion, so its duration does not shift the frame's timestamp.
  const int64_t now_ns = rtc::TimeNanos();
  rtc::scoped_refptr<webrtc::I420Buffer> source =
      new rtc::RefCountedObject<webrtc::I420Buffer>(s.source_width, s.source_height);
  libyuv::ARGBToI420(frame.data.data(), frame.stride, source->MutableData(webrtc::kYPlane),
                     source->stride(webrtc::kYPlane), source->MutableData(webrtc::kUPlane),
                     source->stride(webrtc::kUPlane), source->MutableData(webrtc::kVPlane),
                     source->stride(webrtc::kVPlane), s.source_width, s.source_height);
  // At scale 1 the source area already has the destination size, so no second buffer is needed.
  if (s.scale == 1) {
    ProcessFrame(cricket::VideoFrame(source, now_ns));
    return;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = new rtc::RefCountedObject<webrtc::I420Buffer>(s.width, s.height);
  libyuv::I420Scale(source->MutableData(webrtc::kYPlane), source->stride(webrtc::kYPlane),
                    source->MutableData(webrtc::kUPlane), source->stride(webrtc::kUPlane),
                    source->MutableData(webrtc::kVPlane), source->stride(webrtc::kVPlane), s.source_width,
                    s.source_height, scaled->MutableData(webrtc::kYPlane), scaled->stride(webrtc::kYPlane),
                    scaled->MutableData(webrtc::kUPlane), scaled->stride(webrtc::kUPlane),
                    scaled->MutableData(webrtc::kVPlane), scaled->stride(webrtc::kVPlane), s.width, s.height,
                    libyuv::kFilterBilinear);
  ProcessFrame(cricket::VideoFrame(scaled, now_ns));
}

}  // namespace tovel_rtc
