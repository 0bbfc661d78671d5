// The accessibility provider: the accessibility-bus connection, the element references, and
// every operation answered from the AT-SPI tree (observation, element queries, named and
// semantic actions, and the window and application listings used when X11 has none).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "contract/records.h"
#include "foundation/context.h"
#include "foundation/error.h"
#include "linux/atspi/nodes.h"
#include "linux/atspi/walker.h"

namespace qel::atspi {

// Registrations beyond this many empty the registry wholesale.
inline constexpr size_t kMaxRefs = 20000;

// An element's detail, or none when nothing is at the point asked.
using ElementDetailOrNone = std::optional<contract::ElementDetail>;

class Accessibility {
 public:
  // `listWindows` is the backend's window listing, which a window target's id is looked up in;
  // `desktopName` names the desktop when nothing has focus.
  // `stackedWindows` lists the top-level windows topmost first, as the display server stacks
  // them; without it (or when it fails) points are looked up in the applications' order.
  struct Hooks {
    std::function<Result<std::vector<contract::Window>>(const Context&)> listWindows;
    std::function<std::string()> desktopName;
    std::function<Result<std::vector<contract::Window>>(const Context&)> stackedWindows;
  };
  explicit Accessibility(Hooks hooks);
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The accessibility bus, dialled on first use; after a failed dial, never again.
  Result<std::shared_ptr<Conn>> a11y(const Context& ctx);
  // As a11y, every error an AX_UNSUPPORTED one.
  Result<std::shared_ptr<Conn>> a11yBusOrErr(const Context& ctx);
  // Whether accessibility works: the bus, then the desktop's switch, then a ListNames.
  bool atspiAvailable(const Context& ctx);
  void Close();

  // References.
  std::string registerElem(const atspiAddress& a);
  Result<atspiAddress> lookupElem(const std::string& ref);

  Result<contract::Observation> Observe(const Context& ctx, const contract::Target& target,
                                        const contract::ObserveOptions& options);
  Result<contract::ElementDetail> Element(const Context& ctx, const std::string& ref,
                                          const contract::ElementQuery& q);
  Result<contract::ElementDetail> ElementAt(const Context& ctx, const contract::Target& target,
                                            double x, double y);
  Result<contract::ElementDetail> FocusedElement(const Context& ctx);
  Result<contract::ActionResult> Perform(const Context& ctx, const std::string& ref,
                                         const std::string& actionName);
  Result<contract::ActionResult> semanticAct(const Context& ctx, const contract::Action& a);

  Result<std::vector<contract::Window>> atspiWindows(const Context& ctx);
  Result<std::vector<contract::Application>> atspiApplications(const Context& ctx);

  // The walk of one frame, or of every application; exposed for tests and benchmarks.
  Result<std::vector<contract::Element>> walkATSPITree(const Context& ctx, int64_t nodeLimit,
                                                       int64_t depthLimit,
                                                       const atspiAddress* start,
                                                       WalkOptions options = {});

 private:
  struct FocusedFrame {
    std::string app, frame;
  };
  // The steps of one request share its AppContexts.
  Result<std::vector<contract::Element>> walkATSPITree(AppContexts& apps, int64_t nodeLimit,
                                                       int64_t depthLimit,
                                                       const atspiAddress* start,
                                                       WalkOptions options);
  Result<FocusedFrame> focusedFrame(AppContexts& apps);
  struct TargetFrame {
    atspiAddress addr;
    std::string name;
  };
  std::optional<TargetFrame> atspiFrameForTarget(AppContexts& apps, Conn& c,
                                                 const contract::Target& t);
  // The deepest element at a point, asked from `frame` down; `window` is the point's window
  // when the frame reports window-relative extents.
  Result<ElementDetailOrNone> deepestAt(AppContexts& apps, Conn& c, const atspiAddress& frame,
                                        int32_t x, int32_t y, uint32_t coordType);
  std::optional<atspiAddress> atspiFocusedFrame(AppContexts& apps, Conn& c);
  Result<contract::ElementDetail> elementDetail(AppContexts& apps, Conn& c, const atspiAddress& n,
                                                const contract::ElementQuery& q);
  contract::Element walkedElement(const Context& ctx, Conn& c, const atspiAddress& n,
                                  const atspiNodeProps& p);

  Hooks hooks_;

  std::mutex amu_;  // guards a11yConn_, a11yBad_
  std::shared_ptr<Conn> a11yConn_;
  bool a11yBad_ = false;

  std::mutex emu_;  // guards elems_, eseq_
  std::unordered_map<std::string, atspiAddress> elems_;
  uint64_t eseq_ = 0;
};

// The part of an element reference that names it: after the last colon, without surrounding
// white space.
std::string trimRef(const std::string& ref);

}  // namespace qel::atspi
