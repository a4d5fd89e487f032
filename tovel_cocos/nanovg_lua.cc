/*
 * Gives Lua scripts the NanoVG drawing functions and the NanoSVG parser, and draws parsed SVG
 * images through NanoVG. Functions with simple parameters go through the Plain template, which
 * derives its checks and conversions from the C signature; those with out-parameters, byte strings
 * or text ranges are written by hand around Check. Two process-wide sets hold the contexts and SVG
 * records that are still alive, and a stale one raises a Lua error instead of being dereferenced.
 * A weak-keyed registry table ties strings and paints to the records that point into them. A
 * context must be added with AddLuaDrawingContext before scripts use it and removed before it is
 * destroyed.
 */
#include "tovel_cocos/nanovg_lua.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include <tolua++.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "nanosvg.h"
#include "nanovg.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {

namespace {

// ---- what scripts may still touch ---------------------------------------------

std::unordered_set<NVGcontext*>& LiveContexts() {
  // A function-local static is built on first use, whatever the start-up order of other code. The
  // set has no lock, so registration and script calls must stay on one thread.
  static std::unordered_set<NVGcontext*> contexts;
  return contexts;
}

// SVG records stay valid from their parse to nsvgDelete of their image.
std::unordered_set<const void*>& LiveSvgRecords() {
  // Images, shapes and paths share this one set, so it proves that an address is alive but not
  // which kind of record it is; the tolua++ type test covers that.
  static std::unordered_set<const void*> records;
  return records;
}

// Adds or removes the image with each of its shapes and paths. It walks the record lists, so for
// removal it must run while the image still exists.
void TrackSvgImage(NSVGimage* image, bool live) {
  auto& set = LiveSvgRecords();
  // The casts to void give both branches one type, since insert and erase return different ones.
  auto mark = [&](const void* p) { live ? (void)set.insert(p) : (void)set.erase(p); };
  mark(image);
  for (NSVGshape* s = image->shapes; s; s = s->next) {
    mark(s);
    for (NSVGpath* p = s->paths; p; p = p->next) mark(p);
  }
}

// Lua values that must outlive a userdata: a weak-keyed registry table.
const char kKeepAlive[] = "tovel.nanovg.keepalive";

// Stores table[owner] = value. The key is weak, so the entry vanishes with the owner; a second
// call for the same owner replaces the earlier value, which may then be collected.
void KeepAlive(lua_State* L, int owner, int value) {
  // Negative indices are made absolute because the pushes below shift them: with three values on
  // the stack, -1 becomes 3 + (-1) + 1 = 3.
  owner = owner < 0 ? lua_gettop(L) + owner + 1 : owner;
  value = value < 0 ? lua_gettop(L) + value + 1 : value;
  lua_getfield(L, LUA_REGISTRYINDEX, kKeepAlive);
  lua_pushvalue(L, owner);
  lua_pushvalue(L, value);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Pushes what `owner` keeps alive (nil when nothing).
void PushKept(lua_State* L, int owner) {
  // The index is fixed before the registry table goes on the stack, as in KeepAlive.
  owner = owner < 0 ? lua_gettop(L) + owner + 1 : owner;
  lua_getfield(L, LUA_REGISTRYINDEX, kKeepAlive);
  lua_pushvalue(L, owner);
  lua_rawget(L, -2);
  // Takes out the registry table beneath the result, so the caller finds exactly one new value on
  // the stack.
  lua_remove(L, -2);
}

// ---- argument conversion ----------------------------------------------------------

// Lua errors jump over C++ frames: error texts live in plain buffers, and no
// object with a destructor may be alive when one is raised.
[[noreturn]] void Raise(lua_State* L, tolua_Error* err, const char* format, const char* name) {
  // The format must hold a single %s. Long texts are cut at the buffer's size, and a missing name
  // shows as "?".
  char text[160];
  std::snprintf(text, sizeof(text), format, name ? name : "?");
  tolua_error(L, text, err);
  std::abort();  // tolua_error raises a Lua error and does not come back
}

// The "#f" prefix asks tolua++ to add the argument number and types from err, so err must have
// been filled by a failed check.
[[noreturn]] void ArgumentError(lua_State* L, const char* function, tolua_Error* err) {
  Raise(L, err, "#ferror in function '%s'.", function);
}

// Marks argument i as the offending one when a check failed before tolua++ looked.
bool Offending(int i, const char* type, tolua_Error* e) {
  // Fills the same fields a failed tolua++ check would, and returns false so that it can end a
  // condition.
  e->index = i;
  e->array = 0;
  e->type = type;
  return false;
}

// Numbers truncated toward zero, kept inside the target's range.
int64_t Truncate(lua_Number d) {
  // NaN and both infinities become 0, so an infinite size does not turn into the largest one.
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  // 9.2e18 lies a little below the int64 limit of about 9.223e18, so whatever reaches the cast
  // below is in range.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}
// Clamps instead of wrapping: 3e9 gives 2147483647, and -3.7 gives -3.
int ToInt(lua_Number d) {
  int64_t v = Truncate(d);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}
// Wraps instead of clamping, as a C conversion to a byte does: 256 gives 0, 300 gives 44 and -1
// gives 255.
unsigned char ToByte(lua_Number d) { return static_cast<unsigned char>(static_cast<uint64_t>(Truncate(d)) & 0xFF); }
// Out-of-range values, infinities included, stop at the largest float: 1e300 becomes FLT_MAX.
float ToFloat(lua_Number d) {
  if (std::isnan(d)) return 0;
  double limit = std::numeric_limits<float>::max();
  return static_cast<float>(d > limit ? limit : (d < -limit ? -limit : d));
}

// Is tests an argument and Get converts it; Get relies on Is having passed. The primary template
// has no body, so binding a function with a parameter type not listed below fails to compile.
template <class T>
struct Arg;

// tolua_isnumber also accepts strings that Lua can read as numbers, such as "12".
template <>
struct Arg<float> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return tolua_isnumber(L, i, 0, e); }
  static float Get(lua_State* L, int i) { return ToFloat(tolua_tonumber(L, i, 0)); }
};
template <>
struct Arg<int> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return tolua_isnumber(L, i, 0, e); }
  static int Get(lua_State* L, int i) { return ToInt(tolua_tonumber(L, i, 0)); }
};
// Colour components and similar bytes wrap through ToByte.
template <>
struct Arg<unsigned char> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return tolua_isnumber(L, i, 0, e); }
  static unsigned char Get(lua_State* L, int i) { return ToByte(tolua_tonumber(L, i, 0)); }
};
// Stricter than tolua_isstring, which lets nil and numbers pass: here the value must be a real
// string, so Get never returns null after a successful test.
template <>
struct Arg<const char*> {
  static bool Is(lua_State* L, int i, tolua_Error* e) {
    return lua_type(L, i) == LUA_TSTRING ? tolua_isstring(L, i, 0, e) : Offending(i, "string", e);
  }
  static const char* Get(lua_State* L, int i) { return lua_tostring(L, i); }
};

// A user type that must be given (nil refused).
bool IsRecord(lua_State* L, int i, const char* type, tolua_Error* e) {
  // tolua_isusertype alone would accept nil, and the by-value conversions below would then read
  // through a null pointer. Light userdata is refused here too.
  if (lua_type(L, i) != LUA_TUSERDATA) return Offending(i, type, e);
  return tolua_isusertype(L, i, type, 0, e);
}

// Tests the type only; whether the context is still alive is decided by LiveContext, which Fetch
// uses in place of this Get.
template <>
struct Arg<NVGcontext*> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return IsRecord(L, i, "NVGcontext", e); }
  static NVGcontext* Get(lua_State* L, int i) { return static_cast<NVGcontext*>(tolua_tousertype(L, i, nullptr)); }
};
// The colour is copied out, so the library works on a value independent of the script's object.
template <>
struct Arg<NVGcolor> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return IsRecord(L, i, "NVGcolor", e); }
  static NVGcolor Get(lua_State* L, int i) { return *static_cast<NVGcolor*>(tolua_tousertype(L, i, nullptr)); }
};
template <>
struct Arg<NVGpaint> {
  static bool Is(lua_State* L, int i, tolua_Error* e) { return IsRecord(L, i, "NVGpaint", e); }
  static NVGpaint Get(lua_State* L, int i) { return *static_cast<NVGpaint*>(tolua_tousertype(L, i, nullptr)); }
};

// Records returned by value become copies that Lua owns and collects.
template <class T>
void PushOwned(lua_State* L, const T& value, const char* type) {
  // The copy is freed by the class's Collect function, which tolua++ calls because of the
  // registration on the next line. T therefore needs a collector in its tolua_cclass call.
  tolua_pushusertype(L, new T(value), type);
  tolua_register_gc(L, lua_gettop(L));
}

// The overload is picked by the C return type in Plain::Invoke.
void Push(lua_State* L, float v) { lua_pushnumber(L, v); }
void Push(lua_State* L, const NVGcolor& c) { PushOwned(L, c, "NVGcolor"); }
void Push(lua_State* L, const NVGpaint& p) { PushOwned(L, p, "NVGpaint"); }

