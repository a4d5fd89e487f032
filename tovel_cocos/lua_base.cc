/*
 * Gives Lua scripts two tables of native functions: one for files, text encodings, compression,
 * transfers, settings and browser messages, the other for system facts and shell commands. Each
 * function reads its arguments from the Lua stack, does or starts the work, pushes its results and
 * returns how many there are. Shell commands and asynchronous queries run on detached threads,
 * which never use the caller's Lua state: they keep an integer handler reference and send results
 * through PostLuaHandler. The audio switch, the browser handler and the browser sender are shared
 * by the whole process. luaopen_base has to run for a Lua state before its scripts can call any of
 * this.
 */
#include "tovel_cocos/lua_base.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "CCLuaEngine.h"
#include "LuaBasicConversions.h"
#include "cocos2d.h"
#include "ini.h"
#include "sys_info.h"
#include "tolua_fix.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/canvas_node.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/resources_update.h"
#include "tovel_cocos/wmi_query.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/room/janus_room_api.h"
#endif
#if defined(TOVEL_COCOS_WITH_DUI)
#include "duilib/UIlib.h"
#endif

extern char** environ;

namespace tovel_cocos {

namespace {

// Process-wide state of the module: not reset by an engine restart.
std::atomic<bool> g_use_rtc_audio{true};
// Zero means that no handler is registered. It is atomic because DispatchMessageToLua may read it
// on any thread while a script replaces it.
std::atomic<int> g_cef_handler{0};
// Held both while the sender is replaced and while it runs, so SetCefEventSender returns only when
// no call of the old sender is in progress. The mutex is not recursive: a sender must not call
// SetCefEventSender itself.
std::mutex g_cef_sender_lock;
std::function<void(const std::string&, const std::string&)> g_cef_sender;

// Bounds on what one call converts or inflates: beyond them the call fails
// with a logged error instead of taking the process's memory.
constexpr size_t kMaxConvertBytes = 64u << 20;
// 256 << 20 is 268435456, which still fits the int that l_uncompress compares it with.
constexpr int kMaxUncompressBytes = 256 << 20;

// The scramble key: a build setting, overridable per install with exactly
// twelve bytes in config.ini [App] ScrambleKey.
std::string ScrambleKey() {
  const char* configured = GetAppConfigStr("App", "ScrambleKey", "");
  std::string key = configured ? configured : "";
  // l_decodeStr indexes the key with i % 12, so a shorter override would be read past its end; a
  // wrong length is logged and ignored.
  if (key.size() == 12) return key;
  if (!key.empty()) LOG(LS_ERROR) << "config.ini [App] ScrambleKey is not 12 bytes; the built-in key is used";
  return TOVEL_SCRAMBLE_KEY;
}

// The text at the top of the stack minus `from_top` (the "last argument" rule).
bool TopString(lua_State* L, int from_top, std::string* out) {
  // With three arguments, from_top 2 gives index 1, the first. With one argument it gives -1,
  // which Lua would take as counting from the top, so indexes below 1 are refused.
  int index = lua_gettop(L) - from_top;
  return index >= 1 && ArgString(L, index, out);
}

// The explicit length lets zero bytes inside the data reach the script.
void PushBytes(lua_State* L, const std::string& bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

// Converts with iconv, growing the output as needed; false on any conversion
// error, an unknown charset or an output above the bound.
bool Convert(const std::string& in, const char* from, const char* to, std::string* out, int* error = nullptr) {
  // iconv_open takes the target charset first, the reverse of this function's parameters.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (error) *error = errno;
    return false;
  }
  // Ten input bytes start with a 56-byte buffer. The extra 16 bytes leave room for output even
  // when the input is empty.
  std::string result(std::min(in.size() * 4 + 16, kMaxConvertBytes), '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  bool ok = true, flushing = false;
  // Runs in two phases: first the input is converted, then one call without input writes any
  // closing shift sequence. iconv advances src and src_left itself, so a round repeated after
  // growing the buffer goes on where the last one stopped.
  for (;;) {
    // Worked out afresh in each round, because resize may have moved the buffer.
    char* dst = result.data() + used;
    size_t dst_left = result.size() - used;
    size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left) : iconv(cd, &src, &src_left, &dst, &dst_left);
    used = result.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // then the final shift sequence, once
      continue;
    }
    // E2BIG means only that the output is full. The buffer doubles up to the bound; once it is at
    // the bound, the same error ends the conversion as a failure.
    if (errno == E2BIG && result.size() < kMaxConvertBytes) {
      result.resize(std::min(result.size() * 2, kMaxConvertBytes));
      continue;
    }
    if (error) *error = errno;
    ok = false;
    break;
  }
  iconv_close(cd);
  // The caller's string changes only on success, so a failed conversion leaves no partial text in
  // it.
  if (ok) out->assign(result.data(), used);
  return ok;
}

// Without a zero byte find gives npos, and substr then returns the whole text.
std::string UpToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

// --- base.c -------------------------------------------------------------

int l_getFileData(lua_State* L) {
  // A call without arguments gives no result at all, while an argument that is not text is looked
  // up as an empty name.
  if (lua_gettop(L) < 1) return 0;
  cocos2d::Data data = cocos2d::FileUtils::getInstance()->getDataFromFile(ArgTextOrEmpty(L, 1));
  lua_pushlstring(L, reinterpret_cast<const char*>(data.getBytes()), data.getSize());
  return 1;
}

// Takes the last three arguments as text, source charset and target charset, so extra arguments in
// front are ignored. A missing argument or a failed conversion returns nothing, which a script
// sees as nil.
int l_iconv(lua_State* L) {
  std::string text, from, to, out;
  if (!TopString(L, 2, &text) || !TopString(L, 1, &from) || !TopString(L, 0, &to)) return 0;
  if (!Convert(text, from.c_str(), to.c_str(), &out)) return 0;
  PushBytes(L, UpToZero(out));  // a UTF-16 text ends at its first zero byte
  return 1;
}

// Only starts the job; the third argument is an optional handler, with 0 standing for none.
int l_unZip(lua_State* L) {
  int handler = lua_gettop(L) >= 3 ? ArgHandler(L, 3) : 0;
  StartUnzip(ArgTextOrEmpty(L, 1), ArgTextOrEmpty(L, 2), handler);
  return 0;
}

int l_getUnZipPro(lua_State* L) {
  int current = 0, total = 0;
  GetUnZipProgress(&current, &total);
  PushInt32(L, current);
  PushInt32(L, total);
  return 2;
}

// XORs each byte with the key, which starts again every 12 bytes: byte 12, counted from 0, uses
// key[0] again. Applying it twice restores the data, so the same function is registered as both
// decodeStr and encodeStr. Without a usable argument the result is an empty string.
int l_decodeStr(lua_State* L) {
  std::string data;
  TopString(L, 0, &data);
  std::string key = ScrambleKey();
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % 12]);
  PushBytes(L, data);
  return 1;
}

