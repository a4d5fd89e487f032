/*
 * Keeps script values and contexts as plain C++ objects. A value's kind says which of its fields
 * counts: number_ serves booleans, numbers and dates, text_ strings and function names, elements_
 * arrays. Calling a function runs its page body or else its handler. Contexts entered on a thread
 * form a stack whose top is the current one, so each Enter needs its Exit on the same thread;
 * ExecuteFunctionWithContext does both around a call.
 */
#include <climits>
#include <cmath>
#include <iterator>
#include <vector>

#include "include/cef_browser.h"
#include "include/cef_v8.h"

namespace {
// These pointers hold no reference, so a context must stay alive until it has been exited.
thread_local std::vector<CefV8Context*> g_entered;
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new CefV8Value(Kind::kUndefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new CefV8Value(Kind::kNull); }

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kBool);
  v->number_ = value ? 1 : 0;
  return v;
}

// As in JavaScript there is one kind of number. A double holds every 32-bit integer exactly, so
// nothing is lost.
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) { return CreateDouble(value); }
CefRefPtr<CefV8Value> CefV8Value::CreateUInt(uint32_t value) { return CreateDouble(value); }

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kNumber);
  v->number_ = value;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateDate(const CefTime& date) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kDate);
  v->number_ = date.ms;
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kString);
  v->text_ = value.ToString();
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateObject() { return new CefV8Value(Kind::kObject); }

CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kArray);
  v->elements_.resize(length > 0 ? static_cast<size_t>(length) : 0);
  // Fresh slots are null pointers; filling them keeps the rule that an element is always a value.
  for (auto& e : v->elements_) e = CreateUndefined();
  return v;
}

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kFunction);
  v->text_ = name.ToString();
  v->handler_ = std::move(handler);
  return v;
}

// The body receives only the arguments, not the object, and what it returns is the result of the
// call as it stands.
CefRefPtr<CefV8Value> CefV8Value::CreatePageFunction(PageFunction body) {
  CefRefPtr<CefV8Value> v = new CefV8Value(Kind::kFunction);
  v->body_ = std::move(body);
  return v;
}

// The range is tested before the cast, because casting a double that does not fit is undefined
// behaviour. 3.5 fails as it casts to 3, NaN fails the comparisons, and -0 needs the sign test
// because it equals 0.
bool CefV8Value::IsInt() const {
  return kind_ == Kind::kNumber && number_ >= INT32_MIN && number_ <= INT32_MAX &&
         number_ == static_cast<double>(static_cast<int32_t>(number_)) && !(number_ == 0 && std::signbit(number_));
}

bool CefV8Value::IsUInt() const {
  return kind_ == Kind::kNumber && number_ >= 0 && number_ <= UINT32_MAX &&
         number_ == static_cast<double>(static_cast<uint32_t>(number_));
}

// Cuts off the fraction and clamps: -2.7 gives -2 and 3e9 gives 2147483647. NaN and the infinities
// give 0.
int32_t CefV8Value::GetIntValue() const {
  if (kind_ != Kind::kNumber || !std::isfinite(number_)) return 0;
  if (number_ >= INT32_MAX) return INT32_MAX;
  if (number_ <= INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number_);
}

// Negative numbers give 0 rather than wrapping round.
uint32_t CefV8Value::GetUIntValue() const {
  if (kind_ != Kind::kNumber || !std::isfinite(number_) || number_ <= 0) return 0;
  if (number_ >= UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(number_);
}

bool CefV8Value::HasValue(const CefString& key) const { return members_.count(key.ToString()) != 0; }

// A missing key gives undefined, not null; HasValue tells it from a key that was set to undefined.
CefRefPtr<CefV8Value> CefV8Value::GetValue(const CefString& key) const {
  auto it = members_.find(key.ToString());
  return it == members_.end() ? CreateUndefined() : it->second.first;
}

// Refuses a null value and a key marked read-only. Otherwise the new attribute replaces the old
// one along with the value.
bool CefV8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute) {
  if (!IsObject() || !value) return false;
  auto it = members_.find(key.ToString());
  if (it != members_.end() && (it->second.second & V8_PROPERTY_ATTRIBUTE_READONLY)) return false;
  members_[key.ToString()] = {value, attribute};
  return true;
}

