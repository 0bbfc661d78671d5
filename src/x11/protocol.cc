#include "x11/protocol.h"

#include "foundation/format.h"

namespace qel::x11 {

std::string SetupRequest::bytes() const {
  Writer w;
  w.u8(0x6C).u8(0).u16(11).u16(0);  // LSBFirst, protocol 11.0
  w.u16(static_cast<uint16_t>(authName.size())).u16(static_cast<uint16_t>(authData.size()));
  w.u16(0).bytes(authName).pad().bytes(authData).pad();
  return w.take();
}

SetupPrefix SetupPrefix::parse(std::string_view head8) {
  Reader h(head8);
  return {h.u8(0), size_t{h.u16(6)} * 4};
}

Result<SetupReply> SetupReply::parse(std::string_view extra, int64_t screen) {
  Reader d(extra);
  if (d.size() < 40) return Error::make("x11: short setup reply");
  SetupReply s;
  s.resourceBase = d.u32(4);
  s.resourceMask = d.u32(8);
  s.maxRequestLen = size_t{d.u16(18)} * 4;
  s.lsbOrder = d.u8(22) == 0;
  s.minKeycode = d.u8(26);
  s.maxKeycode = d.u8(27);
  size_t vendor = d.u16(16);
  size_t screens = d.u8(20);
  size_t nformats = d.u8(21);

  size_t off = 32 + vendor + pad4(vendor);
  for (size_t i = 0; i < nformats; ++i, off += 8) {
    if (!d.has(off, 8)) return Error::make("x11: truncated pixmap format table");
    s.formats[d.u8(off)] = PixmapFormat{d.u8(off + 1), d.u8(off + 2)};
  }
  for (size_t i = 0; i < screens; ++i) {
    if (!d.has(off, 40)) return Error::make("x11: truncated screen list");
    bool chosen = static_cast<int64_t>(i) == screen;
    if (chosen) {
      s.root = d.u32(off);
      s.rootWidth = d.u16(off + 20);
      s.rootHeight = d.u16(off + 22);
      s.rootVisual = d.u32(off + 32);
      s.rootDepth = d.u8(off + 38);
    }
    size_t depths = d.u8(off + 39);
    off += 40;
    for (size_t j = 0; j < depths; ++j) {
      if (!d.has(off, 8)) return Error::make("x11: truncated depth list");
      size_t nvisuals = d.u16(off + 2);
      off += 8;
      for (size_t k = 0; k < nvisuals; ++k, off += 24) {
        if (!d.has(off, 24)) return Error::make("x11: truncated visual list");
        if (chosen) {
          Visual v{d.u32(off), d.u8(off + 4), d.u32(off + 8), d.u32(off + 12), d.u32(off + 16)};
          s.visuals[v.id] = v;
        }
      }
    }
  }
  if (s.root == 0) return fmt::errorf("x11: screen %d is not described by the server", {screen});
  return s;
}

PacketHead framePacket(std::string_view head32) {
  Reader h(head32);
  PacketHead p;
  uint8_t first = h.u8(0);
  p.seq = h.u16(2);
  if (first == kErrorPacket) {
    p.kind = PacketHead::Kind::kError;
  } else if (first == kReplyPacket) {
    p.kind = PacketHead::Kind::kReply;
    p.extra = uint64_t{h.u32(4)} * 4;
  } else {
    p.kind = PacketHead::Kind::kEvent;
    p.type = first & static_cast<uint8_t>(~kSentEventBit);
    // Only a generic event the server itself made is longer than 32 bytes; one sent by a
    // client is always 32.
    if (first == kGenericEvent) p.extra = uint64_t{h.u32(4)} * 4;
  }
  return p;
}

ErrorPacket ErrorPacket::parse(std::string_view packet) {
  Reader r(packet);
  return {r.u8(1), r.u16(2), r.u16(8), r.u8(10)};
}

uint32_t eventMask(uint8_t code) {
  switch (code) {
    case kKeyPress:
      return proto::kKeyPressMask;
    case kKeyRelease:
      return proto::kKeyReleaseMask;
    case kButtonPress:
      return proto::kButtonPressMask;
    case kButtonRelease:
      return proto::kButtonReleaseMask;
    default:
      return proto::kPointerMotionMask;
  }
}

}  // namespace qel::x11
