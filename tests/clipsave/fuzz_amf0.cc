// Decodes arbitrary bytes as one AMF0 value, then measures and writes it back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clipsave/Amf0.h"
#include "clipsave/ClipSaveApi.h"

namespace {
void Quiet(void*, const char*, const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClipSaveSetLogHook(&Quiet, nullptr);
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  Flash::AS_Value* raw = nullptr;
  Flash::AS_NullType factory;
  // The first byte picks the type to create, and the cursor below starts at that same byte, not
  // after it.
  factory.Create(bytes[0], &raw);
  std::unique_ptr<Flash::AS_Value> value(raw);
  if (!value) return 0;
  Flash::Cursor in{bytes.data(), bytes.data() + bytes.size()};
  if (value->Read(in) < 0) return 0;
  value->Dump();
  int n = value->Size();
  // The output buffer is allocated from this figure, so 64 MiB is the most one input can ask for.
  if (n <= 0 || n > (1 << 26)) return 0;
  // Exactly Size() bytes, so a longer Write leaves the allocation.
  std::vector<uint8_t> out(static_cast<size_t>(n));
  Flash::Cursor c{out.data(), out.data() + out.size()};
  value->Write(c);
  return 0;
}
