/*
 * Writes and unpacks ZIP archives through minizip, and deletes folder trees. A writer goes from
 * Create through any number of AddFolder and AddFile calls to Close, which share the one open
 * handle; the static readers open a handle of their own. UnpackAll checks each entry's name and
 * type before it touches the disk for that entry, and on an error passes the new folder to
 * DeleteFolderTree. Links are refused when packing and unpacking, and removed but not entered when
 * deleting.
 */
#include "zip_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "webrtc/base/logging.h"

namespace launcher {

// Runs of separators and those at either end give no empty pieces: "a//b/" split at "/" gives "a"
// and "b".
std::vector<std::string> SplitByChars(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

namespace {

// The host number for Unix in the upper byte of an entry's "version made by" field; it says that
// the upper 16 bits of the external attributes hold a Unix mode.
constexpr int kUnixHost = 3;

// Deletes below an open folder descriptor without following links.
bool DeleteBelow(int dir_fd, bool keep_dot) {
  // Takes over |dir_fd|: closedir closes it on success, the explicit close when fdopendir fails.
  // The result is true when no entry is known to remain.
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return false;
  }
  bool kept = false;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (keep_dot && name[0] == '.') {
      kept = true;
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW matters even after the check above: if the folder is swapped for a link in
      // between, the open fails instead of leaving the tree.
      int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      bool empty = sub >= 0 && DeleteBelow(sub, keep_dot);
      // A folder that still holds something is not removed, and it marks its parent as kept in
      // turn, up to the top.
      if (!empty || unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) kept = true;
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) {
      kept = true;  // links and files alike: the entry itself goes, never its target
    }
  }
  closedir(dir);
  return !kept;
}


std::vector<std::string> Segments(const std::string& name) { return SplitByChars(name, "/\\"); }

bool MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  struct stat st {};
  // A folder that is already there counts as success, since several entries may share it. lstat
  // keeps a link to a folder from passing as one.
  return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t len) {
  // write may take only part of the data, so the rest is offered again; a result of 0 counts as
  // failure and cannot loop forever.
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void SetEntryTime(zip_fileinfo* info, time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  info->tmz_date.tm_sec = t.tm_sec;
  info->tmz_date.tm_min = t.tm_min;
  info->tmz_date.tm_hour = t.tm_hour;
  info->tmz_date.tm_mday = t.tm_mday;
  info->tmz_date.tm_mon = t.tm_mon;
  // tm_year counts from 1900 while minizip gets the full year, so 100 becomes 2000; the month is 0
  // to 11 in both.
  info->tmz_date.tm_year = t.tm_year + 1900;
}

}  // namespace

// A name that passes has at least one segment, which UnpackAll relies on when it takes the last
// one as the file name. |why| is written only on refusal.
bool IsSafeEntryName(const std::string& name, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (name.empty()) return refuse("empty name");
  if (name.size() > 1024) return refuse("name too long");
  if (name.find('\0') != std::string::npos) return refuse("NUL in name");
  if (name[0] == '/' || name[0] == '\\') return refuse("absolute name");
  if (name.size() >= 2 && name[1] == ':') return refuse("drive in name");
  size_t start = 0;
  // <= lets the empty piece after a final separator through the loop: for "a/" the second round
  // starts at 2, the size, where substr still gives "". Empty segments are accepted, as Segments
  // drops them later.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string seg = name.substr(start, end - start);
    if (seg == "..") return refuse("\"..\" segment");
    if (seg == ".") return refuse("\".\" segment");
    if (seg.find(':') != std::string::npos) return refuse("drive or stream in name");
    start = end + 1;
  }
  if (Segments(name).empty()) return refuse("no name");
  return true;
}

ZipArchive::ZipArchive() = default;

// The result of closing is lost here; only an explicit Close tells whether the archive was
// completed.
ZipArchive::~ZipArchive() { Close(); }

bool ZipArchive::Create(const std::string& path) {
  // An archive still open is finished first, so its handle is not lost.
  Close();
  zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip_) LOG(LS_ERROR) << "cannot create archive " << path;
  return zip_ != nullptr;
}

bool ZipArchive::AddFolder(const std::string& name) {
  if (!zip_) return false;
  zip_fileinfo info{};
  SetEntryTime(&info, time(nullptr));
  // The upper half is the Unix mode, the low byte the DOS folder flag: 040755 is 0x41ED, which
  // gives 0x41ED0010.
  info.external_fa = (static_cast<uLong>(S_IFDIR | 0755) << 16) | 0x10;
  std::string entry = name + "/";
  // Stored with method 0, as a folder has no data; the negative window bits select raw deflate,
  // without a zlib header.
  if (zipOpenNewFileInZip4_64(zip_, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS,
                              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kUnixHost << 8, 0, 0) != ZIP_OK)
    return false;
  return zipCloseFileInZip(zip_) == ZIP_OK;
}

