// Window listing, lookups, activation and displays against real X servers, with and without a
// window manager, and the pure helpers of the window layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "contract/codec.h"
#include "linux/router.h"
#include "linux/x11/windows.h"
#include "x_client.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::Child;
using qel::testing::Openbox;
using qel::testing::ScopedEnv;
using qel::testing::spawnOnDisplay;
using qel::testing::waitExit;
using qel::testing::waitFor;
using qel::testing::WindowPlan;
using qel::testing::XClient;
using qel::testing::Xvfb;

// A backend whose environment names the test's server.
std::unique_ptr<LinuxBackend> backendFor(const std::string& display) {
  // The backend is constructed while env is still alive, since make_unique runs before env is
  // destroyed at return. XAUTHORITY names a path that does not exist, so an authority file from
  // the outer environment is not picked up for the test server.
  ScopedEnv env({{"DISPLAY", display.c_str()},
                 {"WAYLAND_DISPLAY", nullptr},
                 {"XDG_SESSION_TYPE", nullptr},
                 {"XAUTHORITY", "/nonexistent"}});
  return std::make_unique<LinuxBackend>();
}

// Gives the numeric IDs of provider results, so a list can be compared with the window IDs the
// test created.
std::vector<uint32_t> ids(const std::vector<x11::provider::WindowInfo>& list) {
  std::vector<uint32_t> out;
  for (const x11::provider::WindowInfo& w : list) out.push_back(w.id);
  return out;
}

// Gives the text IDs of backend results, in the form windowIDText produces.
std::vector<std::string> ids(const std::vector<contract::Window>& list) {
  std::vector<std::string> out;
  for (const contract::Window& w : list) out.push_back(w.id);
  return out;
}

// An X server for one test, a client that makes its windows, and a second connection that
// stands for the helper's own.
class XTest : public ::testing::Test {
 protected:
  // Two separate connections: client_ creates and inspects windows, and helper_ runs the provider
  // code, so the listing sees windows owned by another client.
  void SetUp() override {
    x_ = Xvfb::Start({.screen = "1024x768x24"});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    client_ = XClient::dial(x_->display());
    ASSERT_TRUE(client_);
    helper_ = XClient::dial(x_->display());
    ASSERT_TRUE(helper_);
  }

  std::vector<x11::provider::WindowInfo> List() {
    // Runs the provider's listing through the helper connection's Locked wrapper. On failure it
    // records a test failure and returns an empty list, so the comparisons that follow fail
    // instead of dereferencing an error.
    auto r = helper_->Locked([](x11::Conn& c) { return x11::provider::x11WindowsLocked(c); });
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<x11::provider::WindowInfo>{};
  }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<XClient> client_, helper_;
};

// The same, with openbox managing the windows.
class OpenboxTest : public XTest {
 protected:
  void SetUp() override {
    XTest::SetUp();
    // If the base SetUp hit a failed ASSERT, x_ or client_ may be null, so openbox must not be
    // started.
    if (HasFatalFailure()) return;
    wm_ = Openbox::Start(x_->display(), *client_);
    ASSERT_TRUE(wm_);
  }
  void TearDown() override {
    term_.reset();  // the terminal first, so the window manager does not outlive the server
    wm_.reset();
  }

  // A window counts as managed once it appears in the stacking list the client reads.
  bool listed(uint32_t window) {
    std::vector<uint32_t> s = client_->stacking();
    return std::find(s.begin(), s.end(), window) != s.end();
  }

  // Makes a window and waits until the window manager has taken it on and focused it, as
  // openbox does with new windows; the newest window is then the top of the stack.
  uint32_t managed(const WindowPlan& plan, const std::function<void(uint32_t)>& beforeMap = {}) {
    // The window is created unmapped so that beforeMap can set properties such as _NET_WM_NAME
    // before the window manager first sees the window when it is mapped.
    WindowPlan unmapped = plan;
    unmapped.map = false;
    uint32_t id = client_->Create(unmapped);
    // An ID of 0 means creation failed; the caller asserts on it.
    if (id == 0) return 0;
    if (beforeMap) beforeMap(id);
    client_->map(id);
    EXPECT_TRUE(waitFor([&] { return listed(id) && client_->activeWindow() == id; }))
        << "openbox did not manage and focus 0x" << std::hex << id;
    return id;
  }

