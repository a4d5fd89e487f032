// Back end over headless Chromium (its DevTools pipe).
#include "include/base/cef_logging.h"
#include "src/runtime.h"

namespace cef_internal {

bool StartChromium(const CefSettings&) {
  LOG(ERROR) << "the Chromium back end is not built yet";
  return false;
}
void StopChromium() {}
std::unique_ptr<Driver> MakeChromiumDriver(const std::shared_ptr<BrowserCore>&, const std::string&) { return nullptr; }

}  // namespace cef_internal
