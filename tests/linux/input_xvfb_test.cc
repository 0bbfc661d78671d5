// The act method end to end: actions sent through a launched helper reach real X clients (a
// window that records its input, xterm, a GTK window) as the events they stand for, with and
// without a window manager.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.h"
#include "contract/codec.h"
#include "contract/records.h"
#include "helper_on_display.h"
#include "linux/x11/keyboard.h"
#include "linux/x11/windows.h"
#include "support/outcome.h"
#include "x_client.h"
#include "xvfb.h"

namespace qel::linux_backend {
namespace {

using qel::testing::Child;
using qel::testing::clientMessage;
using qel::testing::Openbox;
using qel::testing::Spawn;
using qel::testing::spawnOnDisplay;
using qel::testing::waitExit;
using qel::testing::waitFor;
using qel::testing::XClient;
using qel::testing::Xvfb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr auto kWait = std::chrono::seconds(10);

std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// A program run against the test's server whose standard output the test reads line by line.
std::unique_ptr<Child> spawnLines(const std::vector<std::string>& argv,
                                  const std::string& display) {
  Spawn s = qel::testing::onDisplay(argv, display);
  s.fds[1] = qel::testing::Stdio::pipe();
  return qel::testing::startChild(s);
}

// The next line of `c` without its newline; nothing once `deadline` has passed or the output
// ended.
std::optional<std::string> readLine(Child& c, Clock::time_point deadline) {
  auto [ctx, cancel] = withDeadline(Context::background(), deadline);
  ScopedCancel end(cancel);
  Result<std::string> line = c.readLine(ctx);
  if (!line.ok()) return std::nullopt;
  return *line;
}

// One line of the recorder.
struct Event {
  std::string type;
  int detail = 0;
  unsigned state = 0;
  int rootX = 0, rootY = 0, eventX = 0, eventY = 0;
  bool sent = false;

  bool key() const { return type == "KeyPress" || type == "KeyRelease"; }
  bool button() const { return type == "ButtonPress" || type == "ButtonRelease"; }
  bool motion() const { return type == "MotionNotify"; }
};

std::optional<Event> parseEvent(const std::string& line) {
  std::istringstream in(line);
  Event e;
  std::string state;
  int sent = 0;
  if (!(in >> e.type >> e.detail >> state >> e.rootX >> e.rootY >> e.eventX >> e.eventY >> sent)) {
    return std::nullopt;
  }
  e.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
  e.sent = sent != 0;
  return e;
}

using Filter = std::function<bool(const Event&)>;
const Filter kKeys = [](const Event& e) { return e.key(); };
const Filter kButtons = [](const Event& e) { return e.button(); };
const Filter kKeysAndButtons = [](const Event& e) { return e.key() || e.button(); };
const Filter kAll = [](const Event&) { return true; };

// The fixture program's window, and the input it has received.
class Recorder {
 public:
  struct Plan {
    int16_t x = 0, y = 0;
    uint16_t width = 300, height = 200;
    std::string instance = "recorder", cls = "Recorder";
  };

  static std::unique_ptr<Recorder> Start(const std::string& display, const Plan& p) {
    auto r = std::unique_ptr<Recorder>(new Recorder());
    r->out_ = spawnLines({QEL_EVENT_RECORDER, std::to_string(p.width), std::to_string(p.height),
                          std::to_string(p.x), std::to_string(p.y), p.instance, p.cls},
                         display);
    if (!r->out_) return nullptr;
    // The first line comes once the window is mapped.
    std::optional<std::string> id = readLine(*r->out_, Clock::now() + kWait);
    if (!id || !id->starts_with("0x")) {
      ADD_FAILURE() << "the recorder did not report its window";
      return nullptr;
    }
    r->id_ = static_cast<uint32_t>(std::stoul(*id, nullptr, 16));
    return r;
  }

  uint32_t id() const { return id_; }
  std::string text() const { return x11::provider::windowIDText(id_); }

  // The events received since the last call: read until `want` of them pass `keep` (input
  // that other clients handle first, as a window manager's grabs, may come late), then up to
  // a marker that `x` sends afterwards, so that nothing already on its way is missed.
  std::vector<Event> collect(XClient& x, size_t want = 0, const Filter& keep = kAll) {
    std::vector<Event> got;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    auto kept = [&] { return static_cast<size_t>(std::count_if(got.begin(), got.end(), keep)); };
    while (kept() < want) {
      std::optional<Event> e = next(deadline);
      if (!e) {
        ADD_FAILURE() << "only " << kept() << " of " << want << " events arrived";
        return got;
      }
      got.push_back(*e);
    }
    // KeyPress of keycode 0, which no key has, sent with SendEvent: the marker.
    Error err = x.Locked([&](x11::Conn& c) -> Error {
      x11::InputEvent marker{x11::kKeyPress, 0, c.setup().root, id_, 0, 0, 0, 0, 0};
      if (Error e = c.sendEventLocked(id_, 0x01, marker.bytes())) return e;
      return c.syncSince(c.seq());
    });
    if (err) {
      ADD_FAILURE() << "marker: " << err.text();
      return got;
    }
    for (;;) {
      std::optional<Event> e = next(deadline);
      if (!e) {
        ADD_FAILURE() << "the marker did not come back";
        return got;
      }
      if (e->type == "KeyPress" && e->detail == 0 && e->sent) return got;
      got.push_back(*e);
    }
  }

 private:
  Recorder() = default;

  std::optional<Event> next(Clock::time_point deadline) {
    std::optional<std::string> line = readLine(*out_, deadline);
    if (!line) return std::nullopt;
    std::optional<Event> e = parseEvent(*line);
    if (!e) ADD_FAILURE() << "unreadable recorder line: " << *line;
    return e;
  }

