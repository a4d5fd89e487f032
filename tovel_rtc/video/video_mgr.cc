/*
 * Routes frames by stream name. RenderFrame turns a frame upright, runs the stream's detector if
 * one is due, draws into the windows of that name, stores the frame and then calls the listener;
 * GetLastFrame, TakeNewFrame and FaceDetect work from the stored frame. Windows, detectors and
 * frames sit in maps under one recursive lock, which is released while faces are being detected,
 * and each detector guards its results with a second lock. Detectors load their models from the
 * folder Setup accepted, so Setup comes before SetPortraitKit and FaceDetect.
 */
#include "tovel_rtc/video/video_mgr.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "portraitkit/seeta_face.h"
#include "webrtc/base/fileutils.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

const char kAlignModel[] = "seeta_fa_v1.1.bin";
const char kDetectModel[] = "seeta_fd_frontal_v1.0.bin";
// Model paths are built in 256-byte buffers: folder, "/", file name, NUL.
const size_t kMaxModelPath = 256;

// PortraitKit's detector and five-point alignment on the luma plane.
class PortraitKitEngine : public IFaceEngine {
 public:
  bool Load(const std::string& alignModel, const std::string& detectModel, const Params& params) override {
    align_ = std::make_unique<seeta::FaceAlignment>(alignModel.c_str());
    detect_ = std::make_unique<seeta::FaceDetection>(detectModel.c_str());
    if (!align_->loaded() || !detect_->loaded()) return false;
    detect_->SetMinFaceSize(params.minFaceSize);
    detect_->SetScoreThresh(params.scoreThresh);
    detect_->SetImagePyramidScaleFactor(params.pyramidScale);
    detect_->SetWindowStep(params.stepX, params.stepY);
    return true;
  }

  std::vector<FaceInfo> Detect(const uint8_t* grey, int stride, int width, int height) override {
    std::vector<FaceInfo> out;
    if (!detect_ || !grey || width <= 0 || height <= 0 || stride < width) return out;
    // The library takes packed rows.
    std::vector<uint8_t> packed;
    if (stride != width) {
      packed.resize(static_cast<size_t>(width) * height);
      for (int row = 0; row < height; ++row)
        memcpy(&packed[static_cast<size_t>(row) * width], grey + static_cast<size_t>(row) * stride, width);
      // image.data will point into packed, which is why packed is declared outside this block: it
      // has to last through detection and alignment.
      grey = packed.data();
    }
    seeta::ImageData image;
    image.data = grey;
    image.width = width;
    image.height = height;
    for (const seeta::FaceInfo& face : detect_->Detect(image)) {
      FaceInfo info;
      info.rc = WndRect{face.bbox.x, face.bbox.y, face.bbox.width, face.bbox.height};
      seeta::FacialLandmark points[5];
      // A face whose landmarks cannot be placed is still reported, with its points left as
      // FaceInfo constructs them.
      if (align_->PointDetectLandmarks(image, face, points))
        for (int i = 0; i < 5; ++i) info.points[i] = Point{points[i].x, points[i].y};
      out.push_back(info);
    }
    return out;
  }

 private:
  std::unique_ptr<seeta::FaceAlignment> align_;
  std::unique_ptr<seeta::FaceDetection> detect_;
};

std::unique_ptr<IFaceEngine> DefaultFaceEngine() { return std::make_unique<PortraitKitEngine>(); }

// Both globals are read when a detector is initialised, so a change reaches only detectors created
// afterwards.
VideoMgr::FaceEngineFactory g_faceFactory = nullptr;
IFaceEngine::Params g_faceParams;

// False when the joined path would not fit its 256-byte buffer.
bool ModelPath(const std::string& folder, const char* file, std::string* out) {
  // The two added ones stand for the slash and the NUL. With the 25-character detection file name,
  // a folder of 229 characters just fits: 229 + 1 + 25 + 1 = 256. On refusal out is left as it
  // was.
  if (folder.size() + 1 + strlen(file) + 1 > kMaxModelPath) return false;
  *out = folder + "/" + file;
  return true;
}

}  // namespace

