#ifndef WIN32_NAMED_MUTEX_H_
#define WIN32_NAMED_MUTEX_H_

#include <string>

namespace win32 {

// A mutex shared by name between the processes of one user: an exclusive
// flock on "<runtime dir>/<name>.lock". The lock goes with the object, or
// with the process when it dies. Two objects of one name exclude each other
// even in one process.
class NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex without waiting; false when another holder has it (the
  // single-instance test) or the lock file cannot be opened (logged).
  bool TryLock();
  // Waits up to `timeout_ms` (-1: no limit); false on time-out or failure.
  bool Lock(int timeout_ms);
  void Unlock();

  bool IsLocked() const { return locked_; }
  // Whether the lock file is open: a failed TryLock with it open means another holder.
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  bool OpenFile();

  std::string name_;
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace win32

#endif  // WIN32_NAMED_MUTEX_H_
