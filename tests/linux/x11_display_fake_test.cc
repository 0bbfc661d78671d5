// RANDR layouts and pixel formats that Xvfb cannot show, answered by the scripted fake server.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "contract/codec.h"
#include "fake_x_server.h"
#include "linux/x11/displays.h"
#include "linux/x11/image.h"
#include "pixel_layouts.h"

namespace qel::x11::provider {
namespace {

using fake::FakeXServer;
using fake::Packet;
using fake::Peer;
using fake::SeenRequest;

constexpr uint8_t kRandr = 140;

struct FakeCrtc {
  int16_t x, y;
  uint16_t w, h;
  std::vector<uint32_t> outputs;
};
struct FakeOutput {
  bool connected;
  std::string name;
};

// A RANDR server with the given CRTCs (ids 100, 101, ...), outputs (ids 200, 201, ...) and
// primary output, answering the four requests the display listing makes.
class RandrServer {
 public:
  RandrServer(std::vector<FakeCrtc> crtcs, std::vector<FakeOutput> outputs, uint32_t primary)
      : crtcs_(std::move(crtcs)), outputs_(std::move(outputs)), primary_(primary) {}

  std::string answer(const SeenRequest& r) const {
    Reader b = r.reader();
    if (static_cast<uint8_t>(r.raw[0]) != kRandr) return Packet::error(1, r.seq).bytes();
    switch (static_cast<uint8_t>(r.raw[1])) {
      case 8: {  // GetScreenResources
        Writer ids;
        for (size_t i = 0; i < crtcs_.size(); ++i) ids.u32(static_cast<uint32_t>(100 + i));
        return Packet::reply(r.seq)
            .u16(16, static_cast<uint16_t>(crtcs_.size()))
            .extra(ids.data())
            .bytes();
      }
      case 31:  // GetOutputPrimary
        return Packet::reply(r.seq).u32(8, primary_).bytes();
      case 20: {  // GetCrtcInfo
        size_t i = b.u32(0) - 100;
        if (i >= crtcs_.size()) return Packet::error(2, r.seq).bytes();
        const FakeCrtc& c = crtcs_[i];
        Writer outs;
        for (uint32_t o : c.outputs) outs.u32(o);
        return Packet::reply(r.seq)
            .u16(12, static_cast<uint16_t>(c.x))
            .u16(14, static_cast<uint16_t>(c.y))
            .u16(16, c.w)
            .u16(18, c.h)
            .u16(28, static_cast<uint16_t>(c.outputs.size()))
            .extra(outs.data())
            .bytes();
      }
      case 9: {  // GetOutputInfo: one CRTC, no modes, no clones, then the name
        size_t i = b.u32(0) - 200;
        if (i >= outputs_.size()) return Packet::error(2, r.seq).bytes();
        const FakeOutput& o = outputs_[i];
        Writer rest;  // bytes 32-35 (clones, name length), the CRTC list, the name
        rest.u16(0).u16(static_cast<uint16_t>(o.name.size())).u32(100).bytes(o.name);
        return Packet::reply(r.seq)
            .u8(24, o.connected ? 0 : 1)
            .u16(26, 1)
            .extra(rest.data())
            .bytes();
      }
      default:
        return Packet::error(1, r.seq).bytes();
    }
  }

