/*
 * Binds the GAF animation classes to Lua as the global module "gaf" through tolua++. luaopen_gaf
 * registers the types and their functions. A script call then passes through shared templates that
 * check the receiver, the argument count and the argument types, run a small body on the C++
 * object and push its result. Failed checks raise Lua errors by longjmp, so bodies report bad
 * arguments with a negative result and the raise happens after they have returned. Timelines cross
 * into Lua as ids rather than pointers, and event handlers as function references tied to the Lua
 * state that made them. Opening the module also installs a sound engine that picks between two
 * audio back ends at each play.
 */
#include "tovel_cocos/lua_gaf.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include <tolua++.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "CCLuaEngine.h"
#include "GAFAsset.h"
#include "GAFAssetTextureManager.h"
#include "GAFMovieClip.h"
#include "GAFObject.h"
#include "GAFSoundEngine.h"
#include "LuaBasicConversions.h"
#include "base/CCDirector.h"
#include "base/CCEventDispatcher.h"
#include "base/CCEventListener.h"
#include "tolua_fix.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_base.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"

namespace tovel_cocos {
namespace {

using gaf::GAFAsset;
using gaf::GAFAssetTextureManager;
using gaf::GAFMovieClip;
using gaf::GAFObject;
using gaf::GAFSprite;

// These strings key the tolua++ metatables. The same constant serves registration in luaopen_gaf,
// the argument checks and the pushes, so a value pushed under one name passes the check for that
// name or for a registered base of it.
const char kAsset[] = "gaf.GAFAsset";
const char kSprite[] = "gaf.GAFSprite";
const char kSequence[] = "gaf.GAFAnimationSequence";
const char kObject[] = "gaf.GAFObject";
const char kClip[] = "gaf.GAFMovieClip";
const char kTextures[] = "gaf.GAFAssetTextureManager";
const char kTimeline[] = "gaf.GAFTimeline";

// A timeline handed to Lua: the id of one of an asset's timelines, owned by
// Lua, so that no script value points into an asset's memory.
struct TimelineRef {
  // Looked up again in an asset at every use by TimelineOf, so a value that outlives its asset
  // holds nothing dangling.
  uint32_t id;
};

// ---- the binding layer's checks and errors ----
// tolua++ and luaL_error raise through longjmp: nothing with a destructor is
// alive in a function when one of these may raise.

// "gaf.GAFObject:stopSound" -> "lua_gaf_GAFObject_stopSound".
void CName(const char* fn, char* out, size_t size) {
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // loop is bounded by size as well. It starts at 4 to step over the "lua_" prefix.
  int n = std::snprintf(out, size, "lua_%s", fn);
  for (int i = 4; i < n && static_cast<size_t>(i) < size; ++i)
    if (out[i] == '.' || out[i] == ':') out[i] = '_';
}

// Works in fixed char arrays because tolua_error leaves by longjmp and would skip the destructor
// of a std::string. The format must hold exactly one %s, filled with the name from CName. A
// message starting with "#f" makes tolua++ add the expected and actual types from err, so such a
// message needs a real err; the plain messages pass nullptr. The return value exists so that
// callers can write "return RaiseFormatted(...)".
int RaiseFormatted(lua_State* L, const char* format, const char* fn, tolua_Error* err) {
  char c[128], message[192];
  CName(fn, c, sizeof c);
  std::snprintf(message, sizeof message, format, c);
  tolua_error(L, message, err);
  return 0;
}

// The common ending for a refused argument: Method comes here when its body returns a negative
// number, and the hand-written functions call it directly.
int InvalidArgs(lua_State* L, const char* fn) {
  return RaiseFormatted(L, "invalid arguments in function '%s'", fn, nullptr);
}

// The reported count leaves out the receiver: obj:setFrame() has one value on the stack and is
// reported as 0 arguments where 1 was expected.
int WrongCount(lua_State* L, const char* fn, int expected) {
  return luaL_error(L, "%s has wrong number of arguments: %d, was expecting %d \n", fn, lua_gettop(L) - 1, expected);
}

// A colon call puts the object or class table at index 1, so the script's own arguments start at
// index 2 and are one fewer than the stack height.
int Argc(lua_State* L) { return lua_gettop(L) - 1; }

// Gives the receiver of a method call or raises. The two checks are separate because a value can
// have the right type and still hold a null pointer. Neither raising call returns, so a caller may
// use the result without testing it.
template <class T>
T* Self(lua_State* L, const char* type, const char* fn) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, type, 0, &err)) RaiseFormatted(L, "#ferror in function '%s'.", fn, &err);
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (!self) RaiseFormatted(L, "invalid 'cobj' in function '%s'", fn, nullptr);
  return self;
}

// The counterpart of Self for functions called on the class, such as gaf.GAFAsset:create(path),
// where index 1 is the class table and not an object.
void CheckClass(lua_State* L, const char* type, const char* fn) {
  tolua_Error err;
  if (!tolua_isusertable(L, 1, type, 0, &err)) RaiseFormatted(L, "#ferror in function '%s'.", fn, &err);
}

// Strict: nil, numbers and strings are refused instead of being read as truth values. On refusal
// *out is left alone, so a default set by the caller survives.
bool ToBool(lua_State* L, int i, bool* out) {
  if (!lua_isboolean(L, i)) return false;
  *out = lua_toboolean(L, i) != 0;
  return true;
}

// lua_type is tested instead of lua_isnumber, which would also accept a numeric string such as
// "1.5".
bool ToFloat(lua_State* L, int i, float* out) {
  if (lua_type(L, i) != LUA_TNUMBER) return false;
  double v = lua_tonumber(L, i);
  // The limit lies just under the largest float, about 3.4028e38, so the cast below stays in
  // range. NaN and the infinities are refused too.
  if (!std::isfinite(v) || std::fabs(v) > 3.4e38) return false;
  *out = static_cast<float>(v);
  return true;
}

