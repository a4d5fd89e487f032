/*
 * Plays SWF movies as scene nodes. create runs initWithFile under the signal guard; that makes a
 * player and loads the movie, at once or on a detached thread, and both ways end in complete,
 * which stores the movie and sizes the node. Until then _root is null, and the playback, drawing
 * and touch methods check it before using the movie. update advances the movie only while _playing
 * is set, which the script's play and stop calls switch.
 */
#include "tovel_cocos/swf_node.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <thread>

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "base/CCEventDispatcher.h"
#include "base/CCEventListener.h"
#include "base/CCScheduler.h"
#include "base/CCTouch.h"
#include "gameswf/tu_file.h"
#include "platform/CCFileUtils.h"
#include "platform/CCGLView.h"
#include "renderer/CCRenderer.h"
#include "renderer/ccGLStateCache.h"
#include "tovel_cocos/lua_args.h"
#include "tovel_cocos/openal_sound_handler.h"
#include "tovel_cocos/render_handler_ogles.h"
#include "tovel_cocos/swf_load_guard.h"

#include <GL/glew.h>

namespace tovel_cocos {

gameswf::tu_file* openSwfFile(const char* name) { return new gameswf::tu_file(name, "rb"); }

// ---- process-wide hooks ------------------------------------------------------

CCGameSWF* CCGameSWF::getInstance() {
  static CCGameSWF* instance = [] {
    auto* holder = new CCGameSWF();
    holder->init();
    return holder;
  }();
  return instance;
}

bool CCGameSWF::init() {
  gameswf::register_file_opener_callback(openSwfFile);
  // The handlers live until exit, like the holder.
  static gameswf::sound_handler* sound = gameswf::create_sound_handler_openal();
  gameswf::set_sound_handler(sound);
  gameswf::set_render_handler(gameswf::create_render_handler_ogles());
  // Text draws nothing in this player, so there is no glyph provider to install.
  return true;
}

// ---- node --------------------------------------------------------------------

CCSWFNode* CCSWFNode::create(const char* path, bool asynchronous, int handler) {
  auto* node = new (std::nothrow) CCSWFNode();
  if (!node) return nullptr;
  bool ok = RunUnderSwfLoadGuard([&] { return node->initWithFile(path, asynchronous, handler); });
  if (!ok) {
    // An asynchronous load already started keeps its own reference.
    node->release();
    return nullptr;
  }
  node->autorelease();
  return node;
}

CCSWFNode::~CCSWFNode() {
  _swallowAll = false;
  _root.reset();
  _player.reset();
}

bool CCSWFNode::initWithFile(const char* path, bool asynchronous, int handler) {
  if (!path) return false;
  std::string full = cocos2d::FileUtils::getInstance()->fullPathForFilename(path);
  if (full.empty()) return false;
  CCGameSWF::getInstance();
  _player = std::make_shared<gameswf::player>();
  gameswf::player::set_separate_thread(false);
  _player->set_force_realtime_framerate(true);
  if (asynchronous) {
    // The load holds a reference to the node (and so to its player) until its
    // completion has run on the main thread, or until the queue holding the
    // completion is dropped (an engine restart): either way the reference is
    // given back there.
    retain();
    // A shared_ptr used only for its deleter: std::function needs copyable captures, and however
    // many copies are made, the single retain above is released once, when the last one dies.
    std::shared_ptr<CCSWFNode> hold(this, [](CCSWFNode* n) { n->release(); });
    std::thread([this, full, handler, hold = std::move(hold)]() mutable {
      gameswf::gc_ptr<gameswf::root> root = _player->load_file(full.c_str());
      if (!root) cocos2d::log("ERROR: Cannot open input file %s", full.c_str());
      cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread(
          [this, root = std::move(root), full, handler, hold = std::move(hold)]() mutable {
            if (root) complete(std::move(root), full, handler);
            // Drops the movie while hold still keeps the node and its player alive.
            root.reset();
          });
    }).detach();
  } else {
    // The movie is there when create returns, so the script's handler is not passed on. A file
    // that fails to open is only logged and leaves a node without a movie.
    loadMovie(full, 0);
  }
  auto* listener = cocos2d::EventListenerTouchOneByOne::create();
  listener->setSwallowTouches(true);
  listener->onTouchBegan = [this](cocos2d::Touch* t, cocos2d::Event* e) { return onTouchBegan(t, e); };
  listener->onTouchMoved = [this](cocos2d::Touch* t, cocos2d::Event* e) { onTouchMoved(t, e); };
  listener->onTouchEnded = [this](cocos2d::Touch* t, cocos2d::Event* e) { onTouchEnded(t, e); };
  listener->onTouchCancelled = [this](cocos2d::Touch* t, cocos2d::Event* e) { onTouchCancelled(t, e); };
  getEventDispatcher()->addEventListenerWithSceneGraphPriority(listener, this);
  return true;
}

void CCSWFNode::loadMovie(std::string path, int handler) {
  gameswf::gc_ptr<gameswf::root> root = _player->load_file(path.c_str());
  if (!root) {
    cocos2d::log("ERROR: Cannot open input file %s", path.c_str());
    return;
  }
  complete(std::move(root), path, handler);
}

// Needs a non-null root, as it reads the size from it unchecked. The movie reports pixels and the
// node works in twips, 20 to a pixel: a 550 x 400 movie gets a content size of 11000 x 8000, which
// setScale(1) shows as 550 x 400.
void CCSWFNode::complete(gameswf::gc_ptr<gameswf::root> root, const std::string& path, int handler) {
  _root = std::move(root);
  _path = path;
  _width = static_cast<float>(_root->get_movie_width());
  _height = static_cast<float>(_root->get_movie_height());
  setContentSize(cocos2d::Size(_width * 20, _height * 20));
  setScale(1);
  setAnchorPoint(cocos2d::Vec2(0.5f, 0.5f));
  _root->set_repeat(false);
  // Comes last, so that the movie, path and size are set before the script hears of them; 0 means
  // no handler.
  if (handler) PostLuaHandler(handler, nullptr);
}

// Takes the scale in movie pixels: 1 becomes 0.05 and -0.05, turning twips into pixels and
// flipping y, because the movie's y axis points down and the engine's up.
void CCSWFNode::setScale(float s) {
  setScaleX(s * 0.05f);
  setScaleY(s * -0.05f);
}

void CCSWFNode::onEnter() {
  Node::onEnter();
  scheduleUpdate();
}

void CCSWFNode::onExit() {
  Node::onExit();
  unscheduleUpdate();
}

void CCSWFNode::update(float dt) {
  if (!_playing || !_root) return;
  if (!_root->advance(dt)) {
    _playing = false;
    _root->set_play_state(false);
  }
}

void CCSWFNode::draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) {
  // The renderer runs the command later in the frame, so the transform is captured by value, and
  // the command is a member because the render queue keeps only a pointer to it.
  _customCommand.func = [this, transform, flags] { onDraw(transform, flags); };
  renderer->addCommand(&_customCommand);
}

