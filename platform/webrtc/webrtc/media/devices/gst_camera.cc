/*
 * Finds cameras through GStreamer and captures from them. Caps text is parsed into a sorted list
 * of modes, the monitor attaches such a list to each camera it reports, and a capturer built from
 * that record runs one pipeline that ends in I420 frames for the base class. Bus messages and
 * samples arrive on GStreamer's threads, with raw pointers to the monitor's or capturer's state,
 * so teardown silences those callbacks before the state is freed. Starting and stopping are driven
 * by the owner.
 */
#include "webrtc/media/devices/gst_camera.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/base/videocapturer.h"

namespace cricket {

namespace {

// Runs once per process however many callers arrive; a failure is logged and not retried.
void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      LOG(LS_ERROR) << "GStreamer: " << (error ? error->message : "cannot start");
      if (error) g_error_free(error);
    }
  });
}

// Uncompressed formats first: no decoding.
int FourccRank(uint32_t fourcc) {
  switch (fourcc) {
    case FOURCC_I420: return 0;
    case FOURCC_NV12: return 1;
    case FOURCC_YV12: return 2;
    case FOURCC_YUY2: return 3;
    default: return 4;  // MJPG
  }
}

// Returns 0 for a format not in the table, which Fourccs takes as a reason to leave it out.
uint32_t RawFourcc(const char* format) {
  if (!format) return 0;
  static const struct {
    const char* name;
    uint32_t fourcc;
  } kFormats[] = {{"I420", FOURCC_I420}, {"NV12", FOURCC_NV12}, {"YV12", FOURCC_YV12}, {"YUY2", FOURCC_YUY2}};
  for (const auto& f : kFormats)
    if (strcmp(format, f.name) == 0) return f.fourcc;
  return 0;
}

const char* RawFormatName(uint32_t fourcc) {
  switch (fourcc) {
    case FOURCC_I420: return "I420";
    case FOURCC_NV12: return "NV12";
    case FOURCC_YV12: return "YV12";
    case FOURCC_YUY2: return "YUY2";
    default: return nullptr;
  }
}

// Frame intervals of a framerate field: one fraction, a list of them, or a
// range (its fastest end).
std::vector<int64_t> Intervals(const GValue* v) {
  std::vector<int64_t> out;
  auto add = [&](int num, int den) {
    // Nanoseconds per frame: 30/1 gives 33333333 and 30000/1001 gives 33366666. A fraction such as
    // 0/1 names no fixed rate and would divide by zero, so it is skipped.
    if (num > 0 && den > 0) out.push_back(static_cast<int64_t>(1000000000LL * den / num));
  };
  if (!v) return out;
  if (GST_VALUE_HOLDS_FRACTION(v)) {
    add(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* f = gst_value_list_get_value(v, i);
      if (GST_VALUE_HOLDS_FRACTION(f)) add(gst_value_get_fraction_numerator(f), gst_value_get_fraction_denominator(f));
    }
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
    const GValue* max = gst_value_get_fraction_range_max(v);
    if (max) add(gst_value_get_fraction_numerator(max), gst_value_get_fraction_denominator(max));
  }
  return out;
}

// Pixel formats of a structure: one string or a list of them.
std::vector<uint32_t> Fourccs(const GstStructure* s) {
  // JPEG caps are recognised by their structure name alone; only raw video is told apart by its
  // "format" field.
  if (gst_structure_has_name(s, "image/jpeg")) return {FOURCC_MJPG};
  if (!gst_structure_has_name(s, "video/x-raw")) return {};
  std::vector<uint32_t> out;
  const GValue* v = gst_structure_get_value(s, "format");
  if (v && G_VALUE_HOLDS_STRING(v)) {
    if (uint32_t cc = RawFourcc(g_value_get_string(v))) out.push_back(cc);
  } else if (v && GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* f = gst_value_list_get_value(v, i);
      if (G_VALUE_HOLDS_STRING(f))
        if (uint32_t cc = RawFourcc(g_value_get_string(f))) out.push_back(cc);
    }
  }
  return out;
}

}  // namespace