// The detector of one stream. It is held by shared_ptr so that SetPortraitKit can drop it from the
// map while another thread is still detecting with it.
struct VideoMgr::FaceDetector {
  std::unique_ptr<IFaceEngine> engine;
  std::mutex lock;  // guards faces
  std::vector<FaceInfo> faces;
  // Under the manager's lock:
  int countdown = 0;  // >= 0 automatic detection, -1 on request only
  // Time stamp of the stored frame that FaceDetect last examined, or -1 when it found none stored.
  // It lets a repeated request on the same frame reuse the faces already found.
  int64_t stamp = 0;

  bool Init(const std::string& folder) {
    std::string align, detect;
    if (!ModelPath(folder, kAlignModel, &align) || !ModelPath(folder, kDetectModel, &detect)) return false;
    if (!rtc::Filesystem::IsFile(rtc::Pathname(align)) || !rtc::Filesystem::IsFile(rtc::Pathname(detect))) return false;
    stamp = 0;
    countdown = 0;
    engine = g_faceFactory ? g_faceFactory() : DefaultFaceEngine();
    return engine && engine->Load(align, detect, g_faceParams);
  }
};

// Inside a destructor this call binds to RenderBase's own ClearTrack; an override in a derived
// class is not reached, as that part of the object is already gone.
RenderBase::~RenderBase() { ClearTrack(); }

void RenderBase::SetTrack(webrtc::VideoTrackInterface* track, const std::string& name) {
  if (track_) track_->RemoveRenderer(this);
  track_ = track;
  name_ = name;  // while no track delivers to this sink: frames read the name
  if (track_) track_->AddRenderer(this);
}

void RenderBase::ClearTrack() {
  // The sink leaves the track while track_ still holds its reference, and the name is cleared only
  // after that, because frames being delivered read it.
  if (track_) track_->RemoveRenderer(this);
  track_ = nullptr;
  name_.clear();
}

IVideoMgr* IVideoMgr::current() {
  // Built on first use and kept for the whole process: frames may still
  // arrive from decoding threads while the program exits.
  static VideoMgr* mgr = new VideoMgr();
  return mgr;
}

VideoMgr::VideoMgr() = default;

VideoMgr::~VideoMgr() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  frames_.clear();
  detectors_.clear();
  windows_.clear();
}

void VideoMgr::SetFaceEngineFactory(FaceEngineFactory factory) { g_faceFactory = factory; }
void VideoMgr::SetFaceParams(const IFaceEngine::Params& params) { g_faceParams = params; }

// Checks both files even when the first is missing, so that a single Setup call logs every missing
// model.
bool VideoMgr::ModelsPresent(const std::string& folder, bool log) {
  bool ok = true;
  std::string align, detect;
  if (!ModelPath(folder, kAlignModel, &align) || !rtc::Filesystem::IsFile(rtc::Pathname(align))) {
    if (log) LOG(LS_INFO) << "skip face_aligin without file " << align;
    ok = false;
  }
  if (!ModelPath(folder, kDetectModel, &detect) || !rtc::Filesystem::IsFile(rtc::Pathname(detect))) {
    if (log) LOG(LS_INFO) << "skip face_dectect without file " << detect;
    ok = false;
  }
  return ok;
}

void VideoMgr::Setup(int statsFlag, const char* modelFolder) {
  std::string folder = Str(modelFolder);
  LOG(LS_INFO) << "Setup " << statsFlag << ", " << folder;
  std::lock_guard<std::recursive_mutex> g(lock_);
  statsFlag_ = statsFlag != 0;
  // A folder lacking either model leaves the former modelFolder_ in force, while the statistics
  // flag above takes effect regardless. Detectors that already exist keep the engines they loaded.
  if (ModelsPresent(folder, true))
    modelFolder_ = folder;
  else
    LOG(LS_INFO) << "skip setup modal " << folder;
}

int VideoMgr::ClearWindows() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int n = static_cast<int>(windows_.size());
  LOG(LS_INFO) << "ClearWindows Clear " << n << " windows";
  // Only the table is emptied. The manager does not own the windows, so whoever created them still
  // has to destroy them.
  windows_.clear();
  return n;
}

