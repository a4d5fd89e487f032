// Lua modules "base.c" (files, encodings, hashing, compression, config.ini,
// the browser bridge, transfers) and "sys" (system facts, shell commands).
#pragma once

#include <functional>
#include <string>

struct lua_State;

namespace tovel_cocos {

// Registers the tables "base.c" and "sys" in L; returns 0.
int luaopen_base(lua_State* L);

// Whether sound goes through the real-time audio path (use_rtc_audio).
bool UseRtcAudio();

// The browser bridge. A page's "dispatchmessageToLua" (name, payload) goes to
// the handler a script registered with registerCEFHandler, on the main thread;
// false when none is registered. Callable from any thread.
bool DispatchMessageToLua(const std::string& name, const std::string& payload);
// Where dispatchmessageToCEF sends its browser events (event name, payload);
// the browser integration sets it, nothing is sent without it.
void SetCefEventSender(std::function<void(const std::string&, const std::string&)> sender);

// The charset of the "system ANSI code page": config.ini [App] AnsiCharset,
// else the charset of the user's locale.
std::string AnsiCharset();

}  // namespace tovel_cocos
