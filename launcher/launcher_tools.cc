/*
 * Runs the launcher as a console tool or as a window. Arguments send control to one tool, which
 * writes its findings and returns; without them the entry takes the single-instance lock, picks
 * the skin, creates the dialog and pumps messages until the dialog says it is finished. The
 * environment is filled first on both paths, because later steps take the service URLs and the
 * clock from it.
 */
#include "launcher_tools.h"

#include <unistd.h>

#include <cstdio>

#include "http_client.h"
#include "install_check.h"
#include "launcher_dlg.h"
#include "launcher_util.h"
#include "update_worker.h"
#include "win32/named_mutex.h"

namespace launcher {

void TestVersionUrls() {
  LoadClientConfig();
  FILE* log = fopen("urltest.log", "a");
  if (!log) return;
  const std::vector<std::string>& bases = Client().base_urls;
  fprintf(log, "begin TestVerUrl with %d urls\n", static_cast<int>(bases.size()));
  int errors = 0, mismatches = 0;
  // The first answer that arrives becomes the reference, whichever URL gave it. If the first URL
  // fails and the second answers, the totals are 0 mismatches and 1 error.
  bool have_reference = false;
  std::string reference;
  HttpRequest request;
  for (size_t i = 0; i < bases.size(); ++i) {
    std::string url = BuildVersionUrl(bases[i], NowSeconds(), "", "");
    if (!request.Request("GET", url, {})) {
      fprintf(log, "[%d] UrlError %s\n", static_cast<int>(i), url.c_str());
      ++errors;
    } else if (!have_reference) {
      have_reference = true;
      reference = request.body();
      fprintf(log, "[%d] got fist response from %s\n %s\n", static_cast<int>(i), url.c_str(), reference.c_str());
    } else if (request.body() != reference) {
      fprintf(log, "[%d] UrlDismatch %s:\n%s\n", static_cast<int>(i), url.c_str(), request.body().c_str());
      ++mismatches;
    }
  }
  fprintf(log, "done TestVerUrl: %d dismatch,%d error\n\n", mismatches, errors);
  fclose(log);
}

void RunConsoleTool(const std::vector<std::string>& args) {
  const std::string tool = args.empty() ? std::string() : args[0];
  if (tool == "UrlTest") {
    TestVersionUrls();
  } else if (tool == "Md5Gen" && args.size() >= 2) {
    GenerateMd5List(args[1], args.size() >= 3 ? args[2] : std::string());
  } else if (tool == "Md5Check" && args.size() >= 2) {
    std::string out;
    if (CheckInstallation(args[1], args.size() >= 3 ? args[2] : std::string(), &out) != kCheckOk)
      printf("CheckDir %s Error %s\n", args[1].c_str(), out.c_str());
  } else {
    printf("usage:\n\tUrlTest\n");
    printf("\tMd5Gen dir [zipfile]\n");
    printf("\tMd5Check dir [exefile]\n");
  }
  fflush(stdout);
}

int LauncherMain(int argc, char** argv) {
  InitEnvFromProcess();
  if (argc > 1) {
    RunConsoleTool(std::vector<std::string>(argv + 1, argv + argc));
    return 0;
  }
  std::unique_ptr<win32::NamedMutex> instance = ActivateSingleInstance(kLauncherInstanceName);
  if (!instance) {
    LauncherLog("already have %s, exit", kLauncherInstanceName);
    return 0;
  }
  SelectLauncherSkin();
  bool ok = false;
  auto* dlg = new LuancherDlg(&ok);
  // The constructor can refuse only through this flag. Create has not been called yet, so the
  // object is still owned here and is deleted directly.
  if (!ok) {
    delete dlg;
    return 0;
  }
  // No size given: the window takes its layout's.
  DuiLib::HWND hwnd = dlg->Create(nullptr, kLauncherInstanceName, DuiLib::WS_OVERLAPPEDWINDOW,
                                  DuiLib::WS_EX_APPWINDOW | DuiLib::WS_EX_STATICEDGE, DuiLib::CW_USEDEFAULT,
                                  DuiLib::CW_USEDEFAULT, 0, 0);
  if (!hwnd) {
    LauncherLog("can't create dialog");
    return 0;
  }
  dlg->CenterWindow();
  DuiLib::ShowWindow(hwnd, DuiLib::SW_HIDE);
  while (!LuancherDlg::Finished()) DuiLib::WaitAndPumpMessages(100);
  // An abandoned update run may still be working on its own thread: end without waiting.
  fflush(stdout);
  // _exit runs no destructors and flushes no stdio buffers, so the output is flushed above and the
  // lock is given up by hand here.
  instance.reset();
  _exit(0);
}

}  // namespace launcher
