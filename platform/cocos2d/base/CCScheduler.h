// Timers and per-frame updates of the engine, and the queue through which
// other threads hand work to the engine's main thread.
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/CCRef.h"

namespace cocos2d {

using ccSchedulerFunc = std::function<void(float)>;

constexpr unsigned int CC_REPEAT_FOREVER = UINT_MAX - 1;

class Scheduler : public Ref {
 public:
  // Work of the engine itself runs at the system priority; everything a
  // script or the application schedules has a higher number.
  static const int PRIORITY_SYSTEM;
  static const int PRIORITY_NON_SYSTEM_MIN;

  Scheduler();
  ~Scheduler() override;

  // Advances every timer and update by dt seconds, then runs the functions
  // that other threads queued before this call, in the order they came.
  void update(float dt);
  // Whether the last update() ran any callback or queued function (so the
  // scene may have changed).
  bool didWorkInLastUpdate() const { return _didWork; }
  // Seconds until an update() would run something: 0 with per-frame updates or
  // queued functions, the time to the next timer otherwise, below 0 when nothing
  // is scheduled at all.
  float secondsUntilWork() const;

  // A timer identified by (target, key): calls back every `interval` seconds
  // (0: every frame), `repeat` + 1 times, the first time after `delay`.
  // Scheduling an existing (target, key) only changes its interval.
  void schedule(const ccSchedulerFunc& callback, void* target, float interval, unsigned int repeat,
                float delay, bool paused, const std::string& key);
  void schedule(const ccSchedulerFunc& callback, void* target, float interval, bool paused,
                const std::string& key);
  // A per-frame update of target; lower priorities run first.
  void scheduleUpdate(const ccSchedulerFunc& callback, void* target, int priority, bool paused);

  void unschedule(const std::string& key, void* target);
  void unscheduleUpdate(void* target);
  void unscheduleAllForTarget(void* target);
  void unscheduleAll();
  // Removes timers and updates whose priority is at least minPriority;
  // timers count as priority 0.
  void unscheduleAllWithMinPriority(int minPriority);
  bool isScheduled(const std::string& key, void* target) const;

  void pauseTarget(void* target);
  void resumeTarget(void* target);
  bool isTargetPaused(void* target) const;

  void setTimeScale(float scale) { _timeScale = scale; }
  float getTimeScale() const { return _timeScale; }

  // Thread-safe: queues fn to run on the main thread during a later update.
  void performFunctionInCocosThread(std::function<void()> fn);
  // Drops every queued function that has not run yet.
  void removeAllFunctionsToBePerformedInCocosThread();
  size_t pendingFunctionCount() const;

 private:
  struct Entry {
    ccSchedulerFunc callback;
    void* target = nullptr;
    std::string key;
    bool isUpdate = false;
    int priority = 0;
    float interval = 0;
    float elapsed = 0;
    float delay = 0;
    bool useDelay = false;
    unsigned int repeat = CC_REPEAT_FOREVER;
    unsigned int timesExecuted = 0;
    bool paused = false;
    bool removed = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr find(void* target, const std::string& key, bool isUpdate) const;
  void removeIf(const std::function<bool(const Entry&)>& pred);
  void runEntry(Entry& entry, float dt);

  std::vector<EntryPtr> _updates;  // sorted by priority
  std::vector<EntryPtr> _timers;
  std::vector<void*> _pausedTargets;
  float _timeScale = 1.0f;

  mutable std::mutex _performMutex;
  std::deque<std::function<void()>> _functionsToPerform;
  uint64_t _performGeneration = 0;  // bumped when the queue is dropped
  bool _didWork = false;
};

}  // namespace cocos2d
