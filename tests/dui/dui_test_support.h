// Shared set-up of the window tests: a display (Xvfb in the test run), a temporary
// skin folder with layouts written by the test, and the log lines of the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "duilib/UIlib.h"

namespace dui_test {

inline bool HaveDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

#define REQUIRE_DISPLAY() \
  if (!::dui_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)"

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dui_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

// Captures the layer's log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    DuiLib::SetLogSink([this](rtc::LoggingSeverity, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { DuiLib::SetLogSink(nullptr); }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Pumps the window layer until `done` or about five seconds of rounds have passed.
inline bool PumpUntil(const std::function<bool()>& done, int rounds = 500) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    DuiLib::WaitAndPumpMessages(10);
  }
  return done();
}

// A synthesised left click at a point of the window's client area.
inline void ClickAt(DuiLib::HWND hwnd, int x, int y) {
  DuiLib::SendMessage(hwnd, DuiLib::WM_MOUSEMOVE, 0, DuiLib::MAKELPARAM(x, y));
  DuiLib::SendMessage(hwnd, DuiLib::WM_LBUTTONDOWN, 0, DuiLib::MAKELPARAM(x, y));
  DuiLib::SendMessage(hwnd, DuiLib::WM_LBUTTONUP, 0, DuiLib::MAKELPARAM(x, y));
}

inline void ClickControl(DuiLib::HWND hwnd, DuiLib::CControlUI* control) {
  DuiLib::RECT rc = control->GetPos();
  ClickAt(hwnd, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

// Leaves a screenshot in TOVEL_TEST_ARTIFACTS when that names a folder.
inline void SaveArtifact(const DuiLib::Image& image, const std::string& name) {
  const char* dir = std::getenv("TOVEL_TEST_ARTIFACTS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  DuiLib::SavePng(std::string(dir) + "/" + name, image);
}

inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace dui_test