bool CefV8Value::DeleteValue(const CefString& key) {
  auto it = members_.find(key.ToString());
  if (it == members_.end() || (it->second.second & V8_PROPERTY_ATTRIBUTE_DONTDELETE)) return false;
  members_.erase(it);
  return true;
}

std::vector<std::string> CefV8Value::GetKeys() const {
  std::vector<std::string> keys;
  for (auto& m : members_) keys.push_back(m.first);
  return keys;
}

// A missing key and one without attributes give the same answer.
cef_v8_propertyattribute_t CefV8Value::GetAttribute(const CefString& key) const {
  auto it = members_.find(key.ToString());
  return it == members_.end() ? V8_PROPERTY_ATTRIBUTE_NONE : it->second.second;
}

CefRefPtr<CefV8Value> CefV8Value::GetValue(int index) const {
  if (kind_ != Kind::kArray || index < 0 || static_cast<size_t>(index) >= elements_.size()) return CreateUndefined();
  return elements_[static_cast<size_t>(index)];
}

// Writing past the end grows the array: index 5 in an array of 2 makes its length 6, with
// undefined in the gap. A negative index or a null value changes nothing.
bool CefV8Value::SetValue(int index, CefRefPtr<CefV8Value> value) {
  if (kind_ != Kind::kArray || index < 0 || !value) return false;
  if (static_cast<size_t>(index) >= elements_.size()) {
    size_t old = elements_.size();
    elements_.resize(static_cast<size_t>(index) + 1);
    for (size_t i = old; i < elements_.size(); ++i) elements_[i] = CreateUndefined();
  }
  elements_[static_cast<size_t>(index)] = value;
  return true;
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) {
  // Cleared first, so that an exception from an earlier call is not taken for one from this call.
  exception_.clear();
  if (kind_ != Kind::kFunction) return nullptr;
  if (body_) return body_(arguments);
  if (!handler_) return nullptr;
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  // The handler's own return value is not used: a non-empty exception text means failure, and a
  // result left unset becomes undefined.
  handler_->Execute(text_, object, arguments, retval, exception);
  if (!exception.empty()) {
    exception_ = exception.ToString();
    return nullptr;
  }
  return retval ? retval : CreateUndefined();
}

CefRefPtr<CefV8Value> CefV8Value::ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                             CefRefPtr<CefV8Value> object,
                                                             const CefV8ValueList& arguments) {
  // Validity is checked here, so the Enter below succeeds and the Exit after the call has an entry
  // to remove.
  if (!context || !context->IsValid()) return nullptr;
  context->Enter();
  CefRefPtr<CefV8Value> r = ExecuteFunction(object, arguments);
  context->Exit();
  return r;
}

// The innermost context entered on this thread, or null outside any.
CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
  return g_entered.empty() ? nullptr : CefRefPtr<CefV8Context>(g_entered.back());
}

CefV8Context::CefV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
    : browser_(std::move(browser)), frame_(std::move(frame)), global_(CefV8Value::CreateObject()) {}

CefV8Context::~CefV8Context() = default;

CefRefPtr<CefBrowser> CefV8Context::GetBrowser() const { return browser_; }
CefRefPtr<CefFrame> CefV8Context::GetFrame() const { return frame_; }

bool CefV8Context::Enter() {
  if (!valid_) return false;
  g_entered.push_back(this);
  return true;
}

// Does not ask whether the context is still valid, so one invalidated during a call still leaves
// the stack.
bool CefV8Context::Exit() {
  // Searching from the top removes the latest entry of this context: with A, B, A entered, A's
  // exit leaves A, B.
  for (auto it = g_entered.rbegin(); it != g_entered.rend(); ++it) {
    if (*it == this) {
      // The base of a reverse iterator lies one past its element; stepping on first makes it point
      // at the element itself.
      g_entered.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

// Only later Enter calls are refused; entries already on the stack stay until their Exit.
void CefV8Context::Invalidate() { valid_ = false; }
