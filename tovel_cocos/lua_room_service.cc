#include "tovel_cocos/lua_room_service.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "tovel_cocos/yuv_node.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {

namespace {

// Bounds on what a script can hand over as one value: option tables are a few
// levels deep and small; anything beyond these is a mistake of the script.
constexpr int kMaxValueDepth = 100;
// Counts tables as well as what they hold, so {1, 2} counts as 3. The limit itself is allowed; one
// more is refused.
constexpr size_t kMaxValueCount = 100000;

// Converts one value, walking tables depth first. The tables on the current path
// are remembered so that a table containing itself is refused instead of
// recursing without end; shared (non-cyclic) subtables are converted each time
// they are met, bounded by the value count.
class ValueReader {
 public:
  // One reader serves one conversion, because the count and the error are not reset.
  explicit ValueReader(lua_State* L) : L_(L) {}

  // `index` must be absolute, since ReadTable pushes onto the stack and a relative index would
  // then mean another slot. `out` is set only when the result is true.
  bool Read(int index, int depth, cocos2d::LuaValue* out) {
    if (++count_ > kMaxValueCount) return Fail("holds more than " + std::to_string(kMaxValueCount) + " values");
    switch (lua_type(L_, index)) {
      // Met only for a value passed in directly, since a Lua table holds no nil values.
      case LUA_TNIL:
        *out = cocos2d::LuaValue::booleanValue(false);
        return true;
      case LUA_TBOOLEAN:
        *out = cocos2d::LuaValue::booleanValue(lua_toboolean(L_, index) != 0);
        return true;
      case LUA_TNUMBER: {
        int value = 0;
        // 2.4 becomes 2, but 3e9 or NaN ends the whole conversion, not just this entry.
        if (!RoundToInt32(lua_tonumber(L_, index), &value))
          return Fail("holds the number " + NumberText(lua_tonumber(L_, index)) + ", not a 32-bit integer");
        *out = cocos2d::LuaValue::intValue(value);
        return true;
      }
      case LUA_TSTRING: {
        // A text that reads as a whole number in range is that number; "nan",
        // "inf" or "1e99" stay texts.
        int value = 0;
        // The text "12" therefore comes out as the integer 12, and a caller that wants a text must
        // expect an integer. The text branch takes the rest.
        if (lua_isnumber(L_, index) && RoundToInt32(lua_tonumber(L_, index), &value))
          *out = cocos2d::LuaValue::intValue(value);
        else
          *out = cocos2d::LuaValue::stringValue(lua_tostring(L_, index));
        return true;
      }
      case LUA_TTABLE:
        return ReadTable(index, depth, out);
      default:
        // Functions, userdata and threads become 0 and the conversion goes on, while a number out
        // of range stops it.
        LOG(LS_ERROR) << "error in lua_toValue " << lua_type(L_, index);
        *out = cocos2d::LuaValue::intValue(0);
        return true;
    }
  }

  // Worded to follow "lua_toValue: the value", as in "contains itself".
  const std::string& error() const { return error_; }

 private:
  bool ReadTable(int index, int depth, cocos2d::LuaValue* out) {
    // The outermost table has depth 0, so depths 0 to 99 pass, which is 100 nested tables; the
    // next one is refused.
    if (depth >= kMaxValueDepth) return Fail("is nested deeper than " + std::to_string(kMaxValueDepth) + " tables");
    const void* table = lua_topointer(L_, index);
    // Searches just the tables still open above this one. {a = s, b = s} passes because s has left
    // the path before it is met again; t.self = t does not.
    if (std::find(path_.begin(), path_.end(), table) != path_.end()) return Fail("contains itself");
    // Key, value and a copy of the key are on the stack at once at each level.
    if (!lua_checkstack(L_, 4)) return Fail("is too deep for the Lua stack");
    path_.push_back(table);
    cocos2d::LuaValueDict dict;
    bool ok = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      int keyType = lua_type(L_, -2);
      // Entries with other kinds of key, such as booleans, are skipped without an error.
      if (keyType == LUA_TSTRING || keyType == LUA_TNUMBER) {
        lua_pushvalue(L_, -2);  // a copy: converting the key itself would confuse lua_next
        std::string key = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        cocos2d::LuaValue value;
        // The value was pushed last, so the stack top is its absolute index, as Read requires.
        if (!Read(lua_gettop(L_), depth + 1, &value)) {
          // Removes the value and the key, so that each level leaves the stack as it found it when
          // a failure goes up.
          lua_pop(L_, 2);
          ok = false;
          break;
        }
        // Number keys become texts: {10, 20} turns into "1" = 10 and "2" = 20. If a table has both
        // 1 and "1", the one visited later stays.
        dict[key] = std::move(value);
      }
      lua_pop(L_, 1);
    }
    // Reached on failure too, since the loop above leaves with break and not with return; the path
    // must match the tables that are open.
    path_.pop_back();
    if (ok) *out = cocos2d::LuaValue::dictValue(dict);
    return ok;
  }

  // Keeps the first reason and returns false, so a check can refuse and return in one statement.
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  static std::string NumberText(double n) {
    // 17 significant digits tell any two doubles apart, and the longest such text, with sign and
    // exponent, is 24 characters.
    char text[32];
    snprintf(text, sizeof(text), "%.17g", n);
    return text;
  }

  lua_State* L_;
  std::vector<const void*> path_;
  size_t count_ = 0;
  std::string error_;
};

}  // namespace