// Expands caps text into single modes. Unreadable text gives an empty list, and structures lacking
// a fixed size, a known pixel format or a usable rate add nothing.
std::vector<VideoFormat> CameraModesFromCaps(const std::string& text) {
  EnsureInit();
  std::vector<VideoFormat> modes;
  GstCaps* caps = gst_caps_from_string(text.c_str());
  if (!caps) {
    LOG(LS_WARNING) << "camera caps not understood: " << text;
    return modes;
  }
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int width = 0, height = 0;
    // Sizes given as ranges are no camera mode of their own.
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) continue;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) continue;
    // Each pixel format is paired with each rate: YUY2 and NV12 at 30 and 15 fps make four modes.
    for (uint32_t fourcc : Fourccs(s))
      for (int64_t interval : Intervals(gst_structure_get_value(s, "framerate"))) {
        const VideoFormat mode(width, height, interval, fourcc);
        // Different structures may describe the same mode, so it is kept once.
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
      }
  }
  // The structures read above are borrowed from the caps, which therefore must outlive the loop.
  gst_caps_unref(caps);
  // Smallest first, faster rates first, uncompressed before MJPEG.
  std::stable_sort(modes.begin(), modes.end(), [](const VideoFormat& a, const VideoFormat& b) {
    // Areas are compared, so 640x480 (307200) sorts before 1280x720 (921600); the pixel format
    // decides only when area and interval are both equal.
    const int64_t area_a = static_cast<int64_t>(a.width) * a.height, area_b = static_cast<int64_t>(b.width) * b.height;
    if (area_a != area_b) return area_a < area_b;
    if (a.interval != b.interval) return a.interval < b.interval;
    return FourccRank(a.fourcc) < FourccRank(b.fourcc);
  });
  return modes;
}

// --- the monitor -------------------------------------------------------------

struct GstCameraMonitor::Impl {
  GstDeviceMonitor* monitor = nullptr;
  // Called on whichever thread posts the device message; may be empty.
  std::function<void()> changed;
};

GstCameraMonitor::GstCameraMonitor(std::function<void()> changed) : impl_(new Impl) {
  EnsureInit();
  // The callback is stored before the monitor starts, since a device message may come as soon as
  // it runs.
  impl_->changed = std::move(changed);
  impl_->monitor = gst_device_monitor_new();
  // These two names are the ones Fourccs understands, so devices offering neither are filtered
  // out.
  GstCaps* caps = gst_caps_from_string("video/x-raw; image/jpeg");
  gst_device_monitor_add_filter(impl_->monitor, "Video/Source", caps);
  gst_caps_unref(caps);
  GstBus* bus = gst_device_monitor_get_bus(impl_->monitor);
  // A sync handler runs at once on the posting thread and needs no main loop. Dropping every
  // message keeps the bus queue from growing, as nothing here reads it.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer p) -> GstBusSyncReply {
        auto* impl = static_cast<Impl*>(p);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_ADDED || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_REMOVED) {
          LOG(LS_INFO) << "camera " << (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_ADDED ? "plugged in" : "unplugged");
          if (impl->changed) impl->changed();
        }
        gst_message_unref(msg);  // dropped messages are the handler's to release
        return GST_BUS_DROP;
      },
      impl_.get(), nullptr);
  gst_object_unref(bus);
  // A failed start is only logged; the object still exists and its destructor runs as usual.
  if (!gst_device_monitor_start(impl_->monitor)) LOG(LS_INFO) << "no camera monitor on this machine";
}

// The handler holds a bare pointer to impl_, so the monitor is stopped and the handler removed
// before impl_ is destroyed.
GstCameraMonitor::~GstCameraMonitor() {
  gst_device_monitor_stop(impl_->monitor);
  GstBus* bus = gst_device_monitor_get_bus(impl_->monitor);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(impl_->monitor);
}

