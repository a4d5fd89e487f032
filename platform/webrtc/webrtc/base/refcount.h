#ifndef WEBRTC_BASE_REFCOUNT_H_
#define WEBRTC_BASE_REFCOUNT_H_

#include <atomic>
#include <utility>

namespace rtc {

// Objects shared between owners or threads count their references; the last
// Release() deletes them.
class RefCountInterface {
 public:
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

 protected:
  virtual ~RefCountInterface() {}
};

// Adds a thread-safe reference count to T (T usually derives from
// RefCountInterface). Made with `new RefCountedObject<T>(args...)` and held
// by scoped_refptr.
template <class T>
class RefCountedObject : public T {
 public:
  RefCountedObject() {}

  template <class P0, class... Args>
  explicit RefCountedObject(P0&& p0, Args&&... args) : T(std::forward<P0>(p0), std::forward<Args>(args)...) {}

  virtual int AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  virtual int Release() const {
    int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

  // True when the caller holds the only reference.
  virtual bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

 protected:
  virtual ~RefCountedObject() {}

  mutable std::atomic<int> ref_count_{0};
};

}  // namespace rtc

#endif  // WEBRTC_BASE_REFCOUNT_H_
