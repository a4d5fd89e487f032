#ifndef WEBRTC_BASE_FILEROTATINGSTREAM_H_
#define WEBRTC_BASE_FILEROTATINGSTREAM_H_

#include <cstdio>
#include <string>
#include <vector>

#include "webrtc/base/constructormagic.h"

namespace rtc {

enum StreamState { SS_CLOSED, SS_OPENING, SS_OPEN };
enum StreamResult { SR_ERROR, SR_SUCCESS, SR_BLOCK, SR_EOS };

// Writes into a set of at most `num_files` files "<prefix>_<index>" in a
// folder, each up to `max_file_size` bytes. Index 0 is the file being
// written; when it is full the files move up one index (the last one is
// deleted) and a new file 0 starts. Opening deletes the files of an earlier
// run with the same prefix. Not thread-safe: the owner serialises calls.
class FileRotatingStream {
 public:
  FileRotatingStream(const std::string& dir_path, const std::string& file_prefix, size_t max_file_size,
                     size_t num_files);
  virtual ~FileRotatingStream();

  StreamState GetState() const { return file_ ? SS_OPEN : SS_CLOSED; }
  // Writes everything, moving on to a new file as often as needed.
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error);
  bool WriteAll(const void* data, size_t data_len) {
    return Write(data, data_len, nullptr, nullptr) == SR_SUCCESS;
  }
  bool Flush();
  void Close();

  // Creates the folder when missing; false when the first file cannot be opened.
  bool Open();
  // Every write reaches the file at once (call before or after Open()).
  bool DisableBuffering();

  // Closes the current file and starts a new one (as when it is full).
  void Rotate();

  std::string GetFilePath(size_t index) const;
  size_t GetNumFiles() const { return file_names_.size(); }
  size_t GetMaxFileSize() const { return max_file_size_; }
  const std::string& GetFilePrefix() const { return file_prefix_; }

 private:
  bool OpenCurrentFile();
  void CloseCurrentFile();

  std::string dir_path_;
  std::string file_prefix_;
  size_t max_file_size_;
  std::vector<std::string> file_names_;
  FILE* file_ = nullptr;
  size_t current_bytes_written_ = 0;
  bool disable_buffering_ = false;
  bool opened_ = false;

  RTC_DISALLOW_COPY_AND_ASSIGN(FileRotatingStream);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_FILEROTATINGSTREAM_H_
