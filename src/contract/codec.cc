/*
 * Holds the non-template halves of the record codec: ASCII case-blind key matching, dotted field
 * paths and type errors, and the scalar encoders and decoders the templates call. It also streams
 * two large results. piecesAround is a small state machine that emits a head, then the member's
 * pieces, then a tail. screenshotResultPieces and clipboardResultPieces plug their large member
 * into it. joinPieces drains any such sequence into one string, and encodeScreenshotResult and
 * resultLineHead build on those pieces to form whole results and response lines.
 */
#include "contract/codec.h"

#include <algorithm>

#include "contract/records.h"
#include "foundation/scan.h"

namespace qel::contract::detail {

// Only A to Z are folded, so other bytes must match exactly; "Session_ID" equals "session_id", but
// strings of different lengths never match.
bool iequalAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Builds error paths: join("", "a") gives "a" and join("a", "b") gives "a.b".
std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// For example, "json: cannot unmarshal string into field a.b of type float64"; an empty path says
// "value" instead.
Error typeError(std::string_view what, const std::string& path, const std::string& type) {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into ";
  text += path.empty() ? "value" : "field " + path;
  text += " of type " + type;
  return Error::make(std::move(text));
}

Error kindError(const json::Value& j, const std::string& path, const std::string& type) {
  return typeError(json::kindName(j.kind), path, type);
}

// When fmt::jsonNumber cannot write the value, null keeps the output well-formed and only the
// first such error is kept.
void encodeDouble(Encoder& e, double v) {
  std::optional<std::string> s = fmt::jsonNumber(v);
  if (!s) {
    if (!e.err) e.err = Error::make("json: unsupported value: " + fmt::g(v));
    e.out += "null";
    return;
  }
  e.out += *s;
}

void encodeTime(Encoder& e, const Time& t) {
  // A zero time is written as a fixed year-one timestamp instead of being formatted.
  if (t.zero) {
    json::writeString(e.out, "0001-01-01T00:00:00Z");
    return;
  }
  json::writeString(e.out, formatRFC3339(t));
}

Error decodeString(const json::Value& j, std::string& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kindError(j, path, "string");
  out = j.text;
  return Error();
}

Error decodeBool(const json::Value& j, bool& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kBool) return kindError(j, path, "bool");
  out = j.boolean;
  return Error();
}

Error decodeDouble(const json::Value& j, double& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kNumber) return kindError(j, path, "float64");
  double v = 0;
  const char* end = j.text.data() + j.text.size();
  // The whole text must be consumed; text from_chars rejects or cannot hold becomes a type error
  // naming the number.
  auto r = std::from_chars(j.text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return typeError("number " + j.text, path, "float64");
  out = v;
  return Error();
}

Error decodeBytes(const json::Value& j, Bytes& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kindError(j, path, "[]uint8");
  // A base64 failure is returned as it is, without the field path.
  Result<Bytes> b = base64Decode(j.text);
  if (!b.ok()) return b.error();
  out = std::move(*b);
  return Error();
}

Error decodeTime(const json::Value& j, Time& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kindError(j, path, "time.Time");
  std::optional<Time> t = parseRFC3339(j.text);
  if (!t) {
    return Error::make("parsing time " + fmt::quote(j.text) + " as RFC 3339: invalid time" +
                       (path.empty() ? "" : " in field " + path));
  }
  out = *t;
  return Error();
}

}  // namespace qel::contract::detail

namespace qel::contract {

namespace {

// The pieces of a record whose first member is large: `head` (the record's opening up to the
// member's value), then the member's pieces from `member` until it returns false, then `tail`.
JSONPieces piecesAround(std::string head, JSONPieces member, std::string tail) {
  // Each call advances one state: the head call returns true, every member call returns true, and
  // the tail call returns false. A member with k pieces therefore takes k + 2 calls, and later
  // calls append nothing.
  enum class At { kHead, kMember, kTail, kDone };
  return [head = std::move(head), member = std::move(member), tail = std::move(tail),
          at = At::kHead](std::string& out, std::string_view& lent) mutable {
    switch (at) {
      case At::kHead:
        out += head;
        at = At::kMember;
        return true;
      case At::kMember:
        // After the member appends its last piece it returns false, and the state moves to the
        // tail. This call still returns true so that the caller comes back for the tail.
        if (!member(out, lent)) at = At::kTail;
        return true;
      case At::kTail:
        out += tail;
        at = At::kDone;
        return false;
      case At::kDone:
        break;
    }
    return false;
  };
}

}  // namespace

Result<JSONPieces> screenshotResultPieces(std::shared_ptr<const Bytes> png,
                                          const Screenshot& screenshot, size_t pieceBytes) {
  // The metadata is encoded first, so its error is returned before any piece exists.
  Result<std::string> meta = encode(screenshot);
  if (!meta.ok()) return meta.error();
  // A multiple of 3 bytes per piece, so that the pieces' base64 joins into the whole's.
  size_t step = std::max<size_t>(3, pieceBytes / 3 * 3);
  auto member = [png = std::move(png), step, pos = size_t{0}](std::string& out,
                                                              std::string_view&) mutable {
    // The last piece may be shorter than step. An empty image appends nothing and returns false at
    // once.
    size_t n = std::min(step, png->size() - pos);
    base64Append(out, png->data() + pos, n);
    pos += n;
    return pos < png->size();
  };
  return piecesAround(R"({"png_b64":")", std::move(member),
                      R"(","screenshot":)" + std::move(*meta) + "}");
}

