#include "contract/codec.h"

#include "contract/records.h"

namespace qel::contract::detail {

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

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

Error typeError(std::string_view what, const std::string& path, const std::string& type) {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into ";
  text += path.empty() ? "value" : "field " + path;
  text += " of type " + type;
  return Error::make(std::move(text));
}

Error kindError(const json::Value& j, const std::string& path, const std::string& type) {
  return typeError(json::kindName(j.kind), path, type);
}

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
  auto r = std::from_chars(j.text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return typeError("number " + j.text, path, "float64");
  out = v;
  return Error();
}

Error decodeBytes(const json::Value& j, Bytes& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kindError(j, path, "[]uint8");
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

Result<std::string> encodeScreenshotResult(const Bytes& png, const Screenshot& screenshot) {
  Result<std::string> meta = encode(screenshot);
  if (!meta.ok()) return meta.error();
  constexpr std::string_view head = R"({"png_b64":")", middle = R"(","screenshot":)";
  std::string out;
  out.reserve(head.size() + base64Length(png.size()) + middle.size() + meta->size() + 1);
  out += head;
  base64Append(out, png.data(), png.size());
  out += middle;
  out += *meta;
  out += '}';
  return out;
}

std::string resultLineHead(const std::string& requestID) {
  std::string out = R"({"request_id":)";
  json::writeString(out, requestID);
  out += R"(,"result":)";
  return out;
}

}  // namespace qel::contract
