/*
 * Runs Lua code for native callers on the single lua_State that each LuaStack owns. init opens the
 * libraries, stores the stack's address in the Lua registry and installs EngineLoader, so a
 * require inside a script gets back through fromState to luaLoadBuffer, which executeScriptFile
 * uses too. Strings, files, global functions and handlers all end in executeFunction, which makes
 * the protected call and turns the result into an int. Arguments are pushed beforehand and
 * consumed by that call, so the execute methods must leave the Lua stack as it was below them.
 */
#include "CCLuaStack.h"

#include <atomic>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}
#include <tolua++.h>

#include "base/CCConsole.h"
#include "platform/CCFileUtils.h"
#include "LuaBasicConversions.h"
#include "tolua_fix.h"
#include "xxtea.h"

namespace cocos2d {
namespace {

const char kStackKey[] = "cocos2d_LuaStack";

// print() goes to the engine log, prefixed so that the application can tell
// script output from engine lines.
int LuaPrint(lua_State* L) {
  int n = lua_gettop(L);
  std::string line;
  // tostring is fetched once and stays on top of the stack; each round calls a copy of it, so a
  // script's own replacement of tostring is honoured. For print("a", 1) the logged text is "a", a
  // tab and "1".
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) line += '\t';
    line.append(s, len);
    lua_pop(L, 1);
  }
  log("[LUA-print] %s", line.c_str());
  return 0;
}

// Message handler used when the script defines no __G__TRACKBACK__.
int DefaultTraceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "traceback");
    if (lua_isfunction(L, -1)) {
      lua_pushstring(L, msg ? msg : "(error object is not a string)");
      // Level 2 starts the trace past this handler, at the code that raised the error.
      lua_pushinteger(L, 2);
      lua_call(L, 2, 1);
      return 1;
    }
  }
  // Without a usable debug.traceback the original error value is handed on unchanged.
  lua_settop(L, 1);
  return 1;
}

// Turns a dotted module name into a relative path: "game.ui.Menu" becomes "game/ui/Menu".
std::string ModulePath(std::string name) {
  for (char& c : name)
    if (c == '.') c = '/';
  return name;
}

// package.loaders entry: modules found through package.path templates and
// the engine's search paths, plain or encrypted, ".luac" before ".lua".
int EngineLoader(lua_State* L) {
  std::string module = ModulePath(luaL_checkstring(L, 1));
  LuaStack* stack = LuaStack::fromState(L);
  FileUtils* files = FileUtils::getInstance();

  // Candidate paths without extension, in the order of package.path. With the template
  // "src/?.lua", the module "game.ui" gives the base "src/game/ui".
  std::vector<std::string> bases;
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  std::string searchpath = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 2);
  size_t begin = 0;
  // When no further ';' is found, end is the length of the path and begin moves one past it, which
  // ends the loop.
  while (begin <= searchpath.size()) {
    size_t end = searchpath.find(';', begin);
    if (end == std::string::npos) end = searchpath.size();
    std::string pattern = searchpath.substr(begin, end - begin);
    begin = end + 1;
    size_t q = pattern.find('?');
    if (q == std::string::npos) continue;
    std::string base = pattern.substr(0, q) + module + pattern.substr(q + 1);
    // The extension is dropped so that the loop below can try both forms of the file. A template
    // with another ending keeps it and gets the extension appended.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".lua") == 0) base.resize(base.size() - 4);
    bases.push_back(base);
  }
  // The bare module path comes last and relies only on the search paths of FileUtils.
  bases.push_back(module);

  std::string tried;
  for (const auto& base : bases) {
    for (const char* ext : {".luac", ".lua"}) {
      std::string full = files->fullPathForFilename(base + ext);
      if (full.empty()) {
        tried += "\n\tno file '" + base + ext + "'";
        continue;
      }
      Data data = files->getDataFromFile(full);
      if (stack && stack->luaLoadBuffer(L, reinterpret_cast<const char*>(data.getBytes()),
                                        static_cast<int>(data.getSize()), full.c_str()) == 0)
        return 1;
      // A file that exists but does not load stops the require with an error; going on to the next
      // candidate would hide a syntax error behind a "not found" message.
      return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1),
                        full.c_str(), lua_tostring(L, -1));
    }
  }
  // Returning a string instead of a function tells require that this searcher found nothing;
  // require goes on and adds the text to its final error.
  lua_pushstring(L, tried.c_str());
  return 1;
}

}  // namespace

