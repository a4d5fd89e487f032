/*
 * Carries out one update run and starts the main program. UpdateWorker asks the version service,
 * starts an installed version that passes its check, or else downloads, verifies, unpacks, checks
 * and records the new one before starting it. Progress and outcome leave only as messages posted
 * to the sink, so the run touches no window itself. LoadClientConfig must have filled the shared
 * client settings first, since the URLs, the INI section and the launch arguments all come from
 * them.
 */
#include "update_worker.h"

#include <json/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <cstdio>
#include <memory>

#include "client_mode.h"
#include "http_client.h"
#include "install_check.h"
#include "launcher_util.h"
#include "sys_info.h"
#include "win32/named_event.h"
#include "zip_archive.h"

extern char** environ;

namespace launcher {

namespace {

// 50 MiB, that is 50 * 1024 * 1024.
constexpr int64_t kLowDiskBytes = 52428800;

// JSON text of a scalar; other values read as empty text.
std::string ScalarText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  // A version sent as the bare number 12 reads as "12", the same as the quoted form; null, arrays
  // and objects give empty text. Empty indentation keeps the output on one line.
  if (v.isBool() || v.isIntegral() || v.isDouble()) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
  }
  return std::string();
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool Is32Hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text)
    if (!isxdigit(c)) return false;
  return true;
}

// A settings value that names a URL path segment, an INI section or key and an event: printable,
// without the characters those would read as structure.
bool IsUsableSetting(const std::string& value) {
  // An empty text passes, so a caller that needs a value has to test for that itself, as
  // LoadClientConfig does for the mode.
  if (value.size() > 64) return false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == '=' || c == '/' || c == '\\' || c == ';') return false;
  return true;
}

// The window's progress responder: percentages reach the window as posted messages.
class MyProgress : public DownloadProgressResponder {
 public:
  explicit MyProgress(UpdateSink* sink) : sink_(sink) {}
  // Values outside 0..100 are dropped.
  void OnProgress(int percent) override {
    // The cast turns -1 into 4294967295, so one comparison drops values on both sides of the
    // range.
    if (static_cast<unsigned>(percent) <= 100) sink_->Post(kMsgProgress, percent, 0);
  }

 private:
  UpdateSink* sink_;
};

void PostError(UpdateSink* sink, int code, intptr_t detail = 0) { sink->Post(kMsgError, code, detail); }

}  // namespace

ClientConfig& Client() {
  static ClientConfig config;
  return config;
}

void LoadClientConfig() {
  ClientConfig& c = Client();
  c.mode = GetAppString("clientMode", "student");
  c.channel = GetAppString("channel", "brimo");
  if (!IsUsableSetting(c.mode) || c.mode.empty()) {
    LauncherLog("config.ini clientMode \"%s\" is unusable, take student", c.mode.c_str());
    c.mode = "student";
  }
  if (!IsUsableSetting(c.channel)) {
    LauncherLog("config.ini channel \"%s\" is unusable, take brimo", c.channel.c_str());
    c.channel = "brimo";
  }
  // The order matters: UpdateWorker begins with the primary URL and moves to the fallback on the
  // next attempt.
  c.base_urls = {Env().primary_url};
  c.base_urls.push_back(EqualsIgnoreCase(c.mode, "teacher") ? Env().teacher_fallback_url
                                                             : Env().student_fallback_url);
  LauncherLog("load CliMode %s, channel %s, %d urls", c.mode.c_str(), c.channel.c_str(),
              static_cast<int>(c.base_urls.size()));
}

std::string BuildVersionUrl(const std::string& base, int64_t now, const std::string& device_id,
                            const std::string& installed) {
  const ClientConfig& c = Client();
  // The time is narrowed to a signed 32-bit number: 2147483647 is sent as it is, and one second
  // later the text is -2147483648.
  std::string url = base + "/public/versions/shell/" + UrlEncode(c.mode) + "?platform=linux&channel=" +
                    UrlEncode(c.channel) + "&tm=" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(now)));
  if (!device_id.empty()) url += "&id=" + UrlEncode(device_id);
  if (!installed.empty()) url += "&version=" + UrlEncode(installed);
  return url;
}

bool ParseVersionReply(const std::string& text, VersionReply* reply) {
  Json::Value root;
  // False means only that the text did not parse, and the caller's reply is then left untouched.
  // JSON of another shape returns true with an empty reply, which ends the retries and is reported
  // as a missing version.
  if (!ParseBoundedJson(text, &root)) return false;
  *reply = VersionReply();
  // jsoncpp does not allow member access by name on arrays or scalars, so this must come before
  // the lookups below.
  if (!root.isObject()) return true;
  reply->version = ScalarText(root["version"]);
  reply->md5 = ScalarText(root["md5"]);
  // Keeps the first occurrence of each URL and the order given, which is the order of the download
  // attempts. The single "url" therefore comes before the entries of "urls".
  auto add = [reply](const Json::Value& v) {
    if (!v.isString()) return;
    std::string url = v.asString();
    for (const std::string& have : reply->urls)
      if (have == url) return;
    reply->urls.push_back(url);
  };
  add(root["url"]);
  const Json::Value& urls = root["urls"];
  if (urls.isArray())
    for (const Json::Value& u : urls) add(u);
  return true;
}

