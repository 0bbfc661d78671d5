// Clipboard reads through the helper, as a parent sees them: request, selection conversion
// with the owning application, property chunks, JSON and back, measured through the client
// library. Prints the median in milliseconds of N reads and the length of the text read.
#include "contract/codec.h"
#include "round_trips.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  qel::bench::Launched h = qel::bench::launchConnected();
  auto [median, result] =
      qel::bench::medianCall(*h.conn, "clipboard", qel::contract::Raw{R"({"request":{}})"}, n);
  auto read = qel::contract::decode<qel::contract::ClipboardResult>(result);
  if (!read.ok()) return 1;
  std::printf("%.2f %lld\n", median, static_cast<long long>(read->length));
  return 0;
}
