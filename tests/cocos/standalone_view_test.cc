#include <gtest/gtest.h>

#include "app_test_support.h"

using namespace cocos2d;
using cocos_test::AppFixture;

namespace {

class StandaloneViewTest : public AppFixture {};

// Without an engine-view control and without a browser the delegate makes a
// hidden window of its own and runs the entry script at once.
TEST_F(StandaloneViewTest, LaunchWithoutMainWindowRunsTheScriptInItsOwnWindow) {
  scripts_.Write("entry.lua", "g_started = g_clientMode");
  config_["App/ScriptFile"] = "entry.lua";
  auto env = Environment();
  env.createViewInMainWindow = [] { return false; };
  app_ = std::make_unique<tovel_cocos::AppDelegate>(env);
  app_->initGLContextAttrs();
  ASSERT_TRUE(app_->applicationDidFinishLaunching());
  auto* view = dynamic_cast<GLViewImpl*>(Director::getInstance()->getOpenGLView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->getViewName(), "Brimo");
  EXPECT_EQ(view->getFrameSize(), Size(1200, 644));
  EXPECT_EQ(app_->GetCocosHwnd(), view->getWindow());
  EXPECT_EQ(Global("g_started"), "student");
  EXPECT_TRUE(app_->IsInRoom());
  app_->step();

  // A second launch finds the view and, outside the math channel, runs nothing.
  EXPECT_TRUE(app_->applicationDidFinishLaunching());
  EXPECT_EQ(Global("g_started"), "nil");
  app_->Quit();
  app_->step();
  EXPECT_EQ(Director::getInstance()->getOpenGLView(), nullptr);
}

}  // namespace
