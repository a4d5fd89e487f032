/*
 * Converts between Lua tables and protobuf messages whose types are known only at run time.
 * Scripts first register serialized descriptor sets, which are built into a descriptor pool kept
 * per Lua state in the registry; encode and decode then look a type up by name, create a dynamic
 * message from it and walk its fields by reflection. Encoding reads a table into the message and
 * serializes it, decoding parses the bytes and pushes a table. Failures reach the script as nil
 * and a text, and limits on bytes, nesting and values bound the work of a call.
 */
#include "tovel_cocos/lua_protobuf.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "webrtc/base/logging.h"

namespace tovel_cocos {
namespace {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::Message;
using gp::Reflection;

// Registry key of the userdata box that holds this state's TypeSet pointer.
constexpr char kTypesKey[] = "protobuf.c.types";
// 64 MiB, or 67108864 bytes. It applies to descriptor sets, encoded messages and input to decode,
// and keeps the casts of sizes to int in range.
constexpr size_t kMaxBytes = 64u << 20;
constexpr int kMaxDepth = 64;
// 1048576 values for one encode or decode call, counted over the whole message and not per field.
constexpr size_t kMaxValues = 1u << 20;
constexpr size_t kMaxFiles = 4096;
// Doubles hold every integer up to 2^53; larger 64-bit values travel as text.
constexpr int64_t kExactLimit = int64_t{1} << 53;

// One build of the registered files. The factory's messages point into the pool,
// so it goes first.
struct Pool {
  gp::DescriptorPool descriptors;
  std::unique_ptr<gp::DynamicMessageFactory> factory = std::make_unique<gp::DynamicMessageFactory>(&descriptors);
  ~Pool() { factory.reset(); }
};

// The types one Lua state registered.
struct TypeSet {
  // Kept beside the built pool because every registration that adds files builds all of them again
  // in a fresh pool.
  std::vector<gp::FileDescriptorProto> files;
  std::unique_ptr<Pool> pool = std::make_unique<Pool>();
};

// Keeps only the first message of a failing build, as later ones are often consequences of it.
class FirstError : public gp::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& file, const std::string& element, const Message*, ErrorLocation,
                const std::string& message) override {
    if (text.empty()) text = file + ": " + (element.empty() ? "" : element + ": ") + message;
  }
  std::string text;
};

std::string NumberText(double d) {
  char buf[40];
  // 17 significant digits identify a double exactly, so 0.1 shows as 0.10000000000000001. The
  // longest result, with sign and exponent, fits the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // C0 and C1 are left out because they could only start overlong two-byte forms. The mask keeps
    // the payload bits of the lead byte: E2 82 AC starts with 2 and becomes 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 passes the loop with cp 0,
    // below 0x800, and is refused here as overlong.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool NeedsUtf8(const FieldDescriptor* f) {
  // Bytes fields share the string C++ type but not this rule, and neither do strings from files
  // that are not proto3.
  return f->type() == FieldDescriptor::TYPE_STRING && f->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3;
}

// An enum from a file that is not proto3 accepts only its declared numbers; Encoder::Enum enforces
// that.
bool IsClosed(const gp::EnumDescriptor* e) { return e->file()->syntax() != gp::FileDescriptor::SYNTAX_PROTO3; }

