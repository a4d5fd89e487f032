/*
 * Formats a log line and passes it to the observer or, without one, to stdout. Threads share the
 * observer under one mutex; log takes a shared pointer to it under that mutex and calls it after
 * the release, so the observer can be replaced while it runs.
 */
#include "base/CCConsole.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace cocos2d {
namespace {

std::mutex& ObserverLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<std::function<void(const std::string&)>>& Observer() {
  static std::shared_ptr<std::function<void(const std::string&)>> observer;
  return observer;
}

}  // namespace

void setLogObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> guard(ObserverLock());
  if (observer)
    Observer() = std::make_shared<std::function<void(const std::string&)>>(std::move(observer));
  else
    Observer().reset();
}

void log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures, and it uses up its argument list, hence the copy. An empty or
  // failed format still writes an empty line.
  int len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (len > 0) {
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    vsnprintf(buf.data(), buf.size(), format, args);
    line.assign(buf.data(), static_cast<size_t>(len));
  }
  va_end(args);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  std::shared_ptr<std::function<void(const std::string&)>> observer;
  {
    std::lock_guard<std::mutex> guard(ObserverLock());
    observer = Observer();
  }
  if (observer) {
    (*observer)(line);
  } else {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
  }
}

}  // namespace cocos2d
