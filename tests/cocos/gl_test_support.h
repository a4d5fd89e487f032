// A stand-alone engine view for drawing tests, and a probe that reads the
// frame back after every queued command has drawn.
#pragma once

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cocos2d.h"

namespace cocos_test {

using Rgba = std::array<int, 4>;

// Reads the whole view when the renderer reaches it: queued last of all.
class FrameProbe : public cocos2d::Node {
 public:
  static FrameProbe* create() {
    auto* probe = new FrameProbe();
    probe->autorelease();
    return probe;
  }
  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4&, uint32_t) override {
    command_.init(1e9f);
    command_.func = [this] {
      GLint vp[4];
      glGetIntegerv(GL_VIEWPORT, vp);
      width = vp[2];
      height = vp[3];
      pixels.assign(static_cast<size_t>(width) * height * 4, 0);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(vp[0], vp[1], width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      glGetIntegerv(GL_CURRENT_PROGRAM, &programAtProbe);
      ++frames;
    };
    renderer->addCommand(&command_);
  }
  // Pixel at x, y of the view, origin at the bottom left.
  Rgba At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1, -1};
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  std::vector<uint8_t> pixels;
  int width = 0, height = 0, frames = 0;
  GLint programAtProbe = -1;

 private:
  cocos2d::CustomCommand command_;
};

inline bool Near(const Rgba& got, const Rgba& want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

inline std::string Show(const Rgba& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// A view of its own (design size = frame size) with a scene holding a probe
// on top; each Step() draws one frame.
class GLViewFixture : public ::testing::Test {
 protected:
  void SetUpView(int w, int h) {
    ASSERT_TRUE(cocos2d::GLViewImpl::ensureGlfw()) << "needs a display (run under Xvfb)";
    auto* view = cocos2d::GLViewImpl::createWithRect("gl-test", cocos2d::Rect(0, 0, w, h));
    ASSERT_NE(view, nullptr);
    director_ = cocos2d::Director::getInstance();
    director_->prepareRun();
    director_->startAnimation();
    director_->setOpenGLView(view);
    director_->setClearColor(cocos2d::Color4F(0, 0, 0, 1));
    scene_ = cocos2d::Scene::create();
    probe_ = FrameProbe::create();
    scene_->addChild(probe_, 1 << 30);
    director_->runWithScene(scene_);
  }
  void TearDown() override {
    if (director_) {
      director_->end();
      director_->mainLoop();
    }
    cocos2d::PoolManager::getInstance()->clear();
  }
  void Step() { director_->mainLoop(); }

  cocos2d::Director* director_ = nullptr;
  cocos2d::Scene* scene_ = nullptr;
  FrameProbe* probe_ = nullptr;
};

}  // namespace cocos_test
