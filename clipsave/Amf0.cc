/*
 * Serialises and parses the AMF0 value trees of FLV metadata over a bounded byte cursor. A value
 * is its marker byte followed by a big-endian payload; containers write their entries through
 * AS_Variable, which puts an optional key before the value. Reading runs the other way: an entry
 * peeks at the marker, has Create build the matching type, and that type's Read consumes marker
 * and payload. Write returns the bytes written and Read returns 0, both with -1 for failure, after
 * which the cursor may already have advanced. Nesting depth travels in the cursor, so one limit
 * covers the whole tree.
 */
#include "clipsave/Amf0.h"

#include <cstring>

#include "clipsave/FlvFormat.h"
#include "clipsave/Logger.h"

namespace Flash {

namespace {

// Bounds the recursion of the container Reads: 32 containers may be nested, and the 33rd is
// refused because depth has already reached 32.
const int kMaxDepth = 32;
const char kTag[] = "Flash";

// All or nothing: with too little room it copies nothing and leaves pos alone. A value made of
// several pieces can still stop halfway, with its earlier pieces written.
bool Put(Cursor& c, const void* p, size_t n) {
  if (c.left() < n) return false;
  std::memcpy(c.pos, p, n);
  c.pos += n;
  return true;
}
bool PutU8(Cursor& c, uint8_t v) { return Put(c, &v, 1); }
// Shifts make the output big-endian on any host: 300 goes out as 01 2C.
bool PutU16(Cursor& c, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Put(c, b, 2);
}
bool PutU32(Cursor& c, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  return Put(c, b, 4);
}
// The bit pattern is copied into an integer so that its high word can go first: 1.0 is
// 3FF0000000000000, so the first bytes are 3F F0.
bool PutDouble(Cursor& c, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return PutU32(c, static_cast<uint32_t>(bits >> 32)) && PutU32(c, static_cast<uint32_t>(bits));
}

bool Get(Cursor& c, void* p, size_t n) {
  if (c.left() < n) return false;
  std::memcpy(p, c.pos, n);
  c.pos += n;
  return true;
}
bool GetU8(Cursor& c, uint8_t& v) { return Get(c, &v, 1); }
bool GetU16(Cursor& c, uint16_t& v) {
  uint8_t b[2];
  if (!Get(c, b, 2)) return false;
  v = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}
bool GetU32(Cursor& c, uint32_t& v) {
  uint8_t b[4];
  if (!Get(c, b, 4)) return false;
  // The top byte is widened to unsigned before the shift; as an int, a byte of 0x80 or more would
  // be moved into the sign bit.
  v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | b[2] << 8 | b[3];
  return true;
}
bool GetDouble(Cursor& c, double& d) {
  uint32_t hi, lo;
  if (!GetU32(c, hi) || !GetU32(c, lo)) return false;
  uint64_t bits = static_cast<uint64_t>(hi) << 32 | lo;
  std::memcpy(&d, &bits, 8);
  return true;
}
// Only peeks; the container skips the three bytes itself. The mark is a zero-length key followed
// by the end marker, so it must be tested before an entry is read, or the two zeros would be taken
// for an empty key.
bool AtObjectEnd(const Cursor& c) {
  return c.left() >= 3 && c.pos[0] == 0 && c.pos[1] == 0 && c.pos[2] == amf0::kObjectEnd;
}

// Writes the marker byte; every value starts with it.
int Begin(Cursor& c, AS_Value* v, uint8_t*& start) {
  // Taken before the marker goes out, so the count that Done returns includes it.
  start = c.pos;
  return PutU8(c, static_cast<uint8_t>(v->type)) ? 0 : -1;
}
int Done(Cursor& c, uint8_t* start, bool ok) { return ok ? static_cast<int>(c.pos - start) : -1; }

}  // namespace

// Deleting a container deletes its entries, and each entry deletes its value, so one delete of the
// root frees the whole tree.
AS_Value::~AS_Value() {
  for (AS_Variable* m : members) delete m;
}
int AS_Value::Write(Cursor&) { return -1; }
int AS_Value::Read(Cursor&) { return -1; }
int AS_Value::Size() { return 0; }
std::string AS_Value::ToString() { return std::string(); }
double AS_Value::ToNumber() { return 0; }
bool AS_Value::ToBool() { return false; }
int AS_Value::ToInt() { return 0; }
void AS_Value::Dump() {}
AS_Value* AS_Value::Value() { return this; }

// Returns 0 even for an unknown marker and reports that case by a null *out, so callers must test
// the pointer. The caller owns the new value. Two markers share AS_String; the Read that follows
// stores the actual marker in type, so it is written back unchanged.
int AS_Value::Create(uint8_t marker, AS_Value** out) {
  if (!out) return -1;
  switch (marker) {
    case amf0::kNumber: *out = new AS_Double(); break;
    case amf0::kBoolean: *out = new AS_UInt8(); break;
    case amf0::kString:
    case amf0::kMovieClip: *out = new AS_String(); break;
    case amf0::kObject: *out = new AS_Object(); break;
    case amf0::kNull: *out = new AS_NullType(); break;
    case amf0::kReference: *out = new AS_UInt16(); break;
    case amf0::kEcmaArray: *out = new AS_ECMA_Array(); break;
    case amf0::kStrictArray: *out = new AS_Strict_Array(); break;
    case amf0::kDate: *out = new AS_Date(); break;
    case amf0::kLongString: *out = new AS_LongString(); break;
    default: *out = nullptr; break;
  }
  return 0;
}

AS_Variable* AS_Value::Find(const std::string& key) {
  for (AS_Variable* m : members)
    if (m->hasKey && m->name == key) return m;
  return nullptr;
}

// Takes ownership of value. An existing keyed entry keeps its position and has its old value
// deleted; otherwise a new entry goes at the end, so keys set this way stay unique.
void AS_Value::Set(const std::string& key, AS_Value* value) {
  if (AS_Variable* v = Find(key)) {
    // Setting the pointer the entry already holds must do nothing, or the value would be deleted
    // while still in use.
    if (v->value != value) {
      delete v->value;
      v->value = value;
    }
    return;
  }
  members.push_back(new AS_Variable(key, value));
}

bool AS_Value::Remove(const std::string& key) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if ((*it)->name != key) continue;
    delete *it;
    // The iterator is invalid after erase, which is harmless because the loop is left at once.
    members.erase(it);
    return true;
  }
  return false;
}

