#include "tovel_cocos/lua_room_service.h"

#include <cmath>
#include <cstdio>
#include <cstdint>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace tovel_cocos {

cocos2d::LuaValue lua_toValue(lua_State* L, int index) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return cocos2d::LuaValue::booleanValue(false);
    case LUA_TBOOLEAN:
      return cocos2d::LuaValue::booleanValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
    case LUA_TSTRING:
      if (lua_isnumber(L, index)) {
        double n = std::nearbyint(lua_tonumber(L, index));  // halves to even
        if (n > INT32_MAX) n = INT32_MAX;
        if (n < INT32_MIN) n = INT32_MIN;
        return cocos2d::LuaValue::intValue(static_cast<int>(n));
      }
      return cocos2d::LuaValue::stringValue(lua_tostring(L, index));
    case LUA_TTABLE: {
      cocos2d::LuaValueDict dict;
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        int keyType = lua_type(L, -2);
        if (keyType == LUA_TSTRING || keyType == LUA_TNUMBER) {
          lua_pushvalue(L, -2);  // a copy: converting the key itself would confuse lua_next
          std::string key = lua_tostring(L, -1);
          lua_pop(L, 1);
          dict[key] = lua_toValue(L, lua_gettop(L));
        }
        lua_pop(L, 1);
      }
      return cocos2d::LuaValue::dictValue(dict);
    }
    default:
      printf("error in lua_toValue %d\n", lua_type(L, index));
      fflush(stdout);
      return cocos2d::LuaValue::intValue(0);
  }
}

}  // namespace tovel_cocos

#if !defined(TOVEL_WITH_ROOM_SERVICE)

namespace tovel_cocos {
// Built without the real-time layer: scripts get no room class.
int luaopen_RoomService(lua_State*) { return 0; }
std::string RoomConfigArg(const std::string&) { return std::string(); }
void CloseCurrentRoom() {}
}  // namespace tovel_cocos

#else

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

using tovel_rtc::IdName;
using tovel_rtc::MediaFlags;
using tovel_rtc::MemberStats;
using tovel_rtc::RoomService;

const char kClassName[] = "tovel_rtc.RoomService";
const char kHandlerMeta[] = "tovel_rtc.RoomService_Handler";
const char kBuild[] = "3610 77d3aab";

// --- argument and result conventions -------------------------------------

// Numbers round to the nearest integer, halves to even (the interpreter here
// truncates in lua_tointeger).
int ArgInt(lua_State* L, int i) {
  double n = std::nearbyint(lua_tonumber(L, i));
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

const char* ArgText(lua_State* L, int i) {
  const char* s = lua_tostring(L, i);
  return s ? s : "";
}

bool ArgBool(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }

void PushInt(lua_State* L, int64_t value) { lua_pushinteger(L, static_cast<int32_t>(value)); }

void PushMember(lua_State* L, const IdName& member) {
  lua_createtable(L, 0, 2);
  lua_pushstring(L, member.id);
  lua_setfield(L, -2, "id");
  lua_pushstring(L, member.name);
  lua_setfield(L, -2, "name");
}

void PushMedia(lua_State* L, const MediaFlags& media) {
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, media.audio);
  lua_setfield(L, -2, "audio");
  lua_pushboolean(L, media.video);
  lua_setfield(L, -2, "video");
  lua_pushboolean(L, media.data);
  lua_setfield(L, -2, "data");
}

void PushMediaStats(lua_State* L, const tovel_rtc::MediaStats& s) {
  lua_createtable(L, 0, 7);
  PushInt(L, s.ssrc);
  lua_setfield(L, -2, "ssrc");
  PushInt(L, s.bytes);
  lua_setfield(L, -2, "bytes");
  lua_pushnumber(L, s.rate);
  lua_setfield(L, -2, "rate");
  PushInt(L, s.losts);
  lua_setfield(L, -2, "losts");
  PushInt(L, s.packets);
  lua_setfield(L, -2, "packets");
  PushInt(L, s.rtt);
  lua_setfield(L, -2, "rtt");
  PushInt(L, s.tsp);
  lua_setfield(L, -2, "tsp");
}

