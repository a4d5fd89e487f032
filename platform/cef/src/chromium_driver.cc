// Back end over headless Chromium, driven over its DevTools pipe (a DevTools port, on
// loopback, only when the client may show DevTools). One Chromium per process; each
// browser is one page target with a session, and frames of other sites (out-of-process
// iframes) are attached as child sessions. The shim (shim.h) installs the page functions;
// its calls (synchronous requests served through Fetch, or prompt() calls) are answered
// here on the renderer thread, so page calls stay synchronous.
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "include/base/cef_logging.h"
#include "include/cef_chromium.h"
#include "include/cef_parser.h"
#include "src/runtime.h"
#include "src/shim.h"

#define STB_IMAGE_STATIC
#define STB_ONLY_JPEG
#define STB_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

extern char** environ;

namespace cef_internal {
namespace {

std::string WriteJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  try {
    return r->parse(text.data(), text.data() + text.size(), out, &errs);
  } catch (const std::exception&) {
    return false;
  }
}

// An object's member, or null when `v` is no object or has none by that name.
const Json::Value* Member(const Json::Value& v, const char* name) {
  if (!v.isObject() || !v.isMember(name)) return nullptr;
  return &v[name];
}

// Chromium's net error names to their codes (the library's cef_errorcode_t values);
// -2 (failed) for a name not listed.
int NetErrorCode(const std::string& text) {
  static const std::pair<const char*, int> kCodes[] = {
      {"FAILED", -2}, {"ABORTED", -3}, {"INVALID_ARGUMENT", -4}, {"INVALID_HANDLE", -5},
      {"FILE_NOT_FOUND", -6}, {"TIMED_OUT", -7}, {"FILE_TOO_BIG", -8}, {"UNEXPECTED", -9},
      {"ACCESS_DENIED", -10}, {"NOT_IMPLEMENTED", -11}, {"INSUFFICIENT_RESOURCES", -12}, {"OUT_OF_MEMORY", -13},
      {"SOCKET_NOT_CONNECTED", -15},
      {"BLOCKED_BY_CLIENT", -20}, {"NETWORK_CHANGED", -21}, {"BLOCKED_BY_ADMINISTRATOR", -22},
      {"BLOCKED_BY_RESPONSE", -27}, {"CONNECTION_CLOSED", -100}, {"CONNECTION_RESET", -101},
      {"CONNECTION_REFUSED", -102}, {"CONNECTION_ABORTED", -103}, {"CONNECTION_FAILED", -104},
      {"NAME_NOT_RESOLVED", -105}, {"INTERNET_DISCONNECTED", -106}, {"SSL_PROTOCOL_ERROR", -107},
      {"ADDRESS_INVALID", -108}, {"ADDRESS_UNREACHABLE", -109}, {"SSL_CLIENT_AUTH_CERT_NEEDED", -110},
      {"TUNNEL_CONNECTION_FAILED", -111}, {"SSL_VERSION_OR_CIPHER_MISMATCH", -113}, {"CONNECTION_TIMED_OUT", -118},
      {"SOCKS_CONNECTION_FAILED", -120}, {"PROXY_CONNECTION_FAILED", -130}, {"NAME_RESOLUTION_FAILED", -137},
      {"NETWORK_ACCESS_DENIED", -138}, {"CERT_COMMON_NAME_INVALID", -200}, {"CERT_DATE_INVALID", -201},
      {"CERT_AUTHORITY_INVALID", -202}, {"CERT_CONTAINS_ERRORS", -203}, {"CERT_NO_REVOCATION_MECHANISM", -204},
      {"CERT_UNABLE_TO_CHECK_REVOCATION", -205}, {"CERT_REVOKED", -206}, {"CERT_INVALID", -207},
      {"CERT_WEAK_SIGNATURE_ALGORITHM", -208}, {"INVALID_URL", -300}, {"DISALLOWED_URL_SCHEME", -301},
      {"UNKNOWN_URL_SCHEME", -302}, {"TOO_MANY_REDIRECTS", -310}, {"UNSAFE_REDIRECT", -311}, {"UNSAFE_PORT", -312},
      {"INVALID_RESPONSE", -320}, {"INVALID_CHUNKED_ENCODING", -321}, {"METHOD_NOT_SUPPORTED", -322},
      {"EMPTY_RESPONSE", -324}, {"RESPONSE_HEADERS_TOO_BIG", -325}, {"CONTENT_DECODING_FAILED", -330},
      {"INVALID_HTTP_RESPONSE", -370}, {"HTTP_RESPONSE_CODE_FAILURE", -379}, {"CACHE_MISS", -400},
      {"INSECURE_RESPONSE", -501},
  };
  static const char kPrefix[] = "net::ERR_";
  if (text.rfind(kPrefix, 0) != 0) return -2;
  const std::string name = text.substr(sizeof(kPrefix) - 1);
  for (auto& c : kCodes)
    if (name == c.first) return c.second;
  return -2;
}

class ChromiumDriver;

// The Chromium process and its pipe.
class Chromium {
 public:
  using Reply = std::function<void(const Json::Value& result, const std::string& error)>;
  using EventSink = std::function<void(const std::string& method, const Json::Value& params, const std::string& session)>;

  bool Start(const CefSettings& settings);
  void Stop();
  bool running() const { return running_; }

  // Sends a command; `reply` runs on the event thread.
  void Send(const std::string& method, const Json::Value& params, const std::string& session, Reply reply = nullptr);
  // Sends and waits (not from the event or reader thread); false on error or time-out.
  bool Call(const std::string& method, const Json::Value& params, const std::string& session, Json::Value* result,
            int timeout_ms = 15000);

  void AddSession(const std::string& session, ChromiumDriver* driver);
  void RemoveSession(const std::string& session);
  void AddTarget(const std::string& target, ChromiumDriver* driver);
  void RemoveTarget(const std::string& target);
  TaskThread* events() { return events_.get(); }
  const std::string& download_dir() const { return download_dir_; }
  // The loopback port of the DevTools server; 0 when none is served.
  int devtools_port() const { return devtools_port_; }

 private:
  void ReadLoop();
  void Dispatch(const std::string& text);
  bool TakeProfile(const std::string& root, std::string* profile);
  // The port Chromium chose, from the file it writes into the profile; 0 when unreadable.
  static int ReadDevToolsPort(const std::string& profile);
  void RemoveStaleFolders(const std::string& root);
  // On the event thread: an event to the browser it belongs to.
  void RouteEvent(const std::string& method, const Json::Value& params, const std::string& session);

  std::atomic<bool> running_{false};
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::mutex write_mutex_;
  std::thread reader_;
  std::unique_ptr<TaskThread> events_;
  std::mutex mutex_;
  int next_id_ = 1;
  std::map<int, Reply> replies_;
  std::map<std::string, ChromiumDriver*> sessions_;
  std::map<std::string, ChromiumDriver*> targets_;
  std::map<std::string, ChromiumDriver*> downloads_;  // download guid -> the browser it began in
  std::string download_dir_;
  int lock_fd_ = -1;
  std::vector<std::string> remove_on_stop_;
  std::atomic<int> devtools_port_{0};
};

Chromium& TheChromium() {
  static Chromium* c = new Chromium();
  return *c;
}

class ChromiumDriver : public Driver {
 public:
  ChromiumDriver(const std::shared_ptr<BrowserCore>& core) : core_(core) {}
  ~ChromiumDriver() override { Forget(); }

  bool Open();
  void Navigate(int64_t frame_id, const std::string& url) override;
  void LoadHtml(int64_t frame_id, const std::string& html, const std::string& url) override;
  void Reload(bool ignore_cache) override;
  void ExecuteJavaScript(int64_t frame_id, const std::string& code) override;
  void SetZoomFactor(double factor) override;
  void Resize(int width, int height) override;
  void Mouse(const char* type, int x, int y, int button, int click_count, uint32_t modifiers) override;
  void Wheel(int x, int y, int dx, int dy) override;
  void Key(const CefKeyEvent& event) override;
  bool PutClipboard(const std::string& text) override;
  bool TakeClipboard(std::string* text) override;
  std::string DevToolsUrl() override;
  void Close() override;

  void OnEvent(const std::string& method, const Json::Value& params, const std::string& session);
  // Evaluates `expression` in the frame's current default context.
  void CallPage(const std::string& devtools_frame, const std::string& fallback_session, const std::string& expression);
  void OnPipeClosed();
  bool Evaluate(const std::string& expression, std::string* value_json, int timeout_ms);
  bool OwnsFrame(const std::string& devtools_frame);
  // The client chose where the download of `guid` goes.
  void ChooseDownloadPath(const std::string& guid, const std::string& path);
  // A document's failure comes from the navigation's answer or from the network events
  // (the request of a navigation bears its loader's id): the first of the two is reported.
  // While the frame is loading the report waits until it stops: Chromium is then done with
  // its own error page, and a navigation the handler starts is not undone by its commit.
  void ReportLoadFailure(const std::string& devtools_frame, int64_t frame_id, const std::string& report_id,
                         int code, const std::string& text, const std::string& url);