void CCSWFNode::onDraw(const cocos2d::Mat4& transform, uint32_t) {
  // The render handler draws with premultiplied alpha.
  cocos2d::GL::blendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  cocos2d::Director* director = cocos2d::Director::getInstance();
  cocos2d::Mat4 mvp = director->getMatrix(cocos2d::MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION) * transform;
  if (!_root) return;
  // Screen pixels per movie pixel (20 twips), so that curves are flattened for the size they show at.
  float points_per_twip =
      std::max(std::hypot(transform.m[0], transform.m[1]), std::hypot(transform.m[4], transform.m[5]));
  float pixels_per_point = 1;
  if (cocos2d::GLView* view = director->getOpenGLView()) {
    cocos2d::Size frame = view->getFrameSize(), design = view->getDesignResolutionSize();
    if (design.width > 0 && design.height > 0)
      pixels_per_point = std::max(frame.width / design.width, frame.height / design.height);
  }
  // Example: a node at scale 1 under unscaled parents has 0.05 points per twip; a 1920 x 1080
  // window over a 960 x 640 design gives max(2, 1.6875) = 2, so the view scale is 0.05 * 20 * 2 =
  // 2.
  _root->set_view_scale(points_per_twip * 20 * pixels_per_point);
  _root->display(mvp.m);
}