// The result is autoreleased, so a caller that keeps it must retain it. Null means that no Lua
// state could be created.
LuaStack* LuaStack::create() {
  auto* stack = new LuaStack();
  if (!stack->init()) {
    delete stack;
    return nullptr;
  }
  stack->autorelease();
  return stack;
}

LuaStack::~LuaStack() {
  // toluafix_close takes the state and therefore has to run while it is still open. _state is null
  // when init failed.
  if (_state) toluafix_close(_state);
  if (_state) lua_close(_state);
}

// Gives null for a state in whose registry init stored no stack, since lua_touserdata returns null
// for nil.
LuaStack* LuaStack::fromState(lua_State* L) {
  lua_pushstring(L, kStackKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* stack = static_cast<LuaStack*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return stack;
}

bool LuaStack::init() {
  // Shared by all stacks and incremented before use, so the first stack gets id 1 and 0 means that
  // init has not run.
  static std::atomic<uint64_t> lastStateId{0};
  _stateId = ++lastStateId;
  _state = luaL_newstate();
  if (!_state) return false;
  luaL_openlibs(_state);
  toluafix_open(_state);
  tolua_open(_state);
  lua_pushstring(_state, kStackKey);
  // A light userdata is a bare pointer: it neither keeps the stack alive nor is collected by Lua.
  lua_pushlightuserdata(_state, this);
  lua_rawset(_state, LUA_REGISTRYINDEX);
  lua_register(_state, "print", LuaPrint);
  lua_register(_state, "release_print", LuaPrint);
  // Needs the package table made by luaL_openlibs, and fromState needs the registry entry above
  // once a script calls require.
  addLuaLoader(EngineLoader);
  register_all_cocos2dx_base(_state);
  return true;
}

void LuaStack::addSearchPath(const char* path) {
  lua_getglobal(_state, "package");
  lua_getfield(_state, -1, "path");
  std::string current = lua_tostring(_state, -1) ? lua_tostring(_state, -1) : "";
  lua_pop(_state, 1);
  std::string updated = std::string(path) + "/?.lua;" + current;
  // lua_setfield pops the new string, so a single pop afterwards removes the package table.
  lua_pushstring(_state, updated.c_str());
  lua_setfield(_state, -2, "path");
  lua_pop(_state, 1);
}

void LuaStack::addLuaLoader(lua_CFunction func) {
  if (!func) return;
  // Inserted second, right after the preload searcher.
  lua_getglobal(_state, "package");
  lua_getfield(_state, -1, "loaders");
  int count = static_cast<int>(lua_objlen(_state, -1));
  // Moves entries up from the end so that none is overwritten before it is copied. With four
  // loaders, 4 goes to 5, 3 to 4 and 2 to 3, which frees slot 2.
  for (int i = count; i >= 2; --i) {
    lua_rawgeti(_state, -1, i);
    lua_rawseti(_state, -2, i + 1);
  }
  lua_pushcfunction(_state, func);
  lua_rawseti(_state, -2, 2);
  lua_pop(_state, 2);
}

int LuaStack::executeString(const char* codes) {
  if (!codes) return kError;
  if (luaL_loadstring(_state, codes) != 0) {
    log("[LUA ERROR] %s", lua_tostring(_state, -1));
    lua_pop(_state, 1);
    return kError;
  }
  return executeFunction(0);
}

int LuaStack::executeScriptFile(const char* filename) {
  if (!filename || !*filename) return kError;
  FileUtils* files = FileUtils::getInstance();
  std::string name = filename;
  std::string full = files->fullPathForFilename(name);
  // "main.lua" falls back to "main.luac", and "main.luac" to "main.lua". Other names get no second
  // try.
  if (full.empty()) {
    // A compiled or plain twin of the named script.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
      full = files->fullPathForFilename(name + "c");
    else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".luac") == 0)
      full = files->fullPathForFilename(name.substr(0, name.size() - 1));
  }
  if (full.empty()) {
    log("[LUA ERROR] can not get file data of %s", filename);
    return kError;
  }
  Data data = files->getDataFromFile(full);
  if (luaLoadBuffer(_state, reinterpret_cast<const char*>(data.getBytes()), static_cast<int>(data.getSize()),
                    full.c_str()) != 0) {
    // luaLoadBuffer has already logged the message, so it is only removed from the stack here.
    lua_pop(_state, 1);
    return kError;
  }
  return executeFunction(0);
}