// Adds an entry without a key, as strict arrays need, and takes ownership of the value.
void AS_Value::Append(AS_Value* value) {
  if (!value) return;
  auto* v = new AS_Variable();
  v->value = value;
  members.push_back(v);
}

int AS_Value::WriteMembers(Cursor& c) {
  for (AS_Variable* m : members)
    if (m->Write(c) < 0) return -1;
  return 0;
}

int AS_Value::MembersSize() {
  int n = 0;
  for (AS_Variable* m : members) n += m->Size();
  return n;
}

// Entries.
AS_Variable::~AS_Variable() { delete value; }

// An entry without a value fails, and with it the container being written. For example, the key
// "fps" with a number takes 2 + 3 + 9 = 14 bytes.
int AS_Variable::Write(Cursor& c) {
  uint8_t* start = c.pos;
  if (hasKey) {
    size_t n = name.size() > 0xFFFF ? 0xFFFF : name.size();
    if (!PutU16(c, static_cast<uint16_t>(n)) || !Put(c, name.data(), n)) return -1;
  }
  if (!value || value->Write(c) < 0) return -1;
  return static_cast<int>(c.pos - start);
}

// hasKey must be set before the call, since the bytes alone don't tell whether a key comes first.
// On failure a key that was read stays consumed and stored in name.
int AS_Variable::Read(Cursor& c) {
  if (hasKey) {
    uint16_t n;
    if (!GetU16(c, n) || c.left() < n) return -1;
    name.assign(reinterpret_cast<const char*>(c.pos), n);
    c.pos += n;
  }
  if (c.left() < 1) return -1;
  AS_Value* v = nullptr;
  // The marker is looked at but not consumed, because the value's own Read expects to start on it.
  Create(*c.pos, &v);
  if (!v) return -1;
  if (v->Read(c) < 0) {
    delete v;
    return -1;
  }
  // The old value is replaced only once the new one has been read completely.
  delete value;
  value = v;
  return 0;
}

