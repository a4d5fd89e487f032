// The guard around a SWF node's synchronous load: an access violation,
// arithmetic fault or interrupt raised on the guarded thread while the load
// runs prints "error in load swffile" and makes the load fail instead of
// ending the program. Signals raised on other threads meanwhile go to the
// handlers that were installed before (crash reports keep working), and those
// handlers are put back when the guard ends, not the defaults.
#pragma once

#include <functional>

namespace tovel_cocos {

// Runs `load`; its result, or false when a guarded signal cut it short.
bool RunUnderSwfLoadGuard(const std::function<bool()>& load);

}  // namespace tovel_cocos
