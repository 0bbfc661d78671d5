// How a full-screen capture's cost grows with the screen: the same desktop on a small and a
// large X server, both running, measured alternately so that a slow spell of the machine falls
// on both sizes alike. Each round takes, on each size in turn:
//   steady  a capture by a helper that has already captured that screen;
//   first   the first capture of a freshly launched helper;
//   floor   one bare GetImage of the screen on one open connection of our X11 client.
// The order of the two sizes flips every round. Prints one "key value" per line; medians in
// milliseconds, ratios of medians and the median of each round's own ratio.
//
// usage: scale_bench ROUNDS SMALL_DISPLAY LARGE_DISPLAY
#include <chrono>
#include <cstdio>
#include <map>

#include "contract/codec.h"
#include "round_trips.h"
#include "x11/conn.h"

namespace {

using qel::Context;
using qel::bench::fail;
using qel::bench::median;

const qel::contract::Raw kParams{R"({"target":{"kind":"display"}})"};

double capture(qel::client::Connection& conn) {
  auto a = std::chrono::steady_clock::now();
  auto r = conn.Call(Context::background(), "screenshot", kParams);
  auto b = std::chrono::steady_clock::now();
  if (!r.ok()) fail("screenshot", r.error().text());
  if (r->error) fail("screenshot", r->error->text());
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Screen {
  std::string display;
  qel::bench::Launched steady;
  std::unique_ptr<qel::x11::Conn> x;
  std::map<std::string, std::vector<double>> t;

  explicit Screen(std::string d)
      : display(std::move(d)), steady(qel::bench::launchConnected({"DISPLAY=" + display})) {
    auto c = qel::x11::dialX11(display);
    if (!c.ok()) fail("dial " + display, c.error().text());
    x = std::move(*c);
    capture(*steady.conn);
  }

  void round() {
    {
      qel::bench::Launched fresh = qel::bench::launchConnected({"DISPLAY=" + display});
      t["first"].push_back(capture(*fresh.conn));
    }
    t["steady"].push_back(capture(*steady.conn));
    auto a = std::chrono::steady_clock::now();
    qel::x11::Lock lock(*x, Context::background());
    const auto& s = x->setup();
    auto r =
        x->request(qel::x11::proto::GetImage{s.root, 0, 0, s.rootWidth, s.rootHeight}.encode());
    if (!r.ok()) fail("GetImage", r.error().text());
    t["floor"].push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage", "scale_bench ROUNDS SMALL_DISPLAY LARGE_DISPLAY");
  int rounds = std::atoi(argv[1]);
  Screen small(argv[2]), large(argv[3]);
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      small.round();
      large.round();
    } else {
      large.round();
      small.round();
    }
  }
  std::printf("rounds %d\n", rounds);
  for (auto* s : {&small, &large}) {
    const char* name = s == &small ? "small" : "large";
    for (auto& [k, v] : s->t) std::printf("%s_%s_ms %.2f\n", name, k.c_str(), median(v));
    std::vector<double> firstRatio;
    for (size_t i = 0; i < s->t["first"].size(); ++i)
      firstRatio.push_back(s->t["first"][i] / s->t["steady"][i]);
    std::printf("%s_first_per_steady %.2f\n", name, median(firstRatio));
  }
  for (const char* k : {"steady", "first", "floor"}) {
    std::vector<double> perRound;
    for (size_t i = 0; i < small.t[k].size(); ++i)
      perRound.push_back(large.t[k][i] / small.t[k][i]);
    std::printf("%s_large_per_small %.2f\n", k, median(perRound));
  }
  return 0;
}