// Calls without arguments. A missing function is logged and yields 0, not kError, so the caller
// cannot tell it from a function that returned 0.
int LuaStack::executeGlobalFunction(const char* functionName) {
  lua_getglobal(_state, functionName);
  if (!lua_isfunction(_state, -1)) {
    log("[LUA ERROR] name '%s' does not represent a Lua function", functionName);
    lua_pop(_state, 1);
    return 0;
  }
  return executeFunction(0);
}

int LuaStack::executeFunction(int numArgs) {
  // Negative indexes count from the top: with two arguments the function sits at -3.
  int functionIndex = -(numArgs + 1);
  if (!lua_isfunction(_state, functionIndex)) {
    log("value at stack [%d] is not function", functionIndex);
    lua_pop(_state, numArgs + 1);
    return 0;
  }
  bool scriptHandler = false;
  lua_getglobal(_state, "__G__TRACKBACK__");
  if (lua_isfunction(_state, -1)) {
    scriptHandler = true;
  } else {
    lua_pop(_state, 1);
    lua_pushcfunction(_state, DefaultTraceback);
  }
  // lua_pcall needs the handler below the function. With two arguments on an otherwise empty
  // stack, "f a b h" becomes "h f a b", and handlerIndex is 4 - 2 - 1 = 1. The index is absolute,
  // so it stays valid while the call runs.
  lua_insert(_state, functionIndex - 1);
  int handlerIndex = lua_gettop(_state) - numArgs - 1;

  int error = lua_pcall(_state, numArgs, 1, handlerIndex);
  if (error) {
    // A script handler has received the error during lua_pcall and reports it itself; only the
    // default handler's trace is logged here.
    if (!scriptHandler) {
      const char* msg = lua_tostring(_state, -1);
      log("[LUA ERROR] %s", msg ? msg : "(error object is not a string)");
    }
    lua_pop(_state, 2);  // error value and handler
    return kError;
  }
  int ret = 0;
  // lua_isnumber also accepts a string that converts to a number, so a result of "12" returns 12.
  if (lua_isnumber(_state, -1))
    ret = static_cast<int>(lua_tointeger(_state, -1));
  else if (lua_isboolean(_state, -1))
    ret = lua_toboolean(_state, -1);
  lua_pop(_state, 2);  // result and handler
  return ret;
}

// On success the function is left on top of the stack for the caller to consume; on failure
// nothing is left.
bool LuaStack::pushFunctionByHandler(int handler) {
  toluafix_get_function_by_refid(_state, handler);
  if (!lua_isfunction(_state, -1)) {
    log("[LUA ERROR] function refid '%d' does not reference a Lua function", handler);
    lua_pop(_state, 1);
    return false;
  }
  return true;
}

int LuaStack::executeFunctionByHandler(int handler, int numArgs) {
  if (!pushFunctionByHandler(handler)) {
    // The arguments were pushed for a call that will not happen, and would otherwise pile up on
    // the stack.
    lua_pop(_state, numArgs);
    return 0;
  }
  // The function was pushed after its arguments, so it is moved below them to give the layout
  // executeFunction expects: "a b f" becomes "f a b".
  if (numArgs > 0) lua_insert(_state, -(numArgs + 1));
  return executeFunction(numArgs);
}

void LuaStack::removeScriptHandler(int handler) { toluafix_remove_function_by_refid(_state, handler); }

