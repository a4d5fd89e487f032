/*
 * Moves files over HTTP with libcurl and unpacks zip archives away from the main thread, then
 * reports each outcome to a Lua handler given by number. Downloads wait in one locked queue
 * drained by an endless worker thread; an upload or an unzip started here gets a detached thread
 * that owns its arguments. These threads never touch a Lua state themselves: they capture plain
 * values in a lambda and pass it to PostLuaHandler. Download and unzip progress sits in
 * process-wide atomics that callers poll, while an upload pushes its progress to a second handler.
 */
#include "tovel_cocos/resources_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <lua.h>
}

#include "cocos2d.h"
#include "ini.h"
#include "tovel_cocos/lua_args.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {

namespace {

// A server answer held in memory is bounded; anything larger ends the upload.
constexpr size_t kMaxResponseBytes = 64u << 20;

bool IsHttps(const std::string& url) { return strncasecmp(url.c_str(), "https:", 6) == 0; }

// Leaves the handle untouched for a URL that does not start with https. Must run before
// curl_easy_perform.
void SetTls(CURL* curl, const std::string& url, const TransferTls& tls) {
  if (!IsHttps(url)) return;
  // curl_easy_setopt is variadic and reads a long here, so the enum has to be cast. The value
  // admits TLS 1.0 and later.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; the peer check alone would accept a valid
  // certificate of another host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tls.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca_file.c_str());
}

// The code is captured by value, so the lambda does not depend on this frame. Its return value is
// the number of Lua values pushed.
void PostResult(int handler, int code) {
  if (handler == 0) return;  // nobody to tell
  PostLuaHandler(handler, [code](lua_State* L) {
    PushInt32(L, code);
    return 1;
  });
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  fwrite(data, size, count, static_cast<FILE*>(file));
  return size * count;  // every block counts as taken; the length check finds short writes
}

// Called by libcurl on the worker thread during curl_easy_perform. The expected total is 0 until
// the size is known, so a reader must not divide by it unchecked. Any return other than 0 would
// abort the transfer.
int DownloadProgress(void*, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  ResourcesUpdate::GetInstance()->SetProgress(static_cast<double>(dlnow), static_cast<double>(dltotal));
  return 0;
}

}  // namespace

// A null from the configuration becomes an empty string, since a std::string cannot be assigned
// from null.
TransferTls TransferTls::FromConfig() {
  TransferTls tls;
  const char* ca = GetAppConfigStr("App", "CurlCAFile", "");
  tls.ca_file = ca ? ca : "";
  return tls;
}

// --- downloads -------------------------------------------------------------

download2file::download2file(std::string url, std::string path, int handler, TransferTls tls)
    : url_(std::move(url)), path_(std::move(path)), handler_(handler), tls_(std::move(tls)) {}

namespace {

// Opens the destination for writing, creating or truncating it. Only a
// regular file: opening a FIFO would wait for a reader and stall the queue.
FILE* OpenDestination(const std::string& path) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting. O_TRUNC
  // is left out because the file is emptied only after its type is known.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // The checks use the open descriptor, not the path, so the file examined is the one written.
  // Once it is emptied, O_NONBLOCK is cleared again for the ordinary blocking writes of stdio.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "wb");
  // On success the FILE owns the descriptor and fclose closes it; only a failed fdopen leaves it
  // to be closed here.
  if (!file) close(fd);
  return file;
}

}  // namespace

// Runs on the queue's worker. Each path sets result_ once and then posts it, so the handler hears
// of failures too. A failure after the destination was opened removes the file, so a file left at
// path_ by this run is a complete one.
bool download2file::run() {
  FILE* file = OpenDestination(path_);
  if (!file) {
    LOG(LS_ERROR) << "downloadFIle目标文件不合法:[" << path_ << "]";
    result_ = kDownloadBadFile;
  } else if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Connecting may take 3 s, but the whole transfer has no limit: it ends only when the speed
    // stays below 1 byte a second for 10 s. A large file on a slow line can therefore finish.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 10L);
    // Keeps libcurl from using signals for its timeouts, which is required when it runs in a
    // multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    // Progress callbacks are off by default; without this 0 DownloadProgress would not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, DownloadProgress);
    SetTls(curl, url_, tls_);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // -1 also is what libcurl reports when the server announced no length.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Has to be read before fclose; the position includes bytes still in the stdio buffer.
    long written = ftell(file);
    // fclose flushes the buffer, so a full disk may show only here. An earlier transfer error is
    // kept, as it came first.
    if (fclose(file) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
    if (code != CURLE_OK) {
      LOG(LS_ERROR) << "download of " << url_ << " failed: " << curl_easy_strerror(code);
      result_ = code;
    } else if (status != 200) {
      // Only 200 is accepted, after redirects: a 204 or 206 fails although the transfer itself
      // succeeded.
      LOG(LS_ERROR) << "download of " << url_ << " answered HTTP " << status;
      result_ = kDownloadBadStatus;
    } else if (length < 0 || length != written) {
      // An answer without a length fails too, for instance a chunked one. With 1000 bytes
      // announced and 990 written the result is kDownloadBadLength.
      LOG(LS_ERROR) << "download of " << url_ << " announced " << static_cast<long long>(length)
                    << " bytes, wrote " << written;
      result_ = kDownloadBadLength;
    } else {
      result_ = 0;
    }
    if (result_ != 0) remove(path_.c_str());  // never follows a link: it removes the entry
    curl_easy_cleanup(curl);
  } else {
    // The destination was already created empty, so it is closed and removed here as well.
    fclose(file);
    remove(path_.c_str());
    result_ = kDownloadNoHandle;
  }
  PostResult(handler_, result_);
  return result_ == 0;
}

