// Read-only facts about the machine and the device id.
#ifndef SHELL_SYS_INFO_H_
#define SHELL_SYS_INFO_H_

#include <cstdint>
#include <string>

#include "webrtc/base/md5.h"

class SysInfo {
 public:
  static std::string ToUtf8(const std::u16string& text);
  static int GetCpuCount();
  static std::string GetCpuVendor();
  // Total physical memory in bytes; -1 when it cannot be read.
  static int64_t GetMemorySize();
  static std::string GetDeviceModel();
  static std::string GetPlatformName();
  // Two-letter country of the user's locale ("" when the locale names none).
  static std::string GetCountryId();
  static std::string GetCpuName();
  static std::string GetOsName();
};

// The address of the first Ethernet adapter (by interface index, wireless excluded) as
// 12 upper-case hexadecimal digits. |sys_class_net| is the kernel's interface folder.
bool GetMacAddress(std::string& out, const std::string& sys_class_net = "/sys/class/net");

// MD5 (RFC 1321) lives with the real-time base, which the sound cache shares.
using rtc::Md5;
using rtc::Md5Hex;
// Md5Hex of the MAC address text; false without an Ethernet adapter.
bool GetDeviceId(std::string& out, const std::string& sys_class_net = "/sys/class/net");

#endif  // SHELL_SYS_INFO_H_
