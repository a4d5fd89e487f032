// SWF movies on the stage. CCGameSWF installs, once per process, the hooks
// every SWF player shares (file opener, sound handler, render handler).
// CCSWFNode owns one player and one movie: it loads the file on the calling
// thread or on a thread of its own, advances the movie every frame while the
// script lets it play, draws it through the render handler with the node's
// transform and hands the engine's touches to the movie. Its node space is
// the movie's own: twips, origin at the movie's top left, y downwards (scale
// 0.05, -0.05 of the content size in twips). Main thread only, except the
// parsing of an asynchronous load.
#pragma once

#include <string>
#include <vector>

#include "2d/CCNode.h"
#include "gameswf/gameswf.h"
#include "renderer/CCCustomCommand.h"

struct lua_State;

namespace cocos2d {
class Touch;
class Event;
}  // namespace cocos2d

namespace tovel_cocos {

// The file opener every SWF player of the process uses.
gameswf::tu_file* openSwfFile(const char* name);

class CCGameSWF : public cocos2d::Node {
 public:
  static CCGameSWF* getInstance();
  bool init() override;

 protected:
  CCGameSWF() = default;
  ~CCGameSWF() override = default;
};

class CCSWFNode : public cocos2d::Node {
 public:
  // The node (autoreleased) or null: no path, a path the engine cannot
  // resolve, or a fault while the synchronous part ran. `handler` is a Lua
  // function reference called once an asynchronous load has completed.
  static CCSWFNode* create(const char* path, bool asynchronous, int handler);

  bool initWithFile(const char* path, bool asynchronous, int handler);
  void loadMovie(std::string path, int handler);

  void setScale(float s) override;
  void onEnter() override;
  void onExit() override;
  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) override;
  void update(float dt) override;

  virtual void set_variable(const char* path, const char* value);
  virtual bool onTouchBegan(cocos2d::Touch* touch, cocos2d::Event* event);
  virtual void onTouchMoved(cocos2d::Touch* touch, cocos2d::Event* event);
  virtual void onTouchEnded(cocos2d::Touch* touch, cocos2d::Event* event);
  virtual void onTouchCancelled(cocos2d::Touch* touch, cocos2d::Event* event);
  virtual void listenRendererRecreated();

  // The named method of the root movie with these arguments; "" without a movie.
  std::string call_method_ex(const char* method, const std::vector<gameswf::as_value>& args);

  // What the Lua class drives.
  void runAction();   // from the first frame
  void playRun();     // from the current frame
  void stopAction();
  void setRepeat(bool on);
  bool getRepeat() const;
  void gotoFrame(int frame);
  void gotoLabeledFrame(const char* label);
  std::string getVariable(const char* path) const;
  std::string callMethod(const char* method, const char* arg, bool* answered);
  void setInteractable(bool on) { _interactable = on; }
  bool isInteractable() const { return _interactable; }
  void setSwallowAll(bool on) { _swallowAll = on; }
  float getWidth() const { return _width; }
  float getHeight() const { return _height; }
  bool isPlaying() const { return _playing; }
  const gameswf::gc_ptr<gameswf::root>& getRoot() const { return _root; }
  const std::string& getPath() const { return _path; }

 protected:
  CCSWFNode() = default;
  ~CCSWFNode() override;

 private:
  void complete(gameswf::gc_ptr<gameswf::root> root, const std::string& path, int handler);
  void onDraw(const cocos2d::Mat4& transform, uint32_t flags);

  gameswf::gc_ptr<gameswf::player> _player;
  gameswf::gc_ptr<gameswf::root> _root;
  bool _playing = false;
  float _width = 0;
  float _height = 0;
  cocos2d::CustomCommand _customCommand;
  std::string _path;
  bool _swallowAll = false;
  bool _interactable = true;
};

// Registers the Lua class CCSWFNode (base cc.Node) and the module "gameswf" in L.
int register_gameswf_module(lua_State* L);

}  // namespace tovel_cocos
