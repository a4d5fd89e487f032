/*
 * Answers named requests from web pages by calling the host program's services, working on files,
 * starting downloads or launching a program. A request enters at TovelHandler::Handle, which finds
 * its handler by name in a table built once; the handler normally answers through the reply
 * object, while later news such as download progress goes to the page as events. The host services
 * are optional functions kept in one global that SetHostServices fills, so handlers test an entry
 * before calling it. A second handler, OnQuery, serves plain-text commands recognised by prefix,
 * against the same services.
 */
#include "tovel_binding.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host_services.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "network/CCDownloader.h"
#include "page_paths.h"
#include "request_table.h"
#include "platform/CCFileUtils.h"

extern char** environ;

namespace tovel_cef {

namespace {

// Size in bytes above which ReadWhole logs a notice; the file is still read in full.
constexpr long kLargeFile = 4194304;


std::mutex g_services_mutex;
HostServices g_services;

cocos2d::FileUtils* Files() { return cocos2d::FileUtils::getInstance(); }

// Download state: made on the first request, kept to the end of the process.
std::mutex g_download_mutex;
cocos2d::network::Downloader* g_downloader = nullptr;
// Source of download ids: the first request gets "0", the next "1". It advances for refused
// requests as well.
int g_download_counter = 0;

void SendDownloadEvent(const char* name, CefRefPtr<CefListValue> payload) {
  CefHandler::GetInstance()->SendEvent(name, payload);
}

// The id at index 0 is the one downloadFile returned, so a page can match the event to its
// request. Event payloads start at index 0, whereas a request's first page argument sits at index
// 1.
void download_success_callback(const cocos2d::network::DownloadTask& task) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetString(0, task.identifier);
  SendDownloadEvent("downloadFile.OnSucess", p);
}

// Sends the task id and three counts. SetInt holds 32 bits, so larger counts wrap modulo
// 4294967296: a count of 4294967301 arrives as 5, and 2147483648 arrives as -2147483648.
void download_progress_callback(const cocos2d::network::DownloadTask& task, int64_t received, int64_t total,
                                int64_t expected) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetString(0, task.identifier);
  // The page gets the low 32 bits of each count.
  p->SetInt(1, static_cast<int32_t>(static_cast<uint32_t>(received)));
  p->SetInt(2, static_cast<int32_t>(static_cast<uint32_t>(total)));
  p->SetInt(3, static_cast<int32_t>(static_cast<uint32_t>(expected)));
  SendDownloadEvent("downloadFile.OnProgress", p);
}

// Besides being the downloader's error hook, this is called directly by downloadFile for a refused
// storage path, so a page learns of both kinds of failure through one event.
void download_error_callback(const cocos2d::network::DownloadTask& task, int code, int internal,
                             const std::string& text) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetString(0, task.identifier);
  p->SetInt(1, code);
  p->SetInt(2, internal);
  p->SetString(3, text);
  SendDownloadEvent("downloadFile.onError", p);
}

// Reads a whole regular file; false when it cannot be opened.
bool ReadWhole(const std::string& page_path, std::string* data) {
  std::string path;
  // Only the resolved path goes on to stat and open; a path that does not resolve for reading ends
  // here.
  if (!ResolvePagePath(page_path, PathUse::kRead, &path)) return false;
  struct stat st;
  // Directories, devices and pipes are turned away before the open, since opening a pipe for
  // reading could block until a writer appears.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* f = fopen_utf8(path.c_str(), "rb");
  if (!f) return false;
  // The length comes from seeking to the end; ftell gives -1 on failure, which must be caught
  // before the cast to size_t turns it into a huge allocation.
  fseek(f, 0, SEEK_END);
  long length = ftell(f);
  if (length < 0) {
    fclose(f);
    return false;
  }
  if (length > kLargeFile && LOG_IS_ON(INFO)) LOG(INFO) << page_path << " too large " << length << ",may took long time";
  data->assign(static_cast<size_t>(length), '\0');
  fseek(f, 0, SEEK_SET);
  // An empty file reads nothing and still counts as success. After a short read data shrinks to
  // what arrived: with 60 of 100 bytes read, it holds 60 and the result is still true.
  size_t got = length ? fread(&(*data)[0], 1, static_cast<size_t>(length), f) : 0;
  data->resize(got);
  fclose(f);
  return true;
}