int l_addResZip(lua_State* L) {
  std::string name;
  TopString(L, 0, &name);
  cocos2d::FileUtils* files = cocos2d::FileUtils::getInstance();
  std::string full = files->fullPathForFilename(name);
  auto zip = std::make_shared<cocos2d::ZipFile>(full, "");
  if (!files->addZipPackage(zip)) {
    LOG(LS_ERROR) << "addResZip: can not open " << (full.empty() ? name : full);
    return 0;
  }
  // The vector is allocated once and never deleted, so no destructor closes the archives while the
  // program shuts down.
  static auto* archives = new std::vector<std::shared_ptr<cocos2d::ZipFile>>();  // open until exit
  archives->push_back(std::move(zip));
  return 0;
}

// Passes a null pointer for an argument that is not text, which keeps a missing value apart from
// an empty one. The handler is read only when there are exactly three arguments.
int l_downloadFile(lua_State* L) {
  std::string url, path;
  bool has_url = ArgString(L, 1, &url), has_path = ArgString(L, 2, &path);
  int handler = lua_gettop(L) == 3 ? ArgHandler(L, 3) : 0;
  ResourcesUpdate::GetInstance()->AddDownload(has_url ? url.c_str() : nullptr, has_path ? path.c_str() : nullptr,
                                              handler);
  return 0;
}