// Truncated as the binding layer reads unsigned numbers; out of range is refused.
bool ToUint(lua_State* L, int i, uint32_t* out) {
  if (lua_type(L, i) != LUA_TNUMBER) return false;
  double v = lua_tonumber(L, i);
  // The range is tested before truncation: 3.7 becomes 3, but -0.5 is refused and not rounded to
  // 0. The upper bound is the largest uint32_t, which a double holds exactly, so 4294967295.5 is
  // refused as well.
  if (!std::isfinite(v) || v < 0 || v > 4294967295.0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Numbers are refused, which also keeps lua_tostring from turning a number into a string in place
// on the stack. The pointer belongs to the Lua string and is good while that value stays on the
// stack, so callers use it before returning.
const char* ToText(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr; }

// Unlike Self this does not raise: a wrong type gives nullptr and the caller decides. A value that
// passes the type check can still hold a null pointer, so callers have one test, the result, for
// both cases.
template <class T>
T* ToObject(lua_State* L, int i, const char* type) {
  tolua_Error err;
  return tolua_isusertype(L, i, type, 0, &err) ? static_cast<T*>(tolua_tousertype(L, i, nullptr)) : nullptr;
}

void PushObject(lua_State* L, const char* type, cocos2d::Ref* object) { cocos2d::object_to_luaval(L, type, object); }

// Hands Lua a new TimelineRef with the timeline's id, or nil when there is no timeline. Each call
// allocates its own ref, which Lua then owns.
void PushTimeline(lua_State* L, const gaf::GAFTimeline* timeline) {
  if (!timeline) {
    lua_pushnil(L);
    return;
  }
  // The push alone would leave the allocation to nobody. Registering the value on top of the stack
  // for collection makes tolua++ run the type's collector, CollectTimeline, when the script drops
  // it.
  tolua_pushusertype(L, new TimelineRef{timeline->id}, kTimeline);
  tolua_register_gc(L, lua_gettop(L));
}

// Pairs with the new in PushTimeline and is passed as the collector when GAFTimeline is
// registered. It frees the small id holder and leaves the asset's timeline untouched.
int CollectTimeline(lua_State* L) {
  delete static_cast<TimelineRef*>(tolua_tousertype(L, 1, nullptr));
  return 0;
}

// The asset's own timeline that a script's timeline value names.
const gaf::GAFTimeline* TimelineOf(lua_State* L, int i, GAFAsset* asset) {
  // The id is resolved in the asset passed beside it, not in the one the value came from. A null
  // asset or a value of another type gives nullptr, which lets callers read both arguments first
  // and test them together.
  auto* ref = ToObject<TimelineRef>(L, i, kTimeline);
  return ref && asset ? asset->getTimelineById(ref->id) : nullptr;
}

// Functions of a fixed number of arguments; `body` reads them and pushes results.
template <class T, int N, class F>
int Method(lua_State* L, const char* type, const char* fn, F body) {
  // The order is receiver, count, body, so a body may rely on a live self and on exactly N
  // arguments at indexes 2 to N + 1. For setFrame N is 1, so the stack holds 2 values and the
  // frame is at index 2.
  T* self = Self<T>(L, type, fn);
  if (Argc(L) != N) return WrongCount(L, fn, N);
  int results = body(L, self);
  // A body returns how many results it pushed, or -1 for a bad argument. Raising here, after the
  // body has returned, means that none of its locals are alive when longjmp runs.
  return results < 0 ? InvalidArgs(L, fn) : results;
}

// Reads a boolean argument 2 and calls `f`; nothing back.
template <class T, class F>
int BoolSetter(lua_State* L, const char* type, const char* fn, F f) {
  // Capturing f by reference is fine because Method runs the body before it returns and keeps no
  // copy of it.
  return Method<T, 1>(L, type, fn, [&](lua_State* S, T* self) {
    bool v;
    if (!ToBool(S, 2, &v)) return -1;
    f(self, v);
    return 0;
  });
}

// For getters without arguments: f turns the object into a bool, and an extra argument raises a
// count error instead of being ignored.
template <class T, class F>
int PushBool(lua_State* L, const char* type, const char* fn, F f) {
  return Method<T, 0>(L, type, fn, [&](lua_State* S, T* self) {
    lua_pushboolean(S, f(self));
    return 1;
  });
}

// The cast to lua_Number lets one template serve float and unsigned getters. Lua's usual double
// holds every 32-bit integer exactly, so frame indexes and counts come through unchanged.
template <class T, class F>
int PushNumber(lua_State* L, const char* type, const char* fn, F f) {
  return Method<T, 0>(L, type, fn, [&](lua_State* S, T* self) {
    lua_pushnumber(S, static_cast<lua_Number>(f(self)));
    return 1;
  });
}

// Serves the "new" functions, which run the default constructor and nothing more; loading or
// binding to a timeline is left to the separate init functions.
template <class T>
int New(lua_State* L, const char* type, const char* fn) {
  CheckClass(L, type, fn);
  if (Argc(L) != 0) return WrongCount(L, fn, 0);
  auto* object = new T();
  // Gives the reference held from new to cocos2d's autorelease pool. Unless something retains the
  // object, for example a parent node it is added to, it is destroyed when the pool is next
  // drained.
  object->autorelease();
  PushObject(L, type, object);
  return 1;
}

// ---- gaf.GAFAsset ----
int Asset_new(lua_State* L) { return New<GAFAsset>(L, kAsset, "gaf.GAFAsset:new"); }
// A class function, so it checks the class table with CheckClass and counts its arguments by
// itself; Method would demand an object at index 1.
int Asset_create(lua_State* L) {
  const char* fn = "gaf.GAFAsset:create";
  CheckClass(L, kAsset, fn);
  if (Argc(L) != 1) return WrongCount(L, fn, 1);
  const char* path = ToText(L, 2);
  if (!path) return InvalidArgs(L, fn);
  PushObject(L, kAsset, GAFAsset::create(path));
  return 1;
}
// The bundle's path comes first and the name of the entry inside it second, the same order as in
// initWithGAFBundle.
int Asset_createWithBundle(lua_State* L) {
  const char* fn = "gaf.GAFAsset:createWithBundle";
  CheckClass(L, kAsset, fn);
  if (Argc(L) != 2) return WrongCount(L, fn, 2);
  const char* zip = ToText(L, 2);
  const char* entry = ToText(L, 3);
  if (!zip || !entry) return InvalidArgs(L, fn);
  PushObject(L, kAsset, GAFAsset::createWithBundle(zip, entry));
  return 1;
}
// The version must be a string: passing the number 5 raises an invalid-arguments error, as ToText
// does not convert.
int Asset_isAssetVersionPlayable(lua_State* L) {
  const char* fn = "gaf.GAFAsset:isAssetVersionPlayable";
  CheckClass(L, kAsset, fn);
  if (Argc(L) != 1) return WrongCount(L, fn, 1);
  const char* version = ToText(L, 2);
  if (!version) return InvalidArgs(L, fn);
  lua_pushboolean(L, GAFAsset::isAssetVersionPlayable(version));
  return 1;
}
// Two kinds of failure stay apart: a path that is not a string raises an error, while the outcome
// of the loading itself comes back to the script as a boolean.
int Asset_initWithGAFFile(lua_State* L) {
  return Method<GAFAsset, 1>(L, kAsset, "gaf.GAFAsset:initWithGAFFile", [](lua_State* S, GAFAsset* self) {
    const char* path = ToText(S, 2);
    if (!path) return -1;
    lua_pushboolean(S, self->initWithGAFFile(path));
    return 1;
  });
}
int Asset_initWithGAFBundle(lua_State* L) {
  return Method<GAFAsset, 2>(L, kAsset, "gaf.GAFAsset:initWithGAFBundle", [](lua_State* S, GAFAsset* self) {
    const char* zip = ToText(S, 2);
    const char* entry = ToText(S, 3);
    if (!zip || !entry) return -1;
    lua_pushboolean(S, self->initWithGAFBundle(zip, entry));
    return 1;
  });
}
int Asset_createObject(lua_State* L) {
  return Method<GAFAsset, 0>(L, kAsset, "gaf.GAFAsset:createObject", [](lua_State* S, GAFAsset* self) {
    PushObject(S, kObject, self->createObject());
    return 1;
  });
}
// Written out because its argument is optional and Method takes a fixed count. With no argument
// looped stays false; one argument must be a real boolean; two or more raise, with 1 reported as
// the expected count.
int Asset_createObjectAndRun(lua_State* L) {
  const char* fn = "gaf.GAFAsset:createObjectAndRun";
  auto* self = Self<GAFAsset>(L, kAsset, fn);
  bool looped = false;
  if (Argc(L) > 1) return WrongCount(L, fn, 1);
  if (Argc(L) == 1 && !ToBool(L, 2, &looped)) return InvalidArgs(L, fn);
  PushObject(L, kObject, self->createObjectAndRun(looped));
  return 1;
}
int Asset_getRootTimeline(lua_State* L) {
  return Method<GAFAsset, 0>(L, kAsset, "gaf.GAFAsset:getRootTimeline", [](lua_State* S, GAFAsset* self) {
    PushTimeline(S, self->getRootTimeline());
    return 1;
  });
}
// A name that is not a string raises, whereas a null timeline from the lookup reaches the script
// as nil through PushTimeline.
int Asset_getTimelineByName(lua_State* L) {
  return Method<GAFAsset, 1>(L, kAsset, "gaf.GAFAsset:getTimelineByName", [](lua_State* S, GAFAsset* self) {
    const char* name = ToText(S, 2);
    if (!name) return -1;
    PushTimeline(S, self->getTimelineByName(name));
    return 1;
  });
}
int Asset_getTextureManager(lua_State* L) {
  return Method<GAFAsset, 0>(L, kAsset, "gaf.GAFAsset:getTextureManager", [](lua_State* S, GAFAsset* self) {
    PushObject(S, kTextures, self->getTextureManager());
    return 1;
  });
}
int Asset_getGAFFileName(lua_State* L) {
  return Method<GAFAsset, 0>(L, kAsset, "gaf.GAFAsset:getGAFFileName", [](lua_State* S, GAFAsset* self) {
    lua_pushlstring(S, self->getGAFFileName().data(), self->getGAFFileName().size());
    return 1;
  });
}
// The setter is a template argument, not a captured value, so the body needs no state and each
// property takes one line. NaN, infinities and numbers too large for a float raise before the
// setter is called.
template <void (GAFAsset::*Set)(float)>
int AssetFloatSetter(lua_State* L, const char* fn) {
  return Method<GAFAsset, 1>(L, kAsset, fn, [](lua_State* S, GAFAsset* self) {
    float v;
    if (!ToFloat(S, 2, &v)) return -1;
    (self->*Set)(v);
    return 0;
  });
}
int Asset_getSceneWidth(lua_State* L) {
  return PushNumber<GAFAsset>(L, kAsset, "gaf.GAFAsset:getSceneWidth", [](GAFAsset* a) { return a->getSceneWidth(); });
}
int Asset_setSceneWidth(lua_State* L) { return AssetFloatSetter<&GAFAsset::setSceneWidth>(L, "gaf.GAFAsset:setSceneWidth"); }
int Asset_getSceneHeight(lua_State* L) {
  return PushNumber<GAFAsset>(L, kAsset, "gaf.GAFAsset:getSceneHeight", [](GAFAsset* a) { return a->getSceneHeight(); });
}
int Asset_setSceneHeight(lua_State* L) {
  return AssetFloatSetter<&GAFAsset::setSceneHeight>(L, "gaf.GAFAsset:setSceneHeight");
}
int Asset_getSceneFps(lua_State* L) {
  return PushNumber<GAFAsset>(L, kAsset, "gaf.GAFAsset:getSceneFps", [](GAFAsset* a) { return a->getSceneFps(); });
}
int Asset_setSceneFps(lua_State* L) { return AssetFloatSetter<&GAFAsset::setSceneFps>(L, "gaf.GAFAsset:setSceneFps"); }
int Asset_desiredAtlasScale(lua_State* L) {
  return PushNumber<GAFAsset>(L, kAsset, "gaf.GAFAsset:desiredAtlasScale",
                              [](GAFAsset* a) { return a->desiredAtlasScale(); });
}
int Asset_setDesiredAtlasScale(lua_State* L) {
  return AssetFloatSetter<&GAFAsset::setDesiredAtlasScale>(L, "gaf.GAFAsset:setDesiredAtlasScale");
}
int Asset_getSceneColor(lua_State* L) {
  return Method<GAFAsset, 0>(L, kAsset, "gaf.GAFAsset:getSceneColor", [](lua_State* S, GAFAsset* self) {
    const cocos2d::Color4B& c = self->getSceneColor();
    lua_createtable(S, 0, 4);
    // An array of plain pairs has no destructor to run, which matters because the table writes in
    // the loop may raise.
    const std::pair<const char*, uint8_t> parts[] = {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a}};
    for (const auto& [key, value] : parts) {
      lua_pushnumber(S, value);
      // The value just pushed is on top, so the table is at -2. lua_setfield pops the value, which
      // leaves the table on top for the next turn and finally as the result.
      lua_setfield(S, -2, key);
    }
    return 1;
  });
}
// Any table is accepted. Each channel is clamped instead of refused, and a missing or non-numeric
// one reads as 0: {r=300, g=-5, b=12.9} gives 255, 0, 12 and an alpha of 0, so a script wanting an
// opaque colour must pass a = 255.
int Asset_setSceneColor(lua_State* L) {
  return Method<GAFAsset, 1>(L, kAsset, "gaf.GAFAsset:setSceneColor", [](lua_State* S, GAFAsset* self) {
    if (!lua_istable(S, 2)) return -1;
    uint8_t parts[4];
    const char* keys[4] = {"r", "g", "b", "a"};
    for (int i = 0; i < 4; ++i) {
      lua_getfield(S, 2, keys[i]);
      double v = lua_tonumber(S, -1);
      lua_pop(S, 1);
      // NaN would pass both comparisons and reach the cast, which is undefined for it; the
      // isfinite test turns it, and the infinities, into 0 first.
      parts[i] = static_cast<uint8_t>(std::isfinite(v) ? (v < 0 ? 0 : v > 255 ? 255 : v) : 0);
    }
    self->setSceneColor(cocos2d::Color4B(parts[0], parts[1], parts[2], parts[3]));
    return 0;
  });
}
// The argument is counted but not read: whatever is passed, the asset gets a delegate that leaves
// the path it is given as it is.
int Asset_setTextureLoadDelegate(lua_State* L) {
  return Method<GAFAsset, 1>(L, kAsset, "gaf.GAFAsset:setTextureLoadDelegate", [](lua_State*, GAFAsset* self) {
    self->setTextureLoadDelegate([](std::string*) {});
    return 0;
  });
}

// ---- gaf.GAFSprite, gaf.GAFAnimationSequence ----
int Sprite_new(lua_State* L) { return New<GAFSprite>(L, kSprite, "gaf.GAFSprite:new"); }
int Sprite_setLocator(lua_State* L) {
  return BoolSetter<GAFSprite>(L, kSprite, "gaf.GAFSprite:setLocator", [](GAFSprite* s, bool v) { s->setLocator(v); });
}
int Sequence_length(lua_State* L) {
  return Method<gaf::GAFAnimationSequence, 0>(L, kSequence, "gaf.GAFAnimationSequence:length",
                                              [](lua_State* S, gaf::GAFAnimationSequence* self) {
                                                lua_pushnumber(S, self->length());
                                                return 1;
                                              });
}

// ---- gaf.GAFObject ----
int Object_new(lua_State* L) { return New<GAFObject>(L, kObject, "gaf.GAFObject:new"); }
int Object_create(lua_State* L) {
  const char* fn = "gaf.GAFObject:create";
  CheckClass(L, kObject, fn);
  if (Argc(L) != 2) return WrongCount(L, fn, 2);
  auto* asset = ToObject<GAFAsset>(L, 2, kAsset);
  // The asset has to be read first, since the timeline value is just an id that is resolved inside
  // it. A wrong asset makes the timeline null too, and the one test below covers both.
  const gaf::GAFTimeline* timeline = TimelineOf(L, 3, asset);
  if (!asset || !timeline) return InvalidArgs(L, fn);
  PushObject(L, kObject, GAFObject::create(asset, timeline));
  return 1;
}
// The same two arguments as create, applied to an object that already exists, for instance one
// from gaf.GAFObject:new(). The result of init goes back as a boolean.
int Object_init(lua_State* L) {
  return Method<GAFObject, 2>(L, kObject, "gaf.GAFObject:init", [](lua_State* S, GAFObject* self) {
    auto* asset = ToObject<GAFAsset>(S, 2, kAsset);
    const gaf::GAFTimeline* timeline = TimelineOf(S, 3, asset);
    if (!asset || !timeline) return -1;
    lua_pushboolean(S, self->init(asset, timeline));
    return 1;
  });
}
// Wraps the methods that take and return nothing. With the method as a template argument, each
// binding below is a single line and passes just its name for error texts.
template <void (GAFObject::*Call)()>
int ObjectCall(lua_State* L, const char* fn) {
  return Method<GAFObject, 0>(L, kObject, fn, [](lua_State*, GAFObject* self) {
    (self->*Call)();
    return 0;
  });
}
int Object_start(lua_State* L) { return ObjectCall<&GAFObject::start>(L, "gaf.GAFObject:start"); }
int Object_stop(lua_State* L) { return ObjectCall<&GAFObject::stop>(L, "gaf.GAFObject:stop"); }
int Object_pauseAnimation(lua_State* L) { return ObjectCall<&GAFObject::pauseAnimation>(L, "gaf.GAFObject:pauseAnimation"); }
int Object_resumeAnimation(lua_State* L) {
  return ObjectCall<&GAFObject::resumeAnimation>(L, "gaf.GAFObject:resumeAnimation");
}
int Object_clearSequence(lua_State* L) { return ObjectCall<&GAFObject::clearSequence>(L, "gaf.GAFObject:clearSequence"); }
// A frame number or a sequence name.
template <bool Play>
int ObjectGoto(lua_State* L, const char* fn) {
  return Method<GAFObject, 1>(L, kObject, fn, [](lua_State* S, GAFObject* self) {
    uint32_t frame;
    // The Lua type decides the meaning: the number 5 is a frame, while the string "5" is looked up
    // as a sequence name. A fractional frame is truncated, so 5.9 goes to frame 5.
    if (lua_type(S, 2) == LUA_TNUMBER) {
      if (!ToUint(S, 2, &frame)) return -1;
      lua_pushboolean(S, Play ? self->gotoAndPlay(frame) : self->gotoAndStop(frame));
      return 1;
    }
    const char* label = ToText(S, 2);
    if (!label) return -1;
    // The explicit std::string selects the overload taking a name. The temporary is gone at the
    // end of this statement, before the push that follows touches the Lua stack.
    bool ok = Play ? self->gotoAndPlay(std::string(label)) : self->gotoAndStop(std::string(label));
    lua_pushboolean(S, ok);
    return 1;
  });
}
int Object_gotoAndStop(lua_State* L) { return ObjectGoto<false>(L, "gaf.GAFObject:gotoAndStop"); }
int Object_gotoAndPlay(lua_State* L) { return ObjectGoto<true>(L, "gaf.GAFObject:gotoAndPlay"); }
// Takes (name, looped[, resume]). The looped flag is required even though it has an initial value
// here; resume defaults to true. A wrong count is reported as expecting 2, although 3 are accepted
// as well.
int Object_playSequence(lua_State* L) {
  const char* fn = "gaf.GAFObject:playSequence";
  auto* self = Self<GAFObject>(L, kObject, fn);
  int argc = Argc(L);
  if (argc < 2 || argc > 3) return WrongCount(L, fn, 2);
  const char* name = ToText(L, 2);
  bool looped = false, resume = true;
  if (!name || !ToBool(L, 3, &looped) || (argc == 3 && !ToBool(L, 4, &resume))) return InvalidArgs(L, fn);
  lua_pushboolean(L, self->playSequence(name, looped, resume));
  return 1;
}
int Object_hasSequences(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:hasSequences", [](GAFObject* o) { return o->hasSequences(); });
}
// (value[, recursively]) setters of the object.
template <void (GAFObject::*Set)(bool, bool)>
int ObjectFlagSetter(lua_State* L, const char* fn, int minArgs, bool defaultRecursive) {
  // minArgs decides whether the second flag may be left out. With minArgs 1, setLooped(true) calls
  // the setter with (true, false). With minArgs 2 both flags must be given, and defaultRecursive
  // has no effect.
  auto* self = Self<GAFObject>(L, kObject, fn);
  int argc = Argc(L);
  if (argc < minArgs || argc > 2) return WrongCount(L, fn, 2);
  bool value = false, recursive = defaultRecursive;
  if (!ToBool(L, 2, &value) || (argc == 2 && !ToBool(L, 3, &recursive))) return InvalidArgs(L, fn);
  (self->*Set)(value, recursive);
  return 0;
}
// Both flags are required here, unlike in setLooped and setReversed, where the second one may be
// omitted.
int Object_setAnimationRunning(lua_State* L) {
  return ObjectFlagSetter<&GAFObject::setAnimationRunning>(L, "gaf.GAFObject:setAnimationRunning", 2, false);
}
int Object_setLooped(lua_State* L) { return ObjectFlagSetter<&GAFObject::setLooped>(L, "gaf.GAFObject:setLooped", 1, false); }
int Object_setReversed(lua_State* L) {
  return ObjectFlagSetter<&GAFObject::setReversed>(L, "gaf.GAFObject:setReversed", 1, false);
}
int Object_getIsAnimationRunning(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:getIsAnimationRunning",
                             [](GAFObject* o) { return o->getIsAnimationRunning(); });
}
// A negative, non-finite or too large number raises before the object sees it; for other numbers
// the object's own answer comes back as a boolean.
int Object_setFrame(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:setFrame", [](lua_State* S, GAFObject* self) {
    uint32_t frame;
    if (!ToUint(S, 2, &frame)) return -1;
    lua_pushboolean(S, self->setFrame(frame));
    return 1;
  });
}
int Object_getCurrentFrameIndex(lua_State* L) {
  return PushNumber<GAFObject>(L, kObject, "gaf.GAFObject:getCurrentFrameIndex",
                               [](GAFObject* o) { return o->getCurrentFrameIndex(); });
}
int Object_getTotalFrameCount(lua_State* L) {
  return PushNumber<GAFObject>(L, kObject, "gaf.GAFObject:getTotalFrameCount",
                               [](GAFObject* o) { return o->getTotalFrameCount(); });
}
int Object_getStartFrame(lua_State* L) {
  return PushNumber<GAFObject>(L, kObject, "gaf.GAFObject:getStartFrame", [](GAFObject* o) { return o->getStartFrame(); });
}
int Object_getEndFrame(lua_State* L) {
  return PushNumber<GAFObject>(L, kObject, "gaf.GAFObject:getEndFrame", [](GAFObject* o) { return o->getEndFrame(); });
}
int Object_isLooped(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:isLooped", [](GAFObject* o) { return o->isLooped(); });
}
int Object_isReversed(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:isReversed", [](GAFObject* o) { return o->isReversed(); });
}
int Object_isDone(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:isDone", [](GAFObject* o) { return o->isDone(); });
}
// Takes whole frames per second, so 29.97 becomes 29. The asset's setSceneFps differs: it takes a
// float and keeps the fraction.
int Object_setFps(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:setFps", [](lua_State* S, GAFObject* self) {
    uint32_t fps;
    if (!ToUint(S, 2, &fps)) return -1;
    self->setFps(fps);
    return 0;
  });
}
int Object_getFps(lua_State* L) {
  return PushNumber<GAFObject>(L, kObject, "gaf.GAFObject:getFps", [](GAFObject* o) { return o->getFps(); });
}
int Object_setFpsLimitations(lua_State* L) {
  return BoolSetter<GAFObject>(L, kObject, "gaf.GAFObject:setFpsLimitations",
                               [](GAFObject* o, bool v) { o->setFpsLimitations(v); });
}
int Object_enableTick(lua_State* L) {
  return BoolSetter<GAFObject>(L, kObject, "gaf.GAFObject:enableTick", [](GAFObject* o, bool v) { o->enableTick(v); });
}
int Object_getObjectByName(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:getObjectByName", [](lua_State* S, GAFObject* self) {
    const char* name = ToText(S, 2);
    if (!name) return -1;
    PushObject(S, kObject, self->getObjectByName(name));
    return 1;
  });
}
// The script receives an id, not the timeline itself. To build another object from it, it must
// pass an asset that has a timeline with that id.
int Object_getTimeLine(lua_State* L) {
  return Method<GAFObject, 0>(L, kObject, "gaf.GAFObject:getTimeLine", [](lua_State* S, GAFObject* self) {
    PushTimeline(S, self->getTimeLine());
    return 1;
  });
}
int Object_getBoundingBoxForCurrentFrame(lua_State* L) {
  return Method<GAFObject, 0>(L, kObject, "gaf.GAFObject:getBoundingBoxForCurrentFrame",
                              [](lua_State* S, GAFObject* self) {
                                // The rectangle is copied into a Lua table with x, y, width and
                                // height, so changing that table has no effect on the object.
                                cocos2d::rect_to_luaval(S, self->getBoundingBoxForCurrentFrame());
                                return 1;
                              });
}
int Object_isVisibleInCurrentFrame(lua_State* L) {
  return PushBool<GAFObject>(L, kObject, "gaf.GAFObject:isVisibleInCurrentFrame",
                             [](GAFObject* o) { return o->isVisibleInCurrentFrame(); });
}
// The delegate setters take no Lua function: they install an empty delegate.
int Object_setAnimationStartedNextLoopDelegate(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:setAnimationStartedNextLoopDelegate",
                              [](lua_State*, GAFObject* self) {
                                // Replaces whatever delegate was set before, so calling this from
                                // a script also silences a callback installed from C++.
                                self->setAnimationStartedNextLoopDelegate([](GAFObject*) {});
                                return 0;
                              });
}
int Object_setAnimationFinishedPlayDelegate(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:setAnimationFinishedPlayDelegate",
                              [](lua_State*, GAFObject* self) {
                                self->setAnimationFinishedPlayDelegate([](GAFObject*) {});
                                return 0;
                              });
}
int Object_setFramePlayedDelegate(lua_State* L) {
  return Method<GAFObject, 1>(L, kObject, "gaf.GAFObject:setFramePlayedDelegate", [](lua_State*, GAFObject* self) {
    self->setFramePlayedDelegate([](GAFObject*, uint32_t) {});
    return 0;
  });
}

