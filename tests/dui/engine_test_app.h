// The engine application of the window tests: nothing to launch, window sizes recorded.
#ifndef TESTS_DUI_ENGINE_TEST_APP_H_
#define TESTS_DUI_ENGINE_TEST_APP_H_

#include <utility>
#include <vector>

#include "platform/CCApplication.h"

namespace dui_test {

class EngineTestApp : public cocos2d::Application {
 public:
  bool applicationDidFinishLaunching() override { return true; }
  void applicationDidEnterBackground() override {}
  void applicationWillEnterForeground() override {}
  void applicationScreenSizeChanged(int width, int height) override { sizes.emplace_back(width, height); }
  std::vector<std::pair<int, int>> sizes;
};

}  // namespace dui_test

#endif  // TESTS_DUI_ENGINE_TEST_APP_H_