// Fields of the form: pairs whose key and value are strings or numbers.
void ReadFormFields(lua_State* L, int index, std::map<std::string, std::string>* fields) {
  // The index must be absolute, because the traversal pushes a key and a value that would shift a
  // negative one. Anything but a table leaves the fields as they were.
  if (!lua_istable(L, index) || !lua_checkstack(L, 4)) return;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    int kt = lua_type(L, -2), vt = lua_type(L, -1);
    if ((kt == LUA_TSTRING || kt == LUA_TNUMBER) && (vt == LUA_TSTRING || vt == LUA_TNUMBER)) {
      lua_pushvalue(L, -2);  // converting a copy leaves the traversal key alone
      // The number key 1 and the string key "1" both become the field name "1"; the one the
      // traversal reaches last sets the value.
      std::string key = ArgTextOrEmpty(L, -1);
      lua_pop(L, 1);
      (*fields)[key] = ArgTextOrEmpty(L, -1);
    }
    // Removes only the value, since lua_next needs the key on top to find the next pair.
    lua_pop(L, 1);
  }
}

// Copies all arguments into the job, so the upload needs nothing from the Lua stack afterwards.
// Arguments 1 to 5 mean the same for both kinds of upload; 6 and 7, the field name and content
// type, are read only for a plain one.
UploadJob ReadUpload(lua_State* L, bool storage_service) {
  int argc = lua_gettop(L);
  UploadJob job;
  job.url = ArgTextOrEmpty(L, 1);
  job.path = ArgTextOrEmpty(L, 2);
  job.handler = ArgHandler(L, 3);
  job.progress_handler = argc >= 4 ? ArgHandler(L, 4) : 0;
  if (argc >= 5) ReadFormFields(L, 5, &job.fields);
  job.storage_service = storage_service;
  if (!storage_service) {
    if (argc >= 6) job.field = ArgTextOrEmpty(L, 6);
    if (argc >= 7) job.content_type = ArgTextOrEmpty(L, 7);
  }
  job.tls = TransferTls::FromConfig();
  return job;
}

int l_uploadFile(lua_State* L) {
  StartUpload(ReadUpload(L, false));
  return 0;
}

int l_uploadToAliyunOSS(lua_State* L) {
  StartUpload(ReadUpload(L, true));
  return 0;
}

int l_getDownloadPro(lua_State* L) {
  double downloaded = 0, total = 0;
  ResourcesUpdate::GetInstance()->GetProgress(&downloaded, &total);
  lua_pushnumber(L, downloaded);
  lua_pushnumber(L, total);
  return 2;
}

int l_md5(lua_State* L) {
  lua_pushstring(L, Md5Hex(ArgTextOrEmpty(L, 1)).c_str());
  return 1;
}

// Table-driven checksum that does not match zlib's crc32: it starts at 16, shifts signed values
// and has no final inversion. An empty text therefore gives 16, and the single byte 0x10 gives
// table[0], which is 0. Scripts or servers that compare these values depend on each of these
// details.
int l_crc(lua_State* L) {
  static const std::vector<int32_t> table = [] {
    std::vector<int32_t> t(256);
    for (int i = 0; i < 256; ++i) {
      int32_t v = i;
      for (int k = 0; k < 8; ++k) {
        // The constant is odd and has its top bit set, so the XOR clears the low bit about to be
        // shifted out and flips the sign that the shift then copies.
        if (v & 1) v ^= static_cast<int32_t>(0xDB710641u);
        v >>= 1;  // copies the sign bit
      }
      t[i] = v;
    }
    return t;
  }();
  std::string data = ArgTextOrEmpty(L, 1);
  int32_t h = 16;
  // The mask keeps the table index within 0-255 even when h is negative.
  for (unsigned char c : data) h = (h >> 8) ^ table[(c ^ h) & 0xFF];
  lua_pushinteger(L, h);
  return 1;
}