// The sound methods: their error texts name the functions as scripts know them.
template <void (GAFObject::*Op)(bool)>
int SoundMethod(lua_State* L, const char* luaName, const char* cName) {
  // Spelled out instead of going through Method because the two names are given separately and one
  // cannot be derived from the other: pauseSound reports a wrong count as
  // "gaf.GAFObject:pausSound" and its other errors as "lua_gaf_GAFObject_pauseSound". The checks
  // keep the usual order: type, null object, count, boolean.
  tolua_Error err;
  if (!tolua_isusertype(L, 1, kObject, 0, &err)) {
    char message[160];
    std::snprintf(message, sizeof message, "#ferror in function '%s'.", cName);
    tolua_error(L, message, &err);
  }
  auto* self = static_cast<GAFObject*>(tolua_tousertype(L, 1, nullptr));
  char message[160];
  // tolua_error does not return, so the code below runs with a valid self although there is no
  // return statement here. The same holds for the boolean check further down.
  if (!self) {
    std::snprintf(message, sizeof message, "invalid 'cobj' in function '%s'", cName);
    tolua_error(L, message, nullptr);
  }
  if (Argc(L) != 1)
    return luaL_error(L, "%s has wrong number of arguments: %d, was expecting %d \n", luaName, Argc(L), 1);
  if (!lua_isboolean(L, 2)) {
    std::snprintf(message, sizeof message, "invalid arguments in function '%s'", cName);
    tolua_error(L, message, nullptr);
  }
  (self->*Op)(lua_toboolean(L, 2) != 0);
  return 0;
}
int Object_stopSound(lua_State* L) {
  return SoundMethod<&GAFObject::stopSound>(L, "gaf.GAFObject:stopSound", "lua_gaf_GAFObject_stopSound");
}
int Object_pauseSound(lua_State* L) {
  return SoundMethod<&GAFObject::pauseSound>(L, "gaf.GAFObject:pausSound", "lua_gaf_GAFObject_pauseSound");
}
int Object_resumSound(lua_State* L) {
  return SoundMethod<&GAFObject::resumSound>(L, "gaf.GAFObject:resumSound", "lua_gaf_GAFObject_resumSound");
}