void PushStats(lua_State* L, const MemberStats& s) {
  lua_createtable(L, 0, 9);
  PushInt(L, s.bsSend);
  lua_setfield(L, -2, "bsSend");
  PushInt(L, s.bsRecv);
  lua_setfield(L, -2, "bsRecv");
  lua_pushstring(L, s.route);
  lua_setfield(L, -2, "route");
  PushMediaStats(L, s.audio);
  lua_setfield(L, -2, "audio");
  PushMediaStats(L, s.video);
  lua_setfield(L, -2, "video");
  lua_pushnumber(L, s.send);
  lua_setfield(L, -2, "send");
  lua_pushnumber(L, s.recv);
  lua_setfield(L, -2, "recv");
  PushInt(L, s.volOut);
  lua_setfield(L, -2, "volOut");
  PushInt(L, s.volIn);
  lua_setfield(L, -2, "volIn");
}

void PushClassTable(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, kClassName);
  lua_remove(L, -2);
}

// The room service of the object at argument 1; null for anything that is
// not a live room object of this class (a deleted one included).
RoomService* ArgRoom(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return nullptr;
  PushClassTable(L);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!ours || lua_objlen(L, 1) != sizeof(RoomService*)) return nullptr;
  return *static_cast<RoomService**>(lua_touserdata(L, 1));
}

MediaFlags ArgMedia(lua_State* L, int first) {
  MediaFlags media;
  media.audio = ArgBool(L, first);
  media.video = ArgBool(L, first + 1);
  media.data = lua_gettop(L) >= first + 2 ? ArgBool(L, first + 2) : false;
  return media;
}

// --- the observer ----------------------------------------------------------

// Room events to the class's callback functions. Events are delivered on the
// engine's main thread (the signalling thread calls it there; a call from any
// other thread is moved there first) and only while the Lua state that made
// the room object is the engine's current one.
class LuaRoomObserver : public tovel_rtc::IRoomObserver {
 public:
  explicit LuaRoomObserver(lua_State* L)
      : state_(L),
        state_id_(cocos2d::LuaStack::fromState(L) ? cocos2d::LuaStack::fromState(L)->getStateId() : 0),
        main_thread_(std::this_thread::get_id()),
        alive_(std::make_shared<bool>(true)) {}

  ~LuaRoomObserver() override {
    *alive_ = false;
    // A state that was closed with an engine restart holds nothing to release.
    if (ref_ != LUA_NOREF && IsCurrentState()) luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
  }

  void SetObjectRef(int ref) { ref_ = ref; }

  void OnMemberEnter(const IdName* member) override { DispatchMember("OnMemberEnter", member); }
  void OnMemberLeave(const IdName* member) override { DispatchMember("OnMemberLeave", member); }
  void OnMemberOpen(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberOpen", member, result);
  }
  void OnMemberClose(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberClose", member, result);
  }
  void OnMemberSwitch(const IdName* member, int result) override {
    DispatchMemberResult("OnMemberSwitch", member, result);
  }
  void OnRecvData(const IdName* from, const char* data, int len) override {
    IdName sender = from ? *from : IdName();
    std::string payload(data ? data : "", data && len > 0 ? static_cast<size_t>(len) : 0);
    Dispatch("OnRecvData", [sender, payload](lua_State* L) {
      PushMember(L, sender);
      lua_pushlstring(L, payload.data(), payload.size());
      return 2;
    });
  }
  void OnDataState(int state) override { DispatchInt("OnDataState", state); }
  void OnRoomClose(int room) override { DispatchInt("OnRoomClose", room); }
  void OnJoinRoom(int room, const IdName* me) override {
    IdName own = me ? *me : IdName();
    Dispatch("OnJoinRoom", [room, own](lua_State* L) {
      PushInt(L, room);
      PushMember(L, own);
      return 2;
    });
  }
  void OnGotStats(const IdName* member, const MemberStats* stats) override {
    IdName who = member ? *member : IdName();
    MemberStats copy = stats ? *stats : MemberStats();
    Dispatch("OnGotStats", [who, copy](lua_State* L) {
      PushMember(L, who);
      PushStats(L, copy);
      return 2;
    });
  }
  void OnDisconnect(int reason) override { DispatchInt("OnDisconnect", reason); }
  void OnConnect() override {
    Dispatch("OnConnect", [](lua_State*) { return 0; });
  }

 private:
  using Pusher = std::function<int(lua_State*)>;

