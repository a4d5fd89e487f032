#ifndef WIN32_TICK_H_
#define WIN32_TICK_H_

#include <cstdint>

namespace win32 {

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC); the 32-bit one wraps
// like the tick counter it stands for, so compare with unsigned differences.
uint32_t GetTickCount();
uint64_t GetTickCount64();

// Sleeps the calling thread.
void Sleep(uint32_t milliseconds);

}  // namespace win32

#endif  // WIN32_TICK_H_