// ---- gaf.GAFMovieClip, gaf.GAFAssetTextureManager ----
int Clip_new(lua_State* L) { return New<GAFMovieClip>(L, kClip, "gaf.GAFMovieClip:new"); }
// The program must be a value of the engine's own "cc.GLProgram" type; anything else, or a null
// one, raises instead of clearing the current program.
int Clip_setGLProgram(lua_State* L) {
  return Method<GAFMovieClip, 1>(L, kClip, "gaf.GAFMovieClip:setGLProgram", [](lua_State* S, GAFMovieClip* self) {
    auto* program = ToObject<cocos2d::GLProgram>(S, 2, "cc.GLProgram");
    if (!program) return -1;
    self->setGLProgram(program);
    return 0;
  });
}
int Textures_new(lua_State* L) { return New<GAFAssetTextureManager>(L, kTextures, "gaf.GAFAssetTextureManager:new"); }
// Takes (id, texture). Both are validated before the swap, so a bad id or a bad texture leaves the
// manager unchanged.
int Textures_swapTexture(lua_State* L) {
  return Method<GAFAssetTextureManager, 2>(L, kTextures, "gaf.GAFAssetTextureManager:swapTexture",
                                           [](lua_State* S, GAFAssetTextureManager* self) {
                                             uint32_t id;
                                             auto* texture = ToObject<cocos2d::Texture2D>(S, 3, "cc.Texture2D");
                                             if (!ToUint(S, 2, &id) || !texture) return -1;
                                             lua_pushboolean(S, self->swapTexture(id, texture));
                                             return 1;
                                           });
}
int Textures_getMemoryConsumptionStat(lua_State* L) {
  return PushNumber<GAFAssetTextureManager>(L, kTextures, "gaf.GAFAssetTextureManager:getMemoryConsumptionStat",
                                            [](GAFAssetTextureManager* t) { return t->getMemoryConsumptionStat(); });
}

