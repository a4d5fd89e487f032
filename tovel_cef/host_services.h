// What the browser integration uses of the rest of the program (application shell,
// engine delegate, room layer). The shell fills it at start; a request whose service is
// missing is logged and answered as a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tovel_cef {

struct HostServices {
  // Engine delegate.
  std::function<bool()> post_enter_room;
  std::function<bool()> post_leave_room;
  std::function<bool()> is_in_room;
  // (name, payload) to the page-message handler Lua registered; false when none is.
  std::function<bool(const std::string&, const std::string&)> dispatch_to_lua;
  // Room configuration arguments.
  std::function<bool(const std::string&, const std::string&)> set_config_arg;
  std::function<bool(const std::string&, std::string*)> get_config_arg;  // false: unknown key
  std::function<int()> clear_config_args;
  std::function<int()> upload_log_archive;  // 0 uploaded, 1 busy, 2 no archive, 3 failed
  std::function<std::string()> app_path;   // the room layer's application path
  // Application shell.
  std::function<std::string()> app_version;
  std::function<std::string()> client_mode;  // "none" when no mode is set
  std::function<std::string()> channel;
  std::function<std::string()> start_url;
  std::function<std::string()> lang_id;
  std::function<bool(std::string*)> device_id;  // false without an Ethernet address
  std::function<std::string()> country_name;
  std::function<void()> request_quit;
  std::function<void(const std::string& source, int line, const std::string& text)> log_console;
  std::function<void(const std::string& tag, const std::string& text)> log_tagged;
  // config.ini [App] by key, default.
  std::function<int(const std::string&, int)> app_config_int;
  // System information.
  std::function<std::string()> cpu_vendor;
  std::function<int()> cpu_count;
  std::function<std::string()> cpu_name;
  std::function<int64_t()> memory_size;
  // The desktop's vertical resolution in dots per inch (0 when unknown).
  std::function<int()> desktop_dpi;
  // Window ids for window captures: the engine's view and the main window (0 when none).
  std::function<int()> cocos_window;
  std::function<int()> top_window;
};

void SetHostServices(HostServices services);
const HostServices& Services();

}  // namespace tovel_cef