  // Starts xterm and gives its client window once openbox has focused it.
  uint32_t terminal(const std::string& title) {
    // Running cat keeps xterm open, waiting on input. The child is kept in term_, so TearDown can
    // end it before the window manager.
    term_ = spawnOnDisplay({"xterm", "-T", title, "-e", "cat"}, x_->display());
    if (!term_) return 0;
    uint32_t id = 0;
    // Each poll scans the whole stacking list and keeps the last window whose WM_CLASS class piece
    // is "XTerm". It then waits until openbox has also made that window active.
    EXPECT_TRUE(waitFor([&] {
      for (uint32_t w : client_->stacking()) {
        std::string cls = client_->Locked([&](x11::Conn& c) {
          return c.propertyBytesLocked(w, c.atomLocked("WM_CLASS").value(), 0, 64).value();
        });
        if (x11::provider::parseWMClass(cls) == "XTerm") id = w;
      }
      return id != 0 && client_->activeWindow() == id;
    })) << "xterm did not appear";
    return id;
  }

  std::unique_ptr<Openbox> wm_;
  std::unique_ptr<Child> term_;
};

TEST_F(OpenboxTest, ListsManagedWindowsTopmostFirstWithTheFocusedOneAhead) {
  uint32_t term = terminal("qel-term");
  ASSERT_NE(term, 0u);

  // Windows that are never listed.
  uint32_t narrow = managed({.x = 10,
                             .y = 10,
                             .width = 15,
                             .height = 100,
                             .wmClass = std::string("narrow\0Narrow\0", 14)});
  uint32_t mini = managed(
      {.x = 10, .y = 10, .width = 100, .height = 100, .wmClass = std::string("mini\0Mini\0", 10)});
  // narrow is 15 pixels wide, one below the 16 of edge, the smallest window that is listed; the
  // same bound appears in the 15-wide and 16-square rows of the test without a window manager.
  ASSERT_NE(narrow, 0u);
  ASSERT_NE(mini, 0u);
  // Openbox keeps the client's own size; only the frame around it is larger.
  EXPECT_EQ(client_->Size(narrow), (std::pair<uint16_t, uint16_t>{15, 100}));
  // mini is iconified by an outside tool so that openbox marks it _NET_WM_STATE_HIDDEN, which
  // keeps it out of the listing.
  auto minimise =
      spawnOnDisplay({"xdotool", "windowminimize", std::to_string(mini)}, x_->display());
  ASSERT_TRUE(minimise);
  EXPECT_EQ(waitExit(*minimise), 0);
  uint32_t hidden = client_->atom("_NET_WM_STATE_HIDDEN");
  ASSERT_TRUE(waitFor([&] {
    std::vector<uint32_t> state = client_->property32(mini, "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), hidden) != state.end();
  })) << "openbox did not iconify the window";

  // The smallest window that is listed, with a single-piece WM_CLASS.
  uint32_t edge = managed({.width = 16, .height = 16, .wmClass = std::string("edge")});
  // _NET_WM_NAME as UTF8_STRING wins over WM_NAME.
  uint32_t alpha = managed(
      {.width = 200,
       .height = 120,
       .wmClass = std::string("alpha\0Alpha\0", 12),
       .wmName = "legacy alpha"},
      [&](uint32_t id) { client_->setText(id, "_NET_WM_NAME", "UTF8_STRING", "Grüße Alpha"); });
  // A _NET_WM_NAME of another type is passed over for WM_NAME.
  uint32_t beta =
      managed({.width = 200,
               .height = 120,
               .wmClass = std::string("beta\0Beta\0", 10),
               .wmName = "Beta legacy"},
              [&](uint32_t id) { client_->setText(id, "_NET_WM_NAME", "STRING", "wrong type"); });
  uint32_t gamma = managed({.width = 200,
                            .height = 120,
                            .wmClass = std::string("inst\0Class\0", 11),
                            .wmName = "Gamma Window"});
  ASSERT_TRUE(edge && alpha && beta && gamma);

  // Focus moves to alpha without raising it, so the focused window is not the topmost one.
  ASSERT_TRUE(client_->focus(alpha));
  ASSERT_TRUE(waitFor([&] { return client_->activeWindow() == alpha; }));
  std::vector<uint32_t> stacking = client_->stacking();
  ASSERT_GE(stacking.size(), 3u);
  // The last entry of the stacking list is the topmost window. gamma, the newest managed window,
  // must still be there, so the listing's order can only come from focus first and then stacking.
  ASSERT_EQ(stacking.back(), gamma) << "focusing must not have raised alpha";

  std::vector<x11::provider::WindowInfo> list = List();
  // alpha leads because it is focused. The rest go topmost first: gamma, beta and edge in the
  // reverse of their creation, then the terminal, which was made before them all. narrow and mini
  // are absent.
  EXPECT_THAT(ids(list), ::testing::ElementsAre(alpha, gamma, beta, edge, term));
  struct Want {
    uint32_t id;
    const char* title;
    const char* app;
    uint16_t width, height;
    bool focused;
  };
  // alpha's title comes from its UTF8_STRING _NET_WM_NAME, and beta's from WM_NAME because its
  // _NET_WM_NAME has the wrong type. edge has no name, so its title is empty, and its app is its
  // only WM_CLASS piece. gamma's app is the class piece "Class", not the instance "inst".
  const Want want[] = {
      {alpha, "Grüße Alpha", "Alpha", 200, 120, true},
      {gamma, "Gamma Window", "Class", 200, 120, false},
      {beta, "Beta legacy", "Beta", 200, 120, false},
      {edge, "", "edge", 16, 16, false},
  };
  for (const Want& w : want) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const x11::provider::WindowInfo& i) { return i.id == w.id; });
    ASSERT_NE(it, list.end()) << w.app;
    EXPECT_EQ(it->title, w.title) << w.app;
    EXPECT_EQ(it->app, w.app) << w.app;
    EXPECT_EQ(it->width, w.width) << w.app;
    EXPECT_EQ(it->height, w.height) << w.app;
    EXPECT_EQ(it->focused, w.focused) << w.app;
    // Openbox reparents clients into frames: the position is the client's own origin.
    auto origin = client_->origin(w.id);
    ASSERT_TRUE(origin);
    EXPECT_EQ(it->x, origin->first) << w.app;
    EXPECT_EQ(it->y, origin->second) << w.app;
  }
  // Only the terminal and the four named windows remain; the terminal is last because it is lowest
  // in the stack.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4].app, "XTerm");
  EXPECT_EQ(list[4].title, "qel-term");
  EXPECT_FALSE(list[4].focused);

  // Through the backend's operation, with its filters.
  auto backend = backendFor(x_->display());
  // The backend reports IDs as text; windowIDText gives lower-case hex with a 0x prefix, e.g. 26
  // gives "0x1a".
  std::string a = x11::provider::windowIDText(alpha), b = x11::provider::windowIDText(beta),
              g = x11::provider::windowIDText(gamma), e = x11::provider::windowIDText(edge),
              t = x11::provider::windowIDText(term);
  struct Query {
    contract::WindowQuery query;
    std::vector<std::string> want;
  };
  // An empty query keeps the provider's order. Filters on app, title and focus must all hold at
  // once, so alpha-and-focused keeps alpha and beta-and-focused keeps nothing.
  const Query queries[] = {
      {{}, {a, g, b, e, t}},
      {{.app = "class"}, {g}},     // case is ignored
      {{.app = "CLASS"}, {g}},     //
      {{.app = "Clas"}, {}},       // a prefix is no match
      {{.app = "xterm"}, {t}},     // the class, not the instance, is the app
      {{.app = "inst"}, {}},       //
      {{.title = "GAMMA"}, {g}},   // title: a substring, case ignored
      {{.title = "GRÜSSE"}, {}},   //
      {{.title = "GRÜßE"}, {a}},   // lower-casing beyond ASCII
      {{.title = "legacy"}, {b}},  // alpha's WM_NAME is not its title
      {{.focused = true}, {a}},    //
      {{.app = "alpha", .focused = true}, {a}},
      {{.app = "beta", .focused = true}, {}},
  };
  // Each query is a separate backend call; has_value checks that a list came back at all, before
  // its IDs are compared.
  for (const Query& q : queries) {
    auto r = backend->Windows(Context::background(), q.query);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(ids(**r), q.want) << contract::encode(q.query).value();
  }
  // The backend's first window is the provider's first. Its bounds are that window's origin and
  // size as doubles: (x, y, 200, 120).
  auto all = backend->Windows(Context::background(), {});
  ASSERT_TRUE(all.ok() && all->has_value() && !(*all)->empty());
  const contract::Window& first = (**all)[0];
  EXPECT_EQ(first.title, "Grüße Alpha");
  EXPECT_TRUE(first.focused);
  ASSERT_TRUE(first.bounds);
  EXPECT_EQ(*first.bounds, (contract::Bounds{double(list[0].x), double(list[0].y), 200, 120}));
}

