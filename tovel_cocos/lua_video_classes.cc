/*
 * Binds the video manager and its face records to Lua through tolua++, or registers nothing when
 * the room service is not built in. A method call runs in a fixed order: MethodArgs tests the
 * stack, Self fetches the manager, IntArg narrows the numbers, and then the manager is called and
 * its answer pushed. A wrong type raises a Lua error, while a number that does not fit 32 bits is
 * logged and gives a failure result or leaves the target untouched. Rectangles and points read
 * from a face are pointers into that face, not copies, so each one holds the face in its peer
 * table to keep the memory alive.
 */
#include "tovel_cocos/lua_video_classes.h"

#if !defined(TOVEL_WITH_ROOM_SERVICE)

namespace tovel_cocos {
// Built without the real-time layer: no video manager to reach.
int tolua_video_classes_open(lua_State*) { return 0; }
}  // namespace tovel_cocos

#else

#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include <tolua++.h>

#include "tovel_rtc/video/video_mgr.h"
#include "tovel_rtc/video/video_types.h"
#include "webrtc/base/logging.h"

// The face record is copied whole between the manager and scripts.
static_assert(sizeof(tovel_rtc::FaceInfo) == 104, "FaceInfo is 104 bytes: width, height, rc and five points");

namespace tovel_cocos {
namespace {

using tovel_rtc::FaceInfo;
using tovel_rtc::IVideoMgr;
using tovel_rtc::Point;
using tovel_rtc::WndRect;

// The same strings serve for registration, type tests and pushes; tolua++ finds a type's metatable
// by this name, so a spelling that differs in one place would make each test of that type fail.
const char kMgrType[] = "tovel_rtc::IVideoMgr";
const char kRectType[] = "tovel_rtc::WndRect";
const char kFaceType[] = "tovel_rtc::FaceInfo";
const char kPointType[] = "tovel_rtc::Point";
// Key, in a referring object's peer table, of the object that holds its memory.
const char kOwnerKey[] = ".tovel_owner";
// Bound for script indices into FaceInfo::points. It agrees with the size asserted above: 8 bytes
// of width and height, 16 of rectangle and 5 * 16 of points make 104.
constexpr int kFacePoints = 5;

// tolua++ raises through longjmp: the functions below keep no C++ object with
// a destructor alive across a call that may raise.

// n truncated toward zero, as a C cast would, but only when the result fits;
// the cast itself is undefined for NaN and out-of-range values.
bool TruncToInt32(double n, int* out) {
  // The limits lie one past each end because truncation comes afterwards: 2147483647.9 passes and
  // gives 2147483647, while 2147483648.0 is refused. On refusal *out keeps its value, so callers
  // initialise it.
  if (!std::isfinite(n) || n <= -2147483649.0 || n >= 2147483648.0) return false;
  *out = static_cast<int>(n);
  return true;
}

// Raises the tolua++ argument error of `function`.
int ArgumentError(lua_State* L, const char* function, tolua_Error* err) {
  // A plain array, since tolua_error jumps out of this frame; snprintf cuts a long name instead of
  // overrunning it.
  char message[96];
  snprintf(message, sizeof(message), "#ferror in function '%s'.", function);
  // The leading "#f" makes tolua++ append the argument number and the found and expected types,
  // which it takes from err.
  tolua_error(L, message, err);
  // Not reached, because tolua_error raises; it lets callers write "return ArgumentError(...)".
  return 0;
}

// Raises when a method was called on a nil manager.
IVideoMgr* Self(lua_State* L, const char* function) {
  // The type test in MethodArgs lets nil through as a user type, so the null pointer has to be
  // caught here before a method uses it.
  auto* self = static_cast<IVideoMgr*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in function '%s'", function);
    tolua_error(L, message, nullptr);
  }
  // Callers use the result without testing it, since the null case has already raised.
  return self;
}

// Tests the manager object at 1 and the arguments from 2 against `kinds`:
// 's' string, 'n' number, 'o' optional number, 'b' boolean; nothing may follow.
bool MethodArgs(lua_State* L, const char* kinds, tolua_Error* err) {
  // Nothing is raised here: err is left describing the first mismatch, and the caller raises with
  // its own function name.
  if (!tolua_isusertype(L, 1, kMgrType, 0, err)) return false;
  int i = 2;
  for (const char* k = kinds; *k; ++k, ++i) {
    // The last branch takes 'b' and also whatever other letter is given, so a new kind needs its
    // own case before it.
    bool ok = *k == 's'   ? tolua_isstring(L, i, 0, err)
              : *k == 'n' ? tolua_isnumber(L, i, 0, err)
              : *k == 'o' ? tolua_isnumber(L, i, 1, err)
                          : tolua_isboolean(L, i, 0, err);
    if (!ok) return false;
  }
  // After the loop i is one past the last declared argument. For "ns" slots 2 and 3 are tested and
  // slot 4 must be absent; even an explicit nil there is refused.
  return tolua_isnoobj(L, i, err) != 0;
}

// Text of a string argument; nil (which tolua++ lets through) is the empty text.
const char* Text(lua_State* L, int i) {
  // The pointer belongs to the Lua string, so it is good only while that value stays on the stack.
  const char* s = tolua_tostring(L, i, "");
  return s ? s : "";
}

// The object that holds the memory, from a proxy or peer table at `table`.
void PushOwner(lua_State* L, int table) {
  // The key is pushed before the lookup, so `table` must be a positive index. The raw read matters
  // for the pts proxy, whose __index would otherwise run get_pts_item with this key.
  lua_pushstring(L, kOwnerKey);
  lua_rawget(L, table);
}

// A number argument the script gave out of the 32-bit range: logged, and the
// method answers its failure value.
bool IntArg(lua_State* L, int i, const char* function, int* out, double def = 0) {
  // def applies when the argument was left out; GetVideo relies on this to get 0 for its optional
  // last argument.
  double n = tolua_tonumber(L, i, def);
  if (TruncToInt32(n, out)) return true;
  LOG(LS_ERROR) << "tovel_rtc.IVideoMgr." << function << ": argument " << i << " (" << n
                << ") is not a 32-bit integer";
  return false;
}

// Pushes the object at `address` inside the object at `owner` and makes the
// pushed object hold its owner, so that the memory it refers to stays alive
// as long as the script keeps either.
void PushInner(lua_State* L, int owner, void* address, const char* type) {
  // tolua++ remembers userdata by address, so this may return the object that an earlier read of
  // the same field produced.
  tolua_pushusertype(L, address, type);
  lua_getfenv(L, -1);
  // tolua++ marks a userdata without a peer by giving it the registry as its environment, so a
  // table alone does not prove that a peer exists.
  bool has_peer = lua_istable(L, -1) && !lua_rawequal(L, -1, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  // A userdata that comes back with a peer got it from an earlier call here and already holds its
  // owner.
  if (has_peer) return;
  // The collector marks a userdata's environment, so an owner stored in this table lives at least
  // as long as the inner object.
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, owner);
  lua_setfield(L, -2, kOwnerKey);
  lua_setfenv(L, -2);
}

// --- fields --------------------------------------------------------------

// Integer field getter and setter of type T (owner named for the messages).
template <typename T, int32_t T::*Field>
int GetInt(lua_State* L, const char* field) {
  // The member pointer is a template argument, so one body serves each integer field without
  // run-time dispatch.
  T* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, message, nullptr);
  }
  tolua_pushnumber(L, static_cast<lua_Number>(self->*Field));
  return 1;
}