// Starts a program without a shell; true when it was started. The child is reaped
// by a detached thread.
bool Spawn(const std::vector<std::string>& argv, bool search_path) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn call
  // returns. argv needs at least one entry, because args[0] names the program.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The null pointer marks the end of the argument list for posix_spawn.
  args.push_back(nullptr);
  pid_t pid = 0;
  // The child gets standard input, output and error only (see the browser's start).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawnp looks a bare name such as xdg-open up in PATH, while posix_spawn takes the path
  // as given. Both return an error number directly, so rc is what gets logged.
  int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                       : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    LOG(WARNING) << "could not start " << argv[0] << ": " << rc;
    return false;
  }
  // Without waitpid the ended child would stay a zombie for as long as this process runs. pid is
  // copied into the thread because Spawn returns long before the child may end.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

// An installer the program itself downloaded: a regular file in <writable>setup/.
bool SetupFile(const std::string& page_path, std::string* out) {
  std::string path;
  if (!ResolvePagePath(page_path, PathUse::kRead, &path)) return false;
  char setup[PATH_MAX];
  std::string folder = Files()->getWritablePath() + "setup";
  // realpath fails when the folder does not exist, so without a setup folder nothing can be run.
  if (!realpath(folder.c_str(), setup)) return false;
  // The closing slash keeps sibling folders out: /w/setup2/a.run does not start with /w/setup/.
  std::string prefix = std::string(setup) + "/";
  struct stat st;
  // With the prefix /w/setup/, the path /w/setup/a.run passes, but /w/setup/x/a.run fails on its
  // further slash. lstat does not follow links, so a path that ends in a symbolic link is refused
  // as well.
  if (path.rfind(prefix, 0) != 0 || path.find('/', prefix.size()) != std::string::npos ||
      lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG(WARNING) << "refused to run " << page_path << ": not an installer of " << prefix;
    return false;
  }
  *out = path;
  return true;
}

