// The process-wide switchboard for decoded video: producers hand frames in
// under a stream name; the manager draws them into the video windows showing
// that name, keeps the latest frame of every name for pull consumers, runs
// face detection on chosen streams and passes member statistics to windows.
#ifndef TOVEL_RTC_VIDEO_MGR_H_
#define TOVEL_RTC_VIDEO_MGR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/mediastreaminterface.h"

#include "tovel_rtc/room/room_types.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_types.h"
#include "tovel_rtc/video/video_wnd.h"

namespace tovel_rtc {

// A video sink bound to one track and one stream name. SetTrack and ClearTrack run on the
// owner's thread; frames arrive on the track's thread and read the name, which changes only
// while the sink is off every track.
class RenderBase : public webrtc::VideoRendererInterface {
 public:
  RenderBase() = default;
  ~RenderBase() override;
  void RenderFrame(const cricket::VideoFrame* frame) override = 0;
  // Moves the sink from its current track to |track| (may be null).
  virtual void SetTrack(webrtc::VideoTrackInterface* track, const std::string& name);
  virtual void ClearTrack();
  webrtc::VideoTrackInterface* track() const { return track_.get(); }
  const std::string& streamName() const { return name_; }

 protected:
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
  std::string name_;
};

// Supplied by a host that lays out a list of video windows.
class IVideoList {
 public:
  virtual ~IVideoList() = default;
  virtual void Resize(int count) = 0;
  virtual IVideoWnd* GetWindow(int position) = 0;
};

// The face detection and alignment models behind a stream's detector; the
// default engine is PortraitKit's (platform/portraitkit).
class IFaceEngine {
 public:
  struct Params {
    int minFaceSize = 80;
    float scoreThresh = 2.0f;
    float pyramidScale = 0.8f;
    int stepX = 4;
    int stepY = 4;
  };
  virtual ~IFaceEngine() = default;
  // Loads the two model files; false when they cannot be used.
  virtual bool Load(const std::string& alignModel, const std::string& detectModel,
                    const Params& params) = 0;
  // Detects faces in a grey image (the luma plane).
  virtual std::vector<FaceInfo> Detect(const uint8_t* grey, int stride, int width, int height) = 0;
};

class IVideoMgr {
 public:
  virtual ~IVideoMgr() = default;
  virtual void Setup(int statsFlag, const char* modelFolder) = 0;
  virtual int ClearWindows() = 0;
  virtual bool SetWindow(int index, IVideoWnd* window) = 0;
  virtual IVideoWnd* GetWindow(int index) = 0;
  virtual bool SetPortraitKit(const char* name, bool enable) = 0;
  virtual int FaceDetect(const char* name) = 0;
  virtual int GetFaceCount(const char* name) = 0;
  virtual bool GetFaceInfo(const char* name, int index, FaceInfo* out) = 0;
  virtual void SetVideoList(IVideoList* list) = 0;
  virtual int RenderFrame(const char* name, const cricket::VideoFrame* frame) = 0;
  virtual int UpdateStats(const char* name, const MemberStats* stats) = 0;
  virtual FrameBufferRef GetLastFrame(const char* name, int64_t* stamp) = 0;
  // The newest frame of a stream for a consumer that last took the frame of
  // |stamp|: a new frame and its stamp, or nothing when no frame came since
  // (stamp unchanged), or nothing and stamp -1 for an unknown stream. Stamps
  // count the frames of each stream from 1, so frames that carry equal time
  // stamps still count as new.
  virtual FrameBufferRef TakeNewFrame(const char* name, int64_t* stamp) = 0;
  // Told the stream's name each time a frame of it is stored or cleared (on the thread
  // that renders it, outside the manager's lock), so that a viewer that draws only on
  // change knows when to draw. Null removes it.
  using FrameStoredListener = std::function<void(const std::string& name)>;
  virtual void SetFrameStoredListener(FrameStoredListener listener) { (void)listener; }
  virtual bool SetDefaultImage(const char* path) = 0;
  virtual int AutoLayout(int style) = 0;
  virtual bool InitLayout(int style, int count) = 0;
  virtual int GetVideo(const char* name, int after) = 0;
  virtual int GetVideoCount() = 0;
  virtual bool SetVideoName(int index, const char* name) = 0;
  virtual int ClearVideoName() = 0;
  virtual bool SetVideoVisible(int index, bool show) = 0;
  virtual bool GetVideoVisible(int index, bool* out) = 0;
  virtual bool SetVideoRect(int index, int x, int y, int width, int height) = 0;
  virtual bool GetVideoRect(int index, WndRect* out) = 0;

