// Keeps exceptions (allocation failures) inside the library: a public operation that
// meets one logs it and returns its failure value.
#pragma once

#include <exception>

#include "clipsave/Logger.h"

#define CLIPSAVE_TRY try {
#define CLIPSAVE_CATCH(tag, fail)                                  \
  }                                                                \
  catch (const std::exception& e) {                                \
    LogLine(tag, "%s failed: %s", __func__, e.what());             \
    return fail;                                                   \
  }                                                                \
  catch (...) {                                                    \
    LogLine(tag, "%s failed", __func__);                           \
    return fail;                                                   \
  }
