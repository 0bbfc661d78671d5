// Desktop-portal peers for tests, each started by the test on a private session bus of its own:
// the real portal frontend with our test backend behind it, a headless Wayland compositor with
// its own portal backend behind the same frontend, and a scripted fake portal for what the
// real one will not do on demand. Readiness is read from the peers' own output, never guessed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/net.h"
#include "support/scoped_env.h"
#include "support/spawn.h"

namespace qel::testing {

// Generous for peers that start in about a second, yet keeps a broken one from stalling the
// suite.
inline constexpr Clock::duration kPeerTimeout = std::chrono::seconds(20);
inline constexpr uid_t kNobody = 65534;

inline std::string portalFixturePath(std::string_view name) {
  return std::string(QEL_PORTAL_FIXTURES) + "/" + std::string(name);
}

// A program whose standard output the test reads line by line, its standard error in a file.
class Peer {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set on top of the test's own environment
    bool cleanEnv = false;                   // start from an empty environment instead
    std::string log;                         // standard error goes here; /dev/null when empty
  };

  static std::unique_ptr<Peer> Start(const Options& o) {
    Spawn s{.argv = o.argv,
            .cleanEnv = o.cleanEnv,
            .fds = {{0, Stdio::null()}, {1, Stdio::pipe()}, {2, Stdio::file(o.log, false, 0644)}}};
    // The test's own desktop must not leak into a peer.
    if (!o.cleanEnv) {
      for (const char* name :
           {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        s.env[name] = std::nullopt;
      }
    }
    for (const auto& [k, v] : o.env) s.env[k] = v;
    Result<std::unique_ptr<Child>> child = Child::start(s);
    if (!child.ok()) {
      ADD_FAILURE() << "cannot start " << o.argv.at(0) << ": " << child.error().text();
      return nullptr;
    }
    auto p = std::unique_ptr<Peer>(new Peer());
    p->child_ = std::move(*child);
    return p;
  }

  // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaped either way.
  void Stop() { child_->stop(SIGTERM, std::chrono::seconds(5)); }

  pid_t pid() const { return child_->pid(); }

  // The first line not yet taken that begins with `prefix`, waiting for it as long as `limit`
  // allows; lines before it are kept for later calls. Nothing on time-out or end of output.
  std::optional<std::string> waitLine(std::string_view prefix,
                                      Clock::duration limit = kPeerTimeout) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    ScopedCancel sc(cancel);
    for (;;) {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          std::string line = lines_[i];
          lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
          return line;
        }
      }
      if (!readMore(ctx)) return std::nullopt;
    }
  }

  // The next `n` lines that begin with `prefix`, in order (fewer on time-out).
  std::vector<std::string> waitLines(std::string_view prefix, size_t n,
                                     Clock::duration limit = kPeerTimeout) {
    std::vector<std::string> got;
    auto deadline = Clock::now() + limit;
    while (got.size() < n) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      std::optional<std::string> line = waitLine(prefix, left);
      if (!line) break;
      got.push_back(*line);
    }
    return got;
  }

  // Takes every line not yet taken, after reading what the peer has already written.
  std::vector<std::string> takeAll() {
    child_->readReady();
    split();
    return std::exchange(lines_, {});
  }

 private:
  Peer() = default;

  // Reads what the peer writes next; false at the context's end or at end of output.
  bool readMore(const Context& ctx) {
    Result<std::string> line = child_->readLine(ctx);
    if (!line.ok()) return false;
    lines_.push_back(std::move(*line));
    return true;
  }

  // Moves the whole lines already read into lines_.
  void split() {
    std::string& out = child_->output();
    for (size_t nl; (nl = out.find('\n')) != std::string::npos;) {
      lines_.push_back(out.substr(0, nl));
      out.erase(0, nl + 1);
    }
  }

  std::unique_ptr<Child> child_;
  std::vector<std::string> lines_;
};

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qel-portal-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    // Peers that run as another user reach the bus socket through it.
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view text) {
  // Written aside and renamed, so that a peer never reads half of it.
  std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(tmp, path);
}

