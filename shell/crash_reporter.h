// Sends the crash dumps of earlier runs to the crash-report service's minidump endpoint, in
// the background while the program starts. Destroying the reporter waits for its uploads.
#ifndef SHELL_CRASH_REPORTER_H_
#define SHELL_CRASH_REPORTER_H_

#include <json/json.h>

#include <future>
#include <list>
#include <mutex>
#include <string>

class CrashReporter {
 public:
  // A DSN of the form "http[s]://<public key>:<secret key>@<host>/<project id>" enables the
  // reporter; an empty one or any other form leaves it off.
  CrashReporter(const std::string& dsn, double sample_rate);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  bool enabled() const { return enabled_; }
  const std::string& minidump_url() const { return minidump_url_; }
  // CA bundle for https (empty: the system's); verification always stays on.
  void set_ca_file(const std::string& path) { ca_file_ = path; }

  // Hands every dump of `folder` written since the last check (and every dump whose upload
  // failed last time) to SendMinidump; the number handed over.
  int UploadNewDumps(const std::string& folder);
  // Sampled, asynchronous.
  void SendMinidump(const std::string& path);

  struct Response {
    long status = 0;  // 0: no answer
    std::string body;
  };
  Response PostMultipart(const std::string& url, const std::string& path, const std::string& part,
                         const Json::Value& json) const;

 private:
  void Upload(const std::string& path);
  void RememberFailed(const std::string& path);

  int sample_percent_;
  bool enabled_ = false;
  std::string public_key_, secret_key_, minidump_url_, ca_file_;
  std::mutex mutex_;       // pending_
  std::list<std::future<void>> pending_;
  std::mutex file_mutex_;  // the list of failed uploads (written by the upload tasks)
};

// A uniformly drawn integer from 0 to n inclusive.
int RandomBelow(int n);

#endif  // SHELL_CRASH_REPORTER_H_
