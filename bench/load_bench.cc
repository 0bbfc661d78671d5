// Load: many authenticated parents at once, each with a long run of mixed requests, while
// thousands of peers that never authenticate hold connections open. Prints latency per method
// and the helper's memory, threads and descriptors. Needs DISPLAY (bench/load.sh sets it up).
// usage: load_bench [connections] [requests per connection] [idle peers]
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "foundation/net.h"
#include "support/proc.h"

namespace {

using namespace qel;
using Ms = std::chrono::duration<double, std::milli>;

struct Call {
  const char* method;
  const char* params;
};

// The mix, by weight: cheap methods, listings, screenshots and clipboard reads.
const Call kMix[] = {
    {"capabilities", nullptr},
    {"capabilities", nullptr},
    {"permissions", nullptr},
    {"displays", nullptr},
    {"windows", "{}"},
    {"windows", "{}"},
    {"apps", nullptr},
    {"screenshot", R"({"target":{"kind":"display"}})"},
    {"clipboard", R"({"request":{}})"},
    {"capabilities", nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::atoi(argv[1]) : 64;
  int perConn = argc > 2 ? std::atoi(argv[2]) : 1000;
  int idlePeers = argc > 3 ? std::atoi(argv[3]) : 2000;

  // Room for the idle peers on this side.
  rlimit nofile;
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  client::Helper::Options o;
  o.binary = QEL_HELPER_BINARY;
  o.stderrPath = "/dev/null";
  auto helper = client::Helper::Launch(o);
  if (!helper.ok()) {
    std::fprintf(stderr, "launch: %s\n", helper.error().text().c_str());
    return 1;
  }
  pid_t pid = (*helper)->pid();
  std::string proc = "/proc/" + std::to_string(pid);
  {
    // Each method once first, so "before" includes the connections the helper opens on first
    // use and keeps (the shared X11 connection, the clipboard's own).
    auto c = (*helper)->Connect(Context::background());
    if (!c.ok()) {
      std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
      return 1;
    }
    for (const Call& call : kMix) {
      auto r = (*c)->Call(Context::background(), call.method,
                          contract::Raw{call.params != nullptr ? call.params : ""});
      if (!r.ok() || r->error) {
        std::fprintf(stderr, "first %s failed\n", call.method);
        return 1;
      }
    }
  }
  long rssBefore = qel::testing::statusKiB(pid, "VmRSS");
  size_t threadsBefore = qel::testing::dirEntries(proc + "/task");
  size_t fdsBefore = qel::testing::dirEntries(proc + "/fd");

  std::vector<Fd> idle;
  for (int i = 0; i < idlePeers; ++i) {
    Result<Fd> fd = dialUnix((*helper)->endpoint());
    if (!fd.ok()) {
      std::fprintf(stderr, "idle peer %d: %s\n", i, fd.error().text().c_str());
      break;
    }
    idle.push_back(std::move(*fd));
  }

  std::mutex mu;
  std::map<std::string, std::vector<double>> latencies;
  std::atomic<int> failures{0};
  // The clipboard serves one read at a time and answers others at once with this coded error.
  std::atomic<int> clipboardBusy{0};
  std::atomic<long> peakRSS{0};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      long rss = qel::testing::statusKiB(pid, "VmRSS");
      if (rss > peakRSS) peakRSS = rss;
      ::poll(nullptr, 0, 20);
    }
  });

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> parents;
  for (int t = 0; t < conns; ++t) {
    parents.emplace_back([&, t] {
      std::map<std::string, std::vector<double>> mine;
      auto c = (*helper)->Connect(Context::background());
      if (!c.ok()) {
        std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
        failures += perConn;
        return;
      }
      for (int i = 0; i < perConn; ++i) {
        const Call& call = kMix[(i + t) % std::size(kMix)];
        contract::Raw params{call.params != nullptr ? call.params : ""};
        auto s = std::chrono::steady_clock::now();
        auto r = (*c)->Call(Context::background(), call.method, params);
        auto e = std::chrono::steady_clock::now();
        if (r.ok() && r->error && r->error->code == "UNSUPPORTED" &&
            r->error->message == "another clipboard read is already in progress") {
          ++clipboardBusy;
          mine["clipboard (busy)"].push_back(Ms(e - s).count());
          continue;
        }
        if (!r.ok() || r->error) {
          if (failures++ < 5) {
            std::fprintf(stderr, "%s: %s\n", call.method,
                         r.ok() ? r->error->text().c_str() : r.error().text().c_str());
          }
          if (!r.ok()) return;
          continue;
        }
        mine[call.method].push_back(Ms(e - s).count());
      }
      std::lock_guard lock(mu);
      for (auto& [m, v] : mine) latencies[m].insert(latencies[m].end(), v.begin(), v.end());
    });
  }
  for (std::thread& p : parents) p.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();

  // How many idle peers the helper still held at the end.
  size_t stillOpen = 0;
  for (Fd& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++stillOpen;
  }
  long rssLoaded = qel::testing::statusKiB(pid, "VmRSS");
  idle.clear();
  // Let the helper notice the hang-ups before counting what it still holds.
  size_t threadsAfter = 0, fdsAfter = 0;
  for (int i = 0; i < 200; ++i) {
    threadsAfter = qel::testing::dirEntries(proc + "/task");
    fdsAfter = qel::testing::dirEntries(proc + "/fd");
    if (threadsAfter <= threadsBefore && fdsAfter <= fdsBefore) break;
    ::poll(nullptr, 0, 10);
  }
  long rssAfter = qel::testing::statusKiB(pid, "VmRSS");
  long hwm = qel::testing::statusKiB(pid, "VmHWM");

  size_t answered = 0;
  std::printf("%d connections x %d requests, %d idle peers, %.1f s, %.0f requests/s\n", conns,
              perConn, idlePeers, seconds, conns * perConn / seconds);
  std::printf("  %-13s %7s %9s %9s %9s\n", "method", "count", "p50 ms", "p99 ms", "max ms");
  for (auto& [m, v] : latencies) {
    std::sort(v.begin(), v.end());
    answered += v.size();
    std::printf("  %-13s %7zu %9.2f %9.2f %9.2f\n", m.c_str(), v.size(), v[v.size() / 2],
                v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
  }
  std::printf("answered %zu of %d (%d of them: clipboard busy with another read), failures %d\n",
              answered, conns * perConn, clipboardBusy.load(), failures.load());
  std::printf("idle peers still held by the helper at the end: %zu of %d\n", stillOpen, idlePeers);
  std::printf(
      "resident memory: before %ld KiB, peak %ld KiB (sampled; VmHWM %ld KiB), "
      "loaded %ld KiB, after %ld KiB\n",
      rssBefore, std::max(peakRSS.load(), rssLoaded), hwm, rssLoaded, rssAfter);
  std::printf("threads: before %zu, after %zu; descriptors: before %zu, after %zu\n", threadsBefore,
              threadsAfter, fdsBefore, fdsAfter);
  return failures == 0 && answered == static_cast<size_t>(conns) * perConn ? 0 : 1;
}