  std::unique_ptr<Child> out_;
  uint32_t id_ = 0;
};

// The activation requests sent to the window manager, seen as the fixture program's root mode
// reports them.
class ActivationSpy {
 public:
  static std::unique_ptr<ActivationSpy> Start(const std::string& display) {
    auto s = std::unique_ptr<ActivationSpy>(new ActivationSpy());
    s->out_ = spawnLines({QEL_EVENT_RECORDER, "--root-messages"}, display);
    if (!s->out_) return nullptr;
    if (readLine(*s->out_, Clock::now() + kWait) != "ready") {
      ADD_FAILURE() << "the root spy did not start";
      return nullptr;
    }
    return s;
  }

  // The windows named by _NET_ACTIVE_WINDOW requests since the last call, in order; read up to
  // a marker message that `x` sends afterwards.
  std::vector<uint32_t> activations(XClient& x) {
    std::vector<uint32_t> out;
    if (!x.sendToRoot(clientMessage(x.root(), x.atom("QEL_SPY_MARKER"), {}))) return out;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::optional<std::string> line = readLine(*out_, deadline);
      if (!line) {
        ADD_FAILURE() << "the spy's marker did not come back";
        return out;
      }
      std::istringstream in(*line);
      std::string what, type, window;
      in >> what >> type >> window;
      if (type == "QEL_SPY_MARKER") return out;
      if (type == "_NET_ACTIVE_WINDOW") {
        out.push_back(static_cast<uint32_t>(std::stoul(window, nullptr, 16)));
      }
    }
  }

 private:
  ActivationSpy() = default;
  std::unique_ptr<Child> out_;
};

// What the helper answered to one act call.
using Reply = qel::testing::Outcome<contract::ActionResult>;

// A server for one test, a client of its own on it, and the helper, launched on demand.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::Start({.screen = "1024x768x24"});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    client_ = XClient::dial(x_->display());
    ASSERT_TRUE(client_);
  }

  const std::string& display() const { return x_->display(); }

  void startWindowManager() {
    wm_ = Openbox::Start(display(), *client_);
    ASSERT_TRUE(wm_);
  }

  // Launches the helper on the test's server and connects to it.
  void startHelper() {
    auto helper = qel::testing::launchOnDisplay(display());
    ASSERT_TRUE(helper.ok()) << helper.error().text();
    helper_ = std::move(*helper);
    auto conn = helper_->Connect(Context::background());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = std::move(*conn);
  }

  Reply Act(const std::string& action) {
    if (!conn_) return {std::nullopt, "NO HELPER", ""};
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
    ScopedCancel end(cancel);
    return qel::testing::outcomeOf<contract::ActionResult>(
        conn_->CallWithGrant(ctx, "act", contract::Raw{R"({"action":)" + action + "}"}));
  }

  // Acts and expects success; the result.
  contract::ActionResult performed(const std::string& action) {
    Reply r = Act(action);
    EXPECT_TRUE(r.result) << action << ": " << r.code << " " << r.message;
    if (!r.result) return {};
    EXPECT_TRUE(r.result->ok) << action;
    EXPECT_EQ(r.result->outcome, contract::kPerformed) << action;
    EXPECT_FALSE(r.result->verified) << action;
    return *r.result;
  }

  // A recorder window; with a window manager, once it has taken it on and made it active.
  Recorder* Window(const Recorder::Plan& p) {
    auto r = Recorder::Start(display(), p);
    if (!r) return nullptr;
    if (wm_) {
      uint32_t id = r->id();
      EXPECT_TRUE(waitFor([&] { return client_->activeWindow() == id; }))
          << "openbox did not focus " << r->text();
    }
    recorders_.push_back(std::move(r));
    return recorders_.back().get();
  }

  // The keysym name of a keycode, as the tests write it: a character for the letters and the
  // modifier and Return names.
  std::string keyName(int keycode) {
    if (keysyms_.empty()) {
      keysyms_ = client_->Locked([](x11::Conn& c) -> std::vector<uint32_t> {
        if (c.keymapLocked().width == 0 && c.loadKeyboardMapLocked()) return {};
        const x11::KeyboardMap& m = c.keymapLocked();
        size_t width = static_cast<size_t>(m.width);
        std::vector<uint32_t> out;
        for (size_t k = 0; k * width < m.keysyms.size(); ++k) out.push_back(m.keysyms[k * width]);
        return out;
      });
      minKeycode_ = client_->conn().setup().minKeycode;
    }
    size_t index = static_cast<size_t>(keycode - minKeycode_);
    uint32_t ks = index < keysyms_.size() ? keysyms_[index] : 0;
    switch (ks) {
      case keys::kControlL:
        return "Control_L";
      case keys::kShiftL:
        return "Shift_L";
      case keys::kSuperL:
        return "Super_L";
      case 0xFF0D:
        return "Return";
      default:
        if (ks > 0x20 && ks < 0x7F) return std::string(1, static_cast<char>(ks));
        return "keycode " + std::to_string(keycode);
    }
  }

  // "KeyPress Control_L 0x4" for keys, "ButtonPress 3 0x0 (150,130) (50,30)" for the pointer:
  // root and then window coordinates.
  std::string describe(const Event& e) {
    if (e.key()) return e.type + " " + keyName(e.detail) + " " + hex(e.state);
    return e.type + " " + std::to_string(e.detail) + " " + hex(e.state) + " (" +
           std::to_string(e.rootX) + "," + std::to_string(e.rootY) + ") (" +
           std::to_string(e.eventX) + "," + std::to_string(e.eventY) + ")";
  }
  std::vector<std::string> describe(const std::vector<Event>& events, const Filter& keep) {
    std::vector<std::string> out;
    for (const Event& e : events) {
      if (keep(e)) out.push_back(describe(e));
    }
    return out;
  }

  // Declared so that they go in this order: the helper, the peers, the window manager, and
  // last the server.
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<XClient> client_;
  std::unique_ptr<Openbox> wm_;
  std::vector<std::unique_ptr<Child>> peers_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::unique_ptr<ActivationSpy> spy_;
  std::unique_ptr<client::Helper> helper_;
  std::unique_ptr<client::Connection> conn_;
  std::vector<uint32_t> keysyms_;
  int minKeycode_ = 0;
};

