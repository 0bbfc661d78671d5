// Full-screen screenshots of the X server in DISPLAY, measured three ways in the same run, one
// of each per round so that load from elsewhere falls on all of them alike:
//   helper  the round trip through the client library as a parent sees it (request, capture,
//           PNG, base64, JSON, socket, the client's parse);
//   floor   one bare GetImage of the same screen on one open connection of our X11 client;
//   scrot   the scrot program writing its PNG (skipped when scrot is not installed).
// The first capture of a helper is timed on the first round's helper and on fresh ones
// launched in the rounds after it. Then each stage of the round trip on its own,
// single-threaded, on the same frame. Prints one "key value" per line; medians in
// milliseconds.
//
// usage: screenshot_bench ROUNDS [PNG_OUT]
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/json.h"
#include "foundation/net.h"
#include "linux/png.h"
#include "linux/x11/image.h"
#include "round_trips.h"
#include "support/proc.h"
#include "support/spawn.h"
#include "x11/conn.h"
#include "x11/pixels.h"

namespace {

using qel::Bytes;
using qel::Context;
using qel::Result;
using qel::bench::median;

double ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

template <class F>
double timed(F&& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return ms(a, std::chrono::steady_clock::now());
}

bool runScrot(const std::string& out) {
  qel::testing::Ran r = qel::testing::run({.argv = {"scrot", "-o", out}}, std::chrono::seconds(60));
  return r.startError.empty() && !r.killed && qel::testing::exitCode(r.status) == 0;
}

void fail(const std::string& what, const qel::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::string scrotOut = "/tmp/qel-bench-scrot-" + std::to_string(getpid()) + ".png";

  qel::bench::Launched h = qel::bench::launchConnected();
  long rest = qel::testing::statusKiB(h.helper->pid(), "VmRSS");
  Result<std::unique_ptr<qel::x11::Conn>> x = qel::x11::dialX11(std::getenv("DISPLAY"));
  if (!x.ok()) fail("dial", x.error());
  qel::x11::Conn& c = **x;
  uint16_t w = c.setup().rootWidth, hgt = c.setup().rootHeight;
  const qel::contract::Raw params{R"({"target":{"kind":"display"}})"};

  std::map<std::string, std::vector<double>> t;
  qel::contract::Raw last;
  bool scrot = true;
  std::vector<double> faults, firstFaults;
  // One first capture is a single sample of a noisy figure: more come from fresh helpers, one
  // after another, between the rounds below.
  int fresh = std::max(4, rounds / 4);
  for (int i = 0; i < rounds; ++i) {
    if (i > 0 && i <= fresh) {
      qel::bench::Launched f = qel::bench::launchConnected();
      long long before = qel::testing::minorFaults(f.helper->pid());
      t["first"].push_back(timed([&] {
        auto r = f.conn->Call(Context::background(), "screenshot", params);
        if (!r.ok() || r->error) {
          fail("screenshot", r.ok() ? qel::Error::make(r->error->text()) : r.error());
        }
      }));
      firstFaults.push_back(
          static_cast<double>(qel::testing::minorFaults(f.helper->pid()) - before));
    }
    long long faultsBefore = qel::testing::minorFaults(h.helper->pid());
    double d = timed([&] {
      auto r = h.conn->Call(Context::background(), "screenshot", params);
      if (!r.ok() || r->error) {
        fail("screenshot", r.ok() ? qel::Error::make(r->error->text()) : r.error());
      }
      last = std::move(r->result);
    });
    double took = static_cast<double>(qel::testing::minorFaults(h.helper->pid()) - faultsBefore);
    if (i == 0) {
      t["first"].push_back(d);
      firstFaults.push_back(took);
      std::printf("peak_extra_kb %ld\n", qel::testing::statusKiB(h.helper->pid(), "VmHWM") - rest);
    } else {
      t["helper"].push_back(d);
      faults.push_back(took);
    }
    t["floor"].push_back(timed([&] {
      qel::x11::Lock lock(c, Context::background());
      auto r = c.request(qel::x11::proto::GetImage{c.setup().root, 0, 0, w, hgt}.encode());
      if (!r.ok()) fail("GetImage", r.error());
    }));
    if (scrot) {
      auto a = std::chrono::steady_clock::now();
      scrot = runScrot(scrotOut);
      if (scrot) t["scrot"].push_back(ms(a, std::chrono::steady_clock::now()));
    }
  }
  std::printf("rounds %d\nsize %dx%d\n", rounds, w, hgt);
  for (auto& [k, v] : t) std::printf("%s_ms %.2f\n", k.c_str(), median(v));
  std::printf("steady_faults %.0f\nfirst_faults %.0f\n", median(faults), median(firstFaults));
  std::printf("reply_bytes %zu\n", last.text.size());
  std::printf("rest_rss_kb %ld\nhelper_hwm_kb %ld\n", rest,
              qel::testing::statusKiB(h.helper->pid(), "VmHWM"));

  // The stages, one at a time on one thread, on this screen's pixels.
  std::map<std::string, std::vector<double>> s;
  Bytes png;
  std::string line;
  for (int i = 0; i < std::max(5, rounds / 3); ++i) {
    qel::x11::Lock lock(c, Context::background());
    Result<qel::x11::provider::RawImage> raw = qel::Error::make("not read");
    s["getimage"].push_back(timed(
        [&] { raw = qel::x11::provider::getRawImageLocked(c, c.setup().root, 0, 0, w, hgt); }));
    if (!raw.ok()) fail("GetImage", raw.error());
    qel::x11::RowDecoder rows(raw->decoder, c.setup().lsbOrder, w);
    size_t stride = raw->decoder.stride(w), n = size_t{w} * 3;
    std::vector<uint8_t> rgb(n * hgt), filtered((n + 1) * hgt);
    auto body = reinterpret_cast<const uint8_t*>(raw->reply.body().data());
    s["convert"].push_back(timed([&] {
      for (int y = 0; y < hgt; ++y) rows.row(body + y * stride, rgb.data() + y * n);
    }));
    std::vector<uint8_t> zeros(n);
    s["filter"].push_back(timed([&] {
      for (int y = 0; y < hgt; ++y) {
        qel::png::filterRow(rgb.data() + y * n, y ? rgb.data() + (y - 1) * n : zeros.data(),
                            filtered.data() + y * (n + 1), n, qel::png::Options{}.filter);
      }
    }));
    Result<Bytes> one = Bytes{}, two = Bytes{};
    s["encode_1thread"].push_back(
        timed([&] { one = qel::png::EncodeRGB(rgb.data(), w, hgt, {.threads = 1}); }));
    s["encode_2threads"].push_back(timed([&] { two = qel::png::EncodeRGB(rgb.data(), w, hgt); }));
    if (!one.ok() || !two.ok() || *one != *two) fail("encode", qel::Error::make("differs"));
    s["capture_encode_2threads"].push_back(timed([&] {
      Result<Bytes> p = qel::x11::provider::capturePNGLocked(c, Context::background(),
                                                             c.setup().root, 0, 0, w, hgt);
      if (!p.ok()) fail("capture", p.error());
      png = std::move(*p);
    }));
    std::string b64;
    s["base64"].push_back(timed([&] { qel::base64Append(b64, png.data(), png.size()); }));
    qel::contract::Screenshot shot{.frame = "f1", .width = w, .height = hgt, .scope = "display"};
    Result<std::string> json = std::string();
    s["base64_json"].push_back(
        timed([&] { json = qel::contract::encodeScreenshotResult(png, shot); }));
    line =
        qel::contract::resultLineHead("r1") + *json + std::string(qel::contract::kResultLineTail);

    // The socket: the line written on one end of a socket pair and read whole on the other.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    qel::Fd a(sv[0]), b(sv[1]);
    std::string got(line.size(), '\0');
    s["socket"].push_back(timed([&] {
      std::thread writer([&] { (void)qel::writeAll(Context::background(), a.get(), line); });
      for (size_t have = 0; have < got.size();) {
        auto r =
            qel::readSome(Context::background(), b.get(), got.data() + have, got.size() - have);
        if (!r.ok() || *r == 0) break;
        have += *r;
      }
      writer.join();
    }));
    // The parent: the client's parse of the line into a Response, then the result into the
    // record and the PNG out of its base64.
    Result<qel::contract::Response> resp = qel::contract::Response{};
    s["parent_parse"].push_back(timed([&] {
      Result<qel::json::Value> v = qel::json::parseFirst(got);
      resp = qel::contract::decode<qel::contract::Response>(*v);
    }));
    s["parent_decode_png"].push_back(timed([&] {
      auto r = qel::contract::decode<qel::contract::ScreenshotResult>(resp->result);
      Result<Bytes> p = qel::base64Decode(r->pngB64);
      if (!p.ok() || *p != png) fail("decode", qel::Error::make("differs"));
    }));
  }
  for (auto& [k, v] : s) std::printf("stage_%s_ms %.2f\n", k.c_str(), median(v));
  std::printf("png_bytes %zu\n", png.size());
  if (argc > 2)
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<char*>(png.data()), png.size());
  if (scrot) {
    std::ifstream f(scrotOut, std::ios::binary | std::ios::ate);
    std::printf("scrot_png_bytes %lld\n", static_cast<long long>(f.tellg()));
    std::remove(scrotOut.c_str());
  }
  return 0;
}
