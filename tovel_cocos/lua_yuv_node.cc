// Lua class CCYuvNode (base cc.Sprite): each function checks its arguments in
// the tolua++ manner before touching the node.
#if defined(TOVEL_WITH_ROOM_SERVICE)

#include <tolua++.h>

#include <cstdio>
#include <string>

#include "LuaBasicConversions.h"
#include "tovel_cocos/yuv_node.h"
#include "webrtc/media/base/videoframe.h"

namespace tovel_cocos {
namespace {

// One name for the Lua class, the type tests and the typeid mapping; these must agree or nodes
// pushed from C++ fail the self test.
const char kType[] = "CCYuvNode";

// Raises "#ferror in function '<fn>'." unless the arguments after self
// match; a nil or destroyed self raises "invalid 'self' in function '<fn>'".
CCYuvNode* Self(lua_State* L, bool ok, tolua_Error* err, const char* fn) {
  // Both failures raise, so callers use the returned pointer without testing it.
  char message[96];
  if (!ok) {
    snprintf(message, sizeof(message), "#ferror in function '%s'.", fn);
    tolua_error(L, message, err);
    return nullptr;
  }
  auto* self = static_cast<CCYuvNode*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    snprintf(message, sizeof(message), "invalid 'self' in function '%s'", fn);
    tolua_error(L, message, nullptr);
  }
  return self;
}

// nil becomes the empty text, and a zero byte inside the Lua string ends the copy.
std::string Text(lua_State* L, int index) {
  const char* s = lua_tostring(L, index);
  return s ? s : "";
}

// Called on the class table. It returns two values: the node and the second text argument again.
int l_create(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertable(L, 1, kType, 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isstring(L, 3, 0, &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'create'.", &err);
    return 0;
  }
  CCYuvNode* node = CCYuvNode::create(Text(L, 2), Text(L, 3));
  cocos2d::object_to_luaval(L, kType, node);
  lua_pushstring(L, Text(L, 3).c_str());
  return 2;
}

int l_setID(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isstring(L, 2, 0, &err) && tolua_isnoobj(L, 3, &err);
  // Self comes before the string is built, because a Lua error jumps out of the frame and would
  // skip the destructor of a live std::string.
  CCYuvNode* self = Self(L, ok, &err, "setID");
  std::string id = Text(L, 2);
  self->setID(id);
  lua_pushstring(L, id.c_str());
  return 1;
}

// The text ends at the first zero byte of the ID, since it is pushed as a C string.
int l_getID(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isnoobj(L, 2, &err);
  lua_pushstring(L, Self(L, ok, &err, "getID")->getID().c_str());
  return 1;
}

int l_hasVedioFrame(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isnoobj(L, 2, &err);
  lua_pushboolean(L, Self(L, ok, &err, "hasVedioFrame")->hasVedioFrame());
  return 1;
}

int l_renderByLua(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isboolean(L, 2, 0, &err) && tolua_isnoobj(L, 3, &err);
  Self(L, ok, &err, "renderByLua")->renderByLua(lua_toboolean(L, 2) != 0);
  return 0;
}

// The type test accepts nil for the frame, which then reaches the node as a null pointer.
int l_updateYUV(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isusertype(L, 2, "cricket::VideoFrame", 0, &err) &&
            tolua_isnoobj(L, 3, &err);
  CCYuvNode* self = Self(L, ok, &err, "updateYUV");
  self->updateYUV(static_cast<const cricket::VideoFrame*>(tolua_tousertype(L, 2, nullptr)));
  return 0;
}

}  // namespace

int register_yuv_node_lua(lua_State* L) {
  // The typeid mapping is kept outside any one Lua state, so it is made once per process, while
  // the class below is registered in each L passed in.
  static bool typeKnown = false;
  if (!typeKnown) {
    cocos2d::registerLuaTypeName(typeid(CCYuvNode), kType);
    typeKnown = true;
  }
  tolua_open(L);
  // Registered here so that l_updateYUV can test frames by this name, even if no other module has
  // done so.
  tolua_usertype(L, "cricket::VideoFrame");
  // The base type must be known before tolua_cclass links CCYuvNode to it.
  tolua_usertype(L, "cc.Sprite");
  tolua_usertype(L, kType);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  // No collector: Lua does not delete nodes itself.
  tolua_cclass(L, kType, kType, "cc.Sprite", nullptr);
  tolua_beginmodule(L, kType);
  tolua_function(L, "create", l_create);
  tolua_function(L, "setID", l_setID);
  tolua_function(L, "getID", l_getID);
  tolua_function(L, "hasVedioFrame", l_hasVedioFrame);
  tolua_function(L, "renderByLua", l_renderByLua);
  tolua_function(L, "updateYUV", l_updateYUV);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 0;
}

}  // namespace tovel_cocos

#endif  // TOVEL_WITH_ROOM_SERVICE