void CCSWFNode::set_variable(const char* path, const char* value) {
  if (_root && path && value) _root->set_variable(path, value);
}

std::string CCSWFNode::call_method_ex(const char* method, const std::vector<gameswf::as_value>& args) {
  if (!_root || !method) return std::string();
  return _root->call_method(method, args);
}

// _playing is set before the check for a movie, so a call made during an asynchronous load lets
// the movie run once it is there.
void CCSWFNode::runAction() {
  _playing = true;
  if (!_root) return;
  _root->goto_frame(0);
  _root->set_play_state(true);
}

void CCSWFNode::playRun() {
  _playing = true;
  if (_root) _root->set_play_state(true);
}

void CCSWFNode::stopAction() {
  _playing = false;
  if (_root) _root->set_play_state(false);
}

void CCSWFNode::setRepeat(bool on) {
  if (_root) _root->set_repeat(on);
}

bool CCSWFNode::getRepeat() const { return _root && _root->get_repeat(); }

void CCSWFNode::gotoFrame(int frame) {
  if (_root) _root->goto_frame(frame);
}

void CCSWFNode::gotoLabeledFrame(const char* label) {
  if (_root && label) _root->goto_labeled_frame(label);
}

std::string CCSWFNode::getVariable(const char* path) const {
  return _root && path ? _root->get_variable(path) : std::string();
}

// answered tells a missing movie or null method name (false) from a call whose result is an empty
// string (true). A null arg is passed as "".
std::string CCSWFNode::callMethod(const char* method, const char* arg, bool* answered) {
  *answered = false;
  if (!_root || !method) return std::string();
  *answered = true;
  return _root->call_method(method, {gameswf::as_value(arg ? arg : "")});
}

// Returning true claims the touch and, with swallowing on, keeps it from listeners behind. Node
// space undoes setScale: at scale 1, a touch 30 points right of and 10 below the movie's top left
// becomes (600, 200) twips. _swallowAll also claims touches inside the box that the movie turns
// down.
bool CCSWFNode::onTouchBegan(cocos2d::Touch* touch, cocos2d::Event*) {
  if (!_root || !_interactable) return false;
  cocos2d::Vec2 p = convertTouchToNodeSpace(touch);
  cocos2d::Rect box(0, 0, getContentSize().width, getContentSize().height);
  if (!box.containsPoint(p)) return false;
  if (_root->notify_mouse_touchBegan(static_cast<int>(p.x), static_cast<int>(p.y))) return true;
  return _swallowAll;
}

// Comes only for touches onTouchBegan claimed, and has no box test, so a drag that leaves the
// movie is still reported to it.
void CCSWFNode::onTouchMoved(cocos2d::Touch* touch, cocos2d::Event*) {
  if (!_root || !_interactable) return;
  cocos2d::Vec2 p = convertTouchToNodeSpace(touch);
  _root->notify_mouse_touchMoved(static_cast<int>(p.x), static_cast<int>(p.y));
}

void CCSWFNode::onTouchEnded(cocos2d::Touch* touch, cocos2d::Event*) {
  if (!_root || !_interactable) return;
  cocos2d::Vec2 p = convertTouchToNodeSpace(touch);
  _root->notify_mouse_touchEnd(static_cast<int>(p.x), static_cast<int>(p.y));
}

void CCSWFNode::onTouchCancelled(cocos2d::Touch* touch, cocos2d::Event*) {
  if (!_root || !_interactable) return;
  cocos2d::Vec2 p = convertTouchToNodeSpace(touch);
  _root->notify_mouse_touchCancelled(static_cast<int>(p.x), static_cast<int>(p.y));
}

// Loads the movie again from the path complete stored; the old one stays if that fails.
void CCSWFNode::listenRendererRecreated() {
  cocos2d::log("CCSWFNode::listenRendererRecreated");
  if (!_root) return;
  if (auto root = _player->load_file(_path.c_str())) _root = std::move(root);
}

}  // namespace tovel_cocos
