#ifndef WEBRTC_BASE_PATHUTILS_H_
#define WEBRTC_BASE_PATHUTILS_H_

#include <string>

namespace rtc {

// A path split into folder (with its trailing '/'), base name and extension
// (with its dot). Both '/' and '\' separate folders on input; '/' is written.
class Pathname {
 public:
  static bool IsFolderDelimiter(char ch) { return ch == '/' || ch == '\\'; }
  static char DefaultFolderDelimiter() { return '/'; }

  Pathname();
  Pathname(const Pathname&) = default;
  Pathname& operator=(const Pathname&) = default;
  Pathname(const std::string& pathname);  // NOLINT: implicit like the original
  Pathname(const std::string& folder, const std::string& filename);

  void SetFolderDelimiter(char delimiter) { folder_delimiter_ = delimiter; }
  // Turns every separator into the folder delimiter.
  void Normalize();

  void clear();
  bool empty() const;

  std::string url() const;  // "file:///..."

  std::string pathname() const;
  void SetPathname(const std::string& pathname);
  void SetPathname(const std::string& folder, const std::string& filename);
  // Appends a relative path: its folders to ours, its file name as ours.
  void AppendPathname(const std::string& pathname);

  std::string folder() const { return folder_; }
  // The last folder's name, with its trailing delimiter.
  std::string folder_name() const;
  std::string parent_folder() const;
  void SetFolder(const std::string& folder);
  void AppendFolder(const std::string& folder);

  std::string basename() const { return basename_; }
  bool SetBasename(const std::string& basename);

  std::string extension() const { return extension_; }
  bool SetExtension(const std::string& extension);

  std::string filename() const { return basename_ + extension_; }
  bool SetFilename(const std::string& filename);

 private:
  std::string folder_, basename_, extension_;
  char folder_delimiter_;
};

}  // namespace rtc

#endif  // WEBRTC_BASE_PATHUTILS_H_
