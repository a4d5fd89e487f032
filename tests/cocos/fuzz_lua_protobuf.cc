// Outside bytes through "protobuf.c": a descriptor set to register, then a message of
// one of its types to decode. Input: 4-byte little-endian length, the set, one byte
// choosing a message type of the set, the message. A Lua error from the module is a
// finding, and so is a decoded table that does not encode again (bar the size limits):
// whatever decode gives, encode must take.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "tovel_cocos/lua_protobuf.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

void AddNames(const std::string& scope, const google::protobuf::DescriptorProto& m, std::vector<std::string>* out) {
  std::string name = scope.empty() ? m.name() : scope + "." + m.name();
  out->push_back(name);
  for (const auto& nested : m.nested_type()) AddNames(name, nested, out);
}

// Message type names of the set, as the harness sees them (the module may refuse the set).
std::vector<std::string> TypeNames(const std::string& set) {
  std::vector<std::string> names;
  google::protobuf::FileDescriptorSet parsed;
  if (!parsed.ParsePartialFromString(set)) return names;
  for (const auto& file : parsed.file())
    for (const auto& m : file.message_type()) AddNames(file.package(), m, &names);
  return names;
}

// Calls protobuf.c.<function>(a, <value at index b>) and leaves its results on the stack.
void Call(lua_State* L, const char* function, const std::string& a, int b) {
  lua_getglobal(L, "protobuf");
  lua_getfield(L, -1, "c");
  lua_getfield(L, -1, function);
  lua_pushlstring(L, a.data(), a.size());
  if (b) lua_pushvalue(L, b);
  if (lua_pcall(L, b ? 2 : 1, 2, 0) != 0) {
    fprintf(stderr, "protobuf.c.%s raised: %s\n", function, lua_tostring(L, -1));
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t set_size = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  if (set_size > size - 4) set_size = static_cast<uint32_t>(size - 4);
  std::string set(reinterpret_cast<const char*>(data) + 4, set_size);
  size_t rest = 4 + set_size;
  uint8_t choice = rest < size ? data[rest++] : 0;
  std::string message(reinterpret_cast<const char*>(data) + rest, size - rest);

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  tovel_cocos::RegisterProtobufModule(L);
  int base = lua_gettop(L);
  Call(L, "register", set, 0);
  lua_settop(L, base);

  std::vector<std::string> names = TypeNames(set);
  std::string type = names.empty() ? "none" : names[choice % names.size()];
  lua_pushlstring(L, message.data(), message.size());
  int bytes = lua_gettop(L);
  Call(L, "decode", type, bytes);
  if (lua_istable(L, -2)) {
    int table = lua_gettop(L) - 1;
    Call(L, "encode", type, table);
    if (lua_isnil(L, -2)) {
      std::string error = lua_tostring(L, -1);
      if (error.find(" values") == std::string::npos && error.find(" bytes") == std::string::npos) {
        fprintf(stderr, "a decoded %s does not encode again: %s\n", type.c_str(), error.c_str());
        abort();
      }
    } else {
      int encoded = lua_gettop(L) - 1;
      Call(L, "decode", type, encoded);
      if (!lua_istable(L, -2)) {
        fprintf(stderr, "a re-encoded %s does not decode: %s\n", type.c_str(), lua_tostring(L, -1));
        abort();
      }
    }
  }
  lua_close(L);
  return 0;
}
