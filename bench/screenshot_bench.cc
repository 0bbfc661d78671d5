// Full-screen screenshots through the helper, as a parent sees them: request, capture, PNG,
// base64, JSON and back, measured through the client library. Prints the median in
// milliseconds of N round trips, the reply's size and the helper's peak resident memory.
#include <fstream>

#include "round_trips.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  qel::bench::Launched h = qel::bench::launchConnected();
  auto [median, result] = qel::bench::medianCall(
      *h.conn, "screenshot", qel::contract::Raw{R"({"target":{"kind":"display"}})"}, n);
  std::ifstream status("/proc/" + std::to_string(h.helper->pid()) + "/status");
  std::string line, peak = "?";
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = line.substr(6);
  }
  std::printf("%.2f %zu %s\n", median, result.text.size(), peak.c_str());
  return 0;
}
