// Entry of the browser sub-process program.
#include "include/cef_app.h"
#include "tovel_cef/tl_cef_app.h"

// Hands the process to CEF, which runs the sub-process its command line asks for, and returns the
// exit code.
int main(int argc, char* argv[]) {
  CefEnableHighDPISupport();
  CefMainArgs args(argc, argv);
  CefRefPtr<tovel_cef::TLCefApp> app = new tovel_cef::TLCefApp();
  int result = CefExecuteProcess(args, app, nullptr);
  app = nullptr;
  return result;
}