// A session-type bus daemon on its own socket with an empty service folder, so that nothing
// of the machine's is started on it.
class PrivateBus {
 public:
  static std::unique_ptr<PrivateBus> Start(const TempDir& dir, bool anyUser = false) {
    auto b = std::unique_ptr<PrivateBus>(new PrivateBus());
    std::filesystem::create_directories(dir / "services");
    std::string conf = dir / "bus.conf";
    writeFile(
        conf,
        std::string(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)") +
            (dir / "bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
            (dir / "services") + R"(</servicedir>
  <policy context="default">
)" + (anyUser ? "    <allow user=\"*\"/>\n" : "") +
            R"(    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    b->daemon_ = Peer::Start(
        {.argv = {"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"},
         .log = dir / "bus.log"});
    if (!b->daemon_) return nullptr;
    std::optional<std::string> addr = b->daemon_->waitLine("unix:");
    if (!addr) {
      ADD_FAILURE() << "the bus daemon did not start";
      return nullptr;
    }
    b->address_ = *addr;
    return b;
  }

  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::unique_ptr<Peer> daemon_;
  std::string address_;
};

// The portal frontend of the machine on a private bus, with `portals` as its only folder of
// backend descriptions and "qeltest" as the desktop, plus our test backend behind it. The
// backend answers as the control file says (see portal_backend.py) and prints every request
// and key event it receives.
class RealPortal {
 public:
  struct Options {
    // The .portal files to offer, name and contents; by default our backend for Screenshot,
    // RemoteDesktop and Access.
    std::map<std::string, std::string> portals;
    // Further bus names to wait for before the frontend starts (another backend).
    std::vector<std::string> waitNames;
    bool anyUser = false;
  };

  static std::string backendPortalFile(std::string_view interfaces) {
    return "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.qeltest\nInterfaces=" +
           std::string(interfaces) + "\nUseIn=qeltest\n";
  }

  static std::unique_ptr<RealPortal> Start() { return Start(Options{}); }

  // The environment of a Wayland session whose session bus is this one, without an X display,
  // for as long as the result lives.
  std::unique_ptr<ScopedEnv> waylandSession() const {
    return std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
        {"DBUS_SESSION_BUS_ADDRESS", address().c_str()},
        {"WAYLAND_DISPLAY", "wayland-qeltest"},
        {"XDG_SESSION_TYPE", nullptr},
        {"DISPLAY", nullptr},
        {"XDG_CURRENT_DESKTOP", "qeltest"}});
  }

  static std::unique_ptr<RealPortal> Start(Options o,
                                           const std::function<bool(RealPortal&)>& before = {}) {
    auto p = std::unique_ptr<RealPortal>(new RealPortal());
    if (p->dir_.path().empty()) return nullptr;
    p->bus_ = PrivateBus::Start(p->dir_, o.anyUser);
    if (!p->bus_) return nullptr;
    for (const char* d : {"portals", "home", "shots"}) {
      std::filesystem::create_directories(p->dir_ / d);
    }
    if (o.portals.empty()) {
      o.portals["qeltest.portal"] = backendPortalFile(
          "org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.RemoteDesktop;"
          "org.freedesktop.impl.portal.Access;");
    }
    for (const auto& [name, text] : o.portals) writeFile(p->dir_ / "portals/" + name, text);

    std::vector<std::string> argv = {
        "/usr/bin/python3", portalFixturePath("portal_backend.py"),
        "--name",           "org.freedesktop.impl.portal.desktop.qeltest",
        "--control",        p->controlPath(),
        "--shots",          p->shotsDir(),
        "--wait-name",      "org.freedesktop.portal.Desktop"};
    for (const std::string& n : o.waitNames) {
      argv.push_back("--wait-name");
      argv.push_back(n);
    }
    p->backend_ = Peer::Start({.argv = argv,
                               .env = {{"DBUS_SESSION_BUS_ADDRESS", p->address()}},
                               .log = p->dir_ / "backend.log"});
    if (!p->backend_ || !p->backend_->waitLine("ready")) {
      ADD_FAILURE() << "the test portal backend did not start";
      return nullptr;
    }
    if (before && !before(*p)) return nullptr;
    for (const std::string& n : o.waitNames) {
      if (!p->backend_->waitLine("owner " + n + " ")) {
        ADD_FAILURE() << n << " did not appear on the bus";
        return nullptr;
      }
    }
    std::string home = p->dir_ / "home";
    p->frontend_ = Peer::Start({.argv = {"/usr/libexec/xdg-desktop-portal"},
                                .env = {{"DBUS_SESSION_BUS_ADDRESS", p->address()},
                                        {"XDG_CURRENT_DESKTOP", "qeltest"},
                                        {"XDG_DESKTOP_PORTAL_DIR", p->dir_ / "portals"},
                                        {"HOME", home},
                                        {"XDG_DATA_HOME", home + "/.local/share"},
                                        {"XDG_CONFIG_HOME", home + "/.config"},
                                        {"XDG_CACHE_HOME", home + "/.cache"},
                                        {"GIO_USE_VFS", "local"},
                                        {"GSETTINGS_BACKEND", "memory"}},
                                .log = p->dir_ / "frontend.log"});
    std::optional<std::string> owner;
    if (p->frontend_) owner = p->backend_->waitLine("owner org.freedesktop.portal.Desktop ");
    if (!owner) {
      ADD_FAILURE() << "the portal frontend did not start";
      return nullptr;
    }
    p->frontendName_ = owner->substr(owner->rfind(' ') + 1);
    return p;
  }

  ~RealPortal() {
    if (frontend_) frontend_->Stop();
    if (backend_) backend_->Stop();
  }

  const std::string& address() const { return bus_->address(); }
  // The frontend's unique name on the bus.
  const std::string& frontendName() const { return frontendName_; }
  std::string controlPath() const { return dir_ / "control"; }
  std::string shotsDir() const { return dir_ / "shots"; }
  const TempDir& dir() const { return dir_; }
  // How the backend answers from now on ("screenshot=deny\nstart=cancel\n").
  void control(std::string_view text) { writeFile(controlPath(), text); }
  Peer& backend() { return *backend_; }
  void stopFrontend() {
    if (frontend_) frontend_->Stop();
  }

 private:
  RealPortal() = default;
  TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Peer> backend_, frontend_;
  std::string frontendName_;
};

