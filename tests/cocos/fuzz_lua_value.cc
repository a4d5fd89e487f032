// Lua values as a script hands them to the bindings: the input is a small
// program that builds values on the Lua stack (numbers with any bit pattern,
// texts, tables, tables inside themselves, long chains), and the last value goes
// through lua_toValue and the room class's Configure, which converts it, and the
// functions that read option and media tables: StartCapture, SetCaptureBlur (for
// no capture) and rtcSetMedia (for no connection). With no record folders a
// capture target is refused before any device starts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovel_cocos/lua_room_service.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

constexpr int kMaxStack = 200;
constexpr size_t kMaxOps = 4000;
constexpr int kMaxTables = 20000;  // per input, so that one input stays small and quick

class Builder {
 public:
  Builder(lua_State* L, const uint8_t* data, size_t size) : L_(L), data_(data), size_(size) {}

  void Run() {
    for (size_t ops = 0; ops < kMaxOps && pos_ < size_; ++ops) {
      uint8_t op = Byte();
      int top = lua_gettop(L_);
      if (top >= kMaxStack && op % 8 != 5) continue;
      switch (op % 8) {
        case 0: {
          double n = 0;
          uint8_t bytes[sizeof(n)] = {};
          for (uint8_t& b : bytes) b = Byte();
          memcpy(&n, bytes, sizeof(n));
          lua_pushnumber(L_, n);
          break;
        }
        case 1:
          lua_pushinteger(L_, static_cast<int8_t>(Byte()));
          break;
        case 2: {
          size_t len = Byte();
          if (len > size_ - pos_) len = size_ - pos_;
          lua_pushlstring(L_, reinterpret_cast<const char*>(data_ + pos_), len);
          pos_ += len;
          break;
        }
        case 3:
          lua_pushboolean(L_, Byte() & 1);
          break;
        case 4:
          if (tables_left_-- > 0) lua_newtable(L_);
          break;
        case 5:
          Set();
          break;
        case 6:
          if (top > 0) lua_pushvalue(L_, 1 + Byte() % top);
          break;
        case 7: {
          if (top == 0) break;
          // A chain of one-field tables around the top value.
          int levels = Byte() * 4;
          for (int i = 0; i < levels && tables_left_-- > 0; ++i) {
            lua_createtable(L_, 0, 1);
            lua_insert(L_, -2);
            lua_setfield(L_, -2, "x");
          }
          break;
        }
      }
    }
  }

 private:
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // t[k] = v with v and k the two top values and t a table further down.
  void Set() {
    int top = lua_gettop(L_);
    if (top < 3) return;
    int t = 1 + Byte() % (top - 2);
    int key_type = lua_type(L_, -2);
    bool key_ok = key_type != LUA_TNIL && !(key_type == LUA_TNUMBER && std::isnan(lua_tonumber(L_, -2)));
    if (lua_istable(L_, t) && key_ok)
      lua_rawset(L_, t);
    else
      lua_pop(L_, 2);
  }

  lua_State* L_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int tables_left_ = kMaxTables;
};

lua_State* State() {
  static lua_State* L = [] {
    lua_State* s = luaL_newstate();
    luaL_openlibs(s);
    tovel_cocos::luaopen_RoomService(s);
    return s;
  }();
  return L;
}

// A capture target given as a text or a table's "path" may be an "rtmp://"
// address: the capture would reach out to whatever host the input names.
bool NamesStreamTarget(lua_State* L, int value) {
  if (lua_type(L, value) == LUA_TTABLE) {
    lua_getfield(L, value, "path");
    bool stream = lua_type(L, -1) == LUA_TSTRING && strstr(lua_tostring(L, -1), "://");
    lua_pop(L, 1);
    return stream;
  }
  return lua_type(L, value) == LUA_TSTRING && strstr(lua_tostring(L, value), "://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  lua_settop(L, 0);
  Builder(L, data, size).Run();
  if (lua_gettop(L) == 0) return 0;
  int value = lua_gettop(L);
  tovel_cocos::lua_toValue(L, value);
  // The binding reads its options before it looks at the room object.
  lua_getglobal(L, "tovel_rtc");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "RoomService");
    if (lua_istable(L, -1)) {
      int room_class = lua_gettop(L);
      lua_getfield(L, room_class, "Configure");
      if (lua_isfunction(L, -1)) {
        lua_newtable(L);  // not a room object
        lua_pushvalue(L, value);
        lua_pcall(L, 2, 1, 0);
      }
      // Each reader with the value in its table's place, after the arguments before it.
      struct Call {
        const char* name;
        const char* text_first;  // a text argument before the value, or null
        int numbers_first;       // integer arguments (0) before the value
      } calls[] = {{"StartCapture", nullptr, 0}, {"StartCapture", "/nowhere/x.flv", 0},
                   {"SetCaptureBlur", nullptr, 2}, {"rtcSetMedia", "nobody", 0}};
      for (const Call& c : calls) {
        if (!strcmp(c.name, "StartCapture") && NamesStreamTarget(L, value)) continue;
        lua_settop(L, room_class);
        lua_getfield(L, room_class, c.name);
        if (!lua_isfunction(L, -1)) continue;
        int nargs = 0;
        if (c.text_first) lua_pushstring(L, c.text_first), ++nargs;
        for (int i = 0; i < c.numbers_first; ++i) lua_pushinteger(L, 0), ++nargs;
        lua_pushvalue(L, value);
        lua_pcall(L, nargs + 1, LUA_MULTRET, 0);
      }
    }
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