int AS_Variable::Size() { return (hasKey ? static_cast<int>(name.size()) + 2 : 0) + (value ? value->Size() : 0); }
std::string AS_Variable::ToString() { return value ? value->ToString() : std::string(); }
double AS_Variable::ToNumber() { return value ? value->ToNumber() : 0; }
bool AS_Variable::ToBool() { return value ? value->ToBool() : false; }
int AS_Variable::ToInt() { return value ? value->ToInt() : 0; }
void AS_Variable::Dump() {
  LogLine(kTag, "(Variable) %s = \n", name.c_str());
  if (value) value->Dump();
}

// Scalars.
int AS_Double::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  return Done(c, s, PutDouble(c, number));
}
int AS_Double::Read(Cursor& c) {
  uint8_t m;
  if (!GetU8(c, m) || !GetDouble(c, number)) return -1;
  type = m;
  return 0;
}
// Narrowing to float rounds the logged figure only: 16777217 is logged as 16777216.000000, while
// number keeps its value.
void AS_Double::Dump() { LogLine(kTag, "(Double) %s : %f\n", name.c_str(), static_cast<double>(static_cast<float>(number))); }

int AS_UInt8::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  return Done(c, s, PutU8(c, byte));
}
int AS_UInt8::Read(Cursor& c) {
  uint8_t m;
  if (!GetU8(c, m) || !GetU8(c, byte)) return -1;
  type = m;
  return 0;
}
void AS_UInt8::Dump() { LogLine(kTag, "(UInt8) %s : %d\n", name.c_str(), byte); }

int AS_UInt16::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  return Done(c, s, PutU16(c, number));
}
int AS_UInt16::Read(Cursor& c) {
  uint8_t m;
  if (!GetU8(c, m) || !GetU16(c, number)) return -1;
  type = m;
  return 0;
}
void AS_UInt16::Dump() { LogLine(kTag, "(UInt16) %s : %d\n", name.c_str(), number); }

// Shared by Write and Size so that both agree on the length. The cap is what a 16-bit length field
// can hold: a text of 70000 characters counts as 65535.
static size_t TextLength(const std::string& s) {
  size_t n = std::strlen(s.c_str());  // up to the first NUL
  return n > 0xFFFF ? 0xFFFF : n;
}

int AS_String::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  size_t n = TextLength(text);
  return Done(c, s, PutU16(c, static_cast<uint16_t>(n)) && Put(c, text.data(), n));
}
int AS_String::Read(Cursor& c) {
  uint8_t m;
  uint16_t n;
  if (!GetU8(c, m) || !GetU16(c, n) || c.left() < n) return -1;
  type = m;
  text.assign(reinterpret_cast<const char*>(c.pos), n);
  c.pos += n;
  return 0;
}
int AS_String::Size() { return static_cast<int>(TextLength(text)) + 3; }
void AS_String::Dump() { LogLine(kTag, "(String) %s : %s\n", name.c_str(), text.c_str()); }

// The 32-bit length lets the whole text through, embedded NULs included, unlike AS_String.
int AS_LongString::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  return Done(c, s, PutU32(c, static_cast<uint32_t>(text.size())) && Put(c, text.data(), text.size()));
}
int AS_LongString::Read(Cursor& c) {
  uint8_t m;
  uint32_t n;
  if (!GetU8(c, m) || !GetU32(c, n) || c.left() < n) return -1;
  type = m;
  text.assign(reinterpret_cast<const char*>(c.pos), n);
  c.pos += n;
  return 0;
}
void AS_LongString::Dump() { LogLine(kTag, "(LongString) %s : %s\n", name.c_str(), text.c_str()); }

int AS_NullType::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  return Done(c, s, true);
}
int AS_NullType::Read(Cursor& c) {
  uint8_t m;
  if (!GetU8(c, m)) return -1;
  type = m;
  return 0;
}

int AS_Date::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  // The signed zone is sent as its two's complement bits, which Read casts back: -60 goes out as
  // FF C4.
  return Done(c, s, PutDouble(c, millis) && PutU16(c, static_cast<uint16_t>(zone)));
}
int AS_Date::Read(Cursor& c) {
  uint8_t m;
  uint16_t z;
  if (!GetU8(c, m) || !GetDouble(c, millis) || !GetU16(c, z)) return -1;
  type = m;
  zone = static_cast<int16_t>(z);
  return 0;
}

