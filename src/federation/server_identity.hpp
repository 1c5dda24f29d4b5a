// Which server a URL names: this one, the main server, a node connection,
// or one this server must not talk to. Nothing is cached: every answer is
// worked out from the configuration, the installation's base URL in the
// database and the registry at the time of the call.
#pragma once

#include <optional>
#include <string>

#include "config/config.hpp"
#include "registry/registry.hpp"
#include "support/kt_error.hpp"

namespace kestrova::federation {

// The URL names this server by one of its own host names or addresses.
Result<bool> IsMatchWithLocalServer(const std::string& url);
// On a relay server: the URL names this server by external.realtimeurl.
Result<bool> IsMatchRealTimeUrl(const std::string& url);
// On a server that is not a relay: the URL names this server by the
// installation's base URL (one database query).
Result<bool> IsMatchWithFullBrowserPath(const std::string& url);
// The URL names the main server's real-time service.
Result<bool> IsMatchWithMainServer(const std::string& url);
// The URL names one of external.node_connections.
Result<bool> IsMatchNodeConnections(const std::string& url);

// The main server's real-time service; nothing on a server that is not a
// relay.
Result<std::optional<config::ConnectInfo>> GetMainServerConnection();

// A call party registered with this origin URL is connected to this server.
Result<bool> MatchLocalCall(const std::string& url);

// This server may send a forwarded request to the URL.
Result<bool> IsRequestAllowed(const std::string& url);

// The call origin URL of a user (empty when the user is in no call), read
// through the caller's view.
Result<std::string> GetUrlToCall(const registry::ReadView& view, const std::string& userID);

}  // namespace kestrova::federation