// `out` stays untouched on false, so callers can preset it. 2.5 gives 2 and 3.5 gives 4;
// 2147483647.4 gives 2147483647, while 2147483647.5 rounds up to 2147483648 and is refused.
bool RoundToInt32(double n, int* out) {
  // NaN has to go first: both range comparisons below are false for it, and it would reach the
  // cast.
  if (!std::isfinite(n)) return false;
  double rounded = std::nearbyint(n);  // halves to even in the default rounding mode
  if (rounded < INT32_MIN || rounded > INT32_MAX) return false;
  *out = static_cast<int>(rounded);
  return true;
}

cocos2d::LuaValue lua_toValue(lua_State* L, int index) {
  // Makes a relative index absolute: with three values on the stack, -1 becomes 3. Pseudo-indices
  // such as the registry are at or below LUA_REGISTRYINDEX and stay as they are.
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  ValueReader reader(L);
  cocos2d::LuaValue value;
  if (reader.Read(index, 0, &value)) return value;
  LOG(LS_ERROR) << "lua_toValue: the value " << reader.error();
  // A refused value comes back as a default LuaValue and is not an error for Lua; callers that
  // need a table test for DICT.
  return cocos2d::LuaValue();
}

}  // namespace tovel_cocos

#if !defined(TOVEL_WITH_ROOM_SERVICE)

namespace tovel_cocos {
// Built without the real-time layer: scripts get no room class.
int luaopen_RoomService(lua_State*) { return 0; }
std::string RoomConfigArg(const std::string&) { return std::string(); }
// This build has no room class, so there is no room to close.
void CloseCurrentRoom() {}
}  // namespace tovel_cocos

#else

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_room_capture.h"
#include "tovel_cocos/lua_video_classes.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

using tovel_rtc::IdName;
using tovel_rtc::MediaFlags;
using tovel_rtc::MemberStats;
using tovel_rtc::RoomService;

// Names the class table in the registry's _LOADED, where PushClassTable looks it up, and starts
// the log lines.
const char kClassName[] = "tovel_rtc.RoomService";
const char kHandlerMeta[] = "tovel_rtc.RoomService_Handler";

// --- argument and result conventions -------------------------------------

void LogBadNumber(const char* function, int i, const char* expected, double n) {
  LOG(LS_ERROR) << kClassName << "." << function << ": argument " << i << " (" << n << ") is not " << expected;
}

// 64-bit identifiers are truncated (exact up to 2^53).
bool ArgInt64(lua_State* L, int i, const char* function, int64_t* out) {
  // Lua reads anything that is not a number as 0, so a missing argument passes as 0; what gets
  // refused is NaN, infinity or a number out of range.
  double n = lua_tonumber(L, i);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper test is strict because 2^63 itself does not fit, and 2^63 - 1 has no exact double to
  // compare with. -2^63 does fit.
  if (std::isfinite(n) && n >= -kLimit && n < kLimit) {
    *out = static_cast<int64_t>(n);
    return true;
  }
  LogBadNumber(function, i, "a 64-bit integer", n);
  return false;
}

// As with ArgInt64, a missing argument reads as 0. Numbers beyond float range are refused because
// the cast would be undefined.
bool ArgFloat(lua_State* L, int i, const char* function, float* out) {
  double n = lua_tonumber(L, i);
  if (std::isfinite(n) && std::fabs(n) <= FLT_MAX) {
    *out = static_cast<float>(n);
    return true;
  }
  LogBadNumber(function, i, "a finite number", n);
  return false;
}

// The pointer belongs to the Lua string and holds while the value stays on the stack. A number in
// that slot is turned into a text in place by lua_tostring.
const char* ArgText(lua_State* L, int i) {
  const char* s = lua_tostring(L, i);
  return s ? s : "";
}

bool ArgBool(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }

// Keeps the low 32 bits as a signed number, so 4000000000 reaches the script as -294967296.
void PushInt(lua_State* L, int64_t value) { lua_pushinteger(L, static_cast<int32_t>(value)); }

// Like the Push functions below, leaves exactly one table on the stack; lua_setfield takes each
// value off again.
void PushMember(lua_State* L, const IdName& member) {
  lua_createtable(L, 0, 2);
  lua_pushstring(L, member.id);
  lua_setfield(L, -2, "id");
  lua_pushstring(L, member.name);
  lua_setfield(L, -2, "name");
}

void PushMedia(lua_State* L, const MediaFlags& media) {
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, media.audio);
  lua_setfield(L, -2, "audio");
  lua_pushboolean(L, media.video);
  lua_setfield(L, -2, "video");
  lua_pushboolean(L, media.data);
  lua_setfield(L, -2, "data");
}

void PushMediaStats(lua_State* L, const tovel_rtc::MediaStats& s) {
  lua_createtable(L, 0, 7);
  PushInt(L, s.ssrc);
  lua_setfield(L, -2, "ssrc");
  PushInt(L, s.bytes);
  lua_setfield(L, -2, "bytes");
  lua_pushnumber(L, s.rate);
  lua_setfield(L, -2, "rate");
  PushInt(L, s.losts);
  lua_setfield(L, -2, "losts");
  PushInt(L, s.packets);
  lua_setfield(L, -2, "packets");
  PushInt(L, s.rtt);
  lua_setfield(L, -2, "rtt");
  PushInt(L, s.tsp);
  lua_setfield(L, -2, "tsp");
}