// Drops everything on the stack, including values pushed for a call that has not been made yet.
void LuaStack::clean() { lua_settop(_state, 0); }
void LuaStack::pushInt(int value) { lua_pushinteger(_state, value); }
void LuaStack::pushFloat(float value) { lua_pushnumber(_state, value); }
// Goes through lua_Number; where that is a double, integers beyond 2^53 lose their lowest digits.
void LuaStack::pushLong(long value) { lua_pushnumber(_state, static_cast<lua_Number>(value)); }
void LuaStack::pushBoolean(bool value) { lua_pushboolean(_state, value ? 1 : 0); }
void LuaStack::pushString(const char* value) { lua_pushstring(_state, value ? value : ""); }
void LuaStack::pushString(const char* value, int length) {
  // The explicit length keeps embedded zero bytes. A null pointer or a length of zero or less
  // pushes an empty string.
  lua_pushlstring(_state, value ? value : "", value && length > 0 ? static_cast<size_t>(length) : 0);
}
void LuaStack::pushNil() { lua_pushnil(_state); }

// Pushes exactly one Lua value for each type, NIL included. The dictionary and array methods call
// back into this one for nested values and rely on that count for their table index.
void LuaStack::pushLuaValue(const LuaValue& value) {
  switch (value.getType()) {
    case LuaValueType::INTEGER: pushInt(value.intValue()); break;
    case LuaValueType::FLOAT: pushFloat(value.floatValue()); break;
    case LuaValueType::BOOLEAN: pushBoolean(value.booleanValue()); break;
    case LuaValueType::STRING:
      pushString(value.stringValue().data(), static_cast<int>(value.stringValue().size()));
      break;
    case LuaValueType::DICT: pushLuaValueDict(value.dictValue()); break;
    case LuaValueType::ARRAY: pushLuaValueArray(value.arrayValue()); break;
    default: pushNil(); break;
  }
}

void LuaStack::pushLuaValueDict(const LuaValueDict& dict) {
  lua_newtable(_state);
  for (const auto& [key, value] : dict) {
    lua_pushstring(_state, key.c_str());
    pushLuaValue(value);
    lua_rawset(_state, -3);
  }
}

void LuaStack::pushLuaValueArray(const LuaValueArray& array) {
  lua_newtable(_state);
  // Lua arrays start at 1, so the first element of the vector becomes t[1]. A NIL element still
  // uses up its index and leaves a hole.
  int index = 1;
  for (const auto& value : array) {
    pushLuaValue(value);
    lua_rawseti(_state, -2, index++);
  }
}

void LuaStack::setXXTEAKeyAndSign(const char* key, int keyLen, const char* sign, int signLen) {
  // The old pair is cleared first, so a call with a missing key or sign switches decryption off.
  cleanupXXTEAKeyAndSign();
  if (key && keyLen > 0 && sign && signLen > 0) {
    _xxteaKey.assign(key, static_cast<size_t>(keyLen));
    _xxteaSign.assign(sign, static_cast<size_t>(signLen));
    _xxteaEnabled = true;
  }
}

void LuaStack::cleanupXXTEAKeyAndSign() {
  _xxteaEnabled = false;
  _xxteaKey.clear();
  _xxteaSign.clear();
}

// Works on the passed L, not on _state, because a require may run inside a coroutine with its own
// stack, and the result has to land there.
int LuaStack::luaLoadBuffer(lua_State* L, const char* chunk, int chunkSize, const char* chunkName) {
  std::string content(chunk ? chunk : "", chunk && chunkSize > 0 ? static_cast<size_t>(chunkSize) : 0);
  // Content without the sign is loaded as it is, so plain and encrypted scripts can be mixed.
  // Content shorter than the sign never matches.
  if (_xxteaEnabled && content.compare(0, _xxteaSign.size(), _xxteaSign) == 0) {
    bool ok = false;
    // The sign is only a marker in front of the encrypted data and is cut off before decryption.
    content = xxtea_decrypt(content.substr(_xxteaSign.size()), _xxteaKey, &ok);
    if (!ok) {
      log("[LUA ERROR] load \"%s\": cannot decrypt the script", chunkName);
      lua_pushfstring(L, "cannot decrypt %s", chunkName);
      return LUA_ERRSYNTAX;
    }
  }
  // Checked after decryption so that a mark inside an encrypted script is skipped too; the Lua
  // parser would reject those three bytes.
  size_t skip = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // UTF-8 BOM
  int r = luaL_loadbuffer(L, content.data() + skip, content.size() - skip, chunkName);
  if (r != 0) log("[LUA ERROR] load \"%s\": %s", chunkName, lua_tostring(L, -1));
  return r;
}

}  // namespace cocos2d