// ---- module functions ----
// A handler's function reference, released with the listener that holds it
// (when its Lua state is still the engine's).
class HandlerRef {
 public:
  // Takes over the reference, which the destructor gives back. A ref of 0 stands for no function,
  // and both the destructor and Deliver do nothing for it.
  HandlerRef(lua_State* L, int ref) : state_(L), ref_(ref) {}
  ~HandlerRef() {
    if (!ref_) return;
    // The number has meaning just in the registry of the state that issued it. After an engine
    // restart the same number could name another function, so it is released only while that state
    // is still current.
    if (lua_State* L = state_.Current("gaf event listener")) toluafix_remove_function_by_refid(L, ref_);
  }
  // Copying is ruled out because two owners would release the same reference twice.
  HandlerRef(const HandlerRef&) = delete;
  HandlerRef& operator=(const HandlerRef&) = delete;

  // Calls the handler with the four parameters of a timeline action.
  void Deliver(cocos2d::EventCustom* event) const {
    // Custom events are matched by name, so an unrelated event with the same name can arrive here.
    // The cast keeps only timeline events, as others have no action to read parameters from.
    auto* timelineEvent = dynamic_cast<gaf::GAFTimelineEvent*>(event);
    if (!ref_ || !timelineEvent || !event->getUserData()) return;
    // This must come before the stack is fetched: LuaEngine gives the current state's stack, and
    // ref_ may be called on it only if that is the state it was made in.
    if (!state_.Current("gaf event")) return;
    cocos2d::LuaStack* stack = cocos2d::LuaEngine::getInstance()->getLuaStack();
    for (const std::string& p : timelineEvent->getAction().params)
      stack->pushString(p.c_str(), static_cast<int>(p.size()));
    // Takes exactly four values from the stack as arguments, so the loop above must have pushed
    // four strings. clean then empties the stack, so nothing left by the handler builds up from
    // event to event.
    stack->executeFunctionByHandler(ref_, 4);
    stack->clean();
  }

