#ifndef WEBRTC_BASE_CHECKS_H_
#define WEBRTC_BASE_CHECKS_H_

#include <sstream>
#include <string>

// RTC_CHECK(cond) << "extra text": when cond is false, prints the failed
// condition with file and line to stderr and aborts the process.
// RTC_DCHECK is the same check; it stays on in every build of this project so
// that a broken invariant (a call on the wrong thread above all) fails a test
// loudly instead of racing silently.

namespace rtc {

class FatalMessage {
 public:
  FatalMessage(const char* file, int line, const char* condition);
  [[noreturn]] ~FatalMessage();
  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

// Lets the `cond ? (void)0 : Voidify() & stream` form swallow the stream.
class FatalMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_CHECK(condition)                   \
  (condition) ? static_cast<void>(0)           \
              : rtc::FatalMessageVoidify() &   \
                    rtc::FatalMessage(__FILE__, __LINE__, #condition).stream()

#define RTC_CHECK_OP(a, b, op) RTC_CHECK((a)op(b)) << #a " " #op " " #b " (" << (a) << " vs " << (b) << ") "
#define RTC_CHECK_EQ(a, b) RTC_CHECK_OP(a, b, ==)
#define RTC_CHECK_NE(a, b) RTC_CHECK_OP(a, b, !=)
#define RTC_CHECK_LE(a, b) RTC_CHECK_OP(a, b, <=)
#define RTC_CHECK_LT(a, b) RTC_CHECK_OP(a, b, <)
#define RTC_CHECK_GE(a, b) RTC_CHECK_OP(a, b, >=)
#define RTC_CHECK_GT(a, b) RTC_CHECK_OP(a, b, >)

#define RTC_DCHECK_IS_ON 1
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#define RTC_DCHECK_EQ(a, b) RTC_CHECK_EQ(a, b)
#define RTC_DCHECK_NE(a, b) RTC_CHECK_NE(a, b)
#define RTC_DCHECK_LE(a, b) RTC_CHECK_LE(a, b)
#define RTC_DCHECK_LT(a, b) RTC_CHECK_LT(a, b)
#define RTC_DCHECK_GE(a, b) RTC_CHECK_GE(a, b)
#define RTC_DCHECK_GT(a, b) RTC_CHECK_GT(a, b)

#define RTC_NOTREACHED() RTC_CHECK(false) << "unreachable code "
#define FATAL() rtc::FatalMessage(__FILE__, __LINE__, "FATAL()").stream()

#endif  // WEBRTC_BASE_CHECKS_H_