std::string LauncherIniPath() {
  std::string root = LocalDataRoot();
  return root.empty() ? std::string() : root + "/luancher.ini";
}

std::string VersionSection(const std::string& channel) {
  // Each channel keeps its installed versions in a section of its own; the default channel and an
  // empty one share "Version".
  return channel == "brimo" || channel.empty() ? "Version" : channel;
}

bool LaunchMainProgram(UpdateSink* sink, const std::string& dir, const std::string& program,
                       const std::string& mode) {
  if (GetAppInt("PreviewMode", 0) != 0) {
    PostError(sink, kErrStart);
    return false;
  }
  std::string exe = dir + "/" + program;
  // The event is created before the program is spawned, so that a program that signals at once
  // still finds it.
  std::string event_name = LaunchEventName(mode);
  std::unique_ptr<win32::NamedEvent> event =
      event_name.empty() ? nullptr : win32::NamedEvent::Create(event_name, false, false);
  std::vector<std::string> args = {exe, "--CliMode=" + mode};
  std::string config = AppConfigPath();
  if (PathExists(config)) args.push_back("--config=" + config);
  std::string shown;
  for (size_t i = 1; i < args.size(); ++i) shown += (i > 1 ? " " : "") + args[i];
  LauncherLog("done with exe %s %s", exe.c_str(), shown.c_str());

  // These pointers lead into the strings of args, so args must not change until the spawn is done.
  // The null entry ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of the launcher's own
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A successful spawn is not enough: the program must also signal the event in time. This blocks
  // the calling thread for up to start_wait_ms, 30000 by default.
  bool ok = rc == 0 && event && event->Wait(Env().start_wait_ms) == win32::NamedEvent::kSignaled;
  event.reset();
  if (!ok) {
    LauncherLog("run process %s with args %s error", exe.c_str(), shown.c_str());
    PostError(sink, kErrStart);
    return false;
  }
  sink->Post(kMsgStarted, 0, 0);
  return true;
}