// Adds the files of a serialized descriptor set; returns how many were new, or -1.
// The files are built in a new pool with the ones registered before, so a set that
// fails leaves the types as they were.
int AddFiles(TypeSet* set, const std::string& bytes, std::string* error) {
  if (bytes.size() > kMaxBytes) {
    *error = "descriptor set of " + std::to_string(bytes.size()) + " bytes is over the limit";
    return -1;
  }
  gp::FileDescriptorSet parsed;
  gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kMaxDepth);
  // The partial parse does not check required fields, so IsInitialized does. ConsumedEntireMessage
  // refuses input where parsing stopped at a stray end-group tag before the end.
  if (!parsed.ParsePartialFromCodedStream(&in) || !in.ConsumedEntireMessage() || !parsed.IsInitialized()) {
    *error = "the bytes are not a FileDescriptorSet";
    return -1;
  }
  if (parsed.file_size() == 0) {
    *error = "the descriptor set has no files";
    return -1;
  }
  std::map<std::string, std::string> known;  // name -> serialized content
  // Whole files are compared by their serialized bytes, so registering the same file again is
  // harmless while a changed one under the same name is an error.
  for (const auto& f : set->files) known[f.name()] = f.SerializeAsString();
  std::vector<gp::FileDescriptorProto> all = set->files;
  for (const auto& f : parsed.file()) {
    if (f.name().empty()) {
      *error = "a file of the descriptor set has no name";
      return -1;
    }
    std::string content = f.SerializeAsString();
    auto it = known.find(f.name());
    if (it != known.end()) {
      // Also covers a file listed twice within one set, because new files are entered into the
      // same map.
      if (it->second == content) continue;
      *error = f.name() + " is already registered with other content";
      return -1;
    }
    known.emplace(f.name(), std::move(content));
    all.push_back(f);
  }
  int added = static_cast<int>(all.size() - set->files.size());
  // Nothing new, so the current pool and its prototypes stay in use.
  if (added == 0) return 0;
  if (all.size() > kMaxFiles) {
    *error = "more than " + std::to_string(kMaxFiles) + " files";
    return -1;
  }
  auto pool = std::make_unique<Pool>();
  std::vector<bool> built(all.size(), false);
  size_t left = all.size();
  // The pool needs a file's imports before the file itself, so this goes over the list in rounds.
  // With a importing b and the order a, b, the first round skips a and builds b, and the second
  // builds a.
  while (left > 0) {
    bool progress = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (built[i]) continue;
      bool ready = true;
      for (const auto& dep : all[i].dependency())
        if (!pool->descriptors.FindFileByName(dep)) ready = false;
      if (!ready) continue;
      FirstError errors;
      // An error here abandons only the new pool; the set still holds the old one.
      if (!pool->descriptors.BuildFileCollectingErrors(all[i], &errors)) {
        *error = errors.text.empty() ? all[i].name() + " does not build" : errors.text;
        return -1;
      }
      built[i] = true;
      --left;
      progress = true;
    }
    // A round that built nothing would repeat forever, so it ends the attempt and names an import
    // that is not in the pool.
    if (!progress) {
      for (size_t i = 0; i < all.size(); ++i) {
        if (built[i]) continue;
        for (const auto& dep : all[i].dependency()) {
          if (pool->descriptors.FindFileByName(dep)) continue;
          *error = all[i].name() + " imports " + dep +
                   (known.count(dep) ? " in a cycle" : ", which is neither registered nor in the set");
          return -1;
        }
      }
      *error = "the files of the set import each other in a cycle";
      return -1;
    }
  }
  // The only point where the set changes, reached once every file is built. The old pool goes away
  // here, so no descriptor or prototype from it may be kept across a registration.
  set->pool = std::move(pool);
  set->files = std::move(all);
  return added;
}

// Reads a Lua table into a message. On failure `error` says where and why; the
// Lua stack is left for the caller to reset.
class Encoder {
 public:
  // One encoder serves one message: path_, error_ and values_ build up during the call and are not
  // reset.
  explicit Encoder(lua_State* L) : L_(L) {}

