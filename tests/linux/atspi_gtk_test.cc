// Accessibility against a real GTK3 application on a private accessibility bus: observation,
// element queries and actions, with every effect checked by the application's own report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "a11y_provider.h"
#include "contract/codec.h"
#include "contract/errors.h"
#include "linux/atspi/accessibility.h"
#include "linux/router.h"
#include "walk_reference.h"

namespace qel::atspi {
namespace {

using contract::Element;
using qel::testing::A11yDesktop;
using qel::testing::ScopedEnv;
using ::testing::HasSubstr;

// Compares through describeElement, so a mismatch prints the element in readable form.
std::string describe(const Element& e) {
  return describeElement(e);
}

// An empty role matches any role; the first element with the right name wins.
const Element* find(const std::vector<Element>& els, const std::string& name,
                    const std::string& role = "") {
  for (const auto& e : els) {
    if (e.name == name && (role.empty() || e.role == role)) return &e;
  }
  return nullptr;
}

// One desktop for the whole suite, kept as a raw pointer released from its unique_ptr and deleted
// at suite teardown; each test gets a fresh environment and provider. SetUp checks again because a
// failed suite setup does not stop the tests from running.
class GtkA11y : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = A11yDesktop::Start().release();
    ASSERT_NE(desktop_, nullptr) << "the accessible desktop did not start";
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    env_ = desktopEnv(*desktop_);
    ax_ = newTestProvider();
  }
  void TearDown() override {
    if (ax_) ax_->Close();
  }

  // Depth 0 means the default depth of 18, as LimitsAndTargets shows. On failure the error is
  // recorded and an empty observation is returned, so the caller carries on.
  contract::Observation observeWindow(const std::string& title, int64_t nodes = 1000,
                                      int64_t depth = 0) {
    contract::Target t;
    t.kind = "window";
    t.title = title;
    auto o = ax_->Observe(Context::background(), t, {nodes, depth, false});
    EXPECT_TRUE(o.ok()) << o.error().text();
    return o.ok() ? *o : contract::Observation{};
  }

  // Observes again on every call, so each reference comes from the newest observation and carries
  // a new number.
  std::string refOf(const std::string& name, const std::string& role = "") {
    auto o = observeWindow("Qel A11y Main");
    const Element* e = find(o.elements.value(), name, role);
    EXPECT_NE(e, nullptr) << name;
    return e ? e->ref : "";
  }

  static A11yDesktop* desktop_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Accessibility> ax_;
};
A11yDesktop* GtkA11y::desktop_ = nullptr;

TEST_F(GtkA11y, ObservingAWindowListsItsWidgetsTruthfully) {
  // The title is lowercase here, so the match against "Qel A11y Main" ignores case.
  auto o = observeWindow("qel a11y main");
  EXPECT_EQ(o.platform, "linux");
  EXPECT_EQ(o.state, "");
  const auto& els = o.elements.value();
  ASSERT_FALSE(els.empty());
  EXPECT_EQ(els[0].role, "window");
  EXPECT_EQ(els[0].name, "Qel A11y Main");
  EXPECT_FALSE(o.truncated);

  const Element* press = find(els, "Press me", "button");
  ASSERT_NE(press, nullptr);
  EXPECT_TRUE(press->enabled);
  EXPECT_FALSE(press->actions.empty());
  EXPECT_EQ(press->checked, "");
  EXPECT_EQ(find(els, "Check A", "checkbox")->checked, "false");
  EXPECT_EQ(find(els, "Check B", "checkbox")->checked, "true");
  EXPECT_EQ(find(els, "Check Mixed", "checkbox")->checked, "mixed");
  EXPECT_EQ(find(els, "Radio 1", "radio")->checked, "true");
  EXPECT_EQ(find(els, "Toggle", "button")->checked, "");
  const Element* entry = find(els, "Name entry", "textfield");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, "initial");
  EXPECT_TRUE(entry->editable);
  const Element* secret = find(els, "Secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(secret->protected_);
  EXPECT_EQ(secret->value, "");
  EXPECT_EQ(find(els, "Hello label", "statictext")->value, "Hello label");
  const Element* text = find(els, "Long text", "textarea");
  ASSERT_NE(text, nullptr);
  std::string want;
  // 4096 characters cycling through the digits, "0123456789012…", so the value is expected to come
  // back whole.
  for (int i = 0; i < 4096; i++) want.push_back(static_cast<char>('0' + i % 10));
  EXPECT_EQ(text->value, want);
  EXPECT_NE(find(els, "Inside nameless"), nullptr);
  EXPECT_NE(find(els, "Spin", "spinbutton"), nullptr);
  EXPECT_NE(find(els, "Slider", "slider"), nullptr);

  // References are handed out in the walk's order, one number after the other.
  for (size_t i = 1; i < els.size(); i++) {
    EXPECT_EQ(std::stoll(els[i].ref.substr(1)), std::stoll(els[i - 1].ref.substr(1)) + 1);
  }
}

