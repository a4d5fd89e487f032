/*
 * Creates the engine object on first use; end deletes it, which invalidates pointers handed out
 * before.
 */
#include "SimpleAudioEngine.h"

namespace CocosDenshion {
namespace {
SimpleAudioEngine* g_engine = nullptr;
}

SimpleAudioEngine* SimpleAudioEngine::getInstance() {
  if (!g_engine) g_engine = new SimpleAudioEngine();
  return g_engine;
}

void SimpleAudioEngine::end() {
  delete g_engine;
  g_engine = nullptr;
}

}  // namespace CocosDenshion