TEST_F(OpenboxTest, ActivatesWindowsAndFindsThemByPointAndAncestor) {
  uint32_t a = managed({.width = 300, .height = 200, .wmClass = std::string("a\0A\0", 4)});
  ASSERT_NE(a, 0u);
  // The child covers a's pixels 10 to 29 in both directions, in a's own coordinates; the point
  // checks below rely on this.
  uint32_t child = client_->Create({.parent = a, .x = 10, .y = 10, .width = 20, .height = 20});
  ASSERT_NE(child, 0u);
  uint32_t b = managed({.width = 300, .height = 200, .wmClass = std::string("b\0B\0", 4)});
  ASSERT_NE(b, 0u);

  // Each activation goes through the window manager, which also raises the window.
  for (uint32_t target : {a, b, a}) {
    Error err =
        helper_->Locked([&](x11::Conn& c) { return x11::provider::activateLocked(c, target); });
    EXPECT_FALSE(err) << err.text();
    // Openbox must both focus the target and raise it, so the window is active and last in the
    // stacking list.
    EXPECT_TRUE(waitFor([&] {
      return client_->activeWindow() == target && client_->stacking().back() == target;
    })) << "0x"
        << std::hex << target << " was not activated";
    // The provider's own reading of the active window must agree with what the client sees.
    EXPECT_EQ(
        helper_->Locked([](x11::Conn& c) { return x11::provider::activeWindowLocked(c).value(); }),
        target);
  }

  // a is now on top: points inside it give it, or its child.
  auto origin = client_->origin(a);
  ASSERT_TRUE(origin);
  auto [ax, ay] = *origin;
  struct Point {
    int16_t x, y;
    uint32_t want;
  };
  // The child spans ax+10 to ax+29, so (ax+10, ay+10) is its first pixel and ax+30 lies just
  // outside it. Likewise, (ax+299, ay+199) is the last pixel of the 300 by 200 window a.
  const Point points[] = {
      {static_cast<int16_t>(ax + 15), static_cast<int16_t>(ay + 15), child},
      {static_cast<int16_t>(ax + 10), static_cast<int16_t>(ay + 10), child},  // child's corner
      {static_cast<int16_t>(ax + 30), static_cast<int16_t>(ay + 15), a},      // just right of it
      {static_cast<int16_t>(ax + 150), static_cast<int16_t>(ay + 100), a},
      {static_cast<int16_t>(ax + 299), static_cast<int16_t>(ay + 199), a},
  };
  for (const Point& p : points) {
    EXPECT_EQ(helper_->Locked(
                  [&](x11::Conn& c) { return x11::provider::windowAtLocked(c, p.x, p.y).value(); }),
              p.want)
        << p.x << "," << p.y;
  }

  // The top-level of the child is the window manager's frame around a: a child of the root
  // that holds a.
  uint32_t top = helper_->Locked(
      [&](x11::Conn& c) { return x11::provider::toplevelLocked(c, child).value(); });
  // A client and its child must resolve to the same top-level, the frame openbox put around a.
  EXPECT_EQ(
      helper_->Locked([&](x11::Conn& c) { return x11::provider::toplevelLocked(c, a).value(); }),
      top);
  ASSERT_NE(top, 0u);
  // The top-level differs from a, since openbox reparents a into a frame whose parent is the root.
  EXPECT_NE(top, a);
  EXPECT_EQ(client_->Tree(top)->parent, client_->root());
  uint32_t up = a;
  // Climbs at most 8 parents from a, stopping at the frame or the root; ending on top shows that
  // the frame is an ancestor of a.
  for (int i = 0; i < 8 && up != top && up != client_->root(); ++i) up = client_->Tree(up)->parent;
  EXPECT_EQ(up, top) << "the frame does not hold a";
}