// Self is tested before the value, and a value of the wrong type raises before the field is
// touched.
template <typename T, int32_t T::*Field>
int SetInt(lua_State* L, const char* field) {
  T* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  tolua_Error err;
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, message, nullptr);
  }
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
  int value = 0;
  // Fractions are dropped: 2.9 stores 2 and -2.9 stores -2. A number such as 1e10 does not raise;
  // the field stays as it was and the script carries on.
  if (TruncToInt32(tolua_tonumber(L, 2, 0), &value))
    self->*Field = value;
  else
    LOG(LS_ERROR) << "tovel_rtc: " << field << " = " << tolua_tonumber(L, 2, 0)
                  << " is not a 32-bit integer; the field keeps " << self->*Field;
  return 0;
}

// Same scheme as GetInt, without a conversion because Lua numbers are doubles.
template <typename T, double T::*Field>
int GetDouble(lua_State* L, const char* field) {
  T* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, message, nullptr);
  }
  tolua_pushnumber(L, self->*Field);
  return 1;
}

// Unlike SetInt there is no range test, so NaN and infinities are stored as given.
template <typename T, double T::*Field>
int SetDouble(lua_State* L, const char* field) {
  T* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  tolua_Error err;
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, message, nullptr);
  }
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
  self->*Field = tolua_tonumber(L, 2, 0);
  return 0;
}