// Gives 0 both when the query yields nothing positive and in a build without the room service, so
// 0 does not prove that the disk is full.
int l_diskSpace(lua_State* L) {
  double free_bytes = 0;
#if defined(TOVEL_WITH_ROOM_SERVICE)
  int64_t space = tovel_rtc::RoomService::GetDiskSpace(ArgTextOrEmpty(L, 1).c_str());
  free_bytes = space > 0 ? static_cast<double>(space) : 0;
#endif
  lua_pushnumber(L, free_bytes);
  return 1;
}

int l_registerCEFHandler(lua_State* L) {
  g_cef_handler = ArgHandler(L, 1);
  return 0;
}

int l_dispatchmessageToCEF(lua_State* L) {
  std::string name = ArgTextOrEmpty(L, 1), payload = ArgTextOrEmpty(L, 2);
  std::lock_guard<std::mutex> guard(g_cef_sender_lock);
  if (g_cef_sender)
    g_cef_sender(name, payload);
  else
    LOG(LS_WARNING) << "dispatchmessageToCEF " << name << ": no browser";
  return 0;
}

// Converts through UTF-16LE in two steps, so the log tells whether the input was bad UTF-8 or the
// text has no form in the system charset. The input ends at its first zero byte, and a failure
// gives an empty string.
int l_UTF8StringToMultiByte(lua_State* L) {
  std::string text = UpToZero(ArgTextOrEmpty(L, 1)), utf16, out;
  int error = 0;
  if (text.empty()) {
    lua_pushstring(L, "");
    return 1;
  }
  if (!Convert(text, "UTF-8", "UTF-16LE", &utf16, &error)) {
    cocos2d::log("Wrong convert to WideChar code:0x%x", error);
  } else if (!Convert(utf16, "UTF-16LE", AnsiCharset().c_str(), &out, &error)) {
    cocos2d::log("Wrong convert to Ansi code:0x%x", error);
    out.clear();
  }
  PushBytes(L, out);
  return 1;
}

// The reverse direction, in one step; a failure gives an empty string and is not logged.
int l_MultiByteToUTF8String(lua_State* L) {
  std::string text = UpToZero(ArgTextOrEmpty(L, 1)), out;
  if (!Convert(text, AnsiCharset().c_str(), "UTF-8", &out)) out.clear();
  PushBytes(L, out);
  return 1;
}

int l_uncompress(lua_State* L) {
  std::string data = ArgTextOrEmpty(L, 1);
  int expected = ArgIntOr0(L, 2, "base.c.uncompress");
  // Checked before allocating: a negative number cast to size_t would ask for an enormous buffer.
  if (expected < 0 || expected > kMaxUncompressBytes) {
    LOG(LS_ERROR) << "base.c.uncompress: expected size " << expected << " is outside 0-" << kMaxUncompressBytes;
    return 0;
  }
  // The expected size is an upper limit. Data that inflates to 100 bytes succeeds with 200
  // expected and is trimmed to 100 below; with 50 expected, zlib reports a full buffer and the
  // script gets nothing.
  std::string out(static_cast<size_t>(expected), '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                 data.size()) != Z_OK)
    return 0;
  out.resize(size);
  PushBytes(L, out);
  return 1;
}

int l_compress(lua_State* L) {
  std::string data = ArgTextOrEmpty(L, 1);
  // compressBound is zlib's worst case for this input length, so the output cannot run out of
  // room; the resize below cuts it to the size really used.
  std::string out(compressBound(data.size()), '\0');
  uLongf size = out.size();
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
               data.size()) != Z_OK)
    return 0;
  out.resize(size);
  PushBytes(L, out);
  return 1;
}

