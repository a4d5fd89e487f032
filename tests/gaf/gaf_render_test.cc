// Animations on screen (Xvfb, pixels read back): each frame shows the atlas
// regions its timeline places, nested timelines included; a ZIP bundle builds
// the same animation as a folder; files and bundles that cannot be played are
// refused with a logged reason.
#include <string>
#include <vector>

#include "GAFAsset.h"
#include "GAFAssetTextureManager.h"
#include "GAFMovieClip.h"
#include "GAFObject.h"
#include "cocos/gl_test_support.h"
#include "cocos/test_dirs.h"
#include "gaf/gaf_test_assets.h"

using cocos_test::Near;
using cocos_test::Rgba;
using cocos_test::Show;

namespace {

const Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlack{0, 0, 0, 255};

// A pixel that must show: (x, y, colour).
struct Spot {
  int x, y;
  Rgba want;
};

class GafRenderTest : public cocos_test::GLViewFixture {
 protected:
  void SetUp() override {
    SetUpView(200, 100);
    cocos2d::FileUtils::getInstance()->setSearchPaths({dir_.path()});
    cocos2d::setLogObserver([this](const std::string& line) { log_ += line + "\n"; });
  }
  void TearDown() override {
    cocos2d::setLogObserver(nullptr);
    GLViewFixture::TearDown();
  }
  void ExpectSpots(const std::vector<Spot>& spots, const std::string& where) {
    for (const Spot& s : spots)
      EXPECT_TRUE(Near(probe_->At(s.x, s.y), s.want, 8))
          << where << " at " << s.x << "," << s.y << ": " << Show(probe_->At(s.x, s.y));
  }

  cocos_test::TempDir dir_;
  std::string log_;
};

// What frames 1 to 3 of the test animation show.
const std::vector<std::vector<Spot>> kFrames = {
    {{40, 50, kRed}, {150, 50, kBlack}, {5, 50, kBlack}},
    {{40, 50, kBlack}, {150, 50, kGreen}, {115, 50, kBlack}},
    {{20, 70, kRed}, {60, 30, kBlack}, {150, 50, kGreen}},
};

TEST_F(GafRenderTest, FramesShowTheirAtlasRegionsOneAfterAnother) {
  gaf_test::WriteFiles(dir_.path(), gaf_test::Files("anims/cat/", gaf_test::GafText(), "x"));
  gaf::GAFAsset* asset = gaf::GAFAsset::create("anims/cat/cat.gaf");
  ASSERT_NE(asset, nullptr) << log_;
  gaf::GAFObject* object = asset->createObject();
  ASSERT_NE(object, nullptr);
  scene_->addChild(object);
  object->setLooped(true);
  object->setAnimationRunning(true, true);
  // Two rounds: frame 1 comes back after frame 3.
  for (int shown = 0; shown < 6; ++shown) {
    if (shown > 0) object->update(0.1f);  // one frame at the scene's 10 frames a second
    EXPECT_EQ(object->getCurrentFrameIndex(), static_cast<uint32_t>(shown % 3));
    Step();
    ExpectSpots(kFrames[shown % 3], "frame " + std::to_string(shown % 3 + 1));
  }
  // The nested timeline's region is found by its path; on frame 2 the box
  // covers the kid's green square only.
  EXPECT_NE(dynamic_cast<gaf::GAFMovieClip*>(object->getObjectByName("kid.leaf")), nullptr);
  object->gotoAndStop(1);
  cocos2d::Rect box = object->getBoundingBoxForCurrentFrame();
  EXPECT_FLOAT_EQ(box.origin.x, 120);
  EXPECT_FLOAT_EQ(box.origin.y, 16);
  EXPECT_FLOAT_EQ(box.size.width, 64);
  EXPECT_FLOAT_EQ(box.size.height, 64);
  EXPECT_FALSE(object->getObjectByName("red")->isVisibleInCurrentFrame());
  EXPECT_TRUE(object->getObjectByName("kid")->isVisibleInCurrentFrame());
}

TEST_F(GafRenderTest, TheEngineTicksAStartedObjectAndASequencePlaysItsFramesOnly) {
  gaf_test::WriteFiles(dir_.path(), gaf_test::Files("", gaf_test::GafText(), "x"));
  gaf::GAFAsset* asset = gaf::GAFAsset::create("cat.gaf");
  ASSERT_NE(asset, nullptr) << log_;
  gaf::GAFObject* object = asset->createObjectAndRun(false);
  scene_->addChild(object);
  // Played once through at the engine's pace: it stops on the last frame.
  for (int i = 0; i < 2000 && !object->isDone(); ++i) Step();
  ASSERT_TRUE(object->isDone());
  EXPECT_EQ(object->getCurrentFrameIndex(), 2u);
  Step();
  ExpectSpots(kFrames[2], "last frame");

  ASSERT_TRUE(object->playSequence("tail", true));
  EXPECT_EQ(object->getStartFrame(), 1u);
  EXPECT_EQ(object->getEndFrame(), 2u);
  EXPECT_EQ(object->getCurrentFrameIndex(), 1u);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    object->update(0.1f);
    seen.push_back(object->getCurrentFrameIndex());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 1, 2, 1}));
  EXPECT_FALSE(object->playSequence("nope", true));
}