  // index must be absolute, because lua_next and the nested calls push values that would shift a
  // relative one. The top message has depth 1, so level 64 is accepted and level 65 fails; this
  // also stops a table that contains itself.
  bool Table(int index, Message* msg, int depth) {
    if (depth > kMaxDepth)
      return Fail("more than " + std::to_string(kMaxDepth) + " levels of nesting (a table inside itself?)");
    // Every nesting level leaves a key and a value on the stack, more than the default room allows
    // for deep tables.
    if (!lua_checkstack(L_, 8)) return Fail("out of Lua stack");
    const Descriptor* d = msg->GetDescriptor();
    // Remembers which field each oneof got. Without it the second member would silently replace
    // the first, and lua_next gives no order to say which one that is.
    std::map<const gp::OneofDescriptor*, const FieldDescriptor*> chosen;
    lua_pushnil(L_);
    while (lua_next(L_, index)) {
      int value = lua_gettop(L_);
      // Checked before lua_tolstring, which would turn a number key into a string in place and
      // confuse the next lua_next.
      if (lua_type(L_, value - 1) != LUA_TSTRING)
        return Fail(std::string("field names are strings; got a ") + TypeName(value - 1) + " key");
      size_t n = 0;
      const char* k = lua_tolstring(L_, value - 1, &n);
      std::string name(k, n);
      const FieldDescriptor* f = d->FindFieldByName(name);
      if (!f) return Fail("no field '" + name + "' in " + d->full_name());
      // The synthetic oneof of a proto3 optional field does not count here, only oneofs written in
      // the schema.
      if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
        auto [it, fresh] = chosen.emplace(o, f);
        if (!fresh) return Fail("fields " + it->second->name() + " and " + name + " of oneof " + o->name() + " are both set");
      }
      path_.push_back(name);
      // On failure the path is left unpopped, so Error can show where it happened.
      if (!Field(value, msg, f, depth)) return false;
      path_.pop_back();
      // Pops the value but leaves the key, which lua_next needs to continue.
      lua_pop(L_, 1);
    }
    return true;
  }

  // The failure with the path of fields to it.
  std::string Error(const std::string& type) const {
    // A deep path shows its ends only.
    constexpr size_t kEnds = 4;
    std::string where = type;
    for (size_t i = 0; i < path_.size(); ++i) {
      // With 14 steps the first 4 are written, then "...(6 more)..."; i becomes 9 and the loop's
      // increment goes on at 10, so the last 4 follow.
      if (path_.size() > 3 * kEnds && i == kEnds) {
        where += "...(" + std::to_string(path_.size() - 2 * kEnds) + " more)...";
        i = path_.size() - kEnds - 1;
        continue;
      }
      where += (path_[i][0] == '[' ? "" : ".") + path_[i];
    }
    return where + ": " + error_;
  }

 private:
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  const char* TypeName(int i) const { return lua_typename(L_, lua_type(L_, i)); }
  bool Expected(const char* what, int i) { return Fail(std::string(what) + " expected, got " + TypeName(i)); }

  bool Field(int value, Message* msg, const FieldDescriptor* f, int depth) {
    // Map fields also count as repeated, so this test has to come first.
    if (f->is_map()) return Map(value, msg, f, depth);
    if (f->is_repeated()) return Sequence(value, msg, f, depth);
    return Put(value, msg, f, false, depth);
  }

  bool Sequence(int value, Message* msg, const FieldDescriptor* f, int depth) {
    // Checks all keys before adding anything, then reads the elements by index, because lua_next
    // promises no order.
    if (lua_type(L_, value) != LUA_TTABLE) return Expected("a sequence {v1, v2, ...}", value);
    size_t count = 0;
    bool whole = true;
    double highest = 0;
    lua_pushnil(L_);
    while (lua_next(L_, value)) {
      lua_pop(L_, 1);
      ++count;
      // The value is already popped, so the key is at -1. A key that is not a number becomes -1
      // and fails the test below.
      double k = lua_type(L_, -1) == LUA_TNUMBER ? lua_tonumber(L_, -1) : -1;
      if (!(k >= 1 && std::floor(k) == k)) whole = false;
      else if (k > highest) highest = k;
    }
    // Distinct whole keys from 1 up whose highest equals their count must be exactly 1 to n. Keys
    // 1, 2 and 4 give count 3 and highest 4, a hole; an empty table gives 0 and 0 and is accepted.
    if (!whole || highest != static_cast<double>(count))
      return Fail("a sequence {v1, v2, ...} expected: keys 1 to n only");
    if (count > kMaxValues) return Fail("more than " + std::to_string(kMaxValues) + " values");
    for (size_t i = 1; i <= count; ++i) {
      lua_rawgeti(L_, value, static_cast<int>(i));
      path_.push_back("[" + std::to_string(i) + "]");
      if (!Put(lua_gettop(L_), msg, f, true, depth)) return false;
      path_.pop_back();
      lua_pop(L_, 1);
    }
    return true;
  }

  bool Map(int value, Message* msg, const FieldDescriptor* f, int depth) {
    if (lua_type(L_, value) != LUA_TTABLE) return Expected("a table {key = value}", value);
    const Descriptor* entry = f->message_type();
    const FieldDescriptor* key_field = entry->map_key();
    const FieldDescriptor* value_field = entry->map_value();
    lua_pushnil(L_);
    while (lua_next(L_, value)) {
      int v = lua_gettop(L_);
      path_.push_back("[" + KeyText(v - 1) + "]");
      // Through reflection a map is a repeated field of entry messages, each with a key field and
      // a value field.
      Message* e = msg->GetReflection()->AddMessage(msg, f);
      // The entry is a nested message in the encoding, so it uses up a level: a message value is
      // checked at depth + 2. The key and the value each count towards the value limit.
      if (!Put(v - 1, e, key_field, false, depth + 1) || !Put(v, e, value_field, false, depth + 1)) return false;
      path_.pop_back();
      lua_pop(L_, 1);
    }
    return true;
  }

  std::string KeyText(int i) const {
    // Switching on the type keeps lua_tolstring away from number keys, which it would convert in
    // place during Map's traversal. Text is cut to 40 bytes to keep errors short.
    switch (lua_type(L_, i)) {
      case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L_, i, &n);
        return std::string(s, n > 40 ? 40 : n);
      }
      case LUA_TNUMBER: return NumberText(lua_tonumber(L_, i));
      case LUA_TBOOLEAN: return lua_toboolean(L_, i) ? "true" : "false";
      default: return TypeName(i);
    }
  }

  // A whole number in [lo, hi] from a Lua number, or for 64-bit fields from its
  // decimal text.
  bool Signed(int i, const FieldDescriptor* f, int64_t lo, int64_t hi, int64_t* out) {
    int64_t v = 0;
    if (lua_type(L_, i) == LUA_TNUMBER) {
      double d = lua_tonumber(L_, i);
      // NaN fails the floor comparison and the infinities fail the bounds. The upper bound is
      // exclusive because 2^63 is exact as a double but does not fit an int64_t, whereas -2^63
      // does.
      if (!(std::floor(d) == d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return Fail("whole number in range expected, got " + NumberText(d));
      v = static_cast<int64_t>(d);
    } else if (lua_type(L_, i) == LUA_TSTRING && Is64(f)) {
      size_t n = 0;
      const char* s = lua_tolstring(L_, i, &n);
      char* end = nullptr;
      errno = 0;
      long long parsed = std::strtoll(s, &end, 10);
      // strtoll itself would skip leading spaces and take a plus sign, so the first character is
      // checked. The end test refuses "12x" and embedded zero bytes, and errno refuses
      // 9223372036854775808, one above the maximum.
      if (n == 0 || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9')) || end != s + n || errno != 0)
        return Fail("decimal whole number expected, got '" + KeyText(i) + "'");
      v = parsed;
    } else {
      return Expected(Is64(f) ? "number or decimal text" : "number", i);
    }
    // Narrows to the field's own type: 3000000000 is a whole number but too large for an int32
    // field.
    if (v < lo || v > hi) return Fail(std::to_string(v) + " is out of the range of " + f->type_name());
    *out = v;
    return true;
  }

  bool Unsigned(int i, const FieldDescriptor* f, uint64_t hi, uint64_t* out) {
    uint64_t v = 0;
    if (lua_type(L_, i) == LUA_TNUMBER) {
      double d = lua_tonumber(L_, i);
      // The bound is 2^64, exclusive, for the same reason as in Signed; negative numbers are
      // refused before the cast, which is undefined for them.
      if (!(std::floor(d) == d) || d < 0 || d >= 18446744073709551616.0)
        return Fail("whole number from 0 in range expected, got " + NumberText(d));
      v = static_cast<uint64_t>(d);
    } else if (lua_type(L_, i) == LUA_TSTRING && Is64(f)) {
      size_t n = 0;
      const char* s = lua_tolstring(L_, i, &n);
      char* end = nullptr;
      errno = 0;
      unsigned long long parsed = std::strtoull(s, &end, 10);
      // No minus sign is allowed, since strtoull would accept "-1" and wrap it to
      // 18446744073709551615.
      if (n == 0 || !(s[0] >= '0' && s[0] <= '9') || end != s + n || errno != 0)
        return Fail("decimal whole number from 0 expected, got '" + KeyText(i) + "'");
      v = parsed;
    } else {
      return Expected(Is64(f) ? "number or decimal text" : "number", i);
    }
    if (v > hi) return Fail(std::to_string(v) + " is out of the range of " + f->type_name());
    *out = v;
    return true;
  }

  // Only these fields take numbers as text, because a 32-bit value always fits a Lua number
  // exactly.
  static bool Is64(const FieldDescriptor* f) {
    return f->cpp_type() == FieldDescriptor::CPPTYPE_INT64 || f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64;
  }

  bool Enum(int i, const FieldDescriptor* f, int* out) {
    const gp::EnumDescriptor* e = f->enum_type();
    // A string is looked up as a value name, so "3" is a name here and not the number 3.
    if (lua_type(L_, i) == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L_, i, &n);
      const gp::EnumValueDescriptor* v = e->FindValueByName(std::string(s, n));
      if (!v) return Fail("no value '" + KeyText(i) + "' in enum " + e->full_name());
      *out = v->number();
      return true;
    }
    int64_t v = 0;
    if (!Signed(i, f, INT32_MIN, INT32_MAX, &v)) return false;
    // Open enums keep an unknown number; closed ones must know it.
    if (IsClosed(e) && !e->FindValueByNumber(static_cast<int>(v)))
      return Fail("no value " + std::to_string(v) + " in enum " + e->full_name());
    *out = static_cast<int>(v);
    return true;
  }

  // Sets (or adds to a repeated field) the value at stack index i.
  bool Put(int i, Message* msg, const FieldDescriptor* f, bool add, int depth) {
    // Counts each scalar, submessage, map key and map value, across all levels of the message.
    if (++values_ > kMaxValues) return Fail("more than " + std::to_string(kMaxValues) + " values");
    const Reflection* r = msg->GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int64_t v = 0;
        if (!Signed(i, f, INT32_MIN, INT32_MAX, &v)) return false;
        add ? r->AddInt32(msg, f, static_cast<int32_t>(v)) : r->SetInt32(msg, f, static_cast<int32_t>(v));
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v = 0;
        if (!Signed(i, f, INT64_MIN, INT64_MAX, &v)) return false;
        add ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint64_t v = 0;
        if (!Unsigned(i, f, UINT32_MAX, &v)) return false;
        add ? r->AddUInt32(msg, f, static_cast<uint32_t>(v)) : r->SetUInt32(msg, f, static_cast<uint32_t>(v));
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v = 0;
        if (!Unsigned(i, f, UINT64_MAX, &v)) return false;
        add ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        // The types are compared strictly here and below, so a numeric string does not pass as a
        // number nor a number as a string, although Lua's own conversions would allow it.
        if (lua_type(L_, i) != LUA_TNUMBER) return Expected("number", i);
        double d = lua_tonumber(L_, i);
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE)
          add ? r->AddDouble(msg, f, d) : r->SetDouble(msg, f, d);
        else
          add ? r->AddFloat(msg, f, static_cast<float>(d)) : r->SetFloat(msg, f, static_cast<float>(d));
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        if (lua_type(L_, i) != LUA_TBOOLEAN) return Expected("boolean", i);
        bool b = lua_toboolean(L_, i) != 0;
        add ? r->AddBool(msg, f, b) : r->SetBool(msg, f, b);
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        if (lua_type(L_, i) != LUA_TSTRING) return Expected("string", i);
        size_t n = 0;
        const char* s = lua_tolstring(L_, i, &n);
        if (NeedsUtf8(f) && !IsUtf8(s, n)) return Fail("text that is not UTF-8 (use a bytes field for binary data)");
        add ? r->AddString(msg, f, std::string(s, n)) : r->SetString(msg, f, std::string(s, n));
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = 0;
        if (!Enum(i, f, &v)) return false;
        add ? r->AddEnumValue(msg, f, v) : r->SetEnumValue(msg, f, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        if (lua_type(L_, i) != LUA_TTABLE) return Expected("table", i);
        // MutableMessage marks the field as present even when the Lua table is empty, so {}
        // encodes an empty submessage and not an absent one.
        Message* sub = add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
        return Table(i, sub, depth + 1);
      }
    }
    return Fail("field of an unknown kind");
  }

  lua_State* L_;
  std::vector<std::string> path_;
  std::string error_;
  size_t values_ = 0;
};