ResourcesUpdate* ResourcesUpdate::GetInstance() {
  // Lives until the process ends, like its worker.
  static ResourcesUpdate* instance = new ResourcesUpdate();
  return instance;
}

// Runs on the first GetInstance call. The captured pointer stays valid for the detached thread
// because the instance is never deleted.
ResourcesUpdate::ResourcesUpdate() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([this] { WorkerLoop(); }).detach();
}

// The strings are copied into the job and the TLS settings are read now, on the caller's thread,
// so later configuration changes do not affect queued downloads. The queue owns the job until the
// worker deletes it.
void ResourcesUpdate::AddDownload(const char* url, const char* path, int handler) {
  if (!url || !path) return;
  auto* job = new download2file(url, path, handler, TransferTls::FromConfig());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queue_.push_front(job);
}

void ResourcesUpdate::GetProgress(double* downloaded, double* total) const {
  *downloaded = downloaded_.load();
  *total = total_.load();
}

// Atomics let the worker write while another thread polls GetProgress, without taking the queue's
// lock.
void ResourcesUpdate::SetProgress(double downloaded, double total) {
  downloaded_.store(downloaded);
  total_.store(total);
}

void ResourcesUpdate::WorkerLoop() {
  for (;;) {
    download2file* job = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // The job stays at the back while it runs. New jobs enter at the front, so the later
      // pop_back removes this same job.
      if (!queue_.empty()) job = queue_.back();
    }
    if (job) {
      // A download can take minutes; holding the lock here would block AddDownload, and with it
      // the calling thread, for that long.
      job->run();  // never under the lock
      std::lock_guard<std::recursive_mutex> guard(lock_);
      queue_.pop_back();
      delete job;
    }
    // Sleeps after a finished job too: an idle queue picks up a new job within about 100 ms, and
    // consecutive downloads are at least that far apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// --- uploads ---------------------------------------------------------------

namespace {

// Shared by RunUpload and its two libcurl callbacks. It lives on RunUpload's stack, so nothing
// posted to Lua may point into it.
struct UploadState {
  std::string body;
  bool too_large = false;
  int progress_handler = 0;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<UploadState*>(user);
  size_t n = size * count;
  // Tested before appending, so the body never passes the limit: exactly 67108864 bytes are
  // accepted, one more is refused.
  if (state->body.size() + n > kMaxResponseBytes) {
    state->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  state->body.append(data, n);
  return n;
}

// Ignores the download counters and posts (sent, total) on each call by libcurl. The numbers are
// copied because the state may be gone when the lambda runs.
int UploadProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  int handler = static_cast<UploadState*>(user)->progress_handler;
  int64_t sent = ulnow, total = ultotal;
  PostLuaHandler(handler, [sent, total](lua_State* L) {
    PushInt32(L, sent);
    PushInt32(L, total);
    return 2;
  });
  return 0;
}

// Builds the form, performs the transfer and posts two values: the code, then the body or the
// status. Local failures borrow libcurl codes, so the handler deals with one set of numbers.
void RunUpload(const UploadJob& job) {
  UploadState state;
  state.progress_handler = job.progress_handler;
  CURLcode code = CURLE_OK;
  long status = 0;
  struct stat st;
  // libcurl reads the file itself: only a regular file is handed over (a FIFO
  // or device would never end).
  if (stat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG(LS_ERROR) << "upload of " << job.path << ": not a readable regular file";
    code = CURLE_READ_ERROR;
  } else if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A header with nothing after the colon removes the one libcurl would add itself, so larger
    // uploads do not wait for a "100 Continue" answer.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    SetTls(curl, job.url, job.tls);
    curl_mime* form = curl_mime_init(curl);
    for (const auto& [name, value] : job.fields) {  // std::map: ascending byte order
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name.c_str());
      // The explicit size keeps zero bytes inside a value; a null-terminated copy would stop at
      // the first.
      curl_mime_data(part, value.data(), value.size());
    }
    curl_mimepart* file = curl_mime_addpart(form);
    // The storage variant has the fixed part name "file" and ignores job.field and
    // job.content_type.
    curl_mime_name(file, job.storage_service ? "file" : job.field.c_str());
    curl_mime_filedata(file, job.path.c_str());
    if (!job.storage_service) curl_mime_type(file, job.content_type.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    if (job.progress_handler != 0) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, UploadProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    }
    code = curl_easy_perform(curl);
    // An ordinary upload reads the status even after a failed transfer, since the server may have
    // answered before the connection broke. The storage variant then leaves it 0.
    if (!job.storage_service || code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (state.too_large) LOG(LS_ERROR) << "upload to " << job.url << ": answer larger than " << kMaxResponseBytes;
    // The handle only refers to the form and the header list, so both must live until the transfer
    // is over.
    curl_mime_free(form);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  } else {
    code = CURLE_FAILED_INIT;
  }
  if (code != CURLE_OK) LOG(LS_ERROR) << "upload to " << job.url << " failed: " << curl_easy_strerror(code);
  if (job.handler == 0) return;
  std::string body = std::move(state.body);
  // The second value depends on the first: the body after a complete transfer, otherwise the
  // status. HTTP errors are not judged here, so a 500 answer arrives as code 0 with its body.
  PostLuaHandler(job.handler, [code, status, body](lua_State* L) {
    PushInt32(L, code);
    if (code != CURLE_OK) {
      PushInt32(L, status);
    } else {
      lua_pushlstring(L, body.data(), body.size());
    }
    return 2;
  });
}

}  // namespace