std::string withWindow(std::string action, const std::string& window) {
  action.insert(action.size() - 1, R"(,"window_id":")" + window + "\"");
  return action;
}

// ---- keys ----

struct KeyCase {
  std::string action;
  std::vector<std::string> want;
};

TEST_F(InputTest, ForegroundKeysPressAndReleaseRealKeys) {
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  // Without a window manager the focus itself names the active window: nothing is activated.
  ASSERT_TRUE(client_->focus(r->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  // Real events report the state before them: a key's own modifier bit shows from the next
  // event on.
  const KeyCase cases[] = {
      {R"({"kind":"key","key":"ctrl+c","delivery":"foreground"})",
       {"KeyPress Control_L 0x0", "KeyPress c 0x4", "KeyRelease c 0x4",
        "KeyRelease Control_L 0x4"}},
      // C is the shifted keysym of its key: Shift is pressed around it.
      {R"({"kind":"key","key":"ctrl+C","delivery":"foreground"})",
       {"KeyPress Control_L 0x0", "KeyPress Shift_L 0x4", "KeyPress c 0x5", "KeyRelease c 0x5",
        "KeyRelease Shift_L 0x5", "KeyRelease Control_L 0x4"}},
      // A chord that holds Shift already gets no second one.
      {R"({"kind":"key","key":"ctrl+shift+C","delivery":"foreground"})",
       {"KeyPress Control_L 0x0", "KeyPress Shift_L 0x4", "KeyPress c 0x5", "KeyRelease c 0x5",
        "KeyRelease Shift_L 0x5", "KeyRelease Control_L 0x4"}},
      // The action's modifiers are held as keys around the chord's.
      {R"({"kind":"key","key":"a","modifiers":["shift"],"delivery":"foreground"})",
       {"KeyPress Shift_L 0x0", "KeyPress a 0x1", "KeyRelease a 0x1", "KeyRelease Shift_L 0x1"}},
      {R"({"kind":"type","text":"Hi\n","delivery":"foreground"})",
       {"KeyPress Shift_L 0x0", "KeyPress h 0x1", "KeyRelease h 0x1", "KeyRelease Shift_L 0x1",
        "KeyPress i 0x0", "KeyRelease i 0x0", "KeyPress Return 0x0", "KeyRelease Return 0x0"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.action);
    contract::ActionResult res = performed(c.action);
    EXPECT_FALSE(res.focusChanged);
    std::vector<Event> got = r->collect(*client_, c.want.size(), kKeys);
    EXPECT_THAT(describe(got, kKeys), ElementsAreArray(c.want));
    for (const Event& e : got) EXPECT_FALSE(e.sent) << describe(e);
  }
}

TEST_F(InputTest, BackgroundKeysCarryTheirStateInSyntheticEvents) {
  Recorder* focused = Window({.x = 100, .y = 100});
  Recorder* other = Window({.x = 500, .y = 100, .instance = "other"});
  ASSERT_TRUE(focused && other);
  ASSERT_TRUE(client_->focus(focused->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  // Synthetic events carry the state the helper computes: chord modifiers are sent as keys
  // and counted from the next event on, the action's modifiers are only state bits.
  const KeyCase cases[] = {
      {R"({"kind":"key","key":"ctrl+s"})",
       {"KeyPress Control_L 0x0", "KeyPress s 0x4", "KeyRelease s 0x4",
        "KeyRelease Control_L 0x0"}},
      {R"({"kind":"key","key":"s","modifiers":["ctrl"],"delivery":"background"})",
       {"KeyPress s 0x4", "KeyRelease s 0x4"}},
      {R"({"kind":"key","key":"ctrl+C"})",
       {"KeyPress Control_L 0x0", "KeyPress Shift_L 0x4", "KeyPress c 0x5", "KeyRelease c 0x5",
        "KeyRelease Shift_L 0x4", "KeyRelease Control_L 0x0"}},
      {R"({"kind":"key","key":"ctrl+shift+C"})",
       {"KeyPress Control_L 0x0", "KeyPress Shift_L 0x4", "KeyPress c 0x5", "KeyRelease c 0x5",
        "KeyRelease Shift_L 0x4", "KeyRelease Control_L 0x0"}},
      {R"({"kind":"type","text":"Hi"})",
       {"KeyPress Shift_L 0x0", "KeyPress h 0x1", "KeyRelease h 0x1", "KeyRelease Shift_L 0x0",
        "KeyPress i 0x0", "KeyRelease i 0x0"}},
      // A held Shift among the action's modifiers makes the automatic one unnecessary.
      {R"({"kind":"type","text":"A","modifiers":["shift"]})",
       {"KeyPress a 0x1", "KeyRelease a 0x1"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.action);
    contract::ActionResult res = performed(c.action);
    EXPECT_FALSE(res.focusChanged);
    std::vector<Event> got = focused->collect(*client_, c.want.size(), kKeys);
    EXPECT_THAT(describe(got, kAll), ElementsAreArray(c.want));
    for (const Event& e : got) EXPECT_TRUE(e.sent) << describe(e);
  }
  EXPECT_THAT(other->collect(*client_), IsEmpty());

  // A windowID wins over the focus.
  performed(withWindow(R"({"kind":"key","key":"x"})", other->text()));
  EXPECT_THAT(describe(other->collect(*client_, 2), kAll),
              ElementsAre("KeyPress x 0x0", "KeyRelease x 0x0"));
  EXPECT_THAT(focused->collect(*client_), IsEmpty());
}

// A text that holds a character the keyboard cannot produce is refused whole, before any key:
// the caller learns which character, and where, and that nothing of it was typed.
TEST_F(InputTest, TypedTextWithAnUntypableCharacterTypesNothing) {
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  ASSERT_TRUE(client_->focus(r->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  struct Case {
    std::string text, code, message;
  } cases[] = {
      {"ab\\u0001cd", "INPUT_FAILED",
       R"(character "\x01" has no X11 keysym (character 3 of the text); nothing was typed)"},
      {"ab\u00e9", "INVALID_KEY",
       "X11 keyboard map has no keycode for keysym 0xe9 (character \"\u00e9\", 3 of the text); "
       "nothing was typed: set the text through the element instead"},
  };
  for (const auto& c : cases) {
    for (std::string delivery : {"foreground", "background"}) {
      SCOPED_TRACE(delivery + " " + c.text);
      Reply rep =
          Act(R"({"kind":"type","text":")" + c.text + R"(","delivery":")" + delivery + "\"}");
      EXPECT_FALSE(rep.result);
      EXPECT_EQ(rep.code, c.code);
      EXPECT_EQ(rep.message, c.message);
      // The next text's keys are the first to arrive.
      ASSERT_TRUE(Act(R"({"kind":"type","text":"z","delivery":")" + delivery + "\"}").result);
      std::vector<Event> got = r->collect(*client_, 2, kKeys);
      EXPECT_THAT(describe(got, kAll), ElementsAre("KeyPress z 0x0", "KeyRelease z 0x0"));
    }
  }
}

// The text that key events spell in the server's keyboard map as it is now: each KeyPress of
// a key that is no modifier, in the column its Shift state picks.
std::string spelled(XClient& x, const std::vector<Event>& events) {
  return x.Locked([&](x11::Conn& c) -> std::string {
    if (Error e = c.loadKeyboardMapLocked()) return "keyboard map: " + e.text();
    const x11::KeyboardMap& m = c.keymapLocked();
    std::string out;
    for (const Event& e : events) {
      if (e.type != "KeyPress") continue;
      size_t at = static_cast<size_t>(e.detail - m.minKeycode) * static_cast<size_t>(m.width) +
                  (e.state & 0x01 ? 1 : 0);
      uint32_t ks = at < m.keysyms.size() ? m.keysyms[at] : 0;
      if (keys::modifierKeysymState(ks) != 0) continue;
      if (ks >= 0x20 && ks <= 0xFF) {
        out += x11::provider::utf8(ks);
      } else {
        out += "<" + hex(ks) + ">";
      }
    }
    return out;
  });
}

// A layout switch made while the helper runs (setxkbmap, as a user or the desktop does it) is
// followed: the same helper types the same text right before and after it.
TEST_F(InputTest, TypedTextFollowsAKeyboardLayoutChange) {
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  ASSERT_TRUE(client_->focus(r->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  // Under the German layout y and z swap places, and - / ; move to other keys: with the map
  // of the start the helper would type "zy" and "HelloßWorld-ö".
  const char* texts[] = {"yz", "Hello-World/;"};
  for (const char* layout : {"us", "de"}) {
    SCOPED_TRACE(layout);
    if (std::string(layout) != "us") {
      auto setxkbmap = spawnOnDisplay({"setxkbmap", layout}, display());
      ASSERT_TRUE(setxkbmap);
      ASSERT_EQ(waitExit(*setxkbmap), 0);
    }
    for (std::string delivery : {"foreground", "background"}) {
      for (std::string text : texts) {
        SCOPED_TRACE(delivery + " " + text);
        performed(R"({"kind":"type","text":")" + text + R"(","delivery":")" + delivery + "\"}");
        std::vector<Event> got = r->collect(*client_, 2 * text.size(), kKeys);
        EXPECT_EQ(spelled(*client_, got), text);
      }
    }
  }
}

// Keys named for a window that no longer exists fail before any key is sent, instead of going
// to whatever has the focus; pointer actions keep falling back to the window under the point.
TEST_F(InputTest, KeysForAVanishedWindowFailAndSendNothing) {
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  ASSERT_TRUE(client_->focus(r->id()));
  uint32_t gone = client_->Create({.map = false});
  ASSERT_NE(gone, 0u);
  ASSERT_TRUE(client_->Destroy(gone));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const std::string prefix = "window " + hex(gone) + " is gone: X11 error Window on request ";
  for (std::string delivery : {"foreground", "background"}) {
    for (std::string action :
         {R"({"kind":"type","text":"ab"})", R"({"kind":"key","key":"ctrl+a"})"}) {
      action.insert(action.size() - 1, R"(,"delivery":")" + delivery + "\"");
      action = withWindow(action, hex(gone));
      SCOPED_TRACE(action);
      Reply rep = Act(action);
      EXPECT_FALSE(rep.result);
      EXPECT_EQ(rep.code, "WINDOW_NOT_FOUND");
      EXPECT_THAT(rep.message, ::testing::StartsWith(prefix));
      EXPECT_THAT(describe(r->collect(*client_), kAll), IsEmpty());
    }
  }
  // The same window id with a click: the point decides.
  performed(withWindow(R"({"kind":"click","x":150,"y":150,"frame_id":"f"})", hex(gone)));
  EXPECT_THAT(
      describe(r->collect(*client_, 2), kButtons),
      ElementsAre("ButtonPress 1 0x0 (150,150) (50,50)", "ButtonRelease 1 0x0 (150,150) (50,50)"));
}

// Without Super_L in the keyboard map, the Control_L pressed before it must not stay down.
TEST_F(InputTest, AFailingModifierIsReleasedBeforeInvalidKey) {
  auto xmodmap = spawnOnDisplay({"xmodmap", "-e", "keysym Super_L ="}, display());
  ASSERT_TRUE(xmodmap);
  ASSERT_EQ(waitExit(*xmodmap), 0);
  bool gone = client_->Locked([](x11::Conn& c) {
    return !c.loadKeyboardMapLocked() && !x11::provider::keycodeLocked(c, keys::kSuperL).ok();
  });
  ASSERT_TRUE(gone) << "xmodmap left Super_L in the map";
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  ASSERT_TRUE(client_->focus(r->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());

  const char* actions[] = {
      R"({"kind":"key","key":"a","modifiers":["ctrl","cmd"],"delivery":"foreground"})",
      R"({"kind":"click","x":150,"y":150,"frame_id":"f","modifiers":["ctrl","cmd"],)"
      R"("delivery":"foreground"})",
  };
  for (const char* action : actions) {
    SCOPED_TRACE(action);
    Reply rep = Act(action);
    EXPECT_EQ(rep.code, "INVALID_KEY");
    EXPECT_EQ(rep.message, "X11 keyboard map has no keycode for keysym 0xffeb");
    std::vector<Event> got = r->collect(*client_, 2, kKeysAndButtons);
    EXPECT_THAT(describe(got, kKeysAndButtons),
                ElementsAre("KeyPress Control_L 0x0", "KeyRelease Control_L 0x4"));
    // The server's own view: no key is down (QueryKeymap).
    std::string keys = client_->Locked([](x11::Conn& c) -> std::string {
      Result<x11::Reply> keymap = c.request(44, 0, "");
      return keymap.ok() ? std::string(keymap->raw().substr(8, 32)) : "failed";
    });
    EXPECT_EQ(keys, std::string(32, '\0'));
  }
}

// ---- pointer ----

struct PointerCase {
  std::string action;
  std::vector<std::string> want;
  Filter keep = kAll;
};

TEST_F(InputTest, BackgroundPointerEventsGoToTheWindowUnderThePoint) {
  Recorder* r = Window({.x = 100, .y = 100, .width = 400, .height = 300});
  ASSERT_TRUE(r);
  ASSERT_NO_FATAL_FAILURE(startHelper());
  auto scroll = [](int b, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back("ButtonPress " + std::to_string(b) + " 0x0 (150,130) (50,30)");
      out.push_back("ButtonRelease " + std::to_string(b) + " 0x0 (150,130) (50,30)");
    }
    return out;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const PointerCase cases[] = {
      {R"({"kind":"double_click","button":"right","x":150,"y":130,"frame_id":"f"})",
       {"ButtonPress 3 0x0 (150,130) (50,30)", "ButtonRelease 3 0x0 (150,130) (50,30)",
        "ButtonPress 3 0x0 (150,130) (50,30)", "ButtonRelease 3 0x0 (150,130) (50,30)"}},
      // The action's modifiers are state bits only: no key events.
      {R"({"kind":"click","x":110.9,"y":110,"frame_id":"f","modifiers":["shift","ctrl"]})",
       {"ButtonPress 1 0x5 (110,110) (10,10)", "ButtonRelease 1 0x5 (110,110) (10,10)"}},
      {R"({"kind":"scroll","delta_y":2.5,"x":150,"y":130,"frame_id":"f"})", scroll(5, 3)},
      {R"({"kind":"scroll","delta_y":-0.5,"x":150,"y":130,"frame_id":"f"})", scroll(4, 1)},
      {R"({"kind":"scroll","delta_y":0.49,"x":150,"y":130,"frame_id":"f"})", {}},
      {R"({"kind":"scroll","delta_x":-3,"delta_y":1,"x":150,"y":130,"frame_id":"f"})",
       concat(scroll(5, 1), scroll(6, 3))},
      // Motions and the release carry the held button's bit (Button2, 0x200).
      {R"({"kind":"drag","button":"middle","x":120,"y":120,"x2":200,"y2":160,"frame_id":"f"})",
       {"ButtonPress 2 0x0 (120,120) (20,20)", "MotionNotify 0 0x200 (130,125) (30,25)",
        "MotionNotify 0 0x200 (140,130) (40,30)", "MotionNotify 0 0x200 (150,135) (50,35)",
        "MotionNotify 0 0x200 (160,140) (60,40)", "MotionNotify 0 0x200 (170,145) (70,45)",
        "MotionNotify 0 0x200 (180,150) (80,50)", "MotionNotify 0 0x200 (190,155) (90,55)",
        "MotionNotify 0 0x200 (200,160) (100,60)", "ButtonRelease 2 0x200 (200,160) (100,60)"}},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.action);
    contract::ActionResult res = performed(c.action);
    EXPECT_FALSE(res.focusChanged);
    std::vector<Event> got = r->collect(*client_, c.want.size());
    EXPECT_THAT(describe(got, kAll), ElementsAreArray(c.want));
    for (const Event& e : got) EXPECT_TRUE(e.sent) << describe(e);
  }
}

// Without a window manager: openbox's click-to-focus grab freezes the pointer until it replays
// the press, and the server then reports the motions queued meanwhile all at the last point.
TEST_F(InputTest, ForegroundPointerEventsAreRealOnes) {
  Recorder* r = Window({.x = 100, .y = 100, .width = 400, .height = 300});
  ASSERT_TRUE(r);
  ASSERT_TRUE(client_->focus(r->id()));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  std::optional<std::pair<int16_t, int16_t>> o = client_->origin(r->id());
  ASSERT_TRUE(o);
  auto [ox, oy] = *o;
  auto at = [&](int dx, int dy) {
    return "(" + std::to_string(ox + dx) + "," + std::to_string(oy + dy) + ") (" +
           std::to_string(dx) + "," + std::to_string(dy) + ")";
  };
  auto point = [&](int dx, int dy, const char* x = "x", const char* y = "y") {
    return "\"" + std::string(x) + "\":" + std::to_string(ox + dx) + ",\"" + y +
           "\":" + std::to_string(oy + dy);
  };
  // The buttons and the motions with Button1 held: the motion that brings the pointer to the
  // start is left out.
  const Filter dragging = [](const Event& e) {
    return e.button() || (e.motion() && e.state & 0x100);
  };
  const PointerCase cases[] = {
      // Real events report the buttons held before them: 0x400 is Button3.
      {R"({"kind":"double_click","button":"right","delivery":"foreground","frame_id":"f",)" +
           point(50, 30) + "}",
       {"ButtonPress 3 0x0 " + at(50, 30), "ButtonRelease 3 0x400 " + at(50, 30),
        "ButtonPress 3 0x0 " + at(50, 30), "ButtonRelease 3 0x400 " + at(50, 30)},
       kButtons},
      // Button5 has a state bit (0x1000), the horizontal buttons have none.
      {R"({"kind":"scroll","delta_x":-3,"delta_y":1,"delivery":"foreground","frame_id":"f",)" +
           point(60, 40) + "}",
       {"ButtonPress 5 0x0 " + at(60, 40), "ButtonRelease 5 0x1000 " + at(60, 40),
        "ButtonPress 6 0x0 " + at(60, 40), "ButtonRelease 6 0x0 " + at(60, 40),
        "ButtonPress 6 0x0 " + at(60, 40), "ButtonRelease 6 0x0 " + at(60, 40),
        "ButtonPress 6 0x0 " + at(60, 40), "ButtonRelease 6 0x0 " + at(60, 40)},
       kButtons},
      // The action's modifiers are real keys held around the click.
      {R"({"kind":"click","modifiers":["ctrl"],"delivery":"foreground","frame_id":"f",)" +
           point(70, 50) + "}",
       {"KeyPress Control_L 0x0", "ButtonPress 1 0x4 " + at(70, 50),
        "ButtonRelease 1 0x104 " + at(70, 50), "KeyRelease Control_L 0x4"},
       kKeysAndButtons},
      {R"({"kind":"drag","delivery":"foreground","frame_id":"f",)" + point(20, 20) + "," +
           point(100, 60, "x2", "y2") + "}",
       {"ButtonPress 1 0x0 " + at(20, 20), "MotionNotify 0 0x100 " + at(30, 25),
        "MotionNotify 0 0x100 " + at(40, 30), "MotionNotify 0 0x100 " + at(50, 35),
        "MotionNotify 0 0x100 " + at(60, 40), "MotionNotify 0 0x100 " + at(70, 45),
        "MotionNotify 0 0x100 " + at(80, 50), "MotionNotify 0 0x100 " + at(90, 55),
        "MotionNotify 0 0x100 " + at(100, 60), "ButtonRelease 1 0x100 " + at(100, 60)},
       dragging},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.action);
    contract::ActionResult res = performed(c.action);
    EXPECT_FALSE(res.focusChanged) << "the window under the point was already active";
    std::vector<Event> got = r->collect(*client_, c.want.size(), c.keep);
    EXPECT_THAT(describe(got, c.keep), ElementsAreArray(c.want));
    for (const Event& e : got) EXPECT_FALSE(e.sent) << describe(e);
    Result<uint32_t> focus = client_->Locked([](x11::Conn& x) { return x.inputFocusLocked(); });
    EXPECT_EQ(focus.ok() ? *focus : 0, r->id());
  }
}

// ---- activation ----

TEST_F(InputTest, ForegroundInputActivatesItsTargetAndGivesTheActivationBack) {
  ASSERT_NO_FATAL_FAILURE(startWindowManager());
  Recorder* a = Window({.x = 40, .y = 60, .instance = "a"});
  Recorder* b = Window({.x = 500, .y = 60, .instance = "b"});
  ASSERT_TRUE(a && b);
  spy_ = ActivationSpy::Start(display());
  ASSERT_TRUE(spy_);
  ASSERT_NO_FATAL_FAILURE(startHelper());
  auto centre = [&](Recorder* r) {
    std::optional<std::pair<int16_t, int16_t>> o = client_->origin(r->id());
    EXPECT_TRUE(o);
    if (!o) return std::string();
    return "\"x\":" + std::to_string(o->first + 150) + ",\"y\":" + std::to_string(o->second + 100);
  };
  struct Case {
    std::string action;
    Recorder* target;
    bool focusChanged;
    std::vector<uint32_t> activations;
    Filter keep;
  };
  const Case cases[] = {
      // The target is activated first and b, active before, again afterwards.
      {R"({"kind":"click","delivery":"foreground","frame_id":"f",)" + centre(a) + "}",
       a,
       true,
       {a->id(), b->id()},
       kButtons},
      // The active window is activated once more, and nothing needs giving back.
      {R"({"kind":"click","delivery":"foreground","frame_id":"f",)" + centre(b) + "}",
       b,
       false,
       {b->id()},
       kButtons},
      {withWindow(R"({"kind":"key","key":"x","delivery":"foreground"})", a->text()),
       a,
       true,
       {a->id(), b->id()},
       kKeys},
      // Keys for the active window need no activation at all.
      {withWindow(R"({"kind":"key","key":"x","delivery":"foreground"})", b->text()),
       b,
       false,
       {},
       kKeys},
  };
  // The window manager reports b active and has given it the focus: a lagging manager can
  // still show a stale _NET_ACTIVE_WINDOW while the focus is elsewhere.
  auto bActive = [&] {
    Result<uint32_t> focus = client_->Locked([](x11::Conn& x) { return x.inputFocusLocked(); });
    return client_->activeWindow() == b->id() && focus.ok() && *focus == b->id();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(waitFor(bActive));
    contract::ActionResult res = performed(c.action);
    EXPECT_EQ(res.focusChanged, c.focusChanged);
    // The activation is given back. Usually that is done when the result arrives; but when the
    // window manager takes longer than the helper's 45 ms bound, the helper focuses directly,
    // then reads the stale _NET_ACTIVE_WINDOW as given back at once, and the manager, acting
    // on both requests in order, catches up only later.
    EXPECT_TRUE(waitFor(bActive)) << "active: " << hex(client_->activeWindow());
    EXPECT_THAT(spy_->activations(*client_), ElementsAreArray(c.activations));
    std::vector<Event> got = c.target->collect(*client_, 2, c.keep);
    EXPECT_EQ(describe(got, c.keep).size(), 2u);
    for (const Event& e : got) EXPECT_FALSE(e.sent) << describe(e);
    Recorder* other = c.target == a ? b : a;
    EXPECT_THAT(describe(other->collect(*client_), kKeysAndButtons), IsEmpty());
  }

  // Background keys without a windowID go to the focused application window, not to the
  // frame the window manager has put around it, and activate nothing.
  std::optional<x11::Tree> tree = client_->Tree(b->id());
  ASSERT_TRUE(tree);
  ASSERT_NE(tree->parent, client_->root()) << "openbox did not reparent the window";
  performed(R"({"kind":"key","key":"x"})");
  EXPECT_THAT(describe(b->collect(*client_, 2), kAll),
              ElementsAre("KeyPress x 0x0", "KeyRelease x 0x0"));
  EXPECT_THAT(spy_->activations(*client_), IsEmpty());
  EXPECT_TRUE(bActive());
}

// ---- refusals ----

TEST_F(InputTest, BadActionsFailWithTheirCodeAndSendNothing) {
  Recorder* r = Window({.x = 100, .y = 100});
  ASSERT_TRUE(r);
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const std::string unfocused =
      "drops background %s events: no focused window is available for background key "
      "delivery; retry with delivery:\"foreground\" or use the accessibility actions";
  auto noFocus = [&](const std::string& kind) {
    std::string m = "window (focused) " + unfocused;
    m.replace(m.find("%s"), 2, kind);
    return m;
  };
  struct Case {
    std::string action, code, message;
  };
  const Case cases[] = {
      {R"({"kind":"click","x":150,"y":150})", "INVALID_COORDINATE_FRAME",
       "coordinate action requires frame_id"},
      {R"({"kind":"scroll","delta_y":1,"x":150,"y":150,"delivery":"foreground"})",
       "INVALID_COORDINATE_FRAME", "coordinate action requires frame_id"},
      {R"({"kind":"click","x":32767.5,"y":150,"frame_id":"f"})", "INVALID_COORDINATE_FRAME",
       "X11 x coordinate 32767.5 exceeds the signed 16-bit protocol range"},
      {R"({"kind":"click","x":1000000,"y":1000000,"frame_id":"f"})", "INVALID_COORDINATE_FRAME",
       "X11 x coordinate 1e+06 exceeds the signed 16-bit protocol range"},
      {R"({"kind":"double_click","x":150,"y":-32768.5,"frame_id":"f"})", "INVALID_COORDINATE_FRAME",
       "X11 y coordinate -32768.5 exceeds the signed 16-bit protocol range"},
      {R"({"kind":"drag","x":150,"y":150,"x2":40000,"y2":150,"frame_id":"f"})",
       "INVALID_COORDINATE_FRAME",
       "X11 x2 coordinate 40000 exceeds the signed 16-bit protocol range"},
      {R"({"kind":"drag","x":150,"y":150,"x2":150,"y2":-32769,"frame_id":"f"})",
       "INVALID_COORDINATE_FRAME",
       "X11 y2 coordinate -32769 exceeds the signed 16-bit protocol range"},
      {R"({"kind":"bogus","x":150,"y":150,"frame_id":"f"})", "UNSUPPORTED", "action kind bogus"},
      // Kinds match exactly: a capitalised pointer kind is unknown, not a click.
      {R"({"kind":"Click","x":150,"y":150})", "UNSUPPORTED", "action kind Click"},
      // Nothing has the focus on a fresh server without a window manager.
      {R"({"kind":"key","key":"a"})", "BACKGROUND_UNAVAILABLE", noFocus("key")},
      {R"({"kind":"type","text":"a","delivery":"Foreground"})", "BACKGROUND_UNAVAILABLE",
       noFocus("type")},
      // The bounds themselves are accepted (the point lies outside every window: the root).
      {R"({"kind":"click","x":32767,"y":-32768,"frame_id":"f"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Reply rep = Act(c.action);
    EXPECT_EQ(rep.code, c.code);
    EXPECT_EQ(rep.message, c.message);
    EXPECT_EQ(rep.result.has_value(), c.code.empty());
    EXPECT_THAT(describe(r->collect(*client_), kAll), IsEmpty());
  }

  // In the foreground a drag with a bad end point has moved the pointer to its start already,
  // and presses no button.
  Reply rep = Act(R"({"kind":"drag","x":150,"y":150,"x2":40000,"y2":150,"frame_id":"f",)"
                  R"("delivery":"foreground"})");
  EXPECT_EQ(rep.code, "INVALID_COORDINATE_FRAME");
  EXPECT_EQ(rep.message, "X11 x2 coordinate 40000 exceeds the signed 16-bit protocol range");
  EXPECT_THAT(describe(r->collect(*client_, 1), kAll),
              ElementsAre("MotionNotify 0 0x0 (150,150) (50,50)"));
}

// Windows of toolkits that drop synthetic input are refused before anything is sent.
TEST_F(InputTest, ToolkitWindowsRefuseBackgroundDelivery) {
  // A GTK window whose WM_CLASS names no toolkit: its process's memory map gives it away.
  peers_.push_back(spawnOnDisplay({"/usr/bin/env", "NO_AT_BRIDGE=1", "/usr/bin/python3", "-c",
                                   "import gi\n"
                                   "from gi.repository import GLib\n"
                                   "GLib.set_prgname('qelprobe')  # before GTK takes its class\n"
                                   "gi.require_version('Gtk', '3.0')\n"
                                   "from gi.repository import Gtk\n"
                                   "w = Gtk.Window(title='probe')\n"
                                   "w.set_default_size(300, 200)\n"
                                   "w.move(500, 100)\n"
                                   "w.connect('destroy', Gtk.main_quit)\n"
                                   "w.show_all()\n"
                                   "Gtk.main()\n"},
                                  display()));
  ASSERT_TRUE(peers_.back());
  Recorder* gtkish = Window({.x = 100, .y = 100, .width = 300, .height = 200, .cls = "GtkIsh"});
  ASSERT_TRUE(gtkish);
  uint32_t gtk = 0;
  ASSERT_TRUE(waitFor([&] {
    std::optional<x11::Tree> t = client_->Tree(client_->root());
    for (uint32_t w : t ? t->children : std::vector<uint32_t>{}) {
      bool found = client_->Locked([&](x11::Conn& c) {
        std::string cls = c.propertyBytesLocked(w, c.atomLocked("WM_CLASS").value(), 0, 64).value();
        auto attrs = c.windowAttributesLocked(w);
        return x11::provider::parseWMClass(cls) == "Qelprobe" && attrs.ok() && attrs->mapState == 2;
      });
      if (found) gtk = w;
    }
    return gtk != 0;
  })) << "the GTK window did not appear";
  std::vector<uint32_t> pid = client_->property32(gtk, "_NET_WM_PID");
  ASSERT_EQ(pid.size(), 1u);
  std::optional<std::pair<int16_t, int16_t>> o = client_->origin(gtk);
  ASSERT_TRUE(o);
  ASSERT_NO_FATAL_FAILURE(startHelper());

  auto refused = [](const std::string& window, const std::string& kind, const std::string& reason) {
    return "window " + window + " drops background " + kind + " events: " + reason +
           "; retry with delivery:\"foreground\" or use the accessibility actions";
  };
  std::string gtkText = x11::provider::windowIDText(gtk);
  std::string maps = "pid " + std::to_string(pid[0]) +
                     " maps libgtk-3.so, which filters "
                     "synthetic events";
  std::string wmClass = R"(WM_CLASS "GtkIsh" filters synthetic events)";
  struct Case {
    std::string action, message;
  };
  const Case cases[] = {
      {R"({"kind":"click","frame_id":"f","x":)" + std::to_string(o->first + 20) +
           ",\"y\":" + std::to_string(o->second + 20) + "}",
       refused(gtkText, "click", maps)},
      {withWindow(R"({"kind":"key","key":"ctrl+s"})", gtkText), refused(gtkText, "key", maps)},
      {R"({"kind":"drag","frame_id":"f","x":150,"y":150,"x2":200,"y2":200})",
       refused(gtkish->text(), "drag", wmClass)},
      {withWindow(R"({"kind":"type","text":"hello"})", gtkish->text()),
       refused(gtkish->text(), "type", wmClass)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Reply rep = Act(c.action);
    EXPECT_EQ(rep.code, "BACKGROUND_UNAVAILABLE");
    EXPECT_EQ(rep.message, c.message);
    EXPECT_THAT(describe(gtkish->collect(*client_), kAll), IsEmpty());
  }

  // The foreground needs no such check: XTEST input is not marked as sent.
  performed(R"({"kind":"click","frame_id":"f","x":150,"y":150,"delivery":"foreground"})");
  std::vector<Event> got = gtkish->collect(*client_, 2, kButtons);
  EXPECT_THAT(describe(got, kButtons), ElementsAre("ButtonPress 1 0x0 (150,150) (50,50)",
                                                   "ButtonRelease 1 0x100 (150,150) (50,50)"));
}

// ---- a real application ----

TEST_F(InputTest, TextTypedIntoATerminalRunsAsACommand) {
  ASSERT_NO_FATAL_FAILURE(startWindowManager());
  char tmpl[] = "/tmp/qel-input-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } removeDir{dir};

  // xterm drops synthetic input unless told otherwise.
  peers_.push_back(spawnOnDisplay(
      {"xterm", "-xrm", "XTerm*allowSendEvents: true", "-T", "qel-term", "-e", "/bin/sh"},
      display()));
  ASSERT_TRUE(peers_.back());
  uint32_t term = 0;
  ASSERT_TRUE(waitFor([&] {
    for (uint32_t w : client_->stacking()) {
      std::string cls = client_->Locked([&](x11::Conn& c) {
        return c.propertyBytesLocked(w, c.atomLocked("WM_CLASS").value(), 0, 64).value();
      });
      if (x11::provider::parseWMClass(cls) == "XTerm") term = w;
    }
    return term != 0 && client_->activeWindow() == term;
  })) << "xterm did not appear";
  ASSERT_NO_FATAL_FAILURE(startHelper());

  auto contents = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    std::string action, file, want;
  };
  const Case cases[] = {
      // The terminal is the active window, so the keys go to it.
      {R"({"kind":"type","delivery":"foreground","text":"echo Typed > )" + dir + R"(/fg\n"})",
       dir + "/fg", "Typed\n"},
      {withWindow(R"({"kind":"type","text":"echo Sent > )" + dir + R"(/bg\n"})",
                  x11::provider::windowIDText(term)),
       dir + "/bg", "Sent\n"},
      // Without a windowID, to the focused terminal inside the window manager's frame.
      {R"({"kind":"type","text":"echo Focused > )" + dir + R"(/focus\n"})", dir + "/focus",
       "Focused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    contract::ActionResult res = performed(c.action);
    EXPECT_FALSE(res.focusChanged);
    EXPECT_TRUE(waitFor([&] { return contents(c.file) == c.want; }))
        << "the shell wrote \"" << contents(c.file) << "\"";
  }
}

}  // namespace
}  // namespace qel::linux_backend
