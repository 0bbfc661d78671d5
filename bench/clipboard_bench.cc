// Clipboard reads through the helper, as a parent sees them (request, permission gate,
// selection conversion with the owning application, property chunks, JSON and back, through
// the client library), alternating in the same run with `xclip -o` reading the same text, one
// of each per round. Prints the helper's median in milliseconds, the length of the text read,
// xclip's median, and the helper's slowest and fastest reads.
#include <chrono>

#include "contract/codec.h"
#include "round_trips.h"
#include "support/spawn.h"

namespace {

using qel::bench::median;

double xclipOnce() {
  auto a = std::chrono::steady_clock::now();
  qel::testing::Ran r = qel::testing::run({.argv = {"xclip", "-o", "-selection", "clipboard"},
                                           .fds = {{1, qel::testing::Stdio::null()}}},
                                          std::chrono::seconds(30));
  if (!r.startError.empty()) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  qel::bench::Launched h = qel::bench::launchConnected();
  std::vector<double> helper, xclip;
  qel::contract::Raw last;
  for (int i = 0; i < n; ++i) {
    auto [ms, result] =
        qel::bench::medianCall(*h.conn, "clipboard", qel::contract::Raw{R"({"request":{}})"}, 1);
    helper.push_back(ms);
    last = std::move(result);
    xclip.push_back(xclipOnce());
  }
  if (std::getenv("QEL_BENCH_ALL")) {
    for (size_t i = 0; i < helper.size(); ++i)
      std::fprintf(stderr, "%.2f %.2f\n", helper[i], xclip[i]);
  }
  auto read = qel::contract::decode<qel::contract::ClipboardResult>(last);
  if (!read.ok()) return 1;
  std::printf("%.2f %lld %.2f %.2f %.2f\n", median(helper), static_cast<long long>(read->length),
              median(xclip), *std::max_element(helper.begin(), helper.end()),
              *std::min_element(helper.begin(), helper.end()));
  return 0;
}
