// The face tracker of the camera preview. This build carries no face models of its
// own: a tracker loads when its two model files are there, and finds a face only when
// the stand-in has been given landmarks (SetStandInLandmarks), which every tracker and
// detector then reports for any picture.
#ifndef PORTRAITKIT_PORTRAIT_KIT_H_
#define PORTRAITKIT_PORTRAIT_KIT_H_

#include <cstdint>
#include <string>
#include <vector>

class IPortraitKit {
 public:
  struct Point {
    float x;
    float y;
  };

  // A new tracker (null when none can be made); Delete takes null too.
  static IPortraitKit* New();
  static void Delete(IPortraitKit* tracker);

  // Loads the models of the folder; false (logged) when either file is missing or
  // unusable, in which case Track finds nothing.
  virtual bool Init(const char* modelFolder) = 0;
  // True when a face is tracked in the luma plane; false for a bad picture (null,
  // non-positive size, stride below the width).
  virtual bool Track(const uint8_t* luma, int width, int height, int lumaStride) = 0;
  // Forgets the tracked face.
  virtual void Reset() = 0;
  // The landmarks of the last successful Track, in picture pixels; empty otherwise.
  virtual void GetLandmarks(std::vector<Point>* points) = 0;

 protected:
  virtual ~IPortraitKit() = default;
};

namespace portraitkit {

// The model files both the tracker and the detector need in their folder.
extern const char kAlignModel[];   // "seeta_fa_v1.1.bin"
extern const char kDetectModel[];  // "seeta_fd_frontal_v1.0.bin"
// The largest model file taken.
constexpr int64_t kMaxModelBytes = 256ll << 20;

// Whether `path` is a regular file of at most kMaxModelBytes that can be opened.
bool ModelFileUsable(const std::string& path);

// The face every tracker and detector finds from now on (empty: none). Landmarks
// outside a picture are not found in it.
void SetStandInLandmarks(const std::vector<IPortraitKit::Point>& points);
std::vector<IPortraitKit::Point> StandInLandmarks();

}  // namespace portraitkit

#endif  // PORTRAITKIT_PORTRAIT_KIT_H_
