// ZIP archives over minizip, shared by the launcher (update packages) and the shell (log
// archives): packing a folder, and unpacking an archive into a fresh folder with every entry
// name checked first.
#ifndef SHELL_ZIP_ARCHIVE_H_
#define SHELL_ZIP_ARCHIVE_H_

#include <string>
#include <vector>

// The launcher was the first user; the names keep its namespace.
namespace launcher {

// The non-empty pieces of |text| between any of |separators|.
std::vector<std::string> SplitByChars(const std::string& text, const std::string& separators);

// Whether an archive entry name may be unpacked below a folder: not empty, not absolute, no
// drive ("C:"), no "." or ".." segment; '\' counts as a separator as '/' does. |why| gets the
// reason of a refusal.
bool IsSafeEntryName(const std::string& name, std::string* why = nullptr);

// Deletes the folder and what lies below it, never following a link (a link is removed, not
// entered). Refused (false, logged) unless |path| lies strictly below |root|. Entries whose
// name begins with a dot stay (unless |keep_dot_entries| is false), and so does the folder
// holding them. True when the folder is gone afterwards.
bool DeleteFolderTree(const std::string& path, const std::string& root, bool keep_dot_entries = true);

class ZipArchive {
 public:
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Writing: creates (truncates) the archive.
  bool Create(const std::string& path);
  // A folder entry ("name/").
  bool AddFolder(const std::string& name);
  // A file entry with the content of the regular file |source| (a link is refused).
  bool AddFile(const std::string& name, const std::string& source);
  bool Close();

  // Unpacks every entry of |archive| into |folder|, which must not exist yet; its parent must.
  // Refuses the whole archive (nothing left behind) when it cannot be read, an entry name is
  // unsafe, an entry is a link, two entries collide or an entry is damaged.
  // Returns the number of entries, or -1 with |error| set.
  static int UnpackAll(const std::string& archive, const std::string& folder, std::string* error);

  // The entry names of an archive; false when it cannot be read.
  static bool ListEntries(const std::string& archive, std::vector<std::string>* names);

 private:
  void* zip_ = nullptr;
};

}  // namespace launcher

#endif  // SHELL_ZIP_ARCHIVE_H_
