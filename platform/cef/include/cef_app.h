// The application object, process start-up and the renderer-side notifications.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_client.h"
#include "include/cef_v8.h"

class CefCommandLine : public CefBaseRefCounted {
 public:
  static CefRefPtr<CefCommandLine> CreateCommandLine() { return new CefCommandLine(); }
  // The command line the process was started with (after CefInitialize: Chromium's).
  static CefRefPtr<CefCommandLine> GetGlobalCommandLine();

  void InitFromArgv(int argc, const char* const* argv);
  bool HasSwitch(const CefString& name) const;
  CefString GetSwitchValue(const CefString& name) const;
  void AppendSwitch(const CefString& name);
  void AppendSwitchWithValue(const CefString& name, const CefString& value);
  // "--name" or "--name=value", in the order they were given or appended.
  std::vector<std::string> GetSwitchArgs() const;
  CefString GetProgram() const { return program_; }

 private:
  std::string program_;
  std::vector<std::pair<std::string, std::string>> switches_;  // value "" for none
  std::vector<bool> has_value_;
  IMPLEMENT_REFCOUNTING(CefCommandLine);
};

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {};

class CefRenderProcessHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnWebKitInitialized() {}
  virtual void OnBrowserCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
  virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser> browser) { (void)browser; }
  virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context) {
    (void)browser, (void)frame, (void)context;
  }
  virtual void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {
    (void)browser, (void)frame, (void)context;
  }
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefProcessId source_process, CefRefPtr<CefProcessMessage> message) {
    (void)browser, (void)frame, (void)source_process, (void)message;
    return false;
  }
};

class CefApp : public virtual CefBaseRefCounted {
 public:
  virtual void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) {
    (void)process_type, (void)command_line;
  }
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

struct CefMainArgs {
  CefMainArgs() = default;
  CefMainArgs(int c, char** v) : argc(c), argv(v) {}
  int argc = 0;
  char** argv = nullptr;
};

enum class CefBackend {
  kChromium,   // headless Chromium over its DevTools pipe
  kInProcess,  // pages are the program's own code (tests of the bridge and the handlers)
};

struct CefSettings {
  CefBackend backend = CefBackend::kChromium;
  std::string browser_path = "chromium";   // program started for the Chromium back end
  std::string root_cache_path;             // the writable folder; Chromium's profile goes below it
  std::string log_file;                    // the library's own log ("debug.log" beside the program when empty)
  cef_log_severity_t log_severity = LOGSEVERITY_INFO;
  bool multi_threaded_message_loop = true;  // always: the UI thread is the library's own
  std::string locale;
  std::vector<std::string> extra_switches;  // appended to Chromium's command line
  // Chromium serves its DevTools on a port of 127.0.0.1 (CefBrowserHost::GetDevToolsUrl);
  // off, no port is opened at all.
  bool devtools = false;
  // Chromium is started on the UI thread after CefInitialize returned (true then only says
  // the library runs; browsers asked for before Chromium is up wait on the UI thread, and
  // when it cannot start they are not made, with the reason in the log).
  bool start_in_background = false;
};

// A sub-process run (the program was started with --type): its exit code; -1 otherwise.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> app, void* windows_sandbox_info);
// Starts the UI and renderer threads and the back end; false when the browser cannot run.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> app,
                   void* windows_sandbox_info);
// Closes what is left and stops the threads.
void CefShutdown();
bool CefIsInitialized();
void CefEnableHighDPISupport();