// Without a view: LeakSanitizer of this toolchain at times fails on the GL
// driver's thread storage at exit after a bundle was read in the same process.
TEST(GafBundleTest, ABundleBuildsTheSameAnimationAsTheFolder) {
  cocos_test::TempDir dir;
  cocos2d::FileUtils::getInstance()->setSearchPaths({dir.path()});
  auto files = gaf_test::Files("anims/cat/", gaf_test::GafText(), "x");
  gaf_test::WriteFiles(dir.path(), files);
  ASSERT_TRUE(cocos_test::MakeZip(dir.path() + "/cat.zip", files));
  gaf::GAFAsset* bundled = gaf::GAFAsset::createWithBundle("cat.zip", "anims/cat/cat.gaf");
  gaf::GAFAsset* plain = gaf::GAFAsset::create("anims/cat/cat.gaf");
  ASSERT_NE(bundled, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(bundled->getBundlePath(), "cat.zip");
  EXPECT_EQ(plain->getBundlePath(), "");
  EXPECT_EQ(bundled->getGAFFileName(), "anims/cat/cat.gaf");
  EXPECT_EQ(bundled->getSceneWidth(), 200);
  EXPECT_EQ(bundled->getSceneFps(), 10);
  EXPECT_EQ(bundled->getSceneColor(), cocos2d::Color4B(1, 2, 3, 4));
  EXPECT_EQ(bundled->getTextureManager()->getMemoryConsumptionStat(), 32u * 16u * 4u);
  EXPECT_EQ(plain->getTextureManager()->getMemoryConsumptionStat(), 32u * 16u * 4u);
  gaf::GAFObject* a = bundled->createObject();
  gaf::GAFObject* b = plain->createObject();
  for (uint32_t frame = 0; frame < 3; ++frame) {
    a->gotoAndStop(frame);
    b->gotoAndStop(frame);
    cocos2d::Rect ra = a->getBoundingBoxForCurrentFrame(), rb = b->getBoundingBoxForCurrentFrame();
    EXPECT_TRUE(ra.equals(rb)) << frame;
    EXPECT_GT(ra.size.width, 0) << frame;
    EXPECT_EQ(a->getObjectByName("red")->isVisibleInCurrentFrame(),
              b->getObjectByName("red")->isVisibleInCurrentFrame());
  }
  cocos2d::PoolManager::getInstance()->clear();
}

TEST_F(GafRenderTest, FilesAndBundlesThatCannotBePlayedAreRefused) {
  std::string good = gaf_test::GafText();
  std::string wrongRegion = good;
  wrongRegion.replace(wrongRegion.find("\"x\":16"), 6, "\"x\":17");
  gaf_test::WriteFiles(dir_.path(), gaf_test::Files("ok/", good, "x"));
  gaf_test::WriteFiles(dir_.path(), {{"broken.gaf", "{\"format\":"},
                                     {"noatlas/cat.gaf", good},
                                     {"badpng/cat.gaf", good},
                                     {"badpng/atlas.png", "not a png"},
                                     {"outside/cat.gaf", wrongRegion},
                                     {"outside/atlas.png", gaf_test::AtlasPng()},
                                     {"notzip.zip", "PK but not really"}});
  ASSERT_TRUE(cocos_test::MakeZip(dir_.path() + "/noentry.zip", {{"other.gaf", good}}));
  struct Case {
    const char* bundle;
    const char* file;
    const char* logged;
  } cases[] = {
      {"", "missing.gaf", "no file missing.gaf"},
      {"", "broken.gaf", "no JSON"},
      {"", "noatlas/cat.gaf", "cannot read atlas image noatlas/atlas.png"},
      {"", "badpng/cat.gaf", "is no image"},
      {"", "outside/cat.gaf", "region 2 lies outside"},
      {"", "ok", "no file ok"},  // a folder
      {"notzip.zip", "cat.gaf", "is no ZIP bundle"},
      {"noentry.zip", "cat.gaf", "has no readable entry cat.gaf"},
      {"missing.zip", "cat.gaf", "no bundle missing.zip"},
  };
  for (const Case& c : cases) {
    log_.clear();
    gaf::GAFAsset* asset = *c.bundle ? gaf::GAFAsset::createWithBundle(c.bundle, c.file) : gaf::GAFAsset::create(c.file);
    EXPECT_EQ(asset, nullptr) << c.file;
    EXPECT_NE(log_.find(c.logged), std::string::npos) << c.file << ": " << log_;
  }
  // A failed load leaves an asset that was loaded before as it was.
  auto* asset = new gaf::GAFAsset();
  ASSERT_TRUE(asset->initWithGAFFile("ok/cat.gaf"));
  EXPECT_FALSE(asset->initWithGAFFile("outside/cat.gaf"));
  EXPECT_EQ(asset->getGAFFileName(), "ok/cat.gaf");
  EXPECT_NE(asset->createObject(), nullptr);
  asset->release();
  auto* empty = new gaf::GAFAsset();
  EXPECT_EQ(empty->createObject(), nullptr);
  empty->release();
}

}  // namespace
