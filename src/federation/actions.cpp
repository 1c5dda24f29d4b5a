// The administrator's actions: show the federation set-up and test the
// connection to another real-time server.
#include "federation/actions.hpp"

#include "config/config.hpp"
#include "db/queries.hpp"
#include "federation/forwarding.hpp"
#include "federation/server_identity.hpp"
#include "logging/log.hpp"
#include "outbound/client.hpp"
#include "registry/registry.hpp"

#include <cmath>

namespace kestrova::federation {

namespace {

// Two actions for administrators: one reports the main server, relay servers and push setting from
// the configuration, the other posts to a named server to find out whether it answers. Both start
// with checkAdministrator, which either hands back a finished result or lets the action go on.
// Payload fields are checked for presence and type before they are read, and a bad one becomes an
// "ng" reply beside an error for the calling code. The socket registry is only read, under a brief
// lock.
constexpr std::string_view checkTag = "request_modify_connect_auto";
constexpr std::string_view mainServerNodeMissing = "\"main_server_node.url\" is not specified";

// "result" is written last, so it replaces one that came in with a peer's reply.
registry::ActionResult ok(json::object reply = {}) {
  reply["result"] = "ok";
  return {std::move(reply), {}};
}

// err goes out twice: as text under "error" in the reply and as the result's own error. An empty
// err leaves "error" out.
registry::ActionResult ng(const KTError& err, json::object reply = {}) {
  reply["result"] = "ng";
  if (err) reply["error"] = err.Error();
  return {std::move(reply), err};
}

// The value under key, or the payload accessors' error for it.
Result<const json::value*> valueOf(const json::object& payload, std::string_view key) {
  // The pointer handed back points into payload, so it is good only while payload lives unchanged.
  auto it = payload.find(key);
  if (it == payload.end()) return {nullptr, KTError::Newf("key [{}] is not present", key)};
  return {&it->value(), {}};
}

// Keeps a missing key apart from a wrong type: without "port" the error reads "key [port] is not
// present", with a string there it reads "key [port] is not number".
template <class Check>
KTError expect(const json::object& payload, std::string_view key, std::string_view kind, Check check) {
  auto [v, err] = valueOf(payload, key);
  if (err) return err;
  if (!check(*v)) return KTError::Newf("key [{}] is not {}", key, kind);
  return {};
}

KTError payloadError(std::string_view key, const json::object& payload, const KTError& cause) {
  return KTError::Newf("failed to get \"{}\": payload:[{}] error:[{}]", key, maskedPlusV(payload), cause.Error());
}

// Steps shared by both actions: the payload's session must be an
// administrator's, and this socket must be one of that administrator's.
// Returns a reply when the action ends here.
std::optional<registry::ActionResult> checkAdministrator(const registry::SocketPtr& socket,
                                                         const json::object& payload) {
  // Has to precede at() and get_string() below, which throw on a missing key or another type.
  if (auto err = expect(payload, "session_id", "string", [](const json::value& v) { return v.is_string(); })) {
    return ng(payloadError("session_id", payload, err));
  }
  std::string sessionID(payload.at("session_id").get_string());
  auto [session, err] = db::FetchSessionForAdministrator(sessionID);
  if (err) {
    // ErrorField is read although the fetch failed: it gives the reply its "error_no".
    return ng(err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", sessionID),
              json::object{{"error_no", session.ErrorField}});
  }

  // Nothing changes here: a shared lock suffices, and it is let go before
  // anything is logged or any request leaves this server.
  std::string socketSession = socket ? socket->Get("session_id") : std::string();
  bool known = false, sessionKnown = false;
  {
    registry::ReadView view;
    // info points into the registry and may be used only while view holds the lock, so just two
    // flags leave this block.
    const auto* info = view.Find(session.UserID);
    known = info != nullptr;
    sessionKnown = known && info->Sessions.contains(socketSession);
  }
  if (!known) {
    logging::Infof(checkTag, "unable to get user information: userID:[{}]", session.UserID);
    return ok();
  }
  // A null socket and one without a "session_id" both arrive here as an empty string. This test
  // comes before the sessionKnown one so that they get their own error.
  if (socketSession.empty()) {
    auto result = ok();
    result.err = KTError::New("unknown socket");
    return result;
  }
  if (!sessionKnown) {
    logging::Infof(checkTag, "unable to get user session information: userID:[{}] sessionID:[{}]", session.UserID,
                   socketSession);
    return ok();
  }
  return std::nullopt;
}

}  // namespace

registry::ActionResult RequestNetworkSeparateServer(const registry::SocketPtr& socket, const json::object& payload) {
  if (auto done = checkAdministrator(socket, payload)) return *done;

  auto [main, err] = GetMainServerConnection();
  if (err) {
    return {json::object{{"result", "ng"}, {"message", mainServerNodeMissing}},
            KTError::Newf("failed to get connection information for the main server: message:[{}]",
                          mainServerNodeMissing)};
  }
  // Both settings below are read from this one copy.
  auto external = config::GetExternal();
  json::object reply;
  reply["push_notification"] = external.PushNotification;
  reply["main_server"] = main ? json::value(support::RecordToJson(*main)) : json::value(nullptr);
  // No relay servers is shown as null, not as an empty array, just as a missing main server is
  // null; the keys themselves stay in the reply.
  if (external.NodeConnections.empty()) {
    reply["relay_servers"] = nullptr;
  } else {
    json::array relays;
    for (const auto& c : external.NodeConnections) relays.push_back(support::RecordToJson(c));
    reply["relay_servers"] = std::move(relays);
  }
  return ok(std::move(reply));
}

registry::ActionResult CommunicationCheckToRealtimeServer(const registry::SocketPtr& socket,
                                                          const json::object& payload) {
  if (auto done = checkAdministrator(socket, payload)) return *done;

  if (auto err = expect(payload, "url", "string", [](const json::value& v) { return v.is_string(); })) {
    return ng(payloadError("url", payload, err));
  }
  if (auto err = expect(payload, "port", "number", [](const json::value& v) { return v.is_number(); })) {
    return ng(payloadError("port", payload, err));
  }
  if (auto err = expect(payload, "ssl", "boolean", [](const json::value& v) { return v.is_bool(); })) {
    return ng(payloadError("ssl", payload, err));
  }
  // Any address an administrator names is tried: this is the tool for
  // finding out whether a server not yet configured can be reached.
  double port = std::trunc(payload.at("port").to_number<double>());
  if (port < 1 || port > 65535) return ng(KTError::Newf("invalid port: port:[{}]", port));
  outbound::Setting setting{std::string(payload.at("url").get_string()), static_cast<int>(port),
                            "/communication_check", payload.at("ssl").get_bool()};
  // Posts directly, without the AdmitPeer step that forwarding.cpp puts before its posts, and
  // sends no parameters.
  auto [result, err] = outbound::Post(std::nullopt, setting);
  // A failed post may still carry a reply; its fields are kept and "result" and "error" are added
  // to them.
  if (err) return ng(err, result.value_or(json::object{}));
  return ok(result.value_or(json::object{}));
}

}  // namespace kestrova::federation