 private:
  LuaStateRef state_;
  int ref_;
};

// A plain module function, so arguments start at index 1: gaf.addEventListener(name, handler). A
// wrong count, a missing name or an absent dispatcher makes it return silently, where the class
// methods would raise.
int gaf_addEventListener(lua_State* L) {
  if (lua_gettop(L) != 2) return 0;
  const char* name = lua_tostring(L, 1);
  int ref = toluafix_ref_function(L, 2, 0);
  cocos2d::Director* director = cocos2d::Director::getInstance();
  cocos2d::EventDispatcher* dispatcher = director ? director->getEventDispatcher() : nullptr;
  if (!name || !dispatcher) {
    // The reference was taken before the name was checked, so this early exit must release it or
    // the function would stay in the registry.
    if (ref) toluafix_remove_function_by_refid(L, ref);
    return 0;
  }
  // The listener is stored as a std::function, which has to be copyable, while HandlerRef is not.
  // Sharing one HandlerRef among the copies means the Lua function is released once, when the last
  // copy goes with the listener.
  auto handler = std::make_shared<HandlerRef>(L, ref);
  dispatcher->addCustomEventListener(name, [handler](cocos2d::EventCustom* event) { handler->Deliver(event); });
  return 0;
}

// Removes by name and not by handler: every custom listener under that name goes, including those
// added by other scripts or by C++ code. Destroying the listeners made above also releases their
// Lua functions.
int gaf_removeEventListener(lua_State* L) {
  if (lua_gettop(L) != 1) return 0;
  const char* name = lua_tostring(L, 1);
  cocos2d::Director* director = cocos2d::Director::getInstance();
  if (name && director && director->getEventDispatcher())
    director->getEventDispatcher()->removeCustomEventListeners(name);
  return 0;
}

