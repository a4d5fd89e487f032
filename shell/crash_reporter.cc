/*
 * Sends the crash dumps found in a folder to a crash-report server. The constructor splits the DSN
 * into an upload address; UploadNewDumps then scans the folder on the caller's thread and passes
 * dumps that are new or failed before to SendMinidump, which starts a background upload for those
 * the sample rate lets through. A failed upload writes its name to a retry file that a later scan
 * reads. One mutex guards the list of running uploads and another the retry file, and the
 * destructor waits for the uploads because they use the object.
 */
#include "crash_reporter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <sstream>

#include "module_path.h"
#include "multipart_post.h"
#include "webrtc/base/logging.h"

namespace {

// Holds the time of the last scan, in seconds as decimal text.
const char kStampFile[] = "last";
const char kRetryFile[] = "retry";      // dumps whose upload failed: offered again
const size_t kMaxPending = 10;
const off_t kMaxDumpBytes = 64 << 20;   // a dump larger than this is not ours

// An empty folder stays empty; adding a slash would turn it into the root folder.
std::string WithSlash(const std::string& folder) {
  return !folder.empty() && folder.back() != '/' ? folder + "/" : folder;
}

bool EndsWithDmp(const std::string& name) {
  // A file named just ".dmp" does not count, while "A.DMP" does.
  if (name.size() <= 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == ".dmp";
}

// The stamp and the list of failed uploads: small text files of the dump folder.
const size_t kMaxListBytes = 64 * 1024;

// A missing, oversized or unreadable file reads as empty, so callers treat it like one that was
// never written.
std::string ReadSmallFile(const std::string& path) {
  std::string text, why;
  if (ReadRegularFile(path, kMaxListBytes, &text, &why) != FileReadResult::kRead) text.clear();
  return text;
}

}  // namespace

// The upper end is included: 99 gives 0 to 99, a hundred values. A negative n gives 0, as the
// distribution needs its lower bound not above its upper one.
int RandomBelow(int n) {
  std::random_device device;
  std::mt19937 gen(device());
  std::uniform_int_distribution<int> dist(0, n < 0 ? 0 : n);
  return dist(gen);
}

// The rate becomes whole percent with the rest cut off: 0.25 gives 25 and 0.125 gives 12. A DSN
// that does not fit returns before enabled_ is set.
CrashReporter::CrashReporter(const std::string& dsn, double sample_rate)
    : sample_percent_(static_cast<int>(sample_rate * 100)) {
  // "(http[s]?)://([^:]+):([^@]+)@([^/]+)/([0-9]+)", the whole text: each part ends at the
  // first character it may not hold.
  size_t sep = dsn.find("://");
  if (sep == std::string::npos) return;
  const std::string scheme = dsn.substr(0, sep);
  if (scheme != "http" && scheme != "https") return;
  size_t key_end = dsn.find(':', sep + 3);
  // A missing separator is passed on as npos instead of searching from npos + 1, which wraps to 0
  // and would start again at the front.
  size_t secret_end = key_end == std::string::npos ? key_end : dsn.find('@', key_end + 1);
  size_t host_end = secret_end == std::string::npos ? secret_end : dsn.find('/', secret_end + 1);
  if (host_end == std::string::npos || key_end == sep + 3 || secret_end == key_end + 1 || host_end == secret_end + 1)
    return;
  const std::string project = dsn.substr(host_end + 1);
  if (project.empty() || project.find_first_not_of("0123456789") != std::string::npos) return;
  public_key_ = dsn.substr(sep + 3, key_end - sep - 3);
  secret_key_ = dsn.substr(key_end + 1, secret_end - key_end - 1);
  const std::string host = dsn.substr(secret_end + 1, host_end - secret_end - 1);
  // Only the public key goes into the address. Project 42 with key "k" ends in
  // "/api/42/minidump/?sentry_key=k".
  minidump_url_ = scheme + "://" + host + "/api/" + project + "/minidump/?sentry_key=" + public_key_;
  enabled_ = true;
}

CrashReporter::~CrashReporter() {
  std::list<std::future<void>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is taken out under the lock and waited for without it.
    pending.swap(pending_);
  }
  for (auto& f : pending) f.wait();
}

