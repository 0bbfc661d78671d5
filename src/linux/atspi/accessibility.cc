#include "linux/atspi/accessibility.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "contract/errors.h"
#include "foundation/format.h"
#include "linux/listings.h"
#include "linux/providers.h"

namespace qel::atspi {

using contract::ActionResult;
using contract::ElementDetail;
namespace code = contract::code;

namespace {

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

using linux_backend::foldCase;

Error axFailed(std::string message) {
  return contract::helperError(code::kAXFailed, std::move(message));
}

ActionResult performed() {
  ActionResult r;
  r.ok = true;
  r.outcome = std::string(contract::kPerformed);
  return r;
}

constexpr int kFocusDepth = 40;
constexpr int kFocusBudget = 4000;
constexpr size_t kMaxWindows = 48;

}  // namespace

std::string trimRef(const std::string& ref) {
  size_t colon = ref.rfind(':');
  return trimSpace(colon == std::string::npos ? std::string_view(ref)
                                              : std::string_view(ref).substr(colon + 1));
}

Accessibility::Accessibility(Hooks hooks) : hooks_(std::move(hooks)) {}

Accessibility::~Accessibility() {
  Close();
}

void Accessibility::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(amu_);
    c.swap(a11yConn_);
  }
  if (c) c->close();
}

Result<std::shared_ptr<Conn>> Accessibility::a11y(const Context& ctx) {
  std::lock_guard lk(amu_);
  if (a11yConn_) return a11yConn_;
  if (a11yBad_) return Error::make("the accessibility bus could not be reached");
  auto c = dialA11yBus(ctx);
  if (!c) {
    a11yBad_ = true;
    return c.error();
  }
  a11yConn_ = *c;
  return a11yConn_;
}

Result<std::shared_ptr<Conn>> Accessibility::a11yBusOrErr(const Context& ctx) {
  auto c = a11y(ctx);
  if (c) return c;
  return contract::helperError(code::kAXUnsupported,
                               "AT-SPI accessibility bus unavailable: " + c.error().text() +
                                   "; install at-spi2-core and enable accessibility");
}

bool Accessibility::atspiAvailable(const Context& ctx) {
  auto c = a11y(ctx);
  if (!c) return false;
  if (auto session = Conn::session(ctx); session) {
    auto v = (*session)->getProperty(ctx, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                                     "IsEnabled");
    if (v && v->asBool()) return *v->asBool();
  }
  auto names = (*c)->call(ctx, dbus::Call{"org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus",
                                          "ListNames",
                                          {}});
  return dbus::single(names, "as").ok();
}

std::string Accessibility::registerElem(const atspiAddress& a) {
  std::lock_guard lk(emu_);
  if (elems_.size() >= kMaxRefs) elems_ = {};
  std::string ref = "e" + std::to_string(++eseq_);
  elems_.emplace(ref, a);
  return ref;
}

Result<atspiAddress> Accessibility::lookupElem(const std::string& ref) {
  std::string key = trimRef(ref);
  if (key.empty()) {
    return contract::helperError(code::kStaleRef, fmt::sprintf("element ref %q is empty", {ref}));
  }
  std::lock_guard lk(emu_);
  if (auto it = elems_.find(key); it != elems_.end()) return it->second;
  return contract::helperError(
      code::kStaleRef,
      fmt::sprintf("element ref %q does not resolve in this helper generation; run observe again",
                   {ref}));
}

// --- frames -----------------------------------------------------------------------------------

