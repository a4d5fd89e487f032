// "flvplayer": media players for scripts. Each Lua player object is a userdata
// holding the player, whose metatable is a table of its own (the object
// table) with the player's id, every module function, and itself as __index
// and __newindex, so that event handlers are fields of the object. A
// LuaPlayEvent brings the player's events to those handlers on the engine's
// main thread, or hands frames straight to the video manager.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include <tolua++.h>

#include "cocos2d.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_media.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/player/flv_player.h"
#include "tovel_rtc/player/iplayer.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/video_frame.h"
#endif

namespace tovel_cocos {

#if defined(TOVEL_WITH_ROOM_SERVICE)

namespace {

constexpr char kFrameType[] = "cricket::VideoFrame";

// Players by id (main thread only); ids are never reused.
std::map<int, IPlayer*>& Players() {
  static auto* players = new std::map<int, IPlayer*>();
  return *players;
}
int g_player_counter = 0;

// A frame handed to Lua belongs to Lua's collector.
int CollectFrame(lua_State* L) {
  delete static_cast<cricket::VideoFrame*>(tolua_tousertype(L, 1, nullptr));
  return 0;
}

void RegisterFrameType(lua_State* L) {
  tolua_usertype(L, kFrameType);
  luaL_getmetatable(L, kFrameType);
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, ".collector");
    const bool has_collector = lua_isfunction(L, -1);
    lua_pop(L, 1);
    if (!has_collector) {
      lua_pushcfunction(L, CollectFrame);
      lua_setfield(L, -2, ".collector");
    }
  }
  lua_pop(L, 1);
}

cricket::VideoFrame ToVideoManagerFrame(const webrtc::VideoFrame& frame) {
  return cricket::VideoFrame(frame.video_frame_buffer(), frame.render_time_ms() * 1000000, frame.rotation());
}

// The player's events to the handler fields of its Lua object. Posted calls
// carry copies of everything they need (never this object, which `release`
// deletes) and run only while the Lua state that made the object is still the
// engine's current one.
class LuaPlayEvent : public PlayEvent {
 public:
  LuaPlayEvent(lua_State* L, std::string render_name) : state_(L), render_name_(std::move(render_name)) {}
  ~LuaPlayEvent() override {
    // The view drops the player's last frame.
    if (!render_name_.empty()) tovel_rtc::IVideoMgr::current()->RenderFrame(render_name_.c_str(), nullptr);
  }

  void SetObjectRef(int ref) { ref_ = ref; }

  void OnRenderFrame(webrtc::VideoFrame* frame) override {
    if (!frame) return;
    if (!render_name_.empty()) {
      const cricket::VideoFrame copy = ToVideoManagerFrame(*frame);
      tovel_rtc::IVideoMgr::current()->RenderFrame(render_name_.c_str(), &copy);
      return;
    }
    // The player's frame lives only during this call: the post holds its own.
    auto copy = std::make_shared<cricket::VideoFrame>(ToVideoManagerFrame(*frame));
    Post("OnRenderFrame", [copy](lua_State* L) {
      tolua_pushusertype_and_takeownership(L, new cricket::VideoFrame(*copy), kFrameType);
      return 1;
    });
  }
  void OnSeekDone(unsigned ms, int result) override { PostTwo("OnSeekDone", static_cast<int>(ms), result); }
  void OnStat(int jitter, int rate) override { PostTwo("OnStat", jitter, rate); }
  void OnOpen(const char* url) override {
    std::string text = url ? url : "";
    Post("OnOpen", [text = std::move(text)](lua_State* L) {
      lua_pushlstring(L, text.data(), text.size());
      return 1;
    });
  }
  void OnClose(int code) override {
    Post("OnClose", [code](lua_State* L) {
      lua_pushinteger(L, code);
      return 1;
    });
  }

 private:
  void PostTwo(const char* name, int a, int b) {
    Post(name, [a, b](lua_State* L) {
      lua_pushinteger(L, a);
      lua_pushinteger(L, b);
      return 2;
    });
  }

  void Post(const char* name, LuaPusher push) {
    cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread(
        [state = state_, ref = ref_, name, push = std::move(push)] {
          lua_State* L = state.Current(name);
          if (!L || ref == LUA_NOREF) return;  // the engine was restarted since
          const int top = lua_gettop(L);
          lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
          if (lua_type(L, -1) == LUA_TUSERDATA && lua_getmetatable(L, -1) && lua_istable(L, -1)) {
            lua_getfield(L, -1, name);
            if (lua_isfunction(L, -1)) {
              const int nargs = push(L);
              if (lua_pcall(L, nargs, 0, 0) != 0) {
                const char* error = lua_tostring(L, -1);
                LOG(LS_WARNING) << "flvplayer " << name << " failed: " << (error ? error : "");
              }
            }
          }
          lua_settop(L, top);
        });
  }

