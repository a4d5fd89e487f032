// Collects the program's log lines while it lives, for tests that look for a line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "webrtc/base/logging.h"

namespace tovel_test {

class LogTap : public rtc::LogSink {
 public:
  explicit LogTap(rtc::LoggingSeverity min = rtc::LS_INFO) { rtc::LogMessage::AddLogToStream(this, min); }
  ~LogTap() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Every line so far, one after another.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovel_test
