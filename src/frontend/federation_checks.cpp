// The administrator's actions: show the federation set-up and test the
// connection to another real-time server.
#include "frontend/federation_checks.hpp"

#include <cmath>

#include "config/config.hpp"
#include "db/queries.hpp"
#include "federation/forwarding.hpp"
#include "federation/server_identity.hpp"
#include "frontend/actions.hpp"
#include "frontend/service.hpp"
#include "handling/mapper.hpp"
#include "handling/reply.hpp"
#include "handling/reply_later.hpp"
#include "logging/log.hpp"
#include "outbound/client.hpp"
#include "registry/registry.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::frontend {

using namespace handling;
using federation::GetMainServerConnection;
using federation::MaskedPlusV;
namespace json = support::json;

namespace {

constexpr std::string_view checkTag = ModifyConnectAutoAction;
constexpr std::string_view mainServerNodeMissing = "\"main_server_node.url\" is not specified";

ActionResult ok(json::object reply = {}) { return CreateOKResponseWithError(std::move(reply), {}); }

ActionResult ng(const KTError& err, json::object reply = {}) {
  return CreateNGResponseWithError(err, std::move(reply));
}

KTError payloadError(std::string_view key, const json::object& payload, const KTError& cause) {
  return KTError::Newf("failed to get \"{}\": payload:[{}] error:[{}]", key, MaskedPlusV(payload),
                       cause.Error());
}

// Steps shared by both actions: the payload's session must be an
// administrator's, and this socket must be one of that administrator's.
// Returns a reply when the action ends here.
std::optional<ActionResult> checkAdministrator(const registry::SocketPtr& socket,
                                               const json::object& payload) {
  auto [sessionID, keyErr] = GetStringFromMap("session_id", payload);
  if (keyErr) return ng(payloadError("session_id", payload, keyErr));
  auto [session, err] = db::FetchSessionForAdministrator(sessionID);
  if (err) {
    return ng(err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", sessionID),
              json::object{{"error_no", session.ErrorField}});
  }

  // Nothing changes here: a shared lock suffices, and it is let go before
  // anything is logged or any request leaves this server.
  std::string socketSession = socket ? socket->Get("session_id") : std::string();
  bool known = false, sessionKnown = false;
  {
    registry::ReadView view;
    const auto* info = view.Find(session.UserID);
    known = info != nullptr;
    sessionKnown = known && info->Sessions.contains(socketSession);
  }
  if (!known) {
    logging::Infof(checkTag, "unable to get user information: userID:[{}]", session.UserID);
    return ok();
  }
  if (socketSession.empty()) {
    auto result = ok();
    result.err = KTError::New("unknown socket");
    return result;
  }
  if (!sessionKnown) {
    logging::Infof(checkTag, "unable to get user session information: userID:[{}] sessionID:[{}]",
                   session.UserID, socketSession);
    return ok();
  }
  return std::nullopt;
}

}  // namespace

ActionResult RequestNetworkSeparateServer(const registry::SocketPtr& socket,
                                          const json::object& payload) {
  if (auto done = checkAdministrator(socket, payload)) return *done;

  auto [main, err] = GetMainServerConnection();
  if (err) {
    return {json::object{{"result", "ng"}, {"message", mainServerNodeMissing}},
            KTError::Newf("failed to get connection information for the main server: message:[{}]",
                          mainServerNodeMissing)};
  }
  auto external = config::GetExternal();
  json::object reply;
  reply["push_notification"] = external.PushNotification;
  reply["main_server"] = main ? json::value(support::RecordToJson(*main)) : json::value(nullptr);
  if (external.NodeConnections.empty()) {
    reply["relay_servers"] = nullptr;
  } else {
    json::array relays;
    for (const auto& c : external.NodeConnections) relays.push_back(support::RecordToJson(c));
    reply["relay_servers"] = std::move(relays);
  }
  return ok(std::move(reply));
}

ActionResult CommunicationCheckToRealtimeServer(const services::Services& services,
                                                const registry::SocketPtr& socket,
                                                const json::object& payload) {
  if (auto done = checkAdministrator(socket, payload)) return *done;

  auto url = GetStringFromMap("url", payload);
  if (url.err) return ng(payloadError("url", payload, url.err));
  auto portNumber = GetNumberFromMap("port", payload);
  if (portNumber.err) return ng(payloadError("port", payload, portNumber.err));
  auto ssl = GetBooleanFromMap("ssl", payload);
  if (ssl.err) return ng(payloadError("ssl", payload, ssl.err));
  // Any address an administrator names is tried: this is the tool for
  // finding out whether a server not yet configured can be reached.
  double port = std::trunc(portNumber.value);
  if (port < 1 || port > 65535) return ng(KTError::Newf("invalid port: port:[{}]", port));
  outbound::Setting setting{url.value, static_cast<int>(port),
                            std::string(CommunicationCheckRoute.path), ssl.value};
  // The post may take its whole deadline: it waits on the forwarding pool.
  // It goes out whatever the server's health record says, since finding
  // out whether a server answers again is what the check is for.
  auto check = [setting]() -> ActionResult {
    auto [result, err] = outbound::Post(std::nullopt, setting);
    if (err) return ng(err, result.value_or(json::object{}));
    return ok(result.value_or(json::object{}));
  };
  return handling::ReplyLater(services.tasks.Forwarding(), socket, payload,
                              std::string(CommunicationCheckToRealtimeServerAction),
                              std::move(check), [] { return ng(KTError::New(tasks::BusyText)); });
}

}  // namespace kestrova::frontend
