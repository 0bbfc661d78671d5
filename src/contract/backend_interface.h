// The fourteen operations through which the server reaches the desktop, and both reports at
// once for the permission gate.
#pragma once

#include <string>
#include <utility>

#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/crypto.h"

namespace qel::contract {

struct ScreenshotImage {
  Screenshot screenshot;
  Bytes png;
};

// What the permission gate reads before every gated request. No gate reads
// `capabilities.displayCount`; a backend may leave it 0 when counting the displays costs a
// query of its own.
struct Reports {
  Capabilities capabilities;
  Permissions permissions;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<ActionResult> Act(const Context& ctx, const Action& action) = 0;
  virtual Result<List<Application>> Applications(const Context& ctx) = 0;
  virtual Result<Capabilities> GetCapabilities(const Context& ctx) = 0;
  virtual Result<ClipboardResult> Clipboard(const Context& ctx, const ClipboardRequest& req) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual Result<List<Display>> Displays(const Context& ctx) = 0;
  virtual Result<ElementDetail> GetElement(const Context& ctx, const ElementRef& ref,
                                           const ElementQuery& query) = 0;
  virtual Result<ElementDetail> ElementAt(const Context& ctx, const Target& target, double x,
                                          double y) = 0;
  virtual Result<ElementDetail> FocusedElement(const Context& ctx) = 0;
  virtual Result<Observation> Observe(const Context& ctx, const Target& target,
                                      const ObserveOptions& options) = 0;
  virtual Result<ActionResult> Perform(const Context& ctx, const ElementRef& ref,
                                       const std::string& actionName) = 0;
  virtual Result<Permissions> GetPermissions(const Context& ctx) = 0;
  virtual Result<ScreenshotImage> TakeScreenshot(const Context& ctx, const Target& target,
                                                 const ScreenshotOptions& options) = 0;
  virtual Result<List<Window>> Windows(const Context& ctx, const WindowQuery& query) = 0;

  // GetCapabilities then GetPermissions. A backend whose two reports rest on the same probes
  // may run them once for both, and may skip the display count (see Reports).
  virtual Result<Reports> GetReports(const Context& ctx) {
    Result<Capabilities> caps = GetCapabilities(ctx);
    if (!caps.ok()) return caps.error();
    Result<Permissions> perms = GetPermissions(ctx);
    if (!perms.ok()) return perms.error();
    return Reports{std::move(*caps), std::move(*perms)};
  }
};

}  // namespace qel::contract