namespace {

// What a pass over every frame reads besides the frames themselves.
enum class FrameReads { kNone, kFrame, kAppAndFrame };

// One frame as such a pass sees it.
struct FrameSeen {
  const atspiAddress& addr;
  const Context& ctx;           // the context of the frame's application
  const std::string& app;       // the application's name, with kAppAndFrame
  const atspiNodeProps* props;  // the frame's properties, unless kNone
};

// Visits every frame of every application in order until `visit` returns true. An application
// or a frame whose asked properties do not answer is passed over.
template <class Visit>
void eachFrame(AppContexts& apps, Conn& c, const std::vector<atspiAddress>& roots, FrameReads reads,
               Visit&& visit) {
  for (const auto& a : roots) {
    const Context& actx = apps.of(a.bus);
    std::string app;
    if (reads == FrameReads::kAppAndFrame) {
      auto ap = atspiProps(actx, c, a);
      if (!ap) continue;
      app = std::move(ap->Name);
    }
    for (const auto& f : atspiFrames(actx, c, a)) {
      const Context& fctx = apps.of(f.bus);
      Result<atspiNodeProps> fp = atspiNodeProps{};
      if (reads != FrameReads::kNone) {
        fp = atspiProps(fctx, c, f);
        if (!fp) continue;
      }
      if (visit(FrameSeen{f, fctx, app, reads == FrameReads::kNone ? nullptr : &*fp})) return;
    }
  }
}

bool reportsFocus(const atspiNodeProps& p) {
  return atspiHasState(p.States, state::kFocused) || atspiHasState(p.States, state::kActive);
}

// One frame with what the matching of windows to frames reads of it.
struct FrameInfo {
  atspiAddress addr;
  std::string app, name;
  std::optional<contract::Bounds> extents;
  bool focused = false;
};

std::vector<FrameInfo> readFrames(AppContexts& apps, Conn& c,
                                  const std::vector<atspiAddress>& roots) {
  std::vector<FrameInfo> out;
  eachFrame(apps, c, roots, FrameReads::kAppAndFrame, [&](const FrameSeen& f) {
    out.push_back(FrameInfo{f.addr, f.app, f.props->Name, atspiBounds(f.ctx, c, f.addr),
                            reportsFocus(*f.props)});
    return false;
  });
  return out;
}

// Window-drawn decorations may add an invisible border of up to this much around the frame
// on each side of the window.
constexpr double kBorder = 64;

// How a frame's extents fit a window's bounds: 2 equal, 1 placed at the origin with the
// window's size less an even border (a toolkit that reports positions relative to its
// window), 0 otherwise.
int extentsFit(const std::optional<contract::Bounds>& e, const contract::Bounds& w) {
  if (!e) return 0;
  if (e->x == w.x && e->y == w.y && e->w == w.w && e->h == w.h) return 2;
  bool inside = e->w <= w.w && e->h <= w.h && w.w - e->w <= 2 * kBorder &&
                w.h - e->h <= 2 * kBorder && w.w - e->w == w.h - e->h;
  return e->x == 0 && e->y == 0 && inside ? 1 : 0;
}

// How a frame's name fits a title: 2 equal, 1 containing it, 0 otherwise (case folded).
int titleFit(const std::string& frame, const std::string& title) {
  if (title.empty()) return 0;
  std::string f = foldCase(frame), t = foldCase(title);
  if (f == t) return 2;
  return f.find(t) != std::string::npos ? 1 : 0;
}

// The frame of one window: by title first (equal before containing), the extents deciding
// among equals; or, with `extentsFirst`, by extents first and the title deciding. The first
// frame in application order wins a tie; a frame that fits in neither way is no match.
std::optional<FrameInfo> frameOfWindow(const std::vector<FrameInfo>& frames,
                                       const contract::Window& w, bool extentsFirst) {
  std::optional<FrameInfo> best;
  int bestScore = 0;
  for (const auto& f : frames) {
    int t = titleFit(f.name, w.title);
    int e = w.bounds ? extentsFit(f.extents, *w.bounds) : 0;
    if (!extentsFirst && t == 0) continue;
    int score = extentsFirst ? e * 3 + t : t * 3 + e;
    if (score > bestScore) {
      best = f;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace

std::optional<Accessibility::TargetFrame> Accessibility::atspiFrameForTarget(
    AppContexts& apps, Conn& c, const contract::Target& t) {
  apps.nextStep();
  const Context& ctx = apps.request();
  std::string title = foldCase(t.title), app = foldCase(t.appName);
  std::optional<contract::Window> window;
  if (!t.windowID.empty() && hooks_.listWindows) {
    if (auto wins = hooks_.listWindows(ctx); wins) {
      for (const auto& w : *wins) {
        if (w.id == t.windowID) {
          title = foldCase(w.title);
          app = foldCase(w.app);
          window = w;
          break;
        }
      }
    }
  }
  auto roots = atspiApps(ctx, c, &apps);
  if (!roots) return std::nullopt;
  std::vector<FrameInfo> frames = readFrames(apps, c, *roots);
  // The title names the window: a frame of that very title before one that contains it, and
  // among several, the one lying where the window lies.
  contract::Window wanted;
  wanted.title = title;
  if (window) wanted.bounds = window->bounds;
  if (auto f = frameOfWindow(frames, wanted, false)) return TargetFrame{f->addr, f->name};
  for (const auto& f : frames) {
    if (!app.empty() && foldCase(f.app + " " + f.name).find(app) != std::string::npos) {
      return TargetFrame{f.addr, f.name};
    }
  }
  return std::nullopt;
}

namespace {
struct FoundFrame {
  atspiAddress addr;
  std::string app, frame;
};

std::optional<FoundFrame> findFocusedFrame(AppContexts& apps, Conn& c,
                                           const std::vector<atspiAddress>& roots,
                                           bool needAppProps) {
  std::optional<FoundFrame> found;
  eachFrame(apps, c, roots, needAppProps ? FrameReads::kAppAndFrame : FrameReads::kFrame,
            [&](const FrameSeen& f) {
              if (reportsFocus(*f.props)) found = FoundFrame{f.addr, f.app, f.props->Name};
              return found.has_value();
            });
  return found;
}
}  // namespace

std::optional<atspiAddress> Accessibility::atspiFocusedFrame(AppContexts& apps, Conn& c) {
  apps.nextStep();
  auto roots = atspiApps(apps.request(), c, &apps);
  if (!roots) return std::nullopt;
  auto f = findFocusedFrame(apps, c, *roots, false);
  if (!f) return std::nullopt;
  return f->addr;
}

Result<Accessibility::FocusedFrame> Accessibility::focusedFrame(AppContexts& apps) {
  apps.nextStep();
  auto c = a11yBusOrErr(apps.request());
  if (!c) return c.error();
  auto roots = atspiApps(apps.request(), **c, &apps);
  if (!roots) return roots.error();
  auto f = findFocusedFrame(apps, **c, *roots, true);
  if (!f) return Error::make("no frame reports focus");
  return FocusedFrame{f->app, f->frame};
}

// --- observation ------------------------------------------------------------------------------

Result<contract::Observation> Accessibility::Observe(const Context& ctx,
                                                     const contract::Target& target,
                                                     const contract::ObserveOptions& options) {
  contract::Observation obs;
  obs.platform = "linux";
  obs.focusedApp = hooks_.desktopName ? hooks_.desktopName() : "";
  // Without the bus the observation has no elements, whatever the target.
  auto conn = a11yBusOrErr(ctx);
  if (!conn) {
    obs.elements = std::vector<contract::Element>{};
    return obs;
  }
  // One set for the whole request, so that an application that does not answer costs it the
  // limit once, not once per step.
  AppContexts apps(ctx, **conn);
  if (auto f = focusedFrame(apps); f) {
    obs.focusedApp = f->app;
    obs.window = f->frame;
  }
  int64_t nodeLimit = options.maxNodes == 0 ? 150 : options.maxNodes;
  int64_t depthLimit = options.maxDepth == 0 ? 18 : options.maxDepth;
  std::string kind = foldCase(target.kind);
  std::optional<atspiAddress> start;
  if (kind == "window") {
    auto frame = atspiFrameForTarget(apps, **conn, target);
    if (frame) {
      start = frame->addr;
      // The observation names the window it observed.
      obs.window = frame->name;
    }
    // The window may belong to an application that did not answer: that is named rather than
    // calling the window missing.
    if (!start) {
      if (auto silent = apps.firstGivenUp()) {
        return axFailed(
            fmt::sprintf("the target window exposes no accessibility frame that answered: %v",
                         {apps.silence(*silent)}));
      }
      return contract::helperError(code::kWindowNotFound,
                                   "the target window exposes no accessibility frame");
    }
  } else if (kind == "focused") {
    start = atspiFocusedFrame(apps, **conn);
  }
  auto walked = walkATSPITree(apps, nodeLimit, depthLimit, start ? &*start : nullptr,
                              WalkOptions{options.visibleOnly, options.bounds});
  if (!walked) {
    obs.elements = std::vector<contract::Element>{};
    return obs;
  }
  // Part of a window is no observation of it.
  if (start && apps.gaveUp(start->bus)) return axFailed(apps.silence(start->bus).text());
  obs.truncated = static_cast<int64_t>(walked->size()) >= nodeLimit;
  obs.elements = std::move(*walked);
  return obs;
}

// --- listings ---------------------------------------------------------------------------------

Result<std::vector<contract::Window>> Accessibility::atspiWindows(const Context& ctx) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  AppContexts apps(ctx, **c);
  auto roots = atspiApps(ctx, **c, &apps);
  if (!roots) return roots.error();
  std::vector<contract::Window> out;
  eachFrame(apps, **c, *roots, FrameReads::kAppAndFrame, [&](const FrameSeen& f) {
    auto b = atspiBounds(f.ctx, **c, f.addr);
    if (!b || b->w < 16 || b->h < 16) return false;
    contract::Window w;
    w.id = "atspi:" + f.addr.bus + f.addr.path;
    w.app = f.app;
    w.title = f.props->Name;
    w.focused = reportsFocus(*f.props);
    w.bounds = *b;
    out.push_back(std::move(w));
    return out.size() >= kMaxWindows;
  });
  if (out.empty()) return Error::make("no accessibility frames were reported");
  return out;
}

Result<std::vector<contract::Application>> Accessibility::atspiApplications(const Context& ctx) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  AppContexts apps(ctx, **c);
  auto roots = atspiApps(ctx, **c, &apps);
  if (!roots) return roots.error();
  std::vector<contract::Application> out;
  for (const auto& a : *roots) {
    auto ap = atspiProps(apps.of(a.bus), **c, a);
    if (!ap || ap->Name.empty()) continue;
    contract::Application app;
    app.name = ap->Name;
    app.owner = a.bus;
    if (auto pid = busProcess(ctx, **c, a.bus)) app.pid = *pid;
    out.push_back(std::move(app));
  }
  if (out.empty()) return Error::make("no accessibility applications answered");
  return out;
}

// --- element queries --------------------------------------------------------------------------

contract::Element Accessibility::walkedElement(const Context& ctx, Conn& c, const atspiAddress& n,
                                               const atspiNodeProps& p) {
  contract::Element e = atspiElementFromProps(p, atspiActionNames(ctx, c, n));
  e.ref = registerElem(n);
  if (!e.protected_) e.value = atspiText(ctx, c, n);
  if (e.name.empty()) e.name = p.Description;
  return e;
}

Result<ElementDetail> Accessibility::elementDetail(AppContexts& apps, Conn& c,
                                                   const atspiAddress& n,
                                                   const contract::ElementQuery& q) {
  apps.nextStep();
  const Context& ctx = apps.of(n.bus);
  auto p = atspiProps(ctx, c, n);
  if (!p) {
    return axFailed(fmt::sprintf("read AT-SPI element %s%s: %v",
                                 {n.bus, n.path, apps.explain(n.bus, p.error())}));
  }
  ElementDetail d;
  std::vector<std::string> actions = atspiActionNames(ctx, c, n);
  d.element = atspiElementFromProps(*p, actions);
  d.fixedBounds = atspiBounds(ctx, c, n);
  d.nativeRole = p->Role;
  d.description = p->Description;
  d.actions = actions;
  d.childCount = p->ChildCount;
  d.element.ref = registerElem(n);
  if (d.element.name.empty()) d.element.name = p->Description;
  if (!d.element.protected_) d.element.value = atspiText(ctx, c, n);
  if (q.attributes) {
    for (auto& [k, v] : atspiAttributes(ctx, c, n)) d.attributes.push_back({k, v});
  }
  if (q.children) {
    if (auto kids = atspiChildren(ctx, c, n); kids) {
      for (const auto& k : *kids) {
        const Context& kctx = apps.of(k.bus);
        auto kp = atspiProps(kctx, c, k);
        if (!kp) continue;
        d.children.push_back(walkedElement(kctx, c, k, *kp));
      }
    }
  }
  if (q.parent) {
    if (auto parent = atspiParent(ctx, c, n); parent) {
      const Context& pctx = apps.of(parent->bus);
      if (auto pp = atspiProps(pctx, c, *parent); pp) {
        contract::Element pe = atspiElementFromProps(*pp, atspiActionNames(pctx, c, *parent));
        pe.ref = registerElem(*parent);
        d.parent = std::move(pe);
      }
    }
  }
  return d;
}

Result<ElementDetail> Accessibility::Element(const Context& ctx, const std::string& ref,
                                             const contract::ElementQuery& q) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  auto a = lookupElem(ref);
  if (!a) return a.error();
  AppContexts apps(ctx, **c);
  return elementDetail(apps, **c, *a, q);
}

namespace {

// The node a component reports at a point; none for an empty or null reference, or for the
// asked node itself.
Result<std::optional<atspiAddress>> accessibleAt(const Context& ctx, Conn& c, const atspiAddress& n,
                                                 const std::vector<dbus::Value>& point) {
  auto v = dbus::single(c.call(ctx, dbus::Call{n.bus, n.path, "org.a11y.atspi.Component",
                                               "GetAccessibleAtPoint", point}),
                        "(so)");
  if (!v) return v.error();
  auto ref = dbus::readRef(*v);
  if (!ref) return ref.error();
  // Toolkits answer "nothing here" with the null object, not only with an empty path.
  if (ref->path.empty() || ref->path == "/org/a11y/atspi/null") {
    return std::optional<atspiAddress>();
  }
  atspiAddress found{ref->bus.empty() ? n.bus : ref->bus, ref->path};
  if (found == n) return std::optional<atspiAddress>();
  return std::optional<atspiAddress>(found);
}

// Descents beyond this many levels stop where they are.
constexpr int kPointDepth = 64;

// The last shown child of `n` whose extents hold the point (later children are drawn over
// earlier ones), else such a grandchild, looked for in the same order. Some toolkits answer nothing
// at a level although a part there would answer: Firefox's frame does so for every point of its
// page, and a GTK 3 notebook's tab holds its page although the tab's extents are its label's.
std::optional<atspiAddress> childHolding(const Context& ctx, Conn& c, const atspiAddress& n,
                                         int32_t x, int32_t y, uint32_t coordType, int levels = 2) {
  auto kids = atspiChildren(ctx, c, n);
  if (!kids) return std::nullopt;
  std::vector<atspiAddress> shown;
  std::vector<std::pair<dbus::Pending, dbus::Pending>> reads;
  for (const auto& k : *kids) {
    dbus::Call extents = callExtents(k);
    extents.args = {dbus::Value::uint32(coordType)};
    reads.emplace_back(c.send(callState(k)), c.send(extents));
  }
  for (size_t i = kids->size(); i-- > 0;) {
    std::vector<uint32_t> states = decodeStates(reads[i].first.wait(ctx));
    if (!atspiHasState(states, state::kShowing) && !atspiHasState(states, state::kVisible)) {
      continue;
    }
    shown.push_back((*kids)[i]);
    auto b = decodeExtents(reads[i].second.wait(ctx));
    if (b && b->x <= x && x < b->x + b->w && b->y <= y && y < b->y + b->h) return (*kids)[i];
  }
  if (levels <= 1) return std::nullopt;
  for (const auto& k : shown) {
    if (auto g = childHolding(ctx, c, k, x, y, coordType, levels - 1)) return g;
  }
  return std::nullopt;
}

}  // namespace

Result<ElementDetailOrNone> Accessibility::deepestAt(AppContexts& apps, Conn& c,
                                                     const atspiAddress& frame, int32_t x,
                                                     int32_t y, uint32_t coordType) {
  std::vector<dbus::Value> point = {dbus::Value::int32(x), dbus::Value::int32(y),
                                    dbus::Value::uint32(coordType)};
  // Some toolkits answer only their direct child at the point: the question is asked again of
  // each answer until none goes deeper.
  std::optional<atspiAddress> deepest;
  atspiAddress at = frame;
  for (int level = 0; level < kPointDepth; level++) {
    const Context& ctx = apps.of(at.bus);
    auto next = accessibleAt(ctx, c, at, point);
    if (!next) {
      // Below the frame, a part that cannot answer leaves the deepest one found.
      if (deepest) break;
      return axFailed(
          fmt::sprintf("AT-SPI GetAccessibleAtPoint: %v", {apps.explain(at.bus, next.error())}));
    }
    if (!*next) {
      next = Result<std::optional<atspiAddress>>(childHolding(ctx, c, at, x, y, coordType));
    }
    if (!*next) break;
    deepest = **next;
    at = **next;
  }
  if (!deepest) return ElementDetailOrNone();
  auto d = elementDetail(apps, c, *deepest, {});
  if (!d) return d.error();
  return ElementDetailOrNone(std::move(*d));
}

Result<ElementDetail> Accessibility::ElementAt(const Context& ctx, const contract::Target&,
                                               double x, double y) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  auto cx = linux_backend::checkedCoord("x", x);
  if (!cx) return cx.error();
  auto cy = linux_backend::checkedCoord("y", y);
  if (!cy) return cy.error();
  AppContexts apps(ctx, **c);
  auto roots = atspiApps(ctx, **c, &apps);
  if (!roots) return axFailed(fmt::sprintf("list AT-SPI applications: %v", {roots.error()}));
  Error nothing = axFailed(fmt::sprintf("no accessibility element is at (%g, %g)", {x, y}));
  // The window a user would hit: the topmost one at the point, and the frame of it.
  if (hooks_.stackedWindows) {
    if (auto wins = hooks_.stackedWindows(ctx); wins) {
      auto top = std::find_if(wins->begin(), wins->end(), [&](const contract::Window& w) {
        return w.bounds && w.bounds->x <= *cx && *cx < w.bounds->x + w.bounds->w &&
               w.bounds->y <= *cy && *cy < w.bounds->y + w.bounds->h;
      });
      if (top != wins->end()) {
        auto frame = frameOfWindow(readFrames(apps, **c, *roots), *top, true);
        if (frame) {
          apps.nextStep();
          // A frame placed at the origin of a window elsewhere counts in the window's
          // coordinates, and is asked in them.
          const contract::Bounds& wb = *top->bounds;
          bool relative = extentsFit(frame->extents, wb) == 1;
          int32_t ox = relative ? static_cast<int32_t>(wb.x + (wb.w - frame->extents->w) / 2) : 0;
          int32_t oy = relative ? static_cast<int32_t>(wb.y + (wb.h - frame->extents->h) / 2) : 0;
          auto d = deepestAt(apps, **c, frame->addr, *cx - ox, *cy - oy, relative ? 1 : 0);
          if (!d) return d.error();
          if (!*d) return nothing;
          return std::move(**d);
        }
      }
    }
  }
  apps.nextStep();
  std::vector<dbus::Value> point = {dbus::Value::int32(*cx), dbus::Value::int32(*cy),
                                    dbus::Value::uint32(0)};
  Result<ElementDetailOrNone> hit = ElementDetailOrNone();
  eachFrame(apps, **c, *roots, FrameReads::kNone, [&](const FrameSeen& f) {
    auto in =
        dbus::single((*c)->call(f.ctx, dbus::Call{f.addr.bus, f.addr.path,
                                                  "org.a11y.atspi.Component", "Contains", point}),
                     "b");
    if (!in || !*in->asBool()) return false;
    hit = deepestAt(apps, **c, f.addr, *cx, *cy, 0);
    return !hit || hit->has_value();
  });
  if (!hit) return hit.error();
  if (*hit) return std::move(**hit);
  return nothing;
}