// Builds a fresh list on each call. A device appears only if it has a path under /dev/ and at
// least one mode that CameraModesFromCaps accepts.
std::vector<CameraDevice> GstCameraMonitor::Cameras() const {
  std::vector<CameraDevice> out;
  GList* devices = gst_device_monitor_get_devices(impl_->monitor);
  for (GList* l = devices; l; l = l->next) {
    GstDevice* device = GST_DEVICE(l->data);
    GstStructure* props = gst_device_get_properties(device);
    // The path is found under one of two property names. The string belongs to props, so props is
    // freed only after the path has been copied into the record.
    const char* path = props ? gst_structure_get_string(props, "api.v4l2.path") : nullptr;
    if (!path && props) path = gst_structure_get_string(props, "device.path");
    if (path && strncmp(path, "/dev/", 5) == 0) {
      CameraDevice camera;
      gchar* name = gst_device_get_display_name(device);
      // Without a display name the device path serves as the name.
      camera.name = name ? name : path;
      g_free(name);
      camera.path = path;
      // The prefixed path is the identifier that the capturer later passes to SetId.
      camera.id = std::string("v4l2:") + path;
      if (GstCaps* caps = gst_device_get_caps(device)) {
        gchar* text = gst_caps_to_string(caps);
        camera.modes = CameraModesFromCaps(text ? text : "");
        g_free(text);
        gst_caps_unref(caps);
      }
      if (!camera.modes.empty()) out.push_back(camera);
    }
    if (props) gst_structure_free(props);
  }
  // The caller owns both the list and a reference to each device in it, so both are released.
  g_list_free_full(devices, gst_object_unref);
  return out;
}

// --- the capturer --------------------------------------------------------------

namespace {

// Runs one camera pipeline at a time. pipeline_ is non-null from building until StopPipeline, even
// after a failure, while running_ tells whether frames are still expected.
class GstCameraCapturer : public VideoCapturer {
 public:
  explicit GstCameraCapturer(const CameraDevice& camera) : camera_(camera) {
    SetId(camera.id);
    SetSupportedFormats(camera.modes);
  }
  // Stops here and not in the base class, because the callbacks use members of this class.
  ~GstCameraCapturer() override { StopPipeline(); }

  CaptureState Start(const VideoFormat& wanted) override {
    // A second Start changes nothing, even with another format. After a camera failure the
    // pipeline is still there, so Stop must come before a new Start.
    if (pipeline_) return capture_state();
    VideoFormat mode;
    if (!GetBestCaptureFormat(wanted, &mode)) return CS_FAILED;
    // The camera runs at a rate it lists; one faster than asked is thinned out to the asked rate.
    const int64_t interval = std::max(mode.interval, wanted.interval);
    // With a 30 fps mode (33333333 ns) and 15 fps asked (66666666 ns) the larger interval,
    // 66666666, is used. A wanted interval of 0 leaves the mode's own rate.
    if (!BuildPipeline(mode, interval)) {
      // BuildPipeline may fail with a partly built pipeline; this releases it, and does nothing if
      // none was created.
      StopPipeline();
      SetCaptureState(CS_FAILED);
      return CS_FAILED;
    }
    VideoFormat delivered = mode;
    // The reported format describes what sinks receive after conversion, not what the camera
    // sends.
    delivered.fourcc = FOURCC_I420;
    delivered.interval = interval;
    // Set before the state change so that slots told of CS_RUNNING can already read the format.
    SetCaptureFormat(&delivered);
    SetCaptureState(CS_RUNNING);
    return CS_RUNNING;
  }

  void Stop() override {
    // The pipeline goes first, so no more samples arrive once the format is cleared and CS_STOPPED
    // is announced.
    StopPipeline();
    SetCaptureFormat(nullptr);
    SetCaptureState(CS_STOPPED);
  }

  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return false; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    if (!fourccs) return false;
    fourccs->assign(1, FOURCC_I420);
    return true;
  }

