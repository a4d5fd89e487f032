// The tolua++ video classes as courseware scripts use them: the video
// manager's methods on the real manager, the face records it hands out, and
// the errors raised for wrong arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lua_test_support.h"
#include "test_dirs.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"

using cocos_test::LuaModuleFixture;

namespace {

// A face engine that finds the same two faces in every picture.
class TwoFaces : public tovel_rtc::IFaceEngine {
 public:
  // Both paths are ignored, which is why empty model files are enough for these tests.
  bool Load(const std::string&, const std::string&, const Params&) override { return true; }
  // Point i is (i + 0.5, 2i), so point 4 is (4.5, 8). The second face copies the first and changes
  // only its rectangle, so both have the same points. The 320x240 given here is not the size of
  // the picture: scripts must see 64x48 instead, so the manager has to replace it.
  std::vector<tovel_rtc::FaceInfo> Detect(const uint8_t*, int, int, int) override {
    tovel_rtc::FaceInfo a;
    a.width = 320;
    a.height = 240;
    a.rc = {10, 20, 30, 40};
    for (int i = 0; i < 5; ++i) a.points[i] = {i + 0.5, i * 2.0};
    tovel_rtc::FaceInfo b = a;
    b.rc = {100, 110, 50, 60};
    return {a, b};
  }
};

// Gives the manager the fake engine and a folder with the two model files, then leaves scripts to
// call Setup with that folder.
class LuaVideoClassesTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    // The factory is set before a script calls Setup, so that the manager makes its engine from
    // TwoFaces.
    tovel_rtc::VideoMgr::SetFaceEngineFactory([]() -> std::unique_ptr<tovel_rtc::IFaceEngine> {
      return std::make_unique<TwoFaces>();
    });
    for (const char* model : {"/seeta_fa_v1.1.bin", "/seeta_fd_frontal_v1.0.bin"})
      fclose(fopen((models_.path() + model).c_str(), "w"));
  }
  void TearDown() override {
    // The factory is static and would outlive this test, so it is cleared before the base fixture
    // is taken down.
    tovel_rtc::VideoMgr::SetFaceEngineFactory(nullptr);
    LuaModuleFixture::TearDown();
  }

  // The error text of a chunk that must fail, or "no error".
  static std::string ErrorOf(const std::string& code) {
    // The code runs inside a function, so its locals vanish afterwards while globals such as
    // keep_rc stay for later chunks. It must compile, as pcall catches only errors raised while
    // running, and its last line must not end in a Lua comment, which would swallow the closing
    // "end)".
    Run("local ok, e = pcall(function() " + code + " end) g_err = ok and 'no error' or tostring(e)");
    return Global("g_err");
  }

  // A member rather than a local, so the files exist for the whole test body.
  cocos_test::TempDir models_;
};

TEST_F(LuaVideoClassesTest, ManagerMethodsReachTheProcessWideManager) {
  auto* mgr = tovel_rtc::IVideoMgr::current();
  // The chunk returns 1 only after its asserts have passed. It leaves mgr as a global, which the
  // expressions below rely on.
  ASSERT_EQ(Run(R"lua(
    local M = tovel_rtc.IVideoMgr
    mgr = M:current()
    assert(mgr == M:current(), 'the same manager every time')
    assert(type(tovel_rtc.WndRect) == 'table' and type(tovel_rtc.Point) == 'table' and
           type(tovel_rtc.FaceInfo) == 'table')
    assert(mgr:InitLayout(0, 2) == true)
    assert(mgr:InitLayout(7, 2) == false, 'unsupported style')
    return 1)lua"),
            1);
  // The manager is shared by the whole process, so the count is read from it instead of being
  // assumed to be zero.
  const int before = mgr->GetVideoCount();
  EXPECT_EQ(Eval("mgr:GetVideoCount()"), std::to_string(before));
  // Names and visibility of windows the manager does not have.
  EXPECT_EQ(Eval("mgr:SetVideoName(999, 'x')"), "false");
  // Without a second argument the binding must pass 0. The next line passes 3, and both are
  // compared with the direct C++ call.
  EXPECT_EQ(Eval("mgr:GetVideo('nobody')"), std::to_string(mgr->GetVideo("nobody", 0)));
  EXPECT_EQ(Eval("mgr:GetVideo('nobody', 3)"), std::to_string(mgr->GetVideo("nobody", 3)));
  EXPECT_EQ(Eval("mgr:SetVideoVisible(999, true)"), "false");
  // Two results: the operation's and the visibility it started from.
  EXPECT_EQ(Run("local r, v = mgr:GetVideoVisible(999, true) return (r == false and v == true) and 1 or 0"), 1);
}