// Without a window manager, the root's children stand in for the client list.
TEST_F(XTest, WithoutWindowManagerListsRootChildrenBottomFirst) {
  // With no window manager running, no _NET_CLIENT_LIST exists, so the listing has to fall back to
  // the root's children.
  ASSERT_TRUE(client_->rootProperty32("_NET_CLIENT_LIST").empty());
  // The instance piece is "app" and the class piece "App"; the app name is the class piece.
  const std::string cls("app\0App\0", 8);
  struct Row {
    const char* name;
    WindowPlan plan;
    std::vector<std::string> state;
    bool listed;
  };
  // A row is listed only if it is mapped, not input-only, not override-redirect, carries WM_CLASS,
  // is not hidden among any of its states, and is at least 16 by 16. A window off the screen, like
  // (-5, 700), still counts, and so does a WM_CLASS whose pieces are all empty.
  const Row rows[] = {
      {"plain", {.x = 10, .y = 20, .width = 50, .height = 60, .wmClass = cls}, {}, true},
      {"no WM_CLASS", {.x = 11, .y = 21}, {}, false},
      {"input-only", {.x = 12, .y = 22, .inputOnly = true, .wmClass = cls}, {}, false},
      {"unmapped", {.x = 13, .y = 23, .wmClass = cls, .map = false}, {}, false},
      {"override-redirect",
       {.x = 14, .y = 24, .overrideRedirect = true, .wmClass = cls},
       {},
       false},
      {"hidden", {.x = 15, .y = 25, .wmClass = cls}, {"_NET_WM_STATE_HIDDEN"}, false},
      {"hidden among others",
       {.x = 15, .y = 25, .wmClass = cls},
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"},
       false},
      {"15 wide", {.x = 16, .y = 26, .width = 15, .height = 100, .wmClass = cls}, {}, false},
      {"15 high", {.x = 17, .y = 27, .width = 100, .height = 15, .wmClass = cls}, {}, false},
      {"16 square", {.x = -5, .y = 700, .width = 16, .height = 16, .wmClass = cls}, {}, true},
      {"other state", {.x = 30, .y = 40, .wmClass = cls}, {"_NET_WM_STATE_ABOVE"}, true},
      {"empty class pieces",
       {.x = 31, .y = 41, .wmClass = std::string("\0\0", 2), .wmName = "t"},
       {},
       true},
  };
  std::vector<uint32_t> want;
  std::vector<const Row*> listed;
  // Each window is created unmapped so its _NET_WM_STATE is already set when it is mapped. A new
  // window goes on top of its siblings, so creation order is the bottom-first order expected here.
  for (const Row& r : rows) {
    WindowPlan s = r.plan;
    s.map = false;
    uint32_t id = client_->Create(s);
    ASSERT_NE(id, 0u) << r.name;
    if (!r.state.empty()) {
      ASSERT_TRUE(client_->setAtoms(id, "_NET_WM_STATE", r.state));
    }
    if (r.plan.map) {
      ASSERT_TRUE(client_->map(id));
    }
    if (r.listed) {
      want.push_back(id);
      listed.push_back(&r);
    }
  }
  std::vector<x11::provider::WindowInfo> list = List();
  EXPECT_EQ(ids(list), want);
  // Positions and sizes come straight from the plans, since no frame is involved. No window is
  // focused yet.
  for (size_t i = 0; i < list.size() && i < listed.size(); ++i) {
    const WindowPlan& s = listed[i]->plan;
    EXPECT_EQ(list[i].x, s.x) << listed[i]->name;
    EXPECT_EQ(list[i].y, s.y) << listed[i]->name;
    EXPECT_EQ(list[i].width, s.width) << listed[i]->name;
    EXPECT_EQ(list[i].height, s.height) << listed[i]->name;
    EXPECT_FALSE(list[i].focused) << listed[i]->name;
  }
  // The listed windows are plain, 16 square, other state and empty class pieces. The last has an
  // empty app and takes its title "t" from WM_NAME.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].app, "App");
  EXPECT_EQ(list[3].app, "");
  EXPECT_EQ(list[3].title, "t");

  // The input focus on a window inside a top-level window marks that one focused, and it
  // moves to the front; the others keep their order.
  uint32_t inner = client_->Create({.parent = want[2], .x = 1, .y = 1, .width = 5, .height = 5});
  ASSERT_NE(inner, 0u);
  ASSERT_TRUE(client_->focus(inner));
  list = List();
  // Only the focused window moves to the front. The other three keep their bottom-first order.
  EXPECT_THAT(ids(list), ::testing::ElementsAre(want[2], want[0], want[1], want[3]));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].focused);
  EXPECT_FALSE(list[1].focused || list[2].focused || list[3].focused);
  // The provider reports want[2], the top-level window, as active, not inner, the window that
  // holds the focus.
  EXPECT_EQ(
      helper_->Locked([](x11::Conn& c) { return x11::provider::activeWindowLocked(c).value(); }),
      want[2]);
}

