/*
 * Gives Lua scripts sound playback, audio profiles, random generators and file downloads.
 * Profiles, generators and downloaders live in Lua userdata: a constructor builds the C++ object
 * in place, a metatable stored under a fixed name identifies it in later calls, and __gc runs its
 * destructor. The Register functions create those metatables, so they have to run before a script
 * makes an object. Callbacks from the engine and the downloader do not call Lua themselves; they
 * copy their data and hand it with an integer handler id to PostLuaHandler.
 */
#include "tovel_cocos/lua_engine_modules.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "AudioEngine.h"
#include "network/CCDownloader.h"
#include "base/CCConsole.h"
#include "tovel_cocos/lua_args.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace tovel_cocos {
namespace {

using cocos2d::experimental::AudioEngine;
using cocos2d::experimental::AudioProfile;

// These names are registry keys: creation, type checks and registration must use the same one, or
// luaL_checkudata rejects the object.
constexpr char kProfileMeta[] = "ccexp.AudioProfile";
constexpr char kRandomMeta[] = "random.generator";

// The userdata at i when its metatable is `meta`, else null (never raises).
void* TestUdata(lua_State* L, int i, const char* meta) {
  // lua_getmetatable pushes nothing when there is no metatable, so the early return leaves the
  // stack balanced. Otherwise two metatables lie on top, are compared without calling any __eq,
  // and are popped together.
  void* p = lua_touserdata(L, i);
  if (!p || !lua_getmetatable(L, i)) return nullptr;
  luaL_getmetatable(L, meta);
  bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same ? p : nullptr;
}

// The engine's classes are called as ccexp.AudioEngine:play2d(...) as well as with
// a dot: the class table in the first place is skipped.
int First(lua_State* L) { return lua_istable(L, 1) && !TestUdata(L, 1, kProfileMeta) ? 2 : 1; }

// Only a real number counts: the text "0.5", nil, NaN and infinity all give the default.
float ArgFloat(lua_State* L, int i, float def) {
  if (lua_type(L, i) != LUA_TNUMBER) return def;
  double v = lua_tonumber(L, i);
  return std::isfinite(v) ? static_cast<float>(v) : def;
}

int AudioPlay2d(lua_State* L) {
  // Later arguments are counted from a. In play2d("x.mp3", true) a is 1 and the loop flag is at 2;
  // in AudioEngine:play2d("x.mp3", true) the class table takes place 1, so a is 2 and the flag is
  // at 3.
  int a = First(L);
  std::string file;
  if (!ArgString(L, a, &file)) {
    // Without a file name the engine is not called, and the script gets the same id that stands
    // for a failed start.
    lua_pushinteger(L, AudioEngine::INVALID_AUDIO_ID);
    return 1;
  }
  bool loop = lua_toboolean(L, a + 1) != 0;
  float volume = ArgFloat(L, a + 2, 1.0f);
  // Anything but an AudioProfile, nil included, becomes a null profile and raises no error.
  const AudioProfile* profile = static_cast<const AudioProfile*>(TestUdata(L, a + 3, kProfileMeta));
  lua_pushinteger(L, AudioEngine::play2d(file, loop, volume, profile));
  return 1;
}

// Skips a leading class table, so stop(id) and AudioEngine:stop(id) read the same argument.
int AudioId(lua_State* L, const char* fn) { return ArgIntOr0(L, First(L), fn); }

int AudioStop(lua_State* L) { AudioEngine::stop(AudioId(L, "stop")); return 0; }
int AudioPause(lua_State* L) { AudioEngine::pause(AudioId(L, "pause")); return 0; }
int AudioResume(lua_State* L) { AudioEngine::resume(AudioId(L, "resume")); return 0; }
int AudioStopAll(lua_State*) { AudioEngine::stopAll(); return 0; }
int AudioPauseAll(lua_State*) { AudioEngine::pauseAll(); return 0; }
int AudioResumeAll(lua_State*) { AudioEngine::resumeAll(); return 0; }
int AudioEnd(lua_State*) { AudioEngine::end(); return 0; }
int AudioUncacheAll(lua_State*) { AudioEngine::uncacheAll(); return 0; }
int AudioLazyInit(lua_State* L) { lua_pushboolean(L, AudioEngine::lazyInit()); return 1; }
int AudioMaxInstances(lua_State* L) { lua_pushinteger(L, AudioEngine::getMaxAudioInstance()); return 1; }

int AudioSetMaxInstances(lua_State* L) {
  // AudioId serves here only as a reader of the first integer; the value is a number of instances,
  // not a sound's id.
  lua_pushboolean(L, AudioEngine::setMaxAudioInstance(AudioId(L, "setMaxAudioInstance")));
  return 1;
}

int AudioSetVolume(lua_State* L) {
  int a = First(L);
  // A missing or unusable volume means full volume, 1.0, not silence.
  AudioEngine::setVolume(ArgIntOr0(L, a, "setVolume"), ArgFloat(L, a + 1, 1.0f));
  return 0;
}

int AudioGetVolume(lua_State* L) { lua_pushnumber(L, AudioEngine::getVolume(AudioId(L, "getVolume"))); return 1; }

int AudioSetLoop(lua_State* L) {
  int a = First(L);
  AudioEngine::setLoop(ArgIntOr0(L, a, "setLoop"), lua_toboolean(L, a + 1) != 0);
  return 0;
}

int AudioIsLoop(lua_State* L) { lua_pushboolean(L, AudioEngine::isLoop(AudioId(L, "isLoop"))); return 1; }

int AudioGetState(lua_State* L) {
  // The state enum reaches the script as its plain integer value.
  lua_pushinteger(L, static_cast<int>(AudioEngine::getState(AudioId(L, "getState"))));
  return 1;
}

int AudioDuration(lua_State* L) { lua_pushnumber(L, AudioEngine::getDuration(AudioId(L, "getDuration"))); return 1; }
int AudioTime(lua_State* L) { lua_pushnumber(L, AudioEngine::getCurrentTime(AudioId(L, "getCurrentTime"))); return 1; }

int AudioSetTime(lua_State* L) {
  int a = First(L);
  // A missing or unusable time becomes 0, which asks for the start of the sound.
  lua_pushboolean(L, AudioEngine::setCurrentTime(ArgIntOr0(L, a, "setCurrentTime"), ArgFloat(L, a + 1, 0)));
  return 1;
}

int AudioUncache(lua_State* L) {
  std::string file;
  if (ArgString(L, First(L), &file)) AudioEngine::uncache(file);
  return 0;
}

int AudioPreload(lua_State* L) {
  int a = First(L);
  std::string file;
  // Leaves before ArgHandler runs, so a call without a file name takes no handler reference.
  if (!ArgString(L, a, &file)) return 0;
  int handler = ArgHandler(L, a + 1);
  // The function is optional: handler 0 means none, and the file is still preloaded. Both lambdas
  // capture by value because they run after this call has returned.
  AudioEngine::preload(file, [handler](bool ok) {
    if (handler) PostLuaHandler(handler, [ok](lua_State* S) {
      lua_pushboolean(S, ok);
      return 1;
    });
  });
  return 0;
}

// The callback runs later on the engine's main thread, through the engine's handler
// references (a restarted engine drops them).
int AudioSetFinishCallback(lua_State* L) {
  int a = First(L);
  int id = ArgIntOr0(L, a, "setFinishCallback");
  int handler = ArgHandler(L, a + 1);
  // Without a function the engine is not called at all, so setFinishCallback(id, nil) does not
  // remove a callback set earlier.
  if (!handler) return 0;
  AudioEngine::setFinishCallback(id, [handler](int audio_id, const std::string& file) {
    PostLuaHandler(handler, [audio_id, file](lua_State* S) {
      lua_pushinteger(S, audio_id);
      lua_pushlstring(S, file.data(), file.size());
      return 2;
    });
  });
  return 0;
}

// "end" is a reserved word in Lua, so scripts have to write AudioEngine["end"]() to reach that
// entry.
const luaL_Reg kAudioEngine[] = {
    {"play2d", AudioPlay2d},         {"stop", AudioStop},
    {"stopAll", AudioStopAll},       {"pause", AudioPause},
    {"pauseAll", AudioPauseAll},     {"resume", AudioResume},
    {"resumeAll", AudioResumeAll},   {"setVolume", AudioSetVolume},
    {"getVolume", AudioGetVolume},   {"setLoop", AudioSetLoop},
    {"isLoop", AudioIsLoop},         {"getState", AudioGetState},
    {"getDuration", AudioDuration},  {"getCurrentTime", AudioTime},
    {"setCurrentTime", AudioSetTime}, {"preload", AudioPreload},
    {"uncache", AudioUncache},       {"uncacheAll", AudioUncacheAll},
    {"end", AudioEnd},               {"lazyInit", AudioLazyInit},
    {"getMaxAudioInstance", AudioMaxInstances}, {"setMaxAudioInstance", AudioSetMaxInstances},
    {"setFinishCallback", AudioSetFinishCallback}, {nullptr, nullptr}};

// ccexp.AudioProfile:new() gives a profile whose fields name, maxInstances and
// minDelay are read and written like a table's.
int ProfileNew(lua_State* L) {
  // Lua owns the raw memory, but the profile holds a std::string, so its constructor has to run in
  // that memory. The metatable is attached afterwards, so __gc never meets an unconstructed
  // object.
  void* p = lua_newuserdata(L, sizeof(AudioProfile));
  new (p) AudioProfile();
  luaL_getmetatable(L, kProfileMeta);
  lua_setmetatable(L, -2);
  return 1;
}

int ProfileGc(lua_State* L) {
  // Only the destructor is called; Lua frees the memory itself.
  static_cast<AudioProfile*>(luaL_checkudata(L, 1, kProfileMeta))->~AudioProfile();
  return 0;
}

// A userdata has no fields of its own, so each read of a profile field comes through here. Unknown
// names read as nil.
int ProfileIndex(lua_State* L) {
  auto* p = static_cast<AudioProfile*>(luaL_checkudata(L, 1, kProfileMeta));
  std::string key = ArgTextOrEmpty(L, 2);
  if (key == "name") lua_pushlstring(L, p->name.data(), p->name.size());
  else if (key == "maxInstances") lua_pushinteger(L, static_cast<lua_Integer>(p->maxInstances));
  else if (key == "minDelay") lua_pushnumber(L, p->minDelay);
  else lua_pushnil(L);
  return 1;
}

int ProfileNewIndex(lua_State* L) {
  auto* p = static_cast<AudioProfile*>(luaL_checkudata(L, 1, kProfileMeta));
  std::string key = ArgTextOrEmpty(L, 2);
  if (key == "name") {
    p->name = ArgTextOrEmpty(L, 3);
  } else if (key == "maxInstances") {
    int n = ArgIntOr0(L, 3, "AudioProfile.maxInstances");
    // Negative counts are clamped before the cast: -3 is stored as 0, where a plain cast to
    // unsigned would give 4294967293.
    p->maxInstances = n > 0 ? static_cast<unsigned>(n) : 0;
  } else if (key == "minDelay") {
    double d = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : 0;
    // Negative, NaN, infinite and non-numeric delays are all stored as 0.
    p->minDelay = std::isfinite(d) && d > 0 ? d : 0;
  } else {
    // Only the three fields exist; anything else is dropped, as a C++ object would.
    cocos2d::log("ccexp.AudioProfile has no field '%s'; not set", key.c_str());
  }
  return 0;
}

// Sets t[name] = value for the dotted name, making the tables on the way.
void SetDotted(lua_State* L, const char* outer, const char* inner) {
  // Expects the value on top of the stack and consumes it.
  lua_getglobal(L, outer);
  // Whatever the global held, if it is not a table it is replaced by a new one; an existing table
  // keeps its other entries. The copy is needed because lua_setglobal pops what it stores.
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, outer);
  }
  // Moves the table below the value, the order lua_setfield needs.
  lua_insert(L, -2);
  lua_setfield(L, -2, inner);
  lua_pop(L, 1);
}

