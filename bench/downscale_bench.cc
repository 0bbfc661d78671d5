// The screenshot a model asks for against the full-size one: on each X server named, a helper
// captures the whole screen scaled to fit max_width = max_height = LIMIT and at full size,
// alternately, the order flipping every round so that a slow spell of the machine falls on
// both alike; with several servers, each round visits them all. Times are the parent's round
// trip through the client library (capture, PNG, base64, JSON, socket, parse). Prints one
// "key value" per line, keys prefixed by the screen's size: medians in milliseconds, the
// ratio of the medians, the median of each round's own ratio, and the PNG sizes.
//
// usage: downscale_bench ROUNDS LIMIT DISPLAY...
#include <chrono>
#include <cstdio>
#include <map>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/format.h"
#include "round_trips.h"

namespace {

using qel::Context;
using qel::bench::fail;
using qel::bench::median;

struct Shot {
  double ms;
  qel::contract::Screenshot record;
  size_t base64Bytes;
};

Shot capture(qel::client::Connection& conn, const qel::contract::Raw& params) {
  auto a = std::chrono::steady_clock::now();
  auto r = conn.Call(Context::background(), "screenshot", params);
  auto b = std::chrono::steady_clock::now();
  if (!r.ok()) fail("screenshot", r.error().text());
  if (r->error) fail("screenshot", r->error->text());
  auto result = qel::contract::decode<qel::contract::ScreenshotResult>(r->result);
  if (!result.ok()) fail("screenshot result", result.error().text());
  return {std::chrono::duration<double, std::milli>(b - a).count(), result->screenshot,
          result->pngB64.size()};
}

struct Screen {
  std::string display, size;
  qel::bench::Launched helper;
  std::map<std::string, std::vector<double>> t;
  std::map<std::string, Shot> last;

  explicit Screen(std::string d)
      : display(std::move(d)), helper(qel::bench::launchConnected({"DISPLAY=" + display})) {}

  void round(const std::map<std::string, qel::contract::Raw>& kinds, bool scaledFirst) {
    for (int k = 0; k < 2; ++k) {
      const std::string kind = (k == 0) == scaledFirst ? "scaled" : "full";
      Shot s = capture(*helper.conn, kinds.at(kind));
      t[kind].push_back(s.ms);
      last[kind] = s;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage", "downscale_bench ROUNDS LIMIT DISPLAY...");
  int rounds = std::atoi(argv[1]);
  int limit = std::atoi(argv[2]);
  std::map<std::string, qel::contract::Raw> kinds = {
      {"full", qel::contract::Raw{R"({"target":{"kind":"display"}})"}},
      {"scaled", qel::contract::Raw{qel::fmt::sprintf(
                     R"({"target":{"kind":"display"},"options":{"max_width":%d,"max_height":%d}})",
                     {limit, limit})}}};
  std::vector<std::unique_ptr<Screen>> screens;
  for (int i = 3; i < argc; ++i) {
    screens.push_back(std::make_unique<Screen>(argv[i]));
    // The first capture of a helper sets up memory the later ones reuse; it is not timed.
    screens.back()->round(kinds, true);
    screens.back()->t.clear();
  }
  for (int i = 0; i < rounds; ++i) {
    for (size_t k = 0; k < screens.size(); ++k) {
      Screen& s = *screens[(i % 2 == 0) ? k : screens.size() - 1 - k];
      s.round(kinds, i % 2 == 0);
    }
  }
  std::printf("rounds %d\nlimit %d\n", rounds, limit);
  for (const auto& s : screens) {
    const Shot &full = s->last["full"], &scaled = s->last["scaled"];
    std::string p = qel::fmt::sprintf("%dx%d_", {full.record.width, full.record.height});
    std::printf("%sscaled_size %lldx%lld\n", p.c_str(), static_cast<long long>(scaled.record.width),
                static_cast<long long>(scaled.record.height));
    double f = median(s->t["full"]), sc = median(s->t["scaled"]);
    std::vector<double> perRound;
    for (size_t i = 0; i < s->t["full"].size(); ++i)
      perRound.push_back(s->t["scaled"][i] / s->t["full"][i]);
    std::printf("%sfull_ms %.2f\n%sscaled_ms %.2f\n", p.c_str(), f, p.c_str(), sc);
    std::printf("%sscaled_per_full %.3f\n%sscaled_per_full_rounds %.3f\n", p.c_str(), sc / f,
                p.c_str(), median(perRound));
    std::printf("%sfull_base64_bytes %zu\n%sscaled_base64_bytes %zu\n", p.c_str(), full.base64Bytes,
                p.c_str(), scaled.base64Bytes);
  }
  return 0;
}
