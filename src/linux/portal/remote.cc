// The RemoteDesktop session that carries keyboard input, and its key events.
#include "foundation/format.h"
#include "linux/portal/client.h"

namespace qel::portal {

Error PortalClient::ensureInputSession(const Context& ctx) {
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
    starting_ = true;
  }
  Result<std::string> session = startRemoteSession(ctx);
  std::lock_guard lock(mu_);
  starting_ = false;
  if (session.ok()) {
    session_ = *session;
    sessionReady_ = true;
    inputError_ = Error();
    return Error();
  }
  // Only a refusal is final; a time-out or a bus error may pass, so the next request tries again.
  if (isPermanentPortalFailure(session.error())) inputError_ = session.error();
  return session.error();
}

Result<std::string> PortalClient::startRemoteSession(const Context& ctx) {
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
  if (!e) e = startSession(ctx, *session);
  if (e) {
    // A session that will never carry input is ended, not left open at the portal; also when
    // the request was cancelled, hence a close of its own.
    closeSession(*session);
    return e;
  }
  return session;
}

Error PortalClient::twoFormRequest(
    const Context& ctx, const char* member, const std::string& session,
    const std::function<std::vector<dbus::Value>(const std::string&)>& args) {
  Result<Results> r = request(ctx, [&](const std::string& token) -> Result<std::string> {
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
  return r.error();
}

Error PortalClient::selectDevices(const Context& ctx, const std::string& session, uint32_t types) {
  return twoFormRequest(ctx, "SelectDevices", session, [&](const std::string& token) {
    return std::vector<dbus::Value>{dbus::Value::vardict(
        {{"handle_token", dbus::Value::string(token)}, {"types", dbus::Value::uint32(types)}})};
  });
}

Error PortalClient::startSession(const Context& ctx, const std::string& session) {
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

}  // namespace qel::portal