// The nested audio and video tables are built on top of this one and then stored by lua_setfield,
// so the outer table is at -2 each time.
void PushStats(lua_State* L, const MemberStats& s) {
  lua_createtable(L, 0, 9);
  PushInt(L, s.bsSend);
  lua_setfield(L, -2, "bsSend");
  PushInt(L, s.bsRecv);
  lua_setfield(L, -2, "bsRecv");
  lua_pushstring(L, s.route);
  lua_setfield(L, -2, "route");
  PushMediaStats(L, s.audio);
  lua_setfield(L, -2, "audio");
  PushMediaStats(L, s.video);
  lua_setfield(L, -2, "video");
  lua_pushnumber(L, s.send);
  lua_setfield(L, -2, "send");
  lua_pushnumber(L, s.recv);
  lua_setfield(L, -2, "recv");
  PushInt(L, s.volOut);
  lua_setfield(L, -2, "volOut");
  PushInt(L, s.volIn);
  lua_setfield(L, -2, "volIn");
}

// Reads the entry that luaL_register makes in the registry's _LOADED table. Removing _LOADED
// afterwards leaves just the class table on the stack.
void PushClassTable(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, kClassName);
  lua_remove(L, -2);
}

// The room service of the object at argument 1; null for anything that is
// not a live room object of this class (a deleted one included).
RoomService* ArgRoom(lua_State* L) {
  // lua_getmetatable pushes nothing when there is no metatable, so this early return leaves the
  // stack unchanged.
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return nullptr;
  PushClassTable(L);
  // Compares without metamethods. The metatable must be the class table itself, which l_new sets,
  // so userdata of other classes is turned away before its memory is read.
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  // The size must be that of one pointer, as l_new allocates it. l_delete writes null into the
  // box, and a deleted object therefore gives null here.
  if (!ours || lua_objlen(L, 1) != sizeof(RoomService*)) return nullptr;
  return *static_cast<RoomService**>(lua_touserdata(L, 1));
}

// Reads audio, video and data from consecutive arguments; data may be left out and is then off.
MediaFlags ArgMedia(lua_State* L, int first) {
  MediaFlags media;
  media.audio = ArgBool(L, first);
  media.video = ArgBool(L, first + 1);
  media.data = lua_gettop(L) >= first + 2 ? ArgBool(L, first + 2) : false;
  return media;
}

// --- the observer ----------------------------------------------------------

// Room events to the class's callback functions. Events are delivered on the
// engine's main thread (the signalling thread calls it there; a call from any
// other thread is moved there first) and only while the Lua state that made
// the room object is the engine's current one.
class LuaRoomObserver : public tovel_rtc::IRoomObserver {
 public:
  // Must run on the main thread, because the thread that constructs the observer is the one later
  // taken for it. The id recorded with the state tells it from a later state at the same address.
  explicit LuaRoomObserver(lua_State* L)
      : state_(L),
        state_id_(cocos2d::LuaStack::fromState(L) ? cocos2d::LuaStack::fromState(L)->getStateId() : 0),
        main_thread_(std::this_thread::get_id()),
        alive_(std::make_shared<bool>(true)) {}

  // Clears the flag so that calls still queued do nothing. The registry reference is released only
  // in the state it was made in, if that is still the engine's current one.
  ~LuaRoomObserver() override {
    *alive_ = false;
    // A state that was closed with an engine restart holds nothing to release.
    if (ref_ != LUA_NOREF && IsCurrentState()) luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
  }

  // Set once the userdata exists. Until then Call drops events, having no object to find the
  // callbacks through.
  void SetObjectRef(int ref) { ref_ = ref; }

