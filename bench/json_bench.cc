// The JSON work on a 1 MiB clipboard text: the helper's escaping (printable ASCII, as base64
// is, and prose with multi-byte UTF-8 and escapes) and the client's check of a response line
// that carries it, whole or as it arrives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/json.h"

namespace {

constexpr size_t kBytes = 1048575;

std::string Ascii() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(kBytes, ' ');
  uint32_t seed = 12345;
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = kAlphabet[(seed >> 16) & 63];
  }
  return s;
}

// Prose with accents, quotes and line breaks: what a copied document holds.
std::string Prose() {
  std::string unit = "Crème brûlée, \"naïve\" café\tand\nmore plain words in a line of text. ";
  std::string s;
  while (s.size() + unit.size() <= kBytes) s += unit;
  return s;
}

void BM_Escape(benchmark::State& state, std::string (*make)()) {
  std::string text = make();
  std::string out;
  for (auto _ : state) {
    out.clear();
    qel::json::writeStringContent(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Escape, ascii, Ascii)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Escape, prose, Prose)->Unit(benchmark::kMicrosecond);

// A response line as the helper writes it for a clipboard read of `text`.
std::string ResponseLine(const std::string& text) {
  std::string line = R"({"request_id":"r1","result":{"text":")";
  qel::json::writeStringContent(line, text);
  line += R"(","length":)" + std::to_string(text.size()) + "}}";
  return line;
}

void BM_ResponseCheck(benchmark::State& state, std::string (*make)()) {
  std::string line = ResponseLine(make());
  for (auto _ : state) {
    auto v = qel::json::parseWithoutMember(line, "result");
    if (!v.ok() || !v->member) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_ResponseCheck, ascii, Ascii)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResponseCheck, prose, Prose)->Unit(benchmark::kMicrosecond);

// The client's way: the line checked in the 96 KiB parts it arrives in. "after_last" is the
// work left once the last part is in, which is what a caller waits for.
void BM_ResponseScan(benchmark::State& state, std::string (*make)()) {
  std::string line = ResponseLine(make());
  constexpr size_t kPart = 96 << 10;
  double after = 0;
  for (auto _ : state) {
    qel::json::MemberScan scan("result");
    for (size_t n = kPart; n < line.size(); n += kPart) {
      scan.feed(std::string_view(line).substr(0, n));
    }
    auto last = std::chrono::steady_clock::now();
    auto v = scan.finish(line);
    after +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - last).count();
    if (!v.ok() || !v->member || !scan.located()) state.SkipWithError("not located");
    benchmark::DoNotOptimize(v);
  }
  state.counters["after_last_us"] = after / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_ResponseScan, ascii, Ascii)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResponseScan, prose, Prose)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
