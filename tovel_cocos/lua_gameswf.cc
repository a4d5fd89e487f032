// The Lua module "gameswf" (player settings, script callbacks, asynchronous
// node creation, typed method calls, stopping every movie sound) and the Lua
// class CCSWFNode (base cc.Node). Each class function checks its arguments in
// the tolua++ manner before touching the node; every call into Lua happens on
// the main thread.
#include <tolua++.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CCLuaEngine.h"
#include "CCLuaStack.h"
#include "CCLuaValue.h"
#include "LuaBasicConversions.h"
#include "base/CCConsole.h"
#include "gameswf/gameswf_impl.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/swf_node.h"

extern "C" {
#include <lauxlib.h>
}

namespace tovel_cocos {
namespace {

// This name ties the class together: registration creates the metatable under it, the argument
// checks compare userdata with it, and PushNode hands nodes to Lua under it. A script call passes
// through Checked to a CCSWFNode method, and player callbacks travel the other way through CallLua
// to a stored handler. register_gameswf_module has to run first, on the main thread, because
// CallLua compares against the thread recorded there.
const char kType[] = "CCSWFNode";

// Handler ids stored by registerCallback on the main thread; a load running on
// its own thread reads them.
std::atomic<int> g_fscommand_handler{0};
std::atomic<int> g_log_handler{0};
// Stays 0 until registerCallback is called with a third argument; a later call with only two
// leaves the earlier value in place.
std::atomic<int> g_load_report_handler{0};
std::thread::id g_main_thread;  // set before any load starts

// Calls the handler now on the main thread; from any other thread the
// arguments are copied into `push` and the call is posted there.
void CallLua(int handler, LuaPusher push) {
  // A Lua state may be used by one thread at a time, so a loading thread must not run the pusher
  // itself. The pusher therefore has to own everything it needs and may run after the caller has
  // returned.
  if (std::this_thread::get_id() != g_main_thread) {
    PostLuaHandler(handler, std::move(push));
    return;
  }
  cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
  if (!engine) return;
  cocos2d::LuaStack* stack = engine->getLuaStack();
  lua_State* L = stack->getLuaState();
  // The height is noted before the arguments go on and restored after the call, so neither results
  // nor leftovers pile up when a callback fires in the middle of another Lua call.
  int top = lua_gettop(L);
  int nargs = push ? push(L) : 0;
  stack->executeFunctionByHandler(handler, nargs);
  lua_settop(L, top);
}

void fscommandToLua(gameswf::character* movie, const char* command, const char* arg) {
  std::string name;
  // A missing movie or root leaves the name empty; the handler still receives three arguments.
  if (movie) {
    if (gameswf::sprite_instance* root = movie->get_root_movie()) name = root->m_name;
  }
  // The pointers are copied into strings because a posted lambda outlives this call, and a null
  // pointer must not reach the std::string constructor.
  std::string cmd = command ? command : "", args = arg ? arg : "";
  CallLua(g_fscommand_handler, [name, cmd, args](lua_State* L) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, cmd.data(), cmd.size());
    lua_pushlstring(L, args.data(), args.size());
    return 3;
  });
}

void logToLua(bool error, const char* message) {
  // Copied for the same reason as in fscommandToLua: a message logged by a loading thread is
  // pushed later.
  std::string line = message ? message : "";
  CallLua(g_log_handler, [error, line](lua_State* L) {
    lua_pushboolean(L, error);
    lua_pushlstring(L, line.data(), line.size());
    return 2;
  });
}

void loadReportToLua(std::map<std::string, cocos2d::LuaValue>* report) {
  if (!report) return;
  cocos2d::LuaValueDict copy = *report;  // the player's report ends with this call
  CallLua(g_load_report_handler, [copy](lua_State* L) {
    // The stack is looked up from the state the pusher is given, not captured, since the lambda
    // may run later on the main thread. Returning 0 without a stack still calls the handler, with
    // no arguments.
    cocos2d::LuaStack* stack = cocos2d::LuaStack::fromState(L);
    if (!stack) return 0;
    stack->pushLuaValueDict(copy);
    return 1;
  });
}

// ---- class CCSWFNode ----------------------------------------------------------