// Compares walkATSPITree with referenceWalk element by element, for each limit in the table and
// each combination of options, from each window's frame; then compares a walk over every
// application.
TEST_F(GtkA11y, ThePipelinedWalkEqualsThePlainWalkUnderEveryLimit) {
  auto bg = Context::background();
  auto c = ax_->a11yBusOrErr(bg);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto apps = atspiApps(bg, **c);
  ASSERT_TRUE(apps.ok());
  struct Limits {
    int64_t nodes, depth;
  } cases[] = {{1000, 18}, {1, 18}, {3, 18},   {17, 18}, {150, 18},  {1000, 1}, {1000, 2},
               {1000, 4},  {40, 3}, {1000, 0}, {-1, 18}, {1000, -1}, {160, 60}};
  for (const auto& title : {"Qel A11y Main", "Qel A11y Second"}) {
    std::optional<atspiAddress> frame;
    for (const auto& a : *apps) {
      // Frames of every application are searched by Name, and the last match wins.
      for (const auto& f : atspiFrames(bg, **c, a)) {
        if (atspiProps(bg, **c, f)->Name == title) frame = f;
      }
    }
    ASSERT_TRUE(frame) << title;
    // Each limit plainly, leaving out what is not showing, with extents, and both.
    const WalkOptions options[] = {{}, {true, false}, {false, true}, {true, true}};
    for (const auto& l : cases) {
      for (const WalkOptions& o : options) {
        std::vector<Element> want;
        referenceWalk(bg, **c, *frame, 0, l.nodes, l.depth, want, o);
        auto got = ax_->walkATSPITree(bg, l.nodes, l.depth, &*frame, o);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got->size(), want.size())
            << title << " " << l.nodes << "/" << l.depth << " " << o.visibleOnly << o.bounds;
        for (size_t i = 0; i < want.size(); i++) {
          EXPECT_EQ(describe((*got)[i]), describe(want[i])) << i;
        }
      }
    }
  }
  // Every application, with no start frame.
  std::vector<Element> want;
  // Every application is walked into one shared vector, in application order, to match a walk
  // started with no frame.
  for (const auto& a : *apps) referenceWalk(bg, **c, a, 0, 400, 60, want);
  auto got = ax_->walkATSPITree(bg, 400, 60, nullptr);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(describe((*got)[i]), describe(want[i]));
}

TEST_F(GtkA11y, VisibleOnlyAndBoundsChangeNothingUnlessAsked) {
  // Without the options, the request and every element read as before: no extents.
  EXPECT_EQ(contract::encode(contract::ObserveOptions{}).value(), "{}");
  EXPECT_EQ(contract::encode(contract::ObserveOptions{5, 0, false}).value(), R"({"max_nodes":5})");
  auto opts = contract::decode<contract::ObserveOptions>(contract::Raw{R"({"max_nodes":5})"});
  ASSERT_TRUE(opts.ok());
  EXPECT_FALSE(opts->visibleOnly || opts->bounds);
  auto plain = observeWindow("Qel A11y Main");
  // A plain observation has no "bounds" key anywhere in its encoding.
  EXPECT_EQ(contract::encode(plain).value().find("\"bounds\""), std::string::npos);
  EXPECT_NE(find(*plain.elements, "Hidden child"), nullptr);

  contract::Target t;
  t.kind = "window";
  t.title = "Qel A11y Main";
  contract::ObserveOptions both{1000, 0, false};
  both.visibleOnly = true;
  both.bounds = true;
  auto shown = ax_->Observe(Context::background(), t, both);
  ASSERT_TRUE(shown.ok());
  // The hidden panel goes with its child; what is on screen stays, each with its extents as
  // the element's own detail reads them.
  EXPECT_EQ(find(*shown->elements, "Hidden child"), nullptr);
  EXPECT_LT(shown->elements->size(), plain.elements->size());
  const Element* press = find(*shown->elements, "Press me", "button");
  ASSERT_NE(press, nullptr);
  for (const auto& e : *shown->elements) EXPECT_TRUE(e.bounds) << e.name;
  auto d = ax_->Element(Context::background(), press->ref, {});
  ASSERT_TRUE(d.ok());
  // The two bounds are compared through their encodings rather than field by field.
  EXPECT_EQ(contract::encode(*press->bounds).value(), contract::encode(*d->fixedBounds).value());
}

