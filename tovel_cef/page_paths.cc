/*
 * Turns a path named by a page into an absolute one with its links resolved, or refuses it.
 * ResolvePagePath copies the roots and the excluded files under the mutex, makes the path
 * absolute, splits it, resolves it and compares the result with the real root folders. The two
 * setters change that shared state, and a call already past its copy keeps the old values.
 */
#include "page_paths.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "include/base/cef_logging.h"
#include "platform/CCFileUtils.h"

namespace tovel_cef {

namespace {

std::mutex g_mutex;
std::string g_writable, g_program;
std::vector<std::string> g_secrets;

// The result ends in a slash because Under compares prefixes; a folder that cannot be resolved
// gives "", which Under matches with nothing.
std::string RealFolder(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return "";
  std::string r = buf;
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

// Splits into components; false for a parent step.
bool Components(const std::string& path, std::vector<std::string>* parts) {
  std::string cur;
  // Runs one step past the end so that the last component is stored too: "/a//./b" gives "a" and
  // "b".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (cur == "..") return false;
      if (!cur.empty() && cur != ".") parts->push_back(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  return true;
}

// The real path of the deepest existing folder of `parts` (links resolved) and the
// rest appended as written; "" when a resolution fails.
std::string Resolve(const std::vector<std::string>& parts) {
  // Tries the whole path, then ever shorter ones. If /w/link leads to /data and "new" does not
  // exist, /w/link/new/f becomes /data/new/f.
  size_t existing = parts.size();
  std::string prefix;
  for (; existing > 0; --existing) {
    prefix.clear();
    for (size_t i = 0; i < existing; ++i) prefix += "/" + parts[i];
    char buf[PATH_MAX];
    if (realpath(prefix.c_str(), buf)) {
      prefix = buf;
      break;
    }
  }
  // The prefix still holds the first component after a failed last try; without the reset, "/a/b"
  // would come out as "/a/a/b".
  if (existing == 0) prefix = "";
  std::string out = prefix;
  for (size_t i = existing; i < parts.size(); ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// The added slash lets the root match itself, while /w/ab stays outside the root "/w/a/".
bool Under(const std::string& path, const std::string& root) {
  return !root.empty() && (path + "/").rfind(root, 0) == 0;
}

}  // namespace

void SetPageRoots(const std::string& writable, const std::string& program) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_writable = writable;
  g_program = program;
}

void AddPageSecretFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!path.empty()) g_secrets.push_back(path);
}

bool ResolvePagePath(const std::string& page_path, PathUse use, std::string* out) {
  std::string writable, program;
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    writable = g_writable;
    program = g_program;
    secrets = g_secrets;
  }
  cocos2d::FileUtils* fu = cocos2d::FileUtils::getInstance();
  if (writable.empty()) writable = fu->getWritablePath();
  if (program.empty()) program = cocos2d::FileUtils::getExecutableFolder();
  std::string path = page_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  // C functions stop at a null character, so they would see a shorter path than the one checked
  // here.
  if (path.empty() || path.find('\0') != std::string::npos || path.size() >= PATH_MAX) {
    LOG(WARNING) << "refused page path (empty or malformed)";
    return false;
  }
  if (path[0] != '/') {
    // Only reads go through the engine's file lookup; other uses, and reads it does not find, are
    // placed under the writable folder.
    std::string found = use == PathUse::kRead ? fu->fullPathForFilename(path) : std::string();
    path = !found.empty() ? found : writable + (writable.empty() || writable.back() == '/' ? "" : "/") + path;
  }
  std::vector<std::string> parts;
  if (!Components(path, &parts) || parts.empty()) {
    LOG(WARNING) << "refused page path with a parent step: " << page_path;
    return false;
  }
  std::string resolved;
  if (use == PathUse::kRemove) {
    // The entry itself: only its folder's links are followed.
    std::vector<std::string> parent(parts.begin(), parts.end() - 1);
    // With /w/link leading to /etc, this gives /w/link, where Resolve on the whole path would give
    // /etc.
    resolved = (parent.empty() ? std::string() : Resolve(parent)) + "/" + parts.back();
  } else {
    resolved = Resolve(parts);
  }
  std::string w = RealFolder(writable), p = RealFolder(program);
  bool ok = Under(resolved, w) || (use == PathUse::kRead && Under(resolved, p));
  if (use == PathUse::kRemove && resolved + "/" == w) ok = false;  // never the writable folder itself
  if (!ok) {
    LOG(WARNING) << "refused page path outside the allowed folders: " << page_path;
    return false;
  }
  if (!p.empty()) secrets.push_back(p + "config.ini");
  for (const std::string& secret : secrets) {
    char real[PATH_MAX];
    // Both sides are resolved, so a read through a link to an excluded file is refused too; an
    // entry that does not exist is skipped.
    if (realpath(secret.c_str(), real) && resolved == real) {
      LOG(WARNING) << "refused page path of the program's settings: " << page_path;
      return false;
    }
  }
  *out = resolved;
  return true;
}

}  // namespace tovel_cef