 private:
  // v4l2src -> the mode's caps -> (jpegdec) -> videoconvert -> I420 -> appsink.
  bool BuildPipeline(const VideoFormat& mode, int64_t interval) {
    const bool mjpeg = mode.fourcc == FOURCC_MJPG;
    const char* raw = RawFormatName(mode.fourcc);
    if (!mjpeg && !raw) return false;
    pipeline_ = gst_pipeline_new("camera");
    // A record with a source description uses that in place of the v4l2 device.
    GstElement* src = camera_.source.empty() ? gst_element_factory_make("v4l2src", nullptr) : SourceBin();
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    // For raw modes identity passes buffers through untouched, so the same chain can be linked in
    // both cases.
    GstElement* dec = mjpeg ? gst_element_factory_make("jpegdec", nullptr) : gst_element_factory_make("identity", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* out_filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!src || !filter || !dec || !convert || !out_filter || !sink) {
      LOG(LS_ERROR) << "camera: GStreamer elements missing (v4l2src, jpegdec, videoconvert, appsink)";
      // These elements are not in the pipeline yet, so it would not free them; each one that was
      // made is released here.
      for (GstElement* e : {src, filter, dec, convert, out_filter, sink})
        if (e) gst_object_unref(e);
      return false;
    }
    if (camera_.source.empty()) g_object_set(src, "device", camera_.path.c_str(), nullptr);
    const gint den = 1000;
    // The rate is written in thousandths: 33333333 ns gives 30000/1000, which is 30 fps. The lower
    // bound of 1 prevents a division by zero.
    const gint num = static_cast<gint>(1000LL * 1000000000LL / std::max<int64_t>(mode.interval, 1));
    GstCaps* caps = mjpeg ? gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, mode.width, "height", G_TYPE_INT,
                                                mode.height, "framerate", GST_TYPE_FRACTION, num, den, nullptr)
                          : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, raw, "width", G_TYPE_INT,
                                                mode.width, "height", G_TYPE_INT, mode.height, "framerate",
                                                GST_TYPE_FRACTION, num, den, nullptr);
    // The filter keeps its own reference to the caps, so ours is released right after.
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstCaps* i420 = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    g_object_set(out_filter, "caps", i420, nullptr);
    gst_caps_unref(i420);
    // At most two frames wait, and older ones are dropped when the consumer is slow. With sync
    // off, frames are handed over on arrival instead of being held for their presentation time.
    g_object_set(sink, "max-buffers", 2, "drop", TRUE, "sync", FALSE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = [](GstAppSink* s, gpointer self) {
      static_cast<GstCameraCapturer*>(self)->OnSample(s);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    // The pipeline now owns the elements, so later failures only need StopPipeline.
    gst_bin_add_many(GST_BIN(pipeline_), src, filter, dec, convert, out_filter, sink, nullptr);
    if (!gst_element_link_many(src, filter, dec, convert, out_filter, sink, nullptr)) return false;
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Errors and end of stream are handled on the posting thread, and all messages are then
    // dropped because no loop drains this bus.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* msg, gpointer self) -> GstBusSyncReply {
          if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS)
            static_cast<GstCameraCapturer*>(self)->OnFailure(msg);
          gst_message_unref(msg);
          return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    // Both values are set before PLAYING, because a streaming thread may deliver a sample or an
    // error before the state call returns.
    min_interval_ns_ = interval;
    running_ = true;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      LOG(LS_ERROR) << "camera " << camera_.name << " does not start in " << mode.ToString();
      running_ = false;
      return false;
    }
    LOG(LS_INFO) << "camera " << camera_.name << " capturing " << mode.ToString();
    return true;
  }

  GstElement* SourceBin() {
    GError* error = nullptr;
    // TRUE exposes the description's unlinked pads on the bin, so it can be linked like a single
    // source element.
    GstElement* bin = gst_parse_bin_from_description(camera_.source.c_str(), TRUE, &error);
    if (error) {
      LOG(LS_ERROR) << "camera " << camera_.name << ": " << error->message;
      g_error_free(error);
      // The parser can report an error and still return a bin; that bin is not used.
      if (bin) gst_object_unref(bin);
      return nullptr;
    }
    return bin;
  }

  // On a streaming thread: the camera was unplugged or failed.
  void OnFailure(GstMessage* msg) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(msg, &error, nullptr);
      LOG(LS_WARNING) << "camera " << camera_.name << " failed: " << (error ? error->message : "?");
      if (error) g_error_free(error);
    } else {
      LOG(LS_WARNING) << "camera " << camera_.name << " ended";
    }
    // The exchange lets only the first message report the failure, and none after a stop. The
    // pipeline is left for Stop or the destructor, since a streaming thread cannot shut down the
    // pipeline that is waiting for it.
    if (running_.exchange(false)) SetCaptureState(CS_FAILED);
  }

  void OnSample(GstAppSink* sink) {
    // The pulled sample is ours, and is released at the end whether or not its frame was
    // delivered.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return;
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoFrame frame;
    // A camera faster than the asked rate is thinned out to it.
    const int64_t now = rtc::TimeNanos();
    // The tenth of slack absorbs jitter. For 15 fps the threshold is 59999999 ns, so from a 30 fps
    // camera a frame 33 ms after the last delivered one is skipped and one at 67 ms passes.
    const bool due = last_ns_ == 0 || now - last_ns_ >= min_interval_ns_ * 9 / 10;
    // Mapping comes last in the chain, so the body is entered, and the unmap reached, only with a
    // mapped frame.
    if (due && buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
      const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
      // The pixels are copied because sinks may keep the frame after GStreamer has taken its
      // buffer back.
      rtc::scoped_refptr<webrtc::I420Buffer> out(new rtc::RefCountedObject<webrtc::I420Buffer>(w, h));
      const webrtc::PlaneType planes[3] = {webrtc::kYPlane, webrtc::kUPlane, webrtc::kVPlane};
      for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up as in I420Buffer: a 5x5 picture has 3x3 chroma planes.
        const int rows = p == 0 ? h : (h + 1) / 2, cols = p == 0 ? w : (w + 1) / 2;
        const uint8_t* from = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        const int from_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        uint8_t* to = out->MutableData(planes[p]);
        const int to_stride = out->stride(planes[p]);
        // GStreamer may pad its rows, so each plane is copied by row with separate strides.
        for (int r = 0; r < rows; ++r) memcpy(to + r * to_stride, from + r * from_stride, static_cast<size_t>(cols));
      }
      gst_video_frame_unmap(&frame);
      // Only delivered frames move the reference time; skipped ones leave it alone.
      last_ns_ = now;
      ProcessFrame(VideoFrame(out, now));
    }
    gst_sample_unref(sample);
  }

  // May be called repeatedly or before any start; without a pipeline it only clears running_.
  void StopPipeline() {
    // Cleared first, so an error or end of stream posted during shutdown is not reported as a
    // camera failure.
    running_ = false;
    if (!pipeline_) return;
    // Going to NULL waits for the streaming threads to finish, so afterwards no sample callback is
    // using this object and last_ns_ can be reset without a lock.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    // Zero makes the first frame of the next run due at once.
    last_ns_ = 0;
  }

  const CameraDevice camera_;
  GstElement* pipeline_ = nullptr;
  // Atomic because the streaming threads clear it while the owner reads or sets it.
  std::atomic<bool> running_{false};
  int64_t min_interval_ns_ = 0;
  int64_t last_ns_ = 0;
};

}  // namespace

// The caller owns the result. A camera without modes gives null, as Start would have no format to
// choose.
VideoCapturer* CreateGstCameraCapturer(const CameraDevice& camera) {
  if (camera.modes.empty()) return nullptr;
  EnsureInit();
  return new GstCameraCapturer(camera);
}

}  // namespace cricket
