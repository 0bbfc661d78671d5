// The helper against real applications that nobody here wrote, as the project's scripts install
// them: gnome-calculator (GTK 4), gedit (GTK 3) and Firefox ESR showing a local page, all on one
// desktop (Xvfb, openbox, a private session bus and the accessibility bus) started once for the
// whole binary. An application that is missing fails its tests: the scripts install them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a11y_desktop.h"
#include "client/client.h"
#include "contract/codec.h"
#include "contract/records.h"
#include "support/bounded.h"
#include "x_client.h"

namespace qel::testing {
namespace {

using contract::Element;
using contract::ElementDetail;
using contract::Observation;
using contract::Window;

const char* kPage = R"html(<!doctype html>
<html><head><title>Qel Form</title></head><body>
<h1>Qel form</h1>
<form>
<label>Name <input id="name" type="text" value="start"></label>
<label><input type="checkbox" id="agree"> Agree</label>
<button type="button" onclick="document.title='Sent'">Send</button>
<button type="button" onclick="window.open('about:blank', '_blank', 'width=500,height=400')">Open
window</button>
<a href="#end">Jump down</a>
</form>
<p id="end">End</p>
</body></html>
)html";

// The desktop, the applications and the helper, shared by every case of the binary.
struct World {
  std::unique_ptr<A11yDesktop> desktop;
  std::unique_ptr<XClient> x;
  std::unique_ptr<Openbox> openbox;
  std::string dir;
  std::vector<std::unique_ptr<Child>> apps;
  std::unique_ptr<client::Helper> helper;
  std::unique_ptr<client::Connection> conn;
};
World* world = nullptr;

Result<contract::Raw> call(const std::string& method, const std::string& params = "{}") {
  return world->conn->Invoke(bounded(), method, contract::Raw{params});
}

Result<contract::Raw> act(const std::string& action) {
  auto r =
      world->conn->CallWithGrant(bounded(), "act", contract::Raw{R"({"action":)" + action + "}"});
  if (!r.ok()) return r.error();
  if (r->error) return Error::helper(r->error->code, r->error->message);
  return r->result;
}

template <class T>
T decoded(const Result<contract::Raw>& r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) return T{};
  auto v = contract::decode<T>(*r);
  EXPECT_TRUE(v.ok()) << v.error().text();
  return v.ok() ? *v : T{};
}

struct WindowList {
  std::vector<Window> windows;
  static constexpr auto fields() {
    return std::tuple{contract::field("windows", &WindowList::windows)};
  }
};

std::vector<Window> windows() {
  auto w = call("windows");
  if (!w.ok()) return {};
  auto v = contract::decode<WindowList>(*w);
  return v.ok() ? v->windows : std::vector<Window>{};
}

// The window of exactly that title; gedit marks a changed document with a leading star.
std::optional<Window> windowTitled(const std::string& title) {
  for (const auto& w : windows()) {
    if (w.title == title || w.title == "*" + title) return w;
  }
  return std::nullopt;
}

// Waits for a window of that exact title whose frame answers on the accessibility bus.
std::optional<Window> awaitWindow(const std::string& title) {
  std::optional<Window> found;
  waitFor(
      [&] {
        found = windowTitled(title);
        if (!found) return false;
        auto o = call("observe", R"({"target":{"kind":"window","window_id":")" + found->id +
                                     R"("},"options":{"max_nodes":3}})");
        return o.ok();
      },
      std::chrono::seconds(90));
  if (!found) {
    auto listed = call("windows");
    ADD_FAILURE() << "no window " << title << " among "
                  << (listed.ok() ? listed->text : listed.error().text());
  }
  return found;
}

Observation observe(const Window& w, const std::string& options = "{}") {
  return decoded<Observation>(call("observe", R"({"target":{"kind":"window","window_id":")" + w.id +
                                                  R"("},"options":)" + options + "}"));
}