// Pushes a message as a Lua table. The parser's own nesting limit bounds the depth;
// the count of values bounds what a few bytes can unfold into (every absent field
// gives its default).
class Decoder {
 public:
  explicit Decoder(lua_State* L) : L_(L) {}

  // On success exactly one new table is left on top of the stack. On failure unfinished tables
  // stay there, and LuaDecode resets the stack.
  bool Table(const Message& msg) {
    if (!lua_checkstack(L_, 8)) return Fail("out of Lua stack");
    const Descriptor* d = msg.GetDescriptor();
    const Reflection* r = msg.GetReflection();
    lua_createtable(L_, 0, d->field_count());
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        int n = r->FieldSize(msg, f);
        // Checked before the table is created, so a large element count fails before space is
        // reserved for it. The elements are counted one by one in Value.
        if (!Room(n)) return false;
        lua_createtable(L_, 0, n);
        const FieldDescriptor* key = f->message_type()->map_key();
        const FieldDescriptor* value = f->message_type()->map_value();
        for (int j = 0; j < n; ++j) {
          const Message& e = r->GetRepeatedMessage(msg, f, j);
          if (!Value(e, key, -1) || !Value(e, value, -1)) return false;
          // Value pushed the key and then the value; the raw set takes both and leaves the map's
          // table on top.
          lua_rawset(L_, -3);
        }
      } else if (f->is_repeated()) {
        int n = r->FieldSize(msg, f);
        if (!Room(n)) return false;
        lua_createtable(L_, n, 0);
        for (int j = 0; j < n; ++j) {
          if (!Value(msg, f, j)) return false;
          lua_rawseti(L_, -2, j + 1);
        }
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->real_containing_oneof()) {
        // Absent submessages and oneof members are left out of the table, so a script can see
        // which member is set. Other absent singular fields get their default, and empty repeated
        // or map fields give an empty table.
        if (!r->HasField(msg, f)) continue;
        if (!Value(msg, f, -1)) return false;
      } else if (!Value(msg, f, -1)) {
        return false;
      }
      lua_setfield(L_, -2, f->name().c_str());
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  bool Room(size_t n) {
    // The subtraction cannot wrap, as the subtrahend is capped at the limit. With 1048570 values
    // used, 6 are left, so a field of 10 elements is refused.
    if (n <= kMaxValues - std::min(values_, kMaxValues)) return true;
    return Fail("more than " + std::to_string(kMaxValues) + " values");
  }