 private:
  struct FrameInfo {
    int64_t id = 0;
    std::string session;
    int context = 0;  // default world's execution context
  };
  void SetUpSession(const std::string& session, bool main);
  // Runs a clipboard call of the main document, in a script world of its own (the page's
  // scripts cannot stand in for the clipboard object) and with the clipboard allowed to
  // the page's origin only while it runs. False when the page has no clipboard.
  bool ClipboardCall(const std::string& expression, Json::Value* value);
  void ApplyMetrics();
  void OnScreencastFrame(const Json::Value& params);
  int64_t FrameId(const std::string& devtools_id, const std::string& parent, const std::string& url);
  // Answers a bridge call of a frame; `answer` carries the reply back the way the call came.
  using CallAnswer = std::function<void(const std::string& reply)>;
  void AnswerCall(const std::string& session, const std::string& frame_devtools_id, const std::string& text,
                  CallAnswer answer);
  // A call that came as the shim's synchronous request (see kShimCallUrl).
  void ServeBridgeRequest(const std::string& session, const Json::Value& params);
  // alert(), confirm(), prompt() and onbeforeunload of the page, to the client.
  void OnPageDialog(const std::string& session, const Json::Value& params);
  // Long call texts come through the binding ahead of the prompt that names them.
  void OnBindingCalled(const std::string& session, const Json::Value& params);
  void ExpireParked(const std::pair<std::string, std::string>& key);
  void DropLongCalls(const std::string& devtools_frame);
  void ServeRequest(const std::string& session, const Json::Value& params);
  void Forget();

  std::weak_ptr<BrowserCore> core_;
  std::string target_, session_;
  std::mutex mutex_;
  std::map<std::string, FrameInfo> frames_;           // DevTools frame id -> frame
  std::map<std::pair<std::string, int>, std::string> contexts_;  // (session, context) -> frame
  std::set<std::string> sessions_;
  std::map<std::string, std::pair<std::string, std::string>> documents_;  // request -> (frame, url)
  std::set<std::string> failures_reported_;
  struct HeldFailure {
    int64_t frame_id = 0;
    int code = 0;
    std::string text, url;
  };
  // Downloads: Chromium writes each to <download dir>/<guid>; once it is complete and the
  // client has chosen its path, it is moved there.
  struct Download {
    uint32_t id = 0;
    std::string url, path;
    bool chosen = false, complete = false;
    int64_t received = 0;
  };
  void OnDownloadBegin(const Json::Value& params);
  void OnDownloadProgress(const Json::Value& params);
  void FinishDownload(const std::string& guid, const Download& download);
  std::map<std::string, Download> downloads_;
  // (DevTools frame, id) -> call text; bounded, dropped with the frame's document.
  std::map<std::pair<std::string, std::string>, std::string> long_calls_;
  size_t long_call_bytes_ = 0;
  // Calls that came before their text: (frame, id) -> (session, answer, call text).
  struct ParkedCall {
    std::string session;
    CallAnswer answer;
    std::string text;
  };
  std::map<std::pair<std::string, std::string>, ParkedCall> parked_;
  std::set<std::string> loading_;                        // DevTools frames that are loading
  std::map<std::string, HeldFailure> held_failures_;     // DevTools frame -> failure to report
  int width_ = 800, height_ = 600;
  double zoom_ = 1;
  bool closed_ = false;
  bool shown_ = false;  // shown in a window: its picture is wanted
  std::string title_;
  // The key last pressed (UI thread): a character it types is its keypress, with its code.
  std::string pressed_code_;
  int pressed_location_ = 0;
};

// ---- process ----

bool Chromium::Start(const CefSettings& settings) {
  if (running_) return true;
  std::string program = settings.browser_path;
  // The Debian wrapper script closes nothing, but running the binary spares a shell.
  if (program == "chromium" && access("/usr/lib/chromium/chromium", X_OK) == 0) program = "/usr/lib/chromium/chromium";
  std::string root = settings.root_cache_path.empty() ? "/tmp" : settings.root_cache_path;
  if (root.back() == '/') root.pop_back();
  mkdir(root.c_str(), 0700);
  std::string profile;
  if (!TakeProfile(root, &profile)) return false;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   // A class client contacts only the hosts it is given: none of the
                                   // browser's own services (updates, hints, safe browsing, sign-in,
                                   // variations, reporting) is asked for anything.
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   // Some components are fetched despite the switch above: their
                                   // update service is a closed port on this machine.
                                   "--component-updater=url-source=http://127.0.0.1:9/",
                                   "--disable-extensions",
                                   "--disable-component-extensions-with-background-pages",
                                   "--disable-default-apps",
                                   "--disable-domain-reliability",
                                   "--disable-client-side-phishing-detection",
                                   "--safebrowsing-disable-auto-update",
                                   "--disable-field-trial-config",
                                   "--metrics-recording-only",
                                   "--disable-breakpad",
                                   "--no-pings",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--disable-popup-blocking",  // pop-ups reach the client, which refuses them
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-pipe",
                                   // All frames of a page in one renderer: the page bridge answers the
                                   // dialogs of a page one at a time, and Chromium ends its whole browser
                                   // process when a frame of another process opens a second while one is open.
                                   "--disable-site-isolation-trials",
                                   // No spare renderer kept ready and no audio process of its own:
                                   // one trusted page needs neither (memory). Nor the address bar's
                                   // pop-up pages, which the headless browser otherwise loads ahead
                                   // into a renderer of their own that nobody ever sees (about 70 MB).
                                   // Chromium honours one --disable-features only: every feature
                                   // turned off is listed here.
                                   "--disable-features=IsolateOrigins,site-per-process,OptimizationHints,"
                                   "OptimizationHintsFetching,OptimizationGuideModelDownloading,"
                                   "OptimizationTargetPrediction,MediaRouter,DialMediaRouteProvider,"
                                   "AutofillServerCommunication,CertificateTransparencyComponentUpdater,Translate,"
                                   "NetworkTimeServiceQuerying,InterestFeedContentSuggestions,"
                                   "SpareRendererForSitePerProcess,AudioServiceOutOfProcess,"
                                   "WebUIOmniboxPopup,WebUIOmniboxAimPopup",
                                   // The network service in the browser's process: one process fewer
                                   // (about 25 MB) for pages that fetch little. As above, one
                                   // --enable-features only.
                                   "--enable-features=NetworkServiceInProcess2",
                                   // No first tab: every browser of the program opens its own, and
                                   // an empty one kept a renderer busy for nothing (about 35 MB).
                                   "--no-startup-window",
                                   // Software drawing needs no GPU process of its own.
                                   "--in-process-gpu",
                                   "--user-data-dir=" + profile};
  // The port file of an earlier run would name a port nobody serves now.
  const std::string port_file = profile + "/DevToolsActivePort";
  unlink(port_file.c_str());
  devtools_port_ = 0;
  if (settings.devtools) {
    // A port the system picks, on loopback only; the pipe stays the program's own link.
    args.push_back("--remote-debugging-port=0");
    args.push_back("--remote-debugging-address=127.0.0.1");
  }
  // Without the sandbox the zygote processes only cost memory.
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--no-zygote");
  }
  for (const std::string& s : CefCommandLine::GetGlobalCommandLine()->GetSwitchArgs())
    if (s.rfind("--url=", 0) != 0 && s.rfind("--type", 0) != 0) args.push_back(s);
  for (const std::string& s : settings.extra_switches) args.push_back(s);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  std::string log = cef_logging::GetLogFile();
  if (!log.empty())
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process reaches the browser: a descriptor another thread has
  // just opened and not yet marked close-on-exec (GLib's pipe to a child it is starting)
  // would otherwise stay open in the browser for its whole life, and whoever waits for
  // that pipe to close would wait as long.
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  // Chromium on Linux takes its interface language, and so the pages' language, from
  // the environment and ignores --lang: LANGUAGE (which outranks LC_ALL and LANG) names
  // the chosen locale.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (settings.locale.empty() || std::strncmp(*e, "LANGUAGE=", 9) != 0) env_text.push_back(*e);
  if (!settings.locale.empty()) {
    std::string language = settings.locale;
    std::replace(language.begin(), language.end(), '-', '_');
    env_text.push_back("LANGUAGE=" + language);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    LOG(ERROR) << "cannot start " << program << ": " << strerror(rc);
    pid_ = -1;
    return false;
  }
  to_ = in[1];
  from_ = out[0];
  signal(SIGPIPE, SIG_IGN);
  running_ = true;
  events_ = std::make_unique<TaskThread>("CefChromiumEvents");
  events_->Start();
  reader_ = std::thread([this] { ReadLoop(); });
  Json::Value version;
  if (!Call("Browser.getVersion", Json::Value(Json::objectValue), "", &version, 30000)) {
    LOG(ERROR) << "Chromium did not answer on its pipe";
    Stop();
    return false;
  }
  LOG(INFO) << "Chromium " << version["product"].asString() << " started, pid " << pid_;
  if (settings.devtools) {
    // Chromium writes the file once its server listens: waited for a while.
    for (int i = 0; i < 50 && devtools_port_ == 0; ++i) {
      devtools_port_ = ReadDevToolsPort(profile);
      if (devtools_port_ == 0) usleep(100000);
    }
    if (devtools_port_ == 0)
      LOG(ERROR) << "Chromium named no DevTools port in " << port_file << ": DevTools cannot be shown";
    else
      LOG(INFO) << "DevTools served on 127.0.0.1:" << devtools_port_;
  }
  Json::Value p(Json::objectValue);
  p["discover"] = true;
  Send("Target.setDiscoverTargets", p, "");
  Json::Value d(Json::objectValue);
  d["behavior"] = "allowAndName";
  d["downloadPath"] = download_dir_;
  d["eventsEnabled"] = true;
  Send("Browser.setDownloadBehavior", d, "");
  return true;
}

