// PortraitKit as the camera preview's tracker and as the video manager's face detector:
// the two model files are needed (anything else fails cleanly), bad pictures are refused,
// and a face the stand-in is given comes back with its landmarks from both.
#include "portraitkit/portrait_kit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary directory for as long as the object lives and removes it with all its
// contents on destruction. Pass it by reference, as the cases do: a copy's destructor would delete
// the folder under the original.
class ModelFolder {
 public:
  ModelFolder() {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string, which then
    // holds the real path. On failure the path stays empty.
    std::string pattern = (fs::temp_directory_path() / "portraitkit_XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ModelFolder() {
    // The error_code overload reports failures without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before Init
  // looks for it.
  void Add(const char* file) const { std::ofstream(path_ + "/" + file) << "model"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pairs New with Delete, so the kit is released even when an ASSERT leaves the test early.
struct Tracker {
  Tracker() : kit(IPortraitKit::New()) {}
  ~Tracker() { IPortraitKit::Delete(kit); }
  IPortraitKit* kit;
};

class PortraitKitTest : public ::testing::Test {
 protected:
  // The landmarks are set through a free function, not on one tracker, so they would carry over
  // into the next test. TearDown also runs after a failed ASSERT.
  void TearDown() override { portraitkit::SetStandInLandmarks({}); }
};

TEST_F(PortraitKitTest, InitNeedsBothModelFilesAsRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const ModelFolder&)> prepare;
    bool ok;
  } cases[] = {
      {"empty folder", [](const ModelFolder&) {}, false},
      {"alignment only", [](const ModelFolder& f) { f.Add(portraitkit::kAlignModel); }, false},
      {"detection only", [](const ModelFolder& f) { f.Add(portraitkit::kDetectModel); }, false},
      {"detection model is a folder",
       [](const ModelFolder& f) {
         // With the alignment model in place, only the directory bearing the detection model's
         // name can cause the refusal.
         f.Add(portraitkit::kAlignModel);
         fs::create_directory(f.path() + "/" + portraitkit::kDetectModel);
       },
       false},
      {"both", [](const ModelFolder& f) {
         f.Add(portraitkit::kAlignModel);
         f.Add(portraitkit::kDetectModel);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the tracker, so the tracker is destroyed first, while its model folder still
    // exists.
    ModelFolder folder;
    c.prepare(folder);
    Tracker t;
    ASSERT_TRUE(t.kit);
    EXPECT_EQ(t.kit->Init(folder.path().c_str()), c.ok);
  }
  Tracker t;
  EXPECT_FALSE(t.kit->Init(nullptr));
  EXPECT_FALSE(t.kit->Init(""));
  IPortraitKit::Delete(nullptr);
}

TEST_F(PortraitKitTest, TrackFindsOnlyTheGivenFaceInsideAGoodPicture) {
  ModelFolder folder;
  folder.Add(portraitkit::kAlignModel);
  folder.Add(portraitkit::kDetectModel);
  Tracker t;
  ASSERT_TRUE(t.kit->Init(folder.path().c_str()));
  std::vector<uint8_t> luma(320 * 240, 128);
  // Starts with one point, so the empty result below proves that GetLandmarks replaces the
  // caller's list and does not append to it.
  std::vector<IPortraitKit::Point> got{{1, 1}};
  EXPECT_FALSE(t.kit->Track(luma.data(), 320, 240, 320)) << "no face before one is given";
  t.kit->GetLandmarks(&got);
  EXPECT_TRUE(got.empty());

  const std::vector<IPortraitKit::Point> face{{100, 80}, {140, 80}, {120, 100}, {105, 120}, {135, 120}};
  portraitkit::SetStandInLandmarks(face);
  ASSERT_TRUE(t.kit->Track(luma.data(), 320, 240, 320));
  t.kit->GetLandmarks(&got);
  ASSERT_EQ(got.size(), face.size());
  EXPECT_FLOAT_EQ(got[2].x, 120);
  EXPECT_FLOAT_EQ(got[2].y, 100);
  // The given face is still set, so the empty list must come from Reset dropping the last result.
  t.kit->Reset();
  t.kit->GetLandmarks(&got);
  EXPECT_TRUE(got.empty());

  // The face stays set, so each refusal is due to the row's own arguments. In the last row the
  // 120x90 picture excludes the point (140, 80), while the 320x240 buffer still covers every row
  // read.
  struct Bad {
    const char* name;
    const uint8_t* luma;
    int width, height, stride;
  } bad[] = {{"null picture", nullptr, 320, 240, 320},
             {"no width", luma.data(), 0, 240, 320},
             {"negative height", luma.data(), 320, -1, 320},
             {"stride below width", luma.data(), 320, 240, 160},
             {"face outside the picture", luma.data(), 120, 90, 120}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(t.kit->Track(b.luma, b.width, b.height, b.stride));
  }
  Tracker unloaded;
  EXPECT_FALSE(unloaded.kit->Track(luma.data(), 320, 240, 320)) << "a tracker without models finds nothing";
}

TEST_F(PortraitKitTest, VideoManagerDetectorsFindTheFaceWithItsLandmarks) {
  ModelFolder folder;
  folder.Add(portraitkit::kAlignModel);
  folder.Add(portraitkit::kDetectModel);
  // The manager is reached through current(), not created here, so the test uses stream names of
  // its own.
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  mgr->Setup(0, folder.path().c_str());
  ASSERT_TRUE(mgr->SetPortraitKit("face-cam", true));
  const std::vector<IPortraitKit::Point> face{{60, 50}, {100, 50}, {80, 70}, {65, 90}, {95, 90}};
  portraitkit::SetStandInLandmarks(face);
  const int w = 320, h = 240;
  // A padded luma plane: the detector reads the rows, not the padding.
  std::vector<uint8_t> y(static_cast<size_t>(w + 32) * h, 90), u(w * h / 4, 128), v(w * h / 4, 128);
  cricket::VideoFrame frame = tovel_rtc::MakeI420Frame(w, h, y.data(), w + 32, u.data(), w / 2, v.data(), w / 2, 0);
  mgr->RenderFrame("face-cam", &frame);
  // Checked after a single RenderFrame, so the first frame's detection must be finished when that
  // call returns.
  ASSERT_EQ(mgr->GetFaceCount("face-cam"), 1);
  tovel_rtc::FaceInfo info;
  ASSERT_TRUE(mgr->GetFaceInfo("face-cam", 0, &info));
  // The size is the picture's 320, not the 352 bytes of a padded row.
  EXPECT_EQ(info.width, w);
  EXPECT_EQ(info.height, h);
  EXPECT_DOUBLE_EQ(info.points[0].x, 60);
  EXPECT_DOUBLE_EQ(info.points[4].y, 90);
  // The rectangle must span at least the outermost landmarks, x from 60 to 100.
  EXPECT_LE(info.rc.x, 60);
  EXPECT_GE(info.rc.x + info.rc.width, 100);

  // No face in the next picture: its detection empties the list.
  portraitkit::SetStandInLandmarks({});
  cricket::VideoFrame next = tovel_rtc::MakeI420Frame(w, h, y.data(), w + 32, u.data(), w / 2, v.data(), w / 2, 40000);
  // Allows up to ten renders and stops at the first zero count, so the very next frame need not be
  // the one examined.
  for (int i = 0; i < 10 && mgr->GetFaceCount("face-cam") != 0; ++i) mgr->RenderFrame("face-cam", &next);
  EXPECT_EQ(mgr->GetFaceCount("face-cam"), 0);
  EXPECT_TRUE(mgr->SetPortraitKit("face-cam", false));

  // Models gone after set-up: enabling fails cleanly.
  std::error_code ec;
  fs::remove(folder.path() + "/" + portraitkit::kDetectModel, ec);
  EXPECT_FALSE(mgr->SetPortraitKit("other-cam", true));
  // -1 marks a stream without a detector, as distinct from 0, a detector that found no face.
  EXPECT_EQ(mgr->GetFaceCount("other-cam"), -1);
}

}  // namespace
