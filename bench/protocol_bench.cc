// Handshakes per second and request round trips per second against a launched helper, measured
// through the client library a parent uses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/client.h"

namespace {

using qel::Context;
using qel::client::Connection;
using qel::client::Helper;

Helper& helper() {
  static std::unique_ptr<Helper> h = [] {
    Helper::Options o;
    o.binary = QEL_HELPER_BINARY;
    o.stderrPath = "/dev/null";
    auto r = Helper::Launch(o);
    if (!r.ok()) {
      std::fprintf(stderr, "launch: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return *h;
}

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) {
    auto c = helper().Connect(Context::background());
    if (!c.ok()) state.SkipWithError(c.error().text().c_str());
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->UseRealTime();

// A method the server answers without touching the desktop: the whole path of a request
// (framing, decoding, identity checks, dispatch, encoding) with nothing else in it.
void BM_RoundTrip(benchmark::State& state) {
  static std::mutex mu;
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    c = std::move(helper().Connect(Context::background()).value());
  }
  for (auto _ : state) {
    auto r = c->Call(Context::background(), "ping");
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
  }
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