bool Chromium::TakeProfile(const std::string& root, std::string* profile) {
  // One profile kept between runs (cookies, local storage), held with a lock: a second
  // instance gets a profile of its own for that run, removed when it stops.
  RemoveStaleFolders(root);
  lock_fd_ = open((root + "/profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    *profile = root + "/profile";
    download_dir_ = root + "/downloads";
  } else {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    LOG(WARNING) << "the browser profile in " << root << " is in use: this run has one of its own";
    *profile = root + "/profile-" + std::to_string(getpid());
    download_dir_ = root + "/downloads-" + std::to_string(getpid());
    remove_on_stop_ = {*profile, download_dir_};
  }
  // Downloads not moved to their place before an end are not kept.
  std::error_code ec;
  std::filesystem::remove_all(download_dir_, ec);
  if (mkdir(profile->c_str(), 0700) != 0 && errno != EEXIST) {
    LOG(ERROR) << "cannot make the browser profile " << *profile << ": " << strerror(errno);
    return false;
  }
  if (mkdir(download_dir_.c_str(), 0700) != 0) {
    LOG(ERROR) << "cannot make the download folder " << download_dir_ << ": " << strerror(errno);
    return false;
  }
  return true;
}

int Chromium::ReadDevToolsPort(const std::string& profile) {
  // "<port>\n<browser path>\n"; only a small regular file is read.
  int fd = open((profile + "/DevToolsActivePort").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct stat st;
  char text[256] = {};
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(sizeof(text)))
    n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (end == text || *end != '\n' || port <= 0 || port > 65535) {
    LOG(WARNING) << "the DevTools port file of " << profile << " is not understood";
    return 0;
  }
  return static_cast<int>(port);
}

void Chromium::RemoveStaleFolders(const std::string& root) {
  // Folders of runs that are over: a profile of a run that found the shared one in use,
  // and those of earlier versions, which made one per run.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    std::string pid;
    for (const char* prefix : {"profile-", "downloads-", "chromium-profile-", "chromium-downloads-"})
      if (name.rfind(prefix, 0) == 0) pid = name.substr(strlen(prefix));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    pid_t owner = static_cast<pid_t>(std::stol(pid));
    if (owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH)) {
      std::error_code rm;
      std::filesystem::remove_all(entry.path(), rm);  // links inside are removed, not followed
    }
  }
}

void Chromium::Stop() {
  running_ = false;  // the pipe's end is expected from here on
  if (pid_ > 0) {
    Json::Value none(Json::objectValue);
    Send("Browser.close", none, "");  // written even when no longer running
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  running_ = false;
  if (to_ >= 0) close(to_);
  to_ = -1;
  if (reader_.joinable()) reader_.join();
  if (from_ >= 0) close(from_);
  from_ = -1;
  if (events_) events_->Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.clear();
    sessions_.clear();
    targets_.clear();
  }
  std::error_code ec;
  if (!download_dir_.empty()) std::filesystem::remove_all(download_dir_, ec);
  for (const std::string& folder : remove_on_stop_) std::filesystem::remove_all(folder, ec);
  remove_on_stop_.clear();
  devtools_port_ = 0;
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

void Chromium::Send(const std::string& method, const Json::Value& params, const std::string& session, Reply reply) {
  Json::Value m(Json::objectValue);
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    if (reply) replies_[id] = std::move(reply);
  }
  m["id"] = id;
  m["method"] = method;
  m["params"] = params;
  if (!session.empty()) m["sessionId"] = session;
  std::string text = WriteJson(m);
  text.push_back('\0');
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t done = 0;
  while (to_ >= 0 && done < text.size()) {
    ssize_t n = write(to_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool Chromium::Call(const std::string& method, const Json::Value& params, const std::string& session,
                    Json::Value* result, int timeout_ms) {
  auto done = std::make_shared<std::promise<std::pair<Json::Value, std::string>>>();
  std::future<std::pair<Json::Value, std::string>> f = done->get_future();
  Send(method, params, session, [done](const Json::Value& r, const std::string& e) { done->set_value({r, e}); });
  if (f.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    LOG(WARNING) << method << " got no answer";
    return false;
  }
  auto r = f.get();
  if (!r.second.empty()) {
    LOG(WARNING) << method << " failed: " << r.second;
    return false;
  }
  if (result) *result = r.first;
  return true;
}

void Chromium::AddSession(const std::string& session, ChromiumDriver* driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[session] = driver;
}

void Chromium::RemoveSession(const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session);
}

void Chromium::AddTarget(const std::string& target, ChromiumDriver* driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_[target] = driver;
}

void Chromium::RemoveTarget(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return;
  for (auto d = downloads_.begin(); d != downloads_.end();)
    d = d->second == it->second ? downloads_.erase(d) : std::next(d);
  targets_.erase(it);
}

void Chromium::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(from_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, zero;
    while ((zero = buf.find('\0', start)) != std::string::npos) {
      // A message of an unexpected shape (a member of another type) ends up here.
      try {
        Dispatch(buf.substr(start, zero - start));
      } catch (const std::exception& e) {
        LOG(ERROR) << "message from Chromium not understood: " << e.what();
      }
      start = zero + 1;
    }
    buf.erase(0, start);
  }
  bool expected = running_.exchange(false);
  if (expected) {
    LOG(ERROR) << "Chromium's pipe closed: the browser has ended";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& r : replies_) {
        Reply reply = r.second;
        events_->Post([reply] { reply(Json::Value(), "browser ended"); });
      }
      replies_.clear();
    }
    // Looked up when it runs: a browser closed meanwhile is no longer listed.
    events_->Post([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& t : targets_) t.second->OnPipeClosed();
    });
  }
}

void Chromium::Dispatch(const std::string& text) {
  Json::Value m;
  if (!ParseJson(text, &m) || !m.isObject()) {
    LOG(WARNING) << "unreadable message from Chromium";
    return;
  }
  if (m.isMember("id")) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = replies_.find(m["id"].asInt());
      if (it == replies_.end()) return;
      reply = std::move(it->second);
      replies_.erase(it);
    }
    std::string error = m.isMember("error") ? m["error"]["message"].asString() : std::string();
    Json::Value result = m["result"];
    events_->Post([reply, result, error] {
      try {
        reply(result, error);
      } catch (const std::exception& e) {
        LOG(ERROR) << "answer from Chromium not understood: " << e.what();
      }
    });
    return;
  }
  std::string method = m["method"].asString();
  std::string session = m["sessionId"].asString();
  Json::Value params = m["params"];
  events_->Post([this, method, params, session] {
    // A member of an unexpected type in an event ends its handling, logged.
    try {
      RouteEvent(method, params, session);
    } catch (const std::exception& e) {
      LOG(ERROR) << "event " << method << " from Chromium not understood: " << e.what();
    }
  });
}

void Chromium::RouteEvent(const std::string& method, const Json::Value& params, const std::string& session) {
  ChromiumDriver* d = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session.empty()) {
      auto it = sessions_.find(session);
      if (it != sessions_.end()) d = it->second;
    } else if (method == "Browser.downloadWillBegin") {
      // The browser whose frame began it.
      for (auto& t : targets_)
        if (t.second->OwnsFrame(params["frameId"].asString())) d = t.second;
      if (d) downloads_[params["guid"].asString()] = d;
    } else if (method == "Browser.downloadProgress") {
      auto it = downloads_.find(params["guid"].asString());
      if (it != downloads_.end()) {
        d = it->second;
        if (params["state"].asString() != "inProgress") downloads_.erase(it);
      }
    } else if (method == "Target.targetCreated" || method == "Target.targetDestroyed") {
      std::string opener = params["targetInfo"]["openerId"].asString();
      auto it = targets_.find(opener);
      if (it != targets_.end()) d = it->second;
    }
  }
  if (d) d->OnEvent(method, params, session);
}

// ---- one browser ----

bool ChromiumDriver::Open() {
  Chromium& c = TheChromium();
  if (!c.running()) return false;
  auto core = core_.lock();
  if (!core) return false;
  width_ = core->window().bounds.width > 0 ? core->window().bounds.width : 800;
  height_ = core->window().bounds.height > 0 ? core->window().bounds.height : 600;
  shown_ = core->window().parent_window != nullptr;
  Json::Value p(Json::objectValue), r;
  p["url"] = "about:blank";
  if (!c.Call("Target.createTarget", p, "", &r)) return false;
  target_ = r["targetId"].asString();
  c.AddTarget(target_, this);
  Json::Value a(Json::objectValue);
  a["targetId"] = target_;
  a["flatten"] = true;
  if (!c.Call("Target.attachToTarget", a, "", &r)) return false;
  session_ = r["sessionId"].asString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_[target_] = FrameInfo{core->MainFrame()->GetIdentifier(), session_, 0};
    sessions_.insert(session_);
  }
  c.AddSession(session_, this);
  SetUpSession(session_, true);
  return true;
}

