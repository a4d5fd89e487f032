// A file the player reads: names are resolved through the engine's file
// utilities, so that movies inside search paths and packages play; data the
// engine has but that cannot be opened in place is copied to
// <writable path>temp/<n>.swf first. Reading is bounded: the whole file, at
// most kMaxFileBytes, regular files only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gameswf {

class tu_file {
 public:
  tu_file(const char* name, const char* mode);
  // A file over bytes in memory (tests, fuzzing).
  tu_file(const uint8_t* data, size_t size);
  ~tu_file();
  tu_file(const tu_file&) = delete;
  tu_file& operator=(const tu_file&) = delete;

  bool get_error() const { return m_error; }
  // The whole content (from the current position); false when it cannot be read
  // or exceeds the bound.
  bool read_all(std::vector<uint8_t>* out);
  const std::string& get_path() const { return m_path; }

  static constexpr size_t kMaxFileBytes = 256u << 20;
  // Number of the last temporary copy made by this process (0: none yet).
  static int last_copy_number();

 private:
  bool open_regular(const std::string& path, const char* mode);
  FILE* m_file = nullptr;
  std::vector<uint8_t> m_memory;
  bool m_in_memory = false;
  bool m_error = true;
  std::string m_path;
};

}  // namespace gameswf
