/*
 * Asks the rtc file layer for the running executable's path and cuts folder and base name out of
 * it as plain strings; a failed lookup passes through these helpers as an empty string.
 */
#include "win32/module_path.h"

#include "webrtc/base/fileutils.h"

namespace win32 {

std::string GetModuleFileName() {
  rtc::Pathname path;
  if (!rtc::Filesystem::GetAppPathname(&path)) return std::string();
  return path.pathname();
}

std::string GetModuleFolder() {
  std::string path = GetModuleFileName();
  size_t pos = path.rfind('/');
  // pos + 1 keeps the slash: "/opt/a/run" gives "/opt/a/".
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string BaseNameFromPath(const std::string& module_path) {
  size_t sep = module_path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? module_path : module_path.substr(sep + 1);
  if (name.size() >= 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  return name;
}

std::string GetModuleBaseName() { return BaseNameFromPath(GetModuleFileName()); }

}  // namespace win32