// Works only inside a closure made by Function, which stores the name as the first upvalue.
const char* FunctionName(lua_State* L) { return lua_tostring(L, lua_upvalueindex(1)); }

// A context argument must also still belong to a canvas.
NVGcontext* LiveContext(lua_State* L, int i) {
  // The argument's type must have been tested already. The set lookup compares the address without
  // reading the memory, so it works for a context that has since been destroyed.
  NVGcontext* ctx = Arg<NVGcontext*>::Get(L, i);
  if (!ctx || !LiveContexts().count(ctx)) Raise(L, nullptr, "invalid 'self' in function '%s'", FunctionName(L));
  return ctx;
}

template <class... A, size_t... I>
bool CheckAll(lua_State* L, tolua_Error* e, std::index_sequence<I...>) {
  return (Arg<std::decay_t<A>>::Is(L, static_cast<int>(I) + 1, e) && ...) &&
         tolua_isnoobj(L, static_cast<int>(sizeof...(A)) + 1, e);
}

// Routes context arguments through the life check, so functions bound by Plain get it without code
// of their own.
template <class T>
T Fetch(lua_State* L, int i) {
  if constexpr (std::is_same_v<T, NVGcontext*>)
    return LiveContext(L, i);
  else
    return Arg<T>::Get(L, i);
}

// A plain call: every argument checked by its C type, the result pushed.
template <auto F>
struct Plain;
// Matches a plain function pointer and takes its return and parameter types apart. F is a template
// argument, so each bound function has its own Call and Lua needs to carry just the name.
template <class R, class... A, R (*F)(A...)>
struct Plain<F> {
  static int Call(lua_State* L) {
    tolua_Error err;
    // The whole argument list is tested before the first conversion, so a bad last argument raises
    // before the library is called.
    if (!CheckAll<A...>(L, &err, std::index_sequence_for<A...>{})) ArgumentError(L, FunctionName(L), &err);
    return Invoke(L, std::index_sequence_for<A...>{});
  }
  // C++ leaves the order of the Fetch calls open, which does no harm because each reads its own
  // stack slot.
  template <size_t... I>
  static int Invoke(lua_State* L, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      F(Fetch<std::decay_t<A>>(L, static_cast<int>(I) + 1)...);
      return 0;
    } else {
      R r = F(Fetch<std::decay_t<A>>(L, static_cast<int>(I) + 1)...);
      Push(L, r);
      return 1;
    }
  }
};

// Registers a function under its name in the current module, the name kept as
// its upvalue for error texts.
void Function(lua_State* L, const char* name, lua_CFunction f) {
  // The name is pushed twice: the lower copy is the table key, the upper one is consumed as the
  // closure's upvalue. The module table must be on top of the stack on entry.
  lua_pushstring(L, name);
  lua_pushstring(L, name);
  lua_pushcclosure(L, f, 1);
  lua_rawset(L, -3);
}

// Checks the argument kinds of a hand-written binding: `kinds` holds one letter
// per argument: n number, s string, S string or nil, c context, C colour, P paint,
// G glyph position or nil, R text row or nil, I SVG image, 0 nil only.
void Check(lua_State* L, const char* kinds) {
  // Returns only if the whole list matches; callers then read their arguments without further
  // tests. Letter n of the string describes argument n.
  tolua_Error err;
  int i = 1;
  for (const char* k = kinds; *k; ++k, ++i) {
    bool ok = false;
    switch (*k) {
      case 'n': ok = tolua_isnumber(L, i, 0, &err); break;
      case 's': ok = Arg<const char*>::Is(L, i, &err); break;
      case 'S': ok = lua_isnil(L, i) || Arg<const char*>::Is(L, i, &err); break;
      case 'c': ok = IsRecord(L, i, "NVGcontext", &err); break;
      case 'C': ok = IsRecord(L, i, "NVGcolor", &err); break;
      case 'P': ok = IsRecord(L, i, "NVGpaint", &err); break;
      case 'G': ok = lua_isnil(L, i) || IsRecord(L, i, "NVGglyphPosition", &err); break;
      case 'R': ok = lua_isnil(L, i) || IsRecord(L, i, "NVGtextRow", &err); break;
      case 'I': ok = IsRecord(L, i, "NSVGimage", &err); break;
      // The nil has to be written out: nvgText(ctx, x, y, s) raises, while nvgText(ctx, x, y, s,
      // nil) passes. It fills the place of the C parameter for the text's end.
      case '0': ok = lua_isnil(L, i) && !lua_isnone(L, i); break;
    }
    if (!ok) {
      // The nil test is a plain Lua one that leaves err unset, so the fields are filled here
      // before the error text is built.
      if (*k == '0') Offending(i, "nil", &err);
      ArgumentError(L, FunctionName(L), &err);
    }
  }
  // i is now one past the last letter; a further argument is refused even if it is nil.
  if (!tolua_isnoobj(L, i, &err)) ArgumentError(L, FunctionName(L), &err);
}

// For use after Check has accepted the argument.
float Num(lua_State* L, int i) { return ToFloat(tolua_tonumber(L, i, 0)); }

// ---- hand-written functions ---------------------------------------------------------

// Six numbers for a transform: the caller's first, the rest zero; the first comes back.
struct XformArg {
  // Zeroed so that the library reads no unset element: a script passing 2 gets the matrix {2, 0,
  // 0, 0, 0, 0}.
  float t[6] = {0, 0, 0, 0, 0, 0};
  XformArg(lua_State* L, int i) { t[0] = Num(L, i); }
};

// The number passed in is overwritten; the script gets the first element of the current matrix,
// its x scale without rotation.
int l_nvgCurrentTransform(lua_State* L) {
  Check(L, "cn");
  XformArg t(L, 2);
  nvgCurrentTransform(LiveContext(L, 1), t.t);
  lua_pushnumber(L, t.t[0]);
  return 1;
}

// The result is 1, the first element of the identity matrix, whatever number was passed.
int l_nvgTransformIdentity(lua_State* L) {
  Check(L, "n");
  XformArg t(L, 1);
  nvgTransformIdentity(t.t);
  lua_pushnumber(L, t.t[0]);
  return 1;
}

// Shared by translate and scale. nvgTransformScale(0, 3, 4) answers 3, while a translation answers
// 1 because it leaves the scale at one.
template <void (*F)(float*, float, float)>
int l_TransformXY(lua_State* L) {
  Check(L, "nnn");
  XformArg t(L, 1);
  F(t.t, Num(L, 2), Num(L, 3));
  lua_pushnumber(L, t.t[0]);
  return 1;
}

// Shared by rotate and the two skews. A rotation answers the cosine of its angle in radians, so
// angle 0 gives 1.
template <void (*F)(float*, float)>
int l_TransformAngle(lua_State* L) {
  Check(L, "nn");
  XformArg t(L, 1);
  F(t.t, Num(L, 2));
  lua_pushnumber(L, t.t[0]);
  return 1;
}

// Both matrices come back through their first elements: for 2 and 3 the product starts with 2 * 3
// = 6, so the results are 6 and 3.
template <void (*F)(float*, const float*)>
int l_TransformPair(lua_State* L) {
  Check(L, "nn");
  XformArg t(L, 1), s(L, 2);
  F(t.t, s.t);
  lua_pushnumber(L, t.t[0]);
  lua_pushnumber(L, s.t[0]);
  return 2;
}

// Returns the success flag, the destination and the source, in that order. A source of 2 makes the
// matrix {2, 0, 0, 0, 0, 0}, whose determinant is 0; nanovg then writes the identity and reports
// 0, so the script gets 0, 1, 2.
int l_nvgTransformInverse(lua_State* L) {
  Check(L, "nn");
  XformArg dst(L, 1), src(L, 2);
  int ok = nvgTransformInverse(dst.t, src.t);
  lua_pushnumber(L, ok);
  lua_pushnumber(L, dst.t[0]);
  lua_pushnumber(L, src.t[0]);
  return 3;
}

// The first two numbers are overwritten by the transformed point. With matrix number 2 and the
// point (3, 4) the results are 6, 0 and 2.
int l_nvgTransformPoint(lua_State* L) {
  Check(L, "nnnnn");
  float dx = Num(L, 1), dy = Num(L, 2);
  XformArg t(L, 3);
  nvgTransformPoint(&dx, &dy, t.t, Num(L, 4), Num(L, 5));
  lua_pushnumber(L, dx);
  lua_pushnumber(L, dy);
  lua_pushnumber(L, t.t[0]);
  return 3;
}

// The result is nanovg's image handle, where 0 means that the image could not be created.
int l_nvgCreateImage(lua_State* L) {
  Check(L, "csn");
  lua_pushnumber(L, nvgCreateImage(LiveContext(L, 1), lua_tostring(L, 2), ToInt(lua_tonumber(L, 3))));
  return 1;
}

