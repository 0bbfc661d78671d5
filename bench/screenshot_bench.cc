// Full-screen screenshots through the helper, as a parent sees them: request, capture, PNG,
// base64, JSON and back, measured through the client library. Prints the median in
// milliseconds of N round trips and the helper's peak resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  qel::client::Helper::Options o;
  o.binary = QEL_HELPER_BINARY;
  o.stderr_path = "/dev/null";
  auto helper = qel::client::Helper::Launch(o);
  if (!helper.ok()) {
    std::fprintf(stderr, "launch: %s\n", helper.error().text().c_str());
    return 1;
  }
  auto conn = (*helper)->Connect(qel::Context::background());
  if (!conn.ok()) return 1;
  qel::contract::Raw params{R"({"target":{"kind":"display"}})"};
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*conn)->Call(qel::Context::background(), "screenshot", params);
    auto end = std::chrono::steady_clock::now();
    if (!r.ok() || r->error) {
      std::fprintf(stderr, "screenshot: %s\n",
                   r.ok() ? r->error->text().c_str() : r.error().text().c_str());
      return 1;
    }
    bytes = r->result.text.size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::ifstream status("/proc/" + std::to_string((*helper)->pid()) + "/status");
  std::string line, peak = "?";
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = line.substr(6);
  }
  std::printf("%.2f %zu %s\n", ms[ms.size() / 2], bytes, peak.c_str());
  return 0;
}
