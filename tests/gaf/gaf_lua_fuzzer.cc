// Arguments as scripts hand them to the "gaf" module: the input picks
// functions of its classes and builds their arguments (numbers with any bit
// pattern, texts, booleans, nil, tables, functions, assets, objects,
// timelines, class tables and objects the engine has destroyed). A call may
// raise the binding's argument errors (caught here); nothing may crash. A
// timeline event with a Lua handler is among the frames the calls show.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <tolua++.h>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "gaf/gaf_test_assets.h"
#include "tovel_cocos/lua_gaf.h"
#include "support/fuzz_input.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

constexpr size_t kMaxCalls = 32;
constexpr int kMaxArgs = 4;

// Every function of the module's tables, as {table, name}; the values a call
// may take; a handler for the animation's timeline event.
const char kSetUp[] = R"(
  fns = {}
  for _, t in ipairs({'GAFAsset', 'GAFSprite', 'GAFAnimationSequence', 'GAFObject', 'GAFMovieClip',
                      'GAFAssetTextureManager', 'GAFTimeline'}) do
    for k, v in pairs(gaf[t]) do
      if type(v) == 'function' and k:sub(1, 1) ~= '.' and k:sub(1, 2) ~= '__' then fns[#fns + 1] = {gaf[t], k} end
    end
  end
  -- Inherited from cc.Ref: a script may give back only what it retained.
  for _, k in ipairs({'retain', 'release', 'getReferenceCount'}) do fns[#fns + 1] = {cc.Ref, k} end
  fns[#fns + 1] = {gaf, 'addEventListener'}
  fns[#fns + 1] = {gaf, 'removeEventListener'}
  texts = {'anims/cat/cat.gaf', 'cat.zip', 'kid', 'kid.leaf', 'red', 'tail', 'onHit', '', '1.0', 'root'}
  function value(kind, i)
    if kind == 0 then return asset elseif kind == 1 then return obj elseif kind == 2 then return asset:getRootTimeline()
    elseif kind == 3 then return texts[i % #texts + 1] elseif kind == 4 then return gaf.GAFObject
    elseif kind == 5 then return gaf.GAFAsset elseif kind == 6 then return fresh
    elseif kind == 7 then return function(...) hits = (hits or 0) + 1 end
    elseif kind == 8 then return {} else return nil end
  end
  gaf.addEventListener('onHit', function(a, b, c, d) hits = (hits or 0) + #a + #b + #c + #d end)
)";

// The asset and object every input starts from, each with the one reference
// the script holds.
const char kRevive[] = R"(
  if not pcall(asset.getReferenceCount, asset) then
    asset = gaf.GAFAsset:create('anims/cat/cat.gaf'); asset:retain()
  end
  if not pcall(obj.getReferenceCount, obj) then obj = asset:createObject(); obj:retain() end
)";

// A global's object, held by the fuzz target for one input, so that it is still there when
// the input's references are given back.
cocos2d::Ref* Hold(lua_State* L, const char* global) {
  lua_getglobal(L, global);
  auto* object = static_cast<cocos2d::Ref*>(tolua_tousertype(L, -1, nullptr));
  lua_pop(L, 1);
  if (object) object->retain();
  return object;
}

// Gives back the references the script took on a held object beyond keep, then the hold.
void GiveBack(cocos2d::Ref* object, unsigned int keep) {
  if (!object) return;
  while (object->_scriptReferences > keep) {
    --object->_scriptReferences;
    object->release();
  }
  object->release();
}

lua_State* State() {
  static lua_State* L = [] {
    char dirTemplate[] = "/tmp/gaf_lua_fuzz_XXXXXX";
    std::string folder = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    gaf_test::WriteFiles(folder, gaf_test::Files("anims/cat/",
                                                 gaf_test::GafText({R"({"kind":4,"params":["onHit","a","","42"]})"}),
                                                 "x"));
    cocos_test::MakeZip(folder + "/cat.zip", gaf_test::Files("anims/cat/", gaf_test::GafText(), "x"));
    cocos2d::FileUtils::getInstance()->setSearchPaths({folder + "/"});
    cocos2d::FileUtils::getInstance()->setWritablePath(folder + "/writable/");
    cocos2d::setLogObserver([](const std::string&) {});
    lua_State* s = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::luaopen_gaf(s);
    // The asset and object every input starts from, kept by the engine.
    if (luaL_dostring(s, "asset = gaf.GAFAsset:create('anims/cat/cat.gaf'); obj = asset:createObject(); "
                         "asset:retain(); obj:retain()") ||
        luaL_dostring(s, kSetUp))
      abort();
    return s;
  }();
  return L;
}

using fuzz_support::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  Input in(data, size);
  // An object made for this input only (the pool lets go of it after the first call; the
  // fuzz target holds it, and the two objects every input starts from, until the input's
  // references are given back). An earlier input may have released those two.
  if (luaL_dostring(L, kRevive) || luaL_dostring(L, "fresh = asset:createObject()")) abort();
  cocos2d::Ref* asset = Hold(L, "asset");
  cocos2d::Ref* obj = Hold(L, "obj");
  cocos2d::Ref* fresh = Hold(L, "fresh");
  for (size_t call = 0; call < kMaxCalls && in.More(); ++call) {
    int top = lua_gettop(L);
    lua_getglobal(L, "fns");
    lua_rawgeti(L, -1, static_cast<int>(in.Byte() % lua_objlen(L, -1)) + 1);
    lua_rawgeti(L, -1, 1);
    lua_rawgeti(L, -2, 2);
    lua_gettable(L, -2);  // the function
    int args = in.Byte() % (kMaxArgs + 1);
    for (int a = 0; a < args; ++a) {
      uint8_t kind = in.Byte();
      if (kind % 12 == 10) {
        lua_pushnumber(L, in.Number());
      } else if (kind % 12 == 11) {
        lua_pushboolean(L, kind & 0x80);
      } else {
        lua_getglobal(L, "value");
        lua_pushinteger(L, kind % 12);
        lua_pushinteger(L, in.Byte());
        lua_call(L, 2, 1);
      }
    }
    lua_pcall(L, args, 0, 0);
    lua_settop(L, top);
    cocos2d::PoolManager::getInstance()->clear();
  }
  // What this input retained goes back, as when a script's state closes.
  GiveBack(asset, 1);
  GiveBack(obj, 1);
  GiveBack(fresh, 0);
  return 0;
}
