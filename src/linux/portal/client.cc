// The portal client's connection, interface probe and request pattern.
#include "linux/portal/client.h"

#include <unistd.h>

#include <cstdio>
#include <tuple>
#include <vector>

#include "foundation/format.h"

namespace qel::portal {

namespace {

const char* const kResponseSignal = "org.freedesktop.portal.Request.Response";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The D-Bus object path grammar: "/" or "/"-separated non-empty elements of [A-Za-z0-9_].
bool validObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (size_t i = 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      if (p[i - 1] == '/') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Error& errPortalDenied() {
  static const Error e = Error::make("the portal request was denied by the user");
  return e;
}

const Error& errPortalUnavailable() {
  static const Error e = Error::make("the requested XDG portal interface is not available");
  return e;
}

bool isPermanentPortalFailure(const Error& err) {
  return err.is(errPortalDenied()) || err.is(errPortalUnavailable());
}

namespace {

// The field `key` of a response, or why there is none.
Result<const dbus::Value*> portalField(const Results& results, std::string_view key) {
  if (results) {
    auto it = results->find(std::string(key));
    if (it != results->end()) return &it->second;
  }
  return fmt::errorf("the portal response has no %q field", {key});
}

}  // namespace

Result<std::string> portalString(const Results& results, std::string_view key) {
  Result<const dbus::Value*> v = portalField(results, key);
  if (!v.ok()) return v.error();
  const std::string* s = (*v)->asString();
  if (s == nullptr || s->empty()) {
    return fmt::errorf("the portal response field %q is not a path", {key});
  }
  return *s;
}

Result<std::string> portalObjectPath(const Results& results, std::string_view key) {
  Result<const dbus::Value*> v = portalField(results, key);
  if (!v.ok()) return v.error();
  const std::string* s = (*v)->asObjectPath();
  if (s == nullptr) s = (*v)->asString();
  if (s != nullptr && s->empty()) return fmt::errorf("the portal reported an empty %q", {key});
  // A string that is no object path would be refused by the bus at the first use anyway.
  if (s == nullptr || !validObjectPath(*s)) {
    return fmt::errorf("the portal response field %q is not an object path", {key});
  }
  return *s;
}

Result<std::vector<Stream>> portalStreams(const Results& results) {
  std::vector<Stream> out;
  if (!results) return out;
  auto it = results->find("streams");
  if (it == results->end()) return out;
  if (Error e = dbus::expectSignature(it->second, "a(ua{sv})")) {
    return Error::wrap("the portal response field \"streams\"", e);
  }
  // A pair of int32, as "position" and "size" come.
  auto pair = [](const std::map<std::string, dbus::Value>& props,
                 const char* key) -> std::optional<std::pair<int32_t, int32_t>> {
    auto p = props.find(key);
    if (p == props.end() || p->second.signature() != "(ii)") return std::nullopt;
    const std::vector<dbus::Value>& f = *p->second.items();
    return std::pair{*f[0].asInt32(), *f[1].asInt32()};
  };
  for (const dbus::Value& item : *it->second.items()) {
    const std::vector<dbus::Value>& fields = *item.items();
    Result<std::map<std::string, dbus::Value>> props = dbus::readVardict(fields[1]);
    if (!props.ok()) return Error::wrap("the portal response field \"streams\"", props.error());
    Stream s;
    s.node = *fields[0].asUint32();
    if (auto pos = pair(*props, "position")) std::tie(s.x, s.y) = *pos;
    if (auto size = pair(*props, "size")) std::tie(s.width, s.height) = *size;
    out.push_back(s);
  }
  return out;
}

Result<std::string> requestPathOf(const Result<dbus::Body>& reply) {
  Result<dbus::Value> path = dbus::single(reply, "o");
  if (!path.ok()) return path.error();
  return *path->asObjectPath();
}

std::string requestToken(int64_t pid, uint64_t seq) {
  return fmt::sprintf("qel_%d_%d", {pid, seq});
}

std::string predictRequestPath(std::string_view uniqueName, std::string_view token) {
  std::string sender(uniqueName);
  if (sender.starts_with(':')) sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  if (sender.empty()) sender = "sender";
  return kRequestPathPrefix + sender + "/" + std::string(token);
}

std::string fileURIPath(std::string_view uri) {
  if (uri.size() <= 6 || !uri.starts_with("file://")) return std::string(uri);
  std::string_view rest = uri.substr(7);
  // Desktops name screenshots with spaces and such, which the URI carries escaped.
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && isHex(rest[i + 1]) && isHex(rest[i + 2])) {
      char c = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      // A NUL would cut the path short at the system call: left escaped, it names no file.
      if (c != '\0') {
        path.push_back(c);
        i += 2;
        continue;
      }
    }
    path.push_back(rest[i]);
  }
  return path;
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t whole, uint64_t part, int digits) {
    std::string s = std::to_string(whole);
    if (part == 0) return s;
    std::string f = std::to_string(part);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, rest = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + frac(secs % 60, rest, 9) + "s";
}

// ---- the client ----------------------------------------------------------------------------

PortalClient::PortalClient(std::shared_ptr<dbus::Connection> conn, const Limits& limits)
    : conn_(std::move(conn)), limits_(limits) {}

PortalClient::~PortalClient() {
  conn_->close();
}

Result<std::shared_ptr<PortalClient>> PortalClient::newPortalClient(const Limits& limits) {
  auto [ctx, cancel] = withTimeout(Context::background(), limits.connect);
  ScopedCancel sc(cancel);
  Result<std::shared_ptr<dbus::Connection>> conn = dbus::Connection::openSession(ctx);
  if (!conn.ok()) {
    const dbus::OpenStep* step = conn.error().payload<dbus::OpenStep>();
    const char* what = "connect session bus";
    if (step != nullptr && *step == dbus::OpenStep::kAuthenticate)
      what = "authenticate session bus";
    if (step != nullptr && *step == dbus::OpenStep::kHello) what = "hello session bus";
    return Error::wrap(what, conn.error());
  }
  return std::shared_ptr<PortalClient>(new PortalClient(std::move(*conn), limits));
}

void PortalClient::Close() {
  std::string session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session.empty()) closeSession(session);
  conn_->close();
}