namespace {
std::optional<atspiAddress> findFocused(AppContexts& apps, Conn& c, const atspiAddress& n,
                                        int depth, int& budget) {
  if (depth > kFocusDepth || budget <= 0) return std::nullopt;
  budget--;
  const Context& ctx = apps.of(n.bus);
  auto p = atspiProps(ctx, c, n);
  if (!p) return std::nullopt;
  if (atspiHasState(p->States, state::kFocused)) return n;
  auto kids = atspiChildren(ctx, c, n);
  if (!kids) return std::nullopt;
  for (const auto& k : *kids) {
    if (auto f = findFocused(apps, c, k, depth + 1, budget)) return f;
  }
  return std::nullopt;
}
}  // namespace

Result<ElementDetail> Accessibility::FocusedElement(const Context& ctx) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  AppContexts apps(ctx, **c);
  auto roots = atspiApps(ctx, **c, &apps);
  if (!roots) return axFailed(fmt::sprintf("list AT-SPI applications: %v", {roots.error()}));
  int budget = kFocusBudget;
  // Other applications keep a focused node of their own when they lose the active window: the
  // active window's frame is searched first.
  if (hooks_.listWindows) {
    if (auto wins = hooks_.listWindows(ctx); wins) {
      auto active = std::find_if(wins->begin(), wins->end(),
                                 [](const contract::Window& w) { return w.focused; });
      if (active != wins->end()) {
        if (auto frame = frameOfWindow(readFrames(apps, **c, *roots), *active, false)) {
          apps.nextStep();
          if (auto f = findFocused(apps, **c, frame->addr, 0, budget)) {
            return elementDetail(apps, **c, *f, {});
          }
        }
      }
    }
  }
  for (const auto& a : *roots) {
    if (auto f = findFocused(apps, **c, a, 0, budget)) return elementDetail(apps, **c, *f, {});
  }
  return axFailed("no accessibility element reports the focused state");
}