  const LuaStateRef state_;
  const std::string render_name_;
  int ref_ = LUA_NOREF;
};

// The player of the object at argument 1: the id is read raw from the
// object's table, so a wrong argument never runs a script's metamethods.
IPlayer* ObjectPlayer(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return nullptr;
  lua_pushstring(L, "playerid");
  lua_rawget(L, -2);
  int id = 0;
  const bool numeric = lua_type(L, -1) == LUA_TNUMBER;
  if (numeric) id = ArgIntOr0(L, -1, "flvplayer");
  lua_pop(L, 2);
  if (!numeric) return nullptr;
  auto it = Players().find(id);
  return it == Players().end() ? nullptr : it->second;
}

// Truth of argument i, or `def` when fewer arguments were passed.
bool Truth(lua_State* L, int i, bool def) { return lua_gettop(L) >= i ? lua_toboolean(L, i) != 0 : def; }

int RegisterObjectFunctions(lua_State* L);

int l_new(lua_State* L) {
  std::string render_name;
  // The render name and id are taken only from a lone argument.
  if (lua_gettop(L) == 1) ArgString(L, 1, &render_name);
  IPlayer* player = new tovel_rtc::FlvPlayer();
  auto* event = new LuaPlayEvent(L, render_name);
  player->set_event(event);
  if (lua_gettop(L) == 1) player->set_id(render_name.c_str());
  const int id = ++g_player_counter;
  Players()[id] = player;

  lua_newtable(L);  // the object table
  const int object_table = lua_gettop(L);
  lua_pushinteger(L, id);
  lua_setfield(L, object_table, "playerid");
  RegisterObjectFunctions(L);
  lua_pushvalue(L, object_table);
  lua_setfield(L, object_table, "__index");
  lua_pushvalue(L, object_table);
  lua_setfield(L, object_table, "__newindex");

  auto** box = static_cast<IPlayer**>(lua_newuserdata(L, sizeof(IPlayer*)));
  *box = player;
  lua_pushvalue(L, -1);
  event->SetObjectRef(luaL_ref(L, LUA_REGISTRYINDEX));
  lua_pushvalue(L, object_table);
  lua_setmetatable(L, -2);
  return 1;
}

int l_release(lua_State* L) {
  IPlayer* player = ObjectPlayer(L);
  if (!player) return 0;
  for (auto it = Players().begin(); it != Players().end(); ++it) {
    if (it->second == player) {
      Players().erase(it);
      break;
    }
  }
  if (PlayEvent* event = player->get_event()) {
    player->set_event(nullptr);  // returns once no player thread is inside it
    delete event;
  }
  player->stop(false);
  player->Release();
  return 0;
}

#define PLAYER_OR_NOTHING          \
  IPlayer* player = ObjectPlayer(L); \
  if (!player) return 0

int l_start(lua_State* L) {
  PLAYER_OR_NOTHING;
  std::string url = ArgTextOrEmpty(L, 2);
  lua_pushboolean(L, player->start(url.c_str()));
  return 1;
}

int l_stop(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->stop(Truth(L, 2, true)));
  return 1;
}

int l_started(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->started());
  return 1;
}

int l_pause(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->pause());
  return 1;
}

int l_paused(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->paused());
  return 1;
}

int l_resume(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->resume());
  return 1;
}

int l_seek(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->seek(static_cast<unsigned>(ArgIntOr0(L, 2, "seek"))));
  return 1;
}

int l_mute(lua_State* L) {
  PLAYER_OR_NOTHING;
  player->set_mute(true, Truth(L, 2, true));
  lua_pushboolean(L, 1);
  return 1;
}

int l_set_mute(lua_State* L) {
  PLAYER_OR_NOTHING;
  player->set_mute(Truth(L, 2, true), Truth(L, 3, true));
  lua_pushboolean(L, 1);
  return 1;
}

int l_muted(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->muted(Truth(L, 2, true)));
  return 1;
}

int l_speed(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushnumber(L, player->speed());
  return 1;
}

int l_setSpeed(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->set_speed(static_cast<float>(lua_tonumber(L, 2))));
  return 1;
}

int l_jitter(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->jitter());
  return 1;
}