void PortalClient::closeSession(const std::string& session) {
  auto [ctx, cancel] = withTimeout(Context::background(), limits_.close);
  ScopedCancel sc(cancel);
  (void)conn_->call(ctx, {kPortalService, session, kSessionInterface, "Close", {}});
}

uint32_t PortalClient::interfaceVersion(const char* interface) {
  return portalProperty(interface, "version");
}

uint32_t PortalClient::portalProperty(const char* interface, const char* name) {
  auto [ctx, cancel] = withTimeout(Context::background(), limits_.version);
  ScopedCancel sc(cancel);
  Result<dbus::Value> v = conn_->getProperty(ctx, kPortalService, kPortalObject, interface, name);
  if (!v.ok()) return 0;
  return v->asUint32().value_or(0);
}

void PortalClient::probeLocked() {
  if (probed_) return;
  probed_ = true;
  shotReady_ = interfaceVersion(kScreenshotInterface) != 0;
  remoteReady_ = interfaceVersion(kRemoteDesktopInterface) != 0;
  // The pointer needs all three; a desktop without RemoteDesktop is asked nothing more.
  if (remoteReady_) castReady_ = interfaceVersion(kScreenCastInterface) != 0;
  if (castReady_) {
    pointerDevice_ =
        (portalProperty(kRemoteDesktopInterface, "AvailableDeviceTypes") & kPointerDevice) != 0;
  }
}

std::pair<bool, bool> PortalClient::interfaces() {
  std::lock_guard lock(mu_);
  probeLocked();
  return {shotReady_, remoteReady_};
}

bool PortalClient::pointerAvailable() {
  std::lock_guard lock(mu_);
  probeLocked();
  return remoteReady_ && castReady_ && pointerDevice_;
}

Error PortalClient::lastInputError() {
  std::lock_guard lock(mu_);
  return inputError_;
}

std::string PortalClient::nextToken() {
  uint64_t seq = tokenSeq_.fetch_add(1) + 1;
  return requestToken(::getpid(), seq);
}

std::string PortalClient::requestPath(std::string_view token) const {
  return predictRequestPath(conn_->uniqueName(), token);
}

namespace {
std::string responseRule(const std::string& path) {
  return fmt::sprintf("type='signal',sender='%s',path='%s',interface='%s',member='Response'",
                      {kPortalService, path, kRequestInterface});
}
}  // namespace