void ChromiumDriver::SetUpSession(const std::string& session, bool main) {
  // The shim must be in place before the first document. A frame's process is held until
  // its commands are answered. The main page's first navigation follows this call, and may
  // move the page to a new renderer: one made while these commands are still on their way
  // starts without them (no shim, no page events), so each is waited for here.
  Chromium& c = TheChromium();
  auto command = [&c, &session, main](const char* method, const Json::Value& params) {
    if (!main) {
      c.Send(method, params, session);
    } else if (!c.Call(method, params, session, nullptr, 60000)) {
      LOG(ERROR) << method << " failed: pages of this browser may miss the bridge or their events";
    }
  };
  Json::Value none(Json::objectValue);
  Json::Value binding(Json::objectValue);
  binding["name"] = kShimBinding;
  command("Runtime.addBinding", binding);
  Json::Value script(Json::objectValue);
  script["source"] = ShimScript();
  if (main) {
    command("Page.addScriptToEvaluateOnNewDocument", script);
  } else {
    c.Send("Page.addScriptToEvaluateOnNewDocument", script, session, [session](const Json::Value&, const std::string&) {
      TheChromium().Send("Runtime.runIfWaitingForDebugger", Json::Value(Json::objectValue), session);
    });
  }
  command("Page.enable", none);
  command("Runtime.enable", none);
  command("Network.enable", none);
  Json::Value fetch(Json::objectValue);
  Json::Value pattern(Json::objectValue);
  pattern["urlPattern"] = "http://tovel.internal/*";
  fetch["patterns"].append(pattern);
  Json::Value bridge(Json::objectValue);
  bridge["urlPattern"] = kShimCallUrl;
  fetch["patterns"].append(bridge);
  command("Fetch.enable", fetch);
  Json::Value auto_attach(Json::objectValue);
  auto_attach["autoAttach"] = true;
  auto_attach["waitForDebuggerOnStart"] = true;
  auto_attach["flatten"] = true;
  command("Target.setAutoAttach", auto_attach);
  if (main) {
    ApplyMetrics();
  }
}

void ChromiumDriver::ApplyMetrics() {
  // The view is width x height device pixels; the page sees it at the zoom factor
  // (devicePixelRatio = the factor, width / factor CSS pixels).
  Json::Value m(Json::objectValue);
  double f = zoom_ > 0 ? zoom_ : 1;
  m["width"] = static_cast<int>(width_ / f);
  m["height"] = static_cast<int>(height_ / f);
  m["deviceScaleFactor"] = f;
  m["mobile"] = false;
  TheChromium().Send("Emulation.setDeviceMetricsOverride", m, session_);
  if (shown_) {
    // Frames come when the picture changes, at most the view's size in device pixels
    // (a running screencast keeps its first limits: it is started again).
    TheChromium().Send("Page.stopScreencast", Json::Value(Json::objectValue), session_);
    Json::Value sc(Json::objectValue);
    sc["format"] = "jpeg";
    sc["quality"] = 90;
    sc["maxWidth"] = width_;
    sc["maxHeight"] = height_;
    sc["everyNthFrame"] = 1;
    TheChromium().Send("Page.startScreencast", sc, session_);
  }
}

void ChromiumDriver::OnScreencastFrame(const Json::Value& params) {
  // Acknowledged at once: Chromium sends the next frame only after the acknowledgement.
  Json::Value ack(Json::objectValue);
  ack["sessionId"] = params["sessionId"].isInt() ? params["sessionId"].asInt() : 0;
  TheChromium().Send("Page.screencastFrameAck", ack, session_);
  auto core = core_.lock();
  if (!core || !params["data"].isString()) return;
  std::vector<uint8_t> encoded;
  if (!CefBase64Decode(params["data"].asString(), &encoded) || encoded.empty() ||
      encoded.size() > (64u << 20)) {
    LOG(WARNING) << "unreadable screencast frame";
    return;
  }
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(encoded.data(), static_cast<int>(encoded.size()), &w, &h, &n) || w <= 0 || h <= 0 ||
      w > 8192 || h > 8192) {
    LOG(WARNING) << "screencast frame of no picture or of size " << w << "x" << h;
    return;
  }
  unsigned char* rgba = stbi_load_from_memory(encoded.data(), static_cast<int>(encoded.size()), &w, &h, &n, 4);
  if (!rgba) {
    LOG(WARNING) << "screencast frame could not be decoded: " << stbi_failure_reason();
    return;
  }
  std::vector<uint8_t> pixels(rgba, rgba + static_cast<size_t>(w) * h * 4);
  stbi_image_free(rgba);
  core->NotifyPaint(std::move(pixels), w, h);
}

int64_t ChromiumDriver::FrameId(const std::string& devtools_id, const std::string& parent, const std::string& url) {
  auto core = core_.lock();
  if (!core) return 0;
  int64_t parent_id = 0;
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(devtools_id);
    if (it != frames_.end()) id = it->second.id;
    auto p = frames_.find(parent);
    if (p != frames_.end()) parent_id = p->second.id;
    if (!id) {
      id = NewFrameId();
      frames_[devtools_id] = FrameInfo{id, "", 0};
    }
  }
  if (!core->Frame(id)) core->AddFrame(id, parent_id ? parent_id : core->MainFrame()->GetIdentifier(), url);
  return id;
}

void ChromiumDriver::OnEvent(const std::string& method, const Json::Value& params, const std::string& session) {
  auto core = core_.lock();
  if (!core || closed_) return;
  Chromium& c = TheChromium();
  if (method == "Page.javascriptDialogOpening") {
    std::string message = params["message"].asString();
    if (params["type"].asString() == "prompt" && message.rfind(kShimMarker, 0) == 0) {
      std::string dialog_session = session;
      AnswerCall(session, params["frameId"].asString(), message.substr(strlen(kShimMarker)), [dialog_session](const std::string& reply) {
        Json::Value a(Json::objectValue);
        a["accept"] = true;
        a["promptText"] = reply;
        TheChromium().Send("Page.handleJavaScriptDialog", a, dialog_session);
      });
    } else {
      OnPageDialog(session, params);
    }
  } else if (method == "Runtime.executionContextCreated") {
    const Json::Value& ctx = params["context"];
    if (ctx["auxData"]["isDefault"].asBool()) {
      std::string frame = ctx["auxData"]["frameId"].asString();
      std::lock_guard<std::mutex> lock(mutex_);
      contexts_[{session, ctx["id"].asInt()}] = frame;
      FrameInfo& f = frames_[frame];
      f.session = session;
      f.context = ctx["id"].asInt();
    }
  } else if (method == "Runtime.bindingCalled") {
    OnBindingCalled(session, params);
  } else if (method == "Runtime.executionContextDestroyed") {
    std::string frame;
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = contexts_.find({session, params["executionContextId"].asInt()});
      if (it == contexts_.end()) return;
      frame = it->second;
      contexts_.erase(it);
      auto f = frames_.find(frame);
      if (f != frames_.end() && f->second.context == params["executionContextId"].asInt()) id = f->second.id;
    }
    DropLongCalls(frame);
    if (id) {
      std::weak_ptr<BrowserCore> weak = core_;
      Rt().renderer->Post([weak, id] {
        if (auto c2 = weak.lock()) c2->ReleaseContext(id);
      });
    }
  } else if (method == "Page.frameAttached") {
    FrameId(params["frameId"].asString(), params["parentFrameId"].asString(), "about:blank");
  } else if (method == "Page.frameNavigated") {
    const Json::Value& f = params["frame"];
    int64_t id = FrameId(f["id"].asString(), f["parentId"].asString(), f["url"].asString());
    if (CefRefPtr<CefFrame> frame = core->Frame(id)) frame->SetURL(f["url"].asString() + f["urlFragment"].asString());
    core->NotifyLoadStart(id);
  } else if (method == "Page.frameStartedLoading") {
    std::lock_guard<std::mutex> lock(mutex_);
    loading_.insert(params["frameId"].asString());
  } else if (method == "Page.frameStoppedLoading") {
    int64_t id = 0;
    HeldFailure failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string devtools_frame = params["frameId"].asString();
      loading_.erase(devtools_frame);
      auto held = held_failures_.find(devtools_frame);
      if (held != held_failures_.end()) {
        failure = held->second;
        held_failures_.erase(held);
      }
      auto it = frames_.find(devtools_frame);
      if (it != frames_.end()) id = it->second.id;
    }
    if (failure.frame_id) core->NotifyLoadError(failure.frame_id, failure.code, failure.text, failure.url);
    if (id) core->NotifyLoadEnd(id, 200);
  } else if (method == "Page.frameDetached") {
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = frames_.find(params["frameId"].asString());
      if (it != frames_.end() && params["reason"].asString() != "swap") {
        id = it->second.id;
        frames_.erase(it);
        loading_.erase(params["frameId"].asString());
        held_failures_.erase(params["frameId"].asString());
      }
    }
    if (id && core->MainFrame() && id != core->MainFrame()->GetIdentifier()) {
      std::weak_ptr<BrowserCore> weak = core_;
      Rt().ui->Post([weak, id] {
        if (auto c2 = weak.lock()) c2->RemoveFrame(id);
      });
    }
  } else if (method == "Runtime.consoleAPICalled") {
    std::string text;
    for (const Json::Value& a : params["args"]) {
      if (!text.empty()) text += " ";
      text += a.isMember("value") ? (a["value"].isString() ? a["value"].asString() : WriteJson(a["value"]))
                                  : a["description"].asString();
    }
    const Json::Value& top = params["stackTrace"]["callFrames"][0];
    std::string type = params["type"].asString();
    cef_log_severity_t level = type == "error" ? LOGSEVERITY_ERROR : type == "warning" ? LOGSEVERITY_WARNING
                                                                                       : LOGSEVERITY_INFO;
    core->NotifyConsole(level, text, top["url"].asString(), top["lineNumber"].asInt() + 1);
  } else if (method == "Runtime.exceptionThrown") {
    const Json::Value& d = params["exceptionDetails"];
    std::string text = d["exception"]["description"].asString();
    if (text.empty()) text = d["text"].asString();
    core->NotifyConsole(LOGSEVERITY_ERROR, "Uncaught " + text, d["url"].asString(), d["lineNumber"].asInt() + 1);
  } else if (method == "Page.windowOpen") {
    core->NotifyPopup(core->MainFrame()->GetIdentifier(), params["url"].asString());
  } else if (method == "Target.targetCreated") {
    // A window the page opened: never kept.
    Json::Value p(Json::objectValue);
    p["targetId"] = params["targetInfo"]["targetId"];
    c.Send("Target.closeTarget", p, "");
  } else if (method == "Target.attachedToTarget") {
    std::string child = params["sessionId"].asString();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.insert(child);
    }
    c.AddSession(child, this);
    std::string target = params["targetInfo"]["targetId"].asString();
    FrameId(target, target_, params["targetInfo"]["url"].asString());
    SetUpSession(child, false);
  } else if (method == "Target.detachedFromTarget") {
    c.RemoveSession(params["sessionId"].asString());
  } else if (method == "Network.requestWillBeSent") {
    if (params["type"].asString() == "Document") {
      std::lock_guard<std::mutex> lock(mutex_);
      documents_[params["requestId"].asString()] = {params["frameId"].asString(), params["request"]["url"].asString()};
    }
  } else if (method == "Network.loadingFailed" || method == "Network.loadingFinished") {
    std::pair<std::string, std::string> doc;
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = documents_.find(params["requestId"].asString());
      if (it == documents_.end()) return;
      doc = it->second;
      documents_.erase(it);
      auto f = frames_.find(doc.first);
      if (f != frames_.end()) id = f->second.id;
    }
    if (method == "Network.loadingFailed" && id) {
      std::string error = params["errorText"].asString();
      ReportLoadFailure(doc.first, id, params["requestId"].asString(),
                        params["canceled"].asBool() ? -3 : NetErrorCode(error), error, doc.second);
    }
  } else if (method == "Fetch.requestPaused") {
    if (params["request"]["url"].asString() == kShimCallUrl)
      ServeBridgeRequest(session, params);
    else
      ServeRequest(session, params);
  } else if (method == "Browser.downloadWillBegin") {
    OnDownloadBegin(params);
  } else if (method == "Browser.downloadProgress") {
    OnDownloadProgress(params);
  } else if (method == "Page.screencastFrame") {
    if (session == session_) OnScreencastFrame(params);
  } else if (method == "Inspector.targetCrashed") {
    core->NotifyRendererGone();
  }
}