int l_audio_jitter(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->audio_jitter());
  return 1;
}

int l_video_jitter(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->video_jitter());
  return 1;
}

int l_setJitter(lua_State* L) {
  PLAYER_OR_NOTHING;
  player->set_jitter(ArgIntOr0(L, 2, "setJitter"));
  lua_pushboolean(L, 1);
  return 1;
}

int l_file_size(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->file_size());
  return 1;
}

int l_cache_size(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->cache_size());
  return 1;
}

int l_set_cache_size(lua_State* L) {
  PLAYER_OR_NOTHING;
  player->set_cache_size(ArgIntOr0(L, 2, "set_cache_size"));
  return 0;
}

int l_play_mode(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->play_mode());
  return 1;
}

int l_set_play_mode(lua_State* L) {
  PLAYER_OR_NOTHING;
  player->set_play_mode(ArgIntOr0(L, 2, "set_play_mode"));
  return 0;
}

int l_id(lua_State* L) {
  PLAYER_OR_NOTHING;
  const char* id = player->id();
  lua_pushstring(L, id ? id : "");
  return 1;
}

int l_setId(lua_State* L) {
  PLAYER_OR_NOTHING;
  std::string id = ArgTextOrEmpty(L, 2);
  player->set_id(id.c_str());
  lua_pushboolean(L, 1);
  return 1;
}

int l_volume(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushnumber(L, player->volume());
  return 1;
}

int l_setVolume(lua_State* L) {
  PLAYER_OR_NOTHING;
  lua_pushboolean(L, player->set_volume(static_cast<float>(lua_tonumber(L, 2))));
  return 1;
}

int l_duration(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->duration());
  return 1;
}

int l_position(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->position());
  return 1;
}

int l_audioLevel(lua_State* L) {
  PLAYER_OR_NOTHING;
  PushInt32(L, player->audioLevel());
  return 1;
}

int l_audioParam(lua_State* L) {
  PLAYER_OR_NOTHING;
  const AudioParam* param = player->audioParam();
  if (!param) return 0;
  lua_newtable(L);
  PushInt32(L, param->channels);
  lua_setfield(L, -2, "channel");
  PushInt32(L, param->sampleRate);
  lua_setfield(L, -2, "samplerate");
  return 1;
}

int l_videoParam(lua_State* L) {
  PLAYER_OR_NOTHING;
  const VideoParam* param = player->videoParam();
  if (!param) return 0;
  lua_newtable(L);
  PushInt32(L, param->width);
  lua_setfield(L, -2, "width");
  PushInt32(L, param->height);
  lua_setfield(L, -2, "height");
  PushInt32(L, param->fps);
  lua_setfield(L, -2, "fps");
  return 1;
}

#undef PLAYER_OR_NOTHING

const luaL_Reg kPlayerFunctions[] = {
    {"new", l_new},
    {"release", l_release},
    {"start", l_start},
    {"stop", l_stop},
    {"started", l_started},
    {"pause", l_pause},
    {"paused", l_paused},
    {"resume", l_resume},
    {"seek", l_seek},
    {"mute", l_mute},
    {"set_mute", l_set_mute},
    {"muted", l_muted},
    {"speed", l_speed},
    {"setSpeed", l_setSpeed},
    {"jitter", l_jitter},
    {"audio_jitter", l_audio_jitter},
    {"video_jitter", l_video_jitter},
    {"setJitter", l_setJitter},
    {"file_size", l_file_size},
    {"cache_size", l_cache_size},
    {"set_cache_size", l_set_cache_size},
    {"play_mode", l_play_mode},
    {"set_play_mode", l_set_play_mode},
    {"id", l_id},
    {"setId", l_setId},
    {"volume", l_volume},
    {"setVolume", l_setVolume},
    {"duration", l_duration},
    {"position", l_position},
    {"audioLevel", l_audioLevel},
    {"audioParam", l_audioParam},
    {"videoParam", l_videoParam},
    {nullptr, nullptr},
};

// Sets every module function into the table on top of the stack.
int RegisterObjectFunctions(lua_State* L) {
  for (const luaL_Reg* f = kPlayerFunctions; f->name; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
  return 0;
}

}  // namespace

int luaopen_flvplayer(lua_State* L) {
  const int top = lua_gettop(L);
  RegisterFrameType(L);
  luaL_register(L, "flvplayer", kPlayerFunctions);
  lua_settop(L, top);
  return 0;
}

#else

int luaopen_flvplayer(lua_State*) { return 0; }

#endif

}  // namespace tovel_cocos
