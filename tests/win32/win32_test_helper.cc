// The other process of the cross-process tests. Exit codes carry results.
//   wait-event <name> <timeout ms> create|open manual|auto  -> 0 signaled, 1 time-out, 2 failure
//   set-event <name>                                          -> 0 set, 2 no such event
//   hold-mutex <name>       takes the mutex, prints "locked", holds it until stdin closes
//   try-mutex <name>                                          -> 0 got it, 1 busy
//   window <class> <title>  registers a window, prints "ready <id>", serves requests;
//                           on a show request prints "show <payload>" and exits 0
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/named_event.h"
#include "win32/named_mutex.h"
#include "win32/tick.h"
#include "win32/window_registry.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string mode = argv[1];
  std::string name = argv[2];
  if (mode == "wait-event" && argc == 6) {
    std::unique_ptr<win32::NamedEvent> event;
    if (strcmp(argv[4], "create") == 0) {
      event = win32::NamedEvent::Create(name, strcmp(argv[5], "manual") == 0, false);
    } else {
      event = win32::NamedEvent::Open(name);
    }
    if (!event) return 2;
    printf("waiting\n");
    fflush(stdout);
    switch (event->Wait(atoi(argv[3]))) {
      case win32::NamedEvent::kSignaled:
        return 0;
      case win32::NamedEvent::kTimeout:
        return 1;
      default:
        return 2;
    }
  }
  if (mode == "set-event") {
    auto event = win32::NamedEvent::Open(name);
    return event && event->Set() ? 0 : 2;
  }
  if (mode == "hold-mutex") {
    win32::NamedMutex mutex(name);
    if (!mutex.TryLock()) return 1;
    printf("locked\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "try-mutex") {
    win32::NamedMutex mutex(name);
    return mutex.TryLock() ? 0 : 1;
  }
  if (mode == "window" && argc == 4) {
    win32::WindowRegistry* registry = win32::WindowRegistry::Instance();
    uint64_t id = registry->Register(name, argv[3]);
    if (!id) return 2;
    printf("ready %llu\n", static_cast<unsigned long long>(id));
    fflush(stdout);
    const uint64_t end = win32::GetTickCount64() + 60000;
    while (win32::GetTickCount64() < end) {
      win32::WindowRequest request;
      while (registry->PollRequest(&request)) {
        if (request.command == win32::kShowWindow && request.window_id == id) {
          printf("show %s\n", request.payload.c_str());
          fflush(stdout);
          registry->UnregisterAll();
          return 0;
        }
      }
      win32::Sleep(5);
    }
    return 3;
  }
  return 64;
}