  void OnMemberEnter(const IdName* member) override { DispatchMember("OnMemberEnter", member); }
  void OnMemberLeave(const IdName* member) override { DispatchMember("OnMemberLeave", member); }
  // The script gets the member table first and the result code second.
  void OnMemberOpen(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberOpen", member, result);
  }
  void OnMemberClose(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberClose", member, result);
  }
  void OnMemberSwitch(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberSwitch", member, result);
  }
  void OnRecvData(const IdName* from, const char* data, int len) override {
    IdName sender = from ? *from : IdName();
    // A null pointer or a length of zero or less gives an empty payload. The length is kept with
    // the bytes, so data containing zero bytes arrives whole.
    std::string payload(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
    Dispatch("OnRecvData", [sender, payload](lua_State* L) {
      PushMember(L, sender);
      lua_pushlstring(L, payload.data(), payload.size());
      return 2;
    });
  }
  void OnDataState(int state) override { DispatchInt("OnDataState", state); }
  void OnRoomClose(int room) override { DispatchInt("OnRoomClose", room); }
  void OnJoinRoom(int room, const IdName* me) override {
    IdName own = me ? *me : IdName();
    Dispatch("OnJoinRoom", [room, own](lua_State* L) {
      PushInt(L, room);
      PushMember(L, own);
      return 2;
    });
  }
  void OnGotStats(const IdName* member, const MemberStats* stats) override {
    IdName who = member ? *member : IdName();
    // The whole structure is copied, because the script may be called after this event has
    // returned and the pointer with it.
    MemberStats copy = stats ? *stats : MemberStats();
    Dispatch("OnGotStats", [who, copy](lua_State* L) {
      PushMember(L, who);
      PushStats(L, copy);
      return 2;
    });
  }
  void OnDisconnect(int reason) override { DispatchInt("OnDisconnect", reason); }
  void OnConnect() override {
    Dispatch("OnConnect", [](lua_State*) { return 0; });
  }

 private:
  using Pusher = std::function<int(lua_State*)>;

  // Both address and id must match: after an engine restart a new state may get the old address,
  // and the registry reference would then mean something else.
  bool IsCurrentState() const {
    cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
    if (!engine) return false;
    cocos2d::LuaStack* stack = engine->getLuaStack();
    return stack->getLuaState() == state_ && stack->getStateId() == state_id_;
  }

  // The function given to Dispatch pushes the arguments when the script is really called, on the
  // main thread, and returns how many there are.
  void DispatchMember(const char* name, const IdName* member) {
    IdName copy = member ? *member : IdName();
    Dispatch(name, [copy](lua_State* L) {
      PushMember(L, copy);
      return 1;
    });
  }
  void DispatchMemberResult(const char* name, const IdName* member, int result) {
    IdName copy = member ? *member : IdName();
    Dispatch(name, [copy, result](lua_State* L) {
      PushMember(L, copy);
      PushInt(L, result);
      return 2;
    });
  }
  void DispatchInt(const char* name, int value) {
    Dispatch(name, [value](lua_State* L) {
      PushInt(L, value);
      return 1;
    });
  }

  // On the main thread the script runs before this returns; from other threads it is queued for
  // the engine. `name` is kept as a bare pointer, so it must outlive the queue; the callers here
  // pass string literals.
  void Dispatch(const char* name, Pusher push) {
    if (std::this_thread::get_id() == main_thread_) {
      Call(name, push);
      return;
    }
    // Held weakly, so a waiting call does not keep the flag alive after the observer is gone.
    std::weak_ptr<bool> alive = alive_;
    cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread([this, alive, name, push] {
      auto token = alive.lock();
      // The flag is tested before `this` is used, since the observer may have been destroyed while
      // the call was waiting.
      if (token && *token) Call(name, push);
    });
  }

  void Call(const char* name, const Pusher& push) {
    if (!IsCurrentState() || ref_ == LUA_NOREF) return;
    lua_State* L = state_;
    // Remembered so that the one lua_settop at the end clears whatever was pushed, whichever test
    // below ended the work.
    int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1) && lua_istable(L, -1)) {
      // Callbacks are looked up by name in the object's metatable, the class table. If the script
      // has assigned none, the event is dropped without a message.
      lua_getfield(L, -1, name);
      if (lua_isfunction(L, -1)) {
        // The script function receives just the event's values; the room object is not passed.
        int nargs = push(L);
        // A protected call, so an error in the script is logged here and does not jump through the
        // engine's C++ frames.
        if (lua_pcall(L, nargs, 0, 0) != 0) {
          const char* error = lua_tostring(L, -1);
          LOG(LS_ERROR) << "error in call " << name << ":[" << (error ? error : "") << "]";
        }
      }
    }
    // Only locals are used after the callback, because the script may have deleted the room in it,
    // and the observer's members with it.
    lua_settop(L, top);
  }

  lua_State* state_;
  uint64_t state_id_;
  std::thread::id main_thread_;
  // Shared with queued calls through weak pointers; true from construction to destruction.
  std::shared_ptr<bool> alive_;
  // Registry key of the room object. As a strong reference it keeps the userdata from being
  // collected while the observer holds it.
  int ref_ = LUA_NOREF;
};

// --- class functions -------------------------------------------------------

int RegisterClassFunctions(lua_State* L);

// Script arguments are user, room number, whether to use the id (true when omitted), room name and
// type (1 when omitted). On success the one result is the new object.
int l_new(lua_State* L) {
  int argc = lua_gettop(L);
  std::string user = ArgText(L, 1);
  int64_t room = 0;
  bool useId = argc >= 3 ? ArgBool(L, 3) : true;
  std::string roomName = argc >= 4 ? ArgText(L, 4) : "";
  int type = 1;
  // A refused number makes no room object.
  if (!ArgInt64(L, 2, "new", &room) || (argc >= 5 && !ArgInt(L, 5, "new", &type))) return 0;

  auto* service = new RoomService(user.c_str(), room, useId, roomName.c_str(), type);
  auto* observer = new LuaRoomObserver(L);
  service->SetObserver(observer);  // the service owns it from here

  // Writes the listed functions into the class table again, so any that a script replaced under
  // these names are restored. Callbacks under other names stay.
  RegisterClassFunctions(L);  // leaves the class table on the stack
  int classIndex = lua_gettop(L);

  // The userdata holds just the pointer, which lets l_delete mark the object dead while the script
  // still has it.
  auto** box = static_cast<RoomService**>(lua_newuserdata(L, sizeof(RoomService*)));
  *box = service;
  // luaL_ref pops what it stores, so a copy is pushed to keep the object as the return value.
  lua_pushvalue(L, -1);
  observer->SetObjectRef(luaL_ref(L, LUA_REGISTRYINDEX));
  // The class table becomes the metatable; ArgRoom recognises the object by it and Call finds the
  // callbacks through it.
  lua_pushvalue(L, classIndex);
  lua_setmetatable(L, -2);
  return 1;
}

int l_delete(lua_State* L) {
  RoomService* service = ArgRoom(L);
  // Covers a second delete of the same object, whose box is already null.
  if (!service) return 0;
  *static_cast<RoomService**>(lua_touserdata(L, 1)) = nullptr;  // later calls see no service
  // Comes after the box is cleared, so a callback that runs while the service is being destroyed
  // cannot reach it through the object.
  delete service;
  return 0;
}

// Functions of the process, like this one, read from argument 1. Functions of a room have the
// object there and read from argument 2.
int l_ConnectUri(lua_State* L) {
  lua_pushboolean(L, RoomService::ConnectUri(ArgText(L, 1)));
  return 1;
}