// A copy: the observations searched are often temporaries.
std::optional<Element> named(const Observation& o, const std::string& name,
                             const std::string& role = "") {
  if (!o.elements) return std::nullopt;
  for (const auto& e : *o.elements) {
    if (e.name == name && (role.empty() || e.role == role)) return e;
  }
  return std::nullopt;
}

int indexOf(const Observation& o, const std::string& name) {
  const auto& els = *o.elements;
  for (size_t i = 0; i < els.size(); i++) {
    if (els[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = run(onDisplay(argv, world->desktop->display()), std::chrono::seconds(20));
  return r.status == 0;
}

bool activate(const Window& w) {
  if (!xdotool({"windowactivate", "--sync", std::to_string(std::stoul(w.id, nullptr, 16))})) {
    return false;
  }
  return waitFor([&] {
    auto now = windowTitled(w.title);
    return now && now->focused;
  });
}

std::unique_ptr<Child> startApp(std::vector<std::string> argv,
                                std::map<std::string, std::optional<std::string>> env = {}) {
  Spawn s = onDisplay(std::move(argv), world->desktop->display());
  s.env["DBUS_SESSION_BUS_ADDRESS"] = world->desktop->sessionAddress();
  s.env["HOME"] = world->dir + "/home";
  s.env["XDG_RUNTIME_DIR"] = world->dir + "/run";
  s.env["NO_AT_BRIDGE"] = "0";
  s.env["GNOME_ACCESSIBILITY"] = "1";
  s.env["GTK_MODULES"] = std::nullopt;
  s.env["AT_SPI_BUS_ADDRESS"] = std::nullopt;
  s.env["LANG"] = "C.UTF-8";
  for (auto& [k, v] : env) s.env[k] = v;
  return startChild(s);
}

class RealApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    auto& w = *world;
    w.desktop = A11yDesktop::Start(false);
    ASSERT_NE(w.desktop, nullptr) << "the accessible desktop did not start";
    w.x = XClient::dial(w.desktop->display());
    ASSERT_NE(w.x, nullptr);
    w.openbox = Openbox::Start(w.desktop->display(), *w.x);
    ASSERT_NE(w.openbox, nullptr);
    char tmpl[] = "/tmp/qel-apps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    w.dir = tmpl;
    for (const char* sub : {"/home", "/run", "/profile", "/docs", "/docs/other"}) {
      std::filesystem::create_directories(w.dir + sub);
    }
    std::filesystem::permissions(w.dir + "/run", std::filesystem::perms::owner_all);
    std::ofstream(w.dir + "/page.html") << kPage;
    std::ofstream(w.dir + "/docs/notes.txt") << "first line\n";
    std::ofstream(w.dir + "/docs/other/notes.txt") << "other\n";
    // A fresh profile that never reaches the network nor asks anything at start.
    std::ofstream(w.dir + "/profile/user.js")
        << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"app.update.enabled\", false);\n"
           "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
           "user_pref(\"network.proxy.type\", 1);\n"
           "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.http_port\", 9);\n"
           "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.ssl_port\", 9);\n"
           "user_pref(\"accessibility.force_disabled\", -1);\n"
           "user_pref(\"dom.disable_open_during_load\", false);\n";

    client::Helper::Options o;
    o.binary = QEL_HELPER_BINARY;
    o.stderrPath = w.dir + "/helper.log";
    o.env = {"DISPLAY=" + w.desktop->display(),
             "XAUTHORITY=/nonexistent",
             "DBUS_SESSION_BUS_ADDRESS=" + w.desktop->sessionAddress(),
             "XDG_CURRENT_DESKTOP=QelTest",
             "WAYLAND_DISPLAY",
             "XDG_SESSION_TYPE",
             "AT_SPI_BUS_ADDRESS"};
    auto h = client::Helper::Launch(o);
    ASSERT_TRUE(h.ok()) << h.error().text();
    w.helper = std::move(*h);
    auto c = w.helper->Connect(bounded());
    ASSERT_TRUE(c.ok()) << c.error().text();
    w.conn = std::move(*c);

    w.apps.push_back(startApp({"firefox-esr", "--no-remote", "--new-instance", "--profile",
                               w.dir + "/profile", "file://" + w.dir + "/page.html"},
                              {{"MOZ_HEADLESS", std::nullopt},
                               {"MOZ_ENABLE_WAYLAND", "0"},
                               {"MOZ_CRASHREPORTER_DISABLE", "1"}}));
    w.apps.push_back(startApp({"gnome-calculator"}));
    w.apps.push_back(startApp({"gedit", "--new-window", w.dir + "/docs/notes.txt"}));
    for (auto& a : w.apps) ASSERT_NE(a, nullptr) << "an application is not installed";
  }

  static void TearDownTestSuite() {
    if (world == nullptr) return;
    world->conn.reset();
    if (world->helper) (void)world->helper->Stop(SIGTERM);
    world->apps.clear();
    world->openbox.reset();
    world->x.reset();
    world->desktop.reset();
    if (!world->dir.empty()) std::filesystem::remove_all(world->dir);
    delete world;
    world = nullptr;
  }

  void SetUp() override { ASSERT_NE(world->conn, nullptr); }

  static std::optional<Window> firefox() { return awaitWindow("Qel Form — Mozilla Firefox"); }
  static std::optional<Window> calculator() { return awaitWindow("Calculator"); }
  static std::optional<Window> gedit() {
    return awaitWindow("notes.txt (" + world->dir + "/docs) - gedit");
  }
};

TEST_F(RealApps, TheCalculatorAddsWhatItsButtonsSay) {
  auto calc = calculator();
  ASSERT_TRUE(calc) << "gnome-calculator showed no window";
  Observation o = observe(*calc, R"({"visible_only":true,"max_nodes":400})");
  // GTK 4 names a button by its label and its tooltip.
  auto button = [&](const std::string& label) -> std::string {
    for (const auto& e : *o.elements) {
      if (e.role == "button" && (e.name == label || e.name.rfind(label + " ", 0) == 0)) {
        return e.ref;
      }
    }
    ADD_FAILURE() << "no button " << label;
    return "";
  };
  for (const char* label : {"7", "+", "2", "="}) {
    auto r = act(R"({"kind":"press","ref":")" + button(label) + R"("})");
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
  }
  bool nine = waitFor([&] {
    Observation now = observe(*calc, R"({"max_nodes":400})");
    for (const auto& e : *now.elements) {
      if (e.value == "9" || e.name == "9") return true;
    }
    return false;
  });
  EXPECT_TRUE(nine) << "the calculator never showed 9";
}

TEST_F(RealApps, TextIsSetAndReadBack) {
  auto ff = firefox();
  ASSERT_TRUE(ff) << "firefox-esr showed no window";
  auto ged = gedit();
  ASSERT_TRUE(ged) << "gedit showed no window";
  // Firefox answers SetTextContents with true and leaves the text as it was: its field is
  // focused and typed into instead.
  struct Case {
    Window window;
    std::string role, name;  // the field: the first editable one of that role and name
    bool typed;
  } cases[] = {{*ged, "textarea", "", false}, {*ff, "textfield", "Name", true}};
  for (const auto& c : cases) {
    std::string ref;
    // A page's content reaches the tree a little after its title.
    waitFor(
        [&] {
          Observation o = observe(c.window, R"({"visible_only":true,"max_nodes":400})");
          for (const auto& e : *o.elements) {
            if (e.editable && e.role == c.role && (c.name.empty() || e.name == c.name)) {
              ref = e.ref;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    ASSERT_FALSE(ref.empty()) << c.window.title << ": no " << c.role << " " << c.name;
    std::string text = "set by qel in " + c.role;
    if (c.typed) {
      ASSERT_TRUE(activate(c.window));
      ASSERT_TRUE(act(R"({"kind":"focus","ref":")" + ref + R"("})").ok());
      ASSERT_TRUE(act(R"({"kind":"key","key":"ctrl+a","delivery":"foreground"})").ok());
      auto r = act(R"({"kind":"type","text":")" + text + R"(","delivery":"foreground"})");
      ASSERT_TRUE(r.ok()) << r.error().text();
    } else {
      auto r = act(R"({"kind":"set_value","ref":")" + ref + R"(","text":")" + text + R"("})");
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    // Firefox takes the new text in its own time.
    EXPECT_TRUE(waitFor([&] {
      return decoded<ElementDetail>(call("element", R"({"ref":")" + ref + R"("})")).element.value ==
             text;
    })) << c.window.title;
  }
}

TEST_F(RealApps, VisibleOnlyAndBoundsOnEachApplication) {
  auto ff = firefox();
  auto calc = calculator();
  auto ged = gedit();
  ASSERT_TRUE(ff && calc && ged) << "an application showed no window";
  for (const Window& w : {*ff, *calc, *ged}) {
    Observation plain = observe(w, R"({"max_nodes":2000})");
    Observation shown = observe(w, R"({"max_nodes":2000,"visible_only":true,"bounds":true})");
    ASSERT_FALSE(shown.elements->empty()) << w.title;
    EXPECT_LE(shown.elements->size(), plain.elements->size()) << w.title;
    for (const auto& e : *plain.elements) EXPECT_FALSE(e.bounds) << w.title;
    // Extents wherever the application knows them (Firefox knows none for some containers).
    EXPECT_TRUE(shown.elements->at(0).bounds) << w.title;
    for (const auto& e : *shown.elements) {
      if (e.role == "button") {
        EXPECT_TRUE(e.bounds) << w.title << " " << e.name;
      }
    }
    EXPECT_EQ(shown.window, w.title);
  }
  // Hidden menus and the like vanish: the page's form comes within the default limit.
  Observation page = observe(*ff, R"({"visible_only":true})");
  EXPECT_GE(indexOf(page, "Send"), 0) << "the form lies beyond the first 150 shown elements";
  Observation all = observe(*ff, R"({"max_nodes":2000})");
  EXPECT_GT(indexOf(all, "Send"), indexOf(page, "Send"));
  // Screen coordinates: Firefox's Send button lies inside its window.
  std::optional<Element> send =
      named(observe(*ff, R"({"visible_only":true,"bounds":true})"), "Send");
  ASSERT_TRUE(send);
  ASSERT_TRUE(send->bounds && ff->bounds);
  EXPECT_GE(send->bounds->x, ff->bounds->x);
  EXPECT_GE(send->bounds->y, ff->bounds->y);
  EXPECT_LE(send->bounds->x + send->bounds->w, ff->bounds->x + ff->bounds->w);
}

// The centre of a Firefox element in screen coordinates.
std::pair<double, double> centreOf(const Window& w, const std::string& name) {
  std::optional<Element> e = named(observe(w, R"({"visible_only":true,"bounds":true})"), name);
  EXPECT_TRUE(e) << name;
  if (!e || !e->bounds) return {-1, -1};
  return {e->bounds->x + e->bounds->w / 2, e->bounds->y + e->bounds->h / 2};
}

TEST_F(RealApps, ElementAtAnswersTheTopmostWindowAtThePoint) {
  auto ff = firefox();
  auto calc = calculator();
  ASSERT_TRUE(ff && calc) << "an application showed no window";
  auto [sx, sy] = centreOf(*ff, "Send");
  // The calculator lies over part of Firefox, away from the Send button but over the page
  // (GTK 4 reports its extents from its window's corner, so its frame alone "contains" points
  // of every window near the screen's corner).
  ASSERT_TRUE(xdotool(
      {"windowmove", "--sync", std::to_string(std::stoul(calc->id, nullptr, 16)), "700", "300"}));
  ASSERT_TRUE(activate(*calc));
  calc = windowTitled("Calculator");
  ASSERT_TRUE(calc && calc->bounds);

  auto send = decoded<ElementDetail>(
      call("element_at", R"({"x":)" + std::to_string(sx) + R"(,"y":)" + std::to_string(sy) + "}"));
  EXPECT_EQ(send.element.name, "Send");
  EXPECT_EQ(send.element.role, "button");

  // Button 7 of the calculator, where it lies on the screen: its frame's extents are relative
  // to the window, less the window's invisible border.
  Observation o = observe(*calc, R"({"visible_only":true,"bounds":true,"max_nodes":400})");
  const Element* frame = &o.elements->at(0);
  const Element* seven = nullptr;
  for (const auto& e : *o.elements) {
    if (e.role == "button" && e.name.rfind("7", 0) == 0) seven = &e;
  }
  ASSERT_TRUE(seven && seven->bounds && frame->bounds);
  double border = (calc->bounds->w - frame->bounds->w) / 2;
  double x = calc->bounds->x + border + seven->bounds->x + seven->bounds->w / 2;
  double y = calc->bounds->y + border + seven->bounds->y + seven->bounds->h / 2;
  auto at = decoded<ElementDetail>(
      call("element_at", R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}"));
  // The deepest element there: the button's label.
  EXPECT_EQ(at.element.name.substr(0, 1), "7") << at.element.role;

  // A point of gedit's text under nothing else answers gedit's text view, not its direct child.
  auto ged = gedit();
  ASSERT_TRUE(ged && ged->bounds);
  ASSERT_TRUE(activate(*ged));
  ged = windowTitled(ged->title);
  auto text = decoded<ElementDetail>(call(
      "element_at", R"({"x":)" + std::to_string(ged->bounds->x + ged->bounds->w / 2) + R"(,"y":)" +
                        std::to_string(ged->bounds->y + ged->bounds->h / 2) + "}"));
  EXPECT_EQ(text.element.role, "textarea") << text.nativeRole;
}

TEST_F(RealApps, FocusedElementComesFromTheActiveWindow) {
  auto ff = firefox();
  auto ged = gedit();
  ASSERT_TRUE(ff && ged) << "an application showed no window";
  // Focus in Firefox's check box, then gedit becomes the active window.
  std::optional<Element> agree =
      named(observe(*ff, R"({"visible_only":true})"), "Agree", "checkbox");
  ASSERT_TRUE(agree);
  ASSERT_TRUE(activate(*ff));
  ASSERT_TRUE(act(R"({"kind":"focus","ref":")" + agree->ref + R"("})").ok());
  ASSERT_TRUE(waitFor(
      [&] { return decoded<ElementDetail>(call("focused_element")).element.role == "checkbox"; }));
  ASSERT_TRUE(activate(*ged));
  bool inGedit = waitFor([&] {
    auto d = decoded<ElementDetail>(call("focused_element"));
    return d.element.role == "textarea";
  });
  EXPECT_TRUE(inGedit) << "focused_element answered "
                       << decoded<ElementDetail>(call("focused_element")).element.role;
}

TEST_F(RealApps, AWindowTargetObservesExactlyThatWindow) {
  auto ff = firefox();
  auto ged = gedit();
  ASSERT_TRUE(ff && ged) << "an application showed no window";
  // A second Firefox window whose title the first one's contains.
  ASSERT_TRUE(activate(*ff));
  Observation page = observe(*ff, R"({"visible_only":true})");
  std::optional<Element> open = named(page, "Open window", "button");
  ASSERT_TRUE(open);
  ASSERT_TRUE(act(R"({"kind":"press","ref":")" + open->ref + R"("})").ok());
  auto blank = awaitWindow("Mozilla Firefox");
  ASSERT_TRUE(blank) << "the page's second window did not open";
  Observation o = observe(*blank, R"({"max_nodes":5})");
  EXPECT_EQ(o.window, "Mozilla Firefox");
  EXPECT_EQ(o.elements->at(0).name, "Mozilla Firefox");
}

}  // namespace
}  // namespace qel::testing
