#include "start_events.h"

#include <memory>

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
