#include "crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler needs, prepared outside it: fixed buffers, no allocation.
char g_folder[PATH_MAX];      // "<writable>/Log/Dump/"
char g_program[NAME_MAX];     // "tovel.shell.dmp"
long g_utc_offset = 0;        // local time = UTC + offset, taken at install
volatile sig_atomic_t g_in_handler = 0;
alignas(16) char g_alt_stack[256 * 1024];

// Minimal formatting for the handler (snprintf is not async-signal-safe).
struct Out {
  char buf[512];
  size_t n = 0;
  void Text(const char* s) {
    while (*s && n < sizeof(buf) - 1) buf[n++] = *s++;
  }
  void Dec(long long v, int width = 0) {
    char tmp[24];
    int i = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && i < 23);
    while (i < width && i < 23) tmp[i++] = '0';
    if (neg) Text("-");
    while (i > 0 && n < sizeof(buf) - 1) buf[n++] = tmp[--i];
  }
  void Hex(unsigned long long v) {
    Text("0x");
    char tmp[17];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && i < 16);
    while (i > 0 && n < sizeof(buf) - 1) buf[n++] = tmp[--i];
  }
  void Flush(int fd) {
    size_t off = 0;
    while (off < n) {
      ssize_t w = write(fd, buf + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    n = 0;
  }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void AppendName(Out* o, int y, int mo, int d, int h, int mi, int s) {
  o->Text(TOVEL_BUILD_ID);
  o->Text("_");
  o->Dec(y, 4);
  o->Text("-");
  o->Dec(mo, 2);
  o->Text("-");
  o->Dec(d, 2);
  o->Text("_");
  o->Dec(h, 2);
  o->Text("-");
  o->Dec(mi, 2);
  o->Text("-");
  o->Dec(s, 2);
  o->Text("_");
  o->Text(g_program);
}

void WriteRegisters(int fd, void* context) {
#if defined(__x86_64__)
  if (!context) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
               {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
               {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
               {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
  Out o;
  o.Text("registers:\n");
  o.Flush(fd);
  for (const auto& r : kRegs) {
    o.Text("  ");
    o.Text(r.name);
    o.Text(" ");
    o.Hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]));
    o.Text("\n");
    o.Flush(fd);
  }
#else
  (void)fd;
  (void)context;
#endif
}

// The memory map (addresses and file names only) so that the backtrace can be read later.
void CopyMaps(int fd) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t got = read(maps, buf, sizeof(buf));
    if (got <= 0) break;
    ssize_t off = 0;
    while (off < got) {
      ssize_t w = write(fd, buf + off, static_cast<size_t>(got - off));
      if (w <= 0) break;
      off += w;
    }
  }
  close(maps);
}

void InstallHandler(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = TopLevelExceptionFilter;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void ProgramDumpName() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const char* base = "tovel.shell";
  if (n > 0) {
    exe[n] = 0;
    const char* slash = strrchr(exe, '/');
    base = slash ? slash + 1 : exe;
  }
  // The program file has no ".exe" here: ".dmp" is appended to its whole name.
  snprintf(g_program, sizeof(g_program), "%.*s.dmp", static_cast<int>(sizeof(g_program) - 5), base);
}

}  // namespace

std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second) {
  if (!g_program[0]) ProgramDumpName();
  Out o;
  AppendName(&o, year, month, day, hour, minute, second);
  return std::string(o.buf, o.n);
}

void InstallCrashFilter() {
  if (!g_program[0]) ProgramDumpName();
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) g_utc_offset = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use, which allocates: do that here, not in a crash.
  void* frames[4];
  backtrace(frames, 4);
  stack_t ss;
  memset(&ss, 0, sizeof(ss));
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof(g_alt_stack);
  sigaltstack(&ss, nullptr);
  for (int sig : kCrashSignals) InstallHandler(sig);
}

void SetCrashDumpFolder(const std::string& folder) {
  if (folder.empty() || folder.size() >= sizeof(g_folder)) return;
  // Made now, level by level, so that a crash only has to open its file (the log folder of
  // this system is "log": the dump folder's own "Log" level may not exist yet).
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
    mkdir(folder.substr(0, slash).c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  memcpy(g_folder, folder.c_str(), folder.size() + 1);
}

int LockExceptionFilter() {
  int restored = 0;
  for (int sig : kCrashSignals) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == TopLevelExceptionFilter) continue;
    InstallHandler(sig);
    ++restored;
  }
  return restored;
}

void TopLevelExceptionFilter(int sig, siginfo_t* info, void* context) {
  // A second crash while writing the dump: straight to the default action.
  if (!g_in_handler && g_folder[0]) {
    g_in_handler = 1;
    const int saved_errno = errno;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset;
    long long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    int y, mo, d;
    CivilFromDays(days, &y, &mo, &d);
    // The dump folder's parent is the log folder, which logging made; only the last level is
    // created here.
    mkdir(g_folder, 0700);
    Out path;
    path.Text(g_folder);
    AppendName(&path, y, mo, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60));
    path.buf[path.n] = 0;
    int fd = open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    Out o;
    if (fd < 0) {
      o.Dec(errno);
      o.Flush(STDOUT_FILENO);
    } else {
      o.Text(path.buf);
      o.Text("\n");
      o.Flush(STDOUT_FILENO);
      o.Text("tovel crash dump, build " TOVEL_BUILD_ID "\nsignal ");
      o.Dec(sig);
      o.Text(" (");
      o.Text(SignalName(sig));
      o.Text(")\ncode ");
      o.Dec(info ? info->si_code : 0);
      o.Text("\naddress ");
      o.Hex(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
      o.Text("\nthread ");
      o.Dec(static_cast<long long>(syscall(SYS_gettid)));
      o.Text("\n");
      o.Flush(fd);
      WriteRegisters(fd, context);
      o.Text("backtrace:\n");
      o.Flush(fd);
      void* frames[64];
      int n = backtrace(frames, 64);
      backtrace_symbols_fd(frames, n, fd);
      o.Text("maps:\n");
      o.Flush(fd);
      CopyMaps(fd);
      close(fd);
    }
    errno = saved_errno;
  }
  // The default action ends the process with the signal: a failure status, never 0.
  signal(sig, SIG_DFL);
  raise(sig);
}
