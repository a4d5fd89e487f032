// The script engine the application installs; the engine itself only needs
// to know that one exists.
#pragma once

namespace cocos2d {

enum ccScriptType { kScriptTypeNone = 0, kScriptTypeLua, kScriptTypeJavascript };

class ScriptEngineProtocol {
 public:
  virtual ~ScriptEngineProtocol() = default;
  virtual ccScriptType getScriptType() { return kScriptTypeNone; }
  virtual int executeString(const char* codes) = 0;
  virtual int executeScriptFile(const char* filename) = 0;
  virtual int executeGlobalFunction(const char* functionName) = 0;
  virtual void removeScriptHandler(int handler) = 0;
};

class ScriptEngineManager {
 public:
  static ScriptEngineManager* getInstance();
  static void destroyInstance();
  ScriptEngineProtocol* getScriptEngine() const { return _scriptEngine; }
  // Takes ownership; a previous different engine is deleted.
  void setScriptEngine(ScriptEngineProtocol* engine);
  // Deletes the current engine.
  void removeScriptEngine();

 private:
  ScriptEngineManager() = default;
  ~ScriptEngineManager();
  ScriptEngineProtocol* _scriptEngine = nullptr;
};

}  // namespace cocos2d