// The job moves into the thread's closure, so the caller may return at once.
void StartUpload(UploadJob job) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([job = std::move(job)] { RunUpload(job); }).detach();
}

// --- unzip -----------------------------------------------------------------

namespace {

std::atomic<int> g_unzip_current{0};
std::atomic<int> g_unzip_total{0};

// The parts of an entry name, '\' counting as a separator like '/'. False for
// a name that would leave the destination: a ".." part, a leading separator
// or a drive letter.
bool SplitEntryName(const std::string& name, std::vector<std::string>* parts) {
  // Produces clean parts: "a\b/./c" gives a, b, c and "x//y/" gives x, y, while "a/../b" is
  // refused. On false the vector may already hold some parts.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::string part;
  // Runs one step past the end so that the last part is also handled when no separator follows it.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts->push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  return true;
}

// Opens (creating when missing) the folder `name` inside the folder `dir`;
// a symbolic link is never followed. -1 on failure.
int OpenSubfolder(int dir, const std::string& name) {
  // Works relative to an open folder, so swapping a parent for a link between two steps cannot
  // redirect the path.
  mkdirat(dir, name.c_str(), 0755);  // an existing folder is fine; the open checks
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks `parts` below the destination folder, creating folders; the descriptor
// of the last folder, or -1 when one cannot be made or is a link.
int OpenFolderPath(const std::string& destination, const std::vector<std::string>& parts, size_t count) {
  // The destination itself may be a link; only the folders below it are opened with O_NOFOLLOW.
  int dir = open(destination.empty() ? "." : destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < count && dir >= 0; ++i) {
    int next = OpenSubfolder(dir, parts[i]);
    // The parent is closed at each step, so one descriptor is held at a time. A failed step leaves
    // -1, which ends the loop and is returned.
    close(dir);
    dir = next;
  }
  return dir;
}

// Closes the archive on each return path of UnzipArchive. get() is null when it could not be
// opened.
class ZipReader {
 public:
  explicit ZipReader(const std::string& path) : zip_(unzOpen(path.c_str())) {}
  ~ZipReader() {
    if (zip_) unzClose(zip_);
  }
  unzFile get() const { return zip_; }

 private:
  unzFile zip_;
};

int Fail(const char* what, const std::string& detail, int code) {
  LOG(LS_ERROR) << what << " " << detail;
  return code;
}

// Copies the current entry into `out`; 0, or the negative read code.
int CopyEntry(unzFile zip, int out) {
  std::vector<char> block(8192);
  for (;;) {
    // 0 marks the end of the entry, a negative value an error.
    int n = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
    if (n <= 0) return n;
    // write may take fewer bytes than asked, so the rest is offered again. A failed write returns
    // UNZ_ERRNO, which is negative and reaches the caller as -7.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, block.data() + done, n - done);
      if (w <= 0) return UNZ_ERRNO;
      done += w;
    }
  }
}

}  // namespace

