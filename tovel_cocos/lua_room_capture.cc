/*
 * Gives Lua scripts the functions that act on the whole process: the shared capture device, its
 * recordings, the log and the media-server connections. A call reads its arguments from the Lua
 * stack, passes them to the device singleton or to a tovel_rtc function, and pushes the answer as
 * its result. Log upload and MP3 conversion run on detached threads that hold copies of their
 * inputs and reach the script again through PostLuaHandler. AddCaptureFunctions puts the functions
 * into a table that its caller must have left on top of the stack. Without TOVEL_WITH_ROOM_SERVICE
 * all of this shrinks to one empty function.
 */
#include "tovel_cocos/lua_room_capture.h"

#if !defined(TOVEL_WITH_ROOM_SERVICE)

namespace tovel_cocos {
// Keeps the declared function defined in builds without the room service; the table on the stack
// stays as it is.
void AddCaptureFunctions(lua_State*) {}
}  // namespace tovel_cocos

#else

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "CCLuaValue.h"
#include "log_upload.h"
#include "log_view_stream.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/lua_room_service.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "webrtc/base/logging.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#if defined(TOVEL_COCOS_WITH_DUI)
#include "tovel_dui/base_top_dialog.h"
#endif

namespace tovel_cocos {
namespace {

using tovel_rtc::JanusDevice;
using tovel_rtc::MediaFlags;

// Serves here as the prefix of log lines; the class itself is registered under the same text in
// lua_room_service.cc.
const char kClassName[] = "tovel_rtc.RoomService";

JanusDevice* Device() { return JanusDevice::GetInstance(); }

// Returns the number of Lua results, so a binding can end with "return PushBool(...)".
int PushBool(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}

// The integer results of the capture starts' argument errors.
int ArgsError(lua_State* L, const char* message) {
  LOG(LS_ERROR) << message;
  // The number stands where a start's id would be, so a script that looks at the first result
  // alone still gets a number; the message is the second result.
  lua_pushinteger(L, 0);
  lua_pushstring(L, message);
  return 2;
}

// --- capture starts ----------------------------------------------------------

// The options of the three starts, in their positional order.
struct CaptureOptions {
  std::string path;
  // These have no defaults of their own because each start lists its values in braces. The braces
  // fill the members by position, so a change of the member order must be made in those lists too.
  int audio, fps, width, height, video_bitrate, audio_bitrate;
  int screen = 0;
};

// Entry k must name the option that slot k of OptionSlot points to. "screen" comes last so that a
// count of 6 leaves it out and a count of 7 includes it.
const char* const kOptionNames[] = {"audio", "fps", "width", "height", "video_bitrate", "audio_bitrate", "screen"};

// Maps a position to the member it fills, for k from 0 to 6; k is not checked. The pointer leads
// into `o` and is good for as long as `o` exists.
int* OptionSlot(CaptureOptions& o, int k) {
  int* slots[] = {&o.audio, &o.fps, &o.width, &o.height, &o.video_bitrate, &o.audio_bitrate, &o.screen};
  return slots[k];
}

// An integer option of a converted table: the value's integer, a boolean as
// 0 or 1; anything else keeps the default.
void ReadIntOption(const cocos2d::LuaValueDict& dict, const char* key, int* out) {
  auto it = dict.find(key);
  if (it == dict.end()) return;
  // lua_toValue has already turned numeric texts into integers and rounded fractions, so fps =
  // "30" arrives here as 30 and fps = 24.6 as 25.
  if (it->second.getType() == cocos2d::LuaValueType::INTEGER)
    *out = it->second.intValue();
  else if (it->second.getType() == cocos2d::LuaValueType::BOOLEAN)
    *out = it->second.booleanValue() ? 1 : 0;
  else
    LOG(LS_WARNING) << kClassName << ": option " << key << " is not a number, the default stays";
}

// Reads the options table at `index`; `path` from its key "path" (a text that
// does not read as a number) when present. `option_count` of the options apply.
void ReadOptionTable(lua_State* L, int index, int option_count, CaptureOptions* o) {
  // The table is converted as a whole. One refused value, such as width = 3e9, makes the
  // conversion fail, and then all options and the path keep what they had.
  cocos2d::LuaValue value = lua_toValue(L, index);
  if (value.getType() != cocos2d::LuaValueType::DICT) return;  // the reason is logged
  const cocos2d::LuaValueDict& dict = value.dictValue();
  auto path = dict.find("path");
  if (path != dict.end()) {
    // A path in the table replaces one given as an argument. A path such as "12" arrives as an
    // integer, so it is cleared and the start then reports an empty path.
    if (path->second.getType() == cocos2d::LuaValueType::STRING)
      o->path = path->second.stringValue();
    else
      o->path.clear();
  }
  for (int k = 0; k < option_count; ++k) ReadIntOption(dict, kOptionNames[k], OptionSlot(*o, k));
}

// Positional options from argument `first` on, each read when the argument
// count reaches its position.
void ReadOptionArgs(lua_State* L, int first, int option_count, const char* function, CaptureOptions* o) {
  // Counting the arguments keeps defaults for the omitted tail. StartCapture("a", 1, 30) has argc
  // 3 and first 2: k = 0 reads audio from argument 2, k = 1 reads fps from argument 3, and k = 2
  // would need argument 4, so width stays 640. A nil in the middle still counts as an argument and
  // does not keep the default.
  const int argc = lua_gettop(L);
  for (int k = 0; k < option_count && first + k <= argc; ++k) *OptionSlot(*o, k) = ArgIntOr0(L, first + k, function);
}

// Accepts three forms: one table with the path inside, a path and a table, or a path followed by
// positional options. The result is the device's number, or 0 and a message when the arguments are
// unusable.
int l_StartCapture(lua_State* L) {
  const int argc = lua_gettop(L);
  if (argc < 1) return ArgsError(L, "must have one args");
  CaptureOptions o{"", 1, 25, 640, 480, 512000, 32768};
  if (lua_istable(L, 1)) {
    ReadOptionTable(L, 1, 6, &o);
  } else {
    o.path = ArgTextOrEmpty(L, 1);
    if (argc >= 2 && lua_istable(L, 2))
      ReadOptionTable(L, 2, 6, &o);
    else
      ReadOptionArgs(L, 2, 6, "StartCapture", &o);
  }
  // Checked after the options are read, because the table can both supply the path and clear it.
  if (o.path.empty()) return ArgsError(L, "args error, path args empty");
  PushInt32(L, Device()->StartCapture(o.path.c_str(), o.audio, o.fps, o.width, o.height, o.video_bitrate,
                                      o.audio_bitrate));
  return 1;
}

// The window a script names: a handle (the X11 window id) as a number, the
// engine view for "cocos" in any letter case, the main window for "topWnd";
// anything else is no window (0).
int ArgWindow(lua_State* L, int i) {
  // Tests the type itself instead of lua_isnumber, which also accepts numeric texts. The text
  // "123" is therefore looked up as a window name and not taken as a handle.
  if (lua_type(L, i) == LUA_TNUMBER) return ArgIntOr0(L, i, "StartWindow");
  std::string name = ArgTextOrEmpty(L, i);
  if (strcasecmp(name.c_str(), "cocos") == 0) {
    AppDelegate* app = AppDelegate::GetInstance();
    GLFWwindow* view = app ? app->GetCocosHwnd() : nullptr;
    // X11 resource ids have their top three bits clear, so the id fits an int. Without an
    // application or a view the answer is 0, with no warning.
    return view ? static_cast<int>(glfwGetX11Window(view)) : 0;
  }
#if defined(TOVEL_COCOS_WITH_DUI)
  // Unlike "cocos", this name must match in case. In builds without the dialog library it falls
  // through to the warning below.
  if (name == "topWnd") {
    tovel_dui::BaseTopDialog* top = tovel_dui::BaseTopDialog::MainWindow();
    return top ? static_cast<int>(DuiLib::GetX11WindowId(top->GetHWND())) : 0;
  }
#endif
  LOG(LS_WARNING) << kClassName << ".StartWindow: no window named \"" << name << "\"";
  return 0;
}

// The window is argument 2, so the options begin at argument 3, as a table or by position. A
// window that is not found goes to the device as 0; it is not refused here.
int l_StartWindow(lua_State* L) {
  if (lua_gettop(L) < 2) return ArgsError(L, "must have two args");
  CaptureOptions o{ArgTextOrEmpty(L, 1), 3, 25, 1440, 1024, 819200, 32768};
  const int window = ArgWindow(L, 2);
  if (lua_istable(L, 3))
    ReadOptionTable(L, 3, 6, &o);
  else
    ReadOptionArgs(L, 3, 6, "StartWindow", &o);
  if (o.path.empty()) return ArgsError(L, "args error, path args empty");
  PushInt32(L, Device()->StartWindow(o.path.c_str(), o.audio, o.fps, o.width, o.height, o.video_bitrate,
                                     o.audio_bitrate, window));
  return 1;
}

// The one start that uses the seventh option. Given by position, screen is k = 6 counted from
// argument 2, which makes it argument 8.
int l_StartScreen(lua_State* L) {
  if (lua_gettop(L) < 1) return ArgsError(L, "must have one args");
  CaptureOptions o{ArgTextOrEmpty(L, 1), 3, 25, 1440, 1024, 819200, 32768};
  if (lua_istable(L, 2))
    ReadOptionTable(L, 2, 7, &o);
  else
    ReadOptionArgs(L, 2, 7, "StartScreen", &o);
  if (o.path.empty()) return ArgsError(L, "args error, path args empty");
  PushInt32(L, Device()->StartScreen(o.path.c_str(), o.audio, o.fps, o.width, o.height, o.video_bitrate,
                                     o.audio_bitrate, o.screen));
  return 1;
}

// Takes the id of a running capture and a text. The text is a temporary that lives until the
// device call returns.
int l_NewSegment(lua_State* L) {
  return PushBool(L, Device()->NewSegment(ArgIntOr0(L, 1, "NewSegment"), ArgTextOrEmpty(L, 2).c_str()));
}

int l_StopCapture(lua_State* L) { return PushBool(L, Device()->StopCapture(ArgIntOr0(L, 1, "StopCapture"))); }

// --- blur and statistics -------------------------------------------------------

// The entries of the options table as texts; values that are neither strings
// nor numbers are left out (logged).
std::map<std::string, std::string> TextEntries(lua_State* L, int index) {
  std::map<std::string, std::string> entries;
  // Anything but a table gives an empty map, so the caller's defaults apply. The three stack slots
  // are for the key, the value and the copy of the key.
  if (!lua_istable(L, index) || !lua_checkstack(L, 3)) return entries;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key, value;
    lua_pushvalue(L, -2);  // converting a number key in place would confuse lua_next
    bool key_ok = ArgString(L, lua_gettop(L), &key);
    lua_pop(L, 1);
    // The value may be read in place, since lua_next needs only the key left unchanged. The keys 1
    // and "1" become the same text here, and whichever is visited later wins.
    if (key_ok && ArgString(L, lua_gettop(L), &value))
      entries[key] = value;
    else if (key_ok)
      LOG(LS_WARNING) << kClassName << ".SetCaptureBlur: option " << key << " is neither a string nor a number";
    // Drops the value and leaves the key, from which lua_next finds the next entry.
    lua_pop(L, 1);
  }
  return entries;
}

// A number written as text; `def` when absent, and (logged) when it does not
// read as a finite number.
double TextNumber(const std::map<std::string, std::string>& entries, const char* key, double def) {
  auto it = entries.find(key);
  if (it == entries.end()) return def;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // make a good number look refused.
  errno = 0;
  double n = strtod(it->second.c_str(), &end);
  // `end` still points at the start when nothing could be read. "1e999" overflows and is caught by
  // the other two tests; "nan" and "inf" are caught by isfinite.
  if (end == it->second.c_str() || !std::isfinite(n) || errno == ERANGE) {
    LOG(LS_WARNING) << kClassName << ".SetCaptureBlur: option " << key << " \"" << it->second
                    << "\" is not a number, " << def << " is used";
    return def;
  }
  return n;
}

// Rounds through RoundToInt32, so "17.6" gives 18 and "2.5" gives 2. A number outside 32 bits,
// such as "3e9", gives `def`.
int TextInt(const std::map<std::string, std::string>& entries, const char* key, int def) {
  int value = def;
  if (!RoundToInt32(TextNumber(entries, key, def), &value)) {
    LOG(LS_WARNING) << kClassName << ".SetCaptureBlur: option " << key << " is not a 32-bit integer";
    return def;
  }
  return value;
}

// An absent option is 0. The range test comes before the cast because converting a double beyond
// float range is undefined in C++; such a number gives 0 too.
float TextFloat(const std::map<std::string, std::string>& entries, const char* key) {
  double n = TextNumber(entries, key, 0);
  return std::fabs(n) <= FLT_MAX ? static_cast<float>(n) : 0.0f;
}

// Options come as a table of texts or numbers in argument 3. Without one the device gets method 2,
// args 17 and zeros for x, y, width and height.
int l_SetCaptureBlur(lua_State* L) {
  const int id = ArgIntOr0(L, 1, "SetCaptureBlur");
  const int index = ArgIntOr0(L, 2, "SetCaptureBlur");
  std::map<std::string, std::string> o = TextEntries(L, 3);
  return PushBool(L, Device()->SetCaptureBlur(id, index, TextInt(o, "method", 2), TextInt(o, "args", 17),
                                              TextFloat(o, "x"), TextFloat(o, "y"), TextFloat(o, "width"),
                                              TextFloat(o, "height")));
}

int l_ClearCaptureBlur(lua_State* L) {
  const int id = ArgIntOr0(L, 1, "ClearCaptureBlur");
  // -1 is what the device receives when the script gives no index.
  const int index = lua_gettop(L) >= 2 ? ArgIntOr0(L, 2, "ClearCaptureBlur") : -1;
  return PushBool(L, Device()->ClearCaptureBlur(id, index));
}

int l_GetCaptureStat(lua_State* L) {
  // Starts from zeros. When the device has no figures for the id, the script gets false instead of
  // a table and can tell the cases apart by type.
  tovel_rtc::CaptureStat stat{};
  if (!Device()->GetCaptureStat(ArgIntOr0(L, 1, "GetCaptureStat"), &stat)) return PushBool(L, false);
  lua_createtable(L, 0, 3);
  PushInt32(L, stat.captured);
  lua_setfield(L, -2, "captured");
  PushInt32(L, stat.encoded);
  lua_setfield(L, -2, "encoded");
  PushInt32(L, stat.start_ms);
  lua_setfield(L, -2, "start_ms");
  return 1;
}

// --- microphone recordings -------------------------------------------------------

struct MicArgs {
  std::string path;
  int rate = 0, channels = 0;
  unsigned max_bytes = 0;
};

// Shared by both kinds of microphone recording. Arguments left off the end stay 0 and go to the
// device as 0.
MicArgs ReadMicArgs(lua_State* L, const char* function) {
  const int argc = lua_gettop(L);
  MicArgs a;
  a.path = ArgTextOrEmpty(L, 1);
  if (argc >= 2) a.rate = ArgIntOr0(L, 2, function);
  if (argc >= 3) a.channels = ArgIntOr0(L, 3, function);
  if (argc >= 4) a.max_bytes = static_cast<unsigned>(ArgIntOr0(L, 4, function));
  return a;
}

// The id is the device object's: each recording gets its own.
int l_StartMicRecord(lua_State* L) {
  MicArgs a = ReadMicArgs(L, "StartMicRecord");
  PushInt32(L, Device()->StartMicRecord(a.path.c_str(), a.rate, a.channels, a.max_bytes));
  return 1;
}

int l_StopMicRecord(lua_State* L) { return PushBool(L, Device()->StopMicRecord(ArgIntOr0(L, 1, "StopMicRecord"))); }

int l_StartMicRecord2(lua_State* L) {
  MicArgs a = ReadMicArgs(L, "StartMicRecord2");
  PushInt32(L, Device()->StartMicRecord2(a.path.c_str(), a.rate, a.channels, a.max_bytes, 0));
  return 1;
}

int l_StopMicRecord2(lua_State* L) {
  return PushBool(L, Device()->StopMicRecord2(ArgIntOr0(L, 1, "StopMicRecord2")));
}

// --- conversion and log ------------------------------------------------------------

// This class's own task counter (the device module keeps another).
int g_wav2mp3_tasks = 0;

// Passes this file's own counter and class name; the work is done by StartWav2Mp3Task at the end.
int l_Wav2Mp3(lua_State* L) { return StartWav2Mp3Task(L, &g_wav2mp3_tasks, kClassName); }

int l_InitLog(lua_State* L) {
  ::InitLog(GetLogFolder().c_str(), ArgIntOr0(L, 1, "InitLog"), 2);
  return 0;
}

// Takes (user id, handler) or just (handler). lua_isstring is also true for numbers, so a numeric
// user id is accepted and moves the handler to argument 2.
int l_UploadLog(lua_State* L) {
  int callback_index = 1;
  if (lua_isstring(L, 1)) {
    tovel_rtc::RoomService::SetConfigArgs("userId", ArgTextOrEmpty(L, 1).c_str());
    callback_index = 2;
  }
  // The handler is taken from the stack before the thread starts, because a Lua state must not be
  // used from two threads at once.
  const int handler = ArgHandler(L, callback_index);
  std::thread([handler] {
    const int result = UploadLogArchive();
    // The thread carries the handler number and not the Lua state; the `L` inside is the one
    // PostLuaHandler supplies. The 1 it returns is the number of arguments pushed for the script
    // function.
    PostLuaHandler(handler, [result](lua_State* L) {
      PushInt32(L, result);
      return 1;
    });
  }).detach();
  return 0;
}

// --- media-server connections -----------------------------------------------------

// The one script function that receives the connections' events.
int g_rtc_event_handler = 0;

void ForwardRtcEvent(const char* id, int code, const char* text, void*) {
  // Copies the texts, because the posted function may run after this callback has returned and the
  // caller's buffers are gone. Null becomes an empty text.
  std::string id_copy = id ? id : "", text_copy = text ? text : "";
  PostLuaHandler(g_rtc_event_handler, [id_copy, code, text_copy](lua_State* L) {
    lua_pushlstring(L, id_copy.data(), id_copy.size());
    PushInt32(L, code);
    lua_pushlstring(L, text_copy.data(), text_copy.size());
    return 3;
  });
}

// The handler is stored before the callback is installed, so the first event already finds it. A
// second call replaces the function for all connections.
int l_rtcSetEvent(lua_State* L) {
  g_rtc_event_handler = ArgHandler(L, 1);
  tovel_rtc::SetZlmEventCallback(ForwardRtcEvent, nullptr);
  return 0;
}

// The media table at `index`: a missing key reads false; true or a non-zero
// number is on.
MediaFlags ArgMediaTable(lua_State* L, int index) {
  MediaFlags media;
  cocos2d::LuaValue value = lua_toValue(L, index);
  if (value.getType() != cocos2d::LuaValueType::DICT) return media;
  const cocos2d::LuaValueDict& dict = value.dictValue();
  // Numeric texts arrive as integers, so audio = "1" is on, while the text "true" stays a string
  // and is off.
  auto flag = [&dict](const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return false;
    if (it->second.getType() == cocos2d::LuaValueType::BOOLEAN) return it->second.booleanValue();
    return it->second.getType() == cocos2d::LuaValueType::INTEGER && it->second.intValue() != 0;
  };
  media.audio = flag("audio");
  media.video = flag("video");
  media.data = flag("data");
  return media;
}

MediaFlags AllMedia() {
  MediaFlags media;
  media.audio = media.video = media.data = true;
  return media;
}

// The media of argument `index`: all on when fewer arguments were passed.
MediaFlags ArgMediaOr(lua_State* L, int index) {
  // Decides by argument count, not by type. rtcPublish(id, url) turns all three on, but
  // rtcPublish(id, url, nil) has three arguments and goes through ArgMediaTable, which does not.
  return lua_gettop(L) >= index ? ArgMediaTable(L, index) : AllMedia();
}

// Nil tells the script that no connection id was returned.
int PushId(lua_State* L, const std::optional<std::string>& id) {
  if (id)
    lua_pushlstring(L, id->data(), id->size());
  else
    lua_pushnil(L);
  return 1;
}

// The connection id of argument 1: a text, or none (named after the stream).
std::optional<std::string> ArgId(lua_State* L) {
  std::string id;
  if (ArgString(L, 1, &id)) return id;
  return std::nullopt;
}

using OpenFunction = std::optional<std::string> (*)(MediaFlags, bool, const char*, const char*);

// rtcPublish and rtcSubscribe: (id or nil, url, [media], [server kind = 0]).
int OpenConnection(lua_State* L, const char* function, OpenFunction open) {
  std::optional<std::string> id = ArgId(L);
  std::string url = ArgTextOrEmpty(L, 2);
  MediaFlags media = ArgMediaOr(L, 3);
  // The default kind 0 gives false; any other number gives true.
  const bool srs = lua_gettop(L) >= 4 && ArgIntOr0(L, 4, function) != 0;
  // `id` and `url` are locals, so the pointers stay good during the call. A missing id is passed
  // as null, which differs from an empty text.
  return PushId(L, open(media, srs, id ? id->c_str() : nullptr, url.c_str()));
}

int l_rtcPublish(lua_State* L) { return OpenConnection(L, "rtcPublish", tovel_rtc::RtcPublish); }
int l_rtcSubscribe(lua_State* L) { return OpenConnection(L, "rtcSubscribe", tovel_rtc::RtcSubscribe); }

int l_rtcEcho(lua_State* L) {
  std::optional<std::string> id = ArgId(L);
  std::string url = ArgTextOrEmpty(L, 2);
  return PushId(L, tovel_rtc::RtcEcho(ArgMediaOr(L, 3), id ? id->c_str() : nullptr, url.c_str()));
}

int l_rtcGetMedia(lua_State* L) {
  MediaFlags media = AllMedia();  // what an unknown id reports
  tovel_rtc::RtcGetMedia(ArgTextOrEmpty(L, 1).c_str(), &media);
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, media.audio);
  lua_setfield(L, -2, "audio");
  lua_pushboolean(L, media.video);
  lua_setfield(L, -2, "video");
  lua_pushboolean(L, media.data);
  lua_setfield(L, -2, "data");
  return 1;
}

