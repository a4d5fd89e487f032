// The named events that tell other processes (launcher) that the program is up.
#ifndef SHELL_START_EVENTS_H_
#define SHELL_START_EVENTS_H_

#include <string>

// Creates the auto-reset named event, signals it and closes it at once.
void SignalStartEvent(const std::string& name);

// Creates the named mutex of this instance (its name is the program's base name) and
// keeps it until the process ends; the result is not examined.
void HoldInstanceMutex(const std::string& name);

// The single-instance lock of one window title (one client mode): a named mutex of the base
// name and the title, taken without waiting and kept until the process ends. Taking it is
// atomic, so of instances started at once exactly one goes on, even before any of them has
// a window to be found.
enum class TitleLock {
  kHeld,         // this process holds it
  kTaken,        // another process does: that one is the running instance
  kUnavailable,  // no lock could be made (logged); only the window check is left
};
TitleLock HoldTitleMutex(const std::string& base_name, const std::string& title);

#endif  // SHELL_START_EVENTS_H_
