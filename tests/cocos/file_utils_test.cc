/*
 * Checks how the engine's FileUtils finds, reads and writes files, using real files in temporary
 * folders. The singleton is destroyed before and after each test, so search paths and the writable
 * path settled in one test do not reach the next. For that reason the tests of the writable path
 * set the environment first and only then ask for the instance.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cocos2d.h"
#include "test_dirs.h"

using namespace cocos2d;
using cocos_test::TempDir;

namespace {

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { FileUtils::destroyInstance(); }
  void TearDown() override { FileUtils::destroyInstance(); }
};

TEST_F(FileUtilsTest, SearchPathsAreTriedInOrderAndTheProgramFolderLast) {
  TempDir dir;
  dir.Write("a/both.txt", "from a");
  dir.Write("b/both.txt", "from b");
  dir.Write("b/only_b.txt", "b only");
  dir.Write("b/sub/deep.txt", "deep");
  auto* files = FileUtils::getInstance();
  // Two paths go in and three come out, because the program folder is appended. Backslashes become
  // slashes and a missing trailing slash is added.
  files->setSearchPaths({dir.path() + "/a", dir.path() + "\\b\\"});
  ASSERT_EQ(files->getSearchPaths().size(), 3u);
  EXPECT_EQ(files->getSearchPaths()[1], dir.path() + "/b/");
  EXPECT_EQ(files->getSearchPaths().back(), FileUtils::getExecutableFolder());

  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"both.txt", "from a"},
      {"only_b.txt", "b only"},
      {"sub\\deep.txt", "deep"},
      {"missing.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(files->getStringFromFile(c.name), c.expected) << c.name;
  EXPECT_EQ(files->fullPathForFilename("missing.txt"), "");
  // An absolute path to an existing file comes back unchanged, without a search.
  EXPECT_EQ(files->fullPathForFilename(dir.path() + "/a/both.txt"), dir.path() + "/a/both.txt");

  files->addSearchPath(dir.path() + "/b", true);  // already present: not added twice
  EXPECT_EQ(files->getSearchPaths().size(), 3u);
  // Setting replaces the old list, so folder a no longer hides the copy in b.
  files->setSearchPaths({dir.path() + "/b"});
  EXPECT_EQ(files->getStringFromFile("both.txt"), "from b");
}

TEST_F(FileUtilsTest, WritablePathIsUnderXdgDataHomeNamedAfterTheProgram) {
  TempDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  std::string expected = dir.path() + "/" + FileUtils::getProgramBaseName() + "/";
  // Ties the test to the name of the test executable.
  EXPECT_EQ(FileUtils::getProgramBaseName(), "cocos_engine_unit_test");
  EXPECT_EQ(FileUtils::getInstance()->getWritablePath(), expected);
  // Asking for the path also creates the folder.
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  unsetenv("XDG_DATA_HOME");
}

TEST_F(FileUtilsTest, WritablePathFallsBackToLocalShareInHome) {
  TempDir dir;
  const char* oldHome = getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::string savedHome = oldHome ? oldHome : "";
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(FileUtils::getInstance()->getWritablePath(),
            dir.path() + "/.local/share/" + FileUtils::getProgramBaseName() + "/");
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(FileUtilsTest, DirectoriesAndFiles) {
  TempDir dir;
  auto* files = FileUtils::getInstance();
  std::string deep = dir.path() + "/x/y/z/";
  EXPECT_TRUE(files->createDirectory(deep));
  EXPECT_TRUE(files->isDirectoryExist(deep));
  EXPECT_TRUE(files->writeStringToFile("hello", deep + "f.txt"));
  EXPECT_EQ(files->getFileSize(deep + "f.txt"), 5);
  EXPECT_EQ(files->getFileExtension("a/b.Lua"), ".lua");
  // A dot in a folder name does not start an extension.
  EXPECT_EQ(files->getFileExtension("a.b/c"), "");
  // Removes the whole tree, although x still contains folders and a file.
  EXPECT_TRUE(files->removeDirectory(dir.path() + "/x"));
  EXPECT_FALSE(files->isDirectoryExist(deep));
  EXPECT_FALSE(files->isFileExist(deep + "f.txt"));
}

}  // namespace
