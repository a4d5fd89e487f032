// The update run: ask the version service, make sure that version is installed completely
// (download, verify, unpack, check) and start the main program from it.
#ifndef LAUNCHER_UPDATE_WORKER_H_
#define LAUNCHER_UPDATE_WORKER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// Messages to the launcher window.
constexpr unsigned kMsgError = 0x400 + 100;     // wParam error code 1..5, lParam detail
constexpr unsigned kMsgProgress = 0x400 + 101;  // wParam download percentage
constexpr unsigned kMsgStarted = 0x400 + 102;   // the main program confirmed its start
constexpr unsigned kMsgShow = 0x400 + 103;      // show the window (asked from the worker thread)

enum UpdateError {
  kErrNoVersion = 1,
  kErrDownload = 2,
  kErrUnzip = 3,
  kErrFileCheck = 4,
  kErrStart = 5,
};

// Where the worker's reports go: the window posts them to itself.
class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  virtual void Post(unsigned msg, intptr_t wparam, intptr_t lparam) = 0;
};

// Client mode M, channel C and the base URLs B of the version service, set once.
struct ClientConfig {
  std::string mode = "student";
  std::string channel = "brimo";
  std::vector<std::string> base_urls;
};
ClientConfig& Client();
// Reads [App] clientMode and channel (defaults written back) and fills the base URLs.
void LoadClientConfig();

// The version request URL for base URL |base| at time |now|; the device id and installed
// version are added when not empty. Every value is URL-encoded.
std::string BuildVersionUrl(const std::string& base, int64_t now, const std::string& device_id,
                            const std::string& installed);

struct VersionReply {
  std::string version;
  std::string md5;
  std::vector<std::string> urls;  // "url" first, then the new entries of "urls"
};
// False when the text is no JSON; a root that is no object reads as no fields.
bool ParseVersionReply(const std::string& text, VersionReply* reply);

// The per-user luancher.ini and the section the channel stores its versions in.
std::string LauncherIniPath();
std::string VersionSection(const std::string& channel);

// Starts D/N in mode M with the launcher's config.ini and waits for its start event.
// Posts kMsgStarted on success, error 5 otherwise.
bool LaunchMainProgram(UpdateSink* sink, const std::string& dir, const std::string& program,
                       const std::string& mode);

// One update run, on the caller's thread. Returns 0.
int UpdateWorker(UpdateSink* sink, const std::string& program);

}  // namespace launcher

#endif  // LAUNCHER_UPDATE_WORKER_H_
