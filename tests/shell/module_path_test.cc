// The program's folder, base name and per-user folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "module_path.h"
#include "test_util.h"
#include "win32/module_path.h"

namespace {

TEST(ModulePathTest, FilesBesideTheProgram) {
  char buf[kMaxPathBytes];
  std::string expected = std::string(TOVEL_BIN_DIR) + "/config.ini";
  EXPECT_STREQ(MakeModulePath(buf, "config.ini"), expected.c_str());
  std::string too_long(kMaxPathBytes, 'n');
  EXPECT_STREQ(MakeModulePath(buf, too_long.c_str()), "") << "a path that does not fit is refused";
  EXPECT_EQ(win32::GetModuleBaseName(), "shell_unit_tests");
}

TEST(ModulePathTest, PerUserFolders) {
  shell_test::SavedEnvironment saved({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"});
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(GetUserDataRoot(), "/x/data");
  EXPECT_EQ(GetUserConfigRoot(), "/home/u/.config") << "a relative XDG path is ignored";
  EXPECT_EQ(GetWritablePath(), "/x/data/shell_unit_tests/");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(GetUserDataRoot(), "/home/u/.local/share");
}

TEST(ModulePathTest, CreatesNestedUserOnlyFolders) {
  shell_test::TempDir dir;
  std::string nested = dir / "a/b/c";
  EXPECT_TRUE(CreateFolders(nested));
  EXPECT_TRUE(CreateFolders(nested)) << "an existing folder is fine";
  shell_test::WriteFile(dir / "file", "x");
  EXPECT_FALSE(CreateFolders(dir / "file/sub"));
  EXPECT_FALSE(CreateFolders(""));
}

}  // namespace
