// Reads a .gaf file (JSON text) into a GAFFile. Every value is checked: a
// wrong type, a number out of range, a reference to something the file does
// not define, a timeline nested in itself or one that would build too many
// objects fails the read with a logged
// reason, and nothing of the partly read file is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "GAFFile.h"

namespace gaf {

class GAFReader {
 public:
  static constexpr size_t kMaxFileBytes = 16u << 20;
  static constexpr size_t kMaxItems = 100000;  // per list: atlases, regions, frames, states...
  // What one object of any timeline may build: sub-objects in all, and
  // timelines inside timelines.
  static constexpr uint64_t kMaxObjects = 100000;
  static constexpr uint32_t kMaxNesting = 32;

  // `name` only names the file in log lines.
  bool read(const char* data, size_t size, const std::string& name, GAFFile* out);
  const std::string& error() const { return error_; }

  // "<major>.<minor>" with the major version this runtime plays.
  static bool isVersionPlayable(const std::string& version);

 private:
  std::string error_;
};

}  // namespace gaf