bool ZipArchive::AddFile(const std::string& name, const std::string& source) {
  if (!zip_) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat below then refuses
  // whatever is not a regular file. Checking the descriptor rather than the path means the file
  // checked is the file read.
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);  // never through a link
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  zip_fileinfo info{};
  SetEntryTime(&info, st.st_mtime);
  info.external_fa = static_cast<uLong>(S_IFREG | (st.st_mode & 0777)) << 16;
  // The 32-bit size fields reserve 0xffffffff as a marker, so a file of 4294967295 bytes already
  // needs the ZIP64 form, and one byte less does not.
  int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
  if (zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kUnixHost << 8, 0, zip64) != ZIP_OK) {
    close(fd);
    return false;
  }
  bool ok = true;
  // 64 KiB kept off the stack, one buffer per thread, so archives can be packed on several threads
  // at once.
  static thread_local char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (zipWriteInFileInZip(zip_, buf, static_cast<unsigned>(n)) != ZIP_OK) {
      ok = false;
      break;
    }
  }
  close(fd);
  // The entry is closed even after a failed read or write, hence the call stands before ok in the
  // condition.
  return zipCloseFileInZip(zip_) == ZIP_OK && ok;
}

bool ZipArchive::Close() {
  if (!zip_) return true;
  bool ok = zipClose(zip_, nullptr) == ZIP_OK;
  // zipClose releases the handle even when it fails, so it must not be used again; a second Close
  // returns true.
  zip_ = nullptr;
  return ok;
}

// Names are appended to |names|, which is not cleared first; after a failure it may hold those
// read so far.
bool ZipArchive::ListEntries(const std::string& archive, std::vector<std::string>* names) {
  unzFile uf = unzOpen64(archive.c_str());
  if (!uf) return false;
  bool ok = true;
  for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
    char name[1025];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
      ok = false;
      break;
    }
    if (info.size_filename >= sizeof(name)) {
      ok = false;  // a name the buffer cut is no name we could check
      break;
    }
    names->push_back(std::string(name, info.size_filename));
  }
  unzClose(uf);
  return ok;
}

