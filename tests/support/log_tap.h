// Collects the real-time layer's log lines while it lives, for tests that
// check what a component reported.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "webrtc/base/logging.h"

namespace tovel_test {

// Each line is kept in memory under a mutex, because logging may come from several threads. The
// sink is registered by its address, which is why it cannot be copied.
class LogTap : public rtc::LogSink {
 public:
  // Lines below LS_INFO are not collected.
  LogTap() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogTap() override { rtc::LogMessage::RemoveLogToStream(this); }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Looks for the text within one stored line at a time, so a text that spans two messages is not
  // found.
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovel_test
