// Development console: lines read from standard input (or a pipe) are run
// as Lua statements in the current Lua engine, on the engine's main thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>

namespace tovel_cocos {

// Lines from the reader thread to the main thread.
class ConsoleCommandQueue {
 public:
  static ConsoleCommandQueue& Instance();
  void Push(std::string line);
  bool Pop(std::string* line);
  size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
};

// Starts the reader on standard input once per process, and schedules the
// runner every 0.1 s on the engine scheduler (again after each engine
// restart, which removes scheduled work).
void EnableDebugConsole();
// The same with the reader on another descriptor (a pipe); the first call of
// either starts the one reader.
void EnableDebugConsoleOn(int fd);
// Runs every queued line, in order, through the current Lua engine.
void RunConsoleCommands(float dt);

}  // namespace tovel_cocos