// The table is built on the first call and is constant afterwards; C++ makes that one-time
// construction safe between threads. The keys are the exact strings pages send, odd spellings
// included, so changing one breaks the pages that use it.
const RequestTable& Requests() {
  static const RequestTable table = [] {
    RequestTable t;
    // s is the function Services itself, not its result, so each handler looks up the services
    // when it runs and not when the table is built.
    const HostServices& (*s)() = Services;
    // ---- room state and application ----
    t["RoomService.EnterRoom"] = [s](Args, Reply r) {
      if (Missing(bool(s().post_enter_room), "RoomService.EnterRoom", r)) return;
      // Success follows as soon as this call returns and says nothing about whether the room has
      // been entered.
      s().post_enter_room();
      r->Success(true);
    };
    t["RoomService.LeaveRoom"] = [s](Args, Reply r) {
      if (Missing(bool(s().post_leave_room), "RoomService.LeaveRoom", r)) return;
      s().post_leave_room();
      r->Success(true);
    };
    t["RoomService.isInRoom"] = [s](Args, Reply r) {
      if (Missing(bool(s().is_in_room), "RoomService.isInRoom", r)) return;
      r->Success(s().is_in_room());
    };
    // An empty key answers false without reaching the service.
    t["RoomService.SetConfigArgs"] = [s](Args a, Reply r) {
      if (Missing(bool(s().set_config_arg), "RoomService.SetConfigArgs", r)) return;
      std::string key = get_string_arg(a, 1);
      r->Success(!key.empty() && s().set_config_arg(key, get_string_arg(a, 2)));
    };
    // An unknown key answers with empty text and not with a failure. The clear drops whatever the
    // service may have written before it returned false.
    t["RoomService.GetConfigArgs"] = [s](Args a, Reply r) {
      if (Missing(bool(s().get_config_arg), "RoomService.GetConfigArgs", r)) return;
      std::string value;
      if (!s().get_config_arg(get_string_arg(a, 1), &value)) value.clear();
      r->Success(CefString(value));
    };
    t["RoomService.ClearConfigArgs"] = [s](Args, Reply r) {
      if (Missing(bool(s().clear_config_args), "RoomService.ClearConfigArgs", r)) return;
      r->Success(s().clear_config_args());
    };
    t["RoomService.UploadLog"] = [s](Args a, Reply r) {
      if (Missing(bool(s().upload_log_archive), "RoomService.UploadLog", r)) return;
      // A size above 1 means the page passed at least one argument, since index 0 is not the
      // page's. The user id is therefore optional.
      if (a.GetSize() > 1 && s().set_config_arg) s().set_config_arg("userId", get_string_arg(a, 1));
      // The thread works on its own copy of the function, so it does not depend on the global
      // while it runs. The reply is sent from that thread, and the page's request does not hold up
      // the caller during the upload.
      std::function<int()> upload = s().upload_log_archive;
      std::thread([r, upload] { r->Success(upload()); }).detach();
    };
    // Builds the handler for a service that takes nothing and returns text. The member pointer
    // picks the field at call time, so a service set later is still found. name is kept as a bare
    // pointer and must outlive the table, as string literals do.
    auto text = [s](std::function<std::string()> HostServices::*member, const char* name) {
      return [s, member, name](Args, Reply r) {
        const auto& f = s().*member;
        if (Missing(bool(f), name, r)) return;
        r->Success(CefString(f()));
      };
    };
    t["App.VersionString"] = text(&HostServices::app_version, "App.VersionString");
    t["App.VersionNumber"] = [](Args, Reply r) { r->Success(kBuildNumberText); };
    t["App.ClientMode"] = text(&HostServices::client_mode, "App.ClientMode");
    t["App.Channel"] = text(&HostServices::channel, "App.Channel");
    t["App.Url"] = text(&HostServices::start_url, "App.Url");
    t["App.LangID"] = text(&HostServices::lang_id, "App.LangID");
    // The page can tell two failures apart: no service answers "not available", while a service
    // that returns false gives the message below.
    t["App.DeviceID"] = [s](Args, Reply r) {
      if (Missing(bool(s().device_id), "App.DeviceID", r)) return;
      std::string id;
      if (s().device_id(&id))
        r->Success(CefString(id));
      else
        r->Failure(-1, "unable to get DeviceID");
    };
    t["App.Quit"] = [s](Args, Reply) {
      if (s().request_quit)
        s().request_quit();
      else
        LOG(WARNING) << "no service behind App.Quit";
    };
    // The installer is started only if SetupFile accepts it, and by full path, without a PATH
    // search. The reply goes out before request_quit so that the page is answered before shutdown
    // begins. If nothing was started, the program keeps running.
    t["App.RunSetup"] = [s](Args a, Reply r) {
      std::string path;
      bool started = SetupFile(get_string_arg(a, 1), &path) && Spawn({path, "/silent", "/norestart"}, false);
      r->Success(started);
      if (started && s().request_quit) s().request_quit();
    };
    t["App.CountryName"] = text(&HostServices::country_name, "App.CountryName");
    // xdg-open passes an address to whichever desktop program handles its scheme, so anything but
    // http and https is stopped first. The address is a single argv entry, so spaces or & do not
    // split it. A true answer means xdg-open was started, not that a page opened.
    t["App.OpenUrl"] = [](Args a, Reply r) {
      std::string url = get_string_arg(a, 1);
      CefURLParts parts;
      bool web = CefParseURL(url, parts) && (parts.scheme.ToString() == "http" || parts.scheme.ToString() == "https");
      if (!web) LOG(WARNING) << "refused to open a URL that is not http(s): " << url;
      r->Success(web && Spawn({"xdg-open", url}, true));
    };
    t["SysInfo.GetCpuVendor"] = text(&HostServices::cpu_vendor, "SysInfo.GetCpuVendor");
    t["SysInfo.GetCpuCount"] = [s](Args, Reply r) {
      if (Missing(bool(s().cpu_count), "SysInfo.GetCpuCount", r)) return;
      r->Success(s().cpu_count());
    };
    t["SysInfo.GetProcessName"] = text(&HostServices::cpu_name, "SysInfo.GetProcessName");
    t["SysInfo.GetMemorySize"] = [s](Args, Reply r) {
      if (Missing(bool(s().memory_size), "SysInfo.GetMemorySize", r)) return;
      // A double keeps whole numbers exact up to 9007199254740992, far beyond a 32-bit int.
      r->Success(static_cast<double>(s().memory_size()));
    };
    t["Permisssion.isRestrcited"] = [](Args a, Reply r) {
      get_int_arg(a, 1);
      r->Success(false);
    };
    t["Permisssion.GoTo"] = [](Args a, Reply r) {
      get_int_arg(a, 1);
      r->Success(true);
    };
    t["Permisssion.openSetting"] = [](Args, Reply r) { r->Success(false); };
    // One-way: the page is not told whether a service took the message.
    t["dispatchmessageToLua"] = [s](Args a, Reply) {
      if (s().dispatch_to_lua) s().dispatch_to_lua(get_string_arg(a, 1), get_string_arg(a, 2));
    };
    // ---- files and downloads ----
    t["getWriteAblePath"] = [](Args, Reply r) { r->Success(CefString(Files()->getWritablePath())); };
    t["fullPathForFilename"] = [](Args a, Reply r) {
      r->Success(CefString(Files()->fullPathForFilename(get_string_arg(a, 1))));
    };
    t["getAppPath"] = [s](Args, Reply r) {
      if (Missing(bool(s().app_path), "getAppPath", r)) return;
      std::string p = s().app_path();
      // A path of 255 bytes is returned whole; one of 256 is answered with empty text and not cut
      // short.
      r->Success(CefString(p.size() > 255 ? std::string() : p));
    };
    // A path that does not resolve gives the same "[]" as an empty folder.
    t["FileController.listFiles"] = [](Args a, Reply r) {
      std::string path;
      std::vector<std::string> entries;
      if (ResolvePagePath(get_string_arg(a, 1), PathUse::kRead, &path)) entries = Files()->listFiles(path);
      r->Success(CefString(ListFilesText(entries)));
    };
    // The answer is true even if the path was refused or the removal failed. The two directory
    // requests below reply in the same way, so a page that needs the outcome has to ask for
    // existence afterwards.
    t["FileController.removeFile"] = [](Args a, Reply r) {
      std::string path;
      if (ResolvePagePath(get_string_arg(a, 1), PathUse::kRemove, &path)) Files()->removeFile(path);
      r->Success(true);
    };
    t["FileController.removeDirectory"] = [](Args a, Reply r) {
      std::string path;
      if (ResolvePagePath(get_string_arg(a, 1), PathUse::kRemove, &path)) Files()->removeDirectory(path);
      r->Success(true);
    };
    t["FileController.createDirectory"] = [](Args a, Reply r) {
      std::string path;
      if (ResolvePagePath(get_string_arg(a, 1), PathUse::kWrite, &path)) Files()->createDirectory(path);
      r->Success(true);
    };
    // The size travels as decimal text, with "-1" for a path that does not resolve.
    t["FileController.getFileSize"] = [](Args a, Reply r) {
      std::string path;
      long size = ResolvePagePath(get_string_arg(a, 1), PathUse::kRead, &path) ? Files()->getFileSize(path) : -1;
      r->Success(CefString(std::to_string(size)));
    };
    // The answer is the text "1" or "0". Both are truthy strings in JavaScript, so a page has to
    // compare the text.
    t["FileController.isDirectoryExist"] = [](Args a, Reply r) {
      std::string path;
      bool yes = ResolvePagePath(get_string_arg(a, 1), PathUse::kRead, &path) && Files()->isDirectoryExist(path);
      r->Success(yes ? "1" : "0");
    };
    // One handler is registered under two names, which keeps both requests identical.
    Request exists = [](Args a, Reply r) {
      std::string path;
      bool yes = ResolvePagePath(get_string_arg(a, 1), PathUse::kRead, &path) && Files()->isFileExist(path);
      r->Success(yes ? "1" : "0");
    };
    t["FileController.isFileExist"] = exists;
    t["isFileExist"] = exists;
    // The page gets an id in every case and follows the download through events that carry it. A
    // refused storage path creates no task but still ends in an error event, so the page needs no
    // separate path for refusals.
    t["downloadFile"] = [](Args a, Reply r) {
      std::string url = get_string_arg(a, 1);
      std::string storage;
      bool allowed = ResolvePagePath(get_string_arg(a, 2), PathUse::kWrite, &storage);
      std::string id;
      {
        std::lock_guard<std::mutex> lock(g_download_mutex);
        // The downloader is created under the lock, so concurrent first requests cannot make two.
        // Its callbacks are set before the first task exists, so no event can come up without a
        // receiver.
        if (!g_downloader) {
          g_downloader = new cocos2d::network::Downloader();
          g_downloader->onFileTaskSuccess = download_success_callback;
          g_downloader->onTaskProgress = download_progress_callback;
          g_downloader->onTaskError = download_error_callback;
        }
        id = std::to_string(g_download_counter);
        if (allowed) g_downloader->createDownloadFileTask(url, storage, id);
      }
      r->Success(CefString(id));
      {
        std::lock_guard<std::mutex> lock(g_download_mutex);
        ++g_download_counter;
      }
      // The refusal event comes after the reply, so the page already has the id. If the very first
      // request is refused, it is answered with "0" and then gets downloadFile.onError for "0"
      // with ERROR_FILE_OP_FAILED.
      if (!allowed) {
        cocos2d::network::DownloadTask task;
        task.identifier = id;
        download_error_callback(task, cocos2d::network::DownloadTask::ERROR_FILE_OP_FAILED, 0,
                                "storage path outside the writable folder");
      }
    };
    // Base64 carries every byte, zeros included, so this is the request for binary files;
    // getDataFromFile below suits text.
    t["CocosController.getBase64FromFile"] = [](Args a, Reply r) {
      std::string data;
      if (!ReadWhole(get_string_arg(a, 1), &data)) {
        r->Failure(-1, "unable to open file");
        return;
      }
      r->Success(CefBase64Encode(data.data(), data.size()));
    };
    t["CocosController.getDataFromFile"] = [](Args a, Reply r) {
      std::string data;
      if (!ReadWhole(get_string_arg(a, 1), &data)) {
        r->Failure(-1, "unable to open file");
        return;
      }
      r->Success(data.c_str());  // the text ends at the file's first zero byte
    };
    t["CocosController.writeFile"] = [](Args a, Reply r) {
      std::string path;
      // Mode "w" empties an existing file at once, so a write that fails later does not leave the
      // old content behind.
      FILE* f = ResolvePagePath(get_string_arg(a, 1), PathUse::kWrite, &path) ? fopen_utf8(path.c_str(), "w")
                                                                               : nullptr;
      if (!f) {
        r->Failure(-1, "unable to open file");
        return;
      }
      // Text mode of the design: every line feed is written as CR LF.
      std::string data = get_string_arg(a, 2);
      // For example, the 3 characters a, line feed, b become 4 bytes. The reserve is only a lower
      // bound, and out grows by one byte for each line feed.
      std::string out;
      out.reserve(data.size());
      for (char c : data) {
        if (c == '\n') out += '\r';
        out += c;
      }
      // The text is written as one item, so fwrite returns 1 only if all of it went through. Empty
      // text counts as not written: the page gets the failure although the file now exists and is
      // empty.
      bool written = !out.empty() && fwrite(out.data(), out.size(), 1, f) == 1;
      // fclose writes out what is still buffered, so a full disk may show up only here. It runs
      // whatever the write returned, which also releases the file.
      bool closed = fclose(f) == 0;
      if (written && closed)
        r->Success("ok");
      else
        r->Failure(-1, "uanble to write file");
    };
    AddSoundRequests(t);
    AddSpeechRequests(t);
    AddDeviceRequests(t);
    return t;
  }();
  return table;
}

}  // namespace

