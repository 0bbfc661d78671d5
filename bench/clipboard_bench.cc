// Clipboard reads through the helper, as a parent sees them: request, selection conversion
// with the owning application, property chunks, JSON and back, measured through the client
// library. Prints the median in milliseconds of N reads and the length of the text read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "contract/codec.h"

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
  qel::contract::Raw params{R"({"request":{}})"};
  std::vector<double> ms;
  int64_t length = 0;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*conn)->Call(qel::Context::background(), "clipboard", params);
    auto end = std::chrono::steady_clock::now();
    if (!r.ok() || r->error) {
      std::fprintf(stderr, "clipboard: %s\n",
                   r.ok() ? r->error->text().c_str() : r.error().text().c_str());
      return 1;
    }
    auto res = qel::contract::decode<qel::contract::ClipboardResult>(r->result);
    if (!res.ok()) return 1;
    length = res->length;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %lld\n", ms[ms.size() / 2], static_cast<long long>(length));
  return 0;
}