Result<JSONPieces> clipboardResultPieces(std::shared_ptr<const ClipboardResult> result,
                                         size_t pieceBytes) {
  // With no text, the whole record becomes the head, the member gives nothing, and the tail is
  // empty.
  if (result->text.empty()) {
    Result<std::string> whole = encode(*result);
    if (!whole.ok()) return whole.error();
    return piecesAround(
        std::move(*whole), [](std::string&, std::string_view&) { return false; }, "");
  }
  // Every field but the text, which is not copied for this.
  ClipboardResult rest{.redacted = result->redacted, .length = result->length};
  Result<std::string> others = encode(rest);  // "{}" or {"redacted":...,"length":...}
  if (!others.ok()) return others.error();
  std::string tail = "\"";
  // "{}" gives the tail "}, while {"length":5} gives ","length":5}, which closes the text string
  // and continues the object.
  tail += others->size() > 2 ? "," + others->substr(1) : "}";
  // A size of 0 would never move pos forward.
  pieceBytes = std::max<size_t>(1, pieceBytes);
  auto member = [result = std::move(result), pieceBytes, pos = size_t{0}](
                    std::string& out, std::string_view& lent) mutable {
    std::string_view text = result->text;
    // A run of plain ASCII, the bulk of most texts, is written as it is: it is lent rather
    // than copied, up to a few pieces' worth at a time.
    size_t plain =
        scan::jsonSpecial(text.data() + pos, std::min(text.size() - pos, 4 * pieceBytes));
    // A plain run is lent only if it fills a piece or reaches the end. With pieceBytes 1000 and
    // 300 plain bytes left, those 300 bytes are lent. A 200-byte run with 5000 bytes left is
    // instead copied with escaping.
    if (plain >= std::min(pieceBytes, text.size() - pos)) {
      lent = text.substr(pos, plain);
      pos += plain;
      return pos < text.size();
    }
    // utf8Cut picks this piece's end, from pos toward pos + pieceBytes.
    size_t end = json::utf8Cut(text, pos, pos + pieceBytes);
    json::writeStringContent(out, text.substr(pos, end - pos));
    pos = end;
    return pos < text.size();
  };
  return piecesAround(R"({"text":")", std::move(member), std::move(tail));
}

std::string joinPieces(const JSONPieces& pieces, size_t expected) {
  std::string out;
  out.reserve(expected);
  // Lent text is appended right after what the same call wrote to out, which keeps the pieces in
  // order; lent is reset on each call.
  for (bool more = true; more;) {
    std::string_view lent;
    more = pieces(out, lent);
    out += lent;
  }
  return out;
}

Result<std::string> encodeScreenshotResult(const Bytes& png, const Screenshot& screenshot) {
  // Borrowed, not copied: the pieces are used up before this returns.
  Result<JSONPieces> pieces = screenshotResultPieces(
      std::shared_ptr<const Bytes>(std::shared_ptr<void>(), &png), screenshot);
  if (!pieces.ok()) return pieces.error();
  // The reserve is the image's base64 length plus 256 bytes of room for the rest.
  return joinPieces(*pieces, base64Length(png.size()) + 256);
}

// For id "r1", this returns {"request_id":"r1","result": and the caller appends the result and
// kResultLineTail.
std::string resultLineHead(const std::string& requestID) {
  std::string out = R"({"request_id":)";
  json::writeString(out, requestID);
  out += R"(,"result":)";
  return out;
}

}  // namespace qel::contract
