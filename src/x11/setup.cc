// Reaching the X server: DISPLAY, the Xauthority cookie, the sockets and the set-up exchange.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/format.h"
#include "x11/conn.h"

namespace qel::x11 {

Result<DisplayName> parseDisplay(std::string_view value) {
  if (value.empty()) return Error::make("DISPLAY is not set");
  std::string_view rest = value;
  if (rest.size() >= 5 && rest.substr(0, 5) == "unix:") {
    rest.remove_prefix(5);
  } else if (rest.front() == ':') {
    rest.remove_prefix(1);
  } else {
    // Only local displays are served: a host name would send the cookie over the network.
    return fmt::errorf("remote X display %q is unsupported", {value});
  }
  DisplayName d;
  size_t dot = rest.find('.');
  d.number = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view s = rest.substr(dot + 1);
    // One sign at most: from_chars takes a '-' but not a '+', so "+-1" must not reach it bare.
    if (s.size() >= 2 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t screen = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), screen);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) d.screen = screen;
  }
  if (d.number.empty()) return fmt::errorf("invalid DISPLAY %q", {value});
  return d;
}

Cookie x11AuthFrom(std::string_view file, const std::string& display) {
  Reader r(file);
  size_t off = 0;
  // Each record: family, then four length-prefixed fields (address, display, name, data).
  while (r.has(off, 2)) {
    off += 2;
    std::string_view fields[4];
    for (std::string_view& f : fields) {
      if (!r.has(off, 2)) return {};
      size_t len = r.u16be(off);
      off += 2;
      if (!r.has(off, len)) return {};
      f = r.bytes(off, len);
      off += len;
    }
    const auto& [address, number, name, data] = fields;
    (void)address;
    if (name.find("MAGIC-COOKIE") != std::string_view::npos &&
        (number.empty() || number == display)) {
      return Cookie{std::string(name), std::string(data)};
    }
  }
  return {};
}

Cookie x11Auth(const std::string& display) {
  std::string path;
  if (const char* xa = std::getenv("XAUTHORITY"); xa != nullptr && *xa != '\0') {
    path = xa;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    path = std::string(home) + "/.Xauthority";
  } else {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return x11AuthFrom(ss.str(), display);
}

Error Conn::handshake(const std::string& display, int64_t screen) {
  Cookie cookie = x11Auth(display);
  if (Error e = qel::writeAll(ctx(), fd_.get(), SetupRequest{cookie.name, cookie.data}.bytes())) {
    return e;
  }
  std::string head;
  if (Error e = readFull(8, head)) return e;
  SetupPrefix prefix = SetupPrefix::parse(head);
  if (prefix.status != 1) return fmt::errorf("x11: handshake failed (status %d)", {prefix.status});
  std::string extra;
  if (Error e = readFull(prefix.extraBytes, extra)) return e;
  Result<SetupReply> s = SetupReply::parse(extra, screen);
  if (!s.ok()) return s.error();
  setup_ = std::move(*s);
  return Error();
}

Result<std::unique_ptr<Conn>> dialX11(const std::string& displayValue, const Context& ctx) {
  Result<DisplayName> name = parseDisplay(displayValue);
  if (!name.ok()) return name.error();
  std::string path = "/tmp/.X11-unix/X" + name->number;
  Error last;
  Fd fd;
  for (bool abstract : {false, true}) {
    auto [dialCtx, cancel] = withTimeout(ctx, std::chrono::seconds(3));
    ScopedCancel end(cancel);
    Result<Fd> r = dialUnix(path, dialCtx, abstract);
    if (r.ok()) {
      fd = std::move(*r);
      break;
    }
    last = r.error();
  }
  if (!fd.valid()) return fmt::errorf("connect X server %s: %w", {displayValue, last});
  auto conn = std::make_unique<Conn>(std::move(fd));
  auto [setupCtx, cancel] = withTimeout(ctx, std::chrono::seconds(5));
  ScopedCancel end(cancel);
  Error err;
  {
    Lock lock(*conn, setupCtx);
    err = conn->handshake(name->number, name->screen);
  }
  if (err) return err;
  return conn;
}

}  // namespace qel::x11