// The id comes first and the media second; leaving the media out switches audio, video and data
// all on.
int l_rtcSetMedia(lua_State* L) {
  return PushBool(L, tovel_rtc::RtcSetMedia(ArgMediaOr(L, 2), ArgTextOrEmpty(L, 1).c_str()));
}

int l_rtcExist(lua_State* L) { return PushBool(L, tovel_rtc::RtcExist(ArgTextOrEmpty(L, 1).c_str())); }
int l_rtcClose(lua_State* L) { return PushBool(L, tovel_rtc::RtcClose(ArgTextOrEmpty(L, 1).c_str())); }

int l_rtcCloseAll(lua_State* L) {
  PushInt32(L, tovel_rtc::RtcCloseAll());
  return 1;
}

// Walked with a range loop, so it has no closing null entry, unlike the list that
// lua_room_service.cc hands to luaL_register.
const luaL_Reg kCaptureFunctions[] = {
    {"StartCapture", l_StartCapture},
    {"StartWindow", l_StartWindow},
    {"StartScreen", l_StartScreen},
    {"NewSegment", l_NewSegment},
    {"StopCapture", l_StopCapture},
    {"SetCaptureBlur", l_SetCaptureBlur},
    {"ClearCaptureBlur", l_ClearCaptureBlur},
    {"GetCaptureStat", l_GetCaptureStat},
    {"StartMicRecord", l_StartMicRecord},
    {"StopMicRecord", l_StopMicRecord},
    {"StartMicRecord2", l_StartMicRecord2},
    {"StopMicRecord2", l_StopMicRecord2},
    {"Wav2Mp3", l_Wav2Mp3},
    {"InitLog", l_InitLog},
    {"UploadLog", l_UploadLog},
    {"rtcSetEvent", l_rtcSetEvent},
    {"rtcGetMedia", l_rtcGetMedia},
    {"rtcSetMedia", l_rtcSetMedia},
    {"rtcPublish", l_rtcPublish},
    {"rtcSubscribe", l_rtcSubscribe},
    {"rtcEcho", l_rtcEcho},
    {"rtcExist", l_rtcExist},
    {"rtcClose", l_rtcClose},
    {"rtcCloseAll", l_rtcCloseAll},
};

}  // namespace