// The scripted stand-in portal (fake_portal.py) on a private bus.
class FakePortal {
 public:
  static std::unique_ptr<FakePortal> Start(std::vector<std::string> args = {}) {
    auto p = std::unique_ptr<FakePortal>(new FakePortal());
    if (p->dir_.path().empty()) return nullptr;
    p->bus_ = PrivateBus::Start(p->dir_);
    if (!p->bus_) return nullptr;
    std::filesystem::create_directories(p->dir_ / "shots");
    std::vector<std::string> argv = {"/usr/bin/python3", portalFixturePath("fake_portal.py"),
                                     "--shots", p->dir_ / "shots"};
    argv.insert(argv.end(), args.begin(), args.end());
    p->portal_ = Peer::Start({.argv = argv,
                              .env = {{"DBUS_SESSION_BUS_ADDRESS", p->address()}},
                              .log = p->dir_ / "fake.log"});
    if (!p->portal_ || !p->portal_->waitLine("ready")) {
      ADD_FAILURE() << "the fake portal did not start";
      return nullptr;
    }
    return p;
  }

  ~FakePortal() {
    if (portal_) portal_->Stop();
  }

  const std::string& address() const { return bus_->address(); }
  std::string shotsDir() const { return dir_ / "shots"; }
  Peer& portal() { return *portal_; }
  void Stop() { portal_->Stop(); }

 private:
  FakePortal() = default;
  TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Peer> portal_;
};

// A headless Wayland compositor with a solid background of a known colour, PipeWire and the
// compositor's own portal backend behind the real frontend (with our backend for Access). The
// compositor refuses to run as root, so when the tests run as root its side runs as "nobody"
// with a private runtime folder.
//
// That backend shoots by running grim into the fixed file /tmp/out.png, so the whole desktop
// holds a lock for its life and clears that file first; grim could not replace a stale one
// owned by someone else.
class SwayDesktop {
 public:
  static constexpr const char* kShotPath = "/tmp/out.png";
  static constexpr uint32_t kBackground = 0x336699;
  static constexpr int kWidth = 640, kHeight = 480;

