// A headless GNOME Shell for tests: the compositor with its own portal backend behind the real
// portal frontend, PipeWire and the accessibility bus, all on private buses (gnome-desktop.sh
// starts them and gnome-desktop-stop.sh ends them by pid). Beside it: our GTK recorder window
// (recorder.py), whose lines the tests read, and the user stand-in that answers the portal's
// consent dialog through its accessibility tree (consent.py).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "portal_peers.h"
#include "support/spawn.h"

namespace qel::testing {

inline std::string gnomeFixturePath(std::string_view name) {
  return std::string(QEL_GNOME_FIXTURES) + "/" + std::string(name);
}

inline bool gnomeShellInstalled() {
  return ::access("/usr/bin/gnome-shell", X_OK) == 0 &&
         ::access("/usr/libexec/xdg-desktop-portal-gnome", X_OK) == 0;
}

class GnomeDesktop {
 public:
  static constexpr int kWidth = 1280, kHeight = 800;
  // The recorder's field, below its button, is of this colour.
  static constexpr uint32_t kRecorderColour = 0x2a7f3f;

  // `primeSeat` false leaves the headless seat without devices until the first event (see
  // gnome-desktop.sh).
  static std::unique_ptr<GnomeDesktop> Start(bool primeSeat = true) {
    auto d = std::unique_ptr<GnomeDesktop>(new GnomeDesktop());
    if (d->dir_.path().empty()) return nullptr;
    std::vector<std::string> argv = {"/bin/bash", gnomeFixturePath("gnome-desktop.sh"),
                                     d->dir_.path()};
    if (!primeSeat) argv.push_back("--no-prime");
    d->launcher_ = Peer::Start({.argv = argv, .log = d->dir_ / "launcher.log"});
    if (!d->launcher_) return nullptr;
    // GNOME Shell alone takes 5 s on a quiet machine and half a minute beside a busy build;
    // the launcher bounds every wait of its own and says which part failed.
    std::optional<std::string> ready = d->launcher_->waitLine("ready ", std::chrono::minutes(4));
    if (!ready) {
      std::string said;
      for (const std::string& l : d->launcher_->takeAll()) said += l + "; ";
      std::ifstream shell(d->dir_ / "shell.log");
      std::string log((std::istreambuf_iterator<char>(shell)), {});
      ADD_FAILURE() << "the GNOME desktop did not start: " << said << "gnome-shell said: "
                    << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
      return nullptr;
    }
    if (auto ms = d->launcher_->waitLine("startup_ms ", std::chrono::seconds(0))) {
      d->startupMs_ = ms->substr(11);
    }
    for (const std::string word : {"BUS=", "WAYLAND_DISPLAY=", "A11Y="}) {
      size_t at = ready->find(" " + word);
      if (at == std::string::npos) return nullptr;
      size_t end = ready->find(' ', at + 1);
      std::string value =
          ready->substr(at + 1 + word.size(),
                        end == std::string::npos ? std::string::npos : end - at - 1 - word.size());
      if (word == "BUS=") d->bus_ = value;
      if (word == "WAYLAND_DISPLAY=") d->wayland_ = value;
      if (word == "A11Y=") d->a11y_ = value;
    }
    return d;
  }

  ~GnomeDesktop() {
    recorder_.reset();
    if (launcher_) {
      auto stop = Child::start(
          {.argv = {"/bin/bash", gnomeFixturePath("gnome-desktop-stop.sh"), dir_.path()},
           .fds = {{0, Stdio::null()}, {1, Stdio::null()}, {2, Stdio::null()}}});
      // Each process gets 3 s after SIGTERM before SIGKILL.
      if (stop.ok()) (void)(*stop)->wait(std::chrono::minutes(1));
      launcher_->Stop();
    }
  }

  const std::string& busAddress() const { return bus_; }
  const std::string& waylandDisplay() const { return wayland_; }
  const std::string& a11yAddress() const { return a11y_; }
  const std::string& startupMs() const { return startupMs_; }
  const TempDir& dir() const { return dir_; }

  // The environment of a program of the desktop's user on this desktop.
  std::vector<std::string> desktopArgv(std::vector<std::string> argv) const {
    std::vector<std::string> v;
    if (::geteuid() == 0) {
      v = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    v.insert(v.end(), {"/usr/bin/env", "-i", "HOME=" + dir_ / "home",
                       "XDG_RUNTIME_DIR=" + dir_ / "run", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                       "DBUS_SESSION_BUS_ADDRESS=" + bus_, "WAYLAND_DISPLAY=" + wayland_,
                       "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
                       "GDK_BACKEND=wayland", "NO_AT_BRIDGE=0", "GSETTINGS_BACKEND=memory"});
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
  }

  // Starts the recorder window (full screen) and waits until it is mapped and registered on
  // the accessibility bus, and, when `focused`, until it has the keyboard focus.
  bool startRecorder(bool focused = true) {
    recorder_ =
        Peer::Start({.argv = desktopArgv({"/usr/bin/python3", gnomeFixturePath("recorder.py")}),
                     .cleanEnv = true,
                     .log = dir_ / "recorder.log"});
    if (!recorder_ || !recorder_->waitLine("ready", std::chrono::seconds(60))) return false;
    return !focused || recorder_->waitLine("focus in", std::chrono::seconds(30));
  }
  Peer& recorder() { return *recorder_; }

  // The user stand-in for one consent dialog: "allow" or "deny". Its lines: "dialog TITLE",
  // then "clicked BUTTON" (or "no dialog").
  std::unique_ptr<Peer> answerConsent(std::string_view answer) const {
    return Peer::Start(
        {.argv = {"/usr/bin/python3", gnomeFixturePath("consent.py"), std::string(answer), "90"},
         .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_},
                 {"HOME", dir_ / "callerhome"},
                 {"PATH", "/usr/bin:/bin"},
                 {"LANG", "C.UTF-8"}},
         // Nothing of the test's own desktop: the accessibility library would prefer the bus
         // that an X root window or AT_SPI_BUS_ADDRESS names.
         .cleanEnv = true,
         .log = dir_ / "consent.log"});
  }

  // A helper of this build on this desktop, as a Wayland session's helper sees it.
  Result<std::unique_ptr<client::Helper>> launchHelper(const std::string& logName) const {
    client::Helper::Options o;
    o.binary = QEL_HELPER_BINARY;
    o.stderrPath = dir_ / logName;
    o.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_,
             "WAYLAND_DISPLAY=" + wayland_,
             "XDG_SESSION_TYPE=wayland",
             "XDG_CURRENT_DESKTOP=GNOME",
             "DISPLAY",
             "XAUTHORITY",
             "AT_SPI_BUS_ADDRESS"};
    return client::Helper::Launch(o);
  }

 private:
  GnomeDesktop() = default;
  TempDir dir_;
  std::unique_ptr<Peer> launcher_, recorder_;
  std::string bus_, wayland_, a11y_, startupMs_;
};

}  // namespace qel::testing
