/*
 * Answers system questions by looking up a class and property pair in kRows and running that row's
 * reader. Values are read anew on each call, not cached here, and an unknown pair, a null name or
 * a failed uname all give "".
 */
#include "tovel_cocos/wmi_query.h"

#include <sys/utsname.h>

#include <cstring>
#include <functional>
#include <string>

#include "sys_info.h"

namespace tovel_cocos {

namespace {

std::string KernelRelease() {
  utsname u;
  return uname(&u) == 0 ? u.release : "";
}

// Judges by the kernel's machine name: "x86_64" and "aarch64" contain "64", while "i686" does not
// and gives "32-bit".
std::string Architecture() {
  utsname u;
  if (uname(&u) != 0) return "";
  return strstr(u.machine, "64") ? "64-bit" : "32-bit";
}

struct Row {
  const char* class_name;
  const char* property;
  std::function<std::string()> read;
};

const Row kRows[] = {
    {"Win32_OperatingSystem", "Caption", [] { return SysInfo::GetOsName(); }},
    {"Win32_OperatingSystem", "Version", KernelRelease},
    {"Win32_OperatingSystem", "OSArchitecture", Architecture},
    {"Win32_Processor", "Name", [] { return SysInfo::GetCpuName(); }},
    {"Win32_Processor", "NumberOfLogicalProcessors", [] { return std::to_string(SysInfo::GetCpuCount()); }},
    {"Win32_ComputerSystem", "TotalPhysicalMemory",
     [] {
       int64_t size = SysInfo::GetMemorySize();
       // A negative size means it could not be read and becomes "", not a number.
       return size < 0 ? std::string() : std::to_string(size);
     }},
};

}  // namespace

WmiQuery* WmiQuery::GetInstance() {
  static WmiQuery* instance = new WmiQuery();
  return instance;
}

std::string WmiQuery::Get(const char* class_name, const char* property) const {
  if (!class_name || !property) return "";
  for (const Row& row : kRows)
    if (strcmp(row.class_name, class_name) == 0 && strcmp(row.property, property) == 0) return row.read();
  return "";
}

}  // namespace tovel_cocos