bool VideoMgr::SetWindow(int index, IVideoWnd* window) {
  if (index < 0) {
    LOG(LS_INFO) << "SetWindow idx args " << index << " error, must >= 0";
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  LOG(LS_INFO) << "SetWindow idx:" << index << ", wnd=" << static_cast<void*>(window);
  // Replaces whatever stood at this index. A null window is kept as an empty slot that still
  // counts in GetVideoCount, so every loop over windows_ has to test for null.
  windows_[index] = window;
  return true;
}

IVideoWnd* VideoMgr::GetWindow(int index) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = windows_.find(index);
  return it == windows_.end() ? nullptr : it->second;
}

// Both callers hold lock_, which protects modelFolder_ here. Loading the models therefore holds up
// rendering until it is done.
std::shared_ptr<VideoMgr::FaceDetector> VideoMgr::MakeDetector(int countdown) {
  auto d = std::make_shared<FaceDetector>();
  if (!d->Init(modelFolder_)) return nullptr;
  d->countdown = countdown;
  return d;
}

bool VideoMgr::SetPortraitKit(const char* name, bool enable) {
  std::string n = Str(name);
  bool result = true;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = detectors_.find(n);
    // Disabling returns true even if the name had no detector; that case is only logged.
    if (!enable) {
      if (it == detectors_.end())
        LOG(LS_WARNING) << n << " disable PortraitKit error not exist";
      else
        detectors_.erase(it);
    } else if (it == detectors_.end()) {
      auto d = MakeDetector(0);
      if (d) {
        detectors_[n] = d;
      } else {
        LOG(LS_WARNING) << n << " enable PortraitKit error, Init with model " << modelFolder_;
        result = false;
      }
    } else {
      // The detector may have been made by FaceDetect with countdown -1, on request only. Zero
      // turns it automatic, so the next frame is examined. The result is false although automatic
      // detection is now on; true on enabling means that a new detector was created.
      it->second->countdown = 0;
      result = false;
    }
  }
  LOG(LS_INFO) << "SetPortraitKit " << n << " " << enable << " return " << result;
  return result;
}

// Called without lock_, since detection may take many milliseconds. The engine fills a local
// vector, and readers see the previous faces until the finished list is moved in under the
// detector's lock. A frame without readable planes returns 0 and leaves the previous faces in
// place.
int VideoMgr::RunDetection(FaceDetector& d, const cricket::VideoFrame& frame) {
  I420View view;
  if (!GetI420View(frame, &view) || !d.engine) return 0;
  std::vector<FaceInfo> faces = d.engine->Detect(view.y, view.strideY, view.width, view.height);
  for (auto& f : faces) {
    // Face rectangles are in pixels of the examined image, so each face carries that image's size
    // for callers who scale it to a window.
    f.width = view.width;
    f.height = view.height;
  }
  int n = static_cast<int>(faces.size());
  std::lock_guard<std::mutex> g(d.lock);
  d.faces = std::move(faces);
  return n;
}

int VideoMgr::FaceDetect(const char* name) {
  std::string n = Str(name);
  std::shared_ptr<FaceDetector> d;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = detectors_.find(n);
    if (it != detectors_.end()) {
      d = it->second;
    } else {
      // A detector made here gets -1, so RenderFrame never runs it by itself unless SetPortraitKit
      // later enables it.
      d = MakeDetector(-1);
      if (!d) {
        LOG(LS_WARNING) << n << " enable PortraitKit error, Init with model " << modelFolder_;
        return 0;
      }
      detectors_[n] = d;
    }
  }
  std::unique_ptr<cricket::VideoFrame> frame;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = frames_.find(n);
    if (it == frames_.end()) {
      // With no frame stored, the count of the last detection is returned below, which is 0 for a
      // new detector.
      d->stamp = -1;
    } else if (FrameTimestamp(*it->second) != d->stamp) {
      // The stamp is set before detection starts. If a frame stamped 5000 is stored, the first
      // call examines it, and a second call finds 5000 unchanged and returns the stored count,
      // even while the first is still at work.
      d->stamp = FrameTimestamp(*it->second);
      // The copy shares the pixel buffer and keeps it alive after the lock is released, when
      // RenderFrame may replace the stored frame.
      frame = CopyFrame(*it->second);
    }
  }
  if (frame) return RunDetection(*d, *frame);
  std::lock_guard<std::mutex> g(d->lock);
  return static_cast<int>(d->faces.size());
}