// Raises "#ferror in function '<fn>'." unless the arguments matched; a nil or
// destroyed self raises "invalid 'self' in function '<fn>'".
CCSWFNode* Self(lua_State* L, bool ok, tolua_Error* err, const char* fn) {
  char message[96];
  if (!ok) {
    // tolua_error takes the leading "#f" as a marker: it strips it and appends the argument's
    // position, its actual type and the expected type from err. Messages without the marker need
    // no err, which is why the one below passes null.
    snprintf(message, sizeof(message), "#ferror in function '%s'.", fn);
    tolua_error(L, message, err);
    return nullptr;
  }
  // tolua's type check accepts nil, so a matching self can still yield a null pointer here.
  // tolua_error does not return, which lets the callers use the result of Self without a test of
  // their own.
  auto* self = static_cast<CCSWFNode*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    snprintf(message, sizeof(message), "invalid 'self' in function '%s'", fn);
    tolua_error(L, message, nullptr);
  }
  return self;
}

// Self followed by exactly the checks given.
template <class... Checks>
CCSWFNode* Checked(lua_State* L, const char* fn, Checks... checks) {
  tolua_Error err;
  int i = 2;
  // The fold runs left to right and stops at the first failure, so err describes the first bad
  // argument. Each check consumes one index from 2 on; with two IsString checks, 2 and 3 are
  // tested and 4 must be absent. With no checks the fold is true and index 2 must be absent.
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && (checks(L, i++, &err) && ...) && tolua_isnoobj(L, i, &err);
  return Self(L, ok, &err, fn);
}

bool IsString(lua_State* L, int i, tolua_Error* err) { return tolua_isstring(L, i, 0, err); }
bool IsBool(lua_State* L, int i, tolua_Error* err) { return tolua_isboolean(L, i, 0, err); }
bool IsNumber(lua_State* L, int i, tolua_Error* err) { return tolua_isnumber(L, i, 0, err); }

void PushNode(lua_State* L, CCSWFNode* node) {
  if (node) cocos2d::object_to_luaval(L, kType, node);
  else lua_pushnil(L);
}

