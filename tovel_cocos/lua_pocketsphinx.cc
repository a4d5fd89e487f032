// Lua module "pocketsphinx": recognize, align, Init, AlignLine, AlignFile.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tolua_fix.h"
#include "tovel_cocos/lua_room_service.h"
#include "tovel_cocos/lua_speech.h"
#include "tovel_cocos/speech_align.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

// Text where text is expected: a string, or a number as its text; nothing otherwise.
std::optional<std::string> ArgText(lua_State* L, int i) {
  // The type test comes first because lua_tolstring returns null for other types, and a
  // std::string cannot be built from null. The length is passed on, so zero bytes inside the text
  // survive.
  if (lua_type(L, i) != LUA_TSTRING && lua_type(L, i) != LUA_TNUMBER) return std::nullopt;
  size_t n = 0;
  const char* s = lua_tolstring(L, i, &n);
  return std::string(s, n);
}

// The Lua function at i in the handler registry, or 0 (logged) when it is not a function.
int ArgHandler(lua_State* L, int i, const char* function) {
  // The reference keeps the function reachable after the Lua call returns; DeliverToLuaHandler
  // gives it back once it has run the function.
  int handler = lua_isfunction(L, i) ? toluafix_ref_function(L, i, 0) : 0;
  if (!handler) LOG(LS_ERROR) << "pocketsphinx." << function << ": argument " << i << " is not a function";
  return handler;
}

void ReleaseHandler(int handler) {
  // With no engine left there is no stack to release the handler on, so nothing is done.
  if (auto* engine = cocos2d::LuaEngine::peekInstance()) engine->getLuaStack()->removeScriptHandler(handler);
}

void PushText(cocos2d::LuaStack* stack, const std::string& text) {
  stack->pushString(text.data(), static_cast<int>(text.size()));
}

// Expects the target table on top of the stack: the pushed value moves it to -2, and lua_setfield
// pops the value again.
void SetInt(lua_State* L, const char* key, int value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}
void SetText(lua_State* L, const char* key, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

// The decoder options of a configuration table: its text entries.
bool ArgOptions(lua_State* L, int i, std::vector<std::pair<std::string, std::string>>* options) {
  if (!lua_istable(L, i)) return false;
  cocos2d::LuaValue value = lua_toValue(L, i);
  if (value.getType() != cocos2d::LuaValueType::DICT) return false;
  // Entries of another type are skipped without an error, so an option that is not a text looks
  // the same as one that was not given.
  for (const auto& [key, entry] : value.dictValue())
    if (entry.getType() == cocos2d::LuaValueType::STRING) options->emplace_back(key, entry.stringValue());
  return true;
}

// Returns the first entry with that key. A missing option and an empty one both come back empty,
// and l_align rejects both alike.
std::string Option(const std::vector<std::pair<std::string, std::string>>& options, const char* name) {
  for (const auto& [key, value] : options)
    if (key == name) return value;
  return "";
}

// The words of a table: array positions in numeric order, then other keys in text order.
bool ArgWords(lua_State* L, int i, std::vector<std::string>* words, std::string* error) {
  if (!lua_istable(L, i)) {
    *error = "argument 2 is not a table of words";
    return false;
  }
  cocos2d::LuaValue value = lua_toValue(L, i);
  if (value.getType() != cocos2d::LuaValueType::DICT) {
    *error = "argument 2 is not a table of words";
    return false;
  }
  // The keys arrive as text, where "10" would sort before "2"; keeping their numeric value lets
  // word 2 come before word 10.
  std::vector<std::pair<long, std::string>> numbered;
  std::vector<std::string> named;
  for (const auto& [key, entry] : value.dictValue()) {
    std::string word;
    if (entry.getType() == cocos2d::LuaValueType::STRING)
      word = entry.stringValue();
    else if (entry.getType() == cocos2d::LuaValueType::INTEGER)
      word = std::to_string(entry.intValue());
    else {
      *error = "word " + key + " is not a text";
      return false;
    }
    char* end = nullptr;
    long n = strtol(key.c_str(), &end, 10);
    // A key counts as a number only when strtol uses all of it: "12" goes to the numbered words,
    // "12a" to the named ones.
    if (!key.empty() && *end == '\0')
      numbered.emplace_back(n, word);
    else
      named.push_back(word);
  }
  std::stable_sort(numbered.begin(), numbered.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [n, w] : numbered) words->push_back(w);
  for (auto& w : named) words->push_back(w);
  return true;
}

// Takes (options, callback). The decoding runs on a detached thread that works on copies and
// leaves Lua alone; the result table is built later, on the cocos thread. A bad argument is only
// logged, and then no callback comes.
int l_recognize(lua_State* L) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!ArgOptions(L, 1, &options)) {
    LOG(LS_ERROR) << "pocketsphinx.recognize: argument 1 is not a table";
    return 0;
  }
  int handler = ArgHandler(L, 2, "recognize");
  if (!handler) return 0;
  // Read here, while L is certainly alive, so that the delivery can tell whether the same Lua
  // state is still in place.
  uint64_t state = LuaStateId(L);
  std::thread([options, handler, state] {
    std::vector<SpeechUtterance> utterances;
    std::string error;
    bool ok = speech_recognize_file(options, &utterances, &error);
    DeliverToLuaHandler(state, handler, [ok, error, utterances](cocos2d::LuaStack* stack) {
      // The callback gets one argument either way: a text on failure, a table on success, so a
      // script tells them apart by type.
      if (!ok) {
        PushText(stack, error);
        return 1;
      }
      lua_State* L = stack->getLuaState();
      // Each utterance becomes {hyp = text, backTrace = list of segments}. Lua lists start at 1,
      // so element 0 is stored at index 1, and each lua_rawseti pops a finished inner table into
      // the one below it.
      lua_createtable(L, static_cast<int>(utterances.size()), 0);
      for (size_t u = 0; u < utterances.size(); ++u) {
        lua_createtable(L, 0, 2);
        SetText(L, "hyp", utterances[u].hyp);
        lua_createtable(L, static_cast<int>(utterances[u].segments.size()), 0);
        for (size_t s = 0; s < utterances[u].segments.size(); ++s) {
          const SpeechSegment& seg = utterances[u].segments[s];
          lua_createtable(L, 0, 7);
          SetText(L, "word", seg.word);
          lua_pushnumber(L, seg.pprob);
          lua_setfield(L, -2, "pprob");
          SetInt(L, "sf", seg.sf);
          SetInt(L, "ef", seg.ef);
          SetInt(L, "ascr", seg.ascr);
          SetInt(L, "lscr", seg.lscr);
          SetInt(L, "lback", seg.lback);
          lua_rawseti(L, -2, static_cast<int>(s + 1));
        }
        lua_setfield(L, -2, "backTrace");
        lua_rawseti(L, -2, static_cast<int>(u + 1));
      }
      return 1;
    });
  }).detach();
  return 0;
}