int VideoMgr::GetFaceCount(const char* name) {
  std::shared_ptr<FaceDetector> d;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = detectors_.find(Str(name));
    // -1 tells a stream without a detector from one with a detector but no faces, which gives 0.
    if (it == detectors_.end()) return -1;
    d = it->second;
  }
  // lock_ is already released here. The two locks are taken one after the other and not nested, so
  // they cannot deadlock against each other.
  std::lock_guard<std::mutex> g(d->lock);
  return static_cast<int>(d->faces.size());
}

bool VideoMgr::GetFaceInfo(const char* name, int index, FaceInfo* out) {
  std::shared_ptr<FaceDetector> d;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = detectors_.find(Str(name));
    if (it == detectors_.end()) return false;
    d = it->second;
  }
  std::lock_guard<std::mutex> g(d->lock);
  // The index is checked under the same lock as the copy, because a new detection may have
  // shortened the list since the caller asked for the count.
  if (!out || index < 0 || index >= static_cast<int>(d->faces.size())) return false;
  *out = d->faces[index];
  return true;
}

void VideoMgr::SetVideoList(IVideoList* list) {
  LOG(LS_INFO) << "SetVideoList " << static_cast<void*>(list);
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Kept as a bare pointer for later InitLayout calls, so the host has to set null or another list
  // before destroying this one.
  list_ = list;
}

// A null frame means that the stream was cleared: windows of that name are handed null, and the
// stored frame is dropped. Returns the number of windows that carry the name.
int VideoMgr::RenderFrame(const char* name, const cricket::VideoFrame* frame) {
  std::string n = Str(name);
  std::unique_ptr<cricket::VideoFrame> rotated;
  // Turned once, up front, so that the detector, the windows and the stored frame all see the same
  // upright pixels. This runs before any lock is taken.
  if (frame) rotated = CopyWithRotationApplied(*frame);
  const cricket::VideoFrame* f = rotated.get();

  // A detector due on this frame; its countdown is kept under the manager's lock.
  std::shared_ptr<FaceDetector> d;
  if (f) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = detectors_.find(n);
    // Counts down one per frame and fires on passing zero: from 2, two frames only lower it and
    // the third is examined. It then stands at -1, which stops a frame on another thread from
    // starting a second detection before the new countdown is set.
    if (it != detectors_.end() && it->second->countdown >= 0 && --it->second->countdown < 0) d = it->second;
  }
  if (d) {
    auto start = std::chrono::steady_clock::now();
    RunDetection(*d, *f);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Skip one frame for every 30 ms the detection took.
    int skip = static_cast<int>(static_cast<unsigned>(ms) / 30u);
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      // A detection of 95 ms gives 95 / 30 = 3, so three frames pass and the fourth is examined. A
      // fast one gives 0, and the very next frame is due.
      d->countdown = skip;
    }
    if (skip >= 3) LOG(LS_VERBOSE) << "tovel_rtc::VideoMgr::RenderFrame" << ": facedetect high cpu usage!";
  }

  int shown = 0;
  std::shared_ptr<const FrameStoredListener> listener;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& [index, wnd] : windows_) {
      if (wnd && n == wnd->name) {
        wnd->ShowFrame(f);
        ++shown;
      }
    }
    if (f) {
      auto it = frames_.find(n);
      // Logs only the first frame of a name and each change of size. It needs the former frame, so
      // it has to come before the new one is stored.
      if (it == frames_.end() || FrameWidth(*it->second) != FrameWidth(*f) ||
          FrameHeight(*it->second) != FrameHeight(*f))
        LOG(LS_INFO) << "RenderFrame " << n << ", size " << FrameWidth(*f) << "x" << FrameHeight(*f);
      // Moving the pointer leaves the frame object where it is, so f stays valid, but now only as
      // long as the stored frame does.
      frames_[n] = std::move(rotated);
      ++frameCounts_[n];
    } else {
      LOG(LS_INFO) << "RenderFrame clear " << n;
      frames_.erase(n);  // its count stays: stamps of a name never repeat
    }
    listener = frameStored_;
  }
  // Called after lock_ is released, so a slow listener does not hold up other threads. The copied
  // pointer keeps the listener alive if it is replaced meanwhile, which means that an old listener
  // may still be called shortly after SetFrameStoredListener returns.
  if (listener && *listener) (*listener)(n);
  return shown;
}

