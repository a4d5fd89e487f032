// An animation object: an engine node that plays one timeline of an asset.
// Each object the timeline places is a sub-object: a nested timeline (another
// GAFObject) or an atlas region (a GAFMovieClip). A frame of the timeline
// file lists changes: the sub-objects it places take that frame's matrix,
// alpha and stacking order, the others keep what they had; a sub-object not
// yet placed is hidden, and an alpha of 0 hides one.
//
// Timeline space: y up, in points. A region's pivot is measured from its
// top-left corner, x right and y down, as in its atlas image; the matrix
// (a, b, c, d, tx, ty) maps the pivot to (tx, ty).
//
// Frame numbers of this interface count from 0; the frame indexes of the file
// and the numbers in go-to actions count from 1. When the object shows a
// frame other than the last one it showed, that frame's actions run in order.
//
// Each object can hold one playing sound, started by a sound event of its
// timeline; stopping, pausing and resuming the object does the same to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "GAFFile.h"
#include "GAFSoundEngine.h"
#include "GAFSprite.h"
#include "base/CCEvent.h"

namespace gaf {

class GAFAsset;
class GAFObject;

// The custom event of a dispatch-event action: named by the action's first
// parameter, with the action as user data. Listeners that read the user data
// as an action check the event's class first: other code may send events of
// the same name with data of its own.
class GAFTimelineEvent : public cocos2d::EventCustom {
 public:
  explicit GAFTimelineEvent(const GAFTimelineAction& action)
      : EventCustom(action.params[0]), m_action(action) {
    setUserData(const_cast<GAFTimelineAction*>(&m_action));
  }
  const GAFTimelineAction& getAction() const { return m_action; }

 private:
  const GAFTimelineAction& m_action;
};

using GAFAnimationStartedNextLoopDelegate_t = std::function<void(GAFObject*)>;
using GAFAnimationFinishedPlayDelegate_t = std::function<void(GAFObject*)>;
using GAFFramePlayedDelegate_t = std::function<void(GAFObject*, uint32_t frame)>;

class GAFObject : public GAFSprite {
 public:
  static GAFObject* create(GAFAsset* asset, const GAFTimeline* timeline);
  GAFObject();
  ~GAFObject() override;
  // Builds the sub-objects and shows the first frame; false for a timeline
  // that is not the asset's own.
  bool init(GAFAsset* asset, const GAFTimeline* timeline);

  // Playing.
  void start();
  void stop();
  void pauseAnimation();
  void resumeAnimation();
  // A frame number, or the name of a sequence (its first frame).
  bool gotoAndStop(uint32_t frameNumber);
  bool gotoAndStop(const std::string& frameLabel);
  bool gotoAndPlay(uint32_t frameNumber);
  bool gotoAndPlay(const std::string& frameLabel);
  // Plays the named sequence only; false for an unknown name.
  bool playSequence(const std::string& name, bool looped, bool resume = true);
  void clearSequence();
  bool hasSequences() const;
  void setAnimationRunning(bool value, bool recursively);
  bool getIsAnimationRunning() const { return m_isRunning; }
  bool setFrame(uint32_t index);
  uint32_t getCurrentFrameIndex() const { return m_currentFrame; }
  uint32_t getTotalFrameCount() const;
  uint32_t getStartFrame() const { return m_startFrame; }
  uint32_t getEndFrame() const { return m_endFrame; }
  void setLooped(bool looped, bool recursively = false);
  bool isLooped() const { return m_isLooped; }
  void setReversed(bool reversed, bool recursively = false);
  bool isReversed() const { return m_isReversed; }
  bool isDone() const;
  void setFps(uint32_t fps);
  uint32_t getFps() const { return m_fps; }
  // On: the frame rate never goes above the asset's scene rate.
  void setFpsLimitations(bool fpsLimitations);
  // Lets the engine advance the animation every frame.
  void enableTick(bool enable);
  // Advances the animation by dt seconds (the engine calls it when ticking).
  void update(float dt) override;

  // A sub-object by its name; "a.b" names b inside a.
  GAFObject* getObjectByName(const std::string& name);
  const GAFTimeline* getTimeLine() const { return m_timeline; }
  GAFAsset* getAsset() const { return m_asset; }
  const std::vector<GAFObject*>& getSubObjects() const { return m_displayList; }
  // The box of what the current frame shows, in this object's space.
  cocos2d::Rect getBoundingBoxForCurrentFrame();
  // Whether the parent's current frame shows this object.
  bool isVisibleInCurrentFrame() const { return m_isInFrame && isVisible(); }

  void setAnimationStartedNextLoopDelegate(GAFAnimationStartedNextLoopDelegate_t d) { m_startedNextLoop = std::move(d); }
  void setAnimationFinishedPlayDelegate(GAFAnimationFinishedPlayDelegate_t d) { m_finishedPlay = std::move(d); }
  void setFramePlayedDelegate(GAFFramePlayedDelegate_t d) { m_framePlayed = std::move(d); }

  // Sounds.
  void playSound(const void* data, size_t size, bool loop);
  void stopSound(bool recursive);
  void pauseSound(bool recursive);
  void resumSound(bool recursive);
  int getSoundPlayId() const { return m_sound.id; }
  const std::string& getSoundFilePath() const { return m_soundFilePath; }

  void visit(cocos2d::Renderer* renderer, const cocos2d::Mat4& parentTransform, uint32_t parentFlags) override;

 protected:
  // The region's quad (GAFMovieClip); the matrix that places the pivot.
  virtual cocos2d::Mat4 pivotTransform() const { return cocos2d::Mat4(); }
  // What the object shows, in its own space.
  virtual cocos2d::Rect localBox();

 private:
  struct Placement {
    GAFObject* object = nullptr;  // retained
    uint32_t id = 0;
    std::string name;
    cocos2d::Mat4 matrix;
    float alpha = 1;
    bool placed = false;
  };
  void buildSubObjects();
  void showFrame(uint32_t index);
  void applyFrameStates(uint32_t fileIndex);
  void runActions(uint32_t fileIndex);
  void runAction(const GAFTimelineAction& action);
  bool gotoLabel(const std::string& label, bool play);
  void setExternalAlpha(float alpha);
  void step();
  GAFObject* subObjectByName(const std::string& name) const;

  GAFAsset* m_asset = nullptr;  // retained
  const GAFTimeline* m_timeline = nullptr;
  std::vector<GAFObject*> m_displayList;
  std::vector<Placement> m_placements;
  std::unordered_map<const cocos2d::Node*, size_t> m_placementIndex;
  uint32_t m_currentFrame = 0, m_startFrame = 0, m_endFrame = 0;
  uint32_t m_lastShownFrame = UINT32_MAX;
  uint32_t m_appliedUpTo = 0;  // file frame index the placements reflect (0: none)
  uint32_t m_fps = 0;
  bool m_fpsLimitations = true;
  bool m_isRunning = false, m_isLooped = false, m_isReversed = false, m_tickEnabled = false;
  bool m_isInFrame = true;
  bool m_finished = false;
  float m_timeDelta = 0;
  float m_externalAlpha = 1;
  int m_actionDepth = 0;
  GAFAnimationStartedNextLoopDelegate_t m_startedNextLoop;
  GAFAnimationFinishedPlayDelegate_t m_finishedPlay;
  GAFFramePlayedDelegate_t m_framePlayed;

  GAFSoundEngine::Play m_sound;
  std::string m_soundFilePath;
};

}  // namespace gaf