// Returns 0 on every path; success and failure are told apart only by the posted messages.
int UpdateWorker(UpdateSink* sink, const std::string& program) {
  const ClientConfig& client = Client();
  std::string device_id;
  GetDeviceId(device_id);
  CIni state;
  state.SetPath(LauncherIniPath());
  std::string section = VersionSection(client.channel);
  std::string installed;
  state.GetString(section, client.mode, installed);

  VersionReply reply;
  bool parsed = false;
  size_t k = 0;
  HttpRequest request;
  // Three rounds over the base URLs, switching after each attempt: two URLs are asked in the order
  // 0, 1, 0, 1, 0, 1 until an answer parses.
  for (int left = static_cast<int>(3 * client.base_urls.size()); left > 0 && !parsed; --left) {
    std::string url = BuildVersionUrl(client.base_urls[k], NowSeconds(), device_id, installed);
    LauncherLog("%d get version with url %s", left, url.c_str());
    if (!request.Request("GET", url, {})) {
      LauncherLog("getVersion error %d, %ld", request.result(), request.status());
    } else {
      LauncherLog("HttpResponse %.900s", request.body().c_str());
      if (ParseVersionReply(request.body(), &reply))
        parsed = true;
      else
        LauncherLog("parse error %.900s", request.body().c_str());
    }
    k = (k + 1) % client.base_urls.size();
  }
  // Reached both when every attempt failed and when a parsed answer named no version.
  if (reply.version.empty()) {
    LauncherLog("** getVersion error");
    PostError(sink, kErrNoVersion);
    return 0;
  }
  // The version becomes a folder name and an archive name below, so it is checked before any path
  // is built from it.
  if (!IsValidVersion(reply.version)) {
    LauncherLog("** version \"%.80s\" cannot name a folder", reply.version.c_str());
    PostError(sink, kErrNoVersion);
    return 0;
  }
  std::string dir = GetVersionDir(program, reply.version);
  std::string root = InstallRoot(program);
  if (dir.empty()) {
    LauncherLog("** no version folder for %s", program.c_str());
    PostError(sink, kErrNoVersion);
    return 0;
  }
  // An intact installation starts here without a download, and kMsgShow is never posted on this
  // path.
  if (CheckInstallation(dir, program, nullptr) == kCheckOk) {
    state.SetString(section, client.mode, reply.version);
    LaunchMainProgram(sink, dir, program, client.mode);
    return 0;
  }

  sink->Post(kMsgShow, 0, 0);
  // Only http and https are fetched; over plain http the archive must carry a digest.
  std::vector<std::string> urls;
  // A malformed digest rules out plain http only. With https the download goes ahead, but the
  // comparison below can never match, so the archive is refused.
  bool have_md5 = Is32Hex(reply.md5);
  for (const std::string& u : reply.urls) {
    if (StartsWithNoCase(u, "https://")) {
      if (reply.md5.empty()) LauncherLog("warning: archive from %s is not verified (no md5)", u.c_str());
      urls.push_back(u);
    } else if (StartsWithNoCase(u, "http://") && have_md5) {
      urls.push_back(u);
    } else {
      LauncherLog("skip download url %.200s: %s", u.c_str(),
                  StartsWithNoCase(u, "http://") ? "plain http without md5" : "not http or https");
    }
  }
  if (urls.empty()) {
    LauncherLog("** no urls");
    PostError(sink, kErrNoVersion);
    return 0;
  }
  int64_t free_bytes = Env().free_bytes ? Env().free_bytes(dir) : -1;
  // An unknown amount is -1, which is below the limit, so the cache is cleared in that case too.
  if (free_bytes < kLowDiskBytes) {
    LauncherLog("clear for low disk");
    ClearCache(program);
  }
  std::string temp_dir = GetVersionDir(program, "Temp");
  CreateFolderTree(temp_dir);
  std::string archive = temp_dir + "/" + reply.version + ".zip";
  // Whatever failed the check above is removed, since the later rename cannot replace a folder
  // that still has content. The root passed along is the program's own tree.
  DeleteFolderTree(dir, root);
  unlink(archive.c_str());
  LauncherLog("download %s with %d urls", archive.c_str(), static_cast<int>(urls.size()));

  MyProgress progress(sink);
  HttpDownloader downloader(&progress);
  bool accepted = false;
  size_t j = 0;
  for (int left = static_cast<int>(3 * urls.size()); left > 0 && !accepted; --left) {
    const std::string& url = urls[j];
    LauncherLog("[%d] download with url %s", left, url.c_str());
    if (!downloader.Download(url, archive)) {
      LauncherLog("download file error %d,%s", downloader.result(), url.c_str());
    } else if (reply.md5.empty()) {
      accepted = true;
    } else {
      std::string digest;
      // The result needs no test: on failure the digest stays empty and cannot equal the md5,
      // which is not empty in this branch.
      FileMd5(archive, &digest);
      if (EqualsIgnoreCase(digest, reply.md5))
        accepted = true;
      else
        LauncherLog("** bad md5 on url %s %s!=%s", url.c_str(), reply.md5.c_str(), digest.c_str());
    }
    j = (j + 1) % urls.size();
  }
  if (!accepted) {
    LauncherLog("** download error");
    PostError(sink, kErrDownload);
    return 0;
  }

  // Unpacked beside D and renamed to D only once complete.
  std::string unpack_dir = GetVersionDir(program, reply.version + ".unpacking");
  LauncherLog("begin unzip %s -> %s", archive.c_str(), dir.c_str());
  std::string why;
  // Remains of an interrupted run are deleted first. The suffix adds 10 bytes, so a version path
  // longer than 249 bytes gives an empty unpack_dir and ends as an unzip error.
  bool unpacked = !unpack_dir.empty() && DeleteFolderTree(unpack_dir, root, false) &&
                  ZipArchive::UnpackAll(archive, unpack_dir, &why) > 0;
  // The check below then tells a missing program apart from one that cannot run.
  if (unpacked && !program.empty()) MakeProgramExecutable(unpack_dir, program);
  // Both folders lie in the same bin folder, so the rename makes the version appear under its
  // final name in one step, never half filled.
  if (unpacked && rename(unpack_dir.c_str(), dir.c_str()) != 0) {
    why = "cannot move the unpacked folder into place";
    DeleteFolderTree(unpack_dir, root, false);
    unpacked = false;
  }
  if (!unpacked) {
    LauncherLog("** unzip error %s", why.c_str());
    PostError(sink, kErrUnzip);
    return 0;
  }
  int check = CheckInstallation(dir, program, nullptr);
  if (check != kCheckOk) {
    LauncherLog("** filecheck error %s", dir.c_str());
    PostError(sink, kErrFileCheck, check);
    return 0;
  }
  // Recorded only after the check has passed; the next run sends this version to the service as
  // the installed one.
  state.SetString(section, client.mode, reply.version);
  LaunchMainProgram(sink, dir, program, client.mode);
  return 0;
}

}  // namespace launcher
