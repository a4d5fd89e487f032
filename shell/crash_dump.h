// What a crash leaves behind: a dump file in the dump folder, which the crash-report client
// sends at the next start. The handlers run on an alternate stack and only do what is safe
// inside a signal handler; everything they need is prepared when they are installed.
#ifndef SHELL_CRASH_DUMP_H_
#define SHELL_CRASH_DUMP_H_

#include <signal.h>

#include <string>

// Installs TopLevelExceptionFilter for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an
// alternate stack. Called once, first thing at start-up; later calls only re-install.
void InstallCrashFilter();

// The folder dumps go to ("<writable>/Log/Dump/"), known once the writable path is. Until it
// is set a crash writes no dump.
void SetCrashDumpFolder(const std::string& folder);

// Re-checks after start-up that every crash signal still reaches TopLevelExceptionFilter (a
// library may have installed its own handler meanwhile) and puts it back where it does not.
// Returns the number of handlers put back.
int LockExceptionFilter();

// The handler: writes "<folder><build id>_YYYY-MM-DD_hh-mm-ss_<program>.dmp" (the signal, its
// code and address, the registers, a backtrace and the memory map; no memory contents), prints
// its path, then lets the signal end the process with the system's default action, so the
// crash ends with a failure status.
void TopLevelExceptionFilter(int sig, siginfo_t* info, void* context);

// The dump file's name for a given local time (exposed so that tests can name it).
std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second);

#endif  // SHELL_CRASH_DUMP_H_