// True means the service is absent and the failure has already been sent, so the handler must
// return without replying again.
bool Missing(bool present, const char* request, Reply reply) {
  if (present) return false;
  LOG(WARNING) << "no service behind " << request;
  reply->Failure(-1, "not available");
  return true;
}

// Replaces the whole set and does not merge: an entry left empty in the new set makes its requests
// answer "not available", even if the old set had it.
void SetHostServices(HostServices services) {
  std::lock_guard<std::mutex> lock(g_services_mutex);
  g_services = std::move(services);
}

// Returns a reference to the global itself, so a later SetHostServices changes what a holder of
// the reference sees.
const HostServices& Services() { return g_services; }

const char kBuildNumberText[] = "3610 77d3aab";

std::string get_string_arg(const CefListValue& args, size_t index) { return args.GetString(index).ToString(); }

// Converts by the type the page sent, because JavaScript numbers may arrive as int or double and
// some pages may send text. Types not listed, such as null or a list, give 0.
int get_int_arg(const CefListValue& args, size_t index) {
  switch (args.GetType(index)) {
    case VTYPE_BOOL:
      return args.GetBool(index) ? 1 : 0;
    case VTYPE_INT:
      return args.GetInt(index);
    case VTYPE_DOUBLE: {
      double d = args.GetDouble(index);
      // NaN and both infinities give 0. They are handled before the clamps, so infinity does not
      // become the largest int.
      if (!std::isfinite(d)) return 0;
      // Casting a double outside the int range is undefined, so the limits come first: 3e9 gives
      // 2147483647. Inside the range the cast drops the fraction, so 2.9 gives 2 and -2.9 gives
      // -2.
      if (d >= 2147483647.0) return 2147483647;
      // The lowest int is written as a subtraction because 2147483648 itself does not fit in an
      // int.
      if (d <= -2147483648.0) return -2147483647 - 1;
      return static_cast<int>(d);
    }
    case VTYPE_STRING: {
      // atoi's reading, without its overflow: leading sign and digits, 0 when none.
      const std::string s = args.GetString(index).ToString();
      // Worked cases: " -42abc" gives -42, "+7" gives 7 and "abc" gives 0.
      size_t i = 0;
      while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
      bool neg = i < s.size() && s[i] == '-';
      if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
      long long v = 0;
      for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + (s[i] - '0');
        // Capping at every digit keeps v * 10 within long long, however long the text is. The cap
        // is the magnitude of the lowest int, so "-9999999999" gives -2147483648, while
        // "9999999999" is brought down to 2147483647 after the sign is applied.
        if (v > 2147483648LL) v = 2147483648LL;
      }
      v = neg ? -v : v;
      if (v > 2147483647LL) v = 2147483647LL;
      return static_cast<int>(v);
    }
    default:
      if (LOG_IS_ON(INFO)) LOG(INFO) << "type error " << static_cast<int>(args.GetType(index));
      return 0;
  }
}