void ChromiumDriver::AnswerCall(const std::string& session, const std::string& frame_devtools_id, const std::string& text,
                                CallAnswer answer) {
  auto core = core_.lock();
  if (!core) return;
  FrameInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(frame_devtools_id);
    if (it != frames_.end()) info = it->second;
  }
  if (!info.id) {
    LOG(WARNING) << "bridge call from an unknown frame";
    answer(ShimException("not implement function"));
    return;
  }
  int64_t frame_id = info.id;
  std::string devtools_frame = frame_devtools_id;
  std::string fallback_session = session;
  std::string call_text = text;
  std::string long_id = ShimTakeId(text);
  if (!long_id.empty()) {
    // The binding's event and the prompt's come on separate paths: a prompt whose text is
    // still on its way waits (without holding a thread) until it comes, or is refused.
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(frame_devtools_id, long_id);
    auto it = long_calls_.find(key);
    if (it == long_calls_.end()) {
      if (parked_.size() >= 64) {
        LOG(WARNING) << "too many bridge calls wait for their text";
        answer(ShimException("not implement function"));
        return;
      }
      parked_[key] = {session, answer, text};
      std::weak_ptr<BrowserCore> weak = core_;
      TheChromium().events()->Post([weak, key] {
        auto c = weak.lock();
        if (auto* d = c ? dynamic_cast<ChromiumDriver*>(c->driver()) : nullptr) d->ExpireParked(key);
      }, 20000);
      return;
    }
    long_call_bytes_ -= it->second.size();
    call_text = std::move(it->second);
    long_calls_.erase(it);
  }
  Rt().renderer->Post([core, text = std::move(call_text), answer, frame_id, devtools_frame, fallback_session] {
    // Page functions handed to the program call back into the frame's current document;
    // its context is looked up at the call (it may be announced after the first prompt).
    std::weak_ptr<BrowserCore> weak = core;
    auto make_function = [weak, devtools_frame, fallback_session](int64_t fid) {
      return CefV8Value::CreatePageFunction([weak, devtools_frame, fallback_session, fid](const CefV8ValueList& args) {
        auto c = weak.lock();
        ChromiumDriver* d = c ? dynamic_cast<ChromiumDriver*>(c->driver()) : nullptr;
        if (!d) return CefV8Value::CreateUndefined();
        CefRefPtr<CefV8Value> list = CefV8Value::CreateArray(static_cast<int>(args.size()));
        for (size_t i = 0; i < args.size(); ++i) list->SetValue(static_cast<int>(i), args[i]);
        d->CallPage(devtools_frame, fallback_session,
                    "window.__tovelCall && window.__tovelCall(" + std::to_string(fid) + ", (" +
                        EncodeShimValue(list) + ").v)");
        return CefV8Value::CreateUndefined();
      });
    };
    ShimCall call;
    std::string error;
    if (!DecodeShimCall(text, make_function, &call, &error)) {
      LOG(WARNING) << "malformed bridge call: " << error;
      answer(ShimException("not implement function"));
      return;
    }
    if (call.op == "hello") {
      CefRefPtr<CefV8Context> ctx = core->CreateContext(frame_id);
      std::vector<std::string> names;
      if (ctx) {
        for (const std::string& k : ctx->GetGlobal()->GetKeys())
          if (ctx->GetGlobal()->GetValue(k)->IsFunction()) names.push_back(k);
      }
      answer(ShimHello(names));
      return;
    }
    CefRefPtr<CefV8Context> ctx = core->Context(frame_id);
    CefRefPtr<CefV8Value> fn = ctx ? ctx->GetGlobal()->GetValue(call.function) : nullptr;
    if (!ctx || !fn || !fn->IsFunction() || fn->GetFunctionHandler() == nullptr) {
      // A made-up call to a function this frame was never given.
      LOG(WARNING) << "refused a bridge call to " << call.function.substr(0, 64) << " from a frame without it";
      answer(ShimException("not implement function"));
      return;
    }
    ctx->Enter();
    CefRefPtr<CefV8Value> r = fn->ExecuteFunction(nullptr, call.args);
    ctx->Exit();
    answer(fn->HasException() ? ShimException(fn->GetException().ToString()) : ShimResult(r));
  });
}

namespace {

// Answers one page dialog once, on its session.
class DialogAnswer : public CefJSDialogCallback {
 public:
  explicit DialogAnswer(std::string session) : session_(std::move(session)) {}
  ~DialogAnswer() override { Continue(false, ""); }  // never answered: dismissed
  void Continue(bool success, const CefString& user_input) override {
    if (answered_.exchange(true)) return;
    Json::Value a(Json::objectValue);
    a["accept"] = success;
    a["promptText"] = user_input.ToString();
    TheChromium().Send("Page.handleJavaScriptDialog", a, session_);
  }

 private:
  std::string session_;
  std::atomic<bool> answered_{false};
  IMPLEMENT_REFCOUNTING(DialogAnswer);
};

}  // namespace

void ChromiumDriver::OnPageDialog(const std::string& session, const Json::Value& params) {
  std::string type = params["type"].asString(), message = params["message"].asString();
  std::string default_text = params["defaultPrompt"].asString(), url = params["url"].asString();
  std::weak_ptr<BrowserCore> weak = core_;
  CefRefPtr<DialogAnswer> answer = new DialogAnswer(session);
  Rt().ui->Post([weak, answer, type, message, default_text, url] {
    auto core = weak.lock();
    CefRefPtr<CefJSDialogHandler> h = core && core->client() ? core->client()->GetJSDialogHandler() : nullptr;
    bool taken = false;
    if (h && type == "beforeunload") {
      taken = h->OnBeforeUnloadDialog(core->browser(), message, false, answer.get());
    } else if (h) {
      cef_jsdialog_type_t kind = type == "confirm" ? JSDIALOGTYPE_CONFIRM
                                 : type == "prompt" ? JSDIALOGTYPE_PROMPT
                                                    : JSDIALOGTYPE_ALERT;
      bool suppress = false;
      taken = h->OnJSDialog(core->browser(), url, kind, message, default_text, answer.get(), suppress);
    }
    if (!taken) {
      LOG(INFO) << "page dialog dismissed: " << message.substr(0, 200);
      answer->Continue(type == "alert", "");
    }
  });
}

