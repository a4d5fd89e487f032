/*
 * Verifies, lists, packs and clears folders of installed files. The generator walks a folder,
 * records an MD5 digest per file in md5.json and can then pack the tree into a zip; the check
 * reads such a list back and stops at the first file that does not match. Listed paths are written
 * with backslashes and turned back to forward slashes before a file is opened. Clearing works
 * apart from the list, on the program's per-user root.
 */
#include "install_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>

#include "launcher_util.h"
#include "module_path.h"
#include "zip_archive.h"

namespace launcher {

namespace {

const char* const kKeptFiles[] = {"Config.ini", "config.json", "userdata"};

// Entries of a folder, sorted, without "." and "..".
std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one to the callers.
  if (!dir) return names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes the list and the archive come out the same for the
  // same files.
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string ReadText(const Json::Value& v, const char* key) {
  // JsonCpp does not allow looking up a member by name in a value such as a number or a string, so
  // this test has to come first.
  if (!v.isObject()) return std::string();
  const Json::Value& m = v[key];
  return m.isString() ? m.asString() : std::string();
}

// Walks the folder as the list and the archive see it: dot names and links skipped.
template <typename OnFolder, typename OnFile>
void Walk(const std::string& root, const std::string& relative, OnFolder on_folder, OnFile on_file) {
  // Goes depth first and reports a folder before its content, so the archive gets a folder's entry
  // ahead of its files. lstat shows a link as itself, so a link to a parent folder cannot make the
  // recursion endless.
  for (const std::string& name : ListNames(JoinPath(root, relative))) {
    if (name[0] == '.') continue;
    std::string rel = JoinPath(relative, name);
    struct stat st {};
    if (lstat(JoinPath(root, rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      on_folder(rel);
      Walk(root, rel, on_folder, on_file);
    } else if (S_ISREG(st.st_mode)) {
      on_file(rel);
    } else {
      LauncherLog("skip %s: not a regular file", rel.c_str());
    }
  }
}

}  // namespace

bool ParseMd5List(const std::string& text, std::vector<Md5Entry>* entries) {
  Json::Value root;
  if (!ParseBoundedJson(text, &root)) return false;
  // Cleared only once the text has parsed; on a failure the caller's entries stay as they were.
  entries->clear();
  if (!root.isArray()) return true;
  for (const Json::Value& item : root) entries->push_back({ReadText(item, "file"), ReadText(item, "md5")});
  return true;
}

// The order of the tests sets which result wins: folder, program, list, then digests. Files that
// are not listed are not looked at, and a list without entries gives kCheckOk.
int CheckInstallation(const std::string& folder, const std::string& exe, std::string* out) {
  auto result = [out](int code, const std::string& path) {
    if (out) *out = path;
    return code;
  };
  if (!IsFolder(folder)) {
    LauncherLog("CRNoDir %s is not exist", folder.c_str());
    return result(kCheckNoDir, folder);
  }
  if (!exe.empty()) {
    std::string exe_path = folder + "/" + exe;
    if (!IsPlainName(exe) || !PathExists(exe_path)) {
      LauncherLog("CRNoExe %s is not exist", exe_path.c_str());
      return result(kCheckNoExe, exe_path);
    }
    // A program that cannot be started fails here, with the reason, not at its start.
    struct stat st;
    // stat follows links, so a link to an executable regular file passes here, while
    // MakeProgramExecutable refuses links.
    if (stat(exe_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(exe_path.c_str(), X_OK) != 0) {
      LauncherLog("CRNoExe %s is not an executable file", exe_path.c_str());
      return result(kCheckNoExe, exe_path);
    }
  }
  std::string list_path = folder + "/md5.json";
  std::string text, why;
  FileReadResult read = ReadRegularFile(list_path, kMaxMd5ListBytes, &text, &why);
  if (read == FileReadResult::kMissing) {
    LauncherLog("CRNoList %s is not exist", list_path.c_str());
    return result(kCheckNoList, list_path);
  }
  std::vector<Md5Entry> entries;
  if (read != FileReadResult::kRead || !ParseMd5List(text, &entries)) {
    LauncherLog("CRNoList %s parse error %s", list_path.c_str(), why.c_str());
    return result(kCheckNoList, list_path);
  }
  LauncherLog("check %d md5 files", static_cast<int>(entries.size()));
  for (const Md5Entry& entry : entries) {
    std::string digest;
    // An entry "bin\a.dll" is opened as <folder>/bin/a.dll.
    std::string full = folder + "/" + ReplaceChars(entry.file, "\\", '/');
    // A name that leaves the folder is never read: it counts as a mismatch.
    bool named = IsSafeEntryName(entry.file);
    // The name is tested first, so an unsuitable one is not opened. A missing or unreadable file
    // counts as a mismatch too, and the digests may differ in letter case.
    if (!named || !FileMd5(full, &digest) || !EqualsIgnoreCase(digest, entry.md5)) {
      LauncherLog("Md5 dismatch %s %s!=%s", entry.file.c_str(), entry.md5.c_str(), digest.c_str());
      return result(kCheckMismatch, named ? full : folder + "/" + entry.file);
    }
  }
  return result(kCheckOk, std::string());
}

bool MakeProgramExecutable(const std::string& folder, const std::string& exe) {
  if (!IsPlainName(exe)) return false;
  std::string path = folder + "/" + exe;
  // Never through a link: only the regular file the archive put there.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LauncherLog("** %s cannot be opened to make it executable", path.c_str());
    return false;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the file tested is the one whose mode is changed.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // Executable for whoever may read it.
    mode_t mode = st.st_mode & 07777;
    // Shifting a read bit right by two gives the execute bit of the same class: 0644 becomes 0755
    // and 0600 becomes 0700.
    mode |= (mode & 0444) >> 2;
    ok = fchmod(fd, mode) == 0;
  }
  close(fd);
  if (!ok) LauncherLog("** %s cannot be made executable", path.c_str());
  return ok;
}

int CollectMd5Entries(const std::string& root, const std::string& relative, Json::Value& list) {
  int added = 0;
  Walk(
      root, relative, [](const std::string&) {},
      [&](const std::string& rel) {
        std::string digest;
        // An unreadable file is left out of both the list and the count, and the walk goes on.
        if (!FileMd5(JoinPath(root, rel), &digest)) {
          LauncherLog("skip %s: cannot be read", rel.c_str());
          return;
        }
        Json::Value item(Json::objectValue);
        // The reverse of the replacement in CheckInstallation; "data/a.txt" is listed as
        // "data\a.txt".
        item["file"] = ReplaceChars(rel, "/", '\\');
        item["md5"] = digest;
        list.append(item);
        ++added;
        LauncherLog("%s md5> %s", digest.c_str(), rel.c_str());
      });
  return added;
}

bool ZipFolder(const std::string& folder, const std::string& archive) {
  ZipArchive zip;
  if (!zip.Create(archive)) return false;
  bool ok = true;
  // The archive may be written inside the folder it packs; it never packs itself.
  struct stat self {};
  // Taken after Create, when the archive exists. Device and inode identify it however its path is
  // spelled.
  bool have_self = stat(archive.c_str(), &self) == 0;
  // The call stands before "&& ok", so one failed entry does not keep the later ones from being
  // tried.
  Walk(
      folder, "", [&](const std::string& rel) { ok = zip.AddFolder(rel) && ok; },
      [&](const std::string& rel) {
        struct stat st {};
        std::string full = folder + "/" + rel;
        if (have_self && stat(full.c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev)
          return;
        if (!zip.AddFile(rel, full)) {
          LauncherLog("cannot add %s to the archive", rel.c_str());
          ok = false;
        }
      });
  // Close comes first so that it runs even when an entry failed.
  return zip.Close() && ok;
}

int GenerateMd5List(const std::string& folder, const std::string& archive) {
  if (!IsFolder(folder)) {
    LauncherLog("GenMd5 dir %s error", folder.c_str());
    return -1;
  }
  std::string list_path = folder + "/md5.json";
  // Removed before the walk, or the list would hold a digest of its own old content. A folder
  // without files therefore ends up with no list.
  unlink(list_path.c_str());
  LauncherLog("genMd5 %s", folder.c_str());
  Json::Value list(Json::arrayValue);
  if (CollectMd5Entries(folder, "", list) > 0) {
    std::ostringstream text;
    Json::StyledStreamWriter("\t").write(text, list);
    // A failed write or pack is only logged, and the return value stays 0.
    if (!ReplaceFileContent(list_path, text.str(), 0644)) LauncherLog("cannot write %s", list_path.c_str());
  }
  // Packing comes after the list is written, so the archive contains the new md5.json.
  if (!archive.empty()) {
    LauncherLog("zip %s", archive.c_str());
    if (!ZipFolder(folder, archive)) LauncherLog("zip %s error", archive.c_str());
  }
  LauncherLog("Done");
  return 0;
}

int ClearCache(const std::string& program) {
  std::string root = LocalDataRoot();
  std::string app = InstallRoot(program);
  if (app.empty()) {
    LauncherLog("FixDirApp refused for program name \"%s\"", program.c_str());
    return 0;
  }
  LauncherLog("FixDirApp %s/ %s/", app.c_str(), root.c_str());
  struct stat st {};
  // lstat keeps a link in place of the root from being followed and emptied. A missing root is
  // created; anything else that is not a folder is left alone.
  if (lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (lstat(app.c_str(), &st) != 0) CreateFolderTree(app);
    return 0;
  }
  for (const std::string& name : ListNames(app)) {
    if (name[0] == '.') continue;
    std::string path = app + "/" + name;
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0) continue;
    bool kept = false;
    for (const char* keep : kKeptFiles) kept = kept || EqualsIgnoreCase(name, keep);
    // The name alone is not enough: a folder or a link with one of the kept names is removed.
    if (kept && S_ISREG(entry.st_mode)) continue;
    // Links take the unlink branch, which removes the link and not what it points to.
    if (S_ISDIR(entry.st_mode))
      DeleteFolderTree(path, app);
    else
      unlink(path.c_str());
  }
  return 0;
}

}  // namespace launcher
