#include "win32/module_path.h"

#include <unistd.h>

#include "webrtc/base/logging.h"

namespace win32 {

std::string GetModuleFileName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    LOG_ERRNO(LS_ERROR) << "GetModuleFileName: readlink /proc/self/exe";
    return std::string();
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string GetModuleFolder() {
  std::string path = GetModuleFileName();
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string GetModuleBaseName() {
  std::string path = GetModuleFileName();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string exe = ".exe";
  if (name.size() > exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0) {
    name.resize(name.size() - exe.size());
  }
  return name;
}

}  // namespace win32