void GetUnZipProgress(int* current, int* total) {
  *current = g_unzip_current.load();
  *total = g_unzip_total.load();
}

// Extracts the entries in archive order and stops at the first failure; files already written
// stay. The returned code tells the failed step.
int UnzipArchive(const std::string& zip_path, const std::string& destination) {
  if (zip_path.empty()) return -1;
  std::string full = cocos2d::FileUtils::getInstance()->fullPathForFilename(zip_path);
  struct stat st;
  if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))  // a FIFO or device would block the reader
    return Fail("can not open downloaded zip file", full, -2);
  ZipReader zip(full);
  if (!zip.get()) return Fail("can not open downloaded zip file", full, -2);
  std::string base = destination;
  for (char& c : base)
    if (c == '\\') c = '/';
  // Splits the destination after its last separator. "/data/res" gives base "/data/" and prefix
  // "res", so entry "a/b.txt" lands in /data/resa/b.txt; "/data/res/" has an empty prefix and
  // gives /data/res/a/b.txt. Without a separator the base is empty, meaning the current folder.
  std::string prefix = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  base.resize(base.size() - prefix.size());
  unz_global_info info;
  if (unzGetGlobalInfo(zip.get(), &info) != UNZ_OK) return Fail("can not read file global info of", full, -2);
  LOG(LS_INFO) << "start uncompressing";
  for (uLong i = 0; i < info.number_entry; ++i) {
    // One byte more than the 512 offered to minizip, so the name stays terminated even when it
    // fills them all.
    char name_buffer[513] = {};
    unz_file_info entry;
    if (unzGetCurrentFileInfo(zip.get(), &entry, name_buffer, 512, nullptr, 0, nullptr, 0) != UNZ_OK)
      return Fail("can not read file info", "", -3);
    std::string name(name_buffer);  // a zero byte inside the name ends it
    std::string output = destination + name;
    std::vector<std::string> parts;
    // A trailing separator is the only mark of a folder entry. "./" is a folder without parts and
    // just opens the base; "." alone is refused below.
    bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (!SplitEntryName(name, &parts) || (parts.empty() && !folder))
      return Fail("can not open destination file", output, -6);
    // The output path is the destination text followed by the name: without a
    // final separator the destination's last part prefixes the first part.
    if (!parts.empty()) parts[0] = prefix + parts[0];
    // An entry inside a folder creates the destination too, with its parents.
    if (!base.empty() && (folder || parts.size() > 1)) cocos2d::FileUtils::getInstance()->createDirectory(base);
    if (folder) {
      int dir = OpenFolderPath(base, parts, parts.size());
      if (dir < 0) return Fail("can not create directory", output, -4);
      close(dir);
    } else {
      // The last part is the file's name. parts cannot be empty here, as the check above refused
      // that for anything but folders.
      int dir = OpenFolderPath(base, parts, parts.size() - 1);
      if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
        if (dir >= 0) close(dir);
        return Fail("can not open file", name, -5);
      }
      // A missing folder is treated like a file that cannot be opened, giving -6. O_NOFOLLOW also
      // refuses a link as the last part; an existing regular file is overwritten.
      int out = dir < 0 ? -1
                        : openat(dir, parts.back().c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (dir >= 0) close(dir);
      if (out < 0) {
        unzCloseCurrentFile(zip.get());
        return Fail("can not open destination file", output, -6);
      }
      int read = CopyEntry(zip.get(), out);
      close(out);
      if (read < 0) {
        LOG(LS_ERROR) << "can not read zip file " << name << ", error code is " << read;
        unzCloseCurrentFile(zip.get());
        return -7;
      }
    }
    unzCloseCurrentFile(zip.get());
    // Not called after the last entry, where minizip reports the end of the list and the archive
    // would fail with -8.
    if (i + 1 < info.number_entry && unzGoToNextFile(zip.get()) != UNZ_OK)
      return Fail("can not read next file", "", -8);
    // Holds the zero-based index of the entry just done. Three entries show 0, 1, 2 and finally 4
    // of 3, so a current above the total marks a finished archive.
    g_unzip_current = static_cast<int>(i);
    g_unzip_total = static_cast<int>(info.number_entry);
  }
  LOG(LS_INFO) << "end uncompressing";
  g_unzip_current = static_cast<int>(info.number_entry) + 1;
  return 0;
}

void StartUnzip(std::string zip_path, std::string destination, int handler) {
  std::thread([zip_path = std::move(zip_path), destination = std::move(destination), handler] {
    PostResult(handler, UnzipArchive(zip_path, destination));
  }).detach();
}

}  // namespace tovel_cocos
