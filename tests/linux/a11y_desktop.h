// An accessible desktop for tests: Xvfb, a private session bus, at-spi2-core's bus launcher
// (the registry starts on demand) and the GTK application of tests/fixtures/a11y_app.py, whose
// effect lines the tests read from its standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbus/connection.h"
#include "fixtures/dbus_peers.h"
#include "xvfb.h"

namespace qel::testing {

class GtkApp {
 public:
  // Starts the application and waits for its "ready" line and for its registration on the
  // accessibility bus.
  static std::unique_ptr<GtkApp> Start(const std::string& display, const std::string& session,
                                       const std::vector<std::string>& args = {}) {
    auto app = std::unique_ptr<GtkApp>(new GtkApp());
    std::vector<std::string> argv = {"/usr/bin/python3", QEL_A11Y_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<std::unique_ptr<Child>> child =
        Child::start({.argv = argv,
                      .env = {{"DISPLAY", display},
                              {"DBUS_SESSION_BUS_ADDRESS", session},
                              {"NO_AT_BRIDGE", "0"},
                              {"GTK_MODULES", std::nullopt},
                              {"AT_SPI_BUS_ADDRESS", std::nullopt},
                              {"GTK_A11Y", std::nullopt},
                              {"LANG", "C.UTF-8"}},
                      .fds = {{0, Stdio::null()}, {1, Stdio::pipe()}, {2, Stdio::null()}}});
    if (!child.ok()) return nullptr;
    app->child_ = std::move(*child);
    if (app->readLine(std::chrono::seconds(30)) != "ready") return nullptr;
    return app;
  }

  // The next effect line, or "" when none comes in time. Focus changes are reported only to
  // callers that ask for them.
  std::string readLine(std::chrono::milliseconds wait = std::chrono::seconds(10),
                       bool focusLines = false) {
    auto [ctx, cancel] = withTimeout(Context::background(), wait);
    for (;;) {
      Result<std::string> line = child_->readLine(ctx);
      if (!line.ok()) return "";
      if (focusLines || line->rfind("focus ", 0) != 0) return *line;
    }
  }
  // Reads lines until `want` (focus lines included); false when it does not come in time.
  bool waitFor(const std::string& want) {
    for (;;) {
      std::string line = readLine(std::chrono::seconds(10), true);
      if (line.empty()) return false;
      if (line == want) return true;
    }
  }
  pid_t pid() const { return child_->pid(); }
  void Stop() { child_->stop(); }

 private:
  GtkApp() = default;
  std::unique_ptr<Child> child_;
};

class A11yDesktop {
 public:
  static std::unique_ptr<A11yDesktop> Start(bool withApp = true) {
    auto d = std::unique_ptr<A11yDesktop>(new A11yDesktop());
    d->x_ = Xvfb::Start({.screen = "1280x1024x24"});
    if (!d->x_) return nullptr;
    d->session_ = BusDaemon::Start();
    if (!d->session_) return nullptr;
    auto bg = Context::background();
    auto [ctx, cancel] = withTimeout(bg, std::chrono::seconds(30));
    auto watcher = dbus::Connection::open(ctx, d->session_->address());
    if (!watcher.ok()) return nullptr;
    // Subscribe before starting the launcher, so its name's arrival cannot be missed.
    auto sub = (*watcher)->subscribe(64);
    if (!(*watcher)
             ->call(ctx,
                    dbus::Call{"org.freedesktop.DBus",
                               "/org/freedesktop/DBus",
                               "org.freedesktop.DBus",
                               "AddMatch",
                               {dbus::Value::string(
                                   "type='signal',member='NameOwnerChanged',arg0='org.a11y.Bus'")}})
             .ok()) {
      return nullptr;
    }
    Result<std::unique_ptr<Child>> launcher = Child::start(
        {.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"},
         .env = {{"DISPLAY", d->x_->display()},
                 {"DBUS_SESSION_BUS_ADDRESS", d->session_->address()}},
         .fds = {{0, Stdio::null()},
                 {1, Stdio::null()},
                 {2, Stdio::file(d->session_->dir() + "/launcher.log")}}});
    if (!launcher.ok()) return nullptr;
    d->launcher_ = std::move(*launcher);
    for (;;) {
      auto s = sub.next(ctx);
      if (!s.ok()) return nullptr;
      if (s->member == "NameOwnerChanged") break;
    }
    auto addr = (*watcher)->call(
        ctx, dbus::Call{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", {}});
    if (!addr.ok()) return nullptr;
    d->a11yAddress_ = *addr->args.at(0).asString();
    (*watcher)->close();
    if (withApp && !d->startApp()) return nullptr;
    return d;
  }

  ~A11yDesktop() {
    app_.reset();
    // The launcher ends its bus daemon; whatever of its descendants is left (the registry, a
    // daemon whose launcher was killed) is ended here.
    std::vector<pid_t> rest = descendants(launcher_ ? launcher_->pid() : -1);
    launcher_.reset();
    for (pid_t p : rest) ::kill(p, SIGKILL);
    session_.reset();
    x_.reset();
  }

  bool startApp(const std::vector<std::string>& args = {}) {
    app_ = GtkApp::Start(x_->display(), session_->address(), args);
    return app_ && waitRegistered();
  }

  // Another instance of the application, beside the first, once its root answers on the
  // accessibility bus; its bus name goes to `bus`. The caller owns it.
  std::unique_ptr<GtkApp> startAnotherApp(const std::vector<std::string>& args, std::string* bus) {
    auto app = GtkApp::Start(x_->display(), session_->address(), args);
    if (!app || !waitRegistered(app->pid(), bus)) return nullptr;
    return app;
  }

  // Waits until the registry lists an application whose root answers with a name; between
  // tries, waits for any signal on the accessibility bus (registrations announce themselves).
  bool waitRegistered() { return waitRegistered(0, &appBus_); }

  // As above, for the application of process `pid` when it is not 0.
  bool waitRegistered(pid_t pid, std::string* bus) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
    auto c = dbus::Connection::open(ctx, a11yAddress_);
    if (!c.ok()) return false;
    auto sub = (*c)->subscribe(256);
    (void)(*c)->call(ctx, dbus::Call{"org.freedesktop.DBus",
                                     "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus",
                                     "AddMatch",
                                     {dbus::Value::string("type='signal'")}});
    while (!ctx.done()) {
      auto kids = (*c)->call(ctx, dbus::Call{"org.a11y.atspi.Registry",
                                             "/org/a11y/atspi/accessible/root",
                                             "org.a11y.atspi.Accessible",
                                             "GetChildren",
                                             {}});
      if (kids.ok()) {
        auto refs = dbus::readRefs(kids->args.at(0));
        if (refs.ok()) {
          for (const auto& r : *refs) {
            if (pid != 0) {
              auto owner = (*c)->call(ctx, dbus::Call{"org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus",
                                                      "GetConnectionUnixProcessID",
                                                      {dbus::Value::string(r.bus)}});
              if (!owner.ok() || owner->args.at(0).asUint32() != static_cast<uint32_t>(pid)) {
                continue;
              }
            }
            auto name = (*c)->getProperty(ctx, r.bus, r.path, "org.a11y.atspi.Accessible", "Name");
            if (name.ok() && name->asString() && *name->asString() == "a11y_app.py") {
              *bus = r.bus;
              (*c)->close();
              return true;
            }
          }
        }
      }
      auto [tick, tcancel] = withTimeout(ctx, std::chrono::milliseconds(200));
      (void)sub.next(tick);
    }
    (*c)->close();
    return false;
  }

  const std::string& display() const { return x_->display(); }
  const std::string& sessionAddress() const { return session_->address(); }
  const std::string& a11yAddress() const { return a11yAddress_; }
  const std::string& appBus() const { return appBus_; }
  GtkApp& app() { return *app_; }
  void stopApp() { app_.reset(); }
  // Kills the accessibility bus daemon (the launcher's child), as if it had crashed.
  void killA11yBus() {
    for (pid_t p : children(launcher_ ? launcher_->pid() : -1)) ::kill(p, SIGKILL);
  }

  static std::vector<pid_t> children(pid_t parent) {
    std::vector<pid_t> out;
    if (parent <= 0) return out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), {});
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the command: state, then the parent's pid.
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
  }
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out = children(root);
    for (size_t i = 0; i < out.size(); i++) {
      for (pid_t c : children(out[i])) out.push_back(c);
    }
    return out;
  }

 private:
  A11yDesktop() = default;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<BusDaemon> session_;
  std::unique_ptr<Child> launcher_;
  std::string a11yAddress_, appBus_;
  std::unique_ptr<GtkApp> app_;
};

}  // namespace qel::testing