int l_nvgCreateImageMem(lua_State* L) {
  Check(L, "cnsn");
  // Fetched before the vector below exists, because a raised error would skip the vector's
  // destructor.
  NVGcontext* ctx = LiveContext(L, 1);
  size_t len = 0;
  const char* data = lua_tolstring(L, 3, &len);
  int64_t n = Truncate(lua_tonumber(L, 4));
  // A length of 500 for a 200-byte string is cut to 200, and a negative one becomes 0.
  n = n < 0 ? 0 : std::min<int64_t>(n, static_cast<int64_t>(len));  // never past the string
  // The library takes a writable pointer, and the bytes of a Lua string must not be changed.
  std::vector<unsigned char> copy(data, data + n);
  // With no bytes to decode the library is not called, and 0 is returned as for a failed image.
  lua_pushnumber(L, copy.empty() ? 0
                                 : nvgCreateImageMem(ctx, ToInt(lua_tonumber(L, 2)), copy.data(),
                                                     static_cast<int>(copy.size())));
  return 1;
}

// A data string shorter than the image needs.
[[noreturn]] void DataError(lua_State* L, int i) {
  // The string has passed its type test, so the error record is filled by hand to point at
  // argument i.
  tolua_Error err;
  Offending(i, "string", &err);
  ArgumentError(L, FunctionName(L), &err);
}

int l_nvgCreateImageRGBA(lua_State* L) {
  Check(L, "cnnns");
  int w = ToInt(lua_tonumber(L, 2)), h = ToInt(lua_tonumber(L, 3));
  size_t len = 0;
  const char* data = lua_tolstring(L, 5, &len);
  // Four bytes per pixel: a 2 by 2 image needs 16. The product is taken in 64 bits, which is
  // enough even for two sizes of 2147483647. Sizes of zero or below raise the same error.
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 > len) DataError(L, 5);
  lua_pushnumber(L, nvgCreateImageRGBA(LiveContext(L, 1), w, h, ToInt(lua_tonumber(L, 4)),
                                       reinterpret_cast<const unsigned char*>(data)));
  return 1;
}

// Scripts pass no size here, so the length needed is worked out from the size the library knows
// for this image.
int l_nvgUpdateImage(lua_State* L) {
  Check(L, "cns");
  NVGcontext* ctx = LiveContext(L, 1);
  int image = ToInt(lua_tonumber(L, 2));
  // Start at zero so that an unknown image, for which the backend writes nothing, is recognised
  // below.
  int w = 0, h = 0;
  nvgImageSize(ctx, image, &w, &h);
  size_t len = 0;
  const char* data = lua_tolstring(L, 3, &len);
  if (w <= 0 || h <= 0) return 0;  // no such image: nothing to update
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 > len) DataError(L, 3);
  nvgUpdateImage(ctx, image, reinterpret_cast<const unsigned char*>(data));
  return 0;
}

// The script's two numbers are the starting values, so they come back unchanged if the library
// writes no size.
int l_nvgImageSize(lua_State* L) {
  Check(L, "cnnn");
  int w = ToInt(lua_tonumber(L, 3)), h = ToInt(lua_tonumber(L, 4));
  nvgImageSize(LiveContext(L, 1), ToInt(lua_tonumber(L, 2)), &w, &h);
  lua_pushnumber(L, w);
  lua_pushnumber(L, h);
  return 2;
}

// The result is the font's handle, or -1 when the font could not be loaded.
int l_nvgCreateFont(lua_State* L) {
  Check(L, "css");
  lua_pushnumber(L, nvgCreateFont(LiveContext(L, 1), lua_tostring(L, 2), lua_tostring(L, 3)));
  return 1;
}

// The last number picks one face from a file that holds several.
int l_nvgCreateFontAtIndex(lua_State* L) {
  Check(L, "cssn");
  lua_pushnumber(L, nvgCreateFontAtIndex(LiveContext(L, 1), lua_tostring(L, 2), lua_tostring(L, 3),
                                         ToInt(lua_tonumber(L, 4))));
  return 1;
}

// Font bytes: a copy of at most the string's length, which the font keeps.
int FontMem(lua_State* L, int faceIndex) {
  // Shared by both font-from-memory bindings: argument 3 holds the bytes and 4 their length.
  // Argument 5 is type-tested by the callers, but its value is not used.
  NVGcontext* ctx = LiveContext(L, 1);
  size_t len = 0;
  const char* data = lua_tolstring(L, 3, &len);
  int64_t n = Truncate(lua_tonumber(L, 4));
  n = n < 0 ? 0 : std::min<int64_t>(n, static_cast<int64_t>(len));
  // An empty font is answered with -1, nanovg's value for an invalid font, without asking the
  // library.
  if (n == 0) {
    lua_pushnumber(L, -1);
    return 1;
  }
  // Taken from malloc because the 1 passed below lets the library release the block, which it does
  // with free.
  auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (!copy) {
    lua_pushnumber(L, -1);
    return 1;
  }
  std::memcpy(copy, data, static_cast<size_t>(n));
  // The kit copies what it keeps; the copy made here is always given back.
  lua_pushnumber(L, nvgCreateFontMemAtIndex(ctx, lua_tostring(L, 2), copy, static_cast<int>(n), 1,
                                            faceIndex));
  return 1;
}

// Face 0 is the first one in the data.
int l_nvgCreateFontMem(lua_State* L) {
  Check(L, "cssnn");
  return FontMem(L, 0);
}

// The sixth argument is the face index; Check has tested it before it is read here.
int l_nvgCreateFontMemAtIndex(lua_State* L) {
  Check(L, "cssnnn");
  return FontMem(L, ToInt(lua_tonumber(L, 6)));
}

// nil goes on as a null name, for which nanovg answers -1, its value for "no such font".
int l_nvgFindFont(lua_State* L) {
  Check(L, "cS");
  lua_pushnumber(L, nvgFindFont(LiveContext(L, 1), lua_isnil(L, 2) ? nullptr : lua_tostring(L, 2)));
  return 1;
}

int l_nvgAddFallbackFontId(lua_State* L) {
  Check(L, "cnn");
  lua_pushnumber(L, nvgAddFallbackFontId(LiveContext(L, 1), ToInt(lua_tonumber(L, 2)), ToInt(lua_tonumber(L, 3))));
  return 1;
}

// Returns 0, as for a failed call, when either name is nil; the library is then not asked. The
// context is checked for life in both cases.
int l_nvgAddFallbackFont(lua_State* L) {
  Check(L, "cSS");
  NVGcontext* ctx = LiveContext(L, 1);
  const char* base = lua_isnil(L, 2) ? nullptr : lua_tostring(L, 2);
  const char* fallback = lua_isnil(L, 3) ? nullptr : lua_tostring(L, 3);
  lua_pushnumber(L, base && fallback ? nvgAddFallbackFont(ctx, base, fallback) : 0);
  return 1;
}

int l_nvgResetFallbackFontsId(lua_State* L) {
  Check(L, "cn");
  nvgResetFallbackFontsId(LiveContext(L, 1), ToInt(lua_tonumber(L, 2)));
  return 0;
}

// A nil name makes this a call without effect.
int l_nvgResetFallbackFonts(lua_State* L) {
  Check(L, "cS");
  if (!lua_isnil(L, 2)) nvgResetFallbackFonts(LiveContext(L, 1), lua_tostring(L, 2));
  return 0;
}

int l_nvgFontFace(lua_State* L) {
  Check(L, "cs");
  nvgFontFace(LiveContext(L, 1), lua_tostring(L, 2));
  return 0;
}

// Text runs to the end of the Lua string (which may hold zero bytes).
const char* TextEnd(lua_State* L, int i, const char** start) {
  // Returns the end and sets *start. For a string of three bytes the end is start + 3, even if the
  // middle byte is zero. Both pointers reach into the Lua string and hold while it stays on the
  // stack.
  size_t len = 0;
  *start = lua_tolstring(L, i, &len);
  return *start + len;
}

// The result is the horizontal position after the text, as nanovg returns it.
int l_nvgText(lua_State* L) {
  Check(L, "cnns0");
  const char* s;
  const char* e = TextEnd(L, 4, &s);
  lua_pushnumber(L, nvgText(LiveContext(L, 1), Num(L, 2), Num(L, 3), s, e));
  return 1;
}

// Argument 4 is the width at which the lines break.
int l_nvgTextBox(lua_State* L) {
  Check(L, "cnnns0");
  const char* s;
  const char* e = TextEnd(L, 5, &s);
  nvgTextBox(LiveContext(L, 1), Num(L, 2), Num(L, 3), Num(L, 4), s, e);
  return 0;
}

// Argument 6 seeds the first of the four bounds. The script gets the advance and that first bound,
// the left edge; the other three stay in C++.
int l_nvgTextBounds(lua_State* L) {
  Check(L, "cnns0n");
  const char* s;
  const char* e = TextEnd(L, 4, &s);
  float b[4] = {Num(L, 6), 0, 0, 0};
  float advance = nvgTextBounds(LiveContext(L, 1), Num(L, 2), Num(L, 3), s, e, b);
  lua_pushnumber(L, advance);
  lua_pushnumber(L, b[0]);
  return 2;
}

// As in l_nvgTextBounds, only the left edge goes back; nanovg returns no advance for a box.
int l_nvgTextBoxBounds(lua_State* L) {
  Check(L, "cnnns0n");
  const char* s;
  const char* e = TextEnd(L, 5, &s);
  float b[4] = {Num(L, 7), 0, 0, 0};
  nvgTextBoxBounds(LiveContext(L, 1), Num(L, 2), Num(L, 3), Num(L, 4), s, e, b);
  lua_pushnumber(L, b[0]);
  return 1;
}