int l_align(lua_State* L) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!ArgOptions(L, 1, &options)) {
    LOG(LS_ERROR) << "pocketsphinx.align: argument 1 is not a table";
    return 0;
  }
  // The callback is checked before the words, so that a bad word table can be reported through it
  // and not only in the log.
  int handler = ArgHandler(L, 3, "align");
  if (!handler) return 0;
  std::vector<std::string> words;
  std::string error;
  bool words_ok = ArgWords(L, 2, &words, &error);
  uint64_t state = LuaStateId(L);
  std::thread([options, words, words_ok, error, handler, state] {
    std::vector<AlignedWord> aligned;
    std::string why = error;
    bool ok = words_ok;
    const std::string hmm = Option(options, "-hmm"), dict = Option(options, "-dict"), infile = Option(options, "-infile");
    // Skipped when the words were already bad, so the first error is the one the script sees.
    if (ok && (hmm.empty() || dict.empty() || infile.empty())) {
      ok = false;
      why = "-hmm, -dict and -infile must be texts";
    }
    if (ok) ok = speech_align_words(hmm, dict, infile, words, &aligned, &why);
    if (!ok) LOG(LS_ERROR) << "pocketsphinx.align: " << why;
    DeliverToLuaHandler(state, handler, [ok, why, aligned](cocos2d::LuaStack* stack) {
      if (!ok) {
        PushText(stack, why);
        return 1;
      }
      lua_State* L = stack->getLuaState();
      lua_createtable(L, static_cast<int>(aligned.size()), 0);
      for (size_t w = 0; w < aligned.size(); ++w) {
        lua_createtable(L, 0, 5);
        SetText(L, "word", aligned[w].word);
        SetInt(L, "sf", aligned[w].sf);
        SetInt(L, "ef", aligned[w].ef);
        SetInt(L, "score", aligned[w].score);
        // At word level "phone" is a list of tables, while inside each of those tables "phone" is
        // a text.
        lua_createtable(L, static_cast<int>(aligned[w].phones.size()), 0);
        for (size_t p = 0; p < aligned[w].phones.size(); ++p) {
          lua_createtable(L, 0, 4);
          SetInt(L, "sf", aligned[w].phones[p].sf);
          SetInt(L, "ef", aligned[w].phones[p].ef);
          SetInt(L, "score", aligned[w].phones[p].score);
          SetText(L, "phone", aligned[w].phones[p].phone);
          lua_rawseti(L, -2, static_cast<int>(p + 1));
        }
        lua_setfield(L, -2, "phone");
        lua_rawseti(L, -2, static_cast<int>(w + 1));
      }
      return 1;
    });
  }).detach();
  return 0;
}