Error PortalClient::addMatch(const std::string& path) {
  // The bus daemon answers at once; the limit only guards against a wedged bus.
  auto [ctx, cancel] = withTimeout(Context::background(), limits_.response);
  ScopedCancel sc(cancel);
  Result<dbus::Body> r = conn_->call(ctx, {"org.freedesktop.DBus",
                                           "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus",
                                           "AddMatch",
                                           {dbus::Value::string(responseRule(path))}});
  if (!r.ok()) return Error::wrap("subscribe to portal response", r.error());
  return Error();
}

void PortalClient::removeMatch(const std::string& path) {
  // Waited for, so that the rule is gone once the request has returned; like AddMatch, bound
  // to no request, since a cancelled request takes its rules away too.
  auto [ctx, cancel] = withTimeout(Context::background(), limits_.response);
  ScopedCancel sc(cancel);
  (void)conn_->call(ctx, {"org.freedesktop.DBus",
                          "/org/freedesktop/DBus",
                          "org.freedesktop.DBus",
                          "RemoveMatch",
                          {dbus::Value::string(responseRule(path))}});
}

Result<dbus::Body> PortalClient::callPortal(const Context& ctx, const char* interface,
                                            const char* member, std::vector<dbus::Value> args) {
  return conn_->call(ctx, {kPortalService, kPortalObject, interface, member, std::move(args)});
}

Result<Results> PortalClient::request(const Context& ctx, const PortalCall& call) {
  std::string token = nextToken();
  std::string predicted = requestPath(token);
  dbus::Subscription signals = conn_->subscribe(8);
  // The bus daemon keeps a rule until it is removed: each request takes its own away on every
  // way out, so that a long-lived connection does not gather them.
  struct Subscribed {
    PortalClient* client;
    std::vector<std::string> paths;
    ~Subscribed() {
      for (const std::string& p : paths) client->removeMatch(p);
    }
  } subscribed{this, {}};
  if (Error e = addMatch(predicted)) return e;
  subscribed.paths.push_back(predicted);

  // Responses count only from the portal service itself.
  auto ownerOf = [&]() -> Result<std::string> {
    Result<dbus::Value> v = dbus::single(conn_->call(ctx, {"org.freedesktop.DBus",
                                                           "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus",
                                                           "GetNameOwner",
                                                           {dbus::Value::string(kPortalService)}}),
                                         "s");
    if (!v.ok()) return v.error();
    return *v->asString();
  };
  Result<std::string> owner = ownerOf();

  Result<std::string> returned = call(token);
  if (!returned.ok()) return returned.error();
  if (!owner.ok()) {
    // The call may have started the service on demand; it has an owner now.
    owner = ownerOf();
    if (!owner.ok()) return Error::wrap("look up the portal service", owner.error());
  }
  if (!returned->empty() && *returned != predicted) {
    if (Error e = addMatch(*returned)) return e;
    subscribed.paths.push_back(*returned);
  }

  auto [wait, cancel] = withTimeout(ctx, limits_.response);
  ScopedCancel sc(cancel);
  for (;;) {
    Result<dbus::Signal> s = signals.next(wait);
    if (!s.ok()) {
      if (ctx.done()) return ctx.err();
      if (wait.done()) {
        return fmt::errorf("the portal did not answer within %s", {durationText(limits_.response)});
      }
      return s.error();
    }
    if (s->interface + "." + s->member != kResponseSignal) continue;
    if (s->path != predicted && s->path != *returned) continue;
    if (s->sender != *owner) continue;
    const std::vector<dbus::Value>& body = s->body.args;
    if (body.size() < 2) {
      return fmt::errorf("portal response from %s has %d fields", {s->path, body.size()});
    }
    uint32_t code = body[0].asUint32().value_or(0);
    Results results;
    if (Result<std::map<std::string, dbus::Value>> m = dbus::readVardict(body[1]); m.ok()) {
      results = std::move(*m);
    }
    if (code == 0) return results;
    if (code == 1)
      return fmt::errorf("%w: the user cancelled the portal dialog", {errPortalDenied()});
    return fmt::errorf("%w: the portal rejected the request (response %d)",
                       {errPortalDenied(), code});
  }
}

}  // namespace qel::portal
