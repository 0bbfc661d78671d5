// Observation of GTK3 windows through the helper and the parent's client library, against a
// pyatspi walk reading the same fields of the same window: a window of about 190 accessible
// elements, and one of a real application's size (about 2000: rows of buttons above a long list).
// Each run starts the application afresh (an application keeps a cost for every client that
// ever connected to it), then times both walkers on it, alternating which goes first. Prints
// the medians. Needs Xvfb, dbus-daemon, at-spi2-core, python3-gi and python3-pyatspi.
//   atspi_bench [runs] [bench|app]    (both windows unless one is named)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/linux/a11y_desktop.h"
#include "contract/codec.h"
#include "round_trips.h"

namespace {

using qel::Context;
using qel::bench::median;

// Runs the pyatspi walker; gives its milliseconds and node count.
std::pair<double, int> pyatspiWalk(const qel::testing::A11yDesktop& d, const std::string& title) {
  qel::testing::Ran r = qel::testing::run(
      {.argv = {"/usr/bin/python3", QEL_PYATSPI_WALK, title},
       .env = {{"DISPLAY", d.display()}, {"DBUS_SESSION_BUS_ADDRESS", d.sessionAddress()}},
       .fds = {{0, qel::testing::Stdio::null()},
               {1, qel::testing::Stdio::pipe()},
               {2, qel::testing::Stdio::null()}}},
      std::chrono::seconds(60));
  std::string line = r.out.substr(0, r.out.find('\n'));
  double ms = 0;
  int n = 0;
  if (std::sscanf(line.c_str(), "%lf %d", &ms, &n) != 2) {
    std::fprintf(stderr, "pyatspi walk failed: %s\n", line.c_str());
    std::exit(1);
  }
  return {ms, n};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  auto d = qel::testing::A11yDesktop::Start(false);
  if (!d) {
    std::fprintf(stderr, "the accessible desktop did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", d->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", d->sessionAddress().c_str(), 1);
  ::setenv("XAUTHORITY", "/nonexistent", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  qel::bench::Launched h = qel::bench::launchConnected();
  struct Scene {
    std::vector<std::string> args;
    std::string title;
  };
  const Scene scenes[] = {{{"bench", "190"}, "Qel A11y Bench"}, {{"app", "2000"}, "Qel A11y App"}};
  std::string only = argc > 2 ? argv[2] : "";
  for (const Scene& scene : scenes) {
    if (!only.empty() && scene.args[0] != only) continue;
    auto paramsWith = [&](const std::string& extra) {
      return qel::contract::Raw{R"({"target":{"kind":"window","title":")" + scene.title +
                                R"("},"options":{"max_nodes":5000,"max_depth":100)" + extra + "}}"};
    };
    qel::contract::Raw params = paramsWith("");
    // The walk's options, each against the plain walk of the same application.
    struct Variant {
      const char* name;
      qel::contract::Raw params;
      std::vector<double> ms;
      size_t elements = 0;
    };
    // Run after the plain walk and pyatspi's, on an application whose accessible objects all
    // exist by then: the plain walk is repeated among them for a fair comparison.
    Variant variants[] = {
        {"no option (again)", paramsWith(""), {}},
        {"visible_only", paramsWith(R"(,"visible_only":true)"), {}},
        {"bounds", paramsWith(R"(,"bounds":true)"), {}},
        {"visible_only+bounds", paramsWith(R"(,"visible_only":true,"bounds":true)"), {}}};
    std::vector<double> helperMs, pyMs;
    size_t elements = 0;
    int nodes = 0;
    for (int r = 0; r < runs + 1; r++) {
      if (!d->startApp(scene.args)) {
        std::fprintf(stderr, "the benchmark application did not start\n");
        return 1;
      }
      auto helperRun = [&] {
        auto [ms, result] = qel::bench::medianCall(*h.conn, "observe", params, 1);
        auto obs = qel::contract::decode<qel::contract::Observation>(result);
        if (!obs.ok() || !obs->elements) std::exit(1);
        elements = obs->elements->size();
        return ms;
      };
      double a, b;
      if (r % 2 == 0) {
        a = helperRun();
        std::tie(b, nodes) = pyatspiWalk(*d, scene.title);
      } else {
        std::tie(b, nodes) = pyatspiWalk(*d, scene.title);
        a = helperRun();
      }
      // The first run opens the helper's accessibility connection and is not counted.
      if (r > 0) {
        helperMs.push_back(a);
        pyMs.push_back(b);
      }
      for (Variant& v : variants) {
        auto [ms, result] = qel::bench::medianCall(*h.conn, "observe", v.params, 1);
        auto obs = qel::contract::decode<qel::contract::Observation>(result);
        if (!obs.ok() || !obs->elements) std::exit(1);
        v.elements = obs->elements->size();
        if (r > 0) v.ms.push_back(ms);
      }
      d->stopApp();
    }
    double hm = median(helperMs), pm = median(pyMs);
    std::printf(
        "observe of a %zu-element GTK3 window (pyatspi read %d nodes), median of %d runs:\n",
        elements, nodes, runs);
    std::printf(
        "  helper observe  %8.2f ms\n  pyatspi walk    %8.2f ms\n  speed-up        %8.2fx\n", hm,
        pm, pm / hm);
    double again = median(variants[0].ms);
    for (const Variant& v : variants) {
      double vm = median(v.ms);
      std::printf("  with %-19s %8.2f ms (%zu elements, %.2fx the repeated plain observe)\n",
                  v.name, vm, v.elements, vm / again);
    }
  }
  return 0;
}