 private:
  std::vector<FakeCrtc> crtcs_;
  std::vector<FakeOutput> outputs_;
  uint32_t primary_;
};

// The extension set-up's requests, as a server offering RANDR 1.5 at `opcode` (none when 0)
// and no XTEST; nothing for any other request.
std::optional<std::string> extensionAnswer(const SeenRequest& r, uint8_t opcode) {
  auto major = static_cast<uint8_t>(r.raw[0]);
  if (major == 101) return Packet::reply(r.seq).u8(1, 1).extra(fake::le32s({0})).bytes();
  if (major == 98) {
    bool present = opcode != 0 && fake::nameOf(r) == "RANDR";
    return Packet::reply(r.seq).u8(8, present ? 1 : 0).u8(9, present ? opcode : 0).bytes();
  }
  if (opcode != 0 && major == opcode && static_cast<uint8_t>(r.raw[1]) == 0) {
    return Packet::reply(r.seq).u32(8, 1).u32(12, 5).bytes();
  }
  return std::nullopt;
}

std::string listing(const RandrServer& randr, uint8_t opcode = kRandr) {
  FakeXServer server;
  SetupReply setup;
  setup.root = 0x4a1;
  setup.rootWidth = 1920;
  setup.rootHeight = 1080;
  Conn c(server.clientEnd(), setup);
  server.start([&randr, opcode](Peer& p) {
    p.serve([&](const SeenRequest& r) {
      if (std::optional<std::string> a = extensionAnswer(r, opcode)) return *a;
      return randr.answer(r);
    });
  });
  auto [ctx, cancel] = withTimeout(Context::background(), fake::kWait);
  std::string out;
  {
    Lock lock(c, ctx);
    EXPECT_FALSE(c.initExtensionsLocked());
    EXPECT_EQ(c.extensionsLocked().randrOpcode, opcode);
    std::vector<contract::Display> displays = displaysLocked(c).value();
    for (const contract::Display& d : displays) out += contract::encode(d).value() + "\n";
  }
  c.close();
  server.join();
  cancel();
  return out;
}

TEST(DisplaysFakeTest, Layouts) {
  struct Case {
    const char* name;
    RandrServer randr;
    std::string want;
  };
  const Case cases[] = {
      {"two connected outputs, primary on the second CRTC",
       RandrServer({{0, 0, 1920, 1080, {200}}, {1920, 0, 1280, 1024, {201}}},
                   {{true, "DP-1"}, {true, "HDMI-1"}}, 201),
       "{\"id\":\"DP-1\",\"name\":\"DP-1\",\"bounds\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080},"
       "\"scale\":1}\n"
       "{\"id\":\"HDMI-1\",\"name\":\"HDMI-1\",\"bounds\":{\"x\":1920,\"y\":0,\"w\":1280,\"h\":"
       "1024},"
       "\"primary\":true,\"scale\":1}\n"},
      {"disconnected output named by position, disabled CRTC not counted, no primary: (0,0)",
       RandrServer({{0, 0, 0, 0, {200}}, {-1280, 0, 1280, 800, {201}}, {0, 0, 800, 600, {}}},
                   {{true, "eDP-1"}, {false, "VGA-1"}}, 0),
       "{\"id\":\"display-0\",\"name\":\"display-0\",\"bounds\":{\"x\":-1280,\"y\":0,\"w\":1280,"
       "\"h\":800},\"scale\":1}\n"
       "{\"id\":\"display-1\",\"name\":\"display-1\",\"bounds\":{\"x\":0,\"y\":0,\"w\":800,"
       "\"h\":600},\"primary\":true,\"scale\":1}\n"},
      {"no primary output and nothing at (0,0): no display is primary",
       RandrServer({{10, 10, 640, 480, {200}}}, {{true, "DP-2"}}, 0),
       "{\"id\":\"DP-2\",\"name\":\"DP-2\",\"bounds\":{\"x\":10,\"y\":10,\"w\":640,\"h\":480},"
       "\"scale\":1}\n"},
      {"every CRTC disabled: the whole screen", RandrServer({{0, 0, 0, 0, {}}}, {}, 0),
       "{\"id\":\"0\",\"name\":\"Screen\",\"bounds\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080},"
       "\"primary\":true,\"scale\":1}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(listing(c.randr), c.want) << c.name;
}

TEST(DisplaysFakeTest, WithoutUsableRandrTheWholeScreen) {
  const std::string whole =
      "{\"id\":\"0\",\"name\":\"Screen\",\"bounds\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080},"
      "\"primary\":true,\"scale\":1}\n";
  // No RANDR at all (or a version below 1.2, which leaves the opcode 0): no request is sent.
  EXPECT_EQ(listing(RandrServer({{5, 5, 100, 100, {}}}, {}, 0), 0), whole);
  // GetScreenResources refused.
  EXPECT_EQ(listing(RandrServer({{5, 5, 100, 100, {}}}, {}, 0), kRandr + 1), whole);
}

TEST(PixelsFakeTest, MsbFirstAndTruncatedData) {
  PixelDecoder d = x11::testing::decoderOf(0xFF0000, 0x00FF00, 0x0000FF, 4);
  // Pixel 0x00123456 in both byte orders.
  std::string lsb("\x56\x34\x12\x00", 4), msb("\x00\x12\x34\x56", 4);
  Image a = d.decode(lsb, true, 1, 1).value();
  Image b = d.decode(msb, false, 1, 1).value();
  EXPECT_EQ(a.rgb, (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  EXPECT_EQ(b.rgb, a.rgb);
  // 3 bytes per pixel with a 32-bit pad: rows of 2 pixels take 8 bytes.
  d.bytesPerPixel = 3;
  Result<Image> shortRows = decodeCapture(d, std::string(15, '\0'), true, 2, 2);
  ASSERT_FALSE(shortRows.ok());
  EXPECT_EQ(shortRows.error().text(),
            "CAPTURE_FAILED: X11 image data is truncated: need 16 bytes, got 15");
}

// Every layout and width against the arithmetic the masks define: the byte-moving paths (in
// steps of four pixels, with a tail) must neither differ from it nor write past the row.
TEST(PixelsFakeTest, RowsFollowTheMasksAtEveryWidth) {
  struct Layout {
    uint32_t r, g, b;
    int bytes;
  };
  const Layout layouts[] = {
      {0xFF0000, 0x00FF00, 0x0000FF, 4},    // the usual 24-bit colour
      {0x0000FF, 0x00FF00, 0xFF0000, 4},    // blue first
      {0xFF000000, 0xFF0000, 0xFF00, 4},    // in the top three bytes
      {0x3FF00000, 0xFFC00, 0x3FF, 4},      // 30-bit colour
      {0xFF0000, 0x00FF00, 0x0000FF, 3},    // 24-bit pixels
      {0x00FF0000, 0x0000FF00, 0x00FF, 4},  // the usual again, read MSB first below
      {0x7F0000, 0x00FF00, 0x0000FF, 4},    // a 7-bit component: not a byte
  };
  std::mt19937 rng(7);
  for (const Layout& l : layouts) {
    PixelDecoder d = x11::testing::decoderOf(l.r, l.g, l.b, l.bytes);
    for (bool lsb : {true, false}) {
      for (int width = 1; width <= 41; ++width) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << l.r << "/" << l.g << "/" << l.b << " " << std::dec << l.bytes
                     << " bytes, lsb " << lsb << ", width " << width);
        std::vector<uint8_t> in(static_cast<size_t>(width * l.bytes));
        for (uint8_t& v : in) v = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want = x11::testing::referenceRgb(d, lsb, in.data(), width);
        std::vector<uint8_t> out(want.size() + 16, 0xA5);
        RowDecoder(d, lsb, width).row(in.data(), out.data());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(want.size())),
                  want);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(want.size()), out.end()),
                  std::vector<uint8_t>(16, 0xA5));
      }
    }
  }
}

TEST(PixelsFakeTest, GetImageWithTruncatedData) {
  FakeXServer server;
  SetupReply setup;
  setup.visuals[0x21] = Visual{0x21, 4, 0xFF0000, 0x00FF00, 0x0000FF};
  setup.formats[24] = PixmapFormat{32, 32};
  Conn c(server.clientEnd(), setup);
  server.start([](Peer& p) {
    p.serve([](const SeenRequest& r) {
      // A 2x2 image needs 16 bytes; the server sends 8.
      return Packet::reply(r.seq).u8(1, 24).u32(8, 0x21).extra(std::string(8, '\x7f')).bytes();
    });
  });
  auto [ctx, cancel] = withTimeout(Context::background(), fake::kWait);
  {
    Lock lock(c, ctx);
    Result<Image> img = getImageLocked(c, 0x4a1, 0, 0, 2, 2);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().text(),
              "CAPTURE_FAILED: X11 image data is truncated: need 16 bytes, got 8");
  }
  c.close();
  server.join();
  cancel();
}

}  // namespace
}  // namespace qel::x11::provider
