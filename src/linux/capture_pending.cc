// Stands in for capture.cc until the PNG writer is in the build.
#include "contract/errors.h"
#include "linux/linux_backend.h"

namespace qel::linux_backend {

Result<contract::ScreenshotImage> LinuxBackend::TakeScreenshot(const Context&,
                                                               const contract::Target&,
                                                               const contract::ScreenshotOptions&) {
  return contract::helper_error(contract::code::kUnsupported,
                                "screenshot is not available in this helper build");
}

}  // namespace qel::linux_backend