// --- actions ----------------------------------------------------------------------------------

namespace {

Error doATSPIAction(const Context& ctx, Conn& c, const atspiAddress& n, const std::string& name) {
  // The same list, by index, that observations offer.
  Result<std::vector<std::string>> list = atspiActionList(ctx, c, n);
  if (!list) {
    return axFailed(fmt::sprintf("AT-SPI action list for %s%s: %v", {n.bus, n.path, list.error()}));
  }
  std::string want = linux_backend::foldCase(trimSpace(name));
  int index = -1;
  for (size_t i = 0; i < list->size(); i++) {
    if (linux_backend::foldCase((*list)[i]) == want) {
      index = static_cast<int>(i);
      break;
    }
  }
  std::string folded = linux_backend::foldCase(name);
  if (index < 0 && (folded == "press" || folded == "click") && !list->empty()) index = 0;
  if (index < 0) {
    std::string advertised;
    for (size_t i = 0; i < list->size(); i++) {
      if (i) advertised += ", ";
      advertised += (*list)[i];
    }
    return axFailed(
        fmt::sprintf("AT-SPI action %q is unavailable (advertised: %s)", {name, advertised}));
  }
  auto ok = dbus::single(
      c.call(ctx,
             dbus::Call{
                 n.bus, n.path, "org.a11y.atspi.Action", "DoAction", {dbus::Value::int32(index)}}),
      "b");
  if (!ok) return axFailed(fmt::sprintf("AT-SPI DoAction(%d): %v", {index, ok.error()}));
  if (!*ok->asBool()) {
    return axFailed(fmt::sprintf("AT-SPI action %q was refused by the application", {name}));
  }
  return {};
}

Error setATSPIText(const Context& ctx, Conn& c, const atspiAddress& n, const std::string& text) {
  auto set = dbus::single(c.call(ctx, dbus::Call{n.bus,
                                                 n.path,
                                                 "org.a11y.atspi.EditableText",
                                                 "SetTextContents",
                                                 {dbus::Value::string(text)}}),
                          "b");
  if (set && *set->asBool()) return {};
  std::string t = trimSpace(text);
  char* end = nullptr;
  errno = 0;
  double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  bool parsed = !t.empty() && end == t.c_str() + t.size() && errno != ERANGE;
  // strtod also reads hexadecimal floats and "nan"/"inf" spellings that a 64-bit float parse
  // accepts as well; only a fully consumed text counts.
  if (!parsed) {
    return axFailed(
        fmt::sprintf("element %s%s is neither editable text nor a numeric value", {n.bus, n.path}));
  }
  if (Error e = c.setProperty(ctx, n.bus, n.path, "org.a11y.atspi.Value", "CurrentValue",
                              dbus::Value::f64(d))) {
    return axFailed(fmt::sprintf("AT-SPI SetCurrentValue: %v", {e}));
  }
  return {};
}

}  // namespace