bool get_bool_arg(const CefListValue& args, size_t index) { return args.GetBool(index); }

double get_double_arg(const CefListValue& args, size_t index) { return args.GetDouble(index); }

// The entries a.txt and it's give ['a.txt','it\'s'], and an empty list gives []. The single quotes
// make this a JavaScript-style literal and not JSON.
std::string ListFilesText(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    out += "'";
    for (char c : entries[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += "'";
  }
  return out + "]";
}

// Runs the handler on the calling thread. False means only that the name is unknown, and the
// failure has been sent by then; true means a handler ran, not that it succeeded. Handlers get the
// list itself and not the counted pointer, so one that answers later must copy what it needs
// first.
bool TovelHandler::Handle(const CefString& name, CefRefPtr<CefListValue> args, CefRefPtr<FuncCallback> callback) {
  const auto& table = Requests();
  auto it = table.find(name.ToString());
  if (it == table.end()) {
    LOG(INFO) << "unknown function " << name.ToString();
    callback->Failure(-1, "unknown function");
    return false;
  }
  it->second(*args, callback);
  return true;
}

void in_room_callback(int in_room) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  // Any nonzero value counts as being in the room.
  p->SetBool(0, in_room != 0);
  CefHandler::GetInstance()->SendEvent("RoomService.OnInRoom", p);
}

