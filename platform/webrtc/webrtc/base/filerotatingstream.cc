/*
 * Spreads a byte stream over a fixed ring of file names. Open() clears old files and starts file
 * 0, Write() fills it and calls Rotate() at the size limit, and Rotate() shifts the names and
 * opens a fresh file 0. A null file_ means nothing can be written, while opened_ records that the
 * owner wants the stream open.
 */
#include "webrtc/base/filerotatingstream.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "webrtc/base/fileutils.h"
#include "webrtc/base/logging.h"

namespace rtc {

FileRotatingStream::FileRotatingStream(const std::string& dir_path, const std::string& file_prefix,
                                       size_t max_file_size, size_t num_files)
    : dir_path_(dir_path), file_prefix_(file_prefix), max_file_size_(std::max<size_t>(max_file_size, 1)) {
  std::replace(dir_path_.begin(), dir_path_.end(), '\\', '/');
  if (!dir_path_.empty() && dir_path_.back() != '/') dir_path_ += '/';
  // Rotation needs two files at least.
  num_files = std::max<size_t>(num_files, 2);
  // With folder "/tmp/l", prefix "log" and two files this gives "/tmp/l/log_0" and "/tmp/l/log_1".
  for (size_t i = 0; i < num_files; ++i) {
    file_names_.push_back(dir_path_ + file_prefix_ + "_" + std::to_string(i));
  }
}

FileRotatingStream::~FileRotatingStream() { Close(); }

bool FileRotatingStream::Open() {
  Close();
  Pathname folder(dir_path_, "");
  if (!Filesystem::IsFolder(folder) && !Filesystem::CreateFolder(folder)) return false;
  // Remove "<prefix>_<digits>" files of an earlier run; nothing else.
  if (DIR* d = opendir(dir_path_.c_str())) {
    const std::string head = file_prefix_ + "_";
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) continue;
      // The digits are not compared with the file count, so leftovers of a run that used more
      // files go as well: "log_12" is removed, "log_a" is kept.
      if (!std::all_of(name.begin() + static_cast<long>(head.size()), name.end(),
                       [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
        continue;
      }
      unlink((dir_path_ + name).c_str());
    }
    closedir(d);
  }
  // Set before the file is opened, so after a failed open a later Rotate() may still try again.
  opened_ = true;
  return OpenCurrentFile();
}

bool FileRotatingStream::OpenCurrentFile() {
  CloseCurrentFile();
  file_ = fopen(file_names_[0].c_str(), "wb");
  if (!file_) {
    LOG_ERRNO(LS_ERROR) << "FileRotatingStream: cannot open " << file_names_[0];
    return false;
  }
  // A newly opened FILE is buffered by default, so the setting is applied again after each
  // rotation.
  if (disable_buffering_) setvbuf(file_, nullptr, _IONBF, 0);
  current_bytes_written_ = 0;
  return true;
}

void FileRotatingStream::CloseCurrentFile() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

void FileRotatingStream::Close() {
  CloseCurrentFile();
  opened_ = false;
}

bool FileRotatingStream::DisableBuffering() {
  disable_buffering_ = true;
  if (file_) setvbuf(file_, nullptr, _IONBF, 0);
  return true;
}

bool FileRotatingStream::Flush() { return file_ && fflush(file_) == 0; }

void FileRotatingStream::Rotate() {
  if (!opened_) return;
  CloseCurrentFile();
  const size_t n = file_names_.size();
  unlink(file_names_[n - 1].c_str());
  // Goes from the highest index down because rename replaces its target: with three files, 1
  // becomes 2, then 0 becomes 1. The other direction would overwrite file 1 before it had moved.
  // Renames of files that do not exist yet fail and are ignored.
  for (size_t i = n - 1; i > 0; --i) {
    rename(file_names_[i - 1].c_str(), file_names_[i].c_str());
  }
  OpenCurrentFile();
}

StreamResult FileRotatingStream::Write(const void* data, size_t data_len, size_t* written, int* error) {
  if (written) *written = 0;
  if (!file_) {
    if (error) *error = EBADF;
    return SR_ERROR;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < data_len) {
    // Cannot underflow: the limit is at least 1, and a full file is rotated, which resets the
    // count, before the loop comes back here. With a limit of 10, writing 25 bytes to an empty
    // file gives chunks of 10, 10 and 5 and two rotations.
    size_t room = max_file_size_ - current_bytes_written_;
    size_t chunk = std::min(room, data_len - done);
    size_t n = fwrite(p + done, 1, chunk, file_);
    done += n;
    current_bytes_written_ += n;
    if (written) *written = done;
    if (n != chunk) {
      if (error) *error = errno;
      return SR_ERROR;
    }
    if (current_bytes_written_ >= max_file_size_) {
      Rotate();
      if (!file_) {
        if (error) *error = errno;
        // If the last byte went out before the rotation failed, the data is written and the call
        // succeeds; the next Write() then fails with EBADF.
        return done == data_len ? SR_SUCCESS : SR_ERROR;
      }
    }
  }
  return SR_SUCCESS;
}

std::string FileRotatingStream::GetFilePath(size_t index) const {
  return index < file_names_.size() ? file_names_[index] : std::string();
}

}  // namespace rtc
