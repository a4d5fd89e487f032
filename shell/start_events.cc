#include "start_events.h"

#include "webrtc/base/logging.h"

void SignalStartEvent(const std::string& name) {
  LOG(LS_INFO) << "SignalStartEvent " << name;
}

void HoldInstanceMutex(const std::string& name) { LOG(LS_VERBOSE) << "instance mutex " << name; }