// One entry of a class's function table: the name scripts use and the C function behind it.
struct Fn {
  const char* name;
  lua_CFunction fn;
};

// Both the type and its base must already be known to tolua++, which is why luaopen_gaf declares
// all types first. An empty base means no parent. The collector is left null for the
// reference-counted cocos2d classes; just GAFTimeline, whose values Lua owns outright, passes one.
void RegisterClass(lua_State* L, const char* lname, const char* type, const char* base, std::initializer_list<Fn> fns,
                   lua_CFunction collector = nullptr) {
  tolua_cclass(L, lname, type, base, collector);
  tolua_beginmodule(L, lname);
  for (const Fn& f : fns) tolua_function(L, f.name, f.fn);
  tolua_endmodule(L);
}

// Sounds of animations follow the use-RTC-audio switch at each play; a
// sound's later operations go to the engine that plays it.
class SwitchedGafSounds : public gaf::GAFSoundEngine {
 public:
  // Marks a Play as belonging to the RTC engine. It works as long as the plays returned by
  // audioEngine() carry a different engine value.
  static constexpr int kRtc = 1;
  Play play(const std::string& path, bool loop) override {
    if (!UseRtcAudio()) return audioEngine()->play(path, loop);
    // The id is returned together with the tag, since an id means something only to the engine
    // that issued it. The sound starts at full volume, 1.0.
    return {tovel_rtc::RTCAudioEngine::getInstance()->play2d(path.c_str(), loop, 1.0f), kRtc};
  }
  // Decides by the tag and not by the current switch. A sound started as {7, kRtc} is still
  // stopped in the RTC engine after the switch is turned off; asking the other engine for id 7
  // could hit a different sound.
  void stop(const Play& p) override {
    if (p.engine == kRtc)
      tovel_rtc::RTCAudioEngine::getInstance()->stop(p.id);
    else
      audioEngine()->stop(p);
  }
  void pause(const Play& p) override {
    if (p.engine == kRtc)
      tovel_rtc::RTCAudioEngine::getInstance()->pause(p.id);
    else
      audioEngine()->pause(p);
  }
  void resume(const Play& p) override {
    if (p.engine == kRtc)
      tovel_rtc::RTCAudioEngine::getInstance()->resume(p.id);
    else
      audioEngine()->resume(p);
  }
};

}  // namespace

// May be called repeatedly: the static engine is created on the first call, and later calls
// install the same object again.
void InstallGafSoundEngine() {
  // Never destroyed: objects destroyed late at exit may still stop their sounds.
  static auto* engine = new SwitchedGafSounds();
  gaf::GAFSoundEngine::install(engine);
}