// Without an argument it only reports the setting. Lua counts 0 as true, so passing 0 switches the
// audio path on; only false and nil switch it off.
int l_use_rtc_audio(lua_State* L) {
  if (lua_gettop(L) >= 1) {
    g_use_rtc_audio = lua_toboolean(L, 1) != 0;
    cocos2d::log("use_rtc_audio %d", g_use_rtc_audio ? 1 : 0);
  }
  lua_pushboolean(L, g_use_rtc_audio);
  return 1;
}

int l_restartCocos(lua_State* L) {
  // Queued rather than done here, because the calling script is still running in the Lua engine
  // about to be restarted. The true returned below means only that the restart was requested.
  cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread([] {
    AppDelegate* app = AppDelegate::GetInstance();
    if (!app) return;
    app->RestartLuaEngine();
    app->RunEntryScript(1);  // the client-mode globals stay as they are
  });
  lua_pushboolean(L, 1);
  return 1;
}

// config.ini accessors: exactly (section, key, value) or nothing.
bool ThreeArgs(lua_State* L, const char* name) {
  if (lua_gettop(L) == 3) return true;
  if (name) cocos2d::log("%s need 3 argc", name);
  return false;
}

// For the getters the third argument is the default; for the setters it is the new value.
int l_getConfigInt(lua_State* L) {
  if (!ThreeArgs(L, "getConfingInt")) return 0;
  PushInt32(L, GetAppConfigInt(ArgTextOrEmpty(L, 1).c_str(), ArgTextOrEmpty(L, 2).c_str(),
                               ArgIntOr0(L, 3, "base.c.getConfigInt")));
  return 1;
}

int l_getConfigStr(lua_State* L) {
  if (!ThreeArgs(L, "getConfingStr")) return 0;
  // Kept in a named string so that value is still valid at lua_pushstring even if the call hands
  // the default pointer back; a temporary would be gone by then.
  std::string def = ArgTextOrEmpty(L, 3);
  const char* value = GetAppConfigStr(ArgTextOrEmpty(L, 1).c_str(), ArgTextOrEmpty(L, 2).c_str(), def.c_str());
  lua_pushstring(L, value ? value : "");
  return 1;
}

int l_setConfigInt(lua_State* L) {
  if (!ThreeArgs(L, "setConfingInt")) return 0;
  lua_pushboolean(L, SetAppConfigInt(ArgTextOrEmpty(L, 1).c_str(), ArgTextOrEmpty(L, 2).c_str(),
                                     ArgIntOr0(L, 3, "base.c.setConfigInt")));
  return 1;
}

int l_setConfigStr(lua_State* L) {
  // The null name makes a wrong argument count fail without a log line.
  if (!ThreeArgs(L, nullptr)) return 0;
  lua_pushboolean(L, SetAppConfigStr(ArgTextOrEmpty(L, 1).c_str(), ArgTextOrEmpty(L, 2).c_str(),
                                     ArgTextOrEmpty(L, 3).c_str()));
  return 1;
}

int l_createCanvas(lua_State* L) {
  // Without the canvas class in this state the node could not reach Lua.
  luaL_getmetatable(L, "CanvasNode");
  // A missing metatable leaves nil on the stack, so the pop is needed in both cases before the
  // arguments are counted below.
  bool known = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!known) {
    LOG(LS_ERROR) << "createCanvas: the canvas module is not registered";
    lua_pushnil(L);
    return 1;
  }
  int handler = lua_gettop(L) == 1 ? toluafix_ref_function(L, 1, 0) : 0;
  // The script holds the node's first reference.
  auto* canvas = new CanvasNode(handler);
  // A new cocos2d object starts with one reference, and autorelease is not called, so the node is
  // not freed at the end of the frame.
  canvas->_scriptReferences = 1;
  cocos2d::object_to_luaval(L, "CanvasNode", canvas);
  return 1;
}