void VideoMgr::SetFrameStoredListener(FrameStoredListener listener) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // An empty function is stored as null.
  frameStored_ = listener ? std::make_shared<const FrameStoredListener>(std::move(listener)) : nullptr;
}

int VideoMgr::UpdateStats(const char* name, const MemberStats* stats) {
  std::string n = Str(name);
  std::lock_guard<std::recursive_mutex> g(lock_);
  // While statistics are switched off in Setup the windows are left untouched and the result is 0,
  // as if no window had the name.
  if (!statsFlag_) return 0;
  int count = 0;
  for (auto& [index, wnd] : windows_) {
    if (wnd && n == wnd->name) {
      wnd->UpdateLevel(stats);
      ++count;
    }
  }
  return count;
}

FrameBufferRef VideoMgr::GetLastFrame(const char* name, int64_t* stamp) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = frames_.find(Str(name));
  if (it == frames_.end()) {
    if (stamp) *stamp = -1;
    return nullptr;
  }
  int64_t ts = FrameTimestamp(*it->second);
  // Here the stamp is the frame's own time stamp, whereas TakeNewFrame uses a running count, so a
  // consumer must not pass the stamp of one to the other. Without a stamp pointer the stored frame
  // is returned every time.
  if (stamp && ts == *stamp) return nullptr;
  if (stamp) *stamp = ts;
  return FrameBuffer(*it->second);
}

FrameBufferRef VideoMgr::TakeNewFrame(const char* name, int64_t* stamp) {
  if (!stamp) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string n = Str(name);
  auto it = frames_.find(n);
  if (it == frames_.end()) {
    *stamp = -1;
    return nullptr;
  }
  // The stored frame stays: other consumers of the stream (a second node,
  // GetLastFrame) share the reference-counted buffer.
  int64_t count = frameCounts_[n];
  // A consumer starting at 0 gets the stored frame. If it last took number 4 and three more were
  // stored, it gets number 7 and misses 5 and 6, since only the newest is kept.
  if (count == *stamp) return nullptr;
  *stamp = count;
  return FrameBuffer(*it->second);
}

bool VideoMgr::SetDefaultImage(const char*) {
  LOG(LS_INFO) << "tovel_rtc::VideoMgr::SetDefaultImage" << ": " << "unimplement";
  return false;
}

int VideoMgr::AutoLayout(int) {
  LOG(LS_INFO) << "tovel_rtc::VideoMgr::AutoLayout" << ": " << "unimplement";
  return 0;
}

bool VideoMgr::InitLayout(int style, int count) {
  LOG(LS_INFO) << "InitLayout " << style << "," << count;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Style 0 changes nothing: any number of windows other than two is merely logged.
  if (style == 0) {
    if (windows_.size() != 2) LOG(LS_WARNING) << "video size unmatched, must be 2, now is " << windows_.size();
    return true;
  }
  if (style == 1) {
    if (!list_ || count < 2) {
      LOG(LS_WARNING) << "args error: video_list_=" << static_cast<void*>(list_) << ",count=" << count;
      return false;
    }
    // Fetched before the table is cleared, because window 0 keeps its place while the list fills
    // the rest. If there was none, slot 0 stays as a null entry.
    IVideoWnd* first = GetWindow(0);
    windows_.clear();
    windows_[0] = first;
    // For a count of 5 the list is resized to 4, and its positions 0 to 3 become indices 1 to 4.
    list_->Resize(count - 1);
    // The list may hold fewer windows than asked (a script's count is any number): the
    // table ends with the list's last window instead of running on with empty entries.
    for (int i = 0; i <= count - 2; ++i) {
      IVideoWnd* window = list_->GetWindow(i);
      if (!window) {
        LOG(LS_WARNING) << "InitLayout: the video list holds " << i << " of " << count - 1 << " windows";
        break;
      }
      windows_[i + 1] = window;
    }
    return true;
  }
  LOG(LS_WARNING) << "unsupport style " << style;
  return false;
}