int l_Connect(lua_State* L) {
  int argc = lua_gettop(L);
  // Stays in force when the script gives no port. A port that is given must lie in 1 to 65535:
  // 70000 is logged and answered with false, and no connection is tried.
  int port = 8088;
  bool secure = argc >= 3 ? ArgBool(L, 3) : false;
  if (argc >= 2 && !ArgInt(L, 2, "Connect", &port)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  if (port < 1 || port > 65535) {
    LOG(LS_ERROR) << kClassName << ".Connect: port " << port << " is outside 1-65535";
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushboolean(L, RoomService::Connect(ArgText(L, 1), port, secure));
  return 1;
}

int l_Disconnect(lua_State* L) {
  lua_pushboolean(L, RoomService::Disconnect());
  return 1;
}

int l_isConnected(lua_State* L) {
  lua_pushboolean(L, RoomService::IsConnected());
  return 1;
}

int l_SetProxy(lua_State* L) {
  lua_pushboolean(L, RoomService::SetProxy(ArgText(L, 1)));
  return 1;
}

int l_GetProxy(lua_State* L) {
  tovel_rtc::JanusClient2* client = RoomService::GetJanusClient();
  // With no client the script gets an empty text, not nil.
  std::string proxy = client ? client->GetProxy() : std::string();
  lua_pushlstring(L, proxy.data(), proxy.size());
  return 1;
}

// The service method is a template argument, so each use in the function list is a separate plain
// C function, as Lua needs. The script passes the object, a member id and the flags from argument
// 3 on.
template <bool (RoomService::*Op)(const char*, const MediaFlags*)>
int l_SetMediaOp(lua_State* L) {
  RoomService* room = ArgRoom(L);
  MediaFlags media = ArgMedia(L, 3);
  // Without a live room the right side is not evaluated and the script gets false; the other room
  // functions use the same pattern.
  lua_pushboolean(L, room && (room->*Op)(ArgText(L, 2), &media));
  return 1;
}

// Answers with a table of three flags, or with false when there is no room or the service refuses.
template <bool (RoomService::*Op)(const char*, MediaFlags*)>
int l_GetMediaOp(lua_State* L) {
  RoomService* room = ArgRoom(L);
  MediaFlags media;
  if (room && (room->*Op)(ArgText(L, 2), &media))
    PushMedia(L, media);
  else
    lua_pushboolean(L, 0);
  return 1;
}

int l_UnSubscribeMedia(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnSubscribeMedia(ArgText(L, 2)));
  return 1;
}

int l_Publish(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Publish(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_UnPublish(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnPublish());
  return 1;
}

int l_Preview(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Preview(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_UnPreview(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnPreview());
  return 1;
}

// Takes the object and one options table. False comes back without touching the room when the
// table could not be converted.
int l_Configure(lua_State* L) {
  if (lua_gettop(L) < 2) {
    LOG(LS_ERROR) << "must have two args";
    lua_pushboolean(L, 0);
    return 1;
  }
  RoomService* room = ArgRoom(L);
  cocos2d::LuaValue options = lua_toValue(L, 2);
  if (!room || options.getType() != cocos2d::LuaValueType::DICT) {
    lua_pushboolean(L, 0);
    return 1;
  }
  const auto& dict = options.dictValue();
  auto flag = [&](const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return false;
    if (it->second.getType() == cocos2d::LuaValueType::BOOLEAN) return it->second.booleanValue();
    return it->second.getType() == cocos2d::LuaValueType::INTEGER && it->second.intValue() != 0;
  };
  MediaFlags media;
  bool anyMedia = false;
  // Records whether a media key was given at all. {audio = false} passes a structure with all off,
  // while a table without media keys passes null, so the service can tell the two apart.
  for (const char* key : {"audio", "video", "data"}) anyMedia = anyMedia || dict.count(key) != 0;
  media.audio = flag("audio");
  media.video = flag("video");
  media.data = flag("data");
  int bitrate = 0;
  if (auto it = dict.find("bitrate"); it != dict.end()) {
    bitrate = it->second.getType() == cocos2d::LuaValueType::BOOLEAN ? (it->second.booleanValue() ? 1 : 0)
                                                                      : it->second.intValue();
  }
  std::string record;
  // Accepts only a value that is still a text after conversion; otherwise an empty one is passed.
  if (auto it = dict.find("record"); it != dict.end() && it->second.getType() == cocos2d::LuaValueType::STRING)
    record = it->second.stringValue();
  lua_pushboolean(L, room->Configure(anyMedia ? &media : nullptr, bitrate, flag("public"), record.c_str()));
  return 1;
}

int l_Close(lua_State* L) {
  // The object keeps its service after closing; the service is freed by delete.
  if (RoomService* room = ArgRoom(L)) room->Close();
  return 0;
}

int l_SetupData(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->SetupData(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_SendTo(lua_State* L) {
  RoomService* room = ArgRoom(L);
  // lua_tolstring reports the length, so messages may contain zero bytes. For a missing argument
  // it returns null and sets the length to 0, and an empty message is passed.
  size_t len = 0;
  const char* data = lua_tolstring(L, 3, &len);
  lua_pushboolean(L, room && room->SendTo(ArgText(L, 2), data ? data : "", static_cast<int>(len)));
  return 1;
}

int l_Broadcast(lua_State* L) {
  RoomService* room = ArgRoom(L);
  size_t len = 0;
  const char* data = lua_tolstring(L, 2, &len);
  lua_pushboolean(L, room && room->Broadcast(data ? data : "", static_cast<int>(len)));
  return 1;
}

int l_mute(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Mute(ArgBool(L, 2)));
  return 1;
}

int l_is_mute(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->IsMute());
  return 1;
}

int l_SetVolume(lua_State* L) {
  RoomService* room = ArgRoom(L);
  float volume = 0;
  // Evaluated left to right: the number is read only if there is a room, and the service is called
  // only if the number was accepted.
  lua_pushboolean(L, room && ArgFloat(L, 3, "SetVolume", &volume) && room->SetVolume(ArgText(L, 2), volume));
  return 1;
}

// An unset key gives nil, which differs from a key set to an empty text.
int l_GetConfigArgs(lua_State* L) {
  const char* value = RoomService::GetConfigArgs(ArgText(L, 1));
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

int l_SetConfigArgs(lua_State* L) {
  // A missing key goes on as null, while a missing value becomes an empty text.
  lua_pushboolean(L, RoomService::SetConfigArgs(lua_tostring(L, 1), ArgText(L, 2)));
  return 1;
}

int l_ClearConfigArgs(lua_State* L) {
  PushInt(L, RoomService::ClearConfigArgs());
  return 1;
}

// Listed under two script names, AddIceServer and AddRecvIce, which change the same servers.
int l_AddRecvIce(lua_State* L) {
  PushInt(L, RoomService::AddRecvIce(ArgText(L, 1), ArgText(L, 2), ArgText(L, 3)));
  return 1;
}

int l_ClearRecvIce(lua_State* L) {
  PushInt(L, RoomService::ClearRecvIce());
  return 1;
}

int l_UpdateRecvIce(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UpdateRecvICE());
  return 1;
}

int l_AddSendIce(lua_State* L) {
  PushInt(L, RoomService::AddSendIce(ArgText(L, 1), ArgText(L, 2), ArgText(L, 3)));
  return 1;
}

int l_ClearSendIce(lua_State* L) {
  PushInt(L, RoomService::ClearSendIce());
  return 1;
}

int l_UpdateSendIce(lua_State* L) {
  RoomService* room = ArgRoom(L);
  // This is the service's UpdateICE, reached by the script as UpdateSendIce. The script name
  // UpdateICE is bound to l_UpdateRecvIce instead.
  lua_pushboolean(L, room && room->UpdateICE());
  return 1;
}

int l_GetMember(lua_State* L) {
  RoomService* room = ArgRoom(L);
  IdName member;
  // Resets the structure on failure, so the script gets a table with a default id and name and not
  // a half-filled one.
  if (!room || !room->GetMember(ArgText(L, 2), &member)) member = IdName();
  PushMember(L, member);
  return 1;
}

int l_GetMembers(lua_State* L) {
  RoomService* room = ArgRoom(L);
  // A first call without a buffer gives the count, and a second one fills a buffer of that size. A
  // room without members gives no result at all, not an empty table.
  int count = room ? room->GetMembers(nullptr, 0) : 0;
  if (count <= 0) return 0;
  std::vector<IdName> members(static_cast<size_t>(count));
  int filled = room->GetMembers(members.data(), count);
  if (filled <= 0) return 0;
  lua_createtable(L, filled, 0);
  // Stops at the smaller of the two counts, since the buffer has room for `count` entries even if
  // the second call reports more. Lua positions start at 1, hence i + 1.
  for (int i = 0; i < filled && i < count; ++i) {
    PushMember(L, members[static_cast<size_t>(i)]);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int l_GetMyInfo(lua_State* L) {
  RoomService* room = ArgRoom(L);
  IdName me;
  if (!room || !room->GetMyInfo(&me)) me = IdName();
  PushMember(L, me);
  return 1;
}

int l_GetMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  const MemberStats* stats = room ? room->GetMemberStats(ArgText(L, 2)) : nullptr;
  // The figures are copied into a Lua table at once; a room or member without any gives a table of
  // default values.
  PushStats(L, stats ? *stats : MemberStats());
  return 1;
}

int l_StartMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  int interval = 0;
  lua_pushboolean(L, room && ArgInt(L, 3, "StartMemberStats", &interval) &&
                         room->StartMemberStats(ArgText(L, 2), interval));
  return 1;
}

int l_StopMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->StopMemberStats(ArgText(L, 2)));
  return 1;
}

int l_LeaveRoom(lua_State* L) {
  // Only posts the request, so true does not mean that the room has been left; it is also the
  // answer when there is no application object.
  if (AppDelegate* app = AppDelegate::GetInstance()) AppDelegate::PostLeaveRoom(app);
  lua_pushboolean(L, 1);
  return 1;
}

int l_EnterRoom(lua_State* L) {
  if (AppDelegate* app = AppDelegate::GetInstance()) AppDelegate::PostEnterRoom(app);
  lua_pushboolean(L, 1);
  return 1;
}

int l_LoadUrl(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  // Reads argument 2, so scripts call it with a colon, though the object itself is not used.
  lua_pushboolean(L, app && app->LoadBrowserUrl(ArgText(L, 2)));
  return 1;
}

int l_VersionNumber(lua_State* L) {
  lua_pushstring(L, TOVEL_BUILD_ID);
  return 1;
}

int l_VersionString(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  lua_pushstring(L, app ? app->GetAppVersion().c_str() : "");
  return 1;
}

int l_AppUrl(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  lua_pushstring(L, app ? app->GetStartUrl().c_str() : "");
  return 1;
}

int l_SetVideoDevice(lua_State* L) {
  RoomService* room = ArgRoom(L);
  bool ok = false;
  int index = 0;
  // lua_isnumber is also true for numeric texts, so both 1 and "1" choose a device by index, and
  // other texts choose it by name.
  if (room && !lua_isnumber(L, 2))
    ok = room->SetVideoDevice(ArgText(L, 2));
  else if (room && ArgInt(L, 2, "SetVideoDevice", &index))
    ok = room->SetVideoDevice(index);
  lua_pushboolean(L, ok);
  return 1;
}

int l_GetVideoDevice(lua_State* L) {
  RoomService* room = ArgRoom(L);
  // -1 is the answer without a room.
  PushInt(L, room ? room->GetVideoDevice() : -1);
  return 1;
}

int l_GetVideoDeviceName(lua_State* L) {
  RoomService* room = ArgRoom(L);
  const char* name = room ? room->GetVideoDeviceName() : nullptr;
  lua_pushstring(L, name ? name : "");
  return 1;
}

// --- output mute, media defaults, microphone -------------------------------

JanusAudioDeviceModule* AudioModule() { return tovel_rtc::JanusDevice::GetInstance()->GetAudioDeviceModule(); }

int l_muteOutput(lua_State* L) {
  JanusAudioDeviceModule* adm = AudioModule();
  // The state is read from argument 2, as for a method call, but it applies to the shared audio
  // module and needs no live room.
  lua_pushboolean(L, adm && adm->set_mute_output(ArgBool(L, 2)));
  return 1;
}

int l_isMuteOutput(lua_State* L) {
  JanusAudioDeviceModule* adm = AudioModule();
  // Tests the module and then its transport before asking, because either can be null.
  lua_pushboolean(L, adm && adm->transport() && adm->transport()->mute_playout());
  return 1;
}

// Reads `count` integer arguments from `first`; false (logged) when one is refused.
bool ArgInts(lua_State* L, int first, int count, const char* function, int* out) {
  // Stops at the first refused argument, when `out` may be partly filled, so callers use the
  // values only on true.
  for (int k = 0; k < count; ++k)
    if (!ArgInt(L, first + k, function, &out[k])) return false;
  return true;
}

int l_DefaultAgcParam(lua_State* L) {
  int v[2];
  bool ok = ArgInts(L, 1, 2, "DefaultAgcParam", v);
  // Applied only when both numbers were read, so a refused argument leaves the old settings in
  // place.
  if (ok) tovel_rtc::DefaultAgcParam(v[0], v[1]);
  lua_pushboolean(L, ok);
  return 1;
}

int l_DefaultAudioParam(lua_State* L) {
  int v[2];
  bool ok = ArgInts(L, 1, 2, "DefaultAudioParam", v);
  if (ok) tovel_rtc::DefaultAudioParam(v[0], v[1]);
  lua_pushboolean(L, ok);
  return 1;
}

// One body for the settings that take fps, width and height. The log names them all "VideoParam",
// whichever script function was called.
template <void (*Set)(int, int, int)>
int l_VideoParam(lua_State* L) {
  int v[3];  // fps, width, height
  bool ok = ArgInts(L, 1, 3, "VideoParam", v);
  if (ok) Set(v[0], v[1], v[2]);
  lua_pushboolean(L, ok);
  return 1;
}

int l_SetVideoAspectRatio(lua_State* L) {
  int argc = lua_gettop(L);
  float min_ratio = 0, max_ratio = 0;
  // An omitted ratio is passed on as 0; one that is given but not finite stops the call.
  bool ok = (argc < 1 || ArgFloat(L, 1, "SetVideoAspectRatio", &min_ratio)) &&
            (argc < 2 || ArgFloat(L, 2, "SetVideoAspectRatio", &max_ratio));
  if (ok) tovel_rtc::SetVideoAspectRatio(min_ratio, max_ratio);
  lua_pushboolean(L, ok);
  return 1;
}

int l_DefaultAudioCodec(lua_State* L) {
  lua_pushboolean(L, tovel_rtc::DefaultAudioCodec(ArgText(L, 1)));
  return 1;
}

int l_DefaultVideoCodec(lua_State* L) {
  lua_pushboolean(L, tovel_rtc::DefaultVideoCodec(ArgText(L, 1)));
  return 1;
}

int l_GetMicrophoneVolume(lua_State* L) {
  PushInt(L, tovel_rtc::JanusDevice::GetInstance()->GetMicrophoneVolume());
  return 1;
}

int l_SetMicrophoneVolume(lua_State* L) {
  int volume = 0;
  bool ok = ArgInt(L, 1, "SetMicrophoneVolume", &volume);
  // Tested before the cast to unsigned, where -1 would turn into a very large volume.
  if (ok && (volume < 0 || volume > 255)) {
    LOG(LS_ERROR) << kClassName << ".SetMicrophoneVolume: " << volume << " is outside 0-255";
    ok = false;
  }
  lua_pushboolean(L, ok && tovel_rtc::JanusDevice::GetInstance()->SetMicrophoneVolume(static_cast<unsigned>(volume)));
  return 1;
}

int l_GetMicrophoneBoost(lua_State* L) {
  JanusAudioDeviceModule* adm = AudioModule();
  bool on = false;
  // MicrophoneBoost returns 0 when it worked, so 1 means that the query succeeded and the boost is
  // on; a missing module gives 0.
  PushInt(L, adm && adm->MicrophoneBoost(&on) == 0 && on ? 1 : 0);
  return 1;
}

int l_SetMicrophoneBoost(lua_State* L) {
  int on = 0;
  bool ok = ArgInt(L, 1, "SetMicrophoneBoost", &on);
  lua_pushboolean(L, ok && tovel_rtc::JanusDevice::GetInstance()->SetMicrophoneBoost(on != 0));
  return 1;
}

// In the class's registration order; the capture, recording, log and
// media-server functions (lua_room_capture.cc) are added after these.
const luaL_Reg kFunctions[] = {
    {"new", l_new},
    {"delete", l_delete},
    {"ConnectUri", l_ConnectUri},
    {"Connect", l_Connect},
    {"Disconnect", l_Disconnect},
    {"_isConnected", l_isConnected},
    {"SetProxy", l_SetProxy},
    {"GetProxy", l_GetProxy},
    {"SetMemberMedia", l_SetMediaOp<&RoomService::SetMemberMedia>},
    {"GetMemberMedia", l_GetMediaOp<&RoomService::GetMemberMedia>},
    {"SetMemberStream", l_SetMediaOp<&RoomService::SetMemberStream>},
    {"GetMemberStream", l_GetMediaOp<&RoomService::GetMemberStream>},
    {"SubscribeMedia", l_SetMediaOp<&RoomService::SubscribeMedia>},
    {"UnSubscribeMedia", l_UnSubscribeMedia},
    {"Publish", l_Publish},
    {"UnPublish", l_UnPublish},
    {"Configure", l_Configure},
    {"Preview", l_Preview},
    {"UnPreview", l_UnPreview},
    {"Close", l_Close},
    {"SetupData", l_SetupData},
    {"SendTo", l_SendTo},
    {"Broadcast", l_Broadcast},
    {"mute", l_mute},
    {"is_mute", l_is_mute},
    {"muteInput", l_mute},
    {"SetVolume", l_SetVolume},
    {"isMuteInput", l_is_mute},
    {"muteOutput", l_muteOutput},
    {"isMuteOutput", l_isMuteOutput},
    {"GetConfigArgs", l_GetConfigArgs},
    {"SetConfigArgs", l_SetConfigArgs},
    {"ClearConfigArgs", l_ClearConfigArgs},
    {"AddIceServer", l_AddRecvIce},
    {"ClearIceServer", l_ClearRecvIce},
    {"UpdateICE", l_UpdateRecvIce},
    {"AddSendIce", l_AddSendIce},
    {"ClearSendIce", l_ClearSendIce},
    {"UpdateSendIce", l_UpdateSendIce},
    {"AddRecvIce", l_AddRecvIce},
    {"ClearRecvIce", l_ClearRecvIce},
    {"UpdateRecvIce", l_UpdateRecvIce},
    {"GetMember", l_GetMember},
    {"GetMembers", l_GetMembers},
    {"GetMyInfo", l_GetMyInfo},
    {"GetMemberStats", l_GetMemberStats},
    {"StartMemberStats", l_StartMemberStats},
    {"StopMemberStats", l_StopMemberStats},
    {"LeaveRoom", l_LeaveRoom},
    {"EnterRoom", l_EnterRoom},
    {"LoadUrl", l_LoadUrl},
    {"VersionNumber", l_VersionNumber},
    {"VersionString", l_VersionString},
    {"AppUrl", l_AppUrl},
    {"DefaultAgcParam", l_DefaultAgcParam},
    {"DefaultAuidoParam", l_DefaultAudioParam},
    {"DefaultAudioParam", l_DefaultAudioParam},
    {"DefaultVideoParam", l_VideoParam<tovel_rtc::DefaultVideoParam>},
    {"MaxVideoParam", l_VideoParam<tovel_rtc::DefaultVideoParam>},
    {"MinVideoParam", l_VideoParam<tovel_rtc::MinVideoParam>},
    {"SetVideoAspectRatio", l_SetVideoAspectRatio},
    {"DefaultAudioCodec", l_DefaultAudioCodec},
    {"DefaultVideoCodec", l_DefaultVideoCodec},
    {"SetVideoDevice", l_SetVideoDevice},
    {"GetVideoDevice", l_GetVideoDevice},
    {"GetVideoDeviceIdx", l_GetVideoDevice},
    {"GetVideoDeviceName", l_GetVideoDeviceName},
    {"GetMicrophoneVolume", l_GetMicrophoneVolume},
    {"SetMicrophoneVolume", l_SetMicrophoneVolume},
    {"GetMicrophoneBoost", l_GetMicrophoneBoost},
    {"SetMicrophoneBoost", l_SetMicrophoneBoost},
    {nullptr, nullptr},
};

// Registers the functions into the class table (again) and makes the table
// its own __index and __newindex, so that objects find the functions and a
// callback assigned through any object lands in the class table.
int RegisterClassFunctions(lua_State* L) {
  // Reuses the class table if it is already registered, or creates it, and leaves it on top of the
  // stack, where AddCaptureFunctions expects it.
  luaL_register(L, kClassName, kFunctions);
  AddCaptureFunctions(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  // Because assignments end up in the one class table, room.OnJoinRoom = f sets the callback for
  // all room objects, and the last assignment counts.
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__newindex");
  return 1;
}

}  // namespace

int luaopen_RoomService(lua_State* L) {
  int top = lua_gettop(L);
  // The video classes come first.
  tolua_video_classes_open(L);
  // Drops whatever the video classes left, so the steps that follow start from the known height.
  lua_settop(L, top);
  register_yuv_node_lua(L);
  AppDelegate* app = AppDelegate::GetInstance();
  LOG_TAG(rtc::LS_INFO, "AppVer") << (app ? app->GetAppVersion() : std::string()) << "(" << TOVEL_BUILD_ID << ")";
  luaL_newmetatable(L, kHandlerMeta);
  // This global has the dot in its name. It is separate from the class table, which luaL_register
  // places in field "RoomService" of the global table "tovel_rtc".
  lua_setfield(L, LUA_GLOBALSINDEX, kClassName);
  RegisterClassFunctions(L);
  // The class table stays reachable through the registry and the globals, so the stack can be
  // restored; the opener has no result.
  lua_settop(L, top);
  return 0;
}

// Returns its own copy, so the caller does not depend on the service's buffer; an unset key reads
// as an empty text.
std::string RoomConfigArg(const std::string& key) {
  const char* value = RoomService::GetConfigArgs(key.c_str());
  return value ? value : "";
}

void CloseCurrentRoom() {
  // Closes the room but does not free it, so the script's object stays usable until it is deleted.
  if (RoomService::Current) RoomService::Current->Close();
}

}  // namespace tovel_cocos

#endif
