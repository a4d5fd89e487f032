// Start-up and shutdown of tovel.shell, in their fixed order, and the orderly quit.
#ifndef SHELL_SHELL_APP_H_
#define SHELL_SHELL_APP_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

// What start-up and shutdown call of the program's other parts (engine, windows, browser,
// real-time layer, crash reporter). A hook left empty does the least its step asks: it is
// skipped, and a warning is logged where the step's result matters.
struct ShellServices {
  std::function<void()> install_crash_filter;
  std::function<void()> create_app_delegate;
  std::function<void()> destroy_app_delegate;
  // (dsn, sample rate, dump folder): builds the crash-report client and sends new dumps.
  std::function<void(const std::string&, double, const std::string&)> start_crash_reporter;
  std::function<void()> stop_crash_reporter;
  // (skin folder with its separator, archive name)
  std::function<void(const std::string&, const std::string&)> init_ui;
  // Client mode, test flag, language and title are known (after the title step).
  std::function<void()> client_mode_ready;
  // Logging is set up: (log folder with its separator).
  std::function<void(const std::string&)> logging_ready;
  // Modal choice of the client mode: (title, buttons of (label, result)) -> result, 0 = closed.
  std::function<int(const std::string&, const std::vector<std::pair<std::string, int>>&)> choose_client_mode;
  // (window class, exact title) -> true when such a window of another instance exists.
  std::function<bool(const std::string&, const std::string&)> find_running_instance;
  // (text, caption): the system message box shown before the first instance is raised.
  std::function<void(const std::string&, const std::string&)> show_already_running;
  // (window class, exact title): show that window and make it topmost.
  std::function<void(const std::string&, const std::string&)> raise_running_instance;
  std::function<void()> init_device;  // the device object, main thread as signalling thread
  std::function<void(const std::string&, const std::string&, const std::string&)> add_recv_ice;
  std::function<void(const std::string&, const std::string&, const std::string&)> add_send_ice;
  std::function<void(int, int, int)> default_video_param;  // fps, width, height
  std::function<void(int, int)> default_audio_param;       // agc, aec
  std::function<void(const std::string&)> load_no_video_image;
  std::function<void(int, const std::string&)> setup_video_mgr;
  // >= 0: this process is a browser sub-process that has finished; exit with that code.
  std::function<int()> init_cef;
  // (title, icon path) -> 1 created, 0 failed. Left empty: there is no main window yet and
  // the process goes straight from start-up to the shutdown.
  std::function<int(const std::string&, const std::string&)> create_main_window;
  std::function<void()> run_frame_loop;
  std::function<void()> clear_config_observer;
  std::function<void()> destroy_room_service;
  std::function<void()> cef_shutdown;
  std::function<void()> end_sound_engine;
  // RequestQuit steps.
  std::function<bool()> main_window_cleanup;  // true when a main window existed
  std::function<void()> room_disconnect;
  std::function<void()> app_quit;
};

// The services the program runs with (filled by the parts that exist).
ShellServices& DefaultShellServices();

// The entry: start-up, the frame loop, shutdown. Returns 0 (the exit code).
int RunShell(const ShellServices& services);

// Ends a running program in order; runs on the main thread. A second call only logs.
void RequestQuit();
// The frame loop calls it every frame: a Ctrl-C or termination signal received since start-up
// becomes RequestQuit here, on the main thread. (A second signal ends the process at once.)
void PollQuitSignal();
// Called on a thread of its own when a quit signal arrives, so that a frame loop that
// sleeps until it has work wakes and polls it. Thread-safe; null: none.
void SetQuitSignalWaker(void (*waker)());
bool QuitRequested();

// Program data set up by start-up.
const std::string& GetWindowTitle();
const std::string& GetInstanceBaseName();

// The build identifier of this program.
extern const char kBuildId[];
// The crash-report address: config.ini [Sentry] Dsn, else the build setting.
std::string GetCrashReportDsn();
// The address with its keys masked, fit for a log line.
std::string RedactDsn(const std::string& dsn);

#endif  // SHELL_SHELL_APP_H_