void ChromiumDriver::OnBindingCalled(const std::string& session, const Json::Value& params) {
  if (params["name"].asString() != kShimBinding) return;
  std::string id, text, title;
  if (DecodeShimTitle(params["payload"].asString(), &title)) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = contexts_.find({session, params["executionContextId"].asInt()});
      // Only the top document names the window.
      if (it == contexts_.end() || it->second != target_) return;
      changed = title != title_;
      title_ = title;
    }
    if (auto core = core_.lock(); core && changed) core->NotifyTitle(title);
    return;
  }
  if (!DecodeShimLongCall(params["payload"].asString(), &id, &text)) {
    LOG(WARNING) << "malformed long bridge call";
    return;
  }
  constexpr size_t kMaxHeld = 64u << 20;  // texts sent and not yet taken, all frames
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the default world of a known frame: another world of the page cannot speak for it.
  auto it = contexts_.find({session, params["executionContextId"].asInt()});
  if (it == contexts_.end()) {
    LOG(WARNING) << "long bridge call from an unknown context dropped";
    return;
  }
  if (long_call_bytes_ + text.size() > kMaxHeld) {
    LOG(WARNING) << "long bridge call of " << text.size() << " bytes dropped: " << long_call_bytes_ << " bytes wait";
    return;
  }
  long_call_bytes_ += text.size();
  auto key = std::make_pair(it->second, id);
  std::string& slot = long_calls_[key];
  long_call_bytes_ -= slot.size();
  slot = std::move(text);
  // A prompt that came first waits for this text: answered now.
  auto waiting = parked_.find(key);
  if (waiting == parked_.end()) return;
  ParkedCall parked = std::move(waiting->second);
  parked_.erase(waiting);
  lock.unlock();
  AnswerCall(parked.session, key.first, parked.text, parked.answer);
}

void ChromiumDriver::ExpireParked(const std::pair<std::string, std::string>& key) {
  CallAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = parked_.find(key);
    if (it == parked_.end()) return;
    answer = std::move(it->second.answer);
    parked_.erase(it);
  }
  LOG(WARNING) << "bridge call names a long text that never came";
  answer(ShimException("not implement function"));
}

void ChromiumDriver::DropLongCalls(const std::string& devtools_frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = long_calls_.lower_bound({devtools_frame, std::string()});
       it != long_calls_.end() && it->first.first == devtools_frame;) {
    long_call_bytes_ -= it->second.size();
    it = long_calls_.erase(it);
  }
}

void ChromiumDriver::CallPage(const std::string& devtools_frame, const std::string& fallback_session,
                              const std::string& expression) {
  FrameInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(devtools_frame);
    if (it != frames_.end()) info = it->second;
  }
  Json::Value p(Json::objectValue);
  p["expression"] = expression;
  if (info.context) p["contextId"] = info.context;
  TheChromium().Send("Runtime.evaluate", p, info.session.empty() ? fallback_session : info.session);
}

void ChromiumDriver::ServeBridgeRequest(const std::string& session, const Json::Value& params) {
  Json::Value request_id = params["requestId"];
  const Json::Value& request = params["request"];
  // Only a POST of marked text from a page's script, as the shim makes; anything else (a
  // link, an image, a form) fails as an unknown host would. Which calls a frame may make is
  // decided as for the dialog.
  std::string body;
  const std::string type = params["resourceType"].asString();
  bool readable = (type == "XHR" || type == "Fetch") && request["method"].asString() == "POST";
  if (readable && request["postDataEntries"].isArray()) {
    for (const Json::Value& e : request["postDataEntries"]) {
      std::vector<uint8_t> bytes;
      if (!e["bytes"].isString() || !CefBase64Decode(e["bytes"].asString(), &bytes)) {
        readable = false;
        break;
      }
      body.append(bytes.begin(), bytes.end());
    }
  } else if (readable && request["postData"].isString()) {
    body = request["postData"].asString();
  }
  // Long texts go through the binding; this carries at most a few times kShimPromptText bytes.
  if (!readable || body.size() > 8 * kShimPromptText || body.rfind(kShimMarker, 0) != 0) {
    LOG(WARNING) << "refused a request to the bridge's address that is no bridge call";
    Json::Value p(Json::objectValue);
    p["requestId"] = request_id;
    p["errorReason"] = "NameNotResolved";
    TheChromium().Send("Fetch.failRequest", p, session);
    return;
  }
  std::string fetch_session = session;
  AnswerCall(session, params["frameId"].asString(), body.substr(strlen(kShimMarker)),
             [fetch_session, request_id](const std::string& reply) {
    Json::Value p(Json::objectValue);
    p["requestId"] = request_id;
    p["responseCode"] = 200;
    // The page's origin may be any (http, https, file): the answer is for its own script.
    auto header = [&p](const char* name, const char* value) {
      Json::Value h(Json::objectValue);
      h["name"] = name;
      h["value"] = value;
      p["responseHeaders"].append(h);
    };
    header("Content-Type", "text/plain; charset=utf-8");
    header("Access-Control-Allow-Origin", "*");
    header("Cache-Control", "no-store");
    p["body"] = CefBase64Encode(reply.data(), reply.size()).ToString();
    TheChromium().Send("Fetch.fulfillRequest", p, fetch_session);
  });
}

void ChromiumDriver::ServeRequest(const std::string& session, const Json::Value& params) {
  std::string url = params["request"]["url"].asString();
  int64_t frame = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(params["frameId"].asString());
    if (it != frames_.end()) frame = it->second.id;
  }
  // The client answers on the UI thread; this thread never waits for it.
  std::weak_ptr<BrowserCore> weak = core_;
  Json::Value request_id = params["requestId"];
  Rt().ui->Post([weak, frame, url, session, request_id] {
    auto core = weak.lock();
    CefRefPtr<CefResourceHandler> r;
    if (core && core->client())
      if (CefRefPtr<CefRequestHandler> h = core->client()->GetRequestHandler())
        r = h->GetResourceHandler(core->browser(), core->Frame(frame), new CefRequest(url));
    Json::Value p(Json::objectValue);
    p["requestId"] = request_id;
    if (!r) {
      p["errorReason"] = "NameNotResolved";
      TheChromium().Send("Fetch.failRequest", p, session);
      return;
    }
    p["responseCode"] = r->GetStatus();
    Json::Value h(Json::objectValue);
    h["name"] = "Content-Type";
    h["value"] = r->GetMimeType();
    p["responseHeaders"].append(h);
    p["body"] = CefBase64Encode(r->GetData().data(), r->GetData().size()).ToString();
    TheChromium().Send("Fetch.fulfillRequest", p, session);
  });
}

void ChromiumDriver::Navigate(int64_t frame_id, const std::string& url) {
  std::string devtools_frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : frames_)
      if (f.second.id == frame_id) devtools_frame = f.first;
  }
  Json::Value p(Json::objectValue);
  p["url"] = url;
  if (!devtools_frame.empty() && devtools_frame != target_) p["frameId"] = devtools_frame;
  std::string frame_key = devtools_frame.empty() ? target_ : devtools_frame;
  std::weak_ptr<BrowserCore> weak = core_;
  TheChromium().Send("Page.navigate", p, session_,
                     [weak, frame_id, frame_key, url](const Json::Value& r, const std::string& e) {
    auto core = weak.lock();
    if (!core) return;
    if (!e.empty()) {
      core->NotifyLoadError(frame_id, -2, e, url);
      return;
    }
    // A navigation that failed at once says so here; with the device metrics overridden
    // Chromium may send no Network.loadingFailed for it.
    std::string error = r["errorText"].isString() ? r["errorText"].asString() : std::string();
    auto* d = dynamic_cast<ChromiumDriver*>(core->driver());
    if (!error.empty() && d) d->ReportLoadFailure(frame_key, frame_id, r["loaderId"].asString(), NetErrorCode(error), error, url);
  });
}

void ChromiumDriver::ReportLoadFailure(const std::string& devtools_frame, int64_t frame_id, const std::string& report_id,
                                       int code, const std::string& text, const std::string& url) {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!report_id.empty()) {
      if (failures_reported_.size() > 256) failures_reported_.clear();
      if (!failures_reported_.insert(report_id).second) return;
    }
    if (loading_.count(devtools_frame)) {
      held_failures_[devtools_frame] = HeldFailure{frame_id, code, text, url};
      return;
    }
  }
  core->NotifyLoadError(frame_id, code, text, url);
}

void ChromiumDriver::LoadHtml(int64_t frame_id, const std::string& html, const std::string&) {
  std::string devtools_frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : frames_)
      if (f.second.id == frame_id) devtools_frame = f.first;
  }
  Json::Value p(Json::objectValue);
  p["frameId"] = devtools_frame;
  p["html"] = html;
  TheChromium().Send("Page.setDocumentContent", p, session_);
}

void ChromiumDriver::Reload(bool ignore_cache) {
  Json::Value p(Json::objectValue);
  p["ignoreCache"] = ignore_cache;
  TheChromium().Send("Page.reload", p, session_);
}

void ChromiumDriver::ExecuteJavaScript(int64_t frame_id, const std::string& code) {
  FrameInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : frames_)
      if (f.second.id == frame_id) info = f.second;
  }
  if (!info.context) return;
  Json::Value p(Json::objectValue);
  p["expression"] = code;
  p["contextId"] = info.context;
  TheChromium().Send("Runtime.evaluate", p, info.session);
}