// 70 qualifying windows are made, each 20 by 20 with x from 0 to 69. Only the first 64 in
// bottom-first order are listed, so the six newest, topmost windows are dropped.
TEST_F(XTest, ListsAtMostSixtyFourWindows) {
  std::vector<uint32_t> made;
  for (int i = 0; i < 70; ++i) {
    made.push_back(client_->Create(
        {.x = static_cast<int16_t>(i), .width = 20, .height = 20, .wmClass = std::string("many")}));
    ASSERT_NE(made.back(), 0u);
  }
  std::vector<uint32_t> first64(made.begin(), made.begin() + 64);
  EXPECT_EQ(ids(List()), first64);
}

// In root coordinates, w covers 100 to 299. child covers x 120 to 159 and y 130 to 169. grandchild
// covers x 125 to 134 and y 135 to 144, so (126, 136) is in the grandchild and (150, 160) only in
// the child.
TEST_F(XTest, WithoutWindowManagerFindsWindowsByPointAndAncestor) {
  uint32_t w = client_->Create({.x = 100, .y = 100, .width = 200, .height = 200});
  uint32_t child = client_->Create({.parent = w, .x = 20, .y = 30, .width = 40, .height = 40});
  uint32_t grandchild =
      client_->Create({.parent = child, .x = 5, .y = 5, .width = 10, .height = 10});
  uint32_t inputOnly =
      client_->Create({.x = 250, .y = 100, .width = 40, .height = 40, .inputOnly = true});
  uint32_t hidden = client_->Create({.x = 250, .y = 150, .width = 40, .height = 40, .map = false});
  uint32_t popup =
      client_->Create({.x = 250, .y = 200, .width = 40, .height = 40, .overrideRedirect = true});
  ASSERT_TRUE(w && child && grandchild && inputOnly && hidden && popup);
  struct Point {
    const char* name;
    int16_t x, y;
    uint32_t want;
  };
  // The input-only and unmapped windows on top are passed over in favour of w beneath them; the
  // override-redirect popup is returned. Points outside every window give the root.
  const Point points[] = {
      {"inside the window", 110, 110, w},
      {"its top-left pixel", 100, 100, w},
      {"its bottom-right pixel", 299, 299, w},
      {"inside its child", 150, 160, child},
      {"inside the grandchild", 126, 136, grandchild},
      {"an input-only window on top", 260, 110, w},
      {"an unmapped window on top", 260, 160, w},
      {"an override-redirect window on top", 260, 210, popup},
      {"just outside", 300, 300, client_->root()},
      {"off the screen", -10, -10, client_->root()},
  };
  for (const Point& p : points) {
    EXPECT_EQ(helper_->Locked(
                  [&](x11::Conn& c) { return x11::provider::windowAtLocked(c, p.x, p.y).value(); }),
              p.want)
        << p.name;
  }
  struct Up {
    const char* name;
    uint32_t window, want;
  };
  // Both the root and window 0 have no top-level and give 0; a window that does not exist gives 0
  // as well.
  const Up ups[] = {
      {"a top-level window", w, w},
      {"a child", child, w},
      {"a grandchild", grandchild, w},
      {"the root", client_->root(), 0},
      {"none", 0, 0},
      {"a window that does not exist", 0x7fffff, 0},
  };
  for (const Up& u : ups) {
    EXPECT_EQ(helper_->Locked(
                  [&](x11::Conn& c) { return x11::provider::toplevelLocked(c, u.window).value(); }),
              u.want)
        << u.name;
  }
}