int ZipArchive::UnpackAll(const std::string& archive, const std::string& folder, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  if (folder.empty()) return fail("no folder");
  unzFile uf = unzOpen64(archive.c_str());
  if (!uf) return fail("cannot open archive " + archive);
  unz_global_info64 global{};
  // Tested before the folder is created, so an empty archive leaves nothing to remove.
  if (unzGetGlobalInfo64(uf, &global) != UNZ_OK || global.number_entry == 0) {
    unzClose(uf);
    return fail("archive holds no entry");
  }
  // An existing folder is an error. This lets the clean-up below delete the whole folder without
  // losing files that were there before.
  if (mkdir(folder.c_str(), 0755) != 0) {
    unzClose(uf);
    return fail("cannot create " + folder + ": " + strerror(errno));
  }
  std::string why;
  int count = 0;
  static thread_local char buf[1 << 16];
  int r = unzGoToFirstFile(uf);
  for (; r == UNZ_OK; r = unzGoToNextFile(uf)) {
    char raw[1025];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, raw, sizeof(raw), nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof(raw)) {
      why = "unreadable entry header";
      break;
    }
    // Built with the stored length, so a NUL inside the name survives and IsSafeEntryName can
    // refuse it instead of seeing a shortened name.
    std::string name(raw, info.size_filename);
    std::string reason;
    if (!IsSafeEntryName(name, &reason)) {
      why = "entry \"" + name + "\" refused: " + reason;
      break;
    }
    unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    bool unix_host = (info.version >> 8) == kUnixHost;
    // Mode bits count only for entries made on a Unix host; an entry whose type bits are 0 is let
    // through and treated by its name.
    if (unix_host && (mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG && (mode & S_IFMT) != S_IFDIR) {
      why = "entry \"" + name + "\" refused: link or special file";
      break;
    }
    bool is_dir = name.back() == '/' || name.back() == '\\' || (unix_host && (mode & S_IFMT) == S_IFDIR);
    std::vector<std::string> segs = Segments(name);
    std::string path = folder;
    // For the file "a/b/c" there are 3 segments and 2 folders to make, "a" and "a/b"; for the
    // folder "a/b/" both segments are folders. Parents are thus made even if the archive has no
    // entries for them.
    size_t dirs = is_dir ? segs.size() : segs.size() - 1;
    bool made = true;
    for (size_t i = 0; i < dirs && made; ++i) {
      path += "/" + segs[i];
      made = MakeDir(path);
    }
    if (!made) {
      why = "cannot create folder for \"" + name + "\"";
      break;
    }
    // Folder entries count too, but parents made only on the way to a file do not.
    ++count;
    if (is_dir) continue;
    path += "/" + segs.back();
    // Drops write permission for group and others and the set-id bits, and lets the owner read and
    // write: 0777 becomes 0755, 0444 becomes 0644. The umask may narrow this further.
    unsigned file_mode = unix_host && (mode & 0777) ? (mode & 0755) | 0600 : 0644;
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) {
      why = "cannot create \"" + name + "\": " + strerror(errno);
      break;
    }
    bool ok = unzOpenCurrentFile(uf) == UNZ_OK;
    if (ok) {
      int n;
      uint64_t written = 0;
      while ((n = unzReadCurrentFile(uf, buf, sizeof(buf))) > 0) {
        written += static_cast<uint64_t>(n);
        // Stops as soon as the data outgrows the size in the header, before the excess is written,
        // so a false size cannot fill the disk. The -1 makes the test after the loop fail.
        if (written > info.uncompressed_size || !WriteAll(fd, buf, static_cast<size_t>(n))) {
          n = -1;
          break;
        }
      }
      // A stream that ends early is damaged too (the CRC is only checked at the full size).
      ok = n == 0 && written == info.uncompressed_size;
      // Closing checks the CRC of what was read.
      ok = unzCloseCurrentFile(uf) == UNZ_OK && ok;
    }
    // close can report a late write error, so its result counts; it stands first so that the
    // descriptor is closed in either case.
    ok = close(fd) == 0 && ok;
    if (!ok) {
      why = "entry \"" + name + "\" is damaged or could not be written";
      break;
    }
  }
  // A full pass ends with UNZ_END_OF_LIST_OF_FILE. A break leaves r at UNZ_OK but has set |why|,
  // so the first reason is not overwritten.
  if (why.empty() && r != UNZ_END_OF_LIST_OF_FILE) why = "damaged archive directory";
  unzClose(uf);
  if (!why.empty()) {
    std::string parent = folder.substr(0, folder.find_last_of('/'));
    // Dot entries must go as well, or an unpacked ".name" would keep the folder alive.
    DeleteFolderTree(folder, parent, /*keep_dot_entries=*/false);
    return fail(why);
  }
  return count;
}

bool DeleteFolderTree(const std::string& path, const std::string& root, bool keep_dot_entries) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The added "/" stops a sibling with the same beginning: "/a/bc" is not below "/a/b". The dot
  // segments are refused because the comparison is textual: "/a/b/../c" begins with "/a/b/" yet
  // leads to "/a/c".
  if (r.empty() || p.size() <= r.size() + 1 || p.compare(0, r.size() + 1, r + "/") != 0 ||
      p.find("/../") != std::string::npos || p.find("/./") != std::string::npos ||
      (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0)) {
    LOG(LS_WARNING) << "refuse to delete " << path << ": not below " << root;
    return false;
  }
  // Neither the root nor a folder between it and the path may be a link: it could lead anywhere.
  for (size_t at = r.size(); at != std::string::npos; at = p.find('/', at + 1)) {
    // With root "/a" and path "/a/b/c" the steps are "/a" and "/a/b"; the path itself is looked at
    // after the loop. A step that does not exist is passed over.
    std::string step = p.substr(0, at);
    struct stat mid {};
    if (lstat(step.c_str(), &mid) == 0 && !S_ISDIR(mid.st_mode)) {
      LOG(LS_WARNING) << "refuse to delete " << path << ": " << step << " is no folder";
      return false;
    }
  }
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return true;  // nothing there
  if (!S_ISDIR(st.st_mode)) {
    // A link (or a file) where a folder is expected is removed itself, never followed.
    return unlink(p.c_str()) == 0;
  }
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is not needed: rmdir fails on a folder that still holds entries, so it alone
  // decides the answer.
  DeleteBelow(fd, keep_dot_entries);
  return rmdir(p.c_str()) == 0;
}

}  // namespace launcher
