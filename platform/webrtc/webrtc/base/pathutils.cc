/*
 * Splits a path into folder, base name and extension, and joins the parts again. Paths and folders
 * pass through Normalized, which turns both kinds of slash into the object's own delimiter before
 * anything is searched or stored. SetFolder and AppendFolder leave a non-empty folder ending in
 * that delimiter, so pathname() can simply concatenate the three parts.
 */
#include "webrtc/base/pathutils.h"

#include <algorithm>

namespace rtc {

namespace {
std::string Normalized(std::string text, char delimiter) {
  std::replace_if(text.begin(), text.end(), Pathname::IsFolderDelimiter, delimiter);
  return text;
}
}  // namespace

Pathname::Pathname() : folder_delimiter_(DefaultFolderDelimiter()) {}

Pathname::Pathname(const std::string& pathname) : folder_delimiter_(DefaultFolderDelimiter()) {
  SetPathname(pathname);
}

Pathname::Pathname(const std::string& folder, const std::string& filename)
    : folder_delimiter_(DefaultFolderDelimiter()) {
  SetPathname(folder, filename);
}

void Pathname::Normalize() { folder_ = Normalized(folder_, folder_delimiter_); }

void Pathname::clear() {
  folder_.clear();
  basename_.clear();
  extension_.clear();
}

bool Pathname::empty() const { return folder_.empty() && basename_.empty() && extension_.empty(); }

std::string Pathname::url() const {
  std::string s = "file://";
  if (!folder_.empty() && folder_[0] != '/') s += '/';
  return s + pathname();
}

std::string Pathname::pathname() const { return folder_ + basename_ + extension_; }

void Pathname::SetPathname(const std::string& pathname) {
  std::string path = Normalized(pathname, folder_delimiter_);
  // Splits at the last delimiter, which stays with the folder: "a\b/c.tar.gz" becomes folder
  // "a/b/", base name "c.tar" and extension ".gz".
  size_t pos = path.rfind(folder_delimiter_);
  if (pos != std::string::npos) {
    SetFolder(path.substr(0, pos + 1));
    SetFilename(path.substr(pos + 1));
  } else {
    SetFolder(std::string());
    SetFilename(path);
  }
}

void Pathname::SetPathname(const std::string& folder, const std::string& filename) {
  SetFolder(folder);
  SetFilename(filename);
}

void Pathname::AppendPathname(const std::string& pathname) {
  std::string full = pathname;
  Pathname other(full);
  AppendFolder(other.folder());
  // The file name is replaced even when the appended path has none, so appending "x/" clears it.
  SetFilename(other.filename());
}

std::string Pathname::folder_name() const {
  if (folder_.size() < 2) return folder_;
  // Starting at size - 2 skips the trailing delimiter: for "/a/b/" the search begins at index 3,
  // finds index 2 and returns "b/".
  size_t pos = folder_.rfind(folder_delimiter_, folder_.size() - 2);
  return pos == std::string::npos ? folder_ : folder_.substr(pos + 1);
}

std::string Pathname::parent_folder() const {
  if (folder_.size() < 2) return std::string();
  size_t pos = folder_.rfind(folder_delimiter_, folder_.size() - 2);
  return pos == std::string::npos ? std::string() : folder_.substr(0, pos + 1);
}

void Pathname::SetFolder(const std::string& folder) {
  folder_ = Normalized(folder, folder_delimiter_);
  if (!folder_.empty() && folder_.back() != folder_delimiter_) folder_ += folder_delimiter_;
}

void Pathname::AppendFolder(const std::string& folder) {
  std::string f = Normalized(folder, folder_delimiter_);
  if (f.empty()) return;
  // Avoids a doubled delimiter, so "a/" plus "/b" gives "a/b/". With an empty folder the leading
  // one stays, which keeps "/b" absolute.
  if (!folder_.empty() && f[0] == folder_delimiter_) f.erase(0, 1);
  folder_ += f;
  if (!folder_.empty() && folder_.back() != folder_delimiter_) folder_ += folder_delimiter_;
}

bool Pathname::SetBasename(const std::string& basename) {
  if (basename.find_first_of("/\\") != std::string::npos) return false;
  basename_ = basename;
  return true;
}

bool Pathname::SetExtension(const std::string& extension) {
  // The dot search starts at index 1, so "txt" and ".txt" are accepted while ".tar.gz" is refused
  // and the old extension stays.
  if (extension.find_first_of("/\\") != std::string::npos ||
      extension.find('.', 1) != std::string::npos) {
    return false;
  }
  extension_ = extension;
  if (!extension_.empty() && extension_[0] != '.') extension_.insert(0, ".");
  return true;
}

bool Pathname::SetFilename(const std::string& filename) {
  if (filename.find_first_of("/\\") != std::string::npos) return false;
  size_t pos = filename.rfind('.');
  // A name whose only dot comes first, such as ".profile", is all base name and has no extension.
  if (pos == std::string::npos || pos == 0) {
    basename_ = filename;
    extension_.clear();
  } else {
    basename_ = filename.substr(0, pos);
    extension_ = filename.substr(pos);
  }
  return true;
}

}  // namespace rtc