int l_Init(lua_State* L) {
  // An argument that is no text is passed on as a null pointer. The optionals live until the call
  // returns, which keeps the other pointers valid during it.
  std::optional<std::string> dictionary = ArgText(L, 1), dir = ArgText(L, 2);
  speech_align_init(dictionary ? dictionary->c_str() : nullptr, dir ? dir->c_str() : nullptr);
  return 0;
}

// The checks made before an alignment starts: the audio can be opened, and a ".wav" has the
// decoder's format.
bool AudioUsable(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  struct stat st;
  // On POSIX systems fopen can open a directory for reading, so fstat must also confirm a regular
  // file.
  if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (f) fclose(f);
    LOG(LS_ERROR) << "Failed to open file '" << path << "' for reading";
    return false;
  }
  bool ok = true;
  // A name ending in ".wav" must yield a full 44-byte header that check_wav_format accepts; a file
  // of 20 bytes fails on the short read. Other names pass once the file opens.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0) {
    unsigned char header[44];
    ok = fread(header, 1, sizeof header, f) == sizeof header && check_wav_format(header, 16000);
    if (!ok) LOG(LS_ERROR) << "Failed to process file '" << path << "' due to format mismatch.";
  }
  fclose(f);
  return ok;
}

// AlignLine(audio, sentence, callback) and AlignFile(audio, lm, dict, callback).
int AlignText(lua_State* L, bool line) {
  const char* name = line ? "AlignLine" : "AlignFile";
  const int n_texts = line ? 2 : 3;
  std::vector<std::string> texts;
  for (int i = 1; i <= n_texts; ++i) {
    std::optional<std::string> t = ArgText(L, i);
    if (!t) {
      LOG(LS_ERROR) << "pocketsphinx." << name << ": argument " << i << " is not a text";
      return 0;
    }
    texts.push_back(*t);
  }
  if (!lua_isfunction(L, n_texts + 1)) {
    LOG(LS_ERROR) << "pocketsphinx." << name << ": argument " << n_texts + 1 << " is not a function";
    return 0;
  }
  // Done before the callback is registered, so this early return has no reference to give back.
  if (!AudioUsable(texts[0])) return 0;
  int handler = ArgHandler(L, n_texts + 1, name);
  uint64_t state = LuaStateId(L);
  // The closure owns its copy of the texts, so the c_str pointers stay valid for the whole
  // alignment.
  std::thread([texts, line, handler, state] {
    std::string report = line ? speech_align_line(texts[0].c_str(), texts[1].c_str())
                              : speech_align_file(texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
    DeliverToLuaHandler(state, handler, [report](cocos2d::LuaStack* stack) {
      PushText(stack, report);
      return 1;
    });
  }).detach();
  return 0;
}

int l_AlignLine(lua_State* L) { return AlignText(L, true); }
int l_AlignFile(lua_State* L) { return AlignText(L, false); }

const luaL_Reg kFunctions[] = {
    {"recognize", l_recognize}, {"align", l_align},         {"Init", l_Init},
    {"AlignLine", l_AlignLine}, {"AlignFile", l_AlignFile}, {nullptr, nullptr},
};

}  // namespace

// Gives 0 when no LuaStack belongs to L.
uint64_t LuaStateId(lua_State* L) {
  cocos2d::LuaStack* stack = cocos2d::LuaStack::fromState(L);
  return stack ? stack->getStateId() : 0;
}

// Called from the worker threads. push_arguments runs later on the cocos thread, where it may use
// Lua, and must return how many values it pushed, since that is the argument count of the call.
void DeliverToLuaHandler(uint64_t state_id, int handler, std::function<int(cocos2d::LuaStack*)> push_arguments) {
  cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread([=] {
    cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
    cocos2d::LuaStack* stack = engine ? engine->getLuaStack() : nullptr;
    // The handler number belongs to the old state and could stand for another function in a new
    // one, so here it is neither called nor released.
    if (!stack || stack->getStateId() != state_id) {
      LOG(LS_WARNING) << "speech result dropped: the Lua engine was re-created";
      return;
    }
    int n = push_arguments(stack);
    stack->executeFunctionByHandler(handler, n);
    stack->clean();
    // Released only after the call, so each handler serves exactly one result.
    ReleaseHandler(handler);
  });
}

int luaopen_pocketsphinx(lua_State* L) {
  luaL_register(L, "pocketsphinx", kFunctions);
  // luaL_register leaves the module table on the stack; the pop restores the height.
  lua_pop(L, 1);
  return 0;
}

}  // namespace tovel_cocos