int CrashReporter::UploadNewDumps(const std::string& folder_in) {
  const std::string folder = WithSlash(folder_in);
  // Taken before the scan and stored as the next stamp, so a dump written while the scan runs is
  // still new to the next one.
  const time_t now = time(nullptr);
  // Without a readable stamp the limit is now, so a first scan passes over dumps that were already
  // there.
  long long threshold = now;
  std::string stamp = ReadSmallFile(folder + kStampFile);
  if (!stamp.empty()) {
    char* end = nullptr;
    long long v = strtoll(stamp.c_str(), &end, 10);
    if (end != stamp.c_str()) threshold = v;
  }
  std::set<std::string> retry;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    std::istringstream in(ReadSmallFile(folder + kRetryFile));
    for (std::string name; std::getline(in, name);)
      if (!name.empty() && name.find('/') == std::string::npos) retry.insert(name);
    // Removed under the same lock as the read, so a name that a running upload adds is not lost in
    // between. Names that fail again are put back by RememberFailed.
    if (!retry.empty()) unlink((folder + kRetryFile).c_str());
  }
  int count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder + name;
      struct stat st;
      // lstat does not follow links, so a symbolic link fails the regular-file test below.
      if (lstat(path.c_str(), &st) != 0) continue;
      printf("%s%s\n", path.c_str(), S_ISDIR(st.st_mode) ? "/" : "");
      if (!S_ISREG(st.st_mode) || !EndsWithDmp(name)) continue;
      // With a stamp of 1000, a dump changed at 1000 or 1200 is taken, and one from 900 only if
      // its name is in the retry list.
      if (st.st_mtime < threshold && !retry.count(name)) continue;
      if (st.st_size > kMaxDumpBytes) {
        LOG(LS_WARNING) << "crash dump " << name << " is too large to send (" << st.st_size << " bytes)";
        continue;
      }
      SendMinidump(path);
      // Counts dumps handed over, including those SendMinidump leaves out because of sampling or a
      // disabled reporter.
      ++count;
    }
    closedir(dir);
  }
  fflush(stdout);
  ReplaceFileContent(folder + kStampFile, std::to_string(static_cast<long long>(now)), 0600);
  return count;
}

void CrashReporter::SendMinidump(const std::string& path) {
  if (!enabled_) return;
  // At 25 percent the draws 0 to 24 pass, 25 of 100; at 100 every draw passes and at 0 none does.
  if (RandomBelow(99) >= sample_percent_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // At ten entries the caller waits for all of them, finished or not, before the next upload
  // starts. Waiting with mutex_ held cannot deadlock, as Upload takes only file_mutex_.
  if (pending_.size() >= kMaxPending) {
    for (auto& f : pending_) f.wait();
    pending_.clear();
  }
  // The future has to be kept: one from std::async blocks in its destructor, so dropping it would
  // make this call wait for the upload. The path is copied because the task can outlive the
  // argument.
  pending_.push_back(std::async(std::launch::async, [this, path] { Upload(path); }));
}

void CrashReporter::Upload(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Json::Value json;
  json["extra"]["filename"] = name;
  json["extra"]["release"] = TOVEL_BUILD_ID;
  Response r = PostMultipart(minidump_url_, path, "upload_file_minidump", json);
  // The dump stays where it is either way.
  if (r.status >= 200 && r.status < 300) {
    LOG(LS_INFO) << "crash dump " << name << " sent";
  } else {
    LOG(LS_WARNING) << "crash dump " << name << " not sent (status " << r.status << "): offered again next start";
    RememberFailed(path);
  }
}

void CrashReporter::RememberFailed(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  // Uploads can fail at the same time, so reading, appending and rewriting the list happen under
  // one lock. A repeated name does no harm, as the scan reads the names into a set.
  std::lock_guard<std::mutex> lock(file_mutex_);
  std::string list = ReadSmallFile(folder + kRetryFile);
  ReplaceFileContent(folder + kRetryFile, list + name + "\n", 0600);
}

CrashReporter::Response CrashReporter::PostMultipart(const std::string& url, const std::string& path,
                                                     const std::string& part, const Json::Value& json) const {
  MultipartPost post;
  post.url = url;
  post.file_part = part;
  post.file_path = path;
  post.ca_file = ca_file_;
  if (!json.isNull()) {
    Json::StreamWriterBuilder w;
    // An empty indentation writes the JSON on a single line.
    w["indentation"] = "";
    post.fields.emplace_back("sentry", Json::writeString(w, json) + "\n");
  }
  MultipartResponse answer = PostMultipartFile(post, "crash dump");
  Response r;
  r.status = answer.status;
  r.body = std::move(answer.body);
  return r;
}
