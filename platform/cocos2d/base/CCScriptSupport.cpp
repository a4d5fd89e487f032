/*
 * Holds one manager, created on first use, that owns at most one script engine; destroying the
 * manager deletes its engine too.
 */
#include "base/CCScriptSupport.h"

namespace cocos2d {
namespace {
ScriptEngineManager* g_manager = nullptr;
}

ScriptEngineManager* ScriptEngineManager::getInstance() {
  if (!g_manager) g_manager = new ScriptEngineManager();
  return g_manager;
}

void ScriptEngineManager::destroyInstance() {
  delete g_manager;
  g_manager = nullptr;
}

ScriptEngineManager::~ScriptEngineManager() { removeScriptEngine(); }

void ScriptEngineManager::setScriptEngine(ScriptEngineProtocol* engine) {
  if (engine == _scriptEngine) return;
  removeScriptEngine();
  _scriptEngine = engine;
}

void ScriptEngineManager::removeScriptEngine() {
  ScriptEngineProtocol* engine = _scriptEngine;
  // Cleared before the delete, so getScriptEngine() called while the engine is being destroyed
  // returns null.
  _scriptEngine = nullptr;
  delete engine;
}

}  // namespace cocos2d
