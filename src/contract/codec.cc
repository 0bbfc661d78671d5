#include "contract/codec.h"

#include "contract/records.h"

namespace qel::contract::detail {

bool iequal_ascii(std::string_view a, std::string_view b) {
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

Error type_error(std::string_view what, const std::string& path, const std::string& type) {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into ";
  text += path.empty() ? "value" : "field " + path;
  text += " of type " + type;
  return Error::make(std::move(text));
}

Error kind_error(const json::Value& j, const std::string& path, const std::string& type) {
  return type_error(json::kind_name(j.kind), path, type);
}

void encode_double(Encoder& e, double v) {
  std::optional<std::string> s = fmt::json_number(v);
  if (!s) {
    if (!e.err) e.err = Error::make("json: unsupported value: " + fmt::g(v));
    e.out += "null";
    return;
  }
  e.out += *s;
}

void encode_time(Encoder& e, const Time& t) {
  if (t.zero) {
    json::write_string(e.out, "0001-01-01T00:00:00Z");
    return;
  }
  json::write_string(e.out, format_rfc3339(t));
}

Error decode_string(const json::Value& j, std::string& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kind_error(j, path, "string");
  out = j.text;
  return Error();
}

Error decode_bool(const json::Value& j, bool& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kBool) return kind_error(j, path, "bool");
  out = j.boolean;
  return Error();
}

Error decode_double(const json::Value& j, double& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kNumber) return kind_error(j, path, "float64");
  double v = 0;
  const char* end = j.text.data() + j.text.size();
  auto r = std::from_chars(j.text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end) return type_error("number " + j.text, path, "float64");
  out = v;
  return Error();
}

Error decode_bytes(const json::Value& j, Bytes& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kind_error(j, path, "[]uint8");
  Result<Bytes> b = base64_decode(j.text);
  if (!b.ok()) return b.error();
  out = std::move(*b);
  return Error();
}

Error decode_time(const json::Value& j, Time& out, const std::string& path) {
  if (j.kind != json::Value::Kind::kString) return kind_error(j, path, "time.Time");
  std::optional<Time> t = parse_rfc3339(j.text);
  if (!t) {
    return Error::make("parsing time " + fmt::quote(j.text) + " as RFC 3339: invalid time" +
                       (path.empty() ? "" : " in field " + path));
  }
  out = *t;
  return Error();
}

}  // namespace qel::contract::detail

namespace qel::contract {

Result<std::string> encode_screenshot_result(const Bytes& png, const Screenshot& screenshot) {
  Result<std::string> meta = encode(screenshot);
  if (!meta.ok()) return meta.error();
  constexpr std::string_view head = R"({"png_b64":")", middle = R"(","screenshot":)";
  std::string out;
  out.reserve(head.size() + base64_length(png.size()) + middle.size() + meta->size() + 1);
  out += head;
  base64_append(out, png.data(), png.size());
  out += middle;
  out += *meta;
  out += '}';
  return out;
}

std::string result_line_head(const std::string& request_id) {
  std::string out = R"({"request_id":)";
  json::write_string(out, request_id);
  out += R"(,"result":)";
  return out;
}

}  // namespace qel::contract