int luaopen_gaf(lua_State* L) {
  // The C++ type names are kept per process and need registering once. Everything after this block
  // belongs to one Lua state and is repeated for each state that opens the module.
  static bool typesKnown = false;
  if (!typesKnown) {
    // Ties the C++ runtime type to its Lua type name for objects pushed through a cocos2d::Ref
    // pointer. Sequences and timelines are absent because PushObject is not used for them.
    cocos2d::registerLuaTypeName(typeid(GAFAsset), kAsset);
    cocos2d::registerLuaTypeName(typeid(GAFSprite), kSprite);
    cocos2d::registerLuaTypeName(typeid(GAFObject), kObject);
    cocos2d::registerLuaTypeName(typeid(GAFMovieClip), kClip);
    cocos2d::registerLuaTypeName(typeid(GAFAssetTextureManager), kTextures);
    typesKnown = true;
  }
  InstallGafSoundEngine();
  int top = lua_gettop(L);
  tolua_open(L);
  // All type names, including the cc ones used as bases, are declared before any class is
  // registered, because registration links a class to its base by name.
  for (const char* type : {"cc.Ref", "cc.Node", "cc.Sprite", kAsset, kSprite, kSequence, kObject, kClip, kTextures,
                           kTimeline})
    tolua_usertype(L, type);
  // A null module name stands for the global table, so "gaf" opened inside it becomes a global.
  // Each beginmodule needs its own endmodule at the end.
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "gaf", 0);
  tolua_beginmodule(L, "gaf");
  RegisterClass(L, "GAFAsset", kAsset, "cc.Ref",
                {{"new", Asset_new},
                 {"create", Asset_create},
                 {"createWithBundle", Asset_createWithBundle},
                 {"initWithGAFFile", Asset_initWithGAFFile},
                 {"initWithGAFBundle", Asset_initWithGAFBundle},
                 {"createObject", Asset_createObject},
                 {"createObjectAndRun", Asset_createObjectAndRun},
                 {"getRootTimeline", Asset_getRootTimeline},
                 {"getTimelineByName", Asset_getTimelineByName},
                 {"getTextureManager", Asset_getTextureManager},
                 {"getGAFFileName", Asset_getGAFFileName},
                 {"getSceneWidth", Asset_getSceneWidth},
                 {"setSceneWidth", Asset_setSceneWidth},
                 {"getSceneHeight", Asset_getSceneHeight},
                 {"setSceneHeight", Asset_setSceneHeight},
                 {"getSceneFps", Asset_getSceneFps},
                 {"setSceneFps", Asset_setSceneFps},
                 {"getSceneColor", Asset_getSceneColor},
                 {"setSceneColor", Asset_setSceneColor},
                 {"desiredAtlasScale", Asset_desiredAtlasScale},
                 {"setDesiredAtlasScale", Asset_setDesiredAtlasScale},
                 {"setTextureLoadDelegate", Asset_setTextureLoadDelegate},
                 {"isAssetVersionPlayable", Asset_isAssetVersionPlayable}});
  RegisterClass(L, "GAFSprite", kSprite, "cc.Sprite", {{"new", Sprite_new}, {"setLocator", Sprite_setLocator}});
  RegisterClass(L, "GAFAnimationSequence", kSequence, "", {{"length", Sequence_length}});
  // Bases are registered before the classes built on them: GAFSprite, then GAFObject, then
  // GAFMovieClip. Through this chain a movie clip passes the receiver check for GAFObject, so
  // scripts can call start or setFrame on it without separate entries.
  RegisterClass(L, "GAFObject", kObject, kSprite,
                {{"new", Object_new},
                 {"create", Object_create},
                 {"init", Object_init},
                 {"start", Object_start},
                 {"stop", Object_stop},
                 {"pauseAnimation", Object_pauseAnimation},
                 {"resumeAnimation", Object_resumeAnimation},
                 {"gotoAndStop", Object_gotoAndStop},
                 {"gotoAndPlay", Object_gotoAndPlay},
                 {"playSequence", Object_playSequence},
                 {"clearSequence", Object_clearSequence},
                 {"hasSequences", Object_hasSequences},
                 {"setAnimationRunning", Object_setAnimationRunning},
                 {"getIsAnimationRunning", Object_getIsAnimationRunning},
                 {"setFrame", Object_setFrame},
                 {"getCurrentFrameIndex", Object_getCurrentFrameIndex},
                 {"getTotalFrameCount", Object_getTotalFrameCount},
                 {"getStartFrame", Object_getStartFrame},
                 {"getEndFrame", Object_getEndFrame},
                 {"setLooped", Object_setLooped},
                 {"isLooped", Object_isLooped},
                 {"setReversed", Object_setReversed},
                 {"isReversed", Object_isReversed},
                 {"isDone", Object_isDone},
                 {"setFps", Object_setFps},
                 {"getFps", Object_getFps},
                 {"setFpsLimitations", Object_setFpsLimitations},
                 {"enableTick", Object_enableTick},
                 {"getObjectByName", Object_getObjectByName},
                 {"getTimeLine", Object_getTimeLine},
                 {"getBoundingBoxForCurrentFrame", Object_getBoundingBoxForCurrentFrame},
                 {"isVisibleInCurrentFrame", Object_isVisibleInCurrentFrame},
                 {"setAnimationStartedNextLoopDelegate", Object_setAnimationStartedNextLoopDelegate},
                 {"setAnimationFinishedPlayDelegate", Object_setAnimationFinishedPlayDelegate},
                 {"setFramePlayedDelegate", Object_setFramePlayedDelegate},
                 {"stopSound", Object_stopSound},
                 {"pauseSound", Object_pauseSound},
                 {"resumSound", Object_resumSound}});
  RegisterClass(L, "GAFMovieClip", kClip, kObject, {{"new", Clip_new}, {"setGLProgram", Clip_setGLProgram}});
  RegisterClass(L, "GAFAssetTextureManager", kTextures, "cc.Ref",
                {{"new", Textures_new},
                 {"swapTexture", Textures_swapTexture},
                 {"getMemoryConsumptionStat", Textures_getMemoryConsumptionStat}});
  // Timelines handed out by assets and objects, passed back to create and init.
  RegisterClass(L, "GAFTimeline", kTimeline, "", {}, CollectTimeline);
  // These two go into the gaf table itself and are called with a dot. A colon call would add the
  // table as an extra argument, and the count check would make the function do nothing.
  tolua_function(L, "addEventListener", gaf_addEventListener);
  tolua_function(L, "removeEventListener", gaf_removeEventListener);
  tolua_endmodule(L);
  tolua_endmodule(L);
  // Restores the height saved on entry, so whatever the registration calls left behind does not
  // reach the caller.
  lua_settop(L, top);
  return 0;
}

}  // namespace tovel_cocos
