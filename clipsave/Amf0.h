// AMF0 values of the FLV metadata: a small tree of heap values, each owned by the
// container or entry that holds it. Reads never pass the end of the given bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Flash {

// One cursor type serves both directions, hence the writable pointer. end is one past the last
// usable byte, and left() gives 0 rather than a huge size if pos is beyond it.
struct Cursor {
  uint8_t* pos;
  uint8_t* end;
  int depth = 0;  // nesting of containers being read; bounded against hostile data
  size_t left() const { return pos < end ? static_cast<size_t>(end - pos) : 0; }
};

class AS_Variable;

// Base of all values and of the entries that hold them. Its Write and Read fail, so a type that
// doesn't override them makes its container fail as well.
class AS_Value {
 public:
  std::string name;
  // The marker byte that Write emits. Constructors preset it and a successful Read replaces it
  // with the one found; entries have -1 and never write it.
  int type;
  std::vector<AS_Variable*> members;

  explicit AS_Value(int marker) : type(marker) {}
  // Copying would leave two values owning the same entries, which would then be deleted twice.
  AS_Value(const AS_Value&) = delete;
  AS_Value& operator=(const AS_Value&) = delete;
  virtual ~AS_Value();
  virtual int Write(Cursor& c);
  virtual int Read(Cursor& c);
  // Bytes that Write will need, marker included, so a buffer can be sized beforehand.
  virtual int Size();
  virtual int Create(uint8_t marker, AS_Value** out);
  virtual std::string ToString();
  // Conversions don't cross types: one that a type doesn't override gives zero, false or an empty
  // string. ToInt on an AS_Double is therefore 0, not the truncated number.
  virtual double ToNumber();
  virtual bool ToBool();
  virtual int ToInt();
  virtual void Dump();
  // Lets callers treat entries and plain values alike: an entry gives the value it holds, which
  // may be null, and other values give themselves.
  virtual AS_Value* Value();

  AS_Variable* Find(const std::string& key);
  void Set(const std::string& key, AS_Value* value);
  bool Remove(const std::string& key);  // the first entry of that name, with its value
  void Append(AS_Value* value);

 protected:
  int WriteMembers(Cursor& c);
  int MembersSize();
};

// An entry of a container: an optional key, kept in the inherited name, and one owned value to
// which the conversions are forwarded. The value's own name is left untouched.
class AS_Variable : public AS_Value {
 public:
  // Decides whether the key is part of the bytes; Find also skips entries where it is false.
  bool hasKey = false;
  AS_Value* value = nullptr;
  AS_Variable() : AS_Value(-1) {}
  AS_Variable(const std::string& key, AS_Value* v) : AS_Value(-1), hasKey(true), value(v) { name = key; }
  ~AS_Variable() override;
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override;
  std::string ToString() override;
  double ToNumber() override;
  bool ToBool() override;
  int ToInt() override;
  void Dump() override;
  AS_Value* Value() override { return value; }
};

class AS_Double : public AS_Value {
 public:
  double number;
  explicit AS_Double(double v = 0) : AS_Value(0), number(v) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override { return 9; }
  double ToNumber() override { return number; }
  void Dump() override;
};

class AS_UInt8 : public AS_Value {
 public:
  uint8_t byte;
  // Only the low 8 bits are kept, so pass 0 or 1 for a boolean.
  explicit AS_UInt8(int v = 0) : AS_Value(1), byte(static_cast<uint8_t>(v)) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override { return 2; }
  bool ToBool() override { return byte != 0; }
  int ToInt() override { return byte; }
  void Dump() override;
};

class AS_UInt16 : public AS_Value {
 public:
  uint16_t number = 0;
  AS_UInt16() : AS_Value(7) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override { return 3; }
  int ToInt() override { return number; }
  void Dump() override;
};

class AS_String : public AS_Value {
 public:
  std::string text;
  AS_String() : AS_Value(2) {}
  explicit AS_String(const std::string& s) : AS_Value(2), text(s) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override;
  std::string ToString() override { return text; }
  void Dump() override;
};

class AS_LongString : public AS_Value {
 public:
  std::string text;
  AS_LongString() : AS_Value(12) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override { return static_cast<int>(text.size()) + 5; }
  std::string ToString() override { return text; }
  void Dump() override;
};

class AS_NullType : public AS_Value {
 public:
  AS_NullType() : AS_Value(5) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  int Size() override { return 1; }
};

class AS_Date : public AS_Value {
 public:
  double millis = 0;
  int16_t zone = 0;
  AS_Date() : AS_Value(11) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  // One marker byte, 8 for the double and 2 for the zone.
  int Size() override { return 11; }
};

class AS_Object : public AS_Value {
 public:
  AS_Object() : AS_Value(3) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  // Marker, entries and the 3-byte end mark: a single "fps" number gives 1 + 14 + 3 = 18.
  int Size() override { return 1 + MembersSize() + 3; }
  void Dump() override;
};

class AS_ECMA_Array : public AS_Value {
 public:
  AS_ECMA_Array() : AS_Value(8) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  // As for an object, plus the 4-byte count: the same single entry gives 22.
  int Size() override { return 5 + MembersSize() + 3; }
  void Dump() override;
};

class AS_Strict_Array : public AS_Value {
 public:
  AS_Strict_Array() : AS_Value(10) {}
  int Write(Cursor& c) override;
  int Read(Cursor& c) override;
  // Marker and count, then the bare values with no end mark: one number gives 5 + 9 = 14.
  int Size() override { return 5 + MembersSize(); }
  void Dump() override;
};

}  // namespace Flash
