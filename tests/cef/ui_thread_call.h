// Runs a function on the browser library's UI thread and waits for it (tests and fuzz
// targets of the browser integration).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "include/cef_app.h"

namespace cef_test {

inline void RunOnUiThread(const std::function<void()>& f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  CefPostTask(TID_UI, [&] {
    f();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace cef_test
