// "RTCAudioEngine" and "TLAudioEngine": one list of functions registered under
// two names. Each function reads its arguments, resolves paths with the
// engine's file utilities, calls one sound-engine operation and pushes the
// result. The engine's callbacks arrive on its own threads and only post.
#include <sys/stat.h>

#include <cstdint>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "cocos2d.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_media.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/md5.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/sound/RTCAudioEngine.h"
#endif

namespace tovel_cocos {

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The extension of the name's last part (".mp3"), kept only when it is a
// plain one: the copy must land in the temp folder whatever the name holds.
std::string PlainExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  const std::string ext = path.substr(dot);
  if (ext.size() > 16) return std::string();
  for (size_t i = 1; i < ext.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!isalnum(c) && c != '_' && c != '-') return std::string();
  }
  return ext;
}

// The resolved text of a name: the full path where a search path has it;
// otherwise the name itself, as the resource packages know it.
std::string Resolve(const std::string& name) {
  if (name.empty()) return name;
  std::string full = cocos2d::FileUtils::getInstance()->fullPathForFilename(name);
  return full.empty() ? name : full;
}

}  // namespace

std::string SoundFileForName(const std::string& name) {
  const std::string resolved = Resolve(name);
  if (resolved.empty() || IsRegularFile(resolved)) return resolved;
  cocos2d::FileUtils* files = cocos2d::FileUtils::getInstance();
  cocos2d::Data data = files->getDataFromFile(resolved);
  if (data.isNull()) return resolved;  // the engine reports the missing file
  const std::string writable = files->getWritablePath();
  if (writable.empty()) {
    LOG(LS_ERROR) << "no writable folder for a copy of " << resolved;
    return resolved;
  }
  const std::string folder = writable + "temp/";
  if (!files->isDirectoryExist(folder) && !files->createDirectory(folder)) {
    LOG(LS_ERROR) << "unable to create " << folder;
    return resolved;
  }
  const std::string copy = folder + rtc::Md5Hex(resolved) + PlainExtension(resolved);
  if (!files->writeDataToFile(data, copy)) {
    LOG(LS_ERROR) << "unable to write " << copy << " for " << resolved;
    return resolved;
  }
  return copy;
}

#if defined(TOVEL_WITH_ROOM_SERVICE)