struct Generator {
  // Each userdata has its own engine, so drawing from one generator does not disturb another's
  // sequence.
  std::mt19937 engine;
};

Generator* CheckGenerator(lua_State* L) { return static_cast<Generator*>(luaL_checkudata(L, 1, kRandomMeta)); }

uint32_t SeedOf(lua_State* L, int i) {
  // The default seed is a constant, so generators made without a usable seed all produce the same
  // sequence.
  if (lua_type(L, i) != LUA_TNUMBER) return std::mt19937::default_seed;
  double v = lua_tonumber(L, i);
  if (!std::isfinite(v)) return std::mt19937::default_seed;
  // Reduces any finite number to 32 bits: 4294967301.7 is floored, then taken modulo 2^32, and
  // gives 5. fmod keeps the sign, so -1 stays -1 and needs the step through int64_t to wrap to
  // 4294967295; casting a negative double straight to uint32_t is undefined.
  return static_cast<uint32_t>(static_cast<int64_t>(std::fmod(std::floor(v), 4294967296.0)));
}

// Copies the whole engine state, which lets both new and clone use it.
int PushGenerator(lua_State* L, const std::mt19937& engine) {
  void* p = lua_newuserdata(L, sizeof(Generator));
  new (p) Generator{engine};
  luaL_getmetatable(L, kRandomMeta);
  lua_setmetatable(L, -2);
  return 1;
}

