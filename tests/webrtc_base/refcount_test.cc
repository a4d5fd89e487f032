/*
 * Checks that reference-counted objects die exactly when their last reference goes, first with
 * manual calls and then through scoped_refptr. Destruction is seen through a counter that lives
 * outside the object, so it can be read after the delete.
 */
#include "webrtc/base/refcount.h"

#include <gtest/gtest.h>

#include "webrtc/base/scoped_ref_ptr.h"

namespace {

int g_destroyed = 0;

class Interface : public rtc::RefCountInterface {
 public:
  virtual int Value() const = 0;
};

class Impl : public Interface {
 public:
  Impl(int v, int* destroyed) : v_(v), destroyed_(destroyed) {}
  ~Impl() override { ++*destroyed_; }
  int Value() const override { return v_; }

 private:
  int v_;
  int* destroyed_;
};

TEST(RefCountTest, LastReleaseDeletes) {
  int destroyed = 0;
  rtc::RefCountedObject<Impl>* raw = new rtc::RefCountedObject<Impl>(3, &destroyed);
  // A new object starts at zero references, so the first AddRef returns 1.
  EXPECT_EQ(1, raw->AddRef());
  EXPECT_TRUE(raw->HasOneRef());
  EXPECT_EQ(2, raw->AddRef());
  EXPECT_FALSE(raw->HasOneRef());
  EXPECT_EQ(1, raw->Release());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(0, raw->Release());
  EXPECT_EQ(1, destroyed);
}

TEST(RefCountTest, ScopedRefptrCopiesMovesAndAssigns) {
  int destroyed = 0;
  {
    rtc::scoped_refptr<Interface> a(new rtc::RefCountedObject<Impl>(7, &destroyed));
    EXPECT_EQ(7, a->Value());
    rtc::scoped_refptr<Interface> b = a;
    rtc::scoped_refptr<Interface> c(std::move(b));
    EXPECT_EQ(nullptr, b.get());
    EXPECT_EQ(a.get(), c.get());
    a = a;  // self assignment keeps the object
    EXPECT_EQ(7, a->Value());
    // The moved-from b holds nothing, so a is now the only owner.
    c = nullptr;
    EXPECT_EQ(0, destroyed);
    rtc::scoped_refptr<Interface> d(new rtc::RefCountedObject<Impl>(8, &destroyed));
    a = d;  // releases the first object
    EXPECT_EQ(1, destroyed);
    // release() gives up the pointer without lowering the count, so the caller owes the Release
    // below; a still keeps the object alive until the scope ends.
    Interface* released = d.release();
    EXPECT_EQ(8, released->Value());
    released->Release();
    EXPECT_EQ(1, destroyed);
  }
  EXPECT_EQ(2, destroyed);
  (void)g_destroyed;
}

}  // namespace