// Xvfb exposes one output, named screen, covering the whole 1280 by 800 screen at scale 1. The
// capability report's display count must match this list.
TEST(DisplaysXvfbTest, OneDisplayForTheVirtualScreen) {
  auto x = Xvfb::Start({.screen = "1280x800x24"});
  ASSERT_TRUE(x);
  auto backend = backendFor(x->display());
  auto displays = backend->Displays(Context::background());
  ASSERT_TRUE(displays.ok());
  ASSERT_TRUE(displays->has_value());
  ASSERT_EQ((*displays)->size(), 1u);
  const contract::Display& d = (**displays)[0];
  EXPECT_EQ(d.id, "screen");  // Xvfb's one RANDR output
  EXPECT_EQ(d.name, "screen");
  EXPECT_EQ(d.bounds, (contract::Bounds{0, 0, 1280, 800}));
  EXPECT_TRUE(d.primary);
  EXPECT_EQ(d.scale, 1);
  auto caps = backend->GetCapabilities(Context::background());
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->displayCount, static_cast<int64_t>((*displays)->size()));
}

// Accepted forms: hex 0x/0X, binary 0b (0b11010 = 16+8+2 = 26), and octal as 0o or a leading 0
// (032 = 3*8+2 = 26), with single underscores between digits or right after a prefix. Surrounding
// whitespace is trimmed. Zero, signs, values above 32 bits, doubled, leading or trailing
// underscores, and digits invalid for the base (as in "08") are rejected.
TEST(WindowIDTest, ParsesTheIntegerForms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"0x1a", 26},
      {"0X1A", 26},
      {"26", 26},
      {" 26 ", 26},
      {"\t0x1a\n", 26},
      {"0b11010", 26},
      {"0B11010", 26},
      {"0o32", 26},
      {"0O32", 26},
      {"032", 26},
      {"0x_1a", 26},
      {"0x1_a", 26},
      {"1_000", 1000},
      {"0xffffffff", 0xffffffff},
      {"4294967295", 0xffffffff},
      {"0", std::nullopt},
      {"0x0", std::nullopt},
      {"00", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x100000000", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"0x", std::nullopt},
      {"0x_", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"1 2", std::nullopt},
      {"0x1a ", 26},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11::provider::parseX11WindowID(c.text), c.want) << '"' << c.text << '"';
  }
  // Output is lower-case hex with a 0x prefix and no padding.
  EXPECT_EQ(x11::provider::windowIDText(26), "0x1a");
  EXPECT_EQ(x11::provider::windowIDText(0x400001), "0x400001");
}