int l_nvgTextGlyphPositions(lua_State* L) {
  Check(L, "cnns0Gn");
  const char* s;
  const char* e = TextEnd(L, 4, &s);
  auto* pos = lua_isnil(L, 6) ? nullptr : static_cast<NVGglyphPosition*>(tolua_tousertype(L, 6, nullptr));
  // One userdata has room for a single record, so a count of 10 is lowered to 1 to keep the
  // library from writing past it.
  int max = pos && ToInt(lua_tonumber(L, 7)) > 0 ? 1 : 0;
  int n = nvgTextGlyphPositions(LiveContext(L, 1), Num(L, 2), Num(L, 3), s, e, pos, max);
  if (n > 0) KeepAlive(L, 6, 4);  // the position's text points into this string
  lua_pushnumber(L, n);
  return 1;
}

// The three numbers passed in are overwritten and come back as ascender, descender and line
// height.
int l_nvgTextMetrics(lua_State* L) {
  Check(L, "cnnn");
  float asc = Num(L, 2), desc = Num(L, 3), lineh = Num(L, 4);
  nvgTextMetrics(LiveContext(L, 1), &asc, &desc, &lineh);
  lua_pushnumber(L, asc);
  lua_pushnumber(L, desc);
  lua_pushnumber(L, lineh);
  return 3;
}

int l_nvgTextBreakLines(lua_State* L) {
  Check(L, "cs0nRn");
  const char* s;
  const char* e = TextEnd(L, 2, &s);
  auto* row = lua_isnil(L, 5) ? nullptr : static_cast<NVGtextRow*>(tolua_tousertype(L, 5, nullptr));
  // The same limit as for glyph positions: the script's row object holds one row.
  int max = row && ToInt(lua_tonumber(L, 6)) > 0 ? 1 : 0;
  int n = nvgTextBreakLines(LiveContext(L, 1), s, e, Num(L, 4), row, max);
  // The row's start, end and next point into the string at argument 2, which must not be collected
  // while the row can still be read.
  if (n > 0) KeepAlive(L, 5, 2);
  lua_pushnumber(L, n);
  return 1;
}

int l_nvgDebugDumpPathCache(lua_State* L) {
  Check(L, "c");
  nvgDebugDumpPathCache(LiveContext(L, 1));
  return 0;
}

// nil tells the script that parsing failed. The image is not registered for collection, so it
// lives until the script calls nsvgDelete.
void PushSvgImage(lua_State* L, NSVGimage* image) {
  if (!image) {
    lua_pushnil(L);
    return;
  }
  // Marked as alive before the script can see it, since each accessor of the SVG records asks the
  // set first.
  TrackSvgImage(image, true);
  tolua_pushusertype(L, image, "NSVGimage");
}

// The arguments are the path, the unit name and the resolution in dots per inch.
int l_nsvgParseFromFile(lua_State* L) {
  Check(L, "ssn");
  PushSvgImage(L, nsvgParseFromFile(lua_tostring(L, 1), lua_tostring(L, 2), Num(L, 3)));
  return 1;
}

int l_nsvgParse(lua_State* L) {
  Check(L, "ssn");
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  // nsvgParse writes into its input, while the bytes of a Lua string must stay as they are.
  std::string copy(text, len);  // the parser's own copy
  PushSvgImage(L, nsvgParse(copy.data(), lua_tostring(L, 2), Num(L, 3)));
  return 1;
}

// The type is tested by the 'I' of Check; this adds the life test, so a second nsvgDelete of the
// same image raises instead of freeing it twice.
NSVGimage* LiveImage(lua_State* L, int i) {
  auto* image = static_cast<NSVGimage*>(tolua_tousertype(L, i, nullptr));
  if (!image || !LiveSvgRecords().count(image))
    Raise(L, nullptr, "invalid 'self' in function '%s'", FunctionName(L));
  return image;
}

int l_nsvgDelete(lua_State* L) {
  Check(L, "I");
  NSVGimage* image = LiveImage(L, 1);
  // Must come before the deletion because it walks the image's lists. From here on, shapes and
  // paths that a script still holds raise when they are read.
  TrackSvgImage(image, false);
  nsvgDelete(image);
  return 0;
}

int l_svgDraw(lua_State* L) {
  Check(L, "cI");
  // Either life check may run first; both finish before drawing starts.
  svgDraw(LiveContext(L, 1), LiveImage(L, 2));
  return 0;
}

// ---- records -------------------------------------------------------------------------

template <class T>
int Collect(lua_State* L) {
  // The collector for colours and paints made by PushOwned. A colour read out of a paint is not
  // registered with tolua_register_gc, so it does not arrive here.
  delete static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  return 0;
}

[[noreturn]] void SelfError(lua_State* L, const char* field) {
  Raise(L, nullptr, "invalid 'self' in accessing variable '%s'", field);
}

[[noreturn]] void AssignError(lua_State* L, tolua_Error* err) {
  tolua_error(L, "#vinvalid type in variable assignment.", err);
  // Not reached, because tolua_error raises; it satisfies the promise not to return.
  std::abort();
}

// Valid only in closures made by Field. Array accessors are registered without an upvalue and must
// not call this.
const char* FieldName(lua_State* L) { return lua_tostring(L, lua_upvalueindex(1)); }

// Records owned by C (SVG records, path records) are checked for life too.
template <class T>
T* Self(lua_State* L) {
  // For SVG types the address is looked up before anything is read through it, so a shape kept
  // after nsvgDelete of its image gives a Lua error.
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if constexpr (std::is_same_v<T, NSVGimage> || std::is_same_v<T, NSVGshape> || std::is_same_v<T, NSVGpath>) {
    if (self && !LiveSvgRecords().count(self)) self = nullptr;
  }
  if (!self) SelfError(L, FieldName(L));
  return self;
}

// Number fields: float or int members, by member pointer.
template <class T, class M, M T::*Member>
int GetNumber(lua_State* L) {
  // One body per field: the cast turns float, int and byte members alike into a Lua number.
  T* self = Self<T>(L);
  lua_pushnumber(L, static_cast<lua_Number>(self->*Member));
  return 1;
}
// Self is tested first, then the value's type, so a failed assignment leaves the record unchanged.
template <class T, class M, M T::*Member>
int SetNumber(lua_State* L) {
  T* self = Self<T>(L);
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) AssignError(L, &err);
  // Floats are clamped by ToFloat. Integers are clamped to int and then cast to the member's type,
  // so a byte field given 257 stores 1.
  if constexpr (std::is_floating_point_v<M>)
    self->*Member = ToFloat(lua_tonumber(L, 2));
  else
    self->*Member = static_cast<M>(ToInt(lua_tonumber(L, 2)));
  return 0;
}

// Array fields: tolua++ hands the proxy (its ".self" is the record) and the
// index; the element, or the binding's error.
template <class T, size_t N, float (T::*Member)[N]>
float* ArrayElement(lua_State* L) {
  // The proxy holds the record's bare address, so lua_touserdata gives the record itself and no
  // tolua++ unboxing is needed. The raw read avoids the proxy's own __index.
  lua_pushstring(L, ".self");
  lua_rawget(L, 1);
  T* self = static_cast<T*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in array indexing.", &err);
  lua_Number i = lua_tonumber(L, 2);
  // Written as a negation so that NaN, which fails each comparison, is refused as well. Indices
  // count from 0: with six elements 5.9 reads element 5, while 6 and -0.5 raise.
  if (!self || !(i >= 0 && i < static_cast<lua_Number>(N))) tolua_error(L, "array indexing out of range.", nullptr);
  return &(self->*Member)[static_cast<size_t>(i)];
}
// Index errors are raised inside ArrayElement, so the dereference happens only for a valid
// element.
template <class T, size_t N, float (T::*Member)[N]>
int GetArray(lua_State* L) {
  lua_pushnumber(L, *ArrayElement<T, N, Member>(L));
  return 1;
}
// The index is checked before the value; with a bad value the element keeps its old number.
template <class T, size_t N, float (T::*Member)[N]>
int SetArray(lua_State* L) {
  float* element = ArrayElement<T, N, Member>(L);
  tolua_Error err;
  if (!tolua_isnumber(L, 3, 0, &err)) AssignError(L, &err);
  *element = ToFloat(lua_tonumber(L, 3));
  return 0;
}

// SVG records are read-only through their arrays but checked for life.
template <class T, size_t N, float (T::*Member)[N]>
int GetSvgArray(lua_State* L) {
  // The life test has to come before GetArray, which reads through the address. The error text can
  // name 'bounds' because that is the field both SVG classes register through this template.
  lua_pushstring(L, ".self");
  lua_rawget(L, 1);
  const void* self = lua_touserdata(L, -1);
  lua_pop(L, 1);
  if (!self || !LiveSvgRecords().count(self)) tolua_error(L, "invalid 'self' in accessing variable 'bounds'", nullptr);
  return GetArray<T, N, Member>(L);
}

