// What the round-trip benchmarks share: a helper launched beside them, and the median time of
// one method called again and again through the parent's client library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"

namespace qel::bench {

// Ends a benchmark that cannot go on, saying why.
[[noreturn]] inline void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

struct Launched {
  std::unique_ptr<client::Helper> helper;
  std::unique_ptr<client::Connection> conn;
};

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Exits with a message when the helper cannot be launched or reached. `env` as in
// client::Helper::Options.
inline Launched launchConnected(std::vector<std::string> env = {}) {
  client::Helper::Options o;
  o.env = std::move(env);
  // Another build of the helper (an older commit's, say) can be measured with the same
  // benchmark through QEL_BENCH_HELPER.
  const char* other = std::getenv("QEL_BENCH_HELPER");
  o.binary = other != nullptr && *other != '\0' ? other : QEL_HELPER_BINARY;
  o.stderrPath = "/dev/null";
  auto helper = client::Helper::Launch(o);
  if (!helper.ok()) {
    std::fprintf(stderr, "launch: %s\n", helper.error().text().c_str());
    std::exit(1);
  }
  auto conn = (*helper)->Connect(Context::background());
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
    std::exit(1);
  }
  return {std::move(*helper), std::move(*conn)};
}

// Calls `method` `rounds` times; gives the median in milliseconds and the last result. Exits
// on the first failure.
inline std::pair<double, contract::Raw> medianCall(client::Connection& conn,
                                                   const std::string& method,
                                                   const contract::Raw& params, int rounds) {
  std::vector<double> ms;
  contract::Raw last;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = conn.Call(Context::background(), method, params);
    auto end = std::chrono::steady_clock::now();
    if (!r.ok() || r->error) {
      std::fprintf(stderr, "%s: %s\n", method.c_str(),
                   r.ok() ? r->error->text().c_str() : r.error().text().c_str());
      std::exit(1);
    }
    last = std::move(r->result);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return {median(std::move(ms)), std::move(last)};
}

}  // namespace qel::bench