int RandomNew(lua_State* L) { return PushGenerator(L, std::mt19937(SeedOf(L, 1))); }

// g(), g(n), g(m, n): with bounds a whole number in them, inclusive.
int RandomValue(lua_State* L) {
  Generator* g = CheckGenerator(L);
  // Lies in [0, 1). It is drawn before the bounds are checked, so a call that ends in an error
  // still advances the generator.
  double u = std::generate_canonical<double, 32>(g->engine);
  // The count includes the generator itself in place 1, for g(...) and g:value(...) alike: g()
  // gives 1, g(6) gives 2 and g(1, 6) gives 3.
  int n = lua_gettop(L);
  if (n < 2) {
    lua_pushnumber(L, u);
    return 1;
  }
  // A single bound is the upper one, with 1 below it; with two, the first moves down to lo.
  double lo = 1, hi = luaL_checknumber(L, 2);
  if (n >= 3) {
    lo = hi;
    hi = luaL_checknumber(L, 3);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return luaL_error(L, "random: empty interval");
  // Fractional bounds shrink inwards: (1.2, 3.8) becomes 2 to 3, while (1.2, 1.8) becomes 2 to 1,
  // holds no whole number and raises the error below.
  lo = std::ceil(lo);
  hi = std::floor(hi);
  if (lo > hi) return luaL_error(L, "random: empty interval");
  // The + 1 makes the upper bound reachable. For 1 to 6, u = 0.5 gives floor(1 + 0.5 * 6) = 4, and
  // u just below 1 gives 6.
  lua_pushnumber(L, std::floor(lo + u * (hi - lo + 1)));
  return 1;
}

int RandomSeed(lua_State* L) {
  CheckGenerator(L)->engine.seed(SeedOf(L, 2));
  // Leaves only the generator on the stack to be returned, so calls can be chained, as in
  // g:seed(5):value(1, 6).
  lua_settop(L, 1);
  return 1;
}

// The clone starts from the same state, so both give the same values from here on, each advancing
// separately.
int RandomClone(lua_State* L) { return PushGenerator(L, CheckGenerator(L)->engine); }

int RandomGc(lua_State* L) {
  CheckGenerator(L)->~Generator();
  return 0;
}

int RandomToString(lua_State* L) {
  lua_pushfstring(L, "%s: %p", kRandomMeta, lua_touserdata(L, 1));
  return 1;
}

const luaL_Reg kRandomModule[] = {{"new", RandomNew}, {nullptr, nullptr}};
const luaL_Reg kRandomMethods[] = {{"value", RandomValue}, {"seed", RandomSeed}, {"clone", RandomClone},
                                   {nullptr, nullptr}};

constexpr char kDownloaderMeta[] = "cc.Downloader";

// The callbacks' handler ids are shared with the workers: a new one set from Lua
// applies to the tasks still running.
struct DownloaderBox {
  // Members are destroyed in reverse order, so the downloader goes last. Its callbacks hold their
  // own references to the handler ids, which therefore stay valid even after the box has released
  // its own.
  std::unique_ptr<cocos2d::network::Downloader> downloader;
  // An id of 0 means that no function is set.
  std::shared_ptr<std::atomic<int>> on_success = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> on_progress = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> on_error = std::make_shared<std::atomic<int>>(0);
};

DownloaderBox* CheckDownloader(lua_State* L) {
  return static_cast<DownloaderBox*>(luaL_checkudata(L, 1, kDownloaderMeta));
}

// Leaves one new table on the stack. It is a copy of three texts with no link to the running task,
// so a script may keep or change it freely.
void PushTask(lua_State* L, const cocos2d::network::DownloadTask& task) {
  lua_newtable(L);
  lua_pushlstring(L, task.identifier.data(), task.identifier.size());
  lua_setfield(L, -2, "identifier");
  lua_pushlstring(L, task.requestURL.data(), task.requestURL.size());
  lua_setfield(L, -2, "requestURL");
  lua_pushlstring(L, task.storagePath.data(), task.storagePath.size());
  lua_setfield(L, -2, "storagePath");
}

int DownloaderNew(lua_State* L) {
  void* p = lua_newuserdata(L, sizeof(DownloaderBox));
  auto* box = new (p) DownloaderBox();
  box->downloader = std::make_unique<cocos2d::network::Downloader>();
  using cocos2d::network::DownloadTask;
  // The callbacks capture these shared pointers and not the box, so they hold no pointer into
  // memory that Lua owns.
  auto success = box->on_success, progress = box->on_progress, error = box->on_error;
  // Workers' callbacks only post to the main thread.
  box->downloader->onFileTaskSuccess = [success](const DownloadTask& task) {
    // The id is read when the event happens, not when the task was created; with no function set
    // the event is dropped. The task is copied because the reference need not outlive the
    // callback.
    if (int h = success->load()) PostLuaHandler(h, [task](lua_State* S) {
      PushTask(S, task);
      return 1;
    });
  };
  box->downloader->onTaskProgress = [progress](const DownloadTask& task, int64_t received, int64_t total,
                                               int64_t expected) {
    if (int h = progress->load()) PostLuaHandler(h, [task, received, total, expected](lua_State* S) {
      PushTask(S, task);
      // Sizes go out as doubles, exact up to 2^53 bytes, so counts above 2 GB also survive where
      // lua_Integer has 32 bits.
      lua_pushnumber(S, static_cast<lua_Number>(received));
      lua_pushnumber(S, static_cast<lua_Number>(total));
      lua_pushnumber(S, static_cast<lua_Number>(expected));
      return 4;
    });
  };
  // The script's function receives the task table, the two error codes in this order, and the
  // text.
  box->downloader->onTaskError = [error](const DownloadTask& task, int code, int internal, const std::string& text) {
    if (int h = error->load()) PostLuaHandler(h, [task, code, internal, text](lua_State* S) {
      PushTask(S, task);
      lua_pushinteger(S, code);
      lua_pushinteger(S, internal);
      lua_pushlstring(S, text.data(), text.size());
      return 4;
    });
  };
  luaL_getmetatable(L, kDownloaderMeta);
  lua_setmetatable(L, -2);
  return 1;
}

// Collected: stops its running downloads and waits for them.
int DownloaderGc(lua_State* L) {
  CheckDownloader(L)->~DownloaderBox();
  return 0;
}

int DownloaderSetSuccess(lua_State* L) {
  // The function is in place 2, after the downloader. An event already posted keeps the id it was
  // posted with; the new one applies to later events.
  CheckDownloader(L)->on_success->store(ArgHandler(L, 2));
  return 0;
}

int DownloaderSetProgress(lua_State* L) {
  CheckDownloader(L)->on_progress->store(ArgHandler(L, 2));
  return 0;
}

int DownloaderSetError(lua_State* L) {
  CheckDownloader(L)->on_error->store(ArgHandler(L, 2));
  return 0;
}

int DownloaderCreateTask(lua_State* L) {
  DownloaderBox* box = CheckDownloader(L);
  // Arguments that are missing leave their strings empty and are still passed on; if no task comes
  // back, the script gets nil.
  std::string url, path, id;
  ArgString(L, 2, &url);
  ArgString(L, 3, &path);
  ArgString(L, 4, &id);
  auto task = box->downloader->createDownloadFileTask(url, path, id);
  if (!task) {
    lua_pushnil(L);
    return 1;
  }
  PushTask(L, *task);
  return 1;
}

const luaL_Reg kDownloaderMethods[] = {{"setOnFileTaskSuccess", DownloaderSetSuccess},
                                       {"setOnTaskProgress", DownloaderSetProgress},
                                       {"setOnTaskError", DownloaderSetError},
                                       {"createDownloadFileTask", DownloaderCreateTask},
                                       {nullptr, nullptr}};

// cc.Downloader.new() and cc.Downloader:new() both make one.
int DownloaderNewEither(lua_State* L) {
  if (lua_istable(L, 1)) lua_remove(L, 1);
  return DownloaderNew(L);
}

}  // namespace

