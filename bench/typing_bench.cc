// Typing through the helper, as a parent does it: `act` of kind type with a 100-character text,
// and of kind key with a chord, both in the foreground (XTEST), each timed from the call through
// the client library to its reply. xev listens on a window that covers the screen and so holds
// the keyboard focus; after every call the benchmark waits, untimed, until xev has reported each
// key press, so a run that lost keys fails instead of looking fast. Prints the median and 90th
// percentile in milliseconds of both. Needs DISPLAY; bench/typing.sh starts Xvfb.
//   typing_bench WIDTHxHEIGHT [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/codec.h"
#include "round_trips.h"
#include "support/spawn.h"

namespace {

using qel::Context;
using qel::testing::Child;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "typing_bench: %s\n", what.c_str());
  std::exit(1);
}

// The value below which `q` of the sorted times fall.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Reads xev's report until `n` more key presses have arrived (at most 10 s).
void awaitKeyPresses(Child& xev, int n) {
  auto [ctx, cancel] = qel::withTimeout(Context::background(), std::chrono::seconds(10));
  qel::ScopedCancel end(cancel);
  for (int seen = 0; seen < n;) {
    qel::Result<std::string> line = xev.readLine(ctx);
    if (!line.ok()) fail("xev saw " + std::to_string(seen) + " of " + std::to_string(n) + " keys");
    if (line->starts_with("KeyPress event")) ++seen;
  }
}

// Times `rounds` calls of act with `action`; each must press `presses` keys.
std::vector<double> timeAct(qel::client::Connection& conn, Child& xev, const std::string& action,
                            int presses, int rounds) {
  std::vector<double> ms;
  qel::contract::Raw params{R"({"action":)" + action + "}"};
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = conn.CallWithGrant(Context::background(), "act", params);
    auto end = std::chrono::steady_clock::now();
    if (!r.ok()) fail("act: " + r.error().text());
    if (r->error) fail("act: " + r->error->text());
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    awaitKeyPresses(xev, presses);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: typing_bench WIDTHxHEIGHT [runs]");
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (rounds < 1) fail("runs must be positive");

  // Without a window manager the focus follows the pointer, which is over xev's window when
  // that covers the screen.
  auto xev = Child::start({.argv = {"xev", "-event", "keyboard", "-event", "structure", "-geometry",
                                    std::string(argv[1]) + "+0+0"},
                           .fds = {{0, qel::testing::Stdio::null()},
                                   {1, qel::testing::Stdio::pipe()},
                                   {2, qel::testing::Stdio::null()}}});
  if (!xev.ok()) fail("cannot start xev: " + xev.error().text());
  for (;;) {
    qel::Result<std::string> line = (*xev)->readLine(std::chrono::seconds(10));
    if (!line.ok()) fail("xev did not map its window");
    if (line->starts_with("MapNotify event")) break;
  }

  qel::bench::Launched h = qel::bench::launchConnected();
  // Lower-case letters, digits and spaces only: one key press each, no Shift.
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  std::string text;
  while (text.size() < 100) text += words;
  text.resize(100);
  std::string type = R"({"kind":"type","text":")" + text + R"(","delivery":"foreground"})";
  std::string chord = R"({"kind":"key","key":"ctrl+shift+k","delivery":"foreground"})";

  // One of each first, untimed: the helper opens its X connection on the first act.
  (void)timeAct(*h.conn, **xev, type, 100, 1);
  (void)timeAct(*h.conn, **xev, chord, 3, 1);
  std::vector<double> typed = timeAct(*h.conn, **xev, type, 100, rounds);
  std::vector<double> chords = timeAct(*h.conn, **xev, chord, 3, rounds);
  std::printf("type of 100 characters: median %.2f ms, p90 %.2f ms over %d\n", quantile(typed, 0.5),
              quantile(typed, 0.9), rounds);
  std::printf("key chord ctrl+shift+k: median %.2f ms, p90 %.2f ms over %d\n",
              quantile(chords, 0.5), quantile(chords, 0.9), rounds);
  return 0;
}