int VideoMgr::GetVideo(const char* name, int after) {
  std::string n = Str(name);
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = windows_.find(after);
  // The search resumes behind the given index. With a name on windows 0 and 3, passing -1 finds 0,
  // passing 0 finds 3, and passing 3 ends with -1. An index not in the table starts again from the
  // first window.
  it = it != windows_.end() ? std::next(it) : windows_.begin();
  for (; it != windows_.end(); ++it)
    if (it->second && n == it->second->name) return it->first;
  LOG(LS_WARNING) << "GetVideo unable to find video with name " << n;
  return -1;
}

int VideoMgr::GetVideoCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<int>(windows_.size());
}

bool VideoMgr::SetVideoName(int index, const char* name) {
  // GetWindow locks again, which the recursive mutex allows. Holding the lock out here keeps the
  // entry in the table from the lookup to the last use of the window.
  std::lock_guard<std::recursive_mutex> g(lock_);
  IVideoWnd* wnd = GetWindow(index);
  if (!wnd) {
    LOG(LS_WARNING) << "SetVideoName index out of range " << index;
    return false;
  }
  std::string n = Str(name);
  LOG(LS_INFO) << "SetVideoName index " << index << ",name " << n;
  if (!n.empty()) {
    // Only the name changes here; a picture follows with the next RenderFrame of that name.
    CopyName(wnd->name, n);
  } else {
    // The window's name is the key, so the stored frame has to be erased before the name is
    // blanked.
    if (frames_.erase(wnd->name)) LOG(LS_INFO) << "SetVideoName clear " << wnd->name;
    wnd->name[0] = 0;
    wnd->ClearFrame();
  }
  return true;
}

int VideoMgr::ClearVideoName() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int count = 0;
  for (auto& [index, wnd] : windows_) {
    if (wnd && wnd->name[0]) {
      wnd->name[0] = 0;
      wnd->ClearFrame();
      ++count;
    }
  }
  // Drops the stored frames of all names, including those no window shows. Detectors and frame
  // counts stay, so the stamps of TakeNewFrame go on from where they were.
  frames_.clear();
  LOG(LS_INFO) << "ClearVideoName return " << count;
  return count;
}

bool VideoMgr::SetVideoVisible(int index, bool show) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  IVideoWnd* wnd = GetWindow(index);
  if (!wnd) {
    LOG(LS_WARNING) << "SetVideoVisible index out of range " << index;
    return false;
  }
  LOG(LS_INFO) << "SetVideoVisible index " << index << ",bShow " << show;
  wnd->Show(show);
  return true;
}

bool VideoMgr::GetVideoVisible(int index, bool* out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  IVideoWnd* wnd = GetWindow(index);
  if (!wnd) {
    LOG(LS_WARNING) << "GetVideoVisible index out of range " << index;
    return false;
  }
  // A null out is allowed and merely asks whether the window exists; GetVideoRect returns false in
  // that case.
  if (out) *out = wnd->IsVisible();
  return true;
}

bool VideoMgr::SetVideoRect(int index, int x, int y, int width, int height) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  IVideoWnd* wnd = GetWindow(index);
  if (!wnd) {
    LOG(LS_WARNING) << "SetVideoRect index out of range " << index;
    return false;
  }
  LOG(LS_INFO) << "SetVideoRect index " << index << ",rect[ " << x << ", " << y << " " << width << "x" << height
               << "]";
  wnd->Move(x, y, width, height);
  return true;
}

bool VideoMgr::GetVideoRect(int index, WndRect* out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  IVideoWnd* wnd = GetWindow(index);
  if (!wnd) {
    LOG(LS_WARNING) << "GetVideoRect index out of range " << index;
    return false;
  }
  return out && wnd->GetRect(out);
}

std::vector<std::string> VideoMgr::StoredNames() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<std::string> names;
  for (auto& [n, f] : frames_) names.push_back(n);
  return names;
}

}  // namespace tovel_rtc
