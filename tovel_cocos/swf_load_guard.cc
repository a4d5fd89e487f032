/*
 * Runs a callback so that SIGSEGV, SIGFPE or SIGINT arriving on its thread makes the call return
 * false, by jumping out of the signal handler. On other threads the same signals go to the
 * handlers that were installed before. Those saved handlers are process-wide state under a mutex,
 * while the jump target is kept per thread, which lets loads overlap and nest.
 */
#include "tovel_cocos/swf_load_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tovel_cocos {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGFPE, SIGINT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

thread_local sigjmp_buf* t_jump = nullptr;  // set only while this thread runs a guarded load

std::mutex g_mutex;  // the installed state below
// Loads in progress. Only the first saves the old handlers and only the last puts them back, so an
// overlapping load cannot record guard_handler as the previous one.
int g_active = 0;
struct sigaction g_previous[kSignalCount];

int slot_of(int sig) {
  for (int i = 0; i < kSignalCount; i++)
    if (kSignals[i] == sig) return i;
  return -1;
}

void guard_handler(int sig, siginfo_t* info, void* context) {
  if (t_jump) {
    static const char kText[] = "error in load swffile\n";
    ssize_t ignored = ::write(STDOUT_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    siglongjmp(*t_jump, 1);
  }
  // Not the guarded thread: what was installed before handles it.
  int slot = slot_of(sig);
  const struct sigaction& prev = g_previous[slot < 0 ? 0 : slot];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler == SIG_DFL) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  prev.sa_handler(sig);
}

void install() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_active++ > 0) return;
  struct sigaction sa = {};
  sa.sa_sigaction = guard_handler;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &sa, &g_previous[i]);
}

void restore() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_active > 0) return;
  for (int i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

bool RunUnderSwfLoadGuard(const std::function<bool()>& load) {
  sigjmp_buf jump;
  install();
  volatile bool result = false;
  // A nested load hands the jump target back to the load around it on the way out.
  sigjmp_buf* volatile outer = t_jump;
  if (sigsetjmp(jump, 1) == 0) {
    // Set only once sigsetjmp has filled jump; before that, the handler must not jump to it.
    t_jump = &jump;
    result = load();
  } else {
    result = false;
  }
  t_jump = outer;
  restore();
  return result;
}

}  // namespace tovel_cocos