// Containers.
int AS_Object::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  const uint8_t end[3] = {0, 0, amf0::kObjectEnd};
  return Done(c, s, WriteMembers(c) == 0 && Put(c, end, 3));
}
// Entries run until the end mark, with no count before them. Data that ends without the mark makes
// the next entry fail, and so the whole object; entries read before that stay in members until the
// object is deleted.
int AS_Object::Read(Cursor& c) {
  uint8_t m;
  if (c.depth >= kMaxDepth || !GetU8(c, m)) return -1;
  type = m;
  ++c.depth;
  int result = 0;
  while (!AtObjectEnd(c)) {
    auto* v = new AS_Variable();
    v->hasKey = true;
    if (v->Read(c) < 0) {
      delete v;
      result = -1;
      break;
    }
    members.push_back(v);
  }
  // Restored on the failure path too, because an enclosing array may carry on with the same
  // cursor.
  --c.depth;
  if (result < 0) return -1;
  // The loop ends without an error only at the end mark, so these three bytes are known to be
  // there.
  c.pos += 3;
  return 0;
}
void AS_Object::Dump() {
  LogLine(kTag, "(ECMA_Object - Begin) : %s\n", name.c_str());
  for (AS_Variable* m : members) m->Dump();
  LogLine(kTag, "--- ECMA Object End\n");
}

int AS_ECMA_Array::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  const uint8_t end[3] = {0, 0, amf0::kObjectEnd};
  return Done(c, s, PutU32(c, static_cast<uint32_t>(members.size())) && WriteMembers(c) == 0 && Put(c, end, 3));
}
// More lenient than AS_Object: once the marker and count are read it returns 0 with whatever
// entries could be read.
int AS_ECMA_Array::Read(Cursor& c) {
  uint8_t m;
  uint32_t count;
  if (c.depth >= kMaxDepth || !GetU8(c, m) || !GetU32(c, count)) return -1;
  type = m;
  ++c.depth;
  if (!(count & 0x80000000u)) {
    // The count is not trusted: the entries end with the data or at the end marker.
    for (uint32_t i = 0; i < count && c.left() > 0 && !AtObjectEnd(c); ++i) {
      uint8_t* before = c.pos;
      auto* v = new AS_Variable();
      v->hasKey = true;
      if (v->Read(c) < 0) {
        delete v;
        if (c.pos == before) break;  // no progress: the rest cannot be read either
        // The failed entry is dropped and reading resumes where it stopped. Each retry has
        // consumed at least one byte, so the loop ends.
        continue;
      }
      members.push_back(v);
    }
  }
  --c.depth;
  // The end mark is optional here; without it the cursor stays just after the last bytes read.
  if (AtObjectEnd(c)) c.pos += 3;
  return 0;
}
void AS_ECMA_Array::Dump() {
  LogLine(kTag, "(ECMA_Array - Begin) : %s\n", name.c_str());
  for (AS_Variable* m : members) m->Dump();
  LogLine(kTag, "--- ECMA Array End\n");
}

int AS_Strict_Array::Write(Cursor& c) {
  uint8_t* s;
  if (Begin(c, this, s) < 0) return -1;
  if (!PutU32(c, static_cast<uint32_t>(members.size()))) return -1;
  for (AS_Variable* m : members) {
    // Elements are identified by position, so the flag is cleared to make the entry write its
    // value alone, even if it was added with a key.
    m->hasKey = false;
    if (m->Write(c) < 0) return -1;
  }
  return Done(c, s, true);
}
int AS_Strict_Array::Read(Cursor& c) {
  uint8_t m;
  uint32_t count;
  if (c.depth >= kMaxDepth || !GetU8(c, m) || !GetU32(c, count)) return -1;
  type = m;
  ++c.depth;
  for (uint32_t i = 0; i < count && c.left() > 0; ++i) {
    uint8_t* before = c.pos;
    auto* v = new AS_Variable();
    if (v->Read(c) < 0) {
      delete v;
      // Without a key to consume, an unknown marker leaves the cursor in place, and every further
      // attempt would meet the same byte.
      if (c.pos == before) break;
      continue;
    }
    members.push_back(v);
  }
  --c.depth;
  return 0;
}
void AS_Strict_Array::Dump() { LogLine(kTag, "--- ECMA Strict Array with %d elems\n", static_cast<int>(members.size())); }

}  // namespace Flash