TEST_F(GtkA11y, ConcurrentObservationsShareTheConnectionAndNeverShareAReference) {
  size_t want = observeWindow("Qel A11y Main").elements->size();
  std::vector<contract::Observation> got(4);
  std::vector<std::thread> threads;
  // p points at this thread's own slot, so the threads never write the same observation.
  for (auto& o : got) threads.emplace_back([&, p = &o] { *p = observeWindow("Qel A11y Main"); });
  for (auto& t : threads) t.join();
  std::set<std::string> refs;
  for (const auto& o : got) {
    ASSERT_EQ(o.elements->size(), want);
    // A reference handed out twice across the four observations fails the insert.
    for (const auto& e : *o.elements) EXPECT_TRUE(refs.insert(e.ref).second) << e.ref;
  }
}

TEST_F(GtkA11y, LimitsAndTargets) {
  // Defaults: 150 elements, depth 18; the second window has more than 150 below depth 18.
  contract::Target all;
  auto o = ax_->Observe(Context::background(), all, {});
  ASSERT_TRUE(o.ok());
  // The default limit of 150 elements is reached, so the observation is cut short and marked
  // truncated.
  EXPECT_EQ(o->elements->size(), 150u);
  EXPECT_TRUE(o->truncated);
  auto three = observeWindow("Qel A11y Main", 3);
  EXPECT_EQ(three.elements->size(), 3u);
  EXPECT_TRUE(three.truncated);
  auto shallow = observeWindow("Qel A11y Main", 1000, 1);
  // The frame and its one direct child.
  EXPECT_EQ(shallow.elements->size(), 2u);
  auto none = observeWindow("Qel A11y Main", -1);
  EXPECT_TRUE(none.elements->empty());
  EXPECT_TRUE(none.truncated);
  auto flat = observeWindow("Qel A11y Main", 1000, -1);
  EXPECT_TRUE(flat.elements->empty());
  EXPECT_FALSE(flat.truncated);
  // The deep entry lies below depth 18 and is not reached by default.
  auto second = observeWindow("Qel A11y Second", 1000);
  EXPECT_EQ(find(*second.elements, "Deep entry"), nullptr);
  EXPECT_NE(find(*observeWindow("Qel A11y Second", 1000, 60).elements, "Deep entry"), nullptr);

  contract::Target byApp;
  // The kind and the application name ignore case, and "A11Y_APP" matches "a11y_app.py" as part of
  // it.
  byApp.kind = "WINDOW";
  byApp.appName = "A11Y_APP";
  auto first = ax_->Observe(Context::background(), byApp, {5, 0, false});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->elements->at(0).name, "Qel A11y Main");
  contract::Target both = byApp;
  // A title of "second" narrows the application's windows to the second one.
  both.title = "second";
  EXPECT_EQ(ax_->Observe(Context::background(), both, {5, 0, false})->elements->at(0).name,
            "Qel A11y Second");
  contract::Target missing;
  missing.kind = "window";
  missing.title = "no such window";
  auto nf = ax_->Observe(Context::background(), missing, {});
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().text(),
            "WINDOW_NOT_FOUND: the target window exposes no accessibility frame");
  contract::Target nothing;
  nothing.kind = "window";
  // A window target with neither a title nor an application name is refused.
  EXPECT_FALSE(ax_->Observe(Context::background(), nothing, {}).ok());
}

