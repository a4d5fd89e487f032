/*
 * Works out at start-up which kind of client runs and which page it opens. InitClientMode merges
 * the command line, the settings file and the mode table into the client type; GetAppUrl turns
 * type, channel and test flag into a page once and keeps it, and GetStartUrl puts --url before it
 * and adds a time stamp. The state is a set of file-level variables of which only the start URL is
 * locked, so the others should be settled before further threads read them. Type, channel and
 * version must be in place before the first GetAppUrl, because a page once chosen is kept.
 */
#include "client_mode.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common.h"
#include "ini.h"
#include "module_path.h"
#include "start_events.h"
#include "webrtc/base/logging.h"

#ifndef TOVEL_PAGE_HOST_H1
#define TOVEL_PAGE_HOST_H1 "static.tovel.example"
#endif
#ifndef TOVEL_PAGE_HOST_H2
#define TOVEL_PAGE_HOST_H2 "vobra.tovel.example"
#endif
#ifndef TOVEL_PAGE_HOST_H3
#define TOVEL_PAGE_HOST_H3 "pages.brand2.example"
#endif

// The position is the client type that ChooseAppUrl switches on, so a name can't be moved without
// changing its pages. The order also decides which name wins when InitClientMode searches a URL.
const char kClientModeNames[kClientModeCount][32] = {
    "none",    "student", "teacher",          "admin",          "corvane",      "zorvik",
    "corvane-thailand", "dorvel", "dorvel-teacher", "dorvel-admin", "fennik", "sulvar"};

namespace {

int g_client_type = 1;
std::string g_channel = "brimo";
// Empty means not chosen yet.
std::string g_start_url;
std::mutex g_url_mutex;  // the start URL is filled on first use, possibly off the main thread
std::function<std::string()> g_version_source;

// Joined by the compiler as adjacent literals, so a host macro set by the build must be a quoted
// string.
const char kH1[] = "https://" TOVEL_PAGE_HOST_H1;
const char kH1Http[] = "http://" TOVEL_PAGE_HOST_H1;
const char kH2[] = "https://" TOVEL_PAGE_HOST_H2;
const char kH3[] = "https://" TOVEL_PAGE_HOST_H3;

std::string Pick(bool test, const char* host, const char* test_page, const char* page) {
  return std::string(host) + (test ? test_page : page);
}

std::string ChooseAppUrl(int type, const std::string& channel, bool test) {
  const std::string versioned = "s" + GetAppVersion() + "/index.html";
  switch (type) {
    case 1:
      if (channel == "vobra") return Pick(test, kH1, "/math-student-test/index.html", "/math-student/index.html");
      if (channel == "hybrid") return std::string(kH1Http) + "/teacher-app-store/index.html";
      return test ? std::string(kH1) + "/student-test/index.html" : std::string(kH1) + "/student/" + versioned;
    case 2:
      if (channel == "vobra") return Pick(test, kH2, "/math-teacher-test/index.html", "/math-teacher/index.html");
      if (channel == "hybrid") return std::string(kH1) + "/teacher-fancy/index.html";
      if (channel == "live")
        return Pick(test, kH1, "/broadcast-teacher-test/index.html", "/broadcast-teacher/index.html");
      return test ? std::string(kH1) + "/teacher-test/index.html" : std::string(kH1) + "/teacher/" + versioned;
    case 3:
      if (channel == "vobra") return Pick(test, kH2, "/math-j738-test/index.html", "/math-j738/index.html");
      if (channel == "hybrid") return std::string(kH1) + "/workshop/index.html";
      return Pick(test, kH1, "/admin-applist-test/index.html", "/admin-applist/index.html");
    case 4: return Pick(test, kH1, "/student-corvane-test/index.html", "/student-corvane/index.html");
    case 5: return Pick(test, kH1, "/zorvik-student-test/index.html", "/zorvik-student/index.html");
    case 6: return std::string(kH1) + "/student-service-thailand/index.html";
    case 7: return std::string(kH1) + "/dorvel-student/index.html";
    case 8: return std::string(kH1) + "/app-teacher-v2-dorvel/index.html";
    case 10: return Pick(test, kH3, "/student-test/index.html", "/student/index.html");
    case 11: return Pick(test, kH1, "/sulvar-student-test/index.html", "/sulvar-student/index.html");
    default: return std::string();  // 0 and 9 have no page
  }
}

}  // namespace

int GetClientType() { return g_client_type; }

void SetClientType(int type) {
  // GetClientModeName indexes the name table without a check, so each write to g_client_type has
  // to stay within 0 to 11.
  if (type < 0 || type >= kClientModeCount) {
    LOG(LS_WARNING) << "SetClientType: unknown client type " << type << ", keep " << g_client_type;
    return;
  }
  g_client_type = type;
}

const char* GetClientModeName() { return kClientModeNames[g_client_type]; }
bool IsTestMode() { return FLAG_test; }
bool IsIntegrationMode() { return FLAG_intergration; }

