// Every request the helper sends and every reply, error and event it reads, each stated once as
// named data: a request knows its opcode and lays out its own body; a reply is parsed from its
// bytes here and nowhere else. Layouts are those of the core protocol and of the XTEST and
// RANDR extensions, little-endian (the connection announces LSBFirst).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "x11/wire.h"

namespace qel::x11 {

// ---- connection set-up ----

struct PixmapFormat {
  uint8_t bitsPerPixel = 0;
  uint8_t scanlinePad = 0;  // bits
};

struct Visual {
  uint32_t id = 0;
  uint8_t cls = 0;  // 4 TrueColor, 5 DirectColor
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};

// The client's first message: LSBFirst, protocol 11.0 and the authorization, if any.
struct SetupRequest {
  std::string_view authName, authData;
  std::string bytes() const;
};

// The first 8 bytes of the server's answer.
struct SetupPrefix {
  uint8_t status = 0;  // 0 Failed, 1 Success, 2 Authenticate
  size_t extraBytes = 0;
  static SetupPrefix parse(std::string_view head8);
};

// What the helper keeps of a successful set-up reply, for screen `screen`.
struct SetupReply {
  uint32_t resourceBase = 0, resourceMask = 0;
  size_t maxRequestLen = 0;  // bytes
  bool lsbOrder = true;      // image byte order
  uint8_t minKeycode = 0, maxKeycode = 0;
  std::map<uint8_t, PixmapFormat> formats;  // by depth
  uint32_t root = 0;
  uint16_t rootWidth = 0, rootHeight = 0;
  uint32_t rootVisual = 0;
  uint8_t rootDepth = 0;
  std::map<uint32_t, Visual> visuals;  // of the chosen screen, by id
  // Parses the additional data after the prefix.
  static Result<SetupReply> parse(std::string_view extra, int64_t screen);
};

// ---- packets ----

// Bytes 0 of a packet from the server: 0 error, 1 reply, 2 and up an event (the top bit set
// when another client sent it).
inline constexpr uint8_t kErrorPacket = 0;
inline constexpr uint8_t kReplyPacket = 1;
inline constexpr uint8_t kSentEventBit = 0x80;

// Event codes the helper sends or reads.
enum : uint8_t {
  kKeyPress = 2,
  kKeyRelease = 3,
  kButtonPress = 4,
  kButtonRelease = 5,
  kMotion = 6,
  kPropertyNotify = 28,
  kSelectionClear = 29,
  kSelectionRequest = 30,
  kSelectionNotify = 31,
  kClientMessage = 33,
  kMappingNotify = 34,
  kGenericEvent = 35,
};

// What the first 32 bytes of a packet say about it.
struct PacketHead {
  enum class Kind { kError, kReply, kEvent };
  Kind kind = Kind::kEvent;
  uint8_t type = 0;    // the event code without the sent bit
  uint16_t seq = 0;    // the low 16 bits of the sequence number it answers or follows
  uint64_t extra = 0;  // bytes after the first 32: a reply's or generic event's length
  size_t total() const { return 32 + static_cast<size_t>(extra); }
};
// The one framer: replies and generic events carry 4 * (bytes 4-7) extra bytes; errors and
// every other event are exactly 32.
PacketHead framePacket(std::string_view head32);

// An error packet's fields.
struct ErrorPacket {
  uint8_t code = 0;
  uint16_t seq = 0;
  uint16_t minorOpcode = 0;
  uint8_t majorOpcode = 0;
  static ErrorPacket parse(std::string_view packet);
};

// One reply: the fixed 32 bytes followed by the extra data its length announced.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::string raw) : raw_(std::move(raw)) {}

  Reader reader() const { return Reader(raw_); }
  uint8_t u8(size_t off) const { return reader().u8(off); }
  uint16_t u16(size_t off) const { return reader().u16(off); }
  int16_t i16(size_t off) const { return reader().i16(off); }
  uint32_t u32(size_t off) const { return reader().u32(off); }
  // The extra data after the first 32 bytes.
  std::string_view body() const {
    return raw_.size() > 32 ? std::string_view(raw_).substr(32) : std::string_view();
  }
  const std::string& raw() const { return raw_; }
  size_t size() const { return raw_.size(); }

