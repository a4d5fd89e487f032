// The named events that tell other processes (launcher) that the program is up.
#ifndef SHELL_START_EVENTS_H_
#define SHELL_START_EVENTS_H_

#include <string>

// Creates the auto-reset named event, signals it and closes it at once.
void SignalStartEvent(const std::string& name);



// Creates the named mutex of this instance (its name is the program's base name) and
// keeps it until the process ends; the result is not examined.
void HoldInstanceMutex(const std::string& name);
#endif  // SHELL_START_EVENTS_H_