// A paint's colours refer into the paint, which stays alive while they do.
template <NVGcolor NVGpaint::*Member>
int GetPaintColor(lua_State* L) {
  // A script's "paint.innerColor.r = 0.5" changes the paint itself, since the pushed colour points
  // into it.
  NVGpaint* self = Self<NVGpaint>(L);
  tolua_pushusertype(L, &(self->*Member), "NVGcolor");
  // Without this the paint could be collected while the script still holds the colour, leaving it
  // pointing at freed memory.
  KeepAlive(L, -1, 1);
  return 1;
}
template <NVGcolor NVGpaint::*Member>
int SetPaintColor(lua_State* L) {
  // Copies the colour into the paint, so no link to the assigned object remains.
  NVGpaint* self = Self<NVGpaint>(L);
  tolua_Error err;
  if (!IsRecord(L, 2, "NVGcolor", &err)) AssignError(L, &err);
  self->*Member = *static_cast<NVGcolor*>(tolua_tousertype(L, 2, nullptr));
  return 0;
}

// The measured text from a position to the end of the string it was measured in.
template <class T, const char* T::*Member>
int GetTextPointer(lua_State* L) {
  T* self = Self<T>(L);
  // Fetches the string stored by KeepAlive at the last measurement; a record that was never filled
  // has none and reads as nil.
  PushKept(L, 1);
  if (lua_type(L, -1) != LUA_TSTRING || !(self->*Member)) {
    lua_pushnil(L);
    return 1;
  }
  size_t len = 0;
  const char* base = lua_tolstring(L, -1, &len);
  const char* p = self->*Member;
  // Guards the length computed below: a pointer outside the kept string would make it wrong. A
  // pointer exactly at the end is allowed and gives the empty string.
  if (p < base || p > base + len) {
    lua_pushnil(L);
    return 1;
  }
  // For "hello" and a pointer to its third byte the result is "llo". Zero bytes are kept because
  // the length is passed explicitly.
  lua_pushlstring(L, p, static_cast<size_t>(base + len - p));
  return 1;
}

// Pushes the address held in the path, which tolua++ turns into nil when it is null.
template <class T, NVGvertex* T::*Member>
int GetVertex(lua_State* L) {
  T* self = Self<T>(L);
  tolua_pushusertype(L, self->*Member, "NVGvertex");
  return 1;
}
// Stores the vertex's address, not a copy, so the vertex has to outlive its use in the path; nil
// clears the pointer.
template <class T, NVGvertex* T::*Member>
int SetVertex(lua_State* L) {
  T* self = Self<T>(L);
  tolua_Error err;
  if (!lua_isnil(L, 2) && !IsRecord(L, 2, "NVGvertex", &err)) AssignError(L, &err);
  self->*Member = lua_isnil(L, 2) ? nullptr : static_cast<NVGvertex*>(tolua_tousertype(L, 2, nullptr));
  return 0;
}

// Gives the head of the shape list; scripts walk on through each shape's next until nil. The
// shapes belong to the image and go with it.
int GetSvgImageShapes(lua_State* L) {
  NSVGimage* self = Self<NSVGimage>(L);
  if (self->shapes)
    tolua_pushusertype(L, self->shapes, "NSVGshape");
  else
    lua_pushnil(L);
  return 1;
}
int GetSvgShapeId(lua_State* L) {
  NSVGshape* self = Self<NSVGshape>(L);
  lua_pushstring(L, self->id);
  return 1;
}
// The text is cut to the record's fixed buffer. strncpy writes no terminator when the text fills
// it, so the last byte is set by hand.
int SetSvgShapeId(lua_State* L) {
  NSVGshape* self = Self<NSVGshape>(L);
  tolua_Error err;
  if (!Arg<const char*>::Is(L, 2, &err)) AssignError(L, &err);
  std::strncpy(self->id, lua_tostring(L, 2), sizeof(self->id) - 1);
  self->id[sizeof(self->id) - 1] = '\0';
  return 0;
}
// The first path of the shape, or nil when it has none, since tolua++ pushes nil for a null
// pointer.
int GetSvgShapePaths(lua_State* L) {
  NSVGshape* self = Self<NSVGshape>(L);
  tolua_pushusertype(L, self->paths, "NSVGpath");
  return 1;
}
// nil marks the last shape, so a script can loop on this field.
int GetSvgShapeNext(lua_State* L) {
  NSVGshape* self = Self<NSVGshape>(L);
  if (self->next)
    tolua_pushusertype(L, self->next, "NSVGshape");
  else
    lua_pushnil(L);
  return 1;
}
int GetSvgPathNext(lua_State* L) {
  NSVGpath* self = Self<NSVGpath>(L);
  if (self->next)
    tolua_pushusertype(L, self->next, "NSVGpath");
  else
    lua_pushnil(L);
  return 1;
}

// Fields register with their name as the accessors' upvalue so errors can name
// them: tolua_variable stores plain functions in the class's .get/.set tables,
// and closures carrying the name take their place.
void Field(lua_State* L, const char* name, lua_CFunction get, lua_CFunction set) {
  // Runs first because it creates the .get and .set tables that the loop below looks up.
  tolua_variable(L, name, get, set);
  for (const char* table : {".get", ".set"}) {
    // The second character tells ".get" from ".set".
    lua_CFunction f = table[1] == 'g' ? get : set;
    // A field without a setter gets no entry, and its .set table may not exist at all.
    if (!f) continue;
    lua_pushstring(L, table);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
      // Key and upvalue are the same text, hence the two pushes, as in Function.
      lua_pushstring(L, name);
      lua_pushstring(L, name);
      lua_pushcclosure(L, f, 1);
      lua_rawset(L, -3);
    }
    // Drops the accessor table, or the nil found in its place, so the class table is on top again
    // for the next round.
    lua_pop(L, 1);
  }
}

// Sets each name in the table of the module that is open at the time of the call.
void Constants(lua_State* L, std::initializer_list<std::pair<const char*, int>> list) {
  for (const auto& [name, value] : list) tolua_constant(L, name, value);
}

}  // namespace

// Until a context is added here each binding that takes it raises. Null is ignored, so callers
// need no test of their own.
void AddLuaDrawingContext(NVGcontext* ctx) {
  if (ctx) LiveContexts().insert(ctx);
}

// Must be called before the context is destroyed; from then on a script that kept it gets an
// error. Removing an unknown context does nothing.
void RemoveLuaDrawingContext(NVGcontext* ctx) { LiveContexts().erase(ctx); }

