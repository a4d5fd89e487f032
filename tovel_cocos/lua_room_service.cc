#include "tovel_cocos/lua_room_service.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#error "room binding not written yet"
#else
namespace tovel_cocos {
// Built without the real-time layer: the class is not available to scripts.
int luaopen_RoomService(lua_State*) { return 0; }
}  // namespace tovel_cocos
#endif