TEST_F(GtkA11y, ReferencesResolveAndStaleOnesAreRefused) {
  std::string ref = refOf("Check B", "checkbox");
  // A "window:" prefix and surrounding spaces are accepted, and each lookup hands out a new
  // reference rather than returning the one it was given.
  for (const std::string& form : {ref, "window:" + ref, "  " + ref + " "}) {
    auto d = ax_->Element(Context::background(), form, {});
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->nativeRole, "check box");
    EXPECT_EQ(d->element.role, "checkbox");
    EXPECT_EQ(d->element.checked, "true");
    EXPECT_NE(d->element.ref, ref);
    EXPECT_TRUE(d->fixedBounds.has_value());
  }
  // Empty, bare-colon and blank references are each reported as empty; e999999 was never handed
  // out in this generation.
  struct Case {
    std::string ref, message;
  } cases[] = {
      {"", "STALE_REF: element ref \"\" is empty"},
      {":", "STALE_REF: element ref \":\" is empty"},
      {"   ", "STALE_REF: element ref \"   \" is empty"},
      {"e999999",
       "STALE_REF: element ref \"e999999\" does not resolve in this helper generation; run "
       "observe again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ax_->Element(Context::background(), c.ref, {}).error().text(), c.message);
    EXPECT_EQ(ax_->Perform(Context::background(), c.ref, "click").error().text(), c.message);
  }
}

TEST_F(GtkA11y, ElementDetailWithChildrenParentAndAttributes) {
  std::string ref = refOf("Secret");
  auto d = ax_->Element(Context::background(), ref, {true, true, true});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->nativeRole, "password text");
  EXPECT_TRUE(d->element.protected_);
  EXPECT_EQ(d->element.value, "");
  ASSERT_TRUE(d->parent.has_value());
  EXPECT_FALSE(d->parent->ref.empty());
  // Children and parent are numbered after the node itself.
  EXPECT_GT(std::stoll(d->parent->ref.substr(1)), std::stoll(d->element.ref.substr(1)));
  // Attribute keys must rise strictly, so they come sorted with no duplicates.
  for (size_t i = 1; i < d->attributes.size(); i++) {
    EXPECT_LT(d->attributes[i - 1][0], d->attributes[i][0]);
  }
  auto frame = observeWindow("Qel A11y Main", 2);
  auto fd = ax_->Element(Context::background(), frame.elements->at(0).ref, {false, true, false});
  ASSERT_TRUE(fd.ok());
  // With only the child flag set, the children returned match childCount exactly.
  EXPECT_EQ(fd->children.size(), static_cast<size_t>(fd->childCount));
}

TEST_F(GtkA11y, ElementAtAPointAndOutsideEverything) {
  std::string ref = refOf("Press me", "button");
  auto d = ax_->Element(Context::background(), ref, {});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->fixedBounds);
  // A point halfway across the button and 2.5 below its top edge.
  double x = d->fixedBounds->x + d->fixedBounds->w / 2, y = d->fixedBounds->y + 2.5;
  auto at = ax_->ElementAt(Context::background(), {}, x, y);
  ASSERT_TRUE(at.ok()) << at.error().text();
  ASSERT_TRUE(at->fixedBounds);
  EXPECT_LE(at->fixedBounds->x, x);
  EXPECT_GE(at->fixedBounds->x + at->fixedBounds->w, x);
  // y 30000 is still accepted but lies outside every element, while x 32768 is refused as a
  // coordinate error.
  auto far = ax_->ElementAt(Context::background(), {}, 12.5, 30000);
  EXPECT_EQ(far.error().text(), "AX_FAILED: no accessibility element is at (12.5, 30000)");
  auto wide = ax_->ElementAt(Context::background(), {}, 32768, 0);
  EXPECT_EQ(wide.error().helperError()->code, "INVALID_COORDINATE_FRAME");
}