 private:
  std::string raw_;
};

// A request ready for framing: opcode, data byte and a body that is a multiple of 4 bytes.
struct Encoded {
  uint8_t opcode = 0;
  uint8_t data = 0;
  std::string body;
  // A descriptor that travels with the request (MIT-SHM's segment), or -1.
  int fd = -1;
};

namespace proto {

// Core opcodes.
enum : uint8_t {
  kCreateWindow = 1,
  kGetWindowAttributes = 3,
  kGetGeometry = 14,
  kQueryTree = 15,
  kInternAtom = 16,
  kChangeProperty = 18,
  kDeleteProperty = 19,
  kGetProperty = 20,
  kSetSelectionOwner = 22,
  kGetSelectionOwner = 23,
  kConvertSelection = 24,
  kSendEvent = 25,
  kTranslateCoordinates = 40,
  kSetInputFocus = 42,
  kGetInputFocus = 43,
  kGetImage = 73,
  kQueryExtension = 98,
  kGetKeyboardMapping = 101,
  kNoOperation = 127,
};
// Minor opcodes, sent as the data byte after the extension's major opcode.
enum : uint8_t { kXTestGetVersion = 0, kXTestFakeInput = 2 };
enum : uint8_t {
  kRRQueryVersion = 0,
  kRRGetScreenResources = 8,
  kRRGetOutputInfo = 9,
  kRRGetCrtcInfo = 20,
  kRRGetOutputPrimary = 31,
};
enum : uint8_t { kShmQueryVersion = 0, kShmDetach = 2, kShmGetImage = 4, kShmAttachFd = 6 };

inline constexpr uint32_t kCurrentTime = 0;
inline constexpr uint32_t kAnyPropertyType = 0;
inline constexpr uint32_t kAllPlanes = 0xFFFFFFFF;
inline constexpr uint8_t kZPixmap = 2;
inline constexpr uint8_t kRevertToParent = 2;
inline constexpr uint8_t kPropModeReplace = 0, kPropModeAppend = 2;
inline constexpr uint16_t kInputOutput = 1, kInputOnly = 2;
inline constexpr uint8_t kUnmapped = 0, kUnviewable = 1, kViewable = 2;
// Event masks of SendEvent.
inline constexpr uint32_t kKeyPressMask = 0x01, kKeyReleaseMask = 0x02, kButtonPressMask = 0x04,
                          kButtonReleaseMask = 0x08, kPointerMotionMask = 0x40,
                          kSubstructureNotifyMask = 0x080000, kSubstructureRedirectMask = 0x100000,
                          kPropertyChangeMask = 0x400000;

inline std::string nameBody(std::string_view name) {
  Writer w;
  w.u16(static_cast<uint16_t>(name.size())).u16(0).bytes(name).pad();
  return w.take();
}

// ---- core requests with replies ----

struct GetWindowAttributesReply {
  uint32_t visual = 0;
  uint16_t cls = 0;      // kInputOutput, kInputOnly
  uint8_t mapState = 0;  // kUnmapped, kUnviewable, kViewable
  bool overrideRedirect = false;
  static GetWindowAttributesReply parse(const Reply& r) {
    return {r.u32(8), r.u16(12), r.u8(26), r.u8(27) != 0};
  }
};
struct GetWindowAttributes {
  using Answer = GetWindowAttributesReply;
  uint32_t window = 0;
  Encoded encode() const { return {kGetWindowAttributes, 0, Writer().u32(window).take()}; }
};

struct GetGeometryReply {
  uint16_t width = 0, height = 0;
  static GetGeometryReply parse(const Reply& r) { return {r.u16(16), r.u16(18)}; }
};
struct GetGeometry {
  using Answer = GetGeometryReply;
  uint32_t drawable = 0;
  Encoded encode() const { return {kGetGeometry, 0, Writer().u32(drawable).take()}; }
};

struct QueryTreeReply {
  uint32_t root = 0, parent = 0;
  std::vector<uint32_t> children;
  static QueryTreeReply parse(const Reply& r) {
    return {r.u32(8), r.u32(12), r.reader().u32s(32, r.u16(16))};
  }
};
struct QueryTree {
  using Answer = QueryTreeReply;
  uint32_t window = 0;
  Encoded encode() const { return {kQueryTree, 0, Writer().u32(window).take()}; }
};

struct InternAtomReply {
  uint32_t atom = 0;
  static InternAtomReply parse(const Reply& r) { return {r.u32(8)}; }
};
struct InternAtom {
  using Answer = InternAtomReply;
  std::string_view name;
  bool onlyIfExists = false;  // off: the atom is created when missing
  Encoded encode() const {
    return {kInternAtom, onlyIfExists ? uint8_t{1} : uint8_t{0}, nameBody(name)};
  }
};

struct GetPropertyReply {
  uint8_t format = 0;
  uint32_t type = 0;
  uint32_t bytesAfter = 0;
  uint32_t length = 0;     // in units of the format
  std::string_view value;  // the extra data, as far as it came, inside the parsed reply
  static GetPropertyReply parse(const Reply& r) {
    return {r.u8(1), r.u32(8), r.u32(12), r.u32(16), r.body()};
  }
};
// No Answer type: a GetPropertyReply points into its reply, which must outlive it, so it is
// parsed from a reply the caller keeps rather than handed back by Conn::call.
struct GetProperty {
  uint32_t window = 0, property = 0, type = kAnyPropertyType;
  uint32_t longOffset = 0, longLength = 0;
  bool del = false;
  Encoded encode() const {
    return {kGetProperty, del ? uint8_t{1} : uint8_t{0},
            Writer().u32(window).u32(property).u32(type).u32(longOffset).u32(longLength).take()};
  }
};

struct GetSelectionOwnerReply {
  uint32_t owner = 0;
  static GetSelectionOwnerReply parse(const Reply& r) { return {r.u32(8)}; }
};
struct GetSelectionOwner {
  using Answer = GetSelectionOwnerReply;
  uint32_t selection = 0;
  Encoded encode() const { return {kGetSelectionOwner, 0, Writer().u32(selection).take()}; }
};

struct TranslateCoordinatesReply {
  bool sameScreen = false;
  uint32_t child = 0;
  int16_t x = 0, y = 0;
  static TranslateCoordinatesReply parse(const Reply& r) {
    return {r.u8(1) != 0, r.u32(8), r.i16(12), r.i16(14)};
  }
};
struct TranslateCoordinates {
  using Answer = TranslateCoordinatesReply;
  uint32_t src = 0, dst = 0;
  int16_t x = 0, y = 0;
  Encoded encode() const {
    return {kTranslateCoordinates, 0, Writer().u32(src).u32(dst).i16(x).i16(y).take()};
  }
};

struct GetInputFocusReply {
  uint32_t focus = 0;  // may be None (0) or PointerRoot (1)
  static GetInputFocusReply parse(const Reply& r) { return {r.u32(8)}; }
};
struct GetInputFocus {
  using Answer = GetInputFocusReply;
  Encoded encode() const { return {kGetInputFocus, 0, {}}; }
};

struct GetImageReply {
  uint8_t depth = 0;
  uint32_t visual = 0;
  static GetImageReply parse(const Reply& r) { return {r.u8(1), r.u32(8)}; }
  // The pixels are the reply's extra data (Reply::body), kept where they arrived.
};
struct GetImage {
  using Answer = GetImageReply;
  uint32_t drawable = 0;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  Encoded encode() const {
    return {kGetImage, kZPixmap,
            Writer().u32(drawable).i16(x).i16(y).u16(width).u16(height).u32(kAllPlanes).take()};
  }
};

struct QueryExtensionReply {
  bool present = false;
  uint8_t majorOpcode = 0;
  static QueryExtensionReply parse(const Reply& r) { return {r.u8(8) != 0, r.u8(9)}; }
};
struct QueryExtension {
  using Answer = QueryExtensionReply;
  std::string_view name;
  Encoded encode() const { return {kQueryExtension, 0, nameBody(name)}; }
};

struct GetKeyboardMappingReply {
  uint8_t keysymsPerKeycode = 0;
  std::vector<uint32_t> keysyms;
  static GetKeyboardMappingReply parse(const Reply& r) {
    return {r.u8(1), r.reader().u32s(32, r.body().size() / 4)};
  }
};
struct GetKeyboardMapping {
  using Answer = GetKeyboardMappingReply;
  uint8_t firstKeycode = 0, count = 0;
  Encoded encode() const {
    return {kGetKeyboardMapping, 0, Writer().u8(firstKeycode).u8(count).u16(0).take()};
  }
};

// ---- core requests without replies ----

struct CreateWindow {
  uint8_t depth = 0;  // CopyFromParent
  uint32_t window = 0, parent = 0;
  int16_t x = 0, y = 0;
  uint16_t width = 1, height = 1, borderWidth = 0;
  uint16_t cls = 0;     // CopyFromParent
  uint32_t visual = 0;  // CopyFromParent
  uint32_t eventMask = 0;
  Encoded encode() const {
    Writer w;
    w.u32(window).u32(parent).i16(x).i16(y).u16(width).u16(height).u16(borderWidth).u16(cls);
    w.u32(visual);
    // The one attribute value: CWEventMask (0x800), when events are selected.
    if (eventMask != 0) {
      w.u32(0x800).u32(eventMask);
    } else {
      w.u32(0);
    }
    return {kCreateWindow, depth, w.take()};
  }
};

struct ChangeProperty {
  uint8_t mode = kPropModeReplace;
  uint32_t window = 0, property = 0, type = 0;
  uint8_t format = 8;
  std::string_view data;  // length in units of the format
  Encoded encode() const {
    Writer w;
    w.u32(window).u32(property).u32(type).u8(format).zeros(3);
    w.u32(static_cast<uint32_t>(format == 32   ? data.size() / 4
                                : format == 16 ? data.size() / 2
                                               : data.size()));
    w.bytes(data).pad();
    return {kChangeProperty, mode, w.take()};
  }
};

struct DeleteProperty {
  uint32_t window = 0, property = 0;
  Encoded encode() const { return {kDeleteProperty, 0, Writer().u32(window).u32(property).take()}; }
};

struct SetSelectionOwner {
  uint32_t owner = 0, selection = 0, time = kCurrentTime;
  Encoded encode() const {
    return {kSetSelectionOwner, 0, Writer().u32(owner).u32(selection).u32(time).take()};
  }
};

struct ConvertSelection {
  uint32_t requestor = 0, selection = 0, target = 0, property = 0, time = kCurrentTime;
  Encoded encode() const {
    return {kConvertSelection, 0,
            Writer().u32(requestor).u32(selection).u32(target).u32(property).u32(time).take()};
  }
};

struct SendEvent {
  bool propagate = false;
  uint32_t destination = 0, mask = 0;
  std::string_view event;  // the first 32 bytes are sent; a shorter event is zero-filled
  Encoded encode() const {
    std::string_view e = event.substr(0, 32);
    return {kSendEvent, propagate ? uint8_t{1} : uint8_t{0},
            Writer().u32(destination).u32(mask).bytes(e).zeros(32 - e.size()).take()};
  }
};

struct SetInputFocus {
  uint8_t revertTo = kRevertToParent;
  uint32_t focus = 0, time = kCurrentTime;
  Encoded encode() const {
    return {kSetInputFocus, revertTo, Writer().u32(focus).u32(time).take()};
  }
};

// ---- XTEST ----

struct XTestGetVersionReply {
  uint8_t majorVersion = 0;
  uint16_t minorVersion = 0;
  static XTestGetVersionReply parse(const Reply& r) { return {r.u8(1), r.u16(8)}; }
};
struct XTestGetVersion {
  using Answer = XTestGetVersionReply;
  uint8_t major = 0;  // the extension's major opcode
  uint8_t clientMajor = 2;
  uint16_t clientMinor = 2;
  Encoded encode() const {
    return {major, kXTestGetVersion, Writer().u8(clientMajor).u8(0).u16(clientMinor).take()};
  }
};

struct XTestFakeInput {
  uint8_t major = 0;
  uint8_t type = 0;  // kKeyPress ... kMotion
  uint8_t detail = 0;
  uint32_t time = kCurrentTime;
  uint32_t root = 0;
  int16_t x = 0, y = 0;
  Encoded encode() const {
    Writer w;
    w.u8(type).u8(detail).u16(0).u32(time).u32(root).zeros(8).i16(x).i16(y).zeros(8);
    return {major, kXTestFakeInput, w.take()};
  }
};

// ---- MIT-SHM ----

struct ShmQueryVersionReply {
  uint16_t majorVersion = 0, minorVersion = 0;
  static ShmQueryVersionReply parse(const Reply& r) { return {r.u16(8), r.u16(10)}; }
};
struct ShmQueryVersion {
  using Answer = ShmQueryVersionReply;
  uint8_t major = 0;
  Encoded encode() const { return {major, kShmQueryVersion, {}}; }
};

// Version 1.2: the segment is a descriptor passed with the request, not a System V id.
struct ShmAttachFd {
  uint8_t major = 0;
  uint32_t segment = 0;
  bool readOnly = false;
  int fd = -1;
  Encoded encode() const {
    return {major, kShmAttachFd, Writer().u32(segment).u8(readOnly ? 1 : 0).zeros(3).take(), fd};
  }
};

struct ShmDetach {
  uint8_t major = 0;
  uint32_t segment = 0;
  Encoded encode() const { return {major, kShmDetach, Writer().u32(segment).take()}; }
};

// The pixels land in the segment at `offset`, laid out as GetImage's reply data would be.
struct ShmGetImageReply {
  uint8_t depth = 0;
  uint32_t visual = 0;
  uint32_t size = 0;  // bytes written
  static ShmGetImageReply parse(const Reply& r) { return {r.u8(1), r.u32(8), r.u32(12)}; }
};
struct ShmGetImage {
  using Answer = ShmGetImageReply;
  uint8_t major = 0;
  uint32_t drawable = 0;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint32_t segment = 0, offset = 0;
  Encoded encode() const {
    Writer w;
    w.u32(drawable).i16(x).i16(y).u16(width).u16(height).u32(kAllPlanes).u8(kZPixmap).zeros(3);
    return {major, kShmGetImage, w.u32(segment).u32(offset).take()};
  }
};

// ---- RANDR ----

struct RRQueryVersionReply {
  uint32_t majorVersion = 0, minorVersion = 0;
  static RRQueryVersionReply parse(const Reply& r) { return {r.u32(8), r.u32(12)}; }
};
struct RRQueryVersion {
  using Answer = RRQueryVersionReply;
  uint8_t major = 0;
  uint32_t clientMajor = 1, clientMinor = 4;
  Encoded encode() const {
    return {major, kRRQueryVersion, Writer().u32(clientMajor).u32(clientMinor).take()};
  }
};

struct RRGetScreenResourcesReply {
  std::vector<uint32_t> crtcs;
  static RRGetScreenResourcesReply parse(const Reply& r) {
    return {r.reader().u32s(32, r.u16(16))};
  }
};
struct RRGetScreenResources {
  using Answer = RRGetScreenResourcesReply;
  uint8_t major = 0;
  uint32_t window = 0;
  Encoded encode() const { return {major, kRRGetScreenResources, Writer().u32(window).take()}; }
};

struct RRGetOutputInfoReply {
  uint8_t connection = 0;  // 0 Connected
  std::string name;        // empty when it runs past the reply
  static RRGetOutputInfoReply parse(const Reply& r) {
    // Fixed part of 36 bytes, then the crtc, mode and clone lists, then the name.
    size_t lists = 4 * (size_t{r.u16(26)} + r.u16(28) + r.u16(32));
    size_t off = 36 + lists, len = r.u16(34);
    Reader whole = r.reader();
    return {r.u8(24), whole.has(off, len) ? std::string(whole.bytes(off, len)) : std::string()};
  }
};
struct RRGetOutputInfo {
  using Answer = RRGetOutputInfoReply;
  uint8_t major = 0;
  uint32_t output = 0, configTimestamp = 0;
  Encoded encode() const {
    return {major, kRRGetOutputInfo, Writer().u32(output).u32(configTimestamp).take()};
  }
};

struct RRGetCrtcInfoReply {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint32_t mode = 0;
  std::vector<uint32_t> outputs;
  static RRGetCrtcInfoReply parse(const Reply& r) {
    return {r.i16(12), r.i16(14), r.u16(16), r.u16(18), r.u32(20), r.reader().u32s(32, r.u16(28))};
  }
};
struct RRGetCrtcInfo {
  using Answer = RRGetCrtcInfoReply;
  uint8_t major = 0;
  uint32_t crtc = 0, configTimestamp = 0;
  Encoded encode() const {
    return {major, kRRGetCrtcInfo, Writer().u32(crtc).u32(configTimestamp).take()};
  }
};

struct RRGetOutputPrimaryReply {
  uint32_t output = 0;
  static RRGetOutputPrimaryReply parse(const Reply& r) { return {r.u32(8)}; }
};
struct RRGetOutputPrimary {
  using Answer = RRGetOutputPrimaryReply;
  uint8_t major = 0;
  uint32_t window = 0;
  Encoded encode() const { return {major, kRRGetOutputPrimary, Writer().u32(window).take()}; }
};

// ---- events the helper sends ----

// A ClientMessage of format 32.
struct ClientMessageEvent {
  uint32_t window = 0, type = 0;
  uint32_t data[5] = {};
  std::string bytes() const {
    Writer w;
    w.u8(kClientMessage).u8(32).u16(0).u32(window).u32(type);
    for (uint32_t d : data) w.u32(d);
    return w.take();
  }
};

// ---- selection events, sent and read ----

struct PropertyNotifyEvent {
  uint32_t window = 0, atom = 0, time = 0;
  uint8_t state = 0;  // 0 NewValue, 1 Deleted
  static PropertyNotifyEvent parse(std::string_view p) {
    Reader r(p);
    return {r.u32(4), r.u32(8), r.u32(12), r.u8(16)};
  }
};

struct SelectionRequestEvent {
  uint32_t time = 0, owner = 0, requestor = 0, selection = 0, target = 0, property = 0;
  static SelectionRequestEvent parse(std::string_view p) {
    Reader r(p);
    return {r.u32(4), r.u32(8), r.u32(12), r.u32(16), r.u32(20), r.u32(24)};
  }
};

struct SelectionNotifyEvent {
  uint32_t time = 0, requestor = 0, selection = 0, target = 0, property = 0;
  static SelectionNotifyEvent parse(std::string_view p) {
    Reader r(p);
    return {r.u32(4), r.u32(8), r.u32(12), r.u32(16), r.u32(20)};
  }
  std::string bytes() const {
    Writer w;
    w.u8(kSelectionNotify).u8(0).u16(0).u32(time).u32(requestor).u32(selection).u32(target);
    w.u32(property).zeros(8);
    return w.take();
  }
};

}  // namespace proto

// The 32-byte core KeyPress/KeyRelease/ButtonPress/ButtonRelease/MotionNotify event.
struct InputEvent {
  uint8_t code = 0;
  uint8_t detail = 0;
  uint32_t root = 0, event = 0;
  int16_t rootX = 0, rootY = 0, eventX = 0, eventY = 0;
  uint16_t state = 0;
  std::string bytes() const {
    Writer w;
    w.u8(code).u8(detail).u16(0).u32(proto::kCurrentTime).u32(root).u32(event).u32(0);
    w.i16(rootX).i16(rootY).i16(eventX).i16(eventY).u16(state).u8(1).u8(0);  // same-screen
    return w.take();
  }
};
// The event mask SendEvent uses for an event code.
uint32_t eventMask(uint8_t code);

}  // namespace qel::x11