// Returns at once with the task number, the first being 1; the conversion goes on in the thread.
// Everything the thread needs is copied beforehand, since the Lua stack is gone by the time it
// runs.
int StartWav2Mp3Task(lua_State* L, int* tasks, const char* who) {
  std::string wav = ArgTextOrEmpty(L, 1), mp3 = ArgTextOrEmpty(L, 2);
  const int handler = ArgHandler(L, 3);
  const int task = ++*tasks;  // scripts call on the main thread only
  std::string name = who;
  std::thread([wav, mp3, handler, name] {
    int samples = JanusDevice::GetInstance()->Wav2Mp3(wav.c_str(), mp3.c_str(), 5, 16);
    LOG(LS_INFO) << name << ".Wav2Mp3 " << wav << " -> " << mp3 << ": " << samples << " samples";
    // The handler gets the same two paths whatever the conversion returned; the sample count goes
    // to the log only.
    PostLuaHandler(handler, [wav, mp3](lua_State* L) {
      lua_createtable(L, 2, 0);
      lua_pushlstring(L, wav.data(), wav.size());
      lua_rawseti(L, -2, 1);
      lua_pushlstring(L, mp3.data(), mp3.size());
      lua_rawseti(L, -2, 2);
      return 1;
    });
  }).detach();
  PushInt32(L, task);
  return 1;
}

// lua_setfield pops the function it stores, so the table is on top again for the next entry and
// index -2 holds in each round.
void AddCaptureFunctions(lua_State* L) {
  for (const luaL_Reg& f : kCaptureFunctions) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
}

}  // namespace tovel_cocos

#endif