namespace {

tovel_rtc::RTCAudioEngine* Engine() { return tovel_rtc::RTCAudioEngine::getInstance(); }

// The engine's callbacks (code or play id, path, handler reference in the
// user data): copies and posts one call of the handler with (integer, text).
void PostToHandler(int value, const char* path, void* user_data) {
  const int handler = static_cast<int>(reinterpret_cast<intptr_t>(user_data));
  std::string text = path ? path : "";
  PostLuaHandler(handler, [value, text = std::move(text)](lua_State* L) {
    lua_pushinteger(L, value);
    lua_pushlstring(L, text.data(), text.size());
    return 2;
  });
}

void* HandlerData(int handler) { return reinterpret_cast<void*>(static_cast<intptr_t>(handler)); }

std::string PathArg(lua_State* L, int i) { return Resolve(ArgTextOrEmpty(L, i)); }
int IdArg(lua_State* L, const char* function) { return ArgIntOr0(L, 1, function); }
float NumberArg(lua_State* L, int i) { return static_cast<float>(lua_tonumber(L, i)); }

int l_cache(lua_State* L) {
  const std::string path = PathArg(L, 1);
  const bool started = Engine()->cache(path.c_str());
  if (started && lua_gettop(L) >= 2) {
    if (int handler = ArgHandler(L, 2)) Engine()->setCachedCallback(path.c_str(), PostToHandler, HandlerData(handler));
  }
  lua_pushboolean(L, started);
  return 1;
}

int l_uncache(lua_State* L) {
  lua_pushboolean(L, Engine()->uncache(PathArg(L, 1).c_str()));
  return 1;
}

int l_uncacheAll(lua_State* L) {
  PushInt32(L, Engine()->uncacheAll());
  return 1;
}

int l_isCached(lua_State* L) {
  lua_pushboolean(L, Engine()->isCached(PathArg(L, 1).c_str()));
  return 1;
}

int l_setVolume(lua_State* L) {
  Engine()->setVolume(IdArg(L, "setVolume"), NumberArg(L, 2));
  return 0;
}

int l_setSpeed(lua_State* L) {
  Engine()->setSpeed(IdArg(L, "setSpeed"), NumberArg(L, 2));
  return 0;
}

int l_getSpeed(lua_State* L) {
  auto player = Engine()->getPlayer(IdArg(L, "getSpeed"));
  lua_pushnumber(L, player ? player->speed() : 0.0);
  return 1;
}

int l_setLoop(lua_State* L) {
  Engine()->setLoop(IdArg(L, "setLoop"), lua_toboolean(L, 2) != 0);
  return 0;
}

int l_play2d(lua_State* L) {
  const int argc = lua_gettop(L);
  const std::string path = SoundFileForName(ArgTextOrEmpty(L, 1));
  const bool loop = argc >= 2 ? lua_toboolean(L, 2) != 0 : false;
  const float volume = argc >= 3 ? NumberArg(L, 3) : 1.0f;
  const int id = Engine()->play2d(path.c_str(), loop, volume);
  if (id >= 0 && argc >= 4) {
    if (int handler = ArgHandler(L, 4)) Engine()->setFinishCallback(id, PostToHandler, HandlerData(handler));
  }
  if (id >= 0 && argc >= 5) {
    if (int handler = ArgHandler(L, 5)) Engine()->setStartCallback(id, PostToHandler, HandlerData(handler));
  }
  PushInt32(L, id);
  return 1;
}

int l_stop(lua_State* L) {
  Engine()->stop(IdArg(L, "stop"));
  return 0;
}

int l_stopAll(lua_State*) {
  Engine()->stopAll();
  return 0;
}

int l_pause(lua_State* L) {
  Engine()->pause(IdArg(L, "pause"));
  return 0;
}

int l_resume(lua_State* L) {
  Engine()->resume(IdArg(L, "resume"));
  return 0;
}

int l_seek(lua_State* L) {
  lua_pushnumber(L, Engine()->setCurrentTime(IdArg(L, "seek"), NumberArg(L, 2)));
  return 1;
}

int l_duration(lua_State* L) {
  lua_pushnumber(L, Engine()->getDuration(IdArg(L, "duration")));
  return 1;
}

int l_position(lua_State* L) {
  auto player = Engine()->getPlayer(IdArg(L, "position"));
  lua_pushnumber(L, player ? player->position() : 0.0);
  return 1;
}

int l_fileDuration(lua_State* L) {
  lua_pushnumber(L, Engine()->getFileDuration(PathArg(L, 1).c_str()));
  return 1;
}

const luaL_Reg kAudioEngineFunctions[] = {
    {"cache", l_cache},
    {"uncache", l_uncache},
    {"uncacheAll", l_uncacheAll},
    {"isCached", l_isCached},
    {"setVolume", l_setVolume},
    {"setSpeed", l_setSpeed},
    {"getSpeed", l_getSpeed},
    {"setLoop", l_setLoop},
    {"play2d", l_play2d},
    {"stop", l_stop},
    {"stopAll", l_stopAll},
    {"pause", l_pause},
    {"resume", l_resume},
    {"seek", l_seek},
    {"duration", l_duration},
    {"position", l_position},
    {"fileDuration", l_fileDuration},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_RTCAudioEngine(lua_State* L) {
  const int top = lua_gettop(L);
  luaL_register(L, "RTCAudioEngine", kAudioEngineFunctions);
  const int first = lua_gettop(L);
  luaL_register(L, "TLAudioEngine", kAudioEngineFunctions);
  // The second table holds the very same function values as the first.
  for (const luaL_Reg* f = kAudioEngineFunctions; f->name; ++f) {
    lua_getfield(L, first, f->name);
    lua_setfield(L, -2, f->name);
  }
  lua_settop(L, top);
  return 0;
}

#else

int luaopen_RTCAudioEngine(lua_State*) { return 0; }

#endif

}  // namespace tovel_cocos
