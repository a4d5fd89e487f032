/*
 * Stores string pairs in SQLite through one connection shared by the whole process.
 * localStorageInit opens it and makes the table; until that succeeds, and after localStorageFree,
 * the item functions return false. Each of them prepares, binds, steps and finalizes its own
 * statement, so none is left open when the connection is closed.
 */
#include "storage/local-storage/LocalStorage.h"

#include <sqlite3.h>

#include "base/CCConsole.h"

namespace {

sqlite3* g_db = nullptr;

bool Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(g_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    cocos2d::log("localStorage: %s", err ? err : "error");
    // SQLite allocated the message, so SQLite must free it; null is accepted.
    sqlite3_free(err);
    return false;
  }
  return true;
}

}  // namespace

bool localStorageInit(const std::string& fullpath) {
  localStorageFree();
  const char* path = fullpath.empty() ? ":memory:" : fullpath.c_str();
  if (sqlite3_open(path, &g_db) != SQLITE_OK) {
    cocos2d::log("localStorage: cannot open %s: %s", path, g_db ? sqlite3_errmsg(g_db) : "no memory");
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    localStorageFree();
    return false;
  }
  // Waits up to 2 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(g_db, 2000);
  if (!Exec("CREATE TABLE IF NOT EXISTS data(key TEXT PRIMARY KEY, value TEXT);")) {
    localStorageFree();
    return false;
  }
  return true;
}

void localStorageFree() {
  if (g_db) sqlite3_close(g_db);
  g_db = nullptr;
}

bool localStorageSetItem(const std::string& key, const std::string& value) {
  if (!g_db) return false;
  sqlite3_stmt* stmt = nullptr;
  // The key is the primary key, so storing an existing key replaces its row.
  if (sqlite3_prepare_v2(g_db, "REPLACE INTO data (key, value) VALUES (?, ?);", -1, &stmt, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  // The explicit length spares a search for the terminator, and SQLITE_TRANSIENT makes SQLite copy
  // the bytes. An empty value is stored as empty text, not NULL.
  sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  if (!ok) cocos2d::log("localStorage: cannot store %s: %s", key.c_str(), sqlite3_errmsg(g_db));
  return ok;
}

// outItem may be null to test only whether the key exists.
bool localStorageGetItem(const std::string& key, std::string* outItem) {
  if (outItem) outItem->clear();
  if (!g_db) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(g_db, "SELECT value FROM data WHERE key = ?;", -1, &stmt, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  bool found = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    found = true;
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    int len = sqlite3_column_bytes(stmt, 0);
    // The text belongs to the statement, so it is copied before the finalize.
    if (outItem && text) outItem->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
  }
  sqlite3_finalize(stmt);
  return found;
}

bool localStorageRemoveItem(const std::string& key) {
  if (!g_db) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(g_db, "DELETE FROM data WHERE key = ?;", -1, &stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  // Deleting a key that is not stored also ends in SQLITE_DONE and returns true.
  bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return ok;
}

bool localStorageClear() { return g_db && Exec("DELETE FROM data;"); }
