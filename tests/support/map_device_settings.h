// The device object's settings store kept in memory, "group/key" to text, for tests that
// set remembered devices before the device object is built and read what it saves.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "tovel_rtc/devices/janus_device_api.h"

namespace tovel_test {

class MapDeviceSettings : public tovel_rtc::DeviceSettings {
 public:
  // A missing key is stored with its default, as the program's store does.
  std::string GetString(const char* g, const char* k, const std::string& def) override {
    auto it = values.find(std::string(g) + "/" + k);
    if (it == values.end()) return values[std::string(g) + "/" + k] = def;
    return it->second;
  }
  void SetString(const char* g, const char* k, const std::string& v) override { values[std::string(g) + "/" + k] = v; }
  int GetInt(const char* g, const char* k, int def) override {
    return atoi(GetString(g, k, std::to_string(def)).c_str());
  }
  void SetInt(const char* g, const char* k, int v) override { SetString(g, k, std::to_string(v)); }
  std::map<std::string, std::string> values;
};

}  // namespace tovel_test