Result<ActionResult> Accessibility::Perform(const Context& ctx, const std::string& ref,
                                            const std::string& actionName) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  auto a = lookupElem(ref);
  if (!a) return a.error();
  if (Error e = doATSPIAction(ctx, **c, *a, actionName)) return e;
  return performed();
}

Result<ActionResult> Accessibility::semanticAct(const Context& ctx, const contract::Action& act) {
  auto c = a11yBusOrErr(ctx);
  if (!c) return c.error();
  auto a = lookupElem(act.ref);
  if (!a) return a.error();
  Conn& conn = **c;
  const std::string& kind = act.kind;
  Error err;
  if (kind == "press" || kind == "click" || kind == "double_click") {
    std::string first = kind == "press" ? "press" : "click";
    std::string second = kind == "press" ? "click" : "press";
    err = doATSPIAction(ctx, conn, *a, first);
    if (err && !doATSPIAction(ctx, conn, *a, second)) err = {};
  } else if (kind == "select") {
    err = doATSPIAction(ctx, conn, *a, "select");
  } else if (kind == "focus") {
    auto ok = dbus::single(
        conn.call(ctx, dbus::Call{a->bus, a->path, "org.a11y.atspi.Component", "GrabFocus", {}}),
        "b");
    if (!ok) {
      err = axFailed(fmt::sprintf("AT-SPI GrabFocus: %v", {ok.error()}));
    } else if (!*ok->asBool()) {
      err = axFailed("AT-SPI focus request was rejected");
    }
  } else if (kind == "check" || kind == "uncheck") {
    bool want = kind == "check";
    std::vector<uint32_t> st = atspiStates(ctx, conn, *a);
    bool checked = atspiHasState(st, state::kChecked);
    bool mixed = atspiHasState(st, state::kIndeterminate);
    // A mixed box is never taken as already in the wanted state. A box that reports neither
    // state is unchecked: "uncheck" leaves it alone rather than toggling it on.
    bool current = mixed ? !want : checked;
    if (current != want) {
      err = doATSPIAction(ctx, conn, *a, kind);
      if (err) err = doATSPIAction(ctx, conn, *a, "press");
    }
  } else if (kind == "set_value" || kind == "type") {
    err = setATSPIText(ctx, conn, *a, act.text.empty() ? act.value : act.text);
  } else {
    err = contract::helperError(code::kUnsupported, "action kind " + kind);
  }
  if (err) return err;
  return performed();
}

}  // namespace qel::atspi
