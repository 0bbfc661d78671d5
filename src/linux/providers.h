// What the Linux backend asks of the mechanisms behind it. The backend routes each of its
// operations to one of these by the session type, the delivery mode and the action kind; a
// provider answers for one mechanism only (the X11 connection, the accessibility bus, the
// desktop portal) and never routes to another.
//
// Every call takes the request's context first and is bounded by it. Errors that the parent
// should see with a code are HelperErrors; plain errors reach it as INTERNAL. Each provider is
// safe to call from several connection threads at once and guards its own state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/backend_interface.h"
#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/error.h"

namespace qel::linux_backend {

enum class Delivery { kBackground, kForeground };

// Top-level windows, as records of the contract, unfiltered; the backend filters them.
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  virtual Result<std::vector<contract::Window>> windows(const Context& ctx) = 0;
};

// Screenshots of a display or a window. `frame` is the frame id the backend made for this
// capture; the provider puts it into the record.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual Result<contract::ScreenshotImage> capture(const Context& ctx,
                                                    const contract::FrameID& frame,
                                                    const contract::Target& target,
                                                    const contract::ScreenshotOptions& options) = 0;
};

// Synthetic pointer and keyboard input. The backend has checked the frame of pointer kinds
// already; the provider checks everything else about the action.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual Result<contract::ActionResult> inject(const Context& ctx, Delivery delivery,
                                                const contract::Action& action) = 0;
};

// The desktop's clipboard text.
class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual Result<contract::ClipboardResult> clipboard(const Context& ctx,
                                                      const contract::ClipboardRequest& req) = 0;
};

// The accessibility tree of the desktop: element references, observation, queries and actions
// on elements, and the window and application listings built from it. Opened on first use.
class AccessibilityTree : public WindowSource {
 public:
  // Whether the accessibility bus can be reached and accessibility is switched on.
  virtual bool available(const Context& ctx) = 0;
  virtual Result<std::vector<contract::Application>> applications(const Context& ctx) = 0;
  virtual Result<contract::Observation> observe(const Context& ctx, const contract::Target& target,
                                                const contract::ObserveOptions& options) = 0;
  virtual Result<contract::ElementDetail> element(const Context& ctx,
                                                  const contract::ElementRef& ref,
                                                  const contract::ElementQuery& query) = 0;
  virtual Result<contract::ElementDetail> elementAt(const Context& ctx,
                                                    const contract::Target& target, double x,
                                                    double y) = 0;
  virtual Result<contract::ElementDetail> focusedElement(const Context& ctx) = 0;
  // A named accessibility action on an element.
  virtual Result<contract::ActionResult> perform(const Context& ctx,
                                                 const contract::ElementRef& ref,
                                                 const std::string& actionName) = 0;
  // An action of a semantic kind on the element its `ref` names.
  virtual Result<contract::ActionResult> semanticAct(const Context& ctx,
                                                     const contract::Action& action) = 0;
  // Releases the bus connection; a later request dials the bus afresh.
  virtual void close() = 0;
};

// The desktop portal: display screenshots and keyboard input on Wayland sessions, and the
// pointer where the desktop lets RemoteDesktop position it on a screen-cast stream; each
// granted by the user on first use.
class Portal : public Capturer, public InputInjector {
 public:
  struct Probe {
    bool screenshot = false;   // the Screenshot portal is available
    bool remote = false;       // the RemoteDesktop portal is available
    Error inputErr;            // the client's last input error at probe time
    bool inputDenied = false;  // that error is the user's refusal
    bool pointer = false;      // the pointer goes through RemoteDesktop on a screen-cast stream
  };
  // What the portal offers; cached once a client exists.
  virtual Probe probe(const Context& ctx) = 0;
  // Closes the client and its RemoteDesktop session; a later request makes a new client.
  virtual void close() = 0;
};

// Kinds whose meaning rests on screen coordinates: they need a frame id.
bool isPointerKind(std::string_view kind);
// Kinds that can be carried out on an accessibility element named by `ref`.
bool isSemanticKind(std::string_view kind);
// INVALID_COORDINATE_FRAME when the action names no frame.
Error requireFrame(const contract::Action& a);
// Screen coordinates as the X11 protocol carries them (pointer actions, and the point of an
// accessibility query): inside the signed 16-bit range, truncated toward zero.
Result<int16_t> checkedCoord(std::string_view name, double v);

// A scroll is held to this many steps in each direction, so that one request cannot keep a
// mechanism busy for long (on X11 about 2000 requests, a few milliseconds on a local server).
inline constexpr int64_t kMaxScrollSteps = 1000;
// The whole steps of one scroll direction: the delta's magnitude rounded half away from zero,
// held to kMaxScrollSteps; 0 below half a step and for what is no finite number.
int64_t scrollSteps(double delta);
// The points a drag moves through after pressing at (x, y): eight evenly spaced ones, the last
// being (x2, y2).
std::vector<std::pair<int16_t, int16_t>> dragPath(int16_t x, int16_t y, int16_t x2, int16_t y2);

// BACKGROUND_UNAVAILABLE for an action that cannot reach `window` without focusing it.
Error backgroundUnavailable(std::string_view window, std::string_view kind,
                            std::string_view reason);

}  // namespace qel::linux_backend
