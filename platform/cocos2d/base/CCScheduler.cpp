/*
 * Runs per-frame updates, interval timers and functions queued from other threads, in that order,
 * from one update call. Updates and timers are shared entries identified by target, and for timers
 * also by key; removal flags an entry so that a pass already under way skips it. The function
 * queue is the part guarded by a mutex, so the entry lists belong to the thread that calls update.
 * The same state tells the main loop how long it may sleep.
 */
#include "base/CCScheduler.h"

#include <algorithm>

#include "platform/CCApplication.h"

namespace cocos2d {

// The lowest possible integer, so using it as a minimum matches every entry; the next constant is
// one higher and spares updates at system priority.
const int Scheduler::PRIORITY_SYSTEM = INT_MIN;
const int Scheduler::PRIORITY_NON_SYSTEM_MIN = PRIORITY_SYSTEM + 1;

Scheduler::Scheduler() = default;
Scheduler::~Scheduler() = default;

Scheduler::EntryPtr Scheduler::find(void* target, const std::string& key, bool isUpdate) const {
  const auto& list = isUpdate ? _updates : _timers;
  for (const auto& e : list) {
    if (!e->removed && e->target == target && (isUpdate || e->key == key)) return e;
  }
  return nullptr;
}

void Scheduler::schedule(const ccSchedulerFunc& callback, void* target, float interval,
                         unsigned int repeat, float delay, bool paused, const std::string& key) {
  if (!callback || !target) return;
  // Scheduling an existing key changes only its interval: the old callback, repeat count and
  // elapsed time stay. Unschedule first to replace the callback.
  if (auto existing = find(target, key, false)) {
    existing->interval = interval;
    return;
  }
  auto e = std::make_shared<Entry>();
  e->callback = callback;
  e->target = target;
  e->key = key;
  e->interval = interval;
  e->repeat = repeat;
  e->delay = delay;
  e->useDelay = delay > 0;
  e->paused = paused;
  _timers.push_back(std::move(e));
}

void Scheduler::schedule(const ccSchedulerFunc& callback, void* target, float interval, bool paused,
                         const std::string& key) {
  schedule(callback, target, interval, CC_REPEAT_FOREVER, 0.0f, paused, key);
}

void Scheduler::scheduleUpdate(const ccSchedulerFunc& callback, void* target, int priority,
                               bool paused) {
  if (!callback || !target) return;
  if (auto existing = find(target, std::string(), true)) {
    existing->callback = callback;
    existing->paused = paused;
    return;
  }
  auto e = std::make_shared<Entry>();
  e->callback = callback;
  e->target = target;
  e->isUpdate = true;
  e->priority = priority;
  e->paused = paused;
  // The list stays sorted with lower priorities running first, and an equal priority goes behind
  // those already there. Adding 0 to 0, 0, 5 inserts at index 2.
  auto pos = std::upper_bound(_updates.begin(), _updates.end(), priority,
                              [](int p, const EntryPtr& x) { return p < x->priority; });
  _updates.insert(pos, std::move(e));
}

void Scheduler::removeIf(const std::function<bool(const Entry&)>& pred) {
  // Entries are only flagged here: an update in progress holds its own copy
  // of the lists and skips flagged entries.
  for (auto* list : {&_updates, &_timers}) {
    for (auto& e : *list) {
      if (!e->removed && pred(*e)) e->removed = true;
    }
    list->erase(std::remove_if(list->begin(), list->end(), [](const EntryPtr& e) { return e->removed; }),
                list->end());
  }
}

void Scheduler::unschedule(const std::string& key, void* target) {
  removeIf([&](const Entry& e) { return !e.isUpdate && e.target == target && e.key == key; });
}

void Scheduler::unscheduleUpdate(void* target) {
  removeIf([&](const Entry& e) { return e.isUpdate && e.target == target; });
}

void Scheduler::unscheduleAllForTarget(void* target) {
  removeIf([&](const Entry& e) { return e.target == target; });
}

void Scheduler::unscheduleAll() { unscheduleAllWithMinPriority(PRIORITY_SYSTEM); }

void Scheduler::unscheduleAllWithMinPriority(int minPriority) {
  // Timers have no priority of their own and count as 0, so a minimum of 1 leaves them all
  // running.
  removeIf([&](const Entry& e) { return (e.isUpdate ? e.priority : 0) >= minPriority; });
}

bool Scheduler::isScheduled(const std::string& key, void* target) const {
  return find(target, key, false) != nullptr;
}

void Scheduler::pauseTarget(void* target) {
  // The pause is kept per target, so it also holds back entries scheduled for that target later.
  if (!isTargetPaused(target)) _pausedTargets.push_back(target);
}

void Scheduler::resumeTarget(void* target) {
  _pausedTargets.erase(std::remove(_pausedTargets.begin(), _pausedTargets.end(), target),
                       _pausedTargets.end());
}

bool Scheduler::isTargetPaused(void* target) const {
  return std::find(_pausedTargets.begin(), _pausedTargets.end(), target) != _pausedTargets.end();
}

void Scheduler::runEntry(Entry& e, float dt) {
  if (e.isUpdate) {
    _didWork = true;
    e.callback(dt);
    return;
  }
  e.elapsed += dt;
  if (e.useDelay) {
    if (e.elapsed < e.delay) return;
    e.useDelay = false;
    e.elapsed = 0;
  } else if (e.elapsed < e.interval) {
    return;
  }
  _didWork = true;
  float fired = e.elapsed;
  // Time beyond the interval is passed to the callback, not carried over or made up with extra
  // calls: an interval of 0.1 with a step of 0.25 fires once and receives 0.25.
  e.elapsed = 0;
  ++e.timesExecuted;
  // The repeat count excludes the first run: with 2, the timer fires three times, and the third is
  // the last because 3 > 2.
  bool last = e.repeat != CC_REPEAT_FOREVER && e.timesExecuted > e.repeat;
  // Keep the callback alive even if it unschedules itself.
  ccSchedulerFunc callback = e.callback;
  // Removed before the call, so a callback that schedules the same key again gets a new entry
  // instead of adjusting this finished one.
  if (last) unschedule(e.key, e.target);
  callback(fired);
}

float Scheduler::secondsUntilWork() const {
  if (pendingFunctionCount() > 0) return 0;
  // Negative means nothing found yet, and is returned as is when no active timer exists.
  float soonest = -1;
  auto consider = [&soonest](float seconds) {
    if (seconds < 0) seconds = 0;
    if (soonest < 0 || seconds < soonest) soonest = seconds;
  };
  // One active per-frame update means there is work right away, whatever the timers say.
  for (const auto& e : _updates)
    if (!e->removed && !e->paused && !isTargetPaused(e->target)) return 0;
  for (const auto& e : _timers) {
    // Paused entries are left out, so they cannot keep the loop awake.
    if (e->removed || e->paused || isTargetPaused(e->target)) continue;
    float due = e->useDelay ? e->delay : e->interval;
    // Timers advance by scaled time.
    consider(_timeScale > 0 ? (due - e->elapsed) / _timeScale : 0);
  }
  return soonest;
}

void Scheduler::update(float dt) {
  _didWork = false;
  dt *= _timeScale;
  // Copies: callbacks may add or remove entries while we iterate.
  std::vector<EntryPtr> updates = _updates;
  for (auto& e : updates) {
    if (!e->removed && !e->paused && !isTargetPaused(e->target)) runEntry(*e, dt);
  }
  // Copied after the updates have run, so a timer they add already advances by this frame's step,
  // while one added by a timer callback waits for the next update.
  std::vector<EntryPtr> timers = _timers;
  for (auto& e : timers) {
    if (!e->removed && !e->paused && !isTargetPaused(e->target)) runEntry(*e, dt);
  }

  // Only what was queued before this point runs now; a function queued while
  // they run waits for the next update. Dropping the queue (an engine restart
  // inside one of these functions) also stops the rest of this batch.
  size_t count;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(_performMutex);
    count = _functionsToPerform.size();
    generation = _performGeneration;
  }
  for (size_t i = 0; i < count; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> guard(_performMutex);
      if (_performGeneration != generation || _functionsToPerform.empty()) break;
      // Moved out under the lock but called after it is released, so the function can queue
      // another one without deadlock.
      fn = std::move(_functionsToPerform.front());
      _functionsToPerform.pop_front();
    }
    if (fn) {
      _didWork = true;
      fn();
    }
  }
}

void Scheduler::performFunctionInCocosThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> guard(_performMutex);
    _functionsToPerform.push_back(std::move(fn));
  }
  Application::wakeUp();  // the loop may be asleep
}

void Scheduler::removeAllFunctionsToBePerformedInCocosThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(_performMutex);
    dropped.swap(_functionsToPerform);
    // Needed besides emptying the queue: if something is posted right after the drop, the queue is
    // no longer empty, and only the changed number tells a running batch to stop.
    ++_performGeneration;
  }
  // Destroyed outside the lock: captured objects may post again when freed.
}

size_t Scheduler::pendingFunctionCount() const {
  std::lock_guard<std::mutex> guard(_performMutex);
  return _functionsToPerform.size();
}

}  // namespace cocos2d