// One word supplies both the member pointer and the text for error messages, so the two cannot
// drift apart. TOVEL_INT_FIELD(WndRect, x) yields get_WndRect_x and set_WndRect_x.
#define TOVEL_INT_FIELD(T, name)                                               \
  int get_##T##_##name(lua_State* L) { return GetInt<T, &T::name>(L, #name); } \
  int set_##T##_##name(lua_State* L) { return SetInt<T, &T::name>(L, #name); }
#define TOVEL_DOUBLE_FIELD(T, name)                                               \
  int get_##T##_##name(lua_State* L) { return GetDouble<T, &T::name>(L, #name); } \
  int set_##T##_##name(lua_State* L) { return SetDouble<T, &T::name>(L, #name); }

// The functions generated here are the ones tolua_video_classes_open names in its tolua_variable
// calls; a new field needs a line in both places.
TOVEL_INT_FIELD(WndRect, x)
TOVEL_INT_FIELD(WndRect, y)
TOVEL_INT_FIELD(WndRect, width)
TOVEL_INT_FIELD(WndRect, height)
TOVEL_DOUBLE_FIELD(Point, x)
TOVEL_DOUBLE_FIELD(Point, y)
TOVEL_INT_FIELD(FaceInfo, width)
TOVEL_INT_FIELD(FaceInfo, height)

FaceInfo* FaceSelf(lua_State* L, const char* field) {
  // Used by the fields that are not plain numbers; it raises on nil, so its callers dereference
  // the result directly.
  auto* self = static_cast<FaceInfo*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    char message[96];
    snprintf(message, sizeof(message), "invalid 'self' in accessing variable '%s'", field);
    tolua_error(L, message, nullptr);
  }
  return self;
}

// Gives a reference into the face: "info.rc.x = 5" in a script changes the face itself.
int get_FaceInfo_rc(lua_State* L) {
  FaceInfo* self = FaceSelf(L, "rc");
  PushInner(L, 1, &self->rc, kRectType);
  return 1;
}

int set_FaceInfo_rc(lua_State* L) {
  FaceInfo* self = FaceSelf(L, "rc");
  tolua_Error err;
  // tolua_isusertype accepts nil, so nil is tested separately; without that the copy below would
  // read through a null pointer.
  if (tolua_isvaluenil(L, 2, &err) || !tolua_isusertype(L, 2, kRectType, 0, &err))
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  // Copied by value, so later changes to the assigned rectangle do not reach the face.
  self->rc = *static_cast<WndRect*>(tolua_tousertype(L, 2, nullptr));
  return 0;
}