void ChromiumDriver::SetZoomFactor(double factor) {
  zoom_ = factor;
  ApplyMetrics();
}

void ChromiumDriver::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  ApplyMetrics();
}

void ChromiumDriver::Mouse(const char* type, int x, int y, int button, int click_count, uint32_t modifiers) {
  Json::Value p(Json::objectValue);
  p["type"] = type;
  p["x"] = x / (zoom_ > 0 ? zoom_ : 1);
  p["y"] = y / (zoom_ > 0 ? zoom_ : 1);
  static const char* kButtons[] = {"left", "middle", "right"};
  p["button"] = button >= 0 && button < 3 ? kButtons[button] : "none";
  p["clickCount"] = click_count;
  p["modifiers"] = static_cast<int>(((modifiers & EVENTFLAG_ALT_DOWN) ? 1 : 0) |
                                    ((modifiers & EVENTFLAG_CONTROL_DOWN) ? 2 : 0) |
                                    ((modifiers & EVENTFLAG_SHIFT_DOWN) ? 8 : 0));
  TheChromium().Send("Input.dispatchMouseEvent", p, session_);
}

void ChromiumDriver::Wheel(int x, int y, int dx, int dy) {
  Json::Value p(Json::objectValue);
  p["type"] = "mouseWheel";
  p["x"] = x / (zoom_ > 0 ? zoom_ : 1);
  p["y"] = y / (zoom_ > 0 ? zoom_ : 1);
  p["deltaX"] = -dx;
  p["deltaY"] = -dy;
  TheChromium().Send("Input.dispatchMouseEvent", p, session_);
}

namespace {

// The DOM "code" and "key" of a virtual key on a US keyboard, with and without Shift;
// false for keys the page cannot name.
bool DomKey(int vk, bool shift, std::string* code, std::string* key) {
  if (vk >= 'A' && vk <= 'Z') {
    *code = std::string("Key") + static_cast<char>(vk);
    *key = std::string(1, static_cast<char>(shift ? vk : vk - 'A' + 'a'));
    return true;
  }
  if (vk >= '0' && vk <= '9') {
    *code = std::string("Digit") + static_cast<char>(vk);
    *key = std::string(1, shift ? ")!@#$%^&*("[vk - '0'] : static_cast<char>(vk));
    return true;
  }
  if (vk >= 0x70 && vk <= 0x87) {
    *code = *key = "F" + std::to_string(vk - 0x70 + 1);
    return true;
  }
  if (vk >= 0x60 && vk <= 0x69) {
    *code = "Numpad" + std::to_string(vk - 0x60);
    *key = std::to_string(vk - 0x60);
    return true;
  }
  struct Entry {
    int vk;
    const char *code, *key, *shifted;
  };
  static const Entry kKeys[] = {
      {0x08, "Backspace", "Backspace", nullptr}, {0x09, "Tab", "Tab", nullptr},
      {0x0D, "Enter", "Enter", nullptr},         {0x10, "ShiftLeft", "Shift", nullptr},
      {0x11, "ControlLeft", "Control", nullptr}, {0x12, "AltLeft", "Alt", nullptr},
      {0x14, "CapsLock", "CapsLock", nullptr},   {0x1B, "Escape", "Escape", nullptr},
      {0x20, "Space", " ", nullptr},             {0x21, "PageUp", "PageUp", nullptr},
      {0x22, "PageDown", "PageDown", nullptr},   {0x23, "End", "End", nullptr},
      {0x24, "Home", "Home", nullptr},           {0x25, "ArrowLeft", "ArrowLeft", nullptr},
      {0x26, "ArrowUp", "ArrowUp", nullptr},     {0x27, "ArrowRight", "ArrowRight", nullptr},
      {0x28, "ArrowDown", "ArrowDown", nullptr}, {0x2D, "Insert", "Insert", nullptr},
      {0x2E, "Delete", "Delete", nullptr},       {0x5B, "MetaLeft", "Meta", nullptr},
      {0x6A, "NumpadMultiply", "*", nullptr},    {0x6B, "NumpadAdd", "+", nullptr},
      {0x6D, "NumpadSubtract", "-", nullptr},    {0x6E, "NumpadDecimal", ".", nullptr},
      {0x6F, "NumpadDivide", "/", nullptr},      {0xBA, "Semicolon", ";", ":"},
      {0xBB, "Equal", "=", "+"},                 {0xBC, "Comma", ",", "<"},
      {0xBD, "Minus", "-", "_"},                 {0xBE, "Period", ".", ">"},
      {0xBF, "Slash", "/", "?"},                 {0xC0, "Backquote", "`", "~"},
      {0xDB, "BracketLeft", "[", "{"},           {0xDC, "Backslash", "\\", "|"},
      {0xDD, "BracketRight", "]", "}"},          {0xDE, "Quote", "'", "\""},
  };
  for (const Entry& k : kKeys) {
    if (k.vk != vk) continue;
    *code = k.code;
    *key = shift && k.shifted ? k.shifted : k.key;
    return true;
  }
  return false;
}

std::string Utf8(char16_t c) {
  std::string t;
  if (c < 0x80) {
    t += static_cast<char>(c);
  } else if (c < 0x800) {
    t += static_cast<char>(0xC0 | (c >> 6));
    t += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    t += static_cast<char>(0xE0 | (c >> 12));
    t += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    t += static_cast<char>(0x80 | (c & 0x3F));
  }
  return t;
}

}  // namespace

void ChromiumDriver::Key(const CefKeyEvent& e) {
  Json::Value p(Json::objectValue);
  const bool shift = (e.modifiers & EVENTFLAG_SHIFT_DOWN) != 0;
  p["modifiers"] = static_cast<int>(((e.modifiers & EVENTFLAG_ALT_DOWN) ? 1 : 0) |
                                    ((e.modifiers & EVENTFLAG_CONTROL_DOWN) ? 2 : 0) | (shift ? 8 : 0));
  std::string code, key;
  switch (e.type) {
    case KEYEVENT_RAWKEYDOWN:
    case KEYEVENT_KEYDOWN:
    case KEYEVENT_KEYUP:
      p["type"] = e.type == KEYEVENT_KEYUP ? "keyUp" : "rawKeyDown";
      if (DomKey(e.windows_key_code, shift, &code, &key)) {
        p["code"] = code;
        p["key"] = key;
      }
      if (e.windows_key_code >= 0x60 && e.windows_key_code <= 0x6F) p["location"] = 3;
      if (e.type != KEYEVENT_KEYUP) {
        pressed_code_ = code;
        pressed_location_ = p.isMember("location") ? 3 : 0;
      }
      // Shortcuts Chromium leaves to the desktop's key bindings (copy and paste it does itself).
      if (e.type != KEYEVENT_KEYUP && (e.modifiers & EVENTFLAG_CONTROL_DOWN) && !(e.modifiers & EVENTFLAG_ALT_DOWN)) {
        const char* command = e.windows_key_code == 'A' && !shift   ? "selectAll"
                              : e.windows_key_code == 'Z' && !shift ? "undo"
                              : (e.windows_key_code == 'Z' && shift) || (e.windows_key_code == 'Y' && !shift)
                                  ? "redo"
                                  : nullptr;
        if (command) p["commands"].append(command);
      }
      break;
    case KEYEVENT_CHAR:
      p["type"] = "char";
      if (e.character) {
        std::string t = Utf8(e.character);
        p["text"] = t;
        p["unmodifiedText"] = e.unmodified_character ? Utf8(e.unmodified_character) : t;
        p["key"] = e.character == u'\r' ? std::string("Enter") : t;
      }
      if (!pressed_code_.empty()) p["code"] = pressed_code_;
      if (pressed_location_) p["location"] = pressed_location_;
      break;
  }
  p["windowsVirtualKeyCode"] = e.windows_key_code;
  p["nativeVirtualKeyCode"] = e.native_key_code;
  // A copy or cut is done before the clipboard is read after it: Chromium answers a key
  // once the page has handled it.
  const bool ctrl = (e.modifiers & EVENTFLAG_CONTROL_DOWN) != 0;
  const bool copies = e.type != KEYEVENT_KEYUP && e.type != KEYEVENT_CHAR &&
                      ((ctrl && (e.windows_key_code == 'C' || e.windows_key_code == 'X' || e.windows_key_code == 0x2D)) ||
                       (shift && !ctrl && e.windows_key_code == 0x2E));
  if (copies) {
    TheChromium().Call("Input.dispatchKeyEvent", p, session_, nullptr, 5000);
  } else {
    TheChromium().Send("Input.dispatchKeyEvent", p, session_);
  }
}