// Compares whole names and ignores case: "Dorvel-Teacher" gives 8. Null, empty and unknown names
// all give 1, student.
int ClientTypeFromName(const char* name) {
  if (!name || !*name) return 1;
  for (int i = 0; i < kClientModeCount; ++i)
    if (strcasecmp(name, kClientModeNames[i]) == 0) return i;
  return 1;
}

// Overwrites the test flag with the file's value, which is why InitClientMode parses the command
// line again afterwards. A non-empty Url setting replaces the page ChooseAppUrl would pick; an
// empty one drops a page kept earlier.
void LoadAppSettings() {
  FLAG_test = GetAppConfigInt("App", "testMode", 0) != 0;
  g_client_type = ClientTypeFromName(GetAppConfigStr("App", "clientMode", "student"));
  g_channel = GetAppConfigStr("App", "channel", "brimo");
  std::lock_guard<std::mutex> lock(g_url_mutex);
  g_start_url = GetAppConfigStr("App", "Url", "");
}

std::string LaunchEventName(const std::string& cli_mode) {
  std::string name = "luanch." + cli_mode;
  // The limit includes the 7 bytes of the prefix, so the mode text may have up to 248.
  if (name.size() > 255 || cli_mode.find_first_of("/\\") != std::string::npos) return std::string();
  return name;
}

int InitClientMode() {
  const CommandLineArgs& args = GetProcessCommandLine();
  if (args.argc >= 2 && args.argv[1] && strcasecmp(args.argv[1], "tovel.shell") == 0)
    SignalStartEvent("tovel.shell");
  // The first pass is needed to learn --config before the settings are read. With testMode=0 in
  // the file and --test given, loading turns the flag off and the second pass turns it on again.
  ParseFlags(args.argc, args.argv);
  if (FLAG_config && *FLAG_config) LoadAppConfig(FLAG_config);
  LoadAppSettings();
  ParseFlags(args.argc, args.argv);  // flags win over the file
  if (FLAG_help) {
    PrintFlags();
    fflush(nullptr);
    exit(0);
  }
  if (FLAG_CliMode && *FLAG_CliMode) {
    g_client_type = ClientTypeFromName(FLAG_CliMode);
    // The event carries the text as given, not the mode found for it: "guest" runs as student but
    // signals "luanch.guest".
    std::string event = LaunchEventName(FLAG_CliMode);
    if (event.empty())
      LOG(LS_WARNING) << "InitClientMode: CliMode text cannot name a launch event, not signalled";
    else
      SignalStartEvent(event);
  } else if (FLAG_url && *FLAG_url) {
    // The first name in table order that occurs anywhere in the URL wins, wherever it stands: a
    // URL with both "teacher" and "dorvel" gives 2, not 7. The search is case-sensitive, and
    // without a match the type from the settings stays.
    for (int i = 0; i < kClientModeCount; ++i) {
      if (strstr(FLAG_url, kClientModeNames[i])) {
        g_client_type = i;
        break;
      }
    }
  }
  return g_client_type;
}

std::string GetAppUrl() {
  std::lock_guard<std::mutex> lock(g_url_mutex);
  if (!g_start_url.empty()) return g_start_url;
  // The version source runs inside this call with g_url_mutex held, so it must not ask for the app
  // or start URL: the mutex is not recursive. Types 0 and 9 give an empty text, which is worked
  // out anew on each call.
  g_start_url = ChooseAppUrl(g_client_type, g_channel, FLAG_test);
  return g_start_url;
}

std::string GetStartUrl() {
  std::string url = (FLAG_url && *FLAG_url) ? std::string(FLAG_url) : GetAppUrl();
  if (url.empty()) return url;
  char tm[32];
  // "page" becomes "page?tm=1700000000" and "page?x=1" becomes "page?x=1&tm=1700000000", so the
  // URL changes from second to second. The stamp is added to a copy; the kept page stays without
  // it.
  snprintf(tm, sizeof(tm), "%ctm=%d", url.find('?') == std::string::npos ? '?' : '&',
           static_cast<int>(static_cast<uint32_t>(time(nullptr))));
  return url + tm;
}

std::string GetLoadingPageUrl() {
  // The folder is absolute here ("/..."), so "file://" + path gives the "file:///" form.
  std::string path = MakeModulePath("404/loading.html");
  return "file://" + (path.empty() || path[0] != '/' ? "/" + path : path);
}

std::string GetChannel() { return g_channel; }

void SetAppVersionSource(std::function<std::string()> source) { g_version_source = std::move(source); }

std::string GetAppVersion() {
  if (!g_version_source) return std::string();
  std::string v = g_version_source();
  size_t dot = v.rfind('.');
  return dot == std::string::npos ? v : v.substr(0, dot);
}

// The version source is not reset and stays as last set.
void ResetClientModeForTest() {
  g_client_type = 1;
  g_channel = "brimo";
  std::lock_guard<std::mutex> lock(g_url_mutex);
  g_start_url.clear();
  for (Flag* f = Flag::list_head(); f; f = f->next()) f->Reset();
}