  bool IsCurrentState() const {
    cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
    if (!engine) return false;
    cocos2d::LuaStack* stack = engine->getLuaStack();
    return stack->getLuaState() == state_ && stack->getStateId() == state_id_;
  }

  void DispatchMember(const char* name, const IdName* member) {
    IdName copy = member ? *member : IdName();
    Dispatch(name, [copy](lua_State* L) {
      PushMember(L, copy);
      return 1;
    });
  }
  void DispatchMemberResult(const char* name, const IdName* member, int result) {
    IdName copy = member ? *member : IdName();
    Dispatch(name, [copy, result](lua_State* L) {
      PushMember(L, copy);
      PushInt(L, result);
      return 2;
    });
  }
  void DispatchInt(const char* name, int value) {
    Dispatch(name, [value](lua_State* L) {
      PushInt(L, value);
      return 1;
    });
  }

  void Dispatch(const char* name, Pusher push) {
    if (std::this_thread::get_id() == main_thread_) {
      Call(name, push);
      return;
    }
    std::weak_ptr<bool> alive = alive_;
    cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread([this, alive, name, push] {
      auto token = alive.lock();
      if (token && *token) Call(name, push);
    });
  }

  void Call(const char* name, const Pusher& push) {
    if (!IsCurrentState() || ref_ == LUA_NOREF) return;
    lua_State* L = state_;
    int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1) && lua_istable(L, -1)) {
      lua_getfield(L, -1, name);
      if (lua_isfunction(L, -1)) {
        int nargs = push(L);
        if (lua_pcall(L, nargs, 0, 0) != 0) {
          const char* error = lua_tostring(L, -1);
          printf("error in call %s:[%s]\n", name, error ? error : "");
          fflush(stdout);
          LOG(LS_ERROR) << "error in call " << name << ":[" << (error ? error : "") << "]";
        }
      }
    }
    lua_settop(L, top);
  }

  lua_State* state_;
  uint64_t state_id_;
  std::thread::id main_thread_;
  std::shared_ptr<bool> alive_;
  int ref_ = LUA_NOREF;
};

// --- class functions -------------------------------------------------------

int RegisterClassFunctions(lua_State* L);

int l_new(lua_State* L) {
  int argc = lua_gettop(L);
  std::string user = ArgText(L, 1);
  int64_t room = static_cast<int64_t>(lua_tonumber(L, 2));  // truncated
  bool useId = argc >= 3 ? ArgBool(L, 3) : true;
  std::string roomName = argc >= 4 ? ArgText(L, 4) : "";
  int type = argc >= 5 ? ArgInt(L, 5) : 1;

  auto* service = new RoomService(user.c_str(), room, useId, roomName.c_str(), type);
  auto* observer = new LuaRoomObserver(L);
  service->SetObserver(observer);  // the service owns it from here

  RegisterClassFunctions(L);  // leaves the class table on the stack
  int classIndex = lua_gettop(L);

  auto** box = static_cast<RoomService**>(lua_newuserdata(L, sizeof(RoomService*)));
  *box = service;
  lua_pushvalue(L, -1);
  observer->SetObjectRef(luaL_ref(L, LUA_REGISTRYINDEX));
  lua_pushvalue(L, classIndex);
  lua_setmetatable(L, -2);
  return 1;
}

int l_delete(lua_State* L) {
  RoomService* service = ArgRoom(L);
  if (!service) return 0;
  *static_cast<RoomService**>(lua_touserdata(L, 1)) = nullptr;  // later calls see no service
  delete service;
  return 0;
}

int l_ConnectUri(lua_State* L) {
  lua_pushboolean(L, RoomService::ConnectUri(ArgText(L, 1)));
  return 1;
}

int l_Connect(lua_State* L) {
  int argc = lua_gettop(L);
  int port = argc >= 2 ? ArgInt(L, 2) : 8088;
  bool secure = argc >= 3 ? ArgBool(L, 3) : false;
  lua_pushboolean(L, RoomService::Connect(ArgText(L, 1), port, secure));
  return 1;
}

int l_Disconnect(lua_State* L) {
  lua_pushboolean(L, RoomService::Disconnect());
  return 1;
}

int l_isConnected(lua_State* L) {
  lua_pushboolean(L, RoomService::IsConnected());
  return 1;
}

int l_SetProxy(lua_State* L) {
  lua_pushboolean(L, RoomService::SetProxy(ArgText(L, 1)));
  return 1;
}

