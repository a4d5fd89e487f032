// Arguments as scripts hand them to the Lua class CCSWFNode and the module
// "gameswf": the input picks functions and builds their arguments (numbers of
// any bit pattern, texts, booleans, nil, tables, functions, the node, a nil
// node and userdata that is no node) for a node holding a small movie with a
// script function, variables and frame labels. Argument errors of the binding
// are expected; crashes, hangs and undefined behaviour are what is looked for.
// Creating nodes from paths and registering callbacks are left out: they open
// files and start threads, which the movie fuzzers and tests cover.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CCLuaEngine.h"
#include "LuaBasicConversions.h"
#include "cocos2d.h"
#include "gameswf/swf_writer.h"
#include "tovel_cocos/swf_node.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

constexpr size_t kMaxCalls = 48;
constexpr int kMaxArgs = 5;

const char* const kNodeFunctions[] = {"swf_runAction", "swf_stopAction", "set_play_run", "set_play_stop",
                                      "setRepeat", "getRepeat", "getWidth", "getHeight", "goto_frame",
                                      "goto_labeled_frame", "setInterable", "interable", "swallow_alltouch",
                                      "call_method", "get_variable", "set_variable",
                                      // inherited from cc.Ref: only what the script retained goes back
                                      "retain", "release", "getReferenceCount"};
constexpr size_t kFirstRefFunction = 16;
const char* const kModuleFunctions[] = {"set_create_load_flag", "set_case_insensitive", "set_builtin_json",
                                        "call_method_ex", "stop_all_sounds"};
const char* const kTexts[] = {"f", "v", "o.m", "_root.v", "/:v", "L", "", "o", "JSON", "_root", "f.prototype"};

// A movie with f(a, b) = a + b, variables v and o.m, and frames labelled "L".
std::string MoviePath() {
  namespace sw = swftest;
  sw::as_assembler body, code;
  body.push({sw::reg{1}, sw::reg{2}}).op(sw::A_ADD2).op(sw::A_RETURN);
  code.define_function2("f", {"a", "b"}, 3, 0, body);
  code.set_var("v", std::string("1"));
  code.push({std::string("o"), 0}).push({std::string("Object")}).op(sw::A_NEW_OBJECT).op(sw::A_SET_VARIABLE);
  code.push({std::string("o")}).op(sw::A_GET_VARIABLE).push({std::string("m"), 2.5}).op(sw::A_SET_MEMBER);
  sw::bytes swf = sw::movie({sw::do_action(code.finish()), sw::show_frame(), sw::frame_label("L"),
                             sw::show_frame(), sw::show_frame(), sw::end_tag()},
                            100, 80, 3);
  std::string path = (std::filesystem::temp_directory_path() / "fuzz_lua_gameswf.swf").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()),
                                              static_cast<std::streamsize>(swf.size()));
  return path;
}

lua_State* State() {
  static lua_State* L = [] {
    lua_State* s = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::register_gameswf_module(s);
    gameswf::register_log_callback([](bool, const char*) {});
    return s;
  }();
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = MoviePath();
  lua_State* L = State();
  size_t pos = 0;
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  tovel_cocos::CCSWFNode* node = tovel_cocos::CCSWFNode::create(path.c_str(), false, 0);
  if (!node) abort();
  lua_settop(L, 0);
  for (size_t call = 0; call < kMaxCalls && pos < size; ++call) {
    const bool module = byte() & 1;
    const size_t index = byte() % (module ? std::size(kModuleFunctions) : std::size(kNodeFunctions));
    const char* name = module ? kModuleFunctions[index] : kNodeFunctions[index];
    if (!module && index >= kFirstRefFunction) {
      lua_getglobal(L, "cc");
      lua_getfield(L, -1, "Ref");
      lua_remove(L, -2);
    } else {
      lua_getglobal(L, module ? "gameswf" : "CCSWFNode");
    }
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    int nargs = 0;
    if (!module && byte() % 4) {  // mostly called on the node, as scripts do
      cocos2d::object_to_luaval(L, "CCSWFNode", node);
      ++nargs;
    }
    int more = byte() % (kMaxArgs + 1);
    for (int i = 0; i < more; ++i, ++nargs) {
      switch (byte() % 9) {
        case 0: {
          double n = 0;
          size_t take = std::min(sizeof(n), size - pos);
          memcpy(&n, data + pos, take);
          pos += take;
          lua_pushnumber(L, n);
          break;
        }
        case 1: lua_pushinteger(L, static_cast<int8_t>(byte())); break;
        case 2: lua_pushstring(L, kTexts[byte() % std::size(kTexts)]); break;
        case 3: {
          size_t want = byte() % 24;  // read before the remaining length is taken
          size_t n = std::min(want, size - pos);
          lua_pushlstring(L, reinterpret_cast<const char*>(data + pos), n);
          pos += n;
          break;
        }
        case 4: lua_pushboolean(L, byte() & 1); break;
        case 5: lua_newtable(L); break;
        case 6: lua_getglobal(L, "print"); break;
        case 7: lua_newuserdata(L, 8); break;
        default:
          if (byte() & 1) cocos2d::object_to_luaval(L, "CCSWFNode", node);
          else lua_pushnil(L);
      }
    }
    lua_pcall(L, nargs, LUA_MULTRET, 0);  // the binding's argument errors are expected
    lua_settop(L, 0);
  }
  // What the script retained goes back, as when its state closes.
  while (node->_scriptReferences > 0) {
    --node->_scriptReferences;
    node->release();
  }
  gameswf::player::set_create_load_flag(0);
  gameswf::player::set_case_insensitive(true);
  gameswf::player::set_builtin_json(true);
  cocos2d::PoolManager::getInstance()->clear();
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
