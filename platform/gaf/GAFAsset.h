// An animation asset: a .gaf file read from a file or from an entry of a ZIP
// bundle, with the textures of its atlases (PNG files beside the .gaf file, or
// entries of the same bundle). It makes the animation objects and carries out
// the sound events of their timelines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GAFFile.h"
#include "base/CCRef.h"
#include "base/ccTypes.h"

namespace cocos2d {
class Data;
}

namespace gaf {

class GAFAssetTextureManager;
class GAFObject;

// May change the path of an atlas image before it is read.
using GAFTextureLoadDelegate_t = std::function<void(std::string* path)>;

class GAFAsset : public cocos2d::Ref {
 public:
  // Autoreleased; null (logged) when the file cannot be read or played.
  static GAFAsset* create(const std::string& gafFilePath, GAFTextureLoadDelegate_t delegate = nullptr);
  // The .gaf entry `entryFile` of the ZIP bundle at `zipFilePath`.
  static GAFAsset* createWithBundle(const std::string& zipFilePath, const std::string& entryFile,
                                    GAFTextureLoadDelegate_t delegate = nullptr);
  static bool isAssetVersionPlayable(const char* version);

  GAFAsset();
  ~GAFAsset() override;

  bool initWithGAFFile(const std::string& filePath, GAFTextureLoadDelegate_t delegate = nullptr);
  bool initWithGAFBundle(const std::string& zipFilePath, const std::string& entryFile,
                         GAFTextureLoadDelegate_t delegate = nullptr);

  // An object of the root timeline (autoreleased); null before a load.
  GAFObject* createObject();
  // The same, started, looping or not.
  GAFObject* createObjectAndRun(bool looped = false);

  const GAFTimeline* getRootTimeline() const;
  const GAFTimeline* getTimelineByName(const std::string& name) const;
  // The timeline of that id in this asset (objects hold these).
  const GAFTimeline* getTimelineById(uint32_t id) const;
  GAFAssetTextureManager* getTextureManager() const { return m_textureManager; }
  // The .gaf file's name as given (the entry name for a bundle).
  const std::string& getGAFFileName() const { return m_gafFileName; }
  // The bundle the asset came from; empty for a plain file.
  const std::string& getBundlePath() const { return m_bundlePath; }
  const GAFFile* getFile() const { return m_file.get(); }

  float getSceneWidth() const { return m_sceneWidth; }
  void setSceneWidth(float width) { m_sceneWidth = width; }
  float getSceneHeight() const { return m_sceneHeight; }
  void setSceneHeight(float height) { m_sceneHeight = height; }
  float getSceneFps() const { return m_sceneFps; }
  void setSceneFps(float fps);
  const cocos2d::Color4B& getSceneColor() const { return m_sceneColor; }
  void setSceneColor(const cocos2d::Color4B& color) { m_sceneColor = color; }
  float desiredAtlasScale() const { return m_desiredAtlasScale; }
  void setDesiredAtlasScale(float scale);
  void setTextureLoadDelegate(GAFTextureLoadDelegate_t delegate) { m_textureLoadDelegate = std::move(delegate); }

  // Carries out a sound event (a dispatch-event action named gafPlaySound)
  // for that object: start (2), pause (1) or resume (3) its sound.
  void soundEvent(const GAFTimelineAction& action, GAFObject* object);

 private:
  bool load(const std::string& name, const cocos2d::Data& data, const std::string& bundle,
            GAFTextureLoadDelegate_t delegate);
  // A file beside the .gaf file, from the bundle or through the file utilities.
  bool readBeside(const std::string& relative, cocos2d::Data* out) const;
  std::string folderOfGafFile() const;

  std::unique_ptr<GAFFile> m_file;
  std::string m_gafFileName, m_bundlePath;
  GAFAssetTextureManager* m_textureManager = nullptr;
  GAFTextureLoadDelegate_t m_textureLoadDelegate;
  float m_sceneWidth = 0, m_sceneHeight = 0, m_sceneFps = 0, m_desiredAtlasScale = 1;
  cocos2d::Color4B m_sceneColor;
};

}  // namespace gaf