int l_GetProxy(lua_State* L) {
  tovel_rtc::JanusClient2* client = RoomService::GetJanusClient();
  std::string proxy = client ? client->GetProxy() : std::string();
  lua_pushlstring(L, proxy.data(), proxy.size());
  return 1;
}

template <bool (RoomService::*Op)(const char*, const MediaFlags*)>
int l_SetMediaOp(lua_State* L) {
  RoomService* room = ArgRoom(L);
  MediaFlags media = ArgMedia(L, 3);
  lua_pushboolean(L, room && (room->*Op)(ArgText(L, 2), &media));
  return 1;
}

template <bool (RoomService::*Op)(const char*, MediaFlags*)>
int l_GetMediaOp(lua_State* L) {
  RoomService* room = ArgRoom(L);
  MediaFlags media;
  if (room && (room->*Op)(ArgText(L, 2), &media))
    PushMedia(L, media);
  else
    lua_pushboolean(L, 0);
  return 1;
}

int l_UnSubscribeMedia(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnSubscribeMedia(ArgText(L, 2)));
  return 1;
}

int l_Publish(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Publish(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_UnPublish(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnPublish());
  return 1;
}

int l_Preview(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Preview(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_UnPreview(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UnPreview());
  return 1;
}

int l_Configure(lua_State* L) {
  if (lua_gettop(L) < 2) {
    printf("must have two args\n");
    fflush(stdout);
    lua_pushboolean(L, 0);
    return 1;
  }
  RoomService* room = ArgRoom(L);
  cocos2d::LuaValue options = lua_toValue(L, 2);
  if (!room || options.getType() != cocos2d::LuaValueType::DICT) {
    lua_pushboolean(L, 0);
    return 1;
  }
  const auto& dict = options.dictValue();
  auto flag = [&](const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return false;
    if (it->second.getType() == cocos2d::LuaValueType::BOOLEAN) return it->second.booleanValue();
    return it->second.getType() == cocos2d::LuaValueType::INTEGER && it->second.intValue() != 0;
  };
  MediaFlags media;
  bool anyMedia = false;
  for (const char* key : {"audio", "video", "data"}) anyMedia = anyMedia || dict.count(key) != 0;
  media.audio = flag("audio");
  media.video = flag("video");
  media.data = flag("data");
  int bitrate = 0;
  if (auto it = dict.find("bitrate"); it != dict.end()) {
    bitrate = it->second.getType() == cocos2d::LuaValueType::BOOLEAN ? (it->second.booleanValue() ? 1 : 0)
                                                                      : it->second.intValue();
  }
  std::string record;
  if (auto it = dict.find("record"); it != dict.end() && it->second.getType() == cocos2d::LuaValueType::STRING)
    record = it->second.stringValue();
  lua_pushboolean(L, room->Configure(anyMedia ? &media : nullptr, bitrate, flag("public"), record.c_str()));
  return 1;
}

int l_Close(lua_State* L) {
  if (RoomService* room = ArgRoom(L)) room->Close();
  return 0;
}

int l_SetupData(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->SetupData(ArgBool(L, 2), ArgBool(L, 3)));
  return 1;
}

int l_SendTo(lua_State* L) {
  RoomService* room = ArgRoom(L);
  size_t len = 0;
  const char* data = lua_tolstring(L, 3, &len);
  lua_pushboolean(L, room && room->SendTo(ArgText(L, 2), data ? data : "", static_cast<int>(len)));
  return 1;
}

int l_Broadcast(lua_State* L) {
  RoomService* room = ArgRoom(L);
  size_t len = 0;
  const char* data = lua_tolstring(L, 2, &len);
  lua_pushboolean(L, room && room->Broadcast(data ? data : "", static_cast<int>(len)));
  return 1;
}

int l_mute(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->Mute(ArgBool(L, 2)));
  return 1;
}

int l_is_mute(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->IsMute());
  return 1;
}

int l_SetVolume(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->SetVolume(ArgText(L, 2), static_cast<float>(lua_tonumber(L, 3))));
  return 1;
}

