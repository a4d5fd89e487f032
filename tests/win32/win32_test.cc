/*
 * Tests the Win32-like layer of named events, named mutexes, window registry, ticks and module
 * paths, much of it across real processes. Helper starts a second program, reads its output line
 * by line to know when it is ready, and turns its exit code into a result. The fixture points
 * XDG_RUNTIME_DIR at a fresh folder, and children inherit that variable, so both sides meet in the
 * same place without touching the user's own objects. A child must print its ready line before the
 * test acts on the object it holds.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/base/fileutils.h"
#include "win32/module_path.h"
#include "win32/named_event.h"
#include "win32/named_mutex.h"
#include "win32/runtime_dir.h"
#include "win32/tick.h"
#include "win32/window_registry.h"

extern char** environ;

namespace {

// The helper program in a child process, with its stdout (and optionally
// stdin) on pipes.
class Helper {
 public:
  // The pipe ends are close-on-exec, so children do not inherit stray copies; dup2 clears that
  // flag on descriptors 0 and 1, which the child does keep. A stray write end in some other child
  // could hold a pipe open and hide the end of input from its reader.
  explicit Helper(const std::vector<std::string>& args, bool pipe_stdin = false) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    int in[2] = {-1, -1};
    if (pipe_stdin) {
      EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string program = std::string(TOVEL_BIN_DIR) + "/win32_test_helper";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // argv only points into program and args, so both must stay alive until posix_spawn returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(0, posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the write end. Otherwise ReadLine would block forever after the
    // child exits instead of seeing the end of the output.
    close(out[1]);
    out_ = out[0];
    if (pipe_stdin) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~Helper() {
    // A positive pid_ means the child has not been waited for yet. It is killed and then reaped,
    // so a failed test leaves neither a running process nor a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    CloseStdin();
    if (out_ >= 0) close(out_);
  }

  // One line of the child's output, without the line feed ("" at its end).
  std::string ReadLine() {
    // Reading byte by byte leaves whatever follows the line feed in the pipe for the next call. An
    // empty line and the end of output both give "".
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  int Wait() {
    int status = 0;
    // Once the child is reaped, later calls return the remembered code, so an explicit Wait and
    // the destructor can follow each other.
    if (pid_ <= 0) return exit_code_;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL is 9, so
    // 137. This keeps it apart from the helper's own small exit codes.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int exit_code_ = -1;
};

int RunHelper(const std::vector<std::string>& args) {
  Helper helper(args);
  return helper.Wait();
}

// Every test gets a runtime folder of its own.
class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/win32_runtime_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    runtime_ = tmpl;
    const char* old = getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    // Copied at once, since the pointer from getenv may become invalid when setenv runs below.
    // had_old_ separates a variable that was unset from one that was empty.
    if (old) old_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    // The registry is a single instance that outlives the test, so its windows are removed while
    // the runtime folder still exists and the variable still points to it.
    win32::WindowRegistry::Instance()->UnregisterAll();
    if (had_old_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    rtc::Filesystem::DeleteFolderAndContents(rtc::Pathname(runtime_ + "/"));
  }
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 0777;
  }
  std::string runtime_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(Win32Test, RuntimeFolderAndNames) {
  EXPECT_EQ(runtime_, win32::GetRuntimeDir());
  // Each name must turn into a single file name inside the runtime folder. A slash becomes %2F, so
  // "a/../b" cannot leave the folder, and the name ".." gets its first dot escaped, giving "%2E.".
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"tovel.shell", "tovel.shell"},
      {"luanch.a/../b", "luanch.a%2F..%2Fb"},
      {"..", "%2E."},
      {"sp ace\\x", "sp%20ace%5Cx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_ + "/" + c.file + ".lock", win32::GetRuntimePath(c.name, ".lock")) << c.name;
  }
  EXPECT_EQ("", win32::GetRuntimePath("", ".lock"));

  // Without $XDG_RUNTIME_DIR: /tmp/<uid>, user-only.
  unsetenv("XDG_RUNTIME_DIR");
  std::string fallback = win32::GetRuntimeDir();
  EXPECT_EQ("/tmp/" + std::to_string(getuid()), fallback);
  EXPECT_EQ(0700u, Mode(fallback));
  // The mutex "evil" below must resolve to the fixture's folder again, where its symbolic link is
  // placed.
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);

  // A file where a folder should be is refused.
  std::string not_dir = runtime_ + "/plain";
  close(open(not_dir.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE(win32::EnsureUserOnlyDir(not_dir));
  // A symbolic link in place of an object file is not followed.
  ASSERT_EQ(0, symlink("/etc/passwd", (runtime_ + "/evil.lock").c_str()));
  win32::NamedMutex evil("evil");
  EXPECT_FALSE(evil.TryLock());
}

// Without $XDG_RUNTIME_DIR, a /tmp/<uid> that another user made first would let that user
// see and take every lock and event: a user-only folder in the home is used instead.
TEST_F(Win32Test, RuntimeFolderTakenByAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t user = 64999;  // a user id nobody on this machine has
  std::string taken = "/tmp/" + std::to_string(user);
  // made records whether this test created the folder, so the cleanup at the end removes it only
  // in that case.
  bool made = mkdir(taken.c_str(), 0777) == 0;  // "another user" (root) was first
  struct stat st;
  // lstat looks at the entry itself and does not follow a symbolic link.
  ASSERT_EQ(0, lstat(taken.c_str(), &st));
  if (st.st_uid == user) GTEST_SKIP() << taken << " already belongs to that user";
  char home_tmpl[] = "/tmp/win32_home_XXXXXX";
  ASSERT_TRUE(mkdtemp(home_tmpl));
  std::string home = home_tmpl;
  ASSERT_EQ(0, chown(home.c_str(), user, user));
  // The change of user happens in a child, since the parent needs to stay root for the cleanup.
  // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
  // copied from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: after setuid the process is no longer root and may not switch
    // groups.
    if (setgid(user) != 0 || setuid(user) != 0) _exit(10);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("HOME", home.c_str(), 1);
    std::string dir = win32::GetRuntimeDir();
    if (dir != home + "/.cache/runtime-" + std::to_string(user)) _exit(11);
    struct stat own;
    if (lstat(dir.c_str(), &own) != 0 || own.st_uid != user || (own.st_mode & 0777) != 0700) _exit(12);
    win32::NamedMutex mutex("tovel.shell");
    // rfind with position 0 is a prefix test: the lock file must lie inside dir.
    if (!mutex.TryLock() || mutex.path().rfind(dir + "/", 0) != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 no user switch, 11 wrong folder, 12 not user-only, 13 no lock in it";
  EXPECT_NE(0, access((taken + "/tovel.shell.lock").c_str(), F_OK)) << "nothing in the taken folder";
  rtc::Filesystem::DeleteFolderAndContents(rtc::Pathname(home + "/"));
  if (made) rmdir(taken.c_str());
}

TEST_F(Win32Test, TickCountAndModulePath) {
  uint64_t a = win32::GetTickCount64();
  win32::Sleep(2);
  // Sleeps 2 ms but asks for only 1, leaving room for rounding to whole milliseconds.
  EXPECT_GE(win32::GetTickCount64(), a + 1);
  EXPECT_EQ(static_cast<uint32_t>(win32::GetTickCount64()) - win32::GetTickCount() < 1000u, true);

  std::string exe = win32::GetModuleFileName();
  EXPECT_EQ(std::string(TOVEL_BIN_DIR) + "/win32_test", exe);
  EXPECT_EQ(std::string(TOVEL_BIN_DIR) + "/", win32::GetModuleFolder());
  EXPECT_EQ("win32_test", win32::GetModuleBaseName());
}

TEST_F(Win32Test, EventSetByAnotherProcessWakesTheWaiter) {
  Helper waiter({"wait-event", "luanch.student", "20000", "create", "auto"});
  // The helper prints this line after creating the event, so set-event is sure to find it. If the
  // set comes before the actual wait, the event stays set until the waiter takes it.
  ASSERT_EQ("waiting", waiter.ReadLine());
  EXPECT_EQ(0, RunHelper({"set-event", "luanch.student"}));
  EXPECT_EQ(0, waiter.Wait());
}

TEST_F(Win32Test, EventWaitTimesOut) {
  // Exit code 1 is a time-out, while the 2 expected further down means that the event could not be
  // opened.
  EXPECT_EQ(1, RunHelper({"wait-event", "tovel.shell", "100", "create", "auto"}));
  // Gone with its last handle: there is nothing to open or set any more.
  EXPECT_EQ(nullptr, win32::NamedEvent::Open("tovel.shell"));
  EXPECT_EQ(2, RunHelper({"set-event", "tovel.shell"}));
  EXPECT_EQ(2, RunHelper({"wait-event", "tovel.shell", "100", "open", "auto"}));
}

TEST_F(Win32Test, AutoResetEventSetBeforeTheWaitReleasesOneWaiter) {
  // Starts as true, so the check below fails if Create does not write to it.
  bool existed = true;
  auto event = win32::NamedEvent::Create("luanch.x", false, false, &existed);
  ASSERT_TRUE(event);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(event->manual_reset());
  ASSERT_TRUE(event->Set());
  // The first waiter takes the signal and exits with 0. That resets the event, so the second one
  // times out with 1.
  EXPECT_EQ(0, RunHelper({"wait-event", "luanch.x", "5000", "open", "auto"}));
  EXPECT_EQ(1, RunHelper({"wait-event", "luanch.x", "100", "open", "auto"}));
  EXPECT_EQ(win32::NamedEvent::kTimeout, event->Wait(0));
  event->Set();
  EXPECT_EQ(win32::NamedEvent::kSignaled, event->Wait(0));
  EXPECT_EQ(win32::NamedEvent::kTimeout, event->Wait(10));
}

TEST_F(Win32Test, ManualResetEventStaysSetUntilReset) {
  auto event = win32::NamedEvent::Create("manual", true, true);
  ASSERT_TRUE(event);
  // Another Create finds it and keeps its state and kind.
  bool existed = false;
  auto again = win32::NamedEvent::Create("manual", false, false, &existed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(again->manual_reset());
  // Two waiters in a row get through because waiting does not reset a manual event. The helper
  // ignores the word "auto" when it opens an existing event.
  EXPECT_EQ(0, RunHelper({"wait-event", "manual", "5000", "open", "auto"}));
  EXPECT_EQ(0, RunHelper({"wait-event", "manual", "5000", "open", "auto"}));
  EXPECT_EQ(win32::NamedEvent::kSignaled, again->Wait(0));
  event->Reset();
  EXPECT_EQ(1, RunHelper({"wait-event", "manual", "100", "open", "auto"}));
  EXPECT_EQ(0600u, Mode(runtime_ + "/manual.event"));
}

TEST_F(Win32Test, EventLeftSetByADeadProcessStartsFreshWhenMadeAgain) {
  {
    // The block ends the only handle, and the event with it. The Create after it makes a new one,
    // which takes its own arguments: automatic and not set.
    auto event = win32::NamedEvent::Create("fresh", true, true);
    ASSERT_TRUE(event);
  }
  bool existed = true;
  auto event = win32::NamedEvent::Create("fresh", false, false, &existed);
  ASSERT_TRUE(event);
  EXPECT_FALSE(existed);
  EXPECT_EQ(win32::NamedEvent::kTimeout, event->Wait(0));
}

TEST_F(Win32Test, NamedMutexExcludesOtherProcesses) {
  // The second argument puts stdin on a pipe: the helper holds the mutex until CloseStdin ends its
  // input, then exits with 0.
  Helper holder({"hold-mutex", "tovel.shell.single"}, true);
  ASSERT_EQ("locked", holder.ReadLine());
  win32::NamedMutex mutex("tovel.shell.single");
  EXPECT_FALSE(mutex.TryLock());
  EXPECT_FALSE(mutex.Lock(30));
  EXPECT_EQ(1, RunHelper({"try-mutex", "tovel.shell.single"}));
  holder.CloseStdin();
  EXPECT_EQ(0, holder.Wait());
  EXPECT_TRUE(mutex.Lock(win32::NamedEvent::kInfinite));
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_EQ(1, RunHelper({"try-mutex", "tovel.shell.single"}));
  mutex.Unlock();
  EXPECT_EQ(0, RunHelper({"try-mutex", "tovel.shell.single"}));
  EXPECT_EQ(0600u, Mode(runtime_ + "/tovel.shell.single.lock"));

  // A holder that dies releases the mutex.
  Helper killed({"hold-mutex", "tovel.shell.single"}, true);
  ASSERT_EQ("locked", killed.ReadLine());
  EXPECT_FALSE(mutex.TryLock());
  // SIGKILL leaves the helper no chance to unlock. Kill also waits for the process to end, so the
  // TryLock below does not race with its exit.
  killed.Kill();
  EXPECT_TRUE(mutex.TryLock());
}

TEST_F(Win32Test, WindowOfAnotherProcessIsFoundAndAskedToShowItself) {
  Helper owner({"window", "tovel_wnd", "Tovel Class"});
  std::string ready = owner.ReadLine();
  ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready;

  win32::WindowInfo info;
  ASSERT_TRUE(win32::WindowRegistry::Find("tovel_wnd", "Tovel Class", &info));
  EXPECT_EQ(owner.pid(), info.pid);
  // substr(6) skips the six characters of "ready ", leaving the id as digits.
  EXPECT_EQ(std::stoull(ready.substr(6)), info.id);
  EXPECT_EQ("Tovel Class", info.title);
  // A null class or title matches any value, and the result pointer may be null when only the
  // existence matters.
  EXPECT_TRUE(win32::WindowRegistry::Find("tovel_wnd", nullptr, nullptr));
  EXPECT_TRUE(win32::WindowRegistry::Find(nullptr, "Tovel Class", nullptr));
  EXPECT_FALSE(win32::WindowRegistry::Find("tovel_wnd", "Tovel", nullptr));  // exact title only
  EXPECT_FALSE(win32::WindowRegistry::Find("MsgBox", nullptr, nullptr));

  EXPECT_EQ(0700u, Mode(runtime_ + "/windows"));
  EXPECT_EQ(0600u, Mode(runtime_ + "/windows/" + std::to_string(owner.pid()) + ".sock"));

  ASSERT_TRUE(win32::WindowRegistry::PostRequest(info, win32::kShowWindow, "please"));
  EXPECT_EQ("show please", owner.ReadLine());
  EXPECT_EQ(0, owner.Wait());
  EXPECT_FALSE(win32::WindowRegistry::Find("tovel_wnd", nullptr, nullptr));
  // info is a copy made while the owner was alive; with that process gone, the request is refused.
  EXPECT_FALSE(win32::WindowRegistry::PostRequest(info, win32::kShowWindow));
}

TEST_F(Win32Test, EntriesOfDeadProcessesAreIgnoredAndRemoved) {
  Helper owner({"window", "Tovel Player", "player"});
  ASSERT_EQ(0u, owner.ReadLine().rfind("ready ", 0));
  // Read before Kill, which sets pid_ to -1.
  pid_t pid = owner.pid();
  owner.Kill();
  // The killed owner could not unregister its window, so Find has to notice the dead process by
  // itself.
  EXPECT_FALSE(win32::WindowRegistry::Find("Tovel Player", nullptr, nullptr));
  EXPECT_TRUE(win32::WindowRegistry::List().empty());
  EXPECT_NE(0, access((runtime_ + "/windows/" + std::to_string(pid) + ".sock").c_str(), F_OK));

  // A malformed entry is skipped, not trusted.
  std::string bogus = runtime_ + "/windows/1.1.win";
  FILE* f = fopen(bogus.c_str(), "w");
  fputs("garbage\n", f);
  fclose(f);
  // Both filters are null and would match any window, so false means that the garbage entry was
  // not accepted as one.
  EXPECT_FALSE(win32::WindowRegistry::Find(nullptr, nullptr, nullptr));
}

TEST_F(Win32Test, OwnWindowsRegisterRetitleAndServeRequests) {
  win32::WindowRegistry* registry = win32::WindowRegistry::Instance();
  uint64_t first = registry->Register("tovel_wnd", "one\nline");
  uint64_t second = registry->Register("tovel_wnd", "two");
  ASSERT_NE(0u, first);
  ASSERT_NE(first, second);
  win32::WindowInfo info;
  ASSERT_TRUE(win32::WindowRegistry::Find("tovel_wnd", nullptr, &info));
  EXPECT_EQ(second, info.id);  // the newest of several matches
  // The title comes back with its line feed intact.
  ASSERT_TRUE(win32::WindowRegistry::Find(nullptr, "one\nline", &info));
  EXPECT_EQ(first, info.id);
  EXPECT_TRUE(registry->SetTitle(first, "renamed"));
  EXPECT_FALSE(win32::WindowRegistry::Find(nullptr, "one\nline", nullptr));
  // info now describes the first window, which is where the requests below are sent.
  ASSERT_TRUE(win32::WindowRegistry::Find(nullptr, "renamed", &info));

  std::vector<win32::WindowRequest> got;
  registry->SetRequestHandler([&](const win32::WindowRequest& r) { got.push_back(r); });
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  EXPECT_TRUE(win32::WindowRegistry::PostRequest(info, win32::kCopyData, std::string("a\0b", 3)));
  win32::WindowInfo unknown = info;
  unknown.id = 999;
  // Posting succeeds because the owning process exists. The id is checked on the receiving side,
  // so DispatchRequests counts 1 and not 2.
  EXPECT_TRUE(win32::WindowRegistry::PostRequest(unknown, win32::kShowWindow));  // dropped by the owner
  EXPECT_EQ(1, registry->DispatchRequests());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(first, got[0].window_id);
  EXPECT_EQ(win32::kCopyData, got[0].command);
  EXPECT_EQ(std::string("a\0b", 3), got[0].payload);
  EXPECT_EQ(getpid(), got[0].sender_pid);
  // The handler refers to the local vector got, while the registry lives on after this test.
  registry->SetRequestHandler(nullptr);

  registry->Unregister(first);
  EXPECT_FALSE(win32::WindowRegistry::Find(nullptr, "renamed", nullptr));
  EXPECT_EQ(1u, win32::WindowRegistry::List().size());
}

}  // namespace