void RegisterDownloaderClass(lua_State* L) {
  int top = lua_gettop(L);
  // Calling this again is harmless to the stack: luaL_newmetatable then pushes the existing
  // metatable, and its fields are set anew.
  luaL_newmetatable(L, kDownloaderMeta);
  lua_newtable(L);
  // With a null name, luaL_register fills the table on top of the stack and creates no global.
  luaL_register(L, nullptr, kDownloaderMethods);
  // Methods are found directly in this table, whereas AudioProfile needs a function for __index
  // because its fields are live C++ members.
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, DownloaderGc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, DownloaderNewEither);
  lua_setfield(L, -2, "new");
  // Takes the class table off the stack and stores it as cc.Downloader.
  SetDotted(L, "cc", "Downloader");
  lua_settop(L, top);
}

void RegisterEngineAudioModules(lua_State* L) {
  int top = lua_gettop(L);
  lua_newtable(L);
  luaL_register(L, nullptr, kAudioEngine);
  SetDotted(L, "ccexp", "AudioEngine");

  luaL_newmetatable(L, kProfileMeta);
  lua_pushcfunction(L, ProfileIndex);
  lua_setfield(L, -2, "__index");
  // Writes need their own function: a userdata without __newindex raises an error on assignment.
  lua_pushcfunction(L, ProfileNewIndex);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, ProfileGc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, ProfileNew);
  lua_setfield(L, -2, "new");
  SetDotted(L, "ccexp", "AudioProfile");
  lua_settop(L, top);
}

void RegisterRandomModule(lua_State* L) {
  int top = lua_gettop(L);
  luaL_newmetatable(L, kRandomMeta);
  lua_newtable(L);
  luaL_register(L, nullptr, kRandomMethods);
  lua_setfield(L, -2, "__index");
  // The same function serves g(1, 6) and g:value(1, 6), since Lua puts the generator first in
  // both.
  lua_pushcfunction(L, RandomValue);
  lua_setfield(L, -2, "__call");
  lua_pushcfunction(L, RandomGc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, RandomToString);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
  // With a name given, luaL_register makes the global table random and leaves it on the stack, so
  // the version text below is stored in it.
  luaL_register(L, "random", kRandomModule);
  lua_pushliteral(L, "random library (Mersenne Twister)");
  lua_setfield(L, -2, "version");
  lua_settop(L, top);
}

}  // namespace tovel_cocos
