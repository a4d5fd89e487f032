// Timed tool: loading a big generated movie with the create-load flag 0 (every
// bitmap decoded while loading) and 1 (bitmaps decoded on first use), beside
// Debian's swfparser reading the same file, in one run.
//
//   swf_load_bench [runs, default 5] [work folder]
//
// The movie (written by the tests' SWF writer, compressed): 150 lossless
// bitmaps and 150 JPEG bitmaps of 256x256, 2000 shapes of curves and bitmap
// fills, 2000 placements over 20 frames. Each run loads it with a new player
// (the player keeps definitions by path); the GL render handler is installed
// without a GL context, so bitmaps are made but not uploaded. swfparser runs
// as a process per run, start included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gameswf/gameswf.h"
#include "gameswf/swf_writer.h"
#include "gameswf/tu_file.h"
#include "tovel_cocos/render_handler_ogles.h"

namespace sw = swftest;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

gameswf::tu_file* Open(const char* name) { return new gameswf::tu_file(name, "rb"); }

sw::bytes BigMovie() {
  std::vector<sw::bytes> tags;
  const int kBitmaps = 150, kSide = 256, kShapes = 2000;
  for (int i = 0; i < kBitmaps; ++i) {
    std::vector<sw::color> px(static_cast<size_t>(kSide) * kSide);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        px[static_cast<size_t>(y) * kSide + x] = {static_cast<uint8_t>(x + i), static_cast<uint8_t>(y * 3),
                                                  static_cast<uint8_t>((x ^ y) + i)};
    tags.push_back(sw::lossless(20, 1 + i, 5, kSide, kSide, px));
    tags.push_back(sw::define_bits_jpeg2(1 + kBitmaps + i, sw::jpeg_encode(kSide, kSide, px, 85)));
  }
  int first_shape = 1 + 2 * kBitmaps;
  for (int i = 0; i < kShapes; ++i) {
    sw::shape_builder s;
    int solid = s.add_fill({0, {static_cast<uint8_t>(i), 90, 200}});
    int bitmap = s.add_fill({0x40 + (i & 1), {}, 1 + (i % (2 * kBitmaps)), 20});
    s.circle(solid, 2000 + (i % 50) * 100, 2000, 1500);
    s.rect(bitmap, 0, 0, 3000 + i, 2000);
    tags.push_back(s.define(32, first_shape + i));
  }
  for (int frame = 0; frame < 20; ++frame) {
    for (int j = 0; j < kShapes / 20; ++j) {
      int id = first_shape + frame * (kShapes / 20) + j;
      tags.push_back(sw::place_object2(sw::place(id).at_depth(1 + j).at(j * 50, frame * 100)));
    }
    tags.push_back(sw::show_frame());
  }
  tags.push_back(sw::end_tag());
  return sw::movie(tags, 1280, 720, 20, 24, true);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir =
      argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "swf_load_bench").string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/big.swf";
  {
    sw::bytes swf = BigMovie();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()),
                                                static_cast<std::streamsize>(swf.size()));
  }
  std::printf("movie: %s, %.1f MB compressed\n", path.c_str(), std::filesystem::file_size(path) / 1e6);

  gameswf::register_file_opener_callback(Open);
  gameswf::register_log_callback([](bool, const char*) {});
  gameswf::set_render_handler(gameswf::create_render_handler_ogles());
  for (int flag : {0, 1}) {
    gameswf::player::set_create_load_flag(flag);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      auto player = std::make_shared<gameswf::player>();
      auto start = std::chrono::steady_clock::now();
      auto root = player->load_file(path.c_str());
      times.push_back(Seconds(start));
      if (!root) {
        std::fprintf(stderr, "the movie did not load\n");
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    std::printf("gameswf load, create-load flag %d: median %.1f ms (min %.1f) over %d runs\n", flag,
                times[times.size() / 2] * 1000, times.front() * 1000, runs);
  }
  gameswf::set_render_handler(nullptr);

  std::vector<double> parser;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(("swfparser '" + path + "' > /dev/null 2>&1").c_str());
    parser.push_back(Seconds(start));
    if (rc != 0) {
      std::fprintf(stderr, "swfparser failed (%d)\n", rc);
      return 1;
    }
  }
  std::sort(parser.begin(), parser.end());
  std::printf("swfparser (process, same file): median %.1f ms (min %.1f) over %d runs\n",
              parser[parser.size() / 2] * 1000, parser.front() * 1000, runs);
  return 0;
}