// WM_CLASS pieces are NUL-separated, and empty pieces are dropped. The result is the second
// remaining piece if there are two or more, otherwise the only piece, otherwise empty; so
// "a\0b\0c\0" gives "b".
TEST(WMClassTest, TakesTheClassPiece) {
  struct Case {
    std::string raw;
    const char* want;
  };
  const Case cases[] = {
      {std::string("inst\0Class\0", 11), "Class"},
      {std::string("inst\0Class", 10), "Class"},
      {std::string("a\0b\0c\0", 6), "b"},
      {std::string("only\0", 5), "only"},
      {"only", "only"},
      {std::string("\0Class\0", 7), "Class"},  // empty pieces are dropped
      {std::string("\0\0", 2), ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(x11::provider::parseWMClass(c.raw), c.want) << c.want;
}

// The app must equal the whole class name, ignoring case, so "Fire" and "Firefox " fail. The title
// matches as a substring, ignoring case, including É, Ü and Cyrillic letters. Empty strings and
// false mean no filter, and the filters combine.
TEST(FilterWindowsTest, MatchesAppTitleAndFocus) {
  const std::vector<contract::Window> all = {
      {"0x1", "Firefox", "Mozilla Firefox — Start", false, contract::Bounds{}},
      {"0x2", "XTerm", "bash", true, contract::Bounds{}},
      {"0x3", "Firefox", "Private Browsing", false, contract::Bounds{}},
      {"0x4", "Élan", "Ünïcode ПРИВЕТ", false, contract::Bounds{}},
  };
  struct Case {
    const char* app;
    const char* title;
    bool focused;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", false, {"0x1", "0x2", "0x3", "0x4"}},
      {"firefox", "", false, {"0x1", "0x3"}},
      {"FIREFOX", "", false, {"0x1", "0x3"}},
      {"Fire", "", false, {}},
      {"Firefox ", "", false, {}},
      {"", "BROWSING", false, {"0x3"}},
      {"", "firefox — start", false, {"0x1"}},
      {"firefox", "private", false, {"0x3"}},
      {"", "", true, {"0x2"}},
      {"xterm", "", true, {"0x2"}},
      {"firefox", "", true, {}},
      {"élan", "", false, {"0x4"}},
      {"", "üNÏCODE привет", false, {"0x4"}},
      {"", "nothing", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(filterWindows(all, c.app, c.title, c.focused)), c.want)
        << c.app << "/" << c.title << "/" << c.focused;
  }
}

TEST(ProcApplicationsTest, ReadsCommOfEachProcessDirectory) {
  namespace fs = std::filesystem;
  // mkdtemp creates the directory and fills in the XXXXXX of tmpl in place, so tmpl then holds the
  // real path.
  char tmpl[] = "/tmp/qel-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path proc = tmpl;
  auto dir = [&](const std::string& name, std::optional<std::string> comm) {
    fs::create_directory(proc / name);
    if (comm) std::ofstream(proc / name / "comm") << *comm;
  };
  dir("9", "nine\n");
  dir("10", "ten\n");
  dir("100", "ten\n");      // repeated names are kept
  dir("11", std::nullopt);  // no comm: passed over
  // The pid is the directory name only when that name is all digits; otherwise it is 0, as for
  // "1x" and "abc". The comm text is trimmed of surrounding whitespace.
  dir("1x", "mixed\n");     // not all digits: pid 0
  dir("abc", "  spaced out \n");
  std::ofstream(proc / "12") << "a file, not a directory";
  // self sorts last and resolves to a directory with a comm file, yet it is missing from the
  // expected list, so links are passed over.
  fs::create_directory_symlink(proc / "10", proc / "self");
  std::vector<contract::Application> apps = procApplications(proc.string());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const contract::Application& a : apps) {
    got.emplace_back(a.name, a.pid);
    EXPECT_EQ(a.owner, "");
  }
  // Sorted as text, so "10" and "100" come before "9".
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, int64_t>{"ten", 10},
                                          std::pair<std::string, int64_t>{"ten", 100},
                                          std::pair<std::string, int64_t>{"mixed", 0},
                                          std::pair<std::string, int64_t>{"nine", 9},
                                          std::pair<std::string, int64_t>{"spaced out", 0}));
  fs::remove_all(proc);

  // After removal the directory is gone, and the call still returns, with an empty list.
  EXPECT_TRUE(procApplications(proc.string()).empty());  // gone: no list, no error

  // The real table holds this very process, under its program name (which the kernel cuts to
  // 15 bytes).
  std::vector<contract::Application> real = procApplications();
  std::string self = std::string(program_invocation_short_name).substr(0, 15);
  EXPECT_TRUE(std::any_of(real.begin(), real.end(), [&](const contract::Application& a) {
    return a.pid == ::getpid() && a.name == self;
  })) << self;
}

}  // namespace
}  // namespace qel::linux_backend