  // The one manager of the process.
  static IVideoMgr* current();
};

// Threads: frames and statistics arrive on decoding and statistics threads, while the
// main thread sets up windows, names and detectors. Every member below lock_ is read and
// written under it, so any operation may run on any thread. A window is drawn into
// under the lock; face detection itself runs outside it, on the thread that asked.
class VideoMgr : public IVideoMgr {
 public:
  VideoMgr();
  ~VideoMgr() override;

  void Setup(int statsFlag, const char* modelFolder) override;
  int ClearWindows() override;
  bool SetWindow(int index, IVideoWnd* window) override;
  IVideoWnd* GetWindow(int index) override;
  bool SetPortraitKit(const char* name, bool enable) override;
  int FaceDetect(const char* name) override;
  int GetFaceCount(const char* name) override;
  bool GetFaceInfo(const char* name, int index, FaceInfo* out) override;
  void SetVideoList(IVideoList* list) override;
  int RenderFrame(const char* name, const cricket::VideoFrame* frame) override;
  int UpdateStats(const char* name, const MemberStats* stats) override;
  FrameBufferRef GetLastFrame(const char* name, int64_t* stamp) override;
  FrameBufferRef TakeNewFrame(const char* name, int64_t* stamp) override;
  void SetFrameStoredListener(FrameStoredListener listener) override;
  bool SetDefaultImage(const char* path) override;
  int AutoLayout(int style) override;
  bool InitLayout(int style, int count) override;
  int GetVideo(const char* name, int after) override;
  int GetVideoCount() override;
  bool SetVideoName(int index, const char* name) override;
  int ClearVideoName() override;
  bool SetVideoVisible(int index, bool show) override;
  bool GetVideoVisible(int index, bool* out) override;
  bool SetVideoRect(int index, int x, int y, int width, int height) override;
  bool GetVideoRect(int index, WndRect* out) override;

  // Replaces how detectors get their engine (tests, or a build with a
  // detection library). Null restores the default engine.
  typedef std::unique_ptr<IFaceEngine> (*FaceEngineFactory)();
  static void SetFaceEngineFactory(FaceEngineFactory factory);
  static void SetFaceParams(const IFaceEngine::Params& params);

  // Names with a stored frame (diagnostics and tests).
  std::vector<std::string> StoredNames();

 private:
  struct FaceDetector;
  std::shared_ptr<FaceDetector> MakeDetector(int countdown);
  static int RunDetection(FaceDetector& d, const cricket::VideoFrame& frame);
  static bool ModelsPresent(const std::string& folder, bool log);

  std::recursive_mutex lock_;  // guards everything below, detectors' countdown and stamp included
  bool statsFlag_ = false;
  IVideoList* list_ = nullptr;
  std::map<int, IVideoWnd*> windows_;
  std::map<std::string, std::shared_ptr<FaceDetector>> detectors_;
  std::string modelFolder_;
  std::map<std::string, std::unique_ptr<cricket::VideoFrame>> frames_;
  std::map<std::string, int64_t> frameCounts_;  // frames stored per name, for TakeNewFrame
  std::shared_ptr<const FrameStoredListener> frameStored_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_VIDEO_MGR_H_