  void Push64(int64_t v) {
    // 9007199254740992 is pushed as a number, 9007199254740993 as text because a double would
    // round it. Encoder::Signed accepts both forms.
    if (v >= -kExactLimit && v <= kExactLimit) lua_pushnumber(L_, static_cast<lua_Number>(v));
    else lua_pushstring(L_, std::to_string(v).c_str());
  }
  void PushU64(uint64_t v) {
    if (v <= static_cast<uint64_t>(kExactLimit)) lua_pushnumber(L_, static_cast<lua_Number>(v));
    else lua_pushstring(L_, std::to_string(v).c_str());
  }

  // Pushes field f of msg: element j of a repeated field, or the singular value (j < 0).
  bool Value(const Message& m, const FieldDescriptor* f, int j) {
    if (!Room(1)) return false;
    ++values_;
    const Reflection* r = m.GetReflection();
    // Map keys and values also come with j = -1, since they are singular fields of their entry.
    bool one = j < 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        lua_pushnumber(L_, one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        lua_pushnumber(L_, one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        Push64(one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        PushU64(one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        lua_pushnumber(L_, one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_FLOAT:
        lua_pushnumber(L_, one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        lua_pushboolean(L_, one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, j));
        return true;
      case FieldDescriptor::CPPTYPE_STRING: {
        // The returned reference may point into scratch, so scratch must live until the string has
        // been pushed.
        std::string scratch;
        const std::string& s = one ? r->GetStringReference(m, f, &scratch) : r->GetRepeatedStringReference(m, f, j, &scratch);
        lua_pushlstring(L_, s.data(), s.size());
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, j);
        // A number without a declared name, possible in an open enum, is passed as a number;
        // Encoder::Enum takes either form back.
        if (const gp::EnumValueDescriptor* e = f->enum_type()->FindValueByNumber(v)) lua_pushstring(L_, e->name().c_str());
        else lua_pushnumber(L_, v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Table(one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, j));
    }
    return false;
  }

  lua_State* L_;
  size_t values_ = 0;
  std::string error_;
};

// Returns null when the registry has no box, because lua_touserdata gives null for nil. The
// pointer is owned by the box and must not be deleted by callers.
TypeSet* Types(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kTypesKey);
  auto** box = static_cast<TypeSet**>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return box ? *box : nullptr;
}

// Finalizer of the box, run when the state closes or when the box has been replaced and is
// collected. A box still holding null is fine, since delete ignores null.
int TypesGc(lua_State* L) {
  auto** box = static_cast<TypeSet**>(lua_touserdata(L, 1));
  if (box) {
    delete *box;
    *box = nullptr;
  }
  return 0;
}

// Gives the script nil and the text instead of raising a Lua error, so the callers return normally
// and their C++ objects are destroyed.
int Failure(lua_State* L, const char* function, const std::string& error) {
  LOG(LS_ERROR) << "protobuf.c." << function << ": " << error;
  lua_pushnil(L);
  lua_pushlstring(L, error.data(), error.size());
  return 2;
}

bool ArgText(lua_State* L, int i, std::string* out) {
  // A number is refused here, where lua_tolstring would have converted it.
  if (lua_type(L, i) != LUA_TSTRING) return false;
  size_t n = 0;
  const char* s = lua_tolstring(L, i, &n);
  out->assign(s, n);
  return true;
}

const Message* Prototype(TypeSet* set, const std::string& type, std::string* error) {
  const Descriptor* d = set->pool->descriptors.FindMessageTypeByName(type);
  if (!d) {
    *error = "unknown message type '" + type + "'";
    return nullptr;
  }
  if (d->options().map_entry()) {
    // The parser treats entries apart from messages; they exist only inside their map.
    *error = "'" + type + "' is the entry of a map field, not a message type of its own";
    return nullptr;
  }
  // The factory owns the prototype, and callers only use it to create messages of their own. It
  // lasts until a registration replaces the pool.
  return set->pool->factory->GetPrototype(d);
}

int LuaRegister(lua_State* L) {
  TypeSet* set = Types(L);
  std::string bytes, error;
  if (!set) return Failure(L, "register", "the module is not set up in this Lua state");
  if (!ArgText(L, 1, &bytes)) return Failure(L, "register", std::string("descriptor set bytes expected, got ") + luaL_typename(L, 1));
  int added = -1;
  // C++ exceptions such as a failed allocation are turned into an error text here, so that they do
  // not pass through Lua's own call frames.
  try {
    added = AddFiles(set, bytes, &error);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected failure";
  }
  // Zero is a success: the files were all registered before. Only -1, also the starting value when
  // an exception cuts the call short, is a failure.
  if (added < 0) return Failure(L, "register", error);
  lua_pushinteger(L, added);
  return 1;
}

int LuaEncode(lua_State* L) {
  TypeSet* set = Types(L);
  std::string type, error, out;
  if (!set) return Failure(L, "encode", "the module is not set up in this Lua state");
  if (!ArgText(L, 1, &type)) return Failure(L, "encode", std::string("type name expected, got ") + luaL_typename(L, 1));
  if (lua_type(L, 2) != LUA_TTABLE) return Failure(L, "encode", std::string("table expected, got ") + luaL_typename(L, 2));
  // Drops extra arguments, so the table is at the fixed index 2 and everything above it belongs to
  // the encoder.
  lua_settop(L, 2);
  bool ok = false;
  try {
    if (const Message* prototype = Prototype(set, type, &error)) {
      std::unique_ptr<Message> msg(prototype->New());
      Encoder encoder(L);
      if (!encoder.Table(2, msg.get(), 1)) {
        error = encoder.Error(type);
      } else if (!msg->IsInitialized()) {
        error = type + ": missing required fields: " + msg->InitializationErrorString();
      } else if (msg->ByteSizeLong() > kMaxBytes) {
        error = type + ": the encoded message would be over " + std::to_string(kMaxBytes) + " bytes";
      } else {
        ok = msg->SerializePartialToString(&out);
        if (!ok) error = type + ": the message does not serialize";
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected failure";
  }
  // Removes the keys and values a failed encoder left behind. The result is already in out, apart
  // from the Lua stack.
  lua_settop(L, 2);
  if (!ok) return Failure(L, "encode", error);
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

int LuaDecode(lua_State* L) {
  TypeSet* set = Types(L);
  std::string type, bytes, error;
  if (!set) return Failure(L, "decode", "the module is not set up in this Lua state");
  if (!ArgText(L, 1, &type)) return Failure(L, "decode", std::string("type name expected, got ") + luaL_typename(L, 1));
  if (!ArgText(L, 2, &bytes)) return Failure(L, "decode", std::string("string of bytes expected, got ") + luaL_typename(L, 2));
  lua_settop(L, 2);
  bool ok = false;
  try {
    // Comes before the cast to int below, which depends on this bound.
    if (bytes.size() > kMaxBytes) {
      error = type + ": " + std::to_string(bytes.size()) + " bytes are over the limit";
    } else if (const Message* prototype = Prototype(set, type, &error)) {
      std::unique_ptr<Message> msg(prototype->New());
      gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      // Nested messages below the top one: whatever decodes, encode takes back.
      in.SetRecursionLimit(kMaxDepth - 1);
      // Trailing or misplaced bytes that end the parse early count as a failure too, not just
      // malformed fields.
      if (!msg->ParsePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        error = "the bytes are not a " + type + " message";
      } else if (!msg->IsInitialized()) {
        error = type + ": missing required fields: " + msg->InitializationErrorString();
      } else {
        Decoder decoder(L);
        ok = decoder.Table(*msg);
        if (!ok) error = type + ": " + decoder.error();
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected failure";
  }
  if (!ok) {
    lua_settop(L, 2);
    return Failure(L, "decode", error);
  }
  // The decoder's table is on top of the stack and becomes the single result.
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"register", LuaRegister}, {"encode", LuaEncode}, {"decode", LuaDecode}, {nullptr, nullptr}};

}  // namespace

void RegisterProtobufModule(lua_State* L) {
  int top = lua_gettop(L);
  // The box starts as null and gets its finalizer before the TypeSet is created. If Lua raises an
  // error for lack of memory in between, no TypeSet exists yet that could leak.
  auto** box = static_cast<TypeSet**>(lua_newuserdata(L, sizeof(TypeSet*)));
  *box = nullptr;
  lua_newtable(L);
  lua_pushcfunction(L, TypesGc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  *box = new TypeSet();
  // Pops the box into the registry, which keeps it from being collected while the state lives.
  // Registering again replaces it, and the types registered before are gone.
  lua_setfield(L, LUA_REGISTRYINDEX, kTypesKey);
  // luaL_register splits the name at the dot, so the functions end up in field c of the global
  // table protobuf.
  luaL_register(L, "protobuf.c", kFunctions);
  lua_settop(L, top);
}

}  // namespace tovel_cocos
