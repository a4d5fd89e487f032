/*
 * Stands in for a face tracker: the landmarks to report sit in one shared list behind a lock, and
 * a tracker hands them back for a picture they fit in. Init has to succeed before Track can, and a
 * successful Track fills what GetLandmarks copies out until Reset or the next Track.
 */
#include "portraitkit/portrait_kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "webrtc/base/logging.h"

namespace portraitkit {

const char kAlignModel[] = "seeta_fa_v1.1.bin";
const char kDetectModel[] = "seeta_fd_frontal_v1.0.bin";

namespace {

std::mutex g_lock;  // guards g_landmarks: set by tests, read on capture threads
std::vector<IPortraitKit::Point> g_landmarks;

}  // namespace

bool ModelFileUsable(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and fstat asks the open descriptor, so the
  // file judged is the one that was opened.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxModelBytes;
  close(fd);
  return ok;
}

void SetStandInLandmarks(const std::vector<IPortraitKit::Point>& points) {
  std::lock_guard<std::mutex> g(g_lock);
  g_landmarks = points;
}

std::vector<IPortraitKit::Point> StandInLandmarks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_landmarks;
}

}  // namespace portraitkit

namespace {

class PortraitKit : public IPortraitKit {
 public:
  bool Init(const char* modelFolder) override {
    loaded_ = false;
    const std::string folder = modelFolder ? modelFolder : "";
    for (const char* file : {portraitkit::kAlignModel, portraitkit::kDetectModel}) {
      const std::string path = folder + "/" + file;
      // An empty folder would turn the path into one at the file system's root, so it counts as
      // missing.
      if (folder.empty() || !portraitkit::ModelFileUsable(path)) {
        LOG(LS_WARNING) << "PortraitKit: model " << path << " is missing or not a usable file";
        return false;
      }
    }
    loaded_ = true;
    return true;
  }

  bool Track(const uint8_t* luma, int width, int height, int lumaStride) override {
    tracked_.clear();
    if (!loaded_ || !luma || width <= 0 || height <= 0 || lumaStride < width) return false;
    std::vector<Point> points = portraitkit::StandInLandmarks();
    if (points.empty()) return false;
    // The negated in-range test also fails a NaN coordinate. One landmark outside rejects the
    // whole face, as x = 640 does at width 640.
    for (const Point& p : points)
      if (!(p.x >= 0 && p.y >= 0 && p.x < width && p.y < height)) return false;
    tracked_ = std::move(points);
    return true;
  }

  void Reset() override { tracked_.clear(); }
  void GetLandmarks(std::vector<Point>* points) override {
    if (points) *points = tracked_;
  }

 private:
  bool loaded_ = false;
  std::vector<Point> tracked_;
};

}  // namespace

IPortraitKit* IPortraitKit::New() { return new PortraitKit(); }
void IPortraitKit::Delete(IPortraitKit* tracker) { delete tracker; }