// info.pts: a proxy table that holds the face object and indexes its points
// from 0 to 4.
int PointIndex(lua_State* L, FaceInfo** face) {
  // Argument 1 is the proxy table, not a userdata, so the face has to be taken from its owner
  // entry first.
  PushOwner(L, 1);
  *face = static_cast<FaceInfo*>(tolua_tousertype(L, -1, nullptr));
  // Restores the stack, so the script's index and value keep their places at 2 and 3.
  lua_pop(L, 1);
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in array indexing.", &err);
  int index = -1;
  // Truncation comes before the range test: 4.9 reads point 4, while 5 raises.
  if (!TruncToInt32(tolua_tonumber(L, 2, 0), &index) || index < 0 || index >= kFacePoints)
    tolua_error(L, "array indexing out of range.", nullptr);
  if (!*face) tolua_error(L, "invalid 'self' in accessing variable 'pts'", nullptr);
  return index;
}

// The face is pushed again because PointIndex popped it and PushInner needs it as a stack index.
// The point then holds the face itself, so it does not depend on the proxy staying alive.
int get_pts_item(lua_State* L) {
  FaceInfo* face = nullptr;
  int index = PointIndex(L, &face);
  PushOwner(L, 1);
  PushInner(L, lua_gettop(L), &face->points[index], kPointType);
  return 1;
}

// The index is checked before the value; the point is copied into the face, so the assigned object
// stays independent.
int set_pts_item(lua_State* L) {
  FaceInfo* face = nullptr;
  int index = PointIndex(L, &face);
  tolua_Error err;
  if (tolua_isvaluenil(L, 3, &err) || !tolua_isusertype(L, 3, kPointType, 0, &err))
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  face->points[index] = *static_cast<Point*>(tolua_tousertype(L, 3, nullptr));
  return 0;
}

// FaceSelf is called just for its nil test. Each read builds a new proxy, so two reads give
// different tables that refer to the same points.
int get_FaceInfo_pts(lua_State* L) {
  FaceSelf(L, "pts");
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, 1);
  // This must come before the metatable is set: afterwards the store of a missing key would go to
  // __newindex, that is to set_pts_item, and fail as a bad index.
  lua_setfield(L, -2, kOwnerKey);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, get_pts_item);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, set_pts_item);
  lua_setfield(L, -2, "__newindex");
  lua_setmetatable(L, -2);
  return 1;
}

// tolua++ runs a collector only for objects registered with tolua_register_gc. Points read through
// pts are not registered, so they are not deleted apart from the face that contains them.
int collect_Point(lua_State* L) {
  delete static_cast<Point*>(tolua_tousertype(L, 1, nullptr));
  return 0;
}

// Frees the copy made in mgr_GetFaceInfo. Rectangles and points taken from the face hold it, so
// this waits until they are gone as well.
int collect_FaceInfo(lua_State* L) {
  delete static_cast<FaceInfo*>(tolua_tousertype(L, 1, nullptr));
  return 0;
}

// --- IVideoMgr methods -----------------------------------------------------

int mgr_current(lua_State* L) {
  // A class function: argument 1 is the class table, as in tovel_rtc.IVideoMgr:current().
  tolua_Error err;
  if (!tolua_isusertable(L, 1, kMgrType, 0, &err) || !tolua_isnoobj(L, 2, &err))
    return ArgumentError(L, "current", &err);
  // Without a current manager tolua++ pushes nil. The object is not registered for collection, so
  // Lua does not own the manager.
  tolua_pushusertype(L, IVideoMgr::current(), kMgrType);
  return 1;
}

int mgr_Setup(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "ns", &err)) return ArgumentError(L, "Setup", &err);
  IVideoMgr* self = Self(L, "Setup");
  int flag = 0;
  // Each non-zero flag is passed on as 1. A flag that does not fit 32 bits skips the call
  // entirely.
  if (IntArg(L, 2, "Setup", &flag)) self->Setup(flag != 0 ? 1 : 0, Text(L, 3));
  return 0;
}

