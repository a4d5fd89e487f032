// Movie files opened through the engine's file utilities: in place, or from a
// ZIP package through numbered temporary copies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/ZipUtils.h"
#include "cocos/zip_builder.h"
#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"
#include "gameswf/tu_file.h"
#include "platform/CCFileUtils.h"

namespace swftest {
namespace {

gameswf::tu_file* open_file(const char* name) { return new gameswf::tu_file(name, "rb"); }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SwfFile, PackagedMoviesAreCopiedToNumberedTempFiles) {
  player_log log;
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string writable = temp_dir() + "/writable/";
  fu->createDirectory(writable);
  fu->setWritablePath(writable);
  bytes swf = movie({show_frame(), end_tag()}, 123, 45);
  std::string zip = temp_dir() + "/package.zip";
  ASSERT_TRUE(cocos_test::MakeZip(zip, {{"packaged/a.swf", std::string(swf.begin(), swf.end())},
                                        {"packaged/b.swf", std::string(swf.begin(), swf.end())}}));
  auto archive = std::make_shared<cocos2d::ZipFile>(zip);
  ASSERT_TRUE(fu->addZipPackage(archive));
  gameswf::register_file_opener_callback(open_file);

  int before = gameswf::tu_file::last_copy_number();
  // A link planted where the next copy goes is replaced, not written through.
  std::string outside = temp_dir() + "/outside.txt";
  std::ofstream(outside) << "keep";
  std::string second_copy = writable + "temp/" + std::to_string(before + 2) + ".swf";
  fu->createDirectory(writable + "temp/");
  ASSERT_EQ(symlink(outside.c_str(), second_copy.c_str()), 0);

  auto p = std::make_shared<gameswf::player>();
  auto a = p->load_file("packaged/a.swf");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get_movie_width(), 123);
  auto b = p->load_file("packaged/b.swf");
  ASSERT_TRUE(b);
  EXPECT_EQ(gameswf::tu_file::last_copy_number(), before + 2);
  EXPECT_EQ(read_text(writable + "temp/" + std::to_string(before + 1) + ".swf").size(), swf.size());
  struct stat st;
  ASSERT_EQ(lstat(second_copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_text(outside), "keep");

  // Found nowhere: no copy, the opener's file is in its error state.
  EXPECT_FALSE(p->load_file("packaged/missing.swf"));
  EXPECT_EQ(gameswf::tu_file::last_copy_number(), before + 2);
  EXPECT_TRUE(log.has("error: file opener can't open 'packaged/missing.swf'")) << log.all();

  // A movie on disk opens in place.
  std::string on_disk = temp_dir() + "/plain.swf";
  std::ofstream(on_disk, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()), static_cast<long>(swf.size()));
  EXPECT_TRUE(p->load_file(on_disk.c_str()));
  EXPECT_EQ(gameswf::tu_file::last_copy_number(), before + 2);

  // Without an opener nothing loads.
  gameswf::register_file_opener_callback(nullptr);
  EXPECT_FALSE(std::make_shared<gameswf::player>()->load_file(on_disk.c_str()));
  EXPECT_TRUE(log.has("no file opener function"));
}

}  // namespace
}  // namespace swftest