// Draws the shapes in list order, so later ones cover earlier ones. No state is saved or restored:
// alpha, stroke width, caps, joins and paints stay set in ctx after the call.
void svgDraw(NVGcontext* ctx, NSVGimage* image) {
  // NanoSVG packs a colour with red in the lowest byte and alpha in the highest: 0xFF0000FF gives
  // red 255, green 0, blue 0, alpha 255.
  auto unpack = [](unsigned int c) {
    return nvgRGBA(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, (c >> 24) & 0xFF);
  };
  for (NSVGshape* shape = image->shapes; shape; shape = shape->next) {
    // A hidden shape, or one with neither fill nor stroke, is skipped before it can change the
    // state of ctx.
    if (!(shape->flags & NSVG_FLAGS_VISIBLE) ||
        (shape->fill.type == NSVG_PAINT_NONE && shape->stroke.type == NSVG_PAINT_NONE))
      continue;
    if (shape->opacity < 1.0f) nvgGlobalAlpha(ctx, shape->opacity);  // stays for what follows
    // One nanovg path collects the shape's sub-paths, so that holes are worked out together with
    // their outlines in a single fill.
    nvgBeginPath(ctx);
    for (NSVGpath* path = shape->paths; path; path = path->next) {
      const float* p = path->pts;
      nvgMoveTo(ctx, p[0], p[1]);
      // After the start point come groups of three: two controls and an end. With 7 points i takes
      // the values 1 and 4, which gives two curves; an incomplete last group is skipped.
      for (int i = 1; i + 2 < path->npts; i += 3) {
        const float* a = &p[i * 2];  // control 1, control 2, end
        // Twice the signed area of the triangle of both controls and the end; near zero means that
        // they lie on one line. Controls (1,1) and (2,2) with end (3,3) give 1 * 2 - 1 * 2 = 0, so
        // a straight line is drawn.
        float cross = (a[2] - a[0]) * (a[5] - a[1]) - (a[3] - a[1]) * (a[4] - a[0]);
        if (std::fabs(cross) < 0.001f)
          nvgLineTo(ctx, a[4], a[5]);
        else
          nvgBezierTo(ctx, a[0], a[1], a[2], a[3], a[4], a[5]);
      }
      if (path->closed) nvgClosePath(ctx);
      // Winding and fill rule apply to the current sub-path, so they are set here, before the next
      // nvgMoveTo starts another.
      nvgPathWinding(ctx, NVG_AUTOW);
      nvgPathFillRule(ctx, shape->fillRule == NSVG_FILLRULE_EVENODD ? NVG_EVENODD : NVG_NONZERO);
    }
    if (shape->fill.type != NSVG_PAINT_NONE) {
      if (shape->fill.type == NSVG_PAINT_COLOR) {
        nvgFillColor(ctx, unpack(shape->fill.color));
      } else if (shape->fill.type == NSVG_PAINT_LINEAR_GRADIENT || shape->fill.type == NSVG_PAINT_RADIAL_GRADIENT) {
        const NSVGgradient* g = shape->fill.gradient;
        float inv[6];
        const float* t = g->xform;
        // The determinant of the 2 by 2 part. NanoSVG stores the transform from drawing space to
        // gradient space, so it has to be inverted to place the gradient; a matrix too flat to
        // invert is replaced by the identity.
        float det = t[0] * t[3] - t[2] * t[1];
        if (det > -1e-6f && det < 1e-6f)
          nvgTransformIdentity(inv);
        else
          nvgTransformInverse(inv, t);
        // A nanovg gradient has two colours, so the first and last stops are taken and those
        // between are left out. With a single stop both colours are the same.
        NVGcolor inner = unpack(g->stops[0].color), outer = unpack(g->stops[g->nstops - 1].color);
        float sx, sy, ex, ey;
        // The origin of gradient space, brought into drawing space: the start of a linear gradient
        // or the centre of a radial one.
        nvgTransformPoint(&sx, &sy, inv, 0, 0);
        if (shape->fill.type == NSVG_PAINT_LINEAR_GRADIENT) {
          // In NanoSVG's gradient space a linear gradient runs along y from 0 to 1, so this is its
          // end point.
          nvgTransformPoint(&ex, &ey, inv, 0, 1);
          nvgFillPaint(ctx, nvgLinearGradient(ctx, sx, sy, ex, ey, inner, outer));
        } else {
          // Filled by hand with the values nvgRadialGradient computes for radii 0 and 160: radius
          // (0 + 160) / 2 = 80 and feather 160 - 0 = 160. The centre goes into the translation
          // part of the matrix.
          NVGpaint paint;
          std::memset(&paint, 0, sizeof(paint));
          nvgTransformIdentity(paint.xform);
          paint.xform[4] = sx;
          paint.xform[5] = sy;
          paint.extent[0] = paint.extent[1] = 80;
          paint.radius = 80;
          paint.feather = 160;
          paint.innerColor = inner;
          paint.outerColor = outer;
          paint.image = 0;
          nvgFillPaint(ctx, paint);
        }
      }
      nvgFill(ctx);
    }
    // Only plain colours are stroked; a shape whose stroke is a gradient gets its fill alone.
    if (shape->stroke.type == NSVG_PAINT_COLOR) {
      nvgStrokeWidth(ctx, shape->strokeWidth);
      // Butt is the fallback for the remaining cap value, as miter is for the joins below.
      nvgLineCap(ctx, shape->strokeLineCap == NSVG_CAP_ROUND    ? NVG_ROUND
                      : shape->strokeLineCap == NSVG_CAP_SQUARE ? NVG_SQUARE
                                                                : NVG_BUTT);
      nvgLineJoin(ctx, shape->strokeLineJoin == NSVG_JOIN_ROUND   ? NVG_ROUND
                       : shape->strokeLineJoin == NSVG_JOIN_BEVEL ? NVG_BEVEL
                                                                  : NVG_MITER);
      nvgStrokeColor(ctx, unpack(shape->stroke.color));
      // Works on the path built above, which nvgFill leaves in place, so fill and stroke share the
      // same outline.
      nvgStroke(ctx);
    }
  }
}

