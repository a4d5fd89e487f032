// Reference counting, strings and thread ids of the browser library stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// Intrusive reference; T has AddRef() and Release().
template <class T>
class CefRefPtr {
 public:
  CefRefPtr() = default;
  CefRefPtr(std::nullptr_t) {}
  // Taking a raw pointer adds one reference. A new object starts with a count of 0, so the first
  // CefRefPtr brings it to 1 and dropping the last one deletes it. Null is accepted and counts
  // nothing.
  CefRefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CefRefPtr(const CefRefPtr& o) : CefRefPtr(o.p_) {}
  // Lets a reference to a derived class turn into one to its base; U* must convert to T*
  // implicitly. The plain copy constructor above is still needed, because a template never serves
  // as the copy constructor.
  template <class U>
  CefRefPtr(const CefRefPtr<U>& o) : CefRefPtr(o.get()) {}
  // Takes over the count the source already holds, with no AddRef or Release. The source must
  // become null, or its destructor would release the same reference again.
  CefRefPtr(CefRefPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~CefRefPtr() {
    if (p_) p_->Release();
  }
  // The by-value argument holds its own reference before the swap, and its destructor then
  // releases the old pointer. Assigning an object to itself therefore never drops its count to 0
  // on the way.
  CefRefPtr& operator=(CefRefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // The pointer is borrowed: the count stays as it is, so some CefRefPtr must outlive its use.
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const CefRefPtr& o) const { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

class CefBaseRefCounted {
 public:
  virtual ~CefBaseRefCounted() = default;
  virtual void AddRef() const = 0;
  // True when this call dropped the last reference and deleted the object, which must not be
  // touched afterwards.
  virtual bool Release() const = 0;
  virtual bool HasOneRef() const = 0;
  virtual bool HasAtLeastOneRef() const = 0;
};

// The counting members of one class; the object deletes itself at 0.
#define IMPLEMENT_REFCOUNTING(ClassName)                                                   \
 public:                                                                                   \
  void AddRef() const override { ref_count_.fetch_add(1, std::memory_order_relaxed); }    \
  bool Release() const override {                                                          \
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {                         \
      delete static_cast<const ClassName*>(this);                                          \
      return true;                                                                         \
    }                                                                                      \
    return false;                                                                          \
  }                                                                                        \
  bool HasOneRef() const override { return ref_count_.load(std::memory_order_acquire) == 1; } \
  bool HasAtLeastOneRef() const override { return ref_count_.load(std::memory_order_acquire) >= 1; } \
                                                                                           \
 private:                                                                                  \
  mutable std::atomic<int> ref_count_{0}

// Text of the library's interfaces. The library speaks UTF-16; here the text is kept
// as UTF-8 (the platform's file and page encoding) and converted where asked.
class CefString {
 public:
  CefString() = default;
  // A null pointer becomes the empty text, since building a std::string from null is undefined.
  CefString(const char* s) : s_(s ? s : "") {}
  CefString(std::string s) : s_(std::move(s)) {}
  const std::string& ToString() const { return s_; }
  std::u16string ToString16() const;
  bool empty() const { return s_.empty(); }
  // Counts UTF-8 bytes, not characters: a single "é" gives 2.
  size_t length() const { return s_.size(); }
  const char* c_str() const { return s_.c_str(); }
  operator const std::string&() const { return s_; }
  bool operator==(const CefString& o) const { return s_ == o.s_; }
  // Orders by UTF-16 units, which differs from byte order outside the basic plane: U+1F600 starts
  // with unit D83D and sorts before U+FF5E, though its first UTF-8 byte F0 is above EF. Both texts
  // are converted on each comparison.
  bool operator<(const CefString& o) const { return ToString16() < o.ToString16(); }

 private:
  std::string s_;
};

enum CefThreadId { TID_UI, TID_RENDERER, TID_FILE };
enum CefProcessId { PID_BROWSER, PID_RENDERER };

class CefTask : public virtual CefBaseRefCounted {
 public:
  virtual void Execute() = 0;
};

// Runs the task on that thread's queue; false when the thread is not running.
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
bool CefPostTask(CefThreadId thread, std::function<void()> task);
bool CefPostDelayedTask(CefThreadId thread, std::function<void()> task, int64_t delay_ms);
bool CefCurrentlyOn(CefThreadId thread);
