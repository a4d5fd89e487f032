#include "portraitkit/seeta_face.h"

#include <algorithm>
#include <cmath>

#include "portraitkit/portrait_kit.h"
#include "webrtc/base/logging.h"

namespace seeta {

namespace {

bool UsableModel(const char* path, const char* what) {
  if (path && portraitkit::ModelFileUsable(path)) return true;
  LOG(LS_WARNING) << "PortraitKit: " << what << " model " << (path ? path : "(null)") << " is not a usable file";
  return false;
}

bool UsableImage(const ImageData& image) {
  return image.data && image.width > 0 && image.height > 0 && image.num_channels == 1;
}

}  // namespace

FaceDetection::FaceDetection(const char* modelPath) : loaded_(UsableModel(modelPath, "detection")) {}

// The floor of 1 keeps the box from being empty when all landmarks coincide and their extent is 0.
void FaceDetection::SetMinFaceSize(int size) { min_face_size_ = std::max(1, size); }
// The stand-in has no score, pyramid or sliding window to tune.
void FaceDetection::SetScoreThresh(float) {}
void FaceDetection::SetImagePyramidScaleFactor(float) {}
void FaceDetection::SetWindowStep(int, int) {}

std::vector<FaceInfo> FaceDetection::Detect(const ImageData& image) {
  std::vector<FaceInfo> faces;
  if (!loaded_ || !UsableImage(image)) return faces;
  std::vector<IPortraitKit::Point> points = portraitkit::StandInLandmarks();
  if (points.empty()) return faces;
  float left = points[0].x, right = left, top = points[0].y, bottom = top;
  for (const auto& p : points) {
    if (!(p.x >= 0 && p.y >= 0 && p.x < image.width && p.y < image.height)) return faces;
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  // The face reaches a little beyond its landmarks; it is at least the minimum size.
  const int size = std::max(min_face_size_, static_cast<int>(std::ceil(std::max(right - left, bottom - top) * 2)));
  // The square has twice the larger landmark extent as its side, cut to the picture. Landmarks
  // spanning x 100 to 160 and y 120 to 200 in a 640 by 480 picture give a side of 160, centred on
  // (130, 160), so the box starts at (50, 80).
  FaceInfo face;
  face.bbox.width = std::min(size, image.width);
  face.bbox.height = std::min(size, image.height);
  // Width and height were cut to the picture first, so the upper limit here is not below 0, which
  // std::clamp requires.
  face.bbox.x = std::clamp(static_cast<int>((left + right) / 2) - face.bbox.width / 2, 0, image.width - face.bbox.width);
  face.bbox.y = std::clamp(static_cast<int>((top + bottom) / 2) - face.bbox.height / 2, 0, image.height - face.bbox.height);
  face.score = 10;
  faces.push_back(face);
  return faces;
}

FaceAlignment::FaceAlignment(const char* modelPath) : loaded_(UsableModel(modelPath, "alignment")) {}

// The caller provides room for five points; nothing is written to them when the call returns
// false.
bool FaceAlignment::PointDetectLandmarks(const ImageData& image, const FaceInfo&, FacialLandmark* points) {
  if (!loaded_ || !points || !UsableImage(image)) return false;
  std::vector<IPortraitKit::Point> found = portraitkit::StandInLandmarks();
  if (found.empty()) return false;
  for (size_t i = 0; i < 5; ++i) {
    const auto& p = found[std::min(i, found.size() - 1)];  // fewer than five: the last repeats
    points[i].x = p.x;
    points[i].y = p.y;
  }
  return true;
}

}  // namespace seeta
