// Lua module "lls": the cloud read-aloud assessment for courseware scripts.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CCLuaEngine.h"
#include "tolua_fix.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_room_service.h"
#include "tovel_cocos/lua_speech.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/speech/LlsRecognizer.h"

namespace tovel_cocos {
namespace {

// What one assessment's report needs to reach its Lua function.
struct Delivery {
  // The state is kept as an id, not a pointer, because the report arrives later from another
  // thread. The object is freed exactly once: by PostResult after a successful start, or by
  // l_AlignLine when the start fails.
  uint64_t state_id;
  int handler;
};

// On TLWork, once per assessment: the kind and text go to the main thread.
void PostResult(int kind, const char* text, void* user_data) {
  auto* delivery = static_cast<Delivery*>(user_data);
  // The text is copied because the lambda runs later, on the main thread.
  std::string copy = text ? text : "";
  DeliverToLuaHandler(delivery->state_id, delivery->handler, [kind, copy](cocos2d::LuaStack* stack) {
    stack->pushInt(kind);
    stack->pushString(copy.data(), static_cast<int>(copy.size()));
    return 2;
  });
  delete delivery;
}

const char* Text(lua_State* L, int i) {
  // Testing the type first turns nil, booleans and tables into null. The returned pointer belongs
  // to Lua and holds only while the value stays on the stack.
  return lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER ? lua_tostring(L, i) : nullptr;
}

bool Int(lua_State* L, int i, int fallback, int* out) {
  // The fallback applies only to arguments left off the end. An explicit nil counts as present, is
  // not a number and makes Init return false.
  if (lua_gettop(L) < i) {
    *out = fallback;
    return true;
  }
  if (RoundToInt32(lua_tonumber(L, i), out) && lua_isnumber(L, i)) return true;
  LOG(LS_ERROR) << "lls.Init: argument " << i << " is not a 32-bit integer";
  return false;
}

// The hosts config.ini [Speech] ServiceHosts lists (comma-separated), lower case.
std::vector<std::string> ServiceHosts() {
  std::vector<std::string> hosts;
  AppDelegate* app = AppDelegate::GetInstance();
  if (!app || !app->Environment().getConfigStr) return hosts;
  const std::string text = app->Environment().getConfigStr("Speech", "ServiceHosts", "");
  std::string host;
  // The loop runs one step past the end and reads a comma there, which flushes the last host.
  // "A.example, b.example" gives "a.example" and "b.example"; the empty piece between comma and
  // space is skipped.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!host.empty()) hosts.push_back(host);
      host.clear();
    } else {
      host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hosts;
}

// Scripts reach the same services pages do: ws or wss to a listed host, no user part.
bool AllowedServiceUrl(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"ws://", "wss://"})
    if (strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0) rest = url.substr(std::strlen(scheme));
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // A bracketed IPv6 address contains colons, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]", and the list must hold it with brackets. A missing bracket gives an empty host, which
  // matches no entry.
  std::string host = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                         : authority.substr(0, authority.find(':'));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The match is exact and ignores the port; subdomains need entries of their own, and an empty
  // list refuses every address.
  for (const std::string& allowed : ServiceHosts())
    if (allowed == host) return true;
  return false;
}

int l_Init(lua_State* L) {
  int timeout = 0, level = 0, audience = 0;
  const char* url = Text(L, 3);
  if (url && !AllowedServiceUrl(url)) {
    LOG(LS_ERROR) << "lls.Init: service address refused (ws or wss to a host of [Speech] ServiceHosts): " << url;
    lua_pushboolean(L, false);
    return 1;
  }
  // The chain stops at the first bad number, so the recognizer is initialized only with three
  // valid values.
  bool ok = Int(L, 4, 16000, &timeout) && Int(L, 5, 8, &level) && Int(L, 6, 0, &audience) &&
            tovel_rtc::LlsRecognizer::Init(Text(L, 1), Text(L, 2), url, timeout, level, audience);
  lua_pushboolean(L, ok);
  return 1;
}

int l_AlignLine(lua_State* L) {
  const char* wav = Text(L, 1);
  const char* ref = Text(L, 2);
  // The reference keeps the Lua function alive until removeScriptHandler; 0 means no function was
  // given.
  int handler = lua_isfunction(L, 3) ? toluafix_ref_function(L, 3, 0) : 0;
  if (!wav || !ref || !handler) {
    LOG(LS_ERROR) << "lls.AlignLine: expects a WAV path, a reference text and a function";
    if (handler) cocos2d::LuaStack::fromState(L)->removeScriptHandler(handler);
    lua_pushboolean(L, false);
    return 1;
  }
  // Built before the start because the report may arrive on its own thread before AlignLine
  // returns. After a successful start, delivery must not be touched here.
  auto* delivery = new Delivery{LuaStateId(L), handler};
  bool started = tovel_rtc::LlsRecognizer::AlignLine(ref, wav, &PostResult, delivery);
  if (!started) {
    cocos2d::LuaStack::fromState(L)->removeScriptHandler(handler);
    delete delivery;
  }
  lua_pushboolean(L, started);
  return 1;
}

const luaL_Reg kFunctions[] = {{"Init", l_Init}, {"AlignLine", l_AlignLine}, {nullptr, nullptr}};

}  // namespace

int luaopen_lls(lua_State* L) {
  luaL_register(L, "lls", kFunctions);
  // Removes the table luaL_register left, so the stack is as it was on entry.
  lua_pop(L, 1);
  return 0;
}

}  // namespace tovel_cocos

#else

namespace tovel_cocos {
// Keeps the symbol available in builds without the room service; no module is registered there.
int luaopen_lls(lua_State*) { return 0; }
}  // namespace tovel_cocos

#endif