  static std::unique_ptr<SwayDesktop> Start() {
    auto s = std::unique_ptr<SwayDesktop>(new SwayDesktop());
    s->lock_ = Fd(::open("/tmp/qel-portal-wlr-shot.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!s->lock_.valid() || ::flock(s->lock_.get(), LOCK_EX) != 0) {
      ADD_FAILURE() << "cannot lock the compositor portal's screenshot file";
      return nullptr;
    }
    std::error_code ec;
    std::filesystem::remove(kShotPath, ec);

    bool root = ::geteuid() == 0;
    auto asUser = [&](std::vector<std::string> argv) {
      if (!root) return argv;
      std::vector<std::string> v = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups"};
      v.insert(v.end(), argv.begin(), argv.end());
      return v;
    };

    RealPortal::Options po;
    po.anyUser = root;
    po.portals["wlr.portal"] =
        "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\n"
        "Interfaces=org.freedesktop.impl.portal.Screenshot;\nUseIn=qeltest\n";
    po.portals["qeltest.portal"] =
        RealPortal::backendPortalFile("org.freedesktop.impl.portal.Access;");
    po.waitNames = {"org.freedesktop.impl.portal.desktop.wlr"};
    // The compositor side starts once the bus is there and before the frontend looks for it.
    s->portal_ = RealPortal::Start(po, [&](RealPortal& portal) {
      const TempDir& dir = portal.dir();
      s->runtime_ = dir / "run";
      std::filesystem::create_directories(s->runtime_);
      ::chmod(s->runtime_.c_str(), 0700);
      if (root && ::chown(s->runtime_.c_str(), kNobody, kNobody) != 0) return false;
      std::string conf = dir / "sway.conf";
      char bg[16];
      std::snprintf(bg, sizeof bg, "#%06x", kBackground);
      writeFile(conf, std::string("output * bg ") + bg + " solid_color\n" + "output * resolution " +
                          std::to_string(kWidth) + "x" + std::to_string(kHeight) + "\n" +
                          "exec echo \"ready $WAYLAND_DISPLAY\"\n");
      ::chmod(conf.c_str(), 0644);
      std::map<std::string, std::string> env = {{"HOME", s->runtime_},
                                                {"XDG_RUNTIME_DIR", s->runtime_},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"DBUS_SESSION_BUS_ADDRESS", portal.address()}};
      auto swayEnv = env;
      swayEnv.insert({{"WLR_BACKENDS", "headless"},
                      {"WLR_LIBINPUT_NO_DEVICES", "1"},
                      {"WLR_RENDERER", "pixman"}});
      s->sway_ = Peer::Start({.argv = asUser({"/usr/bin/sway", "-c", conf}),
                              .env = swayEnv,
                              .cleanEnv = true,
                              .log = dir / "sway.log"});
      std::optional<std::string> ready;
      if (s->sway_) ready = s->sway_->waitLine("ready ");
      if (!ready) {
        ADD_FAILURE() << "the compositor did not start";
        return false;
      }
      s->waylandDisplay_ = ready->substr(6);
      env["WAYLAND_DISPLAY"] = s->waylandDisplay_;
      s->pipewire_ = Peer::Start({.argv = asUser({"/usr/bin/pipewire"}),
                                  .env = env,
                                  .cleanEnv = true,
                                  .log = dir / "pipewire.log"});
      // PipeWire announces nothing; its socket appears once it accepts clients, and the
      // portal backend gives up at once without it.
      auto deadline = Clock::now() + kPeerTimeout;
      while (!std::filesystem::exists(s->runtime_ + "/pipewire-0")) {
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << "PipeWire did not start";
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      s->wlr_ = Peer::Start({.argv = asUser({"/usr/libexec/xdg-desktop-portal-wlr"}),
                             .env = env,
                             .cleanEnv = true,
                             .log = dir / "wlr.log"});
      return s->wlr_ != nullptr;
    });
    if (!s->portal_) return nullptr;
    return s;
  }

  ~SwayDesktop() {
    // The frontend first, then the compositor side, then the bus and the folders.
    if (portal_) portal_->stopFrontend();
    for (auto* p : {&wlr_, &pipewire_, &sway_}) {
      if (*p) (*p)->Stop();
    }
    portal_.reset();
    std::error_code ec;
    std::filesystem::remove(kShotPath, ec);
  }

  const std::string& address() const { return portal_->address(); }
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  RealPortal& portal() { return *portal_; }

 private:
  SwayDesktop() = default;
  Fd lock_;
  std::string runtime_, waylandDisplay_;
  std::unique_ptr<Peer> sway_, pipewire_, wlr_;
  std::unique_ptr<RealPortal> portal_;
};

}  // namespace qel::testing
