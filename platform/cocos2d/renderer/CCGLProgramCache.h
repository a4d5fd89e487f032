// Process-wide programs by name: the engine's built-in programs (made on
// first request) and those that nodes add under their own keys.
#pragma once

#include <map>
#include <string>

#include "base/CCRef.h"

namespace cocos2d {

class GLProgram;

class GLProgramCache : public Ref {
 public:
  static GLProgramCache* getInstance();
  static void destroyInstance();

  // The program under that key, building a built-in one on first request;
  // null for an unknown key or a program that does not build.
  GLProgram* getGLProgram(const std::string& key);
  void addGLProgram(GLProgram* program, const std::string& key);
  void loadDefaultGLPrograms();
  // Every program forgets its GL objects and is built again on next use.
  void reloadDefaultGLPrograms();

 private:
  GLProgramCache() = default;
  ~GLProgramCache() override;
  GLProgram* buildBuiltin(const std::string& key);

  std::map<std::string, GLProgram*> _programs;
};

}  // namespace cocos2d
