// Typed lists of the library's process messages.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "include/cef_base.h"

// The numbers are the library's own: logs print them ("type error 0").
enum CefValueType {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_DOUBLE,
  VTYPE_STRING,
  VTYPE_BINARY,
  VTYPE_DICTIONARY,
  VTYPE_LIST,
};

class CefListValue;

// Opaque entries that pages cannot make; kept so that copies carry their type.
struct CefBinaryEntry {
  std::vector<uint8_t> bytes;
};
struct CefDictionaryEntry {};

class CefListValue : public CefBaseRefCounted {
 public:
  // Lists nested deeper than this are not copied (the copy holds null there).
  static constexpr int kMaxDepth = 64;

  static CefRefPtr<CefListValue> Create();

  bool IsValid() const { return true; }
  size_t GetSize() const { return entries_.size(); }
  bool SetSize(size_t size);
  bool Clear();
  bool Remove(size_t index);
  CefValueType GetType(size_t index) const;

  // Reads give the library's empty value (false, 0, "", null) for another type.
  bool GetBool(size_t index) const;
  int GetInt(size_t index) const;
  double GetDouble(size_t index) const;  // ints read as doubles too
  CefString GetString(size_t index) const;
  CefRefPtr<CefListValue> GetList(size_t index) const;
  const std::vector<uint8_t>* GetBinary(size_t index) const;

  // Writes grow the list as needed.
  bool SetNull(size_t index);
  bool SetBool(size_t index, bool value);
  bool SetInt(size_t index, int value);
  bool SetDouble(size_t index, double value);
  bool SetString(size_t index, const CefString& value);
  bool SetList(size_t index, CefRefPtr<CefListValue> value);
  bool SetBinary(size_t index, std::vector<uint8_t> bytes);
  bool SetDictionary(size_t index);

  // A deep copy.
  CefRefPtr<CefListValue> Copy() const;
  // Copies entry `from` of `src` to entry `to` of this list, with its type.
  bool CopyEntry(size_t to, const CefListValue& src, size_t from);

 private:
  // In the order of the type numbers.
  using Entry = std::variant<std::monostate, std::nullptr_t, bool, int, double, std::string, CefBinaryEntry,
                             CefDictionaryEntry, CefRefPtr<CefListValue>>;
  CefRefPtr<CefListValue> CopyAtDepth(int depth) const;
  Entry* Slot(size_t index);
  std::vector<Entry> entries_;
  IMPLEMENT_REFCOUNTING(CefListValue);
};

class CefProcessMessage : public CefBaseRefCounted {
 public:
  static CefRefPtr<CefProcessMessage> Create(const CefString& name);
  CefString GetName() const { return name_; }
  CefRefPtr<CefListValue> GetArgumentList() const { return args_; }
  CefRefPtr<CefProcessMessage> Copy() const;

 private:
  explicit CefProcessMessage(CefString name) : name_(std::move(name)), args_(CefListValue::Create()) {}
  CefString name_;
  CefRefPtr<CefListValue> args_;
  IMPLEMENT_REFCOUNTING(CefProcessMessage);
};
