// Face detection and five-point alignment on grey pictures, built from model files.
// Like the tracker, the stand-in finds only the face set with
// portraitkit::SetStandInLandmarks.
#ifndef PORTRAITKIT_SEETA_FACE_H_
#define PORTRAITKIT_SEETA_FACE_H_

#include <cstdint>
#include <vector>

namespace seeta {

// A grey picture: `data` rows of `width` bytes, one channel.
struct ImageData {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int num_channels = 1;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct FaceInfo {
  Rect bbox;
  double score = 0;
};

struct FacialLandmark {
  double x = 0;
  double y = 0;
};

class FaceDetection {
 public:
  // The model is checked when built; a detector without it finds nothing.
  explicit FaceDetection(const char* modelPath);
  bool loaded() const { return loaded_; }

  void SetMinFaceSize(int size);
  void SetScoreThresh(float thresh);
  void SetImagePyramidScaleFactor(float factor);
  void SetWindowStep(int stepX, int stepY);

  std::vector<FaceInfo> Detect(const ImageData& image);

 private:
  bool loaded_ = false;
  int min_face_size_ = 20;
};

class FaceAlignment {
 public:
  explicit FaceAlignment(const char* modelPath);
  bool loaded() const { return loaded_; }

  // Five landmarks (eyes, nose, mouth corners) of `face` into points[0..4].
  bool PointDetectLandmarks(const ImageData& image, const FaceInfo& face, FacialLandmark* points);

 private:
  bool loaded_ = false;
};

}  // namespace seeta

#endif  // PORTRAITKIT_SEETA_FACE_H_
