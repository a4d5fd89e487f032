// Script values and contexts of the renderer side. A value is a tagged model of what a
// page holds; page functions are callables supplied by the back end that runs the page.
#pragma once

#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "include/cef_base.h"

class CefBrowser;
class CefFrame;
class CefV8Value;
class CefV8Context;
using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

// Milliseconds since 1970-01-01 00:00 UTC.
struct CefTime {
  double ms = 0;
  time_t GetTimeT() const { return static_cast<time_t>(std::floor(ms / 1000.0)); }
};

class CefV8Handler : public virtual CefBaseRefCounted {
 public:
  // Sets `retval`, or `exception` to raise it in the calling page.
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

enum cef_v8_propertyattribute_t {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

class CefV8Value : public CefBaseRefCounted {
 public:
  enum class Kind { kUndefined, kNull, kBool, kNumber, kDate, kString, kObject, kArray, kFunction };
  // A function of the page: called with the arguments, its result (may be empty).
  using PageFunction = std::function<CefRefPtr<CefV8Value>(const CefV8ValueList&)>;

  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateNull();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(int32_t value);
  static CefRefPtr<CefV8Value> CreateUInt(uint32_t value);
  static CefRefPtr<CefV8Value> CreateDouble(double value);
  static CefRefPtr<CefV8Value> CreateDate(const CefTime& date);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  static CefRefPtr<CefV8Value> CreateObject();
  static CefRefPtr<CefV8Value> CreateArray(int length);
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);
  // Stand-in: a function whose body is the page's (the back end calls into the page).
  static CefRefPtr<CefV8Value> CreatePageFunction(PageFunction body);

  Kind kind() const { return kind_; }
  bool IsValid() const { return true; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  // A number that is a 32-bit signed integer.
  bool IsInt() const;
  bool IsUInt() const;
  bool IsDouble() const { return kind_ == Kind::kNumber; }
  bool IsDate() const { return kind_ == Kind::kDate; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsObject() const { return kind_ == Kind::kObject || kind_ == Kind::kArray || kind_ == Kind::kFunction || kind_ == Kind::kDate; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsFunction() const { return kind_ == Kind::kFunction; }
  bool IsSame(CefRefPtr<CefV8Value> that) const { return that.get() == this; }

  bool GetBoolValue() const { return kind_ == Kind::kBool && number_ != 0; }
  int32_t GetIntValue() const;
  uint32_t GetUIntValue() const;
  double GetDoubleValue() const { return kind_ == Kind::kNumber ? number_ : 0; }
  CefTime GetDateValue() const { return CefTime{kind_ == Kind::kDate ? number_ : 0}; }
  CefString GetStringValue() const { return kind_ == Kind::kString ? CefString(text_) : CefString(); }

  // Object members: a missing key reads as undefined.
  bool HasValue(const CefString& key) const;
  CefRefPtr<CefV8Value> GetValue(const CefString& key) const;
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute);
  bool DeleteValue(const CefString& key);
  std::vector<std::string> GetKeys() const;
  cef_v8_propertyattribute_t GetAttribute(const CefString& key) const;
  // Array elements.
  int GetArrayLength() const { return kind_ == Kind::kArray ? static_cast<int>(elements_.size()) : 0; }
  CefRefPtr<CefV8Value> GetValue(int index) const;
  bool SetValue(int index, CefRefPtr<CefV8Value> value);

  CefString GetFunctionName() const { return kind_ == Kind::kFunction ? CefString(text_) : CefString(); }
  CefRefPtr<CefV8Handler> GetFunctionHandler() const { return handler_; }
  // Calls the function in the current context; a thrown native exception is kept
  // (HasException) and the result is empty.
  CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments);
  CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                                                   const CefV8ValueList& arguments);
  bool HasException() const { return !exception_.empty(); }
  CefString GetException() const { return exception_; }
  void ClearException() { exception_.clear(); }

 private:
  explicit CefV8Value(Kind kind) : kind_(kind) {}
  Kind kind_;
  double number_ = 0;
  std::string text_;
  std::map<std::string, std::pair<CefRefPtr<CefV8Value>, cef_v8_propertyattribute_t>> members_;
  std::vector<CefRefPtr<CefV8Value>> elements_;
  CefRefPtr<CefV8Handler> handler_;
  PageFunction body_;
  std::string exception_;
  IMPLEMENT_REFCOUNTING(CefV8Value);
};

// One script context: the global object of one frame's document.
class CefV8Context : public CefBaseRefCounted {
 public:
  // The context entered on this thread (empty when none).
  static CefRefPtr<CefV8Context> GetCurrentContext();
  static CefRefPtr<CefV8Context> GetEnteredContext() { return GetCurrentContext(); }
  static bool InContext() { return GetCurrentContext().get() != nullptr; }

  CefV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
  ~CefV8Context() override;

  bool IsValid() const { return valid_; }
  CefRefPtr<CefBrowser> GetBrowser() const;
  CefRefPtr<CefFrame> GetFrame() const;
  CefRefPtr<CefV8Value> GetGlobal() const { return global_; }
  bool Enter();
  bool Exit();
  bool IsSame(CefRefPtr<CefV8Context> that) const { return that.get() == this; }

  // Stand-in: the context is gone (its frame navigated or closed).
  void Invalidate();
  // Stand-in: the back end's handle of this context (e.g. an execution context id).
  int64_t backend_id = 0;

 private:
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefFrame> frame_;
  CefRefPtr<CefV8Value> global_;
  bool valid_ = true;
  IMPLEMENT_REFCOUNTING(CefV8Context);
};
