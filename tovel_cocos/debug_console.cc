#include "tovel_cocos/debug_console.h"

#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "CCLuaEngine.h"
#include "cocos2d.h"

namespace tovel_cocos {
namespace {

constexpr size_t kMaxLine = 65536;

// Only a handle for the scheduler; kept alive by one retain.
class ConsoleTarget : public cocos2d::Ref {};

ConsoleTarget* g_target = nullptr;
std::once_flag g_readerStarted;

void ConsoleReaderThread(int fd) {
  FILE* in = fd == 0 ? stdin : fdopen(fd, "r");
  if (!in) return;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t len;
  while ((len = getline(&line, &capacity, in)) >= 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0) continue;
    if (static_cast<size_t>(len) > kMaxLine) {
      cocos2d::log("console: line of %zd bytes ignored", len);
      continue;
    }
    ConsoleCommandQueue::Instance().Push(std::string(line, static_cast<size_t>(len)));
  }
  free(line);
  // End of input: nothing more will come; the console stays scheduled.
}

void StartReader(int fd) {
  std::call_once(g_readerStarted, [fd] { std::thread(ConsoleReaderThread, fd).detach(); });
}

}  // namespace

ConsoleCommandQueue& ConsoleCommandQueue::Instance() {
  static ConsoleCommandQueue* queue = new ConsoleCommandQueue();
  return *queue;
}

void ConsoleCommandQueue::Push(std::string line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(std::move(line));
}

bool ConsoleCommandQueue::Pop(std::string* line) {
  std::lock_guard<std::mutex> guard(lock_);
  if (lines_.empty()) return false;
  *line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

size_t ConsoleCommandQueue::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

void RunConsoleCommands(float) {
  std::string line;
  while (ConsoleCommandQueue::Instance().Pop(&line)) {
    // The engine current at this moment: after a restart, the new one.
    cocos2d::LuaEngine::getInstance()->executeString(line.c_str());
  }
}

void EnableDebugConsoleOn(int fd) {
  StartReader(fd);
  // Standard input and output are already the terminal's (or a pipe's) here:
  // there is no separate console window to open.
  auto* scheduler = cocos2d::Director::getInstance()->getScheduler();
  if (g_target) {
    scheduler->unscheduleAllForTarget(g_target);
    g_target->release();
  }
  g_target = new ConsoleTarget();
  scheduler->schedule(RunConsoleCommands, g_target, 0.1f, false, "RunConsoleCommands");
}

void EnableDebugConsole() { EnableDebugConsoleOn(0); }

}  // namespace tovel_cocos
