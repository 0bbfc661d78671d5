// A real X server for tests: Xvfb on a display number it picks itself (-displayfd), so tests
// never collide with other servers on the machine, stopped when the fixture goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/crypto.h"
#include "foundation/net.h"
#include "support/scoped_env.h"
#include "support/spawn.h"

namespace qel::testing {

class Xvfb {
 public:
  struct Options {
    std::string screen = "1280x800x24";
    std::vector<std::string> args;  // extra server arguments ("-extension", "XTEST")
    bool cookie = false;            // require an MIT-MAGIC-COOKIE-1 written to a temp file
  };

  static std::unique_ptr<Xvfb> Start(const Options& o) {
    auto x = std::unique_ptr<Xvfb>(new Xvfb());
    char tmpl[] = "/tmp/qel-xvfb-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    x->dir_ = tmpl;
    // -noreset, as a desktop session's server behaves: otherwise the server resets whenever
    // its last client leaves, and a connection made meanwhile may be closed unanswered.
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                     "-noreset",      "-screen",    "0", o.screen};
    if (o.cookie) {
      x->xauthority_ = x->dir_ + "/Xauthority";
      x->cookie_ = randomBytes(16).value();
      writeCookieFile(x->xauthority_, x->cookie_);
      argv.push_back("-auth");
      argv.push_back(x->xauthority_);
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());

    // The server writes its display number on descriptor 3 once it accepts connections.
    Result<std::unique_ptr<Child>> child = Child::start(
        {.argv = argv, .fds = {{2, Stdio::file(x->dir_ + "/xvfb.log", true)}, {3, Stdio::pipe()}}});
    if (!child.ok()) return nullptr;
    x->child_ = std::move(*child);
    Result<std::string> number = x->child_->readLine(std::chrono::seconds(30), 3);
    if (!number.ok() || number->empty()) return nullptr;
    x->display_ = ":" + *number;
    return x;
  }

  ~Xvfb() { Stop(); }

  void Stop() {
    child_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  const std::string& display() const { return display_; }
  const std::string& xauthority() const { return xauthority_; }

  // A display number on which nothing listens, neither as a file nor in the abstract namespace.
  static std::string deadDisplay() { return unusedDisplay(200, 400); }

  // The first such number in [from, to), else the last one. Servers that pick their own number
  // take the lowest free one, so numbers from 200 up stay free while the tests run.
  static std::string unusedDisplay(int from, int to) {
    for (int n = from; n < to; ++n) {
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      if (dialUnix(path, Context::background(), true).ok()) continue;
      return ":" + std::to_string(n);
    }
    return ":" + std::to_string(to - 1);
  }

 private:
  Xvfb() = default;

  // One record with an empty display number, which matches any display.
  static void writeCookieFile(const std::string& path, const Bytes& cookie) {
    std::string rec;
    auto field = [&](std::string_view s) {
      rec.push_back(static_cast<char>(s.size() >> 8));
      rec.push_back(static_cast<char>(s.size() & 0xff));
      rec.append(s);
    };
    rec.push_back(0x01);  // family: local
    rec.push_back(0x00);
    field("localhost");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
    std::ofstream(path, std::ios::binary) << rec;
  }

  std::unique_ptr<Child> child_;
  std::string dir_, display_, xauthority_;
  Bytes cookie_;
};

}  // namespace qel::testing
