// The portal as the backend uses it on a Wayland session: one lazily made client, the cached
// probe of the reports, screenshots, keyboard actions and pointer actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/backend_interface.h"
#include "contract/records.h"
#include "linux/portal/client.h"
#include "linux/providers.h"

namespace qel::portal {

using Probe = linux_backend::Portal::Probe;

class Provider final : public linux_backend::Portal {
 public:
  explicit Provider(PortalClient::Limits limits = {}) : limits_(limits) {}
  ~Provider() override;

  Probe probe(const Context& ctx) override { return portalProbe(ctx); }
  Result<contract::ScreenshotImage> capture(const Context& ctx, const contract::FrameID& frame,
                                            const contract::Target& target,
                                            const contract::ScreenshotOptions& options) override {
    // The portal shoots everything: the scope option has nothing to choose.
    return portalScreenshot(ctx, frame, target, options);
  }
  // Delivery plays no part: the compositor sends the keys to the focused surface.
  Result<contract::ActionResult> inject(const Context& ctx, linux_backend::Delivery,
                                        const contract::Action& a) override {
    return portalInput(ctx, a);
  }
  void close() override { Close(); }

  // The client, made on first use; a failure is not remembered.
  Result<std::shared_ptr<PortalClient>> portalClient();
  // What the reports say of the portal; asked of the client once and then kept.
  Probe portalProbe(const Context& ctx);

  // The portal's PNG is passed on as it is, never decoded: a region, or a size limit that
  // the image exceeds, is refused as UNSUPPORTED.
  Result<contract::ScreenshotImage> portalScreenshot(
      const Context& ctx, const contract::FrameID& frame, const contract::Target& target,
      const contract::ScreenshotOptions& options = {});
  Result<contract::ActionResult> portalInput(const Context& ctx, const contract::Action& a);

  // Closes the client (and with it the RemoteDesktop session); the provider can be used again
  // afterwards only by making a new client.
  void Close();

 private:
  // With pmu_ held.
  Result<std::shared_ptr<PortalClient>> portalClientLocked();

  const PortalClient::Limits limits_;
  std::mutex pmu_;  // guards the fields below
  std::shared_ptr<PortalClient> portal_;
  bool probed_ = false;
  bool pShot_ = false;
  bool pRemote_ = false;
  bool pPointer_ = false;
  Error pInputErr_;
};

// A key chord or a text as key events; on any failure nothing stays pressed.
Error sendPortalAction(const Context& ctx, KeySink& sink, const contract::Action& a);
// How long releases may take; they go out on a context of their own, since a request that was
// cancelled must not leave a key or a button held.
inline constexpr auto kReleaseLimit = std::chrono::seconds(2);

// Releases the keysyms from the last to the first, whatever happened to the request: a key must
// not stay down because the caller gave up. Errors are ignored.
void releaseAll(const Context& ctx, KeySink& sink, const std::vector<uint32_t>& keysyms);
// The action's modifiers held around sendPortalAction.
Error portalKeys(const Context& ctx, KeySink& sink, const contract::Action& a);
// INPUT_FAILED "RemoteDesktop input: %v".
Error remoteInputFailed(const Error& err);
// Presses the keysyms in order; when one fails, releases those already down and fails with
// remoteInputFailed.
Error pressAll(const Context& ctx, KeySink& sink, const std::vector<uint32_t>& keysyms);

// ---- the pointer ----

// Linux input button codes, as NotifyPointerButton takes them.
inline constexpr int32_t kButtonLeft = 0x110;    // BTN_LEFT
inline constexpr int32_t kButtonRight = 0x111;   // BTN_RIGHT
inline constexpr int32_t kButtonMiddle = 0x112;  // BTN_MIDDLE
// NotifyPointerAxisDiscrete's axes.
inline constexpr uint32_t kAxisVertical = 0;
inline constexpr uint32_t kAxisHorizontal = 1;

// One event of a pointer action.
struct PointerEvent {
  enum class Kind { kMove, kPress, kRelease, kScroll };
  Kind kind = Kind::kMove;
  int16_t x = 0, y = 0;  // a move's point, in root coordinates
  bool passing = false;  // a point a drag passes through: skipped when no stream covers it
  int32_t button = 0;    // a press or a release
  uint32_t axis = 0;     // a scroll
  int32_t steps = 0;     // a scroll; positive is down or right
  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

// The events of a click, double click, drag or scroll, with the action's coordinates checked as
// on X11 (x, y, then a drag's x2 and y2). The pointer first moves to (x, y).
Result<std::vector<PointerEvent>> pointerEvents(const contract::Action& a);
// The stream that shows the root point (x, y), with the point in its coordinates; the first
// one when streams overlap.
struct StreamPoint {
  uint32_t node = 0;
  int32_t x = 0, y = 0;
  friend bool operator==(const StreamPoint&, const StreamPoint&) = default;
};
std::optional<StreamPoint> streamAt(const std::vector<Stream>& streams, int32_t x, int32_t y);
// Sends the events with the action's modifiers held around them. Every point that must land is
// looked up first: one on no stream fails with INVALID_TARGET before anything is sent. Whatever
// way the events end, a button still down and the modifiers are released, also when the
// request's context has ended.
Error sendPointerEvents(const Context& ctx, KeySink& keys, PointerSink& pointer,
                        const std::vector<Stream>& streams, const std::vector<PointerEvent>& events,
                        const std::vector<std::string>& modifiers);

}  // namespace qel::portal
