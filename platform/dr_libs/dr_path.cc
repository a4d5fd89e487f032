/*
 * Opens a path without blocking, then checks the open descriptor rather than the path, so the file
 * tested is the file read. A separate encoder turns wide paths into the byte form that open takes.
 */
#include "dr_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* dr_libs_open_regular(const char* path, uint64_t* size) {
  if (!path || !*path) return nullptr;
  // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat refuses it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // The flag was needed for the open alone; later reads through the stream should block normally.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return nullptr;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return f;
}

std::string dr_libs_wide_to_utf8(const wchar_t* path) {
  std::string out;
  for (; path && *path; ++path) {
    uint32_t c = static_cast<uint32_t>(*path);
    // Surrogates and values past the Unicode range have no UTF-8 form, so U+FFFD replaces them and
    // comes out as EF BF BD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