// luaL_register reads entries until the null pair, which therefore has to stay last.
const luaL_Reg kBaseFunctions[] = {
    {"getFileData", l_getFileData},
    {"iconv", l_iconv},
    {"unZip", l_unZip},
    {"getUnZipPro", l_getUnZipPro},
    {"decodeStr", l_decodeStr},
    {"encodeStr", l_decodeStr},
    {"addResZip", l_addResZip},
    {"downloadFile", l_downloadFile},
    {"uploadFile", l_uploadFile},
    {"uploadToAliyunOSS", l_uploadToAliyunOSS},
    {"getDownloadPro", l_getDownloadPro},
    {"md5", l_md5},
    {"crc", l_crc},
    {"diskSpace", l_diskSpace},
    {"registerCEFHandler", l_registerCEFHandler},
    {"dispatchmessageToCEF", l_dispatchmessageToCEF},
    {"_UTF8StringToMultiByte", l_UTF8StringToMultiByte},
    {"_MultiByteToUTF8String", l_MultiByteToUTF8String},
    {"uncompress", l_uncompress},
    {"compress", l_compress},
    {"use_rtc_audio", l_use_rtc_audio},
    {"restartCocos", l_restartCocos},
    {"getConfigInt", l_getConfigInt},
    {"getConfigStr", l_getConfigStr},
    {"setConfigInt", l_setConfigInt},
    {"setConfigStr", l_setConfigStr},
    {"createCanvas", l_createCanvas},
    {nullptr, nullptr},
};

// --- sys --------------------------------------------------------------------

int PushText(lua_State* L, const std::string& text) {
  PushBytes(L, text);
  return 1;
}

int l_getOSVersion(lua_State* L) { return PushText(L, WmiQuery::GetInstance()->Get("Win32_OperatingSystem", "Caption")); }
// Serves the device and network getters that have no value here, so scripts get an empty string
// instead of calling a missing function.
int l_empty(lua_State* L) { return PushText(L, ""); }

int l_getDevice_resolution(lua_State* L) {
  int width = 0, height = 0;
#if defined(TOVEL_COCOS_WITH_DUI)
  width = DuiLib::GetSystemMetrics(DuiLib::SM_CXSCREEN);
  height = DuiLib::GetSystemMetrics(DuiLib::SM_CYSCREEN);
#endif
  // Two ints of up to 11 characters, the three between them and the final zero need 26 bytes.
  char text[32];
  snprintf(text, sizeof(text), "%d X %d", width, height);
  return PushText(L, text);
}

int l_WMIGet(lua_State* L) {
  // The error text comes back as an ordinary result, so a script can tell it from a value only by
  // comparing the text.
  if (lua_gettop(L) != 2) return PushText(L, "invalid parameter");
  return PushText(L, WmiQuery::GetInstance()->Get(ArgTextOrEmpty(L, 1).c_str(), ArgTextOrEmpty(L, 2).c_str()));
}

int l_Asyn_WMIGet(lua_State* L) {
  if (lua_gettop(L) != 3) return PushText(L, "invalid parameter");
  std::string class_name = ArgTextOrEmpty(L, 1), property = ArgTextOrEmpty(L, 2);
  int handler = ArgHandler(L, 3);
  // The thread captures copies and never the caller's L; the inner lambda gets its own L when the
  // handler is called.
  std::thread([class_name, property, handler] {
    std::string value = WmiQuery::GetInstance()->Get(class_name.c_str(), property.c_str());
    PostLuaHandler(handler, [value](lua_State* L) { return PushText(L, value); });
  }).detach();
  return 0;
}

// Sends one step of a command to the handler as (code, text): 0 with the command once it has
// started, 1 with a piece of its output, 2 with the exit code as text, or 255 alone when it could
// not be started.
void PostCmd(int handler, int code, std::string text) {
  PostLuaHandler(handler, [code, text = std::move(text)](lua_State* L) {
    PushInt32(L, code);
    PushBytes(L, text);
    return 2;
  });
}

