/*
 * Packs a call into an object that can be run later, perhaps on another thread. A Bind overload
 * deduces the return type and the parameter list from the method or function pointer, and the
 * functor stores decayed copies of the arguments in a tuple. Calling the functor unpacks that
 * tuple into the target, and return_type tells the code that runs it what comes back.
 */
#ifndef WEBRTC_BASE_BIND_H_
#define WEBRTC_BASE_BIND_H_

// rtc::Bind(&Class::Method, object, args...) and rtc::Bind(&Function, args...)
// make a functor (return_type operator()() const) with copies of the
// arguments, for Thread::Invoke. A reference-counted object is kept alive by
// the functor.

#include <tuple>
#include <type_traits>
#include <utility>

#include "webrtc/base/scoped_ref_ptr.h"

namespace rtc {

namespace detail {

// Chosen when AddRef and Release cannot be called on a T*. An incomplete T also ends up here, so
// the class must be fully defined where Bind is used, or the functor holds only a raw pointer.
template <class T, class = void>
struct IsRefCounted : std::false_type {};
template <class T>
struct IsRefCounted<T, std::void_t<decltype(std::declval<T*>()->AddRef()), decltype(std::declval<T*>()->Release())>>
    : std::true_type {};

// Raw pointer for ordinary objects, scoped_refptr for reference-counted ones.
template <class T>
using ObjectHolder = std::conditional_t<IsRefCounted<T>::value, scoped_refptr<T>, T*>;

}  // namespace detail

// For an object that is not reference-counted the caller must keep it alive until the last call.
template <class MethodT, class ObjectT, class R, class... Args>
class MethodFunctor {
 public:
  typedef R return_type;
  MethodFunctor(MethodT method, ObjectT* object, Args... args)
      : method_(method), object_(object), args_(std::move(args)...) {}
  R operator()() const {
    // Arguments reach the method as const lvalues and are not moved out, so the functor can run
    // more than once; a method taking a non-const reference does not compile.
    return std::apply([this](const Args&... a) -> R { return ((*object_).*method_)(a...); }, args_);
  }

 private:
  MethodT method_;
  detail::ObjectHolder<ObjectT> object_;
  std::tuple<Args...> args_;
};

template <class FunctorT, class R, class... Args>
class Functor {
 public:
  typedef R return_type;
  explicit Functor(const FunctorT& functor, Args... args) : functor_(functor), args_(std::move(args)...) {}
  R operator()() const {
    return std::apply([this](const Args&... a) -> R { return functor_(a...); }, args_);
  }

 private:
  FunctorT functor_;
  std::tuple<Args...> args_;
};

// MArgs and Args are deduced apart, so types may differ and convert at call time. A literal "abc"
// for a std::string parameter is stored as const char*, hence the characters must outlive the
// functor.
template <class ObjectT, class R, class... MArgs, class... Args>
MethodFunctor<R (ObjectT::*)(MArgs...), ObjectT, R, std::decay_t<Args>...> Bind(R (ObjectT::*method)(MArgs...),
                                                                                   ObjectT* object, Args&&... args) {
  return MethodFunctor<R (ObjectT::*)(MArgs...), ObjectT, R, std::decay_t<Args>...>(method, object,
                                                                                     std::forward<Args>(args)...);
}

template <class ObjectT, class R, class... MArgs, class... Args>
MethodFunctor<R (ObjectT::*)(MArgs...) const, const ObjectT, R, std::decay_t<Args>...> Bind(
    R (ObjectT::*method)(MArgs...) const, const ObjectT* object, Args&&... args) {
  return MethodFunctor<R (ObjectT::*)(MArgs...) const, const ObjectT, R, std::decay_t<Args>...>(
      method, object, std::forward<Args>(args)...);
}

// Deduction does not look through a smart pointer, hence this overload; the functor takes its own
// reference from the raw pointer.
template <class ObjectT, class R, class... MArgs, class... Args>
MethodFunctor<R (ObjectT::*)(MArgs...), ObjectT, R, std::decay_t<Args>...> Bind(
    R (ObjectT::*method)(MArgs...), const scoped_refptr<ObjectT>& object, Args&&... args) {
  return MethodFunctor<R (ObjectT::*)(MArgs...), ObjectT, R, std::decay_t<Args>...>(method, object.get(),
                                                                                     std::forward<Args>(args)...);
}

template <class R, class... FArgs, class... Args>
Functor<R (*)(FArgs...), R, std::decay_t<Args>...> Bind(R (*function)(FArgs...), Args&&... args) {
  return Functor<R (*)(FArgs...), R, std::decay_t<Args>...>(function, std::forward<Args>(args)...);
}

}  // namespace rtc

#endif  // WEBRTC_BASE_BIND_H_