// Run once per Lua state before scripts draw. The keep-alive table is made first, then the type
// names, then the classes and functions that rely on them.
void register_nanovg_lua(lua_State* L) {
  tolua_open(L);
  lua_newtable(L);
  lua_newtable(L);
  // Mode "k" makes the keys weak. With strong keys each measured record and paint colour would
  // stay in the table for the life of the state.
  lua_pushstring(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, kKeepAlive);

  // The names must be known before tolua_cclass and before the first push of a value; IsRecord
  // compares against the same strings.
  for (const char* type : {"NVGpath", "NVGpaint", "NVGglyphPosition", "NSVGimage", "NSVGshape", "NVGcolor",
                           "NVGcompositeOperationState", "NVGtextRow", "NVGvertex", "NVGcontext", "NSVGpath",
                           "NVGscissor"})
    tolua_usertype(L, type);
  // A null name opens the global table, so the functions and constants below become globals.
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);

  // Colours and paints are the two classes with a collector, because PushOwned creates them as
  // copies that Lua owns.
  tolua_cclass(L, "NVGcolor", "NVGcolor", "", Collect<NVGcolor>);
  tolua_beginmodule(L, "NVGcolor");
  Field(L, "r", GetNumber<NVGcolor, float, &NVGcolor::r>, SetNumber<NVGcolor, float, &NVGcolor::r>);
  Field(L, "g", GetNumber<NVGcolor, float, &NVGcolor::g>, SetNumber<NVGcolor, float, &NVGcolor::g>);
  Field(L, "b", GetNumber<NVGcolor, float, &NVGcolor::b>, SetNumber<NVGcolor, float, &NVGcolor::b>);
  Field(L, "a", GetNumber<NVGcolor, float, &NVGcolor::a>, SetNumber<NVGcolor, float, &NVGcolor::a>);
  tolua_endmodule(L);

  tolua_cclass(L, "NVGpaint", "NVGpaint", "", Collect<NVGpaint>);
  tolua_beginmodule(L, "NVGpaint");
  // Arrays use tolua_array, which hands the accessors a proxy and an index; the sizes 6 and 2 are
  // the bounds that ArrayElement tests.
  tolua_array(L, "xform", GetArray<NVGpaint, 6, &NVGpaint::xform>, SetArray<NVGpaint, 6, &NVGpaint::xform>);
  tolua_array(L, "extent", GetArray<NVGpaint, 2, &NVGpaint::extent>, SetArray<NVGpaint, 2, &NVGpaint::extent>);
  Field(L, "radius", GetNumber<NVGpaint, float, &NVGpaint::radius>, SetNumber<NVGpaint, float, &NVGpaint::radius>);
  Field(L, "feather", GetNumber<NVGpaint, float, &NVGpaint::feather>,
        SetNumber<NVGpaint, float, &NVGpaint::feather>);
  // These use their own accessors because the member is a record, not a number: reading gives a
  // reference into the paint, writing copies.
  Field(L, "innerColor", GetPaintColor<&NVGpaint::innerColor>, SetPaintColor<&NVGpaint::innerColor>);
  Field(L, "outerColor", GetPaintColor<&NVGpaint::outerColor>, SetPaintColor<&NVGpaint::outerColor>);
  Field(L, "image", GetNumber<NVGpaint, int, &NVGpaint::image>, SetNumber<NVGpaint, int, &NVGpaint::image>);
  tolua_endmodule(L);

  // The values come from the library's header, so they follow it if it changes.
  Constants(L, {{"NVG_CCW", NVG_CCW}, {"NVG_CW", NVG_CW}, {"NVG_AUTOW", NVG_AUTOW}, {"NVG_SOLID", NVG_SOLID},
                {"NVG_HOLE", NVG_HOLE}, {"NVG_BUTT", NVG_BUTT}, {"NVG_ROUND", NVG_ROUND}, {"NVG_SQUARE", NVG_SQUARE},
                {"NVG_BEVEL", NVG_BEVEL}, {"NVG_MITER", NVG_MITER}, {"NVG_ALIGN_LEFT", NVG_ALIGN_LEFT},
                {"NVG_ALIGN_CENTER", NVG_ALIGN_CENTER}, {"NVG_ALIGN_RIGHT", NVG_ALIGN_RIGHT},
                {"NVG_ALIGN_TOP", NVG_ALIGN_TOP}, {"NVG_ALIGN_MIDDLE", NVG_ALIGN_MIDDLE},
                {"NVG_ALIGN_BOTTOM", NVG_ALIGN_BOTTOM}, {"NVG_ALIGN_BASELINE", NVG_ALIGN_BASELINE},
                {"NVG_ZERO", NVG_ZERO}, {"NVG_ONE", NVG_ONE}, {"NVG_SRC_COLOR", NVG_SRC_COLOR},
                {"NVG_ONE_MINUS_SRC_COLOR", NVG_ONE_MINUS_SRC_COLOR}, {"NVG_DST_COLOR", NVG_DST_COLOR},
                {"NVG_ONE_MINUS_DST_COLOR", NVG_ONE_MINUS_DST_COLOR}, {"NVG_SRC_ALPHA", NVG_SRC_ALPHA},
                {"NVG_ONE_MINUS_SRC_ALPHA", NVG_ONE_MINUS_SRC_ALPHA}, {"NVG_DST_ALPHA", NVG_DST_ALPHA},
                {"NVG_ONE_MINUS_DST_ALPHA", NVG_ONE_MINUS_DST_ALPHA},
                {"NVG_SRC_ALPHA_SATURATE", NVG_SRC_ALPHA_SATURATE}, {"NVG_SOURCE_OVER", NVG_SOURCE_OVER},
                {"NVG_SOURCE_IN", NVG_SOURCE_IN}, {"NVG_SOURCE_OUT", NVG_SOURCE_OUT}, {"NVG_ATOP", NVG_ATOP},
                {"NVG_DESTINATION_OVER", NVG_DESTINATION_OVER}, {"NVG_DESTINATION_IN", NVG_DESTINATION_IN},
                {"NVG_DESTINATION_OUT", NVG_DESTINATION_OUT}, {"NVG_DESTINATION_ATOP", NVG_DESTINATION_ATOP},
                {"NVG_LIGHTER", NVG_LIGHTER}, {"NVG_COPY", NVG_COPY}, {"NVG_XOR", NVG_XOR}});

  // No collector: Lua does not own values of this class.
  tolua_cclass(L, "NVGcompositeOperationState", "NVGcompositeOperationState", "", nullptr);
  tolua_beginmodule(L, "NVGcompositeOperationState");
  using Op = NVGcompositeOperationState;
  Field(L, "srcRGB", GetNumber<Op, int, &Op::srcRGB>, SetNumber<Op, int, &Op::srcRGB>);
  Field(L, "dstRGB", GetNumber<Op, int, &Op::dstRGB>, SetNumber<Op, int, &Op::dstRGB>);
  Field(L, "srcAlpha", GetNumber<Op, int, &Op::srcAlpha>, SetNumber<Op, int, &Op::srcAlpha>);
  Field(L, "dstAlpha", GetNumber<Op, int, &Op::dstAlpha>, SetNumber<Op, int, &Op::dstAlpha>);
  tolua_endmodule(L);

  tolua_cclass(L, "NVGglyphPosition", "NVGglyphPosition", "", nullptr);
  tolua_beginmodule(L, "NVGglyphPosition");
  using Pos = NVGglyphPosition;
  // Read-only, because the pointer makes sense only together with the string that KeepAlive stored
  // for this record.
  Field(L, "str", GetTextPointer<Pos, &Pos::str>, nullptr);
  Field(L, "x", GetNumber<Pos, float, &Pos::x>, SetNumber<Pos, float, &Pos::x>);
  Field(L, "minx", GetNumber<Pos, float, &Pos::minx>, SetNumber<Pos, float, &Pos::minx>);
  Field(L, "maxx", GetNumber<Pos, float, &Pos::maxx>, SetNumber<Pos, float, &Pos::maxx>);
  tolua_endmodule(L);

  tolua_cclass(L, "NVGtextRow", "NVGtextRow", "", nullptr);
  tolua_beginmodule(L, "NVGtextRow");
  using Row = NVGtextRow;
  // All three read as text from their position to the end of the measured string. For "ab cd" with
  // a first row "ab", start gives "ab cd", end gives " cd" and next gives "cd".
  Field(L, "start", GetTextPointer<Row, &Row::start>, nullptr);
  Field(L, "end", GetTextPointer<Row, &Row::end>, nullptr);
  Field(L, "next", GetTextPointer<Row, &Row::next>, nullptr);
  Field(L, "width", GetNumber<Row, float, &Row::width>, SetNumber<Row, float, &Row::width>);
  Field(L, "minx", GetNumber<Row, float, &Row::minx>, SetNumber<Row, float, &Row::minx>);
  Field(L, "maxx", GetNumber<Row, float, &Row::maxx>, SetNumber<Row, float, &Row::maxx>);
  tolua_endmodule(L);

  Constants(L, {{"NVG_IMAGE_GENERATE_MIPMAPS", NVG_IMAGE_GENERATE_MIPMAPS},
                {"NVG_IMAGE_REPEATX", NVG_IMAGE_REPEATX},
                {"NVG_IMAGE_REPEATY", NVG_IMAGE_REPEATY},
                {"NVG_IMAGE_FLIPY", NVG_IMAGE_FLIPY},
                {"NVG_IMAGE_PREMULTIPLIED", NVG_IMAGE_PREMULTIPLIED},
                {"NVG_IMAGE_NEAREST", NVG_IMAGE_NEAREST}});

  // Functions, in the order of the list scripts are documented with.
  Function(L, "nvgBeginFrame", Plain<nvgBeginFrame>::Call);
  // Functions go through Plain when each parameter has an Arg specialisation and nothing beyond
  // type and context life needs testing; the others have a hand-written l_ function.
  Function(L, "nvgCancelFrame", Plain<nvgCancelFrame>::Call);
  Function(L, "nvgEndFrame", Plain<nvgEndFrame>::Call);
  Function(L, "nvgGlobalCompositeOperation", Plain<nvgGlobalCompositeOperation>::Call);
  Function(L, "nvgGlobalCompositeBlendFunc", Plain<nvgGlobalCompositeBlendFunc>::Call);
  Function(L, "nvgGlobalCompositeBlendFuncSeparate", Plain<nvgGlobalCompositeBlendFuncSeparate>::Call);
  Function(L, "nvgRGB", Plain<nvgRGB>::Call);
  Function(L, "nvgRGBf", Plain<nvgRGBf>::Call);
  Function(L, "nvgRGBA", Plain<nvgRGBA>::Call);
  Function(L, "nvgRGBAf", Plain<nvgRGBAf>::Call);
  Function(L, "nvgLerpRGBA", Plain<nvgLerpRGBA>::Call);
  Function(L, "nvgTransRGBA", Plain<nvgTransRGBA>::Call);
  Function(L, "nvgTransRGBAf", Plain<nvgTransRGBAf>::Call);
  Function(L, "nvgHSL", Plain<nvgHSL>::Call);
  Function(L, "nvgHSLA", Plain<nvgHSLA>::Call);
  Function(L, "nvgSave", Plain<nvgSave>::Call);
  Function(L, "nvgRestore", Plain<nvgRestore>::Call);
  Function(L, "nvgReset", Plain<nvgReset>::Call);
  Function(L, "nvgShapeAntiAlias", Plain<nvgShapeAntiAlias>::Call);
  Function(L, "nvgStrokeColor", Plain<nvgStrokeColor>::Call);
  Function(L, "nvgStrokePaint", Plain<nvgStrokePaint>::Call);
  Function(L, "nvgFillColor", Plain<nvgFillColor>::Call);
  Function(L, "nvgFillPaint", Plain<nvgFillPaint>::Call);
  Function(L, "nvgMiterLimit", Plain<nvgMiterLimit>::Call);
  Function(L, "nvgStrokeWidth", Plain<nvgStrokeWidth>::Call);
  Function(L, "nvgLineCap", Plain<nvgLineCap>::Call);
  Function(L, "nvgLineJoin", Plain<nvgLineJoin>::Call);
  Function(L, "nvgGlobalAlpha", Plain<nvgGlobalAlpha>::Call);
  Function(L, "nvgResetTransform", Plain<nvgResetTransform>::Call);
  Function(L, "nvgTransform", Plain<nvgTransform>::Call);
  Function(L, "nvgTranslate", Plain<nvgTranslate>::Call);
  Function(L, "nvgRotate", Plain<nvgRotate>::Call);
  Function(L, "nvgSkewX", Plain<nvgSkewX>::Call);
  Function(L, "nvgSkewY", Plain<nvgSkewY>::Call);
  Function(L, "nvgScale", Plain<nvgScale>::Call);
  // From here to nvgTransformPoint a matrix is a single number on the script's side; see XformArg.
  Function(L, "nvgCurrentTransform", l_nvgCurrentTransform);
  Function(L, "nvgTransformIdentity", l_nvgTransformIdentity);
  Function(L, "nvgTransformTranslate", l_TransformXY<nvgTransformTranslate>);
  Function(L, "nvgTransformScale", l_TransformXY<nvgTransformScale>);
  Function(L, "nvgTransformRotate", l_TransformAngle<nvgTransformRotate>);
  Function(L, "nvgTransformSkewX", l_TransformAngle<nvgTransformSkewX>);
  Function(L, "nvgTransformSkewY", l_TransformAngle<nvgTransformSkewY>);
  Function(L, "nvgTransformMultiply", l_TransformPair<nvgTransformMultiply>);
  Function(L, "nvgTransformPremultiply", l_TransformPair<nvgTransformPremultiply>);
  Function(L, "nvgTransformInverse", l_nvgTransformInverse);
  Function(L, "nvgTransformPoint", l_nvgTransformPoint);
  Function(L, "nvgDegToRad", Plain<nvgDegToRad>::Call);
  Function(L, "nvgRadToDeg", Plain<nvgRadToDeg>::Call);
  Function(L, "nvgCreateImage", l_nvgCreateImage);
  Function(L, "nvgCreateImageMem", l_nvgCreateImageMem);
  // The size tests in the hand-written image functions matter because the library reads width *
  // height * 4 bytes without knowing the string's length.
  Function(L, "nvgCreateImageRGBA", l_nvgCreateImageRGBA);
  Function(L, "nvgUpdateImage", l_nvgUpdateImage);
  Function(L, "nvgImageSize", l_nvgImageSize);
  Function(L, "nvgDeleteImage", Plain<nvgDeleteImage>::Call);
  Function(L, "nvgLinearGradient", Plain<nvgLinearGradient>::Call);
  Function(L, "nvgBoxGradient", Plain<nvgBoxGradient>::Call);
  Function(L, "nvgRadialGradient", Plain<nvgRadialGradient>::Call);
  Function(L, "nvgImagePattern", Plain<nvgImagePattern>::Call);
  Function(L, "nvgScissor", Plain<nvgScissor>::Call);
  Function(L, "nvgIntersectScissor", Plain<nvgIntersectScissor>::Call);
  Function(L, "nvgResetScissor", Plain<nvgResetScissor>::Call);
  Function(L, "nvgBeginPath", Plain<nvgBeginPath>::Call);
  Function(L, "nvgMoveTo", Plain<nvgMoveTo>::Call);
  Function(L, "nvgLineTo", Plain<nvgLineTo>::Call);
  Function(L, "nvgBezierTo", Plain<nvgBezierTo>::Call);
  Function(L, "nvgQuadTo", Plain<nvgQuadTo>::Call);
  Function(L, "nvgArcTo", Plain<nvgArcTo>::Call);
  Function(L, "nvgClosePath", Plain<nvgClosePath>::Call);
  Function(L, "nvgPathWinding", Plain<nvgPathWinding>::Call);
  Function(L, "nvgPathFillRule", Plain<nvgPathFillRule>::Call);
  Function(L, "nvgArc", Plain<nvgArc>::Call);
  Function(L, "nvgRect", Plain<nvgRect>::Call);
  Function(L, "nvgRoundedRect", Plain<nvgRoundedRect>::Call);
  Function(L, "nvgRoundedRectVarying", Plain<nvgRoundedRectVarying>::Call);
  Function(L, "nvgEllipse", Plain<nvgEllipse>::Call);
  Function(L, "nvgCircle", Plain<nvgCircle>::Call);
  Function(L, "nvgFill", Plain<nvgFill>::Call);
  Function(L, "nvgStroke", Plain<nvgStroke>::Call);
  Function(L, "nvgCreateFont", l_nvgCreateFont);
  Function(L, "nvgCreateFontAtIndex", l_nvgCreateFontAtIndex);
  Function(L, "nvgCreateFontMem", l_nvgCreateFontMem);
  Function(L, "nvgCreateFontMemAtIndex", l_nvgCreateFontMemAtIndex);
  Function(L, "nvgFindFont", l_nvgFindFont);
  Function(L, "nvgAddFallbackFontId", l_nvgAddFallbackFontId);
  Function(L, "nvgAddFallbackFont", l_nvgAddFallbackFont);
  Function(L, "nvgResetFallbackFontsId", l_nvgResetFallbackFontsId);
  Function(L, "nvgResetFallbackFonts", l_nvgResetFallbackFonts);
  Function(L, "nvgFontSize", Plain<nvgFontSize>::Call);
  Function(L, "nvgFontBlur", Plain<nvgFontBlur>::Call);
  Function(L, "nvgTextLetterSpacing", Plain<nvgTextLetterSpacing>::Call);
  Function(L, "nvgTextLineHeight", Plain<nvgTextLineHeight>::Call);
  Function(L, "nvgTextAlign", Plain<nvgTextAlign>::Call);
  Function(L, "nvgFontFaceId", Plain<nvgFontFaceId>::Call);
  Function(L, "nvgFontFace", l_nvgFontFace);
  // The text functions need an explicit nil after the string, except nvgTextMetrics, which takes
  // no text.
  Function(L, "nvgText", l_nvgText);
  Function(L, "nvgTextBox", l_nvgTextBox);
  Function(L, "nvgTextBounds", l_nvgTextBounds);
  Function(L, "nvgTextBoxBounds", l_nvgTextBoxBounds);
  Function(L, "nvgTextGlyphPositions", l_nvgTextGlyphPositions);
  Function(L, "nvgTextMetrics", l_nvgTextMetrics);
  Function(L, "nvgTextBreakLines", l_nvgTextBreakLines);

  tolua_constant(L, "NVG_TEXTURE_ALPHA", NVG_TEXTURE_ALPHA);
  tolua_constant(L, "NVG_TEXTURE_RGBA", NVG_TEXTURE_RGBA);

  // Same accessors and bounds as the paint's arrays, but without a collector.
  tolua_cclass(L, "NVGscissor", "NVGscissor", "", nullptr);
  tolua_beginmodule(L, "NVGscissor");
  tolua_array(L, "xform", GetArray<NVGscissor, 6, &NVGscissor::xform>, SetArray<NVGscissor, 6, &NVGscissor::xform>);
  tolua_array(L, "extent", GetArray<NVGscissor, 2, &NVGscissor::extent>,
              SetArray<NVGscissor, 2, &NVGscissor::extent>);
  tolua_endmodule(L);

  tolua_cclass(L, "NVGvertex", "NVGvertex", "", nullptr);
  tolua_beginmodule(L, "NVGvertex");
  Field(L, "x", GetNumber<NVGvertex, float, &NVGvertex::x>, SetNumber<NVGvertex, float, &NVGvertex::x>);
  Field(L, "y", GetNumber<NVGvertex, float, &NVGvertex::y>, SetNumber<NVGvertex, float, &NVGvertex::y>);
  Field(L, "u", GetNumber<NVGvertex, float, &NVGvertex::u>, SetNumber<NVGvertex, float, &NVGvertex::u>);
  Field(L, "v", GetNumber<NVGvertex, float, &NVGvertex::v>, SetNumber<NVGvertex, float, &NVGvertex::v>);
  tolua_endmodule(L);

  // A path's numbers are written straight into the record; no count is compared with the vertices
  // it describes.
  tolua_cclass(L, "NVGpath", "NVGpath", "", nullptr);
  tolua_beginmodule(L, "NVGpath");
  Field(L, "first", GetNumber<NVGpath, int, &NVGpath::first>, SetNumber<NVGpath, int, &NVGpath::first>);
  Field(L, "count", GetNumber<NVGpath, int, &NVGpath::count>, SetNumber<NVGpath, int, &NVGpath::count>);
  // A byte member, so values outside 0 to 255 wrap on assignment.
  Field(L, "closed", GetNumber<NVGpath, unsigned char, &NVGpath::closed>,
        SetNumber<NVGpath, unsigned char, &NVGpath::closed>);
  Field(L, "nbevel", GetNumber<NVGpath, int, &NVGpath::nbevel>, SetNumber<NVGpath, int, &NVGpath::nbevel>);
  // A pointer to the first vertex; scripts reach that one vertex, with nfill giving the count.
  Field(L, "fill", GetVertex<NVGpath, &NVGpath::fill>, SetVertex<NVGpath, &NVGpath::fill>);
  Field(L, "nfill", GetNumber<NVGpath, int, &NVGpath::nfill>, SetNumber<NVGpath, int, &NVGpath::nfill>);
  Field(L, "stroke", GetVertex<NVGpath, &NVGpath::stroke>, SetVertex<NVGpath, &NVGpath::stroke>);
  Field(L, "nstroke", GetNumber<NVGpath, int, &NVGpath::nstroke>, SetNumber<NVGpath, int, &NVGpath::nstroke>);
  Field(L, "winding", GetNumber<NVGpath, int, &NVGpath::winding>, SetNumber<NVGpath, int, &NVGpath::winding>);
  Field(L, "convex", GetNumber<NVGpath, int, &NVGpath::convex>, SetNumber<NVGpath, int, &NVGpath::convex>);
  tolua_endmodule(L);
  // No collector: a context belongs to its canvas, not to Lua. No module is opened for this class,
  // so the next function becomes a global and not a member.
  tolua_cclass(L, "NVGcontext", "NVGcontext", "", nullptr);
  Function(L, "nvgDebugDumpPathCache", l_nvgDebugDumpPathCache);

  tolua_cclass(L, "NSVGpath", "NSVGpath", "", nullptr);
  tolua_beginmodule(L, "NSVGpath");
  // With a null setter tolua++ raises on assignment, which keeps the bounds read-only.
  tolua_array(L, "bounds", GetSvgArray<NSVGpath, 4, &NSVGpath::bounds>, nullptr);
  Field(L, "next", GetSvgPathNext, nullptr);
  tolua_endmodule(L);
  tolua_cclass(L, "NSVGshape", "NSVGshape", "", nullptr);
  tolua_beginmodule(L, "NSVGshape");
  // The one SVG field that scripts may write.
  Field(L, "id", GetSvgShapeId, SetSvgShapeId);
  tolua_array(L, "bounds", GetSvgArray<NSVGshape, 4, &NSVGshape::bounds>, nullptr);
  Field(L, "paths", GetSvgShapePaths, nullptr);
  Field(L, "next", GetSvgShapeNext, nullptr);
  tolua_endmodule(L);
  // No collector: dropping the last Lua reference does not free the image, nsvgDelete does.
  tolua_cclass(L, "NSVGimage", "NSVGimage", "", nullptr);
  tolua_beginmodule(L, "NSVGimage");
  Field(L, "width", GetNumber<NSVGimage, float, &NSVGimage::width>, nullptr);
  Field(L, "height", GetNumber<NSVGimage, float, &NSVGimage::height>, nullptr);
  Field(L, "shapes", GetSvgImageShapes, nullptr);
  tolua_endmodule(L);
  Function(L, "nsvgParseFromFile", l_nsvgParseFromFile);
  Function(L, "nsvgParse", l_nsvgParse);
  Function(L, "nsvgDelete", l_nsvgDelete);
  Function(L, "svgDraw", l_svgDraw);

  // Closes the global module opened above, which leaves the stack as it was on entry.
  tolua_endmodule(L);
}

}  // namespace tovel_cocos
