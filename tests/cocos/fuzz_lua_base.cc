// Arguments as scripts hand them to the "base.c" and "sys" modules: the input picks functions and
// builds their arguments (numbers with any bit pattern, texts with any bytes, booleans, nil,
// tables, functions, userdata). A Lua error for a wrong type is the module's answer; memory
// errors and aborts are findings. Functions that start transfers, threads, shell commands or
// write files are left out: the transfer and unzip fuzzers and the module's tests cover them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tovel_cocos/lua_base.h"
#include "support/fuzz_input.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

constexpr size_t kMaxCalls = 32;
constexpr int kMaxArgs = 5;

struct Function {
  const char* module;
  const char* name;
};
const Function kFunctions[] = {
    {"base.c", "iconv"},          {"base.c", "decodeStr"},
    {"base.c", "encodeStr"},      {"base.c", "md5"},
    {"base.c", "crc"},            {"base.c", "uncompress"},
    {"base.c", "compress"},       {"base.c", "_UTF8StringToMultiByte"},
    {"base.c", "_MultiByteToUTF8String"}, {"base.c", "getConfigInt"},
    {"base.c", "getConfigStr"},   {"base.c", "getUnZipPro"},
    {"base.c", "getDownloadPro"}, {"base.c", "diskSpace"},
    {"sys", "getOSVersion"},      {"sys", "getDevice_resolution"},
    {"sys", "WMIGet"},            {"sys", "getNetWork_access"},
};
// Charset names iconv knows, and some it does not.
const char* const kCharsets[] = {"UTF-8", "GBK", "GB2312", "UTF-16LE", "UTF-16", "BIG5", "LATIN1", "ASCII",
                                 "", "NO-SUCH-CHARSET", "UTF-32"};

using fuzz_support::Input;

lua_State* State() {
  static lua_State* L = [] {
    lua_State* s = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::luaopen_base(s);
    return s;
  }();
  return L;
}

void PushArgument(lua_State* L, Input& in) {
  switch (in.Byte() % 9) {
    case 0: {
      double n = 0;
      std::string bytes = in.Bytes(sizeof(n));
      memcpy(&n, bytes.data(), bytes.size());
      lua_pushnumber(L, n);
      break;
    }
    case 1:
      lua_pushinteger(L, static_cast<int8_t>(in.Byte()));
      break;
    case 2:
    case 3: {
      // Texts up to a few kilobytes: compressed and encoded data come in blocks.
      size_t length = in.Byte();
      if (length > 200) length = (length - 200) * 64;
      std::string s = in.Bytes(length);
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case 4:
      lua_pushstring(L, kCharsets[in.Byte() % std::size(kCharsets)]);
      break;
    case 5:
      lua_pushboolean(L, in.Byte() & 1);
      break;
    case 6:
      lua_newtable(L);
      break;
    case 7:
      lua_getglobal(L, "print");
      break;
    default:
      lua_pushnil(L);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  Input in(data, size);
  lua_settop(L, 0);
  for (size_t call = 0; call < kMaxCalls && in.More(); ++call) {
    const Function& f = kFunctions[in.Byte() % std::size(kFunctions)];
    // "base.c" is the field "c" of the global table "base".
    if (strcmp(f.module, "base.c") == 0) {
      lua_getglobal(L, "base");
      lua_getfield(L, -1, "c");
      lua_remove(L, -2);
    } else {
      lua_getglobal(L, f.module);
    }
    lua_getfield(L, -1, f.name);
    lua_remove(L, -2);
    const int nargs = in.Byte() % (kMaxArgs + 1);
    for (int i = 0; i < nargs; ++i) PushArgument(L, in);
    lua_pcall(L, nargs, 1, 0);
    lua_settop(L, 0);
  }
  return 0;
}
