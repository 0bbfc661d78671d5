// The RemoteDesktop session that carries keyboard input and, with a screen-cast monitor source,
// the pointer; its key and pointer events.
#include "foundation/format.h"
#include "linux/portal/client.h"

namespace qel::portal {

Error PortalClient::ensureInputSession(const Context& ctx) {
  bool withPointer = false;
  {
    std::lock_guard lock(mu_);
    if (sessionReady_) return Error();
    if (inputError_) return inputError_;
    if (starting_) {
      return Error::make("the RemoteDesktop portal session is already waiting for authorization");
    }
    probeLocked();
    if (!remoteReady_) {
      inputError_ = errPortalUnavailable();
      return inputError_;
    }
    // The probe's answer is final: a ScreenCast interface that appears later does not make a
    // session started without it restart.
    withPointer = castReady_ && pointerDevice_;
    starting_ = true;
  }
  Result<Started> session = startRemoteSession(ctx, withPointer);
  std::lock_guard lock(mu_);
  starting_ = false;
  if (session.ok()) {
    session_ = session->session;
    pointer_ = std::move(session->pointer);
    sessionReady_ = true;
    inputError_ = Error();
    return Error();
  }
  // Only a refusal is final; a time-out or a bus error may pass, so the next request tries again.
  if (isPermanentPortalFailure(session.error())) inputError_ = session.error();
  return session.error();
}

Result<PortalClient::Started> PortalClient::startRemoteSession(const Context& ctx,
                                                               bool withPointer) {
  Result<Results> created = request(ctx, [&](const std::string& token) -> Result<std::string> {
    // The portal refuses a session without a token of its own ("Missing token").
    return requestPathOf(
        callPortal(ctx, kRemoteDesktopInterface, "CreateSession",
                   {dbus::Value::vardict({{"handle_token", dbus::Value::string(token)},
                                          {"session_handle_token", dbus::Value::string(token)}})}));
  });
  if (!created.ok()) return created.error();
  Result<std::string> session = portalObjectPath(*created, "session_handle");
  if (!session.ok()) return session.error();
  Error e = selectDevices(ctx, *session, kDeviceTypes);
  // The pointer's absolute positions are given on a stream, so it takes a monitor source.
  if (!e && withPointer) e = selectSources(ctx, *session);
  Results started;
  if (!e) {
    Result<Results> r = startSession(ctx, *session);
    if (r.ok()) started = std::move(*r);
    e = r.error();
  }
  if (e) {
    // A session that will never carry input is ended, not left open at the portal; also when
    // the request was cancelled, hence a close of its own.
    closeSession(*session);
    return e;
  }
  Started out{*session, {}};
  if (withPointer) {
    // The user may have granted less than was asked; without "devices" the portal gave all.
    uint32_t devices = kDeviceTypes;
    if (started) {
      auto d = started->find("devices");
      if (d != started->end()) devices = d->second.asUint32().value_or(0);
    }
    // Streams the helper cannot read leave the keyboard working and the pointer without a
    // place to go.
    Result<std::vector<Stream>> streams = portalStreams(started);
    if (streams.ok()) out.pointer.streams = std::move(*streams);
    out.pointer.granted = (devices & kPointerDevice) != 0 && !out.pointer.streams.empty();
  }
  return out;
}

Result<Results> PortalClient::twoFormRequest(
    const Context& ctx, const char* member, const std::string& session,
    const std::function<std::vector<dbus::Value>(const std::string&)>& args) {
  return request(ctx, [&](const std::string& token) -> Result<std::string> {
    std::vector<dbus::Value> older = args(token);
    std::vector<dbus::Value> current = {dbus::Value::objectPath(session)};
    current.insert(current.end(), older.begin(), older.end());
    Result<dbus::Body> reply = callPortal(ctx, kRemoteDesktopInterface, member, current);
    if (reply.ok()) return requestPathOf(reply);
    if (ctx.done()) return ctx.err();
    reply = callPortal(ctx, kRemoteDesktopInterface, member, std::move(older));
    if (!reply.ok()) return reply.error();
    markLegacy();
    return requestPathOf(reply);
  });
}

Error PortalClient::selectDevices(const Context& ctx, const std::string& session, uint32_t types) {
  return twoFormRequest(ctx, "SelectDevices", session,
                        [&](const std::string& token) {
                          return std::vector<dbus::Value>{
                              dbus::Value::vardict({{"handle_token", dbus::Value::string(token)},
                                                    {"types", dbus::Value::uint32(types)}})};
                        })
      .error();
}

Error PortalClient::selectSources(const Context& ctx, const std::string& session) {
  // ScreenCast has only the form with the session handle.
  return request(ctx,
                 [&](const std::string& token) -> Result<std::string> {
                   return requestPathOf(callPortal(
                       ctx, kScreenCastInterface, "SelectSources",
                       {dbus::Value::objectPath(session),
                        dbus::Value::vardict({{"handle_token", dbus::Value::string(token)},
                                              {"types", dbus::Value::uint32(kMonitorSource)},
                                              {"multiple", dbus::Value::boolean(true)}})}));
                 })
      .error();
}

Result<Results> PortalClient::startSession(const Context& ctx, const std::string& session) {
  return twoFormRequest(ctx, "Start", session, [&](const std::string& token) {
    return std::vector<dbus::Value>{
        dbus::Value::string(""),
        dbus::Value::vardict({{"handle_token", dbus::Value::string(token)}})};
  });
}

std::pair<std::string, bool> PortalClient::sessionState() {
  std::lock_guard lock(mu_);
  return {session_, rdLegacy_};
}

PointerSession PortalClient::pointerSession() {
  std::lock_guard lock(mu_);
  return pointer_;
}

void PortalClient::markLegacy() {
  std::lock_guard lock(mu_);
  rdLegacy_ = true;
}

Error PortalClient::sendKeySym(const Context& ctx, int32_t keysym, bool pressed) {
  auto [session, legacy] = sessionState();
  std::vector<dbus::Value> older = {dbus::Value::vardict({}), dbus::Value::int32(keysym),
                                    dbus::Value::uint32(pressed ? 1 : 0)};
  if (!legacy && !session.empty()) {
    std::vector<dbus::Value> current = {dbus::Value::objectPath(session)};
    current.insert(current.end(), older.begin(), older.end());
    if (callPortal(ctx, kRemoteDesktopInterface, "NotifyKeyboardKeysym", current).ok()) {
      return Error();
    }
    if (ctx.done()) return ctx.err();
  }
  Result<dbus::Body> reply =
      callPortal(ctx, kRemoteDesktopInterface, "NotifyKeyboardKeysym", std::move(older));
  if (!reply.ok()) return reply.error();
  markLegacy();
  return Error();
}

// Pointer events are sent in the current form only: the older form predates pointer streams.
Error PortalClient::movePointer(const Context& ctx, uint32_t node, double x, double y) {
  return callPortal(ctx, kRemoteDesktopInterface, "NotifyPointerMotionAbsolute",
                    {dbus::Value::objectPath(sessionState().first), dbus::Value::vardict({}),
                     dbus::Value::uint32(node), dbus::Value::f64(x), dbus::Value::f64(y)})
      .error();
}

Error PortalClient::sendButton(const Context& ctx, int32_t button, bool pressed) {
  return callPortal(ctx, kRemoteDesktopInterface, "NotifyPointerButton",
                    {dbus::Value::objectPath(sessionState().first), dbus::Value::vardict({}),
                     dbus::Value::int32(button), dbus::Value::uint32(pressed ? 1 : 0)})
      .error();
}

Error PortalClient::sendScroll(const Context& ctx, uint32_t axis, int32_t steps) {
  return callPortal(ctx, kRemoteDesktopInterface, "NotifyPointerAxisDiscrete",
                    {dbus::Value::objectPath(sessionState().first), dbus::Value::vardict({}),
                     dbus::Value::uint32(axis), dbus::Value::int32(steps)})
      .error();
}

}  // namespace qel::portal