int l_GetConfigArgs(lua_State* L) {
  const char* value = RoomService::GetConfigArgs(ArgText(L, 1));
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

int l_SetConfigArgs(lua_State* L) {
  lua_pushboolean(L, RoomService::SetConfigArgs(lua_tostring(L, 1), ArgText(L, 2)));
  return 1;
}

int l_ClearConfigArgs(lua_State* L) {
  PushInt(L, RoomService::ClearConfigArgs());
  return 1;
}

int l_AddRecvIce(lua_State* L) {
  PushInt(L, RoomService::AddRecvIce(ArgText(L, 1), ArgText(L, 2), ArgText(L, 3)));
  return 1;
}

int l_ClearRecvIce(lua_State* L) {
  PushInt(L, RoomService::ClearRecvIce());
  return 1;
}

int l_UpdateRecvIce(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UpdateRecvICE());
  return 1;
}

int l_AddSendIce(lua_State* L) {
  PushInt(L, RoomService::AddSendIce(ArgText(L, 1), ArgText(L, 2), ArgText(L, 3)));
  return 1;
}

int l_ClearSendIce(lua_State* L) {
  PushInt(L, RoomService::ClearSendIce());
  return 1;
}

int l_UpdateSendIce(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->UpdateICE());
  return 1;
}

int l_GetMember(lua_State* L) {
  RoomService* room = ArgRoom(L);
  IdName member;
  if (!room || !room->GetMember(ArgText(L, 2), &member)) member = IdName();
  PushMember(L, member);
  return 1;
}

int l_GetMembers(lua_State* L) {
  RoomService* room = ArgRoom(L);
  int count = room ? room->GetMembers(nullptr, 0) : 0;
  if (count <= 0) return 0;
  std::vector<IdName> members(static_cast<size_t>(count));
  int filled = room->GetMembers(members.data(), count);
  if (filled <= 0) return 0;
  lua_createtable(L, filled, 0);
  for (int i = 0; i < filled && i < count; ++i) {
    PushMember(L, members[static_cast<size_t>(i)]);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int l_GetMyInfo(lua_State* L) {
  RoomService* room = ArgRoom(L);
  IdName me;
  if (!room || !room->GetMyInfo(&me)) me = IdName();
  PushMember(L, me);
  return 1;
}

int l_GetMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  const MemberStats* stats = room ? room->GetMemberStats(ArgText(L, 2)) : nullptr;
  PushStats(L, stats ? *stats : MemberStats());
  return 1;
}

int l_StartMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->StartMemberStats(ArgText(L, 2), ArgInt(L, 3)));
  return 1;
}

int l_StopMemberStats(lua_State* L) {
  RoomService* room = ArgRoom(L);
  lua_pushboolean(L, room && room->StopMemberStats(ArgText(L, 2)));
  return 1;
}

int l_LeaveRoom(lua_State* L) {
  if (AppDelegate* app = AppDelegate::GetInstance()) AppDelegate::PostLeaveRoom(app);
  lua_pushboolean(L, 1);
  return 1;
}

int l_EnterRoom(lua_State* L) {
  if (AppDelegate* app = AppDelegate::GetInstance()) AppDelegate::PostEnterRoom(app);
  lua_pushboolean(L, 1);
  return 1;
}

int l_LoadUrl(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  lua_pushboolean(L, app && app->LoadBrowserUrl(ArgText(L, 2)));
  return 1;
}

int l_VersionNumber(lua_State* L) {
  lua_pushstring(L, kBuild);
  return 1;
}

int l_VersionString(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  lua_pushstring(L, app ? app->GetAppVersion().c_str() : "");
  return 1;
}

int l_AppUrl(lua_State* L) {
  AppDelegate* app = AppDelegate::GetInstance();
  lua_pushstring(L, app ? app->GetStartUrl().c_str() : "");
  return 1;
}

int l_SetVideoDevice(lua_State* L) {
  RoomService* room = ArgRoom(L);
  bool ok = false;
  if (room) ok = lua_isnumber(L, 2) ? room->SetVideoDevice(ArgInt(L, 2)) : room->SetVideoDevice(ArgText(L, 2));
  lua_pushboolean(L, ok);
  return 1;
}

int l_GetVideoDevice(lua_State* L) {
  RoomService* room = ArgRoom(L);
  PushInt(L, room ? room->GetVideoDevice() : -1);
  return 1;
}

int l_GetVideoDeviceName(lua_State* L) {
  RoomService* room = ArgRoom(L);
  const char* name = room ? room->GetVideoDeviceName() : nullptr;
  lua_pushstring(L, name ? name : "");
  return 1;
}

