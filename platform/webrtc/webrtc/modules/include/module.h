#ifndef WEBRTC_MODULES_INCLUDE_MODULE_H_
#define WEBRTC_MODULES_INCLUDE_MODULE_H_

#include <cstdint>

#include "webrtc/base/refcount.h"

namespace webrtc {

// Work run periodically on the module process thread.
class Module {
 public:
  // Milliseconds until Process() wants to run again.
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;

 protected:
  virtual ~Module() {}
};

class RefCountedModule : public Module {
 public:
  virtual int32_t AddRef() const = 0;
  virtual int32_t Release() const = 0;

 protected:
  ~RefCountedModule() override {}
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_INCLUDE_MODULE_H_