int l_create(lua_State* L) {
  tolua_Error err;
  // create is called on the class, as CCSWFNode:create(path, flag), so index 1 is the class table
  // and not an instance; that is why Checked cannot be used.
  if (!tolua_isusertable(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isboolean(L, 3, 0, &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'create'.", &err);
    return 0;
  }
  PushNode(L, CCSWFNode::create(lua_tostring(L, 2), lua_toboolean(L, 3) != 0, 0));
  return 1;
}

int l_swf_runAction(lua_State* L) {
  Checked(L, "swf_runAction")->runAction();
  return 0;
}

int l_swf_stopAction(lua_State* L) {
  Checked(L, "swf_stopAction")->stopAction();
  return 0;
}

int l_set_play_run(lua_State* L) {
  Checked(L, "set_play_run")->playRun();
  return 0;
}

int l_set_play_stop(lua_State* L) {
  // Makes the same call as swf_stopAction; the starting pair differs, with playRun here and
  // runAction there.
  Checked(L, "set_play_stop")->stopAction();
  return 0;
}

int l_setRepeat(lua_State* L) {
  Checked(L, "setRepeat", IsBool)->setRepeat(lua_toboolean(L, 2) != 0);
  return 0;
}

int l_getRepeat(lua_State* L) {
  lua_pushboolean(L, Checked(L, "getRepeat")->getRepeat());
  return 1;
}

int l_getWidth(lua_State* L) {
  // The cast drops any fraction, so a width of 320.9 would reach Lua as 320.
  lua_pushnumber(L, static_cast<int>(Checked(L, "getWidth")->getWidth()));
  return 1;
}

int l_getHeight(lua_State* L) {
  lua_pushnumber(L, static_cast<int>(Checked(L, "getHeight")->getHeight()));
  return 1;
}

int l_goto_frame(lua_State* L) {
  CCSWFNode* self = Checked(L, "goto_frame", IsNumber);
  double frame = lua_tonumber(L, 2);
  // Frames beyond any movie's count are refused rather than converted with overflow.
  if (!(frame > -2147483648.0 && frame < 2147483648.0)) {
    cocos2d::log("goto_frame: frame %g is out of range", frame);
    return 0;
  }
  self->gotoFrame(static_cast<int>(frame));
  return 0;
}

int l_goto_labeled_frame(lua_State* L) {
  Checked(L, "goto_labeled_frame", IsString)->gotoLabeledFrame(lua_tostring(L, 2));
  return 0;
}

int l_setInterable(lua_State* L) {
  Checked(L, "setInterable", IsBool)->setInteractable(lua_toboolean(L, 2) != 0);
  return 0;
}

int l_interable(lua_State* L) {
  lua_pushboolean(L, Checked(L, "interable")->isInteractable());
  return 1;
}

int l_swallow_alltouch(lua_State* L) {
  Checked(L, "swallow_alltouch", IsBool)->setSwallowAll(lua_toboolean(L, 2) != 0);
  return 0;
}

int l_call_method(lua_State* L) {
  CCSWFNode* self = Checked(L, "call_method", IsString, IsString);
  bool answered = false;
  std::string result = self->callMethod(lua_tostring(L, 2), lua_tostring(L, 3), &answered);
  // The flag separates a call that gave no answer, which becomes nil, from one that answered with
  // an empty string.
  if (answered) lua_pushlstring(L, result.data(), result.size());
  else lua_pushnil(L);
  return 1;
}

int l_get_variable(lua_State* L) {
  std::string value = Checked(L, "get_variable", IsString)->getVariable(lua_tostring(L, 2));
  lua_pushlstring(L, value.data(), value.size());
  return 1;
}

int l_set_variable(lua_State* L) {
  Checked(L, "set_variable", IsString, IsString)->set_variable(lua_tostring(L, 2), lua_tostring(L, 3));
  return 0;
}

int register_CCSWFNode_class(lua_State* L) {
  static bool typeKnown = false;
  // The C++ type to Lua name entry takes no Lua state, so it is made once per process; the tolua
  // registration below is repeated for each state passed in.
  if (!typeKnown) {
    cocos2d::registerLuaTypeName(typeid(CCSWFNode), kType);
    typeKnown = true;
  }
  tolua_open(L);
  // Both metatables must exist before tolua_cclass links the class to its base, which is how
  // scripts reach the cc.Node methods on a CCSWFNode.
  tolua_usertype(L, kType);
  tolua_usertype(L, "cc.Node");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  // The null collector gives tolua no destructor to run; as a cc.Node, the object is reference
  // counted by the engine.
  tolua_cclass(L, kType, kType, "cc.Node", nullptr);
  tolua_beginmodule(L, kType);
  const luaL_Reg functions[] = {
      {"create", l_create},
      {"swf_runAction", l_swf_runAction},
      {"swf_stopAction", l_swf_stopAction},
      {"set_play_run", l_set_play_run},
      {"set_play_stop", l_set_play_stop},
      {"setRepeat", l_setRepeat},
      {"getRepeat", l_getRepeat},
      {"getWidth", l_getWidth},
      {"getHeight", l_getHeight},
      {"goto_frame", l_goto_frame},
      {"goto_labeled_frame", l_goto_labeled_frame},
      {"setInterable", l_setInterable},
      {"interable", l_interable},
      {"swallow_alltouch", l_swallow_alltouch},
      {"call_method", l_call_method},
      {"get_variable", l_get_variable},
      {"set_variable", l_set_variable},
  };
  for (const luaL_Reg& f : functions) tolua_function(L, f.name, f.func);
  // Closes the class table, then the global table; each tolua_beginmodule needs its own
  // tolua_endmodule to keep the stack balanced.
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 0;
}

// ---- module gameswf -------------------------------------------------------------

int l_registerCallback(lua_State* L) {
  // The ids are stored before the callbacks are registered, so a callback that fires at once finds
  // its handler.
  g_fscommand_handler = ArgHandler(L, 1);
  g_log_handler = ArgHandler(L, 2);
  gameswf::register_file_opener_callback(openSwfFile);
  gameswf::register_fscommand_callback(fscommandToLua);
  gameswf::register_log_callback(logToLua);
  if (lua_gettop(L) >= 3) {
    g_load_report_handler = ArgHandler(L, 3);
    gameswf::register_load_report_callback(loadReportToLua);
  }
  return 0;
}

int l_asyn_createSWFNode(lua_State* L) {
  tolua_Error err;
  if (!tolua_isstring(L, 1, 0, &err)) {
    tolua_error(L, "#ferror in function 'asyn_createSWFNode'.", &err);
    return 0;
  }
  // The handler is read only when there are exactly two arguments; otherwise 0 is passed, as in
  // l_create.
  int handler = lua_gettop(L) == 2 ? ArgHandler(L, 2) : 0;
  PushNode(L, CCSWFNode::create(lua_tostring(L, 1), true, handler));
  return 1;
}

int l_set_create_load_flag(lua_State* L) {
  gameswf::player::set_create_load_flag(ArgIntOr0(L, 1, "set_create_load_flag"));
  return 0;
}

int l_set_case_insensitive(lua_State* L) {
  gameswf::player::set_case_insensitive(lua_toboolean(L, 1) != 0);
  return 0;
}

int l_set_builtin_json(lua_State* L) {
  gameswf::player::set_builtin_json(lua_toboolean(L, 1) != 0);
  return 0;
}

int l_call_method_ex(lua_State* L) {
  tolua_Error err;
  // A nil self is let through here and ends below with no results, unlike the other methods, which
  // raise an error through Self.
  if (!lua_isnil(L, 1) && !tolua_isusertype(L, 1, kType, 0, &err)) {
    tolua_error(L, "#ferror self in function '_call_method_ex'", &err);
    return 0;
  }
  auto* node = static_cast<CCSWFNode*>(tolua_tousertype(L, 1, nullptr));
  if (!node) return 0;
  int n = lua_gettop(L);
  // Every argument is checked before anything is built: the error leaves this frame at once.
  for (int i = 3; i <= n; ++i) {
    // Nil, tables and functions are refused, including a nil between two good arguments. The error
    // carries index i, so the message names the offending position.
    if (!lua_isnumber(L, i) && !lua_isboolean(L, i) && !lua_isstring(L, i)) {
      tolua_Error bad{i, 0, "string"};
      tolua_error(L, "#ferror arguments in function '_call_method_ex'", &bad);
      return 0;
    }
  }
  std::string name = ArgTextOrEmpty(L, 2);
  std::vector<gameswf::as_value> values;
  for (int i = 3; i <= n; ++i) {
    // The number test comes first and lua_isnumber also accepts numeric strings, so "12" is passed
    // as the number 12 while "abc" stays a string.
    if (lua_isnumber(L, i)) values.emplace_back(static_cast<double>(lua_tonumber(L, i)));
    else if (lua_isboolean(L, i)) values.emplace_back(lua_toboolean(L, i) != 0);
    else values.emplace_back(std::string(lua_tostring(L, i)));
  }
  std::string result = node->call_method_ex(name.c_str(), values);
  lua_pushlstring(L, result.data(), result.size());
  return 1;
}

int l_stop_all_sounds(lua_State*) {
  gameswf::sound_handler* sound = gameswf::get_sound_handler();
  // There may be no sound handler, or one that is not open; in both cases the call does nothing.
  if (sound && sound->is_open()) sound->stop_all_sounds();
  return 0;
}

}  // namespace

int register_gameswf_module(lua_State* L) {
  // Only the first registration records the thread; a default-constructed id means that none is
  // recorded yet. Registering first from another thread would make CallLua run handlers there.
  if (g_main_thread == std::thread::id()) g_main_thread = std::this_thread::get_id();
  int top = lua_gettop(L);
  register_CCSWFNode_class(L);
  lua_settop(L, top);
  const luaL_Reg module[] = {
      {"registerCallback", l_registerCallback},
      {"asyn_createSWFNode", l_asyn_createSWFNode},
      {"set_create_load_flag", l_set_create_load_flag},
      {"set_case_insensitive", l_set_case_insensitive},
      {"set_builtin_json", l_set_builtin_json},
      {"call_method_ex", l_call_method_ex},
      {"stop_all_sounds", l_stop_all_sounds},
      {nullptr, nullptr},
  };
  luaL_register(L, "gameswf", module);
  // luaL_register leaves the module table on the stack; resetting the height removes it, in line
  // with the 0 results returned.
  lua_settop(L, top);
  return 0;
}

}  // namespace tovel_cocos