// Runs the command with /bin/sh -c: stdin from /dev/null, stdout into a pipe,
// stderr shared with the program, and no other descriptor of the program.
void RunCommand(const std::string& command, int handler) {
  int fds[2];
  pid_t pid = -1;
  int error = 0;
  // O_CLOEXEC keeps both pipe ends out of processes that other threads start meanwhile; the copy
  // made on descriptor 1 below does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The actions run in the order they were added, so the pipe must already be copied to
    // descriptor 1 before everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    // posix_spawn returns the error number instead of setting errno.
    error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    if (error != 0) close(fds[0]);
  }
  if (error != 0) {
    PostCmd(handler, 255, std::string("popen failed (") + strerror(error) + ")");
    return;
  }
  PostCmd(handler, 0, command);
  FILE* out = fdopen(fds[0], "r");
  // fgets stores at most 511 characters, so a line of 600 plus its newline arrives as two
  // messages, of 511 and 90. The newline stays in the text.
  char line[512];
  while (out && fgets(line, sizeof(line), out)) PostCmd(handler, 1, line);
  // fclose also closes the descriptor; only when fdopen failed is it still ours to close.
  if (out)
    fclose(out);
  else
    close(fds[0]);
  int status = 0, code = -1;
  // Collects the child so that it does not stay a zombie, trying again when a signal interrupts
  // the wait. It follows the reading because a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command ended by a signal gets 128 plus its number, as shells report it: SIGKILL, 9, gives
  // 137.
  if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    code = 128 + WTERMSIG(status);
  // 127 is the status with which sh reports a command it could not find.
  if (code == 127) fprintf(stderr, "bad command :%s \n", command.c_str());
  PostCmd(handler, 2, std::to_string(code));
}

// Returns true at once, before the command has started; a failure to start reaches the handler as
// code 255.
int l_psCmd(lua_State* L) {
  std::string command = ArgTextOrEmpty(L, 1);
  int handler = ArgHandler(L, 2);
  std::thread([command, handler] { RunCommand(command, handler); }).detach();
  lua_pushboolean(L, 1);
  return 1;
}

const luaL_Reg kSysFunctions[] = {
    {"getOSVersion", l_getOSVersion},
    {"getDevice_brand", l_empty},
    {"getDevice_model", l_empty},
    {"getDevice_resolution", l_getDevice_resolution},
    {"getNetWork_access", l_empty},
    {"getNetWork_carrier", l_empty},
    {"WMIGet", l_WMIGet},
    {"Asyn_WMIGet", l_Asyn_WMIGet},
    {"psCmd", l_psCmd},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_base(lua_State* L) {
  int top = lua_gettop(L);
  // luaL_register treats the dot as a path, so scripts find this table as field c of the global
  // table base.
  luaL_register(L, "base.c", kBaseFunctions);
  luaL_register(L, "sys", kSysFunctions);
  // Drops the tables it left on the stack; they stay reachable through their global names.
  lua_settop(L, top);
  return 0;
}

bool UseRtcAudio() { return g_use_rtc_audio; }

bool DispatchMessageToLua(const std::string& name, const std::string& payload) {
  // Read once, so the test and the post use the same handler even if a script registers another in
  // between. A true result means the call was posted, not that the handler has run.
  int handler = g_cef_handler;
  if (handler == 0) return false;
  PostLuaHandler(handler, [name, payload](lua_State* L) {
    PushBytes(L, name);
    PushBytes(L, payload);
    return 2;
  });
  return true;
}

void SetCefEventSender(std::function<void(const std::string&, const std::string&)> sender) {
  std::lock_guard<std::mutex> guard(g_cef_sender_lock);
  // An empty function switches sending off, because l_dispatchmessageToCEF tests the sender before
  // calling it.
  g_cef_sender = std::move(sender);
}

std::string AnsiCharset() {
  const char* configured = GetAppConfigStr("App", "AnsiCharset", "");
  if (configured && *configured) return configured;
  // Builds a separate locale from the environment instead of calling setlocale, which would change
  // the locale of every thread. It fails when the environment names a locale that is not
  // installed; the plain ASCII charset is then used.
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (!user) return "ANSI_X3.4-1968";
  // Copied before freelocale, since the returned text belongs to the locale object.
  std::string charset = nl_langinfo_l(CODESET, user);
  freelocale(user);
  return charset;
}

}  // namespace tovel_cocos
