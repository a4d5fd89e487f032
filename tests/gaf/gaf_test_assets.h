// Animation files the runtime's tests play: an atlas of two coloured squares,
// a root timeline that places them frame by frame (one inside a nested
// timeline), frame actions that start, pause and resume sounds and send
// events, written into a folder or a ZIP bundle.
#pragma once

#include <stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cocos/zip_builder.h"

namespace gaf_test {

// A 32x16 PNG: left half red (region 1), right half green (region 2).
inline std::string AtlasPng() {
  std::vector<unsigned char> px(32 * 16 * 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      unsigned char* p = &px[(y * 32 + x) * 4];
      p[0] = x < 16 ? 255 : 0;
      p[1] = x < 16 ? 0 : 255;
      p[2] = 0;
      p[3] = 255;
    }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, 32, 16, 4, px.data(), 32 * 4);
  return out;
}

// A sound event's action: kind 4, "gafPlaySound", its JSON last.
inline std::string SoundAction(const std::string& json) {
  std::string escaped;
  for (char c : json) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"kind":4,"params":["gafPlaySound","","",")" + escaped + R"("]})";
}

// Root timeline (fps 10, 200x100), frames counted from 1:
//   1: red square (64x64) with its top-left corner at (10, 80);
//   2: red hidden (alpha 0), the nested timeline "kid" placed at x + 100;
//   3: red at half size again, kid still there;
//   4..: one action each, taken from `actions` (frame 4 holds actions[0]).
// "kid" (timeline 5) shows the green square with its top-left corner at
// (20, 80) and runs `kidAction` on its only frame when given.
// Sound 7 is meow.mp3, sound 8 missing.mp3, sound 9 empty.mp3.
inline std::string GafText(const std::vector<std::string>& actions = {}, const std::string& kidAction = "") {
  std::string frames =
      R"({"index":1,"states":[{"object":1,"matrix":[4,0,0,4,10,80]}]},)"
      R"({"index":2,"states":[{"object":1,"alpha":0},{"object":2,"matrix":[1,0,0,1,100,0]}]},)"
      R"({"index":3,"states":[{"object":1,"matrix":[2,0,0,2,10,80],"alpha":1}]})";
  for (size_t i = 0; i < actions.size(); ++i)
    frames += ",{\"index\":" + std::to_string(4 + i) + ",\"actions\":[" + actions[i] + "]}";
  std::string kidFrame = R"({"index":1,"states":[{"object":1,"matrix":[4,0,0,4,20,80]}])" +
                         (kidAction.empty() ? std::string() : ",\"actions\":[" + kidAction + "]") + "}";
  return R"({"format":"tovel-gaf","version":"1.0",)"
         R"("scene":{"width":200,"height":100,"fps":10,"color":[1,2,3,4]},)"
         R"("atlases":[{"id":1,"image":"atlas.png","regions":[)"
         R"({"id":1,"x":0,"y":0,"width":16,"height":16},{"id":2,"x":16,"y":0,"width":16,"height":16}]}],)"
         R"("sounds":[{"id":7,"source":"meow.mp3"},{"id":8,"source":"missing.mp3"},{"id":9,"source":"empty.mp3"}],)"
         R"("timelines":[{"id":0,"name":"root","framesCount":)" +
         std::to_string(3 + actions.size()) +
         R"(,"width":200,"height":100,)"
         R"("objects":[{"id":1,"type":"region","ref":1,"name":"red"},{"id":2,"type":"timeline","ref":5,"name":"kid"}],)"
         R"("frames":[)" + frames + R"(],"sequences":[{"name":"tail","start":2,"end":3}]},)"
         R"({"id":5,"name":"kid","framesCount":1,"objects":[{"id":1,"type":"region","ref":2,"name":"leaf"}],)"
         R"("frames":[)" + kidFrame + "]}]}";
}

// The files of an animation under `folder` ("anims/cat/"): cat.gaf, atlas.png,
// the sounds; as (relative name, content).
inline std::vector<std::pair<std::string, std::string>> Files(const std::string& folder, const std::string& gaf,
                                                              const std::string& meow) {
  return {{folder + "cat.gaf", gaf}, {folder + "atlas.png", AtlasPng()}, {folder + "meow.mp3", meow},
          {folder + "empty.mp3", ""}};
}

inline void WriteFiles(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    std::filesystem::path full = std::filesystem::path(root) / name;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
}

}  // namespace gaf_test