TEST_F(LuaVideoClassesTest, FaceRecordsFieldsPointsAndRectangles) {
  const std::string setup = "mgr = tovel_rtc.IVideoMgr:current() mgr:Setup(1, '" + models_.path() + "')";
  ASSERT_EQ(Run(setup + " return 1"), 1);
  // The chroma planes have half the width and height, 32x24 for a 64x48 picture. One buffer serves
  // as both U and V, and 128 means no colour.
  std::vector<uint8_t> y(64 * 48, 100), uv(32 * 24, 128);
  cricket::VideoFrame frame =
      tovel_rtc::MakeI420Frame(64, 48, y.data(), 64, uv.data(), 32, uv.data(), 32, 1000000);
  // FaceDetect gets only a name, so a frame must have been rendered under that name first.
  tovel_rtc::IVideoMgr::current()->RenderFrame("face_cam", &frame);
  // Faces and points are counted from 0, so with two faces index 2 gives nil. The copies can be
  // told apart by their numbers: info.rc.x goes from -3 to 10 and stays there when the other
  // record changes to 999, and pts[2].x goes from 2.5 to 3.5.
  ASSERT_EQ(ErrorOf(R"lua(
    assert(mgr:FaceDetect('face_cam') == 2)
    assert(mgr:GetFaceCount('face_cam') == 2)
    assert(mgr:GetFaceInfo('face_cam', 2) == nil, 'no third face')
    assert(mgr:GetFaceInfo('nobody', 0) == nil)
    local info = mgr:GetFaceInfo('face_cam', 1)
    assert(tolua.type(info) == 'tovel_rtc::FaceInfo')
    assert(info.width == 64 and info.height == 48, 'the size of the picture searched')
    assert(info.rc.x == 100 and info.rc.y == 110 and info.rc.width == 50 and info.rc.height == 60)
    assert(info.pts[0].x == 0.5 and info.pts[4].y == 8)
    info.rc.width = 12.9       -- integer fields truncate toward zero
    info.rc.x = -3.7
    assert(info.rc.width == 12 and info.rc.x == -3)
    info.pts[1].x = 7.25       -- the point refers into the record
    assert(info.pts[1].x == 7.25)
    local other = mgr:GetFaceInfo('face_cam', 0)
    info.rc = other.rc         -- copies the rectangle
    other.rc.x = 999
    assert(info.rc.x == 10)
    info.pts[2] = other.pts[3] -- copies the point
    assert(info.pts[2].x == 3.5)
    -- A rectangle or point outlives the script's hold on its record.
    keep_rc, keep_pt = info.rc, info.pts[4]
    info, other = nil, nil
    )lua"),
            "no error");
  // Lua 5.1 finalizes a userdata in one collection and frees its memory in a later one, hence two
  // passes. By now only keep_rc and keep_pt can hold the record.
  Run("collectgarbage('collect') collectgarbage('collect')");
  // The 10 comes from the rectangle copied from face 0, whose width of 30 is also what the last
  // check expects. The 8 is y of point 4.
  EXPECT_EQ(Eval("keep_rc.x .. ',' .. keep_pt.y"), "10,8");
  // A number out of range leaves the field as it was, with a logged reason.
  EXPECT_EQ(Eval("(function() keep_rc.width = 2^40 return keep_rc.width end)()"), "30");
}

// The errors the tolua++ runtime raises, with the argument that did not match.
TEST_F(LuaVideoClassesTest, ArgumentErrorsAreRaisedInTheToluaManner) {
  ASSERT_EQ(Run("mgr = tovel_rtc.IVideoMgr:current() return 1"), 1);
  std::vector<uint8_t> y(16 * 16, 50), uv(8 * 8, 128);
  cricket::VideoFrame frame = tovel_rtc::MakeI420Frame(16, 16, y.data(), 16, uv.data(), 8, uv.data(), 8, 5000);
  // Argument numbers count self as the first, so the 1 in current(1) is argument 2. A call written
  // with a dot puts nil in the place of self and gets the separate message about self.
  struct Case {
    const char* code;
    const char* error;  // the beginning of the message
  } cases[] = {
      {"tovel_rtc.IVideoMgr:current(1)", "error in function 'current'.\n     argument #2 is 'number'; '[no object]' expected."},
      {"mgr:GetVideo('a', 1, 2)", "error in function 'GetVideo'.\n     argument #4 is 'number'; '[no object]' expected."},
      {"mgr:GetVideo({})", "error in function 'GetVideo'.\n     argument #2 is 'table'; 'string' expected."},
      {"mgr:InitLayout(1)", "error in function 'InitLayout'.\n     argument #3 is '[no object]'; 'number' expected."},
      {"mgr:SetVideoVisible(0, 1)", "error in function 'SetVideoVisible'."},
      {"mgr:SetPortraitKit('a', 'yes')", "error in function 'SetPortraitKit'."},
      {"mgr:GetFaceInfo('a', 'b')", "error in function 'GetFaceInfo'."},
      {"mgr:Setup(1)", "error in function 'Setup'."},
      {"mgr.GetVideo(nil, 'a')", "invalid 'self' in function 'GetVideo'"},
      {"mgr.FaceDetect(nil, 'a')", "invalid 'self' in function 'FaceDetect'"},
      {"local r = face.rc; r.x = 'abc'", "invalid type in variable assignment."},
      {"face.rc = nil", "invalid type in variable assignment."},
      {"face.rc = face.pts[0]", "invalid type in variable assignment."},
      {"face.pts[1] = face.rc", "invalid type in variable assignment."},
      {"return face.pts.x", "invalid type in array indexing."},
      {"return face.pts[5]", "array indexing out of range."},
      {"return face.pts[-1]", "array indexing out of range."},
      {"face.pts[1/0] = face.pts[0]", "array indexing out of range."},
  };
  // A face to index.
  ASSERT_EQ(Run("mgr:Setup(0, '" + models_.path() + "') return 1"), 1);
  tovel_rtc::IVideoMgr::current()->RenderFrame("errors_cam", &frame);
  // The cases that touch face.rc and face.pts need this global. The chunk gives 1 only if a record
  // came back, so a missing face stops the test before the loop.
  ASSERT_EQ(Run("mgr:FaceDetect('errors_cam') face = mgr:GetFaceInfo('errors_cam', 0) return face and 1 or 0"), 1);
  for (const Case& c : cases) {
    // A chunk that raises nothing gives "no error", which contains none of the expected texts, so
    // the case fails. The search accepts the text at any position, so anything put before the
    // message does no harm.
    std::string error = ErrorOf(c.code);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.code << " gave: " << error;
  }
  // Wrong arguments never reach the manager, and the stack stays clean.
  EXPECT_EQ(lua_gettop(L()), 0);
}

}  // namespace
