/*
 * Plays one timeline of an asset as a tree of engine nodes. init builds the sub-objects, and from
 * then on frames change through showFrame: it brings the placements up to date, tells the delegate
 * and runs the frame's actions, which may call back into these methods and move to another frame.
 * Time enters through update, which turns seconds into steps and passes the same dt to sub-objects
 * that do not tick by themselves. visit and the bounding box both read the placements, so their
 * matrix chains must stay alike. The timeline data belongs to the asset, which the object
 * therefore retains.
 */
#include "GAFObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "GAFAsset.h"
#include "GAFAssetTextureManager.h"
#include "GAFMovieClip.h"
#include "base/CCConsole.h"
#include "base/CCEvent.h"
#include "base/CCEventDispatcher.h"
#include "platform/CCFileUtils.h"
#include "renderer/CCRenderer.h"

namespace gaf {
namespace {

// Names of the temporary sound files; never repeats within a process.
std::atomic<int> g_soundCounter{0};

// Go-to actions that land on frames with go-to actions stop after this many.
constexpr int kMaxActionDepth = 8;

// An event action with this first parameter goes to the asset as a sound request; one with another
// name goes to the engine's event dispatcher.
const char kPlaySoundEvent[] = "gafPlaySound";

// Writes a new file at path; a link or other file found there is replaced,
// never written through.
bool WriteNewFile(const std::string& path, const void* data, size_t size) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (ok && size > 0) {
    // write may take fewer bytes than asked for, so p and size advance by what was really written
    // until nothing is left.
    ssize_t w = ::write(fd, p, size);
    if (w <= 0) {
      ok = false;
    } else {
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
  // close stands first in the test so that the descriptor is given back after a failed write too.
  // Its own failure counts, since a write error may show up only then.
  return ::close(fd) == 0 && ok;
}

// The engine's matrix is column-major and starts as the identity, so x' = a*x + c*y + tx and y' =
// b*x + d*y + ty. With (1, 0, 0, 1, 10, 20) the point (2, 3) lands on (12, 23).
cocos2d::Mat4 AffineToMat4(const std::array<float, 6>& a) {
  cocos2d::Mat4 m;
  m.m[0] = a[0];
  m.m[1] = a[1];
  m.m[4] = a[2];
  m.m[5] = a[3];
  m.m[12] = a[4];
  m.m[13] = a[5];
  return m;
}

// A frame number of a go-to action: decimal digits, counted from 1.
bool ParseFrameNumber(const std::string& text, uint32_t* out) {
  // Nine digits give 999999999 at most, which fits in 32 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  // Callers subtract 1 to get an index; a 0 would wrap round to the largest uint32_t.
  if (n == 0) return false;
  *out = n;
  return true;
}

}  // namespace

// The object comes back autoreleased: a caller that wants to keep it must retain it or add it to a
// parent.
GAFObject* GAFObject::create(GAFAsset* asset, const GAFTimeline* timeline) {
  auto* object = new GAFObject();
  if (object->init(asset, timeline)) {
    object->autorelease();
    return object;
  }
  delete object;
  return nullptr;
}

GAFObject::GAFObject() { setAnchorPoint(cocos2d::Vec2(0, 0)); }

// stop comes first because it walks down m_displayList, whose objects must still be held. The
// asset is let go last, as m_timeline points into it.
GAFObject::~GAFObject() {
  stop();
  for (Placement& p : m_placements) CC_SAFE_RELEASE(p.object);
  CC_SAFE_RELEASE(m_asset);
}

bool GAFObject::init(GAFAsset* asset, const GAFTimeline* timeline) {
  // Looking up the id and comparing pointers refuses another asset's timeline even when its id is
  // the same.
  if (!asset || !timeline || asset->getTimelineById(timeline->id) != timeline) {
    cocos2d::log("GAFObject: the timeline is not one of the asset's");
    return false;
  }
  // A second init would add all sub-objects again and lose the reference to the asset retained
  // first.
  if (m_asset) {
    cocos2d::log("GAFObject: already made");
    return false;
  }
  asset->retain();
  m_asset = asset;
  m_timeline = timeline;
  // Rounds to the nearest whole rate: 29.97 becomes 30.
  m_fps = static_cast<uint32_t>(asset->getSceneFps() + 0.5f);
  m_startFrame = 0;
  // GAFReader accepts no timeline with fewer than one frame, so this does not wrap below 0.
  m_endFrame = timeline->framesCount - 1;
  setContentSize(cocos2d::Size(timeline->width, timeline->height));
  setAnchorPoint(cocos2d::Vec2(0, 0));
  buildSubObjects();
  // The first frame's actions run here, inside init, so a delegate set on an object from create is
  // too late to hear of that frame.
  showFrame(0);
  return true;
}

// A nested timeline comes back here through create and init; the recursion ends because GAFReader
// rejects timelines nested in themselves. An object that cannot be made is logged and left out,
// and frame states with its id then match no placement.
void GAFObject::buildSubObjects() {
  const GAFFile* file = m_asset->getFile();
  for (const GAFTimelineObject& o : m_timeline->objects) {
    GAFObject* sub = nullptr;
    if (o.type == GAFObjectType::kTimeline) {
      sub = GAFObject::create(m_asset, m_asset->getTimelineById(o.ref));
    } else {
      const GAFTextureAtlas* atlas = nullptr;
      const GAFAtlasRegion* region = file->regionById(o.ref, &atlas);
      cocos2d::Texture2D* texture = region ? m_asset->getTextureManager()->getTextureById(atlas->id) : nullptr;
      if (texture) sub = GAFMovieClip::create(texture, *region, atlas->scale);
    }
    if (!sub) {
      cocos2d::log("GAFObject: object %u of timeline %u could not be made", o.id, m_timeline->id);
      continue;
    }
    // Held in addition to the parent's own reference, so the pointers in m_displayList and
    // m_placements stay valid even if a script removes the child.
    sub->retain();
    sub->setVisible(false);
    sub->m_isInFrame = false;
    addChild(sub);
    // The stored position stays right because placements are only appended, and only here.
    m_placementIndex[sub] = m_placements.size();
    Placement p;
    p.object = sub;
    p.id = o.id;
    p.name = o.name;
    m_placements.push_back(std::move(p));
    m_displayList.push_back(sub);
  }
}

uint32_t GAFObject::getTotalFrameCount() const { return m_timeline ? m_timeline->framesCount : 0; }

// Asking for the frame already on show changes nothing and runs no actions. Both frame members are
// set before the actions run, because an action may enter this method again for another frame; on
// return the object may then be on a different frame than index.
void GAFObject::showFrame(uint32_t index) {
  if (!m_timeline || index >= m_timeline->framesCount) return;
  m_currentFrame = index;
  if (index == m_lastShownFrame) return;
  m_lastShownFrame = index;
  applyFrameStates(index + 1);
  retain();  // a delegate or an action may let go of this object
  if (m_framePlayed) m_framePlayed(this, index);
  runActions(index + 1);
  release();
}

// Brings the placements to the given file frame by applying the listed changes since
// m_appliedUpTo. With frames listed at 1, 5 and 10, going from 3 to 7 applies only 5. Going back
// from 7 to 2 cannot undo changes, so all placements are cleared and the list is replayed from
// frame 1.
void GAFObject::applyFrameStates(uint32_t fileIndex) {
  if (fileIndex < m_appliedUpTo) {
    for (Placement& p : m_placements) p.placed = false;
    m_appliedUpTo = 0;
  }
  const auto& frames = m_timeline->frames;
  auto it = std::upper_bound(frames.begin(), frames.end(), m_appliedUpTo,
                             [](uint32_t v, const GAFAnimationFrame& f) { return v < f.index; });
  for (; it != frames.end() && it->index <= fileIndex; ++it) {
    for (const GAFSubobjectState& s : it->states) {
      for (Placement& p : m_placements) {
        if (p.id != s.object) continue;
        p.matrix = AffineToMat4(s.matrix);
        p.alpha = s.alpha;
        p.placed = true;
        p.object->setLocalZOrder(s.z);
      }
    }
  }
  m_appliedUpTo = fileIndex;
  // Runs for unchanged placements too, so a setVisible made from outside on a sub-object lasts
  // only until the next new frame.
  for (Placement& p : m_placements) {
    bool shown = p.placed && p.alpha > 0;
    p.object->m_isInFrame = shown;
    p.object->setVisible(shown);
    p.object->setExternalAlpha(m_externalAlpha * p.alpha);
  }
}

void GAFObject::setExternalAlpha(float alpha) {
  m_externalAlpha = alpha;
  // The clamp keeps the cast within a byte and the added half rounds: 0.5 gives 128.
  // m_externalAlpha itself stays unclamped, and each level multiplies it by its placement's alpha
  // on the way down.
  setOpacity(static_cast<uint8_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f));
  for (Placement& p : m_placements) p.object->setExternalAlpha(alpha * p.alpha);
}

void GAFObject::runActions(uint32_t fileIndex) {
  const auto& frames = m_timeline->frames;
  auto it = std::lower_bound(frames.begin(), frames.end(), fileIndex,
                             [](const GAFAnimationFrame& f, uint32_t v) { return f.index < v; });
  if (it == frames.end() || it->index != fileIndex || it->actions.empty()) return;
  // The depth counts runActions calls that are still open, one inside the other through go-to
  // actions. Eight may be open; a ninth is refused, which ends two frames that send each other
  // back and forth.
  if (m_actionDepth >= kMaxActionDepth) {
    cocos2d::log("GAFObject: go-to actions of timeline %u go round in a loop; frame %u runs no actions",
                 m_timeline->id, fileIndex);
    return;
  }
  ++m_actionDepth;
  // The actions belong to the asset, which this object holds.
  for (const GAFTimelineAction& action : it->actions) runAction(action);
  --m_actionDepth;
}

void GAFObject::runAction(const GAFTimelineAction& action) {
  switch (action.kind) {
    case 0:
      pauseAnimation();
      break;
    case 1:
      resumeAnimation();
      break;
    case 2:
      gotoLabel(action.params[0], false);
      break;
    case 3:
      gotoLabel(action.params[0], true);
      break;
    case 4:
      if (action.params[0] == kPlaySoundEvent) {
        m_asset->soundEvent(action, this);
      } else {
        // The event lives on the stack and refers to the asset's action, so a listener must not
        // keep the event pointer after the dispatch.
        GAFTimelineEvent event(action);
        getEventDispatcher()->dispatchEvent(&event);
      }
      break;
    default:
      break;
  }
}

// Sequence names win over numbers, so a sequence called "12" hides frame 12. Otherwise "12" leads
// to index 11, and a number past the end fails in setFrame.
bool GAFObject::gotoLabel(const std::string& label, bool play) {
  for (const GAFAnimationSequence& s : m_timeline->sequences)
    if (s.name == label) return play ? gotoAndPlay(s.startFrame - 1) : gotoAndStop(s.startFrame - 1);
  uint32_t number = 0;
  if (ParseFrameNumber(label, &number)) return play ? gotoAndPlay(number - 1) : gotoAndStop(number - 1);
  cocos2d::log("GAFObject: no frame \"%s\" in timeline %u", label.c_str(), m_timeline->id);
  return false;
}

bool GAFObject::setFrame(uint32_t index) {
  if (!m_timeline || index >= m_timeline->framesCount) return false;
  m_finished = false;
  showFrame(index);
  return true;
}

bool GAFObject::gotoAndStop(uint32_t frameNumber) {
  if (!setFrame(frameNumber)) return false;
  // Stopping after setFrame makes the stop hold even if one of the frame's actions resumed
  // playing. Sub-objects keep their own state.
  setAnimationRunning(false, false);
  return true;
}

bool GAFObject::gotoAndPlay(uint32_t frameNumber) {
  if (!setFrame(frameNumber)) return false;
  setAnimationRunning(true, false);
  return true;
}

bool GAFObject::gotoAndStop(const std::string& frameLabel) { return m_timeline && gotoLabel(frameLabel, false); }

bool GAFObject::gotoAndPlay(const std::string& frameLabel) { return m_timeline && gotoLabel(frameLabel, true); }

// Narrows playing to the sequence's frames: one from 5 to 9 in the file gives the range 4 to 8.
// The range is set before setFrame, whose actions may already read or change it. With resume false
// the running state is not touched here.
bool GAFObject::playSequence(const std::string& name, bool looped, bool resume) {
  if (!m_timeline) return false;
  for (const GAFAnimationSequence& s : m_timeline->sequences) {
    if (s.name != name) continue;
    m_startFrame = s.startFrame - 1;
    m_endFrame = s.endFrame - 1;
    m_isLooped = looped;
    setFrame(m_isReversed ? m_endFrame : m_startFrame);
    if (resume) setAnimationRunning(true, false);
    return true;
  }
  cocos2d::log("GAFObject: no sequence \"%s\"", name.c_str());
  return false;
}

void GAFObject::clearSequence() {
  m_startFrame = 0;
  m_endFrame = m_timeline ? m_timeline->framesCount - 1 : 0;
}

bool GAFObject::hasSequences() const { return m_timeline && !m_timeline->sequences.empty(); }

void GAFObject::setAnimationRunning(bool value, bool recursively) {
  // Time left over from before a stop is not played on resuming.
  if (value && !m_isRunning) m_timeDelta = 0;
  m_isRunning = value;
  if (value) m_finished = false;
  if (recursively)
    for (GAFObject* sub : m_displayList) sub->setAnimationRunning(value, true);
}

void GAFObject::setLooped(bool looped, bool recursively) {
  m_isLooped = looped;
  if (recursively)
    for (GAFObject* sub : m_displayList) sub->setLooped(looped, true);
}

void GAFObject::setReversed(bool reversed, bool recursively) {
  m_isReversed = reversed;
  if (recursively)
    for (GAFObject* sub : m_displayList) sub->setReversed(reversed, true);
}

// A looped object is never done; for the others step sets m_finished at the end of the range, and
// a new frame or a restart clears it.
bool GAFObject::isDone() const { return !m_isLooped && m_finished; }

void GAFObject::setFps(uint32_t fps) {
  if (fps == 0) {
    cocos2d::log("GAFObject: a frame rate of 0 is refused");
    return;
  }
  // With limits on and a scene rate of 30, a request for 60 gives 30. Switching the limits off
  // later does not bring the 60 back.
  uint32_t limit = m_asset ? static_cast<uint32_t>(m_asset->getSceneFps() + 0.5f) : fps;
  m_fps = m_fpsLimitations && limit > 0 ? std::min(fps, limit) : fps;
}

void GAFObject::setFpsLimitations(bool fpsLimitations) {
  m_fpsLimitations = fpsLimitations;
  if (fpsLimitations) setFps(m_fps);
}

void GAFObject::enableTick(bool enable) {
  // m_tickEnabled also tells the parent's update to leave this object alone, so it must match what
  // is scheduled with the engine.
  if (enable == m_tickEnabled) return;
  m_tickEnabled = enable;
  if (enable)
    scheduleUpdate();
  else
    unscheduleUpdate();
}

void GAFObject::start() {
  enableTick(true);
  if (m_isRunning) return;
  // After a finished run the current frame is the last one played, so playing starts over from the
  // other end; after a plain stop it goes on from where it was.
  if (m_finished) setFrame(m_isReversed ? m_endFrame : m_startFrame);
  setAnimationRunning(true, true);
}

void GAFObject::stop() {
  enableTick(false);
  setAnimationRunning(false, true);
  stopSound(true);
}

void GAFObject::pauseAnimation() {
  if (!m_isRunning) return;
  setAnimationRunning(false, true);
  pauseSound(false);
}

void GAFObject::resumeAnimation() {
  if (m_isRunning) return;
  setAnimationRunning(true, true);
  resumSound(false);
}

void GAFObject::step() {
  bool wrapped = false;
  uint32_t next;
  // A go-to may have left the range, hence <= and >=. With a range of 10 to 20, frame 25 counts as
  // the end and a loop returns to 10, while frame 3 plays on up into the range. In reverse, the
  // test also keeps m_currentFrame - 1 from going below 0.
  bool atEnd = m_isReversed ? m_currentFrame <= m_startFrame : m_currentFrame >= m_endFrame;
  if (atEnd) {
    if (!m_isLooped) {
      setAnimationRunning(false, false);
      m_finished = true;
      if (m_finishedPlay) m_finishedPlay(this);
      return;
    }
    next = m_isReversed ? m_endFrame : m_startFrame;
    wrapped = true;
  } else {
    next = m_isReversed ? m_currentFrame - 1 : m_currentFrame + 1;
  }
  showFrame(next);
  // Called once the first frame of the new round is on show. In a looped one-frame range it is
  // still called each time, though showFrame then has nothing to do.
  if (wrapped && m_startedNextLoop) m_startedNextLoop(this);
}

void GAFObject::update(float dt) {
  if (!m_timeline) return;
  retain();  // actions and delegates may let go of this object
  if (m_isRunning && m_fps > 0 && dt > 0) {
    const float frameTime = 1.0f / static_cast<float>(m_fps);
    m_timeDelta += dt;
    uint32_t steps = 0;
    // At 25 frames a second, a dt of 0.1 makes two steps of 0.04 and leaves about 0.02 for the
    // next call. m_isRunning is tested each time because a step may pause or finish the animation.
    while (m_isRunning && m_timeDelta >= frameTime) {
      m_timeDelta -= frameTime;
      step();
      // A long pause (a dragged window, a debugger) does not replay every frame.
      if (++steps > m_timeline->framesCount) {
        m_timeDelta = 0;
        break;
      }
    }
  }
  // Reached even when this object is paused, so a nested animation can run on while its parent
  // stands still. Objects with a tick of their own are passed over, or they would advance twice.
  for (GAFObject* sub : m_displayList)
    if (!sub->m_tickEnabled) sub->update(dt);
  release();
}

GAFObject* GAFObject::subObjectByName(const std::string& name) const {
  for (const Placement& p : m_placements)
    if (!name.empty() && p.name == name) return p.object;
  return nullptr;
}

// Follows the path one name at a time: "arm.hand" looks up "arm" here, then "hand" inside it. A
// missing or empty part, as in "arm..hand", gives null.
GAFObject* GAFObject::getObjectByName(const std::string& name) {
  GAFObject* object = this;
  size_t start = 0;
  while (object) {
    size_t dot = name.find('.', start);
    object = object->subObjectByName(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return object;
}

cocos2d::Rect GAFObject::localBox() { return getBoundingBoxForCurrentFrame(); }

cocos2d::Rect GAFObject::getBoundingBoxForCurrentFrame() {
  bool any = false;
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const Placement& p : m_placements) {
    if (!p.placed || p.alpha <= 0) continue;
    cocos2d::Rect box = p.object->localBox();
    if (box.size.width <= 0 && box.size.height <= 0) continue;
    // The same chain as in visit, followed by the node's own transform, which the engine applies
    // there when the child is visited.
    cocos2d::Mat4 m = p.matrix * p.object->pivotTransform() * p.object->getNodeToParentTransform();
    const float xs[2] = {box.origin.x, box.origin.x + box.size.width};
    const float ys[2] = {box.origin.y, box.origin.y + box.size.height};
    // All four corners are needed, since a turned box may have its extremes at any of them. The
    // first corner sets all limits, so the starting zeros never count.
    for (float x : xs)
      for (float y : ys) {
        float tx, ty;
        m.transformPoint(x, y, &tx, &ty);
        if (!any || tx < minX) minX = tx;
        if (!any || tx > maxX) maxX = tx;
        if (!any || ty < minY) minY = ty;
        if (!any || ty > maxY) maxY = ty;
        any = true;
      }
  }
  return any ? cocos2d::Rect(minX, minY, maxX - minX, maxY - minY) : cocos2d::Rect::ZERO;
}

void GAFObject::visit(cocos2d::Renderer* renderer, const cocos2d::Mat4& parentTransform, uint32_t parentFlags) {
  if (!_visible) return;
  uint32_t flags = processParentFlags(parentTransform, parentFlags);
  const cocos2d::Mat4 transform = _modelViewTransform;
  draw(renderer, transform, flags);
  if (renderer) renderer->addDrawnNode();
  // Sub-objects take their frame matrix; other children (added by scripts) sit in this object's space.
  for (Node* child : _children) {
    auto it = m_placementIndex.find(child);
    if (it == m_placementIndex.end()) {
      child->visit(renderer, transform, flags);
      continue;
    }
    const Placement& p = m_placements[it->second];
    child->visit(renderer, transform * p.matrix * p.object->pivotTransform(), flags);
  }
}

void GAFObject::playSound(const void* data, size_t size, bool loop) {
  // An id of -1 means that no sound is held. The old sound is stopped first, as m_sound has room
  // for only one.
  if (m_sound.id != -1) {
    stopSound(false);
    m_sound.id = -1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%d_gaf.mp3", ++g_soundCounter);
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string folder = fu->getWritablePath() + "temp/";
  fu->createDirectory(folder);
  m_soundFilePath = folder + name;
  if (!WriteNewFile(m_soundFilePath, data, size))
    cocos2d::log("GAFObject: cannot write the sound file %s", m_soundFilePath.c_str());
  m_sound = GAFSoundEngine::current()->play(m_soundFilePath, loop);
}

void GAFObject::stopSound(bool recursive) {
  if (m_sound.id != -1) {
    GAFSoundEngine::current()->stop(m_sound);
    m_sound.id = -1;
  }
  if (recursive)
    for (GAFObject* sub : m_displayList) sub->stopSound(true);
}

void GAFObject::pauseSound(bool recursive) {
  if (m_sound.id != -1) GAFSoundEngine::current()->pause(m_sound);
  if (recursive)
    for (GAFObject* sub : m_displayList) sub->pauseSound(true);
}

void GAFObject::resumSound(bool recursive) {
  if (m_sound.id != -1) GAFSoundEngine::current()->resume(m_sound);
  if (recursive)
    for (GAFObject* sub : m_displayList) sub->resumSound(true);
}

}  // namespace gaf