// A null key or value is sent as empty text.
void config_key_callback(const char* key, const char* value) {
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetString(0, key ? key : "");
  p->SetString(1, value ? value : "");
  CefHandler::GetInstance()->SendEvent("RoomService.OnKeyChanged", p);
}

}  // namespace tovel_cef

namespace binding_test {

// Returning true tells the message router that the query was taken, and each such branch has
// answered it; false leaves it to other handlers. Only the prefix is compared, so "EnterRoomNow"
// also enters. Set, clear, enter and leave answer "ok" even when no service is behind them.
bool Handler::OnQuery(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int64_t, const CefString& request, bool,
                      CefRefPtr<CefMessageRouterBrowserSide::Callback> callback) {
  // Binding the temporary string to a const reference keeps it alive to the end of the function,
  // which the lambda below relies on.
  const std::string& req = request.ToString();
  const tovel_cef::HostServices& s = tovel_cef::Services();
  auto starts = [&](const char* prefix) { return req.rfind(prefix, 0) == 0; };
  if (starts("BindingTest")) {
    if (req.size() < 12) {
      callback->Failure(1, "args error " + req);
      return true;
    }
    // The command has 11 letters and one separator, so the argument starts at 12.
    // "BindingTest:abc" answers "cba", and the bare command with its separator answers empty text.
    callback->Success(std::string(req.rbegin(), req.rend() - 12));
    return true;
  }
  if (starts("SetConfigArgs")) {
    if (req.size() < 14) {
      callback->Failure(1, "args error " + req);
      return true;
    }
    // 13 letters and one separator come before the argument. The first equals sign splits it, so
    // "SetConfigArgs:a=b=c" sets a to "b=c".
    std::string rest = req.substr(14);
    size_t eq = rest.find('=');
    if (eq == std::string::npos) {
      callback->Failure(1, "args error, must be key=value");
      return true;
    }
    std::string key = rest.substr(0, eq);
    // An empty key is not stored, yet the query still answers "ok".
    if (s.set_config_arg && !key.empty()) s.set_config_arg(key, rest.substr(eq + 1));
    callback->Success("ok");
    return true;
  }
  if (starts("GetConfigArgs")) {
    if (req.size() < 14) {
      callback->Failure(1, "args error " + req);
      return true;
    }
    std::string key = req.substr(14), value;
    // A missing service and an unknown key give the same failure, unlike
    // RoomService.GetConfigArgs, which answers an unknown key with empty text.
    if (s.get_config_arg && s.get_config_arg(key, &value))
      callback->Success(value);
    else
      callback->Failure(1, "no such config " + key);
    return true;
  }
  if (starts("ClearConfigArgs")) {
    if (s.clear_config_args) s.clear_config_args();
    callback->Success("ok");
    return true;
  }
  if (starts("EnterRoom")) {
    if (s.post_enter_room) s.post_enter_room();
    callback->Success("ok");
    return true;
  }
  if (starts("LeaveRoom")) {
    if (s.post_leave_room) s.post_leave_room();
    callback->Success("ok");
    return true;
  }
  if (starts("VersionString")) {
    callback->Success(s.app_version ? s.app_version() : std::string());
    return true;
  }
  if (starts("VersionNumber")) {
    callback->Success(tovel_cef::kBuildNumberText);
    return true;
  }
  return false;
}

}  // namespace binding_test