TEST_F(GtkA11y, NamedActionsRunAndReportTheirFailures) {
  std::string ref = refOf("Press me", "button");
  auto d = ax_->Element(Context::background(), ref, {});
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(d->actions.empty());
  std::string name = d->actions[0];
  std::string upper;
  for (char ch : name) upper.push_back(static_cast<char>(std::toupper(ch)));
  // The exact name, its upper-case form, the name with surrounding spaces, and the alias "press"
  // must each trigger exactly one click report.
  for (const std::string& spelled : {name, upper, "  " + name + " ", std::string("press")}) {
    auto r = ax_->Perform(Context::background(), ref, spelled);
    ASSERT_TRUE(r.ok()) << spelled << ": " << r.error().text();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->outcome, "performed");
    EXPECT_FALSE(r->verified);
    EXPECT_EQ(desktop_->app().readLine(), "clicked Press me") << spelled;
  }
  // The alias is not trimmed: " press " with spaces is refused, and the error lists the advertised
  // names.
  auto bad = ax_->Perform(Context::background(), ref, " press ");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text(),
              HasSubstr("AX_FAILED: AT-SPI action \" press \" is unavailable (advertised: "));
}

TEST_F(GtkA11y, SemanticActionsChangeTheApplication) {
  auto act = [&](const std::string& kind, const std::string& name, std::string text = "",
                 std::string value = "") {
    contract::Action a;
    a.kind = kind;
    a.ref = refOf(name);
    a.text = std::move(text);
    a.value = std::move(value);
    return ax_->semanticAct(Context::background(), a);
  };
  auto expectLine = [&](const std::string& line) { EXPECT_EQ(desktop_->app().readLine(), line); };
  // Each effect is checked against the next line that the application reports.
  ASSERT_TRUE(act("press", "Other button").ok());
  expectLine("clicked Other button");
  ASSERT_TRUE(act("double_click", "Other button").ok());
  expectLine("clicked Other button");

  // Check and uncheck never turn a box the wrong way; a box already as wanted is left alone,
  // which the next effect line (from another widget) proves.
  ASSERT_TRUE(act("check", "Check B").ok());
  ASSERT_TRUE(act("uncheck", "Check A").ok());
  ASSERT_TRUE(act("press", "Other button").ok());
  expectLine("clicked Other button");
  ASSERT_TRUE(act("check", "Check A").ok());
  expectLine("toggled Check A 1");
  ASSERT_TRUE(act("uncheck", "Check A").ok());
  expectLine("toggled Check A 0");
  ASSERT_TRUE(act("check", "Check Mixed").ok());
  expectLine("toggled Check Mixed 1");

  ASSERT_TRUE(act("type", "Name entry", "hello").ok());
  std::string line;
  // Lines before the final text are skipped; an empty line ends the loop, so a missing report
  // cannot loop forever.
  do {
    line = desktop_->app().readLine();
  } while (!line.empty() && line != "text Name entry hello");
  EXPECT_EQ(line, "text Name entry hello");

  // The value " 42 " is trimmed before it is set.
  ASSERT_TRUE(act("set_value", "Slider", "", " 42 ").ok());
  expectLine("value Slider 42");
  // "abc" is passed as text with an empty value, so the slider cannot take it as text or as a
  // number.
  auto abc = act("set_value", "Slider", "abc");
  ASSERT_FALSE(abc.ok());
  EXPECT_THAT(abc.error().text(), HasSubstr("is neither editable text nor a numeric value"));
}

TEST_F(GtkA11y, FocusedElementAndFocusedObservation) {
  auto second = observeWindow("Qel A11y Second", 1000, 60);
  const Element* deep = find(*second.elements, "Deep entry");
  ASSERT_NE(deep, nullptr);
  contract::Action a;
  a.kind = "focus";
  a.ref = deep->ref;
  ASSERT_TRUE(ax_->semanticAct(Context::background(), a).ok());
  ASSERT_TRUE(desktop_->app().waitFor("focus Deep entry"));
  // Focus more than 40 levels down is beyond the search. (The main window's entry may still
  // report focus for a moment while its window's focus-out is on its way.)
  auto beyond = ax_->FocusedElement(Context::background());
  if (beyond.ok()) {
    EXPECT_NE(beyond->element.name, "Deep entry");
  } else {
    EXPECT_EQ(beyond.error().text(),
              "AX_FAILED: no accessibility element reports the focused state");
  }

  a.ref = refOf("Name entry");
  ASSERT_TRUE(ax_->semanticAct(Context::background(), a).ok());
  ASSERT_TRUE(desktop_->app().waitFor("focus Name entry"));
  // The entry's focus-in comes before its window is active again, and only then does the tree
  // report the focused state: on a busy machine that can take a moment.
  auto f = ax_->FocusedElement(Context::background());
  // Polls every 20 ms for up to 10 s until the entry reports focus.
  for (auto until = Clock::now() + std::chrono::seconds(10);
       (!f.ok() || f->element.name != "Name entry") && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f = ax_->FocusedElement(Context::background());
  }
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->element.name, "Name entry");
  EXPECT_TRUE(f->element.focused);
  // The native role is "text", while the element's role is "textfield".
  EXPECT_EQ(f->nativeRole, "text");

  contract::Target focused;
  focused.kind = "focused";
  // A focused target starts at the focused application's active window.
  auto o = ax_->Observe(Context::background(), focused, {5, 0, false});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->focusedApp, "a11y_app.py");
  EXPECT_EQ(o->window, "Qel A11y Main");
  EXPECT_EQ(o->elements->at(0).name, "Qel A11y Main");
}