// In the class's registration order; capture, recording, device-level and
// media-server functions join this table with their modules.
const luaL_Reg kFunctions[] = {
    {"new", l_new},
    {"delete", l_delete},
    {"ConnectUri", l_ConnectUri},
    {"Connect", l_Connect},
    {"Disconnect", l_Disconnect},
    {"_isConnected", l_isConnected},
    {"SetProxy", l_SetProxy},
    {"GetProxy", l_GetProxy},
    {"SetMemberMedia", l_SetMediaOp<&RoomService::SetMemberMedia>},
    {"GetMemberMedia", l_GetMediaOp<&RoomService::GetMemberMedia>},
    {"SetMemberStream", l_SetMediaOp<&RoomService::SetMemberStream>},
    {"GetMemberStream", l_GetMediaOp<&RoomService::GetMemberStream>},
    {"SubscribeMedia", l_SetMediaOp<&RoomService::SubscribeMedia>},
    {"UnSubscribeMedia", l_UnSubscribeMedia},
    {"Publish", l_Publish},
    {"UnPublish", l_UnPublish},
    {"Configure", l_Configure},
    {"Preview", l_Preview},
    {"UnPreview", l_UnPreview},
    {"Close", l_Close},
    {"SetupData", l_SetupData},
    {"SendTo", l_SendTo},
    {"Broadcast", l_Broadcast},
    {"mute", l_mute},
    {"is_mute", l_is_mute},
    {"muteInput", l_mute},
    {"SetVolume", l_SetVolume},
    {"isMuteInput", l_is_mute},
    {"GetConfigArgs", l_GetConfigArgs},
    {"SetConfigArgs", l_SetConfigArgs},
    {"ClearConfigArgs", l_ClearConfigArgs},
    {"AddIceServer", l_AddRecvIce},
    {"ClearIceServer", l_ClearRecvIce},
    {"UpdateICE", l_UpdateRecvIce},
    {"AddSendIce", l_AddSendIce},
    {"ClearSendIce", l_ClearSendIce},
    {"UpdateSendIce", l_UpdateSendIce},
    {"AddRecvIce", l_AddRecvIce},
    {"ClearRecvIce", l_ClearRecvIce},
    {"UpdateRecvIce", l_UpdateRecvIce},
    {"GetMember", l_GetMember},
    {"GetMembers", l_GetMembers},
    {"GetMyInfo", l_GetMyInfo},
    {"GetMemberStats", l_GetMemberStats},
    {"StartMemberStats", l_StartMemberStats},
    {"StopMemberStats", l_StopMemberStats},
    {"LeaveRoom", l_LeaveRoom},
    {"EnterRoom", l_EnterRoom},
    {"LoadUrl", l_LoadUrl},
    {"VersionNumber", l_VersionNumber},
    {"VersionString", l_VersionString},
    {"AppUrl", l_AppUrl},
    {"SetVideoDevice", l_SetVideoDevice},
    {"GetVideoDevice", l_GetVideoDevice},
    {"GetVideoDeviceIdx", l_GetVideoDevice},
    {"GetVideoDeviceName", l_GetVideoDeviceName},
    {nullptr, nullptr},
};

// Registers the functions into the class table (again) and makes the table
// its own __index and __newindex, so that objects find the functions and a
// callback assigned through any object lands in the class table.
int RegisterClassFunctions(lua_State* L) {
  luaL_register(L, kClassName, kFunctions);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__newindex");
  return 1;
}

}  // namespace

int luaopen_RoomService(lua_State* L) {
  int top = lua_gettop(L);
  AppDelegate* app = AppDelegate::GetInstance();
  LOG_TAG(rtc::LS_INFO, "AppVer") << (app ? app->GetAppVersion() : std::string()) << "(" << kBuild << ")";
  luaL_newmetatable(L, kHandlerMeta);
  lua_setfield(L, LUA_GLOBALSINDEX, kClassName);
  RegisterClassFunctions(L);
  lua_settop(L, top);
  return 0;
}

std::string RoomConfigArg(const std::string& key) {
  const char* value = RoomService::GetConfigArgs(key.c_str());
  return value ? value : "";
}

void CloseCurrentRoom() {
  if (RoomService::Current) RoomService::Current->Close();
}

}  // namespace tovel_cocos

#endif