int mgr_InitLayout(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "nn", &err)) return ArgumentError(L, "InitLayout", &err);
  IVideoMgr* self = Self(L, "InitLayout");
  int style = 0, count = 0;
  // The second number is not looked at when the first fails, so at most one line is logged.
  bool ok = IntArg(L, 2, "InitLayout", &style) && IntArg(L, 3, "InitLayout", &count);
  tolua_pushboolean(L, ok && self->InitLayout(style, count));
  return 1;
}

int mgr_GetVideo(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "so", &err)) return ArgumentError(L, "GetVideo", &err);
  IVideoMgr* self = Self(L, "GetVideo");
  int after = 0;
  bool ok = IntArg(L, 3, "GetVideo", &after);
  // -1 stands for a position argument that does not fit; a left-out one is 0.
  tolua_pushnumber(L, ok ? self->GetVideo(Text(L, 2), after) : -1);
  return 1;
}

int mgr_GetVideoCount(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "", &err)) return ArgumentError(L, "GetVideoCount", &err);
  // An empty kinds string still tests self and refuses further arguments.
  tolua_pushnumber(L, Self(L, "GetVideoCount")->GetVideoCount());
  return 1;
}

int mgr_SetVideoName(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "ns", &err)) return ArgumentError(L, "SetVideoName", &err);
  IVideoMgr* self = Self(L, "SetVideoName");
  int index = 0;
  // The name is passed on only if the index fits; otherwise the script gets false.
  tolua_pushboolean(L, IntArg(L, 2, "SetVideoName", &index) && self->SetVideoName(index, Text(L, 3)));
  return 1;
}

int mgr_SetVideoVisible(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "nb", &err)) return ArgumentError(L, "SetVideoVisible", &err);
  IVideoMgr* self = Self(L, "SetVideoVisible");
  int index = 0;
  // tolua++ accepts nil as a boolean, so passing nil as the last argument hides the video.
  tolua_pushboolean(L, IntArg(L, 2, "SetVideoVisible", &index) &&
                           self->SetVideoVisible(index, tolua_toboolean(L, 3, 0) != 0));
  return 1;
}

// The third argument goes in as the starting value and comes back as the second result. If the
// index does not fit, the script gets false and its own value back.
int mgr_GetVideoVisible(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "nb", &err)) return ArgumentError(L, "GetVideoVisible", &err);
  IVideoMgr* self = Self(L, "GetVideoVisible");
  int index = 0;
  bool visible = tolua_toboolean(L, 3, 0) != 0;
  bool result = IntArg(L, 2, "GetVideoVisible", &index) && self->GetVideoVisible(index, &visible);
  tolua_pushboolean(L, result);
  tolua_pushboolean(L, visible);
  return 2;
}

int mgr_SetPortraitKit(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "sb", &err)) return ArgumentError(L, "SetPortraitKit", &err);
  IVideoMgr* self = Self(L, "SetPortraitKit");
  tolua_pushboolean(L, self->SetPortraitKit(Text(L, 2), tolua_toboolean(L, 3, 0) != 0));
  return 1;
}

// Self runs before the manager call inside the same expression, so a nil manager raises first.
int mgr_FaceDetect(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "s", &err)) return ArgumentError(L, "FaceDetect", &err);
  tolua_pushnumber(L, Self(L, "FaceDetect")->FaceDetect(Text(L, 2)));
  return 1;
}

int mgr_GetFaceCount(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "s", &err)) return ArgumentError(L, "GetFaceCount", &err);
  tolua_pushnumber(L, Self(L, "GetFaceCount")->GetFaceCount(Text(L, 2)));
  return 1;
}

