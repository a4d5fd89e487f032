/*
 * Creates the shared Lua engine on first use and forwards script calls to its LuaStack. The
 * execute functions save the result before calling clean() on the stack, then return it.
 */
#include "CCLuaEngine.h"

namespace cocos2d {
namespace {
LuaEngine* g_defaultEngine = nullptr;
}

LuaEngine* LuaEngine::getInstance() {
  if (!g_defaultEngine) {
    g_defaultEngine = new LuaEngine();
    g_defaultEngine->init();
  }
  return g_defaultEngine;
}

LuaEngine* LuaEngine::peekInstance() { return g_defaultEngine; }

LuaEngine::~LuaEngine() {
  if (_stack) _stack->release();
  // Clearing the pointer keeps peekInstance() from returning a deleted engine and lets
  // getInstance() create another.
  if (g_defaultEngine == this) g_defaultEngine = nullptr;
}

bool LuaEngine::init() {
  // Owned here alone, so that deleting the engine closes its state at once.
  _stack = new LuaStack();
  // On failure the half-made stack is deleted and _stack goes back to null, so the destructor does
  // not release it again.
  if (_stack->init()) return true;
  delete _stack;
  _stack = nullptr;
  return false;
}

int LuaEngine::executeString(const char* codes) {
  int ret = _stack->executeString(codes);
  _stack->clean();
  return ret;
}

int LuaEngine::executeScriptFile(const char* filename) {
  int ret = _stack->executeScriptFile(filename);
  _stack->clean();
  return ret;
}

int LuaEngine::executeGlobalFunction(const char* functionName) {
  int ret = _stack->executeGlobalFunction(functionName);
  _stack->clean();
  return ret;
}

void LuaEngine::removeScriptHandler(int handler) { _stack->removeScriptHandler(handler); }

}  // namespace cocos2d
