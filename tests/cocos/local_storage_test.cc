/*
 * Writes keys and values into a SQLite file through the localStorage calls, frees the store, opens
 * the same file again and checks what comes back. A second test tries a path whose folder does not
 * exist. The calls take no handle, so both tests share one store inside the module, and each
 * successful init is matched by a free.
 */
#include <gtest/gtest.h>

#include "storage/local-storage/LocalStorage.h"
#include "test_dirs.h"

namespace {

TEST(LocalStorageTest, ValuesPersistAcrossReopenAndKeysAreNotSql) {
  cocos_test::TempDir dir;
  std::string db = dir.path() + "/local.sqlite";
  ASSERT_TRUE(localStorageInit(db));
  struct Case {
    std::string key, value;
  } cases[] = {
      {"plain", "value"},
      {"quote'; DROP TABLE data; --", "still a value"},
      {"empty", ""},
      {"utf8 \xe4\xbd\xa0", "\xe5\xa5\xbd"},
  };
  for (const auto& c : cases) EXPECT_TRUE(localStorageSetItem(c.key, c.value)) << c.key;
  // Replaces the first row, so the loop after reopening starts at index 1.
  EXPECT_TRUE(localStorageSetItem("plain", "replaced"));
  localStorageFree();

  ASSERT_TRUE(localStorageInit(db));
  std::string out;
  EXPECT_TRUE(localStorageGetItem("plain", &out));
  EXPECT_EQ(out, "replaced");
  for (size_t i = 1; i < std::size(cases); ++i) {
    EXPECT_TRUE(localStorageGetItem(cases[i].key, &out)) << cases[i].key;
    EXPECT_EQ(out, cases[i].value);
  }
  EXPECT_FALSE(localStorageGetItem("never stored", &out));
  EXPECT_TRUE(localStorageRemoveItem("plain"));
  EXPECT_FALSE(localStorageGetItem("plain", &out));
  EXPECT_TRUE(localStorageClear());
  EXPECT_FALSE(localStorageGetItem("empty", &out));
  localStorageFree();
}

TEST(LocalStorageTest, UnusableLocationFailsWithoutCrashing) {
  EXPECT_FALSE(localStorageInit("/nonexistent-folder/for/sure/local.sqlite"));
  std::string out;
  EXPECT_FALSE(localStorageSetItem("k", "v"));
  EXPECT_FALSE(localStorageGetItem("k", &out));
}

}  // namespace