// On failure nothing is returned, which a script sees as nil when it assigns the result.
int mgr_GetFaceInfo(lua_State* L) {
  tolua_Error err;
  if (!MethodArgs(L, "sn", &err)) return ArgumentError(L, "GetFaceInfo", &err);
  IVideoMgr* self = Self(L, "GetFaceInfo");
  int index = 0;
  FaceInfo info;
  // The record is filled on the C++ stack first, so a failed call allocates nothing.
  if (!IntArg(L, 3, "GetFaceInfo", &index) || !self->GetFaceInfo(Text(L, 2), index, &info)) return 0;
  tolua_pushusertype(L, new FaceInfo(info), kFaceType);
  // Hands the copy to Lua: without this registration collect_FaceInfo would not run for it and the
  // copy would leak.
  tolua_register_gc(L, lua_gettop(L));
  return 1;
}

}  // namespace

// The type names have to be registered before tolua_cclass uses them. Each tolua_beginmodule
// leaves its table on the stack until the matching tolua_endmodule, so the calls must nest
// properly.
int tolua_video_classes_open(lua_State* L) {
  tolua_open(L);  // the runtime's tables; nothing happens when the engine made them already
  // In the order the engine's binding registers them; the last three belong
  // to the live-video node.
  for (const char* type : {kMgrType, kRectType, "cricket::VideoFrame", kFaceType, kPointType})
    tolua_usertype(L, type);
  // A null name stands for the global table, which is where tovel_rtc is created.
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "tovel_rtc", 0);
  tolua_beginmodule(L, "tovel_rtc");

  // No collector: the rectangles pushed by this code lie inside a face and are freed with it.
  tolua_cclass(L, "WndRect", kRectType, "", nullptr);
  tolua_beginmodule(L, "WndRect");
  tolua_variable(L, "x", get_WndRect_x, set_WndRect_x);
  tolua_variable(L, "y", get_WndRect_y, set_WndRect_y);
  tolua_variable(L, "width", get_WndRect_width, set_WndRect_width);
  tolua_variable(L, "height", get_WndRect_height, set_WndRect_height);
  tolua_endmodule(L);

  tolua_cclass(L, "Point", kPointType, "", collect_Point);
  tolua_beginmodule(L, "Point");
  tolua_variable(L, "x", get_Point_x, set_Point_x);
  tolua_variable(L, "y", get_Point_y, set_Point_y);
  tolua_endmodule(L);

  tolua_cclass(L, "FaceInfo", kFaceType, "", collect_FaceInfo);
  tolua_beginmodule(L, "FaceInfo");
  tolua_variable(L, "width", get_FaceInfo_width, set_FaceInfo_width);
  tolua_variable(L, "height", get_FaceInfo_height, set_FaceInfo_height);
  tolua_variable(L, "rc", get_FaceInfo_rc, set_FaceInfo_rc);
  // No setter: points are replaced one by one through the proxy.
  tolua_variable(L, "pts", get_FaceInfo_pts, nullptr);
  tolua_endmodule(L);

  // No collector, so a script that drops its reference leaves the manager running.
  tolua_cclass(L, "IVideoMgr", kMgrType, "", nullptr);
  tolua_beginmodule(L, "IVideoMgr");
  tolua_function(L, "current", mgr_current);
  tolua_function(L, "InitLayout", mgr_InitLayout);
  tolua_function(L, "GetVideo", mgr_GetVideo);
  tolua_function(L, "GetVideoCount", mgr_GetVideoCount);
  tolua_function(L, "SetVideoName", mgr_SetVideoName);
  tolua_function(L, "SetVideoVisible", mgr_SetVideoVisible);
  tolua_function(L, "GetVideoVisible", mgr_GetVideoVisible);
  tolua_function(L, "SetPortraitKit", mgr_SetPortraitKit);
  tolua_function(L, "FaceDetect", mgr_FaceDetect);
  tolua_function(L, "GetFaceCount", mgr_GetFaceCount);
  tolua_function(L, "GetFaceInfo", mgr_GetFaceInfo);
  tolua_function(L, "Setup", mgr_Setup);
  tolua_endmodule(L);

  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

}  // namespace tovel_cocos

#endif
