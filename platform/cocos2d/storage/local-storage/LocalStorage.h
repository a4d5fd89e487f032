// Key-value store of the scripts, kept in one SQLite file (table "data").
#pragma once

#include <string>

// Opens (creating when needed) the store at fullpath; an empty path keeps it
// in memory. A second call closes the previous store first.
bool localStorageInit(const std::string& fullpath);
void localStorageFree();
bool localStorageSetItem(const std::string& key, const std::string& value);
// False when the key is not stored (outItem is then left empty).
bool localStorageGetItem(const std::string& key, std::string* outItem);
bool localStorageRemoveItem(const std::string& key);
bool localStorageClear();