TEST_F(GtkA11y, WindowsAndApplicationsFromTheTree) {
  auto wins = ax_->atspiWindows(Context::background());
  ASSERT_TRUE(wins.ok()) << wins.error().text();
  ASSERT_EQ(wins->size(), 2u);
  for (const auto& w : *wins) {
    // Unique bus names begin with ':', so every id begins with "atspi::".
    EXPECT_EQ(w.id.rfind("atspi::", 0), 0u) << w.id;
    EXPECT_EQ(w.app, "a11y_app.py");
    ASSERT_TRUE(w.bounds);
    EXPECT_GE(w.bounds->w, 16);
  }
  auto apps = ax_->atspiApplications(Context::background());
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->at(0).name, "a11y_app.py");
  EXPECT_EQ(apps->at(0).pid, desktop_->app().pid());
  EXPECT_EQ(apps->at(0).owner, desktop_->appBus());
}

TEST_F(GtkA11y, TheBackendReportsAccessibilityAndRoutesToIt) {
  ScopedEnv x({{"DISPLAY", desktop_->display().c_str()},
               {"WAYLAND_DISPLAY", nullptr},
               {"XDG_SESSION_TYPE", nullptr},
               {"XAUTHORITY", "/nonexistent"}});
  linux_backend::LinuxBackend b;
  auto caps = b.GetCapabilities(Context::background());
  EXPECT_TRUE(caps->ax);
  EXPECT_TRUE(caps->accessibility);
  EXPECT_TRUE(caps->semanticActions);
  EXPECT_EQ(caps->axPermission, "granted");
  auto perms = b.GetPermissions(Context::background());
  EXPECT_EQ(perms->accessibility, "granted");
  EXPECT_EQ(perms->detail, "");
  contract::Target t;
  t.kind = "window";
  t.title = "Qel A11y Main";
  auto o = b.Observe(Context::background(), t, {});
  ASSERT_TRUE(o.ok());
  const Element* press = find(*o->elements, "Press me", "button");
  ASSERT_NE(press, nullptr);
  contract::Action a;
  a.kind = "click";
  // A click given only a reference is expected to take the semantic path and reach the
  // application.
  a.ref = press->ref;  // no frameID: the semantic path needs none
  auto r = b.Act(Context::background(), a);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(desktop_->app().readLine(), "clicked Press me");
  auto apps = b.Applications(Context::background());
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ((*apps)->at(0).name, "a11y_app.py");
  b.Close(Context::background());
}

TEST_F(GtkA11y, OnWaylandWindowsComeFromTheTree) {
  ScopedEnv w(
      {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "qel-none"}, {"XDG_SESSION_TYPE", nullptr}});
  linux_backend::LinuxBackend b;
  // With no X display, the window list is read from the accessibility tree and filtered by the
  // title "second".
  auto wins = b.Windows(Context::background(), {"", "second", false});
  ASSERT_TRUE(wins.ok()) << wins.error().text();
  ASSERT_EQ((*wins)->size(), 1u);
  EXPECT_EQ((*wins)->at(0).title, "Qel A11y Second");
  b.Close(Context::background());
}

}  // namespace
}  // namespace qel::atspi