bool ChromiumDriver::ClipboardCall(const std::string& expression, Json::Value* value) {
  constexpr int kWaitMs = 5000;
  Chromium& c = TheChromium();
  if (!c.running() || target_.empty()) return false;
  Json::Value p(Json::objectValue), r;
  p["frameId"] = target_;
  p["worldName"] = "tovel-clipboard";
  if (!c.Call("Page.createIsolatedWorld", p, session_, &r, kWaitMs) || !r.isObject() ||
      !r["executionContextId"].isInt())
    return false;
  const int context = r["executionContextId"].asInt();
  auto evaluate = [&](const std::string& code, Json::Value* out) {
    Json::Value q(Json::objectValue), a;
    q["expression"] = code;
    q["contextId"] = context;
    q["returnByValue"] = true;
    q["awaitPromise"] = true;
    q["userGesture"] = true;
    if (!c.Call("Runtime.evaluate", q, session_, &a, kWaitMs) || !a.isObject()) return false;
    const Json::Value& details = a["exceptionDetails"];
    if (!details.isNull()) {
      const Json::Value* ex = Member(details, "exception");
      const Json::Value* text = ex ? Member(*ex, "description") : nullptr;
      LOG(WARNING) << "the page's clipboard refused: " << (text && text->isString() ? text->asString() : "?");
      return false;
    }
    const Json::Value& result = a["result"];
    if (out) *out = result.isObject() ? result["value"] : Json::Value();
    return true;
  };
  // Browsers give the clipboard to secure pages only (https, loopback, local files).
  Json::Value origin;
  if (!evaluate("isSecureContext && navigator.clipboard ? location.origin : ''", &origin)) return false;
  if (!origin.isString() || origin.asString().empty() || origin.asString() == "null") {
    LOG(WARNING) << "the page is not a secure one: it has no clipboard";
    return false;
  }
  Json::Value grant(Json::objectValue);
  grant["origin"] = origin.asString();
  grant["permissions"].append("clipboardReadWrite");
  grant["permissions"].append("clipboardSanitizedWrite");
  if (!c.Call("Browser.grantPermissions", grant, "", nullptr, kWaitMs)) return false;
  bool ok = evaluate(expression, value);
  c.Call("Browser.resetPermissions", Json::Value(Json::objectValue), "", nullptr, kWaitMs);
  return ok;
}

bool ChromiumDriver::PutClipboard(const std::string& text) {
  return ClipboardCall("navigator.clipboard.writeText(" + WriteJson(Json::Value(text)) + ")", nullptr);
}

bool ChromiumDriver::TakeClipboard(std::string* text) {
  Json::Value v;
  if (!ClipboardCall("navigator.clipboard.readText()", &v)) return false;
  if (!v.isString()) return false;
  *text = v.asString();
  return true;
}

std::string ChromiumDriver::DevToolsUrl() {
  int port = TheChromium().devtools_port();
  if (port == 0 || target_.empty()) return std::string();
  std::string host = "127.0.0.1:" + std::to_string(port);
  return "http://" + host + "/devtools/inspector.html?ws=" + host + "/devtools/page/" + target_;
}

void ChromiumDriver::Close() {
  Forget();
  if (!target_.empty() && TheChromium().running()) {
    Json::Value p(Json::objectValue);
    p["targetId"] = target_;
    TheChromium().Send("Target.closeTarget", p, "");
  }
  if (auto core = core_.lock()) core->OnDriverClosed();
}

void ChromiumDriver::OnPipeClosed() {
  if (auto core = core_.lock()) core->NotifyRendererGone();
}

bool ChromiumDriver::Evaluate(const std::string& expression, std::string* value_json, int timeout_ms) {
  Json::Value p(Json::objectValue), r;
  p["expression"] = expression;
  p["returnByValue"] = true;
  if (!TheChromium().Call("Runtime.evaluate", p, session_, &r, timeout_ms) || r.isMember("exceptionDetails"))
    return false;
  if (value_json) *value_json = WriteJson(r["result"]["value"]);
  return true;
}

bool ChromiumDriver::OwnsFrame(const std::string& devtools_frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.count(devtools_frame) > 0;
}

void ChromiumDriver::OnDownloadBegin(const Json::Value& params) {
  static std::atomic<uint32_t> next_id{1};
  std::string guid = params["guid"].asString();
  if (guid.empty() || guid.find('/') != std::string::npos || guid == "." || guid == "..") {
    LOG(WARNING) << "a download without a usable id is left alone";
    return;
  }
  Download d;
  d.id = next_id++;
  d.url = params["url"].asString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloads_[guid] = d;
  }
  std::string name = params["suggestedFilename"].asString();
  std::weak_ptr<BrowserCore> weak = core_;
  Rt().ui->Post([weak, guid, d, name] {
    auto core = weak.lock();
    CefRefPtr<CefDownloadHandler> h = core && core->client() ? core->client()->GetDownloadHandler() : nullptr;
    auto choose = [weak, guid](const std::string& path) {
      auto c = weak.lock();
      if (auto* driver = c ? dynamic_cast<ChromiumDriver*>(c->driver()) : nullptr)
        driver->ChooseDownloadPath(guid, path);
    };
    // Without a download handler the file is dropped once it is complete.
    if (!h) {
      choose("");
      return;
    }
    h->OnBeforeDownload(core->browser(), new CefDownloadItem(d.id, d.url), name,
                        new DownloadContinue(choose, core->browser()));
  });
}

void ChromiumDriver::ChooseDownloadPath(const std::string& guid, const std::string& path) {
  Download d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = downloads_.find(guid);
    if (it == downloads_.end()) return;
    it->second.path = path;
    it->second.chosen = true;
    if (!it->second.complete && !path.empty()) return;
    d = it->second;
    if (d.complete) downloads_.erase(it);
  }
  if (d.complete) {
    FinishDownload(guid, d);
    return;
  }
  // Refused while it is still coming: Chromium stops the transfer (a cancelled download is
  // never resumed); its "canceled" progress then removes what it had written.
  Json::Value p(Json::objectValue);
  p["guid"] = guid;
  TheChromium().Send("Browser.cancelDownload", p, "");
}

void ChromiumDriver::OnDownloadProgress(const Json::Value& params) {
  std::string guid = params["guid"].asString(), state = params["state"].asString();
  Download d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = downloads_.find(guid);
    if (it == downloads_.end()) return;
    it->second.received = params["receivedBytes"].isNumeric() ? params["receivedBytes"].asInt64() : 0;
    if (state == "inProgress") return;
    if (state == "completed") {
      it->second.complete = true;
      if (!it->second.chosen) return;  // moved once the client has chosen its path
    }
    d = it->second;
    downloads_.erase(it);
  }
  FinishDownload(guid, d);
}

namespace {

// Copies `from` into a new file `to`; false (and nothing left) when `to` exists or on error.
bool CopyToNew(const std::string& from, const std::string& to, bool* exists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    *exists = errno == EEXIST;
    close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while (ok && (n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

// Moves a finished download to `path`, or to "name (1).ext", "name (2).ext", ... when a
// file of that name is there: a user's file is never replaced. The path it took, or "".
std::string PlaceWithoutReplacing(const std::string& from, const std::string& path) {
  for (int n = 0; n < 1000; ++n) {
    std::string to = n ? NumberedName(path, n) : path;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EXDEV && errno != EINVAL) return "";
    // Another file system (or one without the no-replace rename): copied to a new file.
    bool exists = false;
    if (CopyToNew(from, to, &exists)) return to;
    if (!exists) return "";
  }
  return "";
}

}  // namespace

void ChromiumDriver::FinishDownload(const std::string& guid, const Download& download) {
  std::string from = TheChromium().download_dir() + "/" + guid;
  std::string placed;
  if (download.complete && !download.path.empty()) {
    placed = PlaceWithoutReplacing(from, download.path);
    if (placed.empty())
      LOG(ERROR) << "download of " << download.url << " could not be moved to " << download.path << ": "
                 << strerror(errno);
    else if (placed != download.path)
      LOG(INFO) << "download of " << download.url << " saved as " << placed << ": " << download.path << " exists";
  }
  const bool moved = !placed.empty();
  Download done = download;
  done.path = placed;
  unlink(from.c_str());
  std::weak_ptr<BrowserCore> weak = core_;
  Rt().ui->Post([weak, download = done, moved] {
    auto core = weak.lock();
    CefRefPtr<CefDownloadHandler> h = core && core->client() ? core->client()->GetDownloadHandler() : nullptr;
    if (!h) return;
    CefRefPtr<CefDownloadItem> item = new CefDownloadItem(download.id, download.url);
    item->complete_ = moved;
    item->canceled_ = !moved;
    item->path_ = download.path;
    item->received_ = download.received;
    h->OnDownloadUpdated(core->browser(), item, nullptr);
  });
}

void ChromiumDriver::Forget() {
  std::set<std::string> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (const std::string& s : sessions) TheChromium().RemoveSession(s);
  if (!target_.empty()) TheChromium().RemoveTarget(target_);
  // Events already queued for this driver run before it is destroyed: wait them out.
  if (TheChromium().events() && !TheChromium().events()->IsCurrent()) TheChromium().events()->Invoke([] {});
}

}  // namespace

bool StartChromium(const CefSettings& settings) { return TheChromium().Start(settings); }

}  // namespace cef_internal

namespace cef_chromium {

bool Evaluate(CefRefPtr<CefBrowser> browser, const std::string& expression, std::string* value_json, int timeout_ms) {
  auto* d = browser ? dynamic_cast<cef_internal::ChromiumDriver*>(browser->core()->driver()) : nullptr;
  return d && d->Evaluate(expression, value_json, timeout_ms);
}

}  // namespace cef_chromium

namespace cef_internal {

void StopChromium() { TheChromium().Stop(); }

std::unique_ptr<Driver> MakeChromiumDriver(const std::shared_ptr<BrowserCore>& core, const std::string&) {
  auto d = std::make_unique<ChromiumDriver>(core);
  if (!d->Open()) return nullptr;
  return d;
}

}  // namespace cef_internal
