#include "start_events.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "webrtc/base/logging.h"
#include "win32/named_event.h"
#include "win32/named_mutex.h"

void SignalStartEvent(const std::string& name) {
  // Auto-reset and initially unsignalled when this process makes it; a waiting launcher
  // already holds it open, so the signal reaches it.
  std::unique_ptr<win32::NamedEvent> event = win32::NamedEvent::Create(name, false, false);
  if (!event) return;  // not reported, as the design asks
  event->Set();
  LOG(LS_VERBOSE) << "signalled " << name;
}

void HoldInstanceMutex(const std::string& name) {
  // Kept until the process ends; held so that other processes can see an instance runs.
  static win32::NamedMutex* mutex = nullptr;
  if (mutex || name.empty()) return;
  mutex = new win32::NamedMutex(name);
  mutex->TryLock();
}

TitleLock HoldTitleMutex(const std::string& base_name, const std::string& title) {
  // Any title (long, any bytes) gives a short, fixed-form name.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : title) hash = (hash ^ c) * 1099511628211ull;
  char suffix[24];
  snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(hash));
  std::string name = base_name + suffix;
  static std::mutex guard;
  static auto* held = new std::map<std::string, std::unique_ptr<win32::NamedMutex>>;
  std::lock_guard<std::mutex> lock(guard);
  if (held->count(name)) return TitleLock::kHeld;
  auto mutex = std::make_unique<win32::NamedMutex>(name);
  if (mutex->TryLock()) {
    (*held)[name] = std::move(mutex);
    return TitleLock::kHeld;
  }
  if (!mutex->is_open()) return TitleLock::kUnavailable;
  LOG(LS_INFO) << "the single-instance lock of \"" << title << "\" is held by another process";
  return TitleLock::kTaken;
}
