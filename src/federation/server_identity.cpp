// Server identity: every comparison is made on (host, TLS flag, port), hosts
// as exact byte strings. Errors are returned, never logged here.
#include "federation/server_identity.hpp"

#include "db/queries.hpp"
#include "registry/registry.hpp"

namespace kestrova::federation {

namespace {

// TLS only for exactly "on": upper-case forms and words such as true are
// plain HTTP.
bool isOn(const std::string& ssl) { return ssl == "on"; }

// All three fields must agree, so one host counts as two servers when it is named with and without
// TLS, or on two ports: host h with TLS on 443 does not match host h with TLS on 3000.
bool sameServer(const config::ConnectInfo& a, const config::ConnectInfo& b) {
  return a.URL == b.URL && a.Ssl == b.Ssl && a.Port.Value == b.Port.Value;
}

// The trace added here already carries the URL, so the matchers pass the error on as it is. On
// failure the value is an empty ConnectInfo, so check the error first.
Result<config::ConnectInfo> fromURL(const std::string& url) {
  auto [info, err] = config::SelectServerInfoFromUrl(url);
  if (err) {
    return {{},
            err.AddErrorTrace("failed to extract real-time server information from URL: url:[{}]",
                              url)};
  }
  return {info, {}};
}

// The i-th node connection as a server address; an absent port is 0.
config::ConnectInfo getConnectionItem(const config::ConfigNodeConnections& c) {
  // The configured text becomes a flag here, because sameServer compares flags. An entry with an
  // empty ssl text therefore matches plain HTTP targets only.
  return config::ConnectInfo{c.URL, isOn(c.Ssl), c.Port};
}

}  // namespace

// A host outside the allowed list ends the check with false and no error. The list can hold
// several names, so only the TLS flag and the port are compared with the node's own settings.
Result<bool> IsMatchWithLocalServer(const std::string& url) {
  auto [target, err] = fromURL(url);
  if (err) return {false, err};
  if (!config::ContainedInAllowBatchHost(target.URL)) return {false, {}};
  auto node = config::GetNode();
  return {target.Ssl == isOn(node.SSL) && target.Port.Value == node.Port.Value, {}};
}

Result<bool> IsMatchRealTimeUrl(const std::string& url) {
  // This test precedes parsing, so on a server that is not external even a malformed URL gives
  // false instead of an error.
  if (!config::IsExternal()) return {false, {}};
  auto [target, err] = fromURL(url);
  if (err) return {false, err};
  auto realtimeurl = config::GetExternal().Realtimeurl;
  // The configured URL goes through the same parser as the target, so both sides of the comparison
  // are derived by the same rules.
  auto [own, ownErr] = config::SelectServerInfoFromUrl(realtimeurl);
  if (ownErr) {
    return {false, ownErr.AddErrorTrace("failed to extract real-time server information from "
                                        "\"external.realtimeurl\": url:[{}]",
                                        realtimeurl)};
  }
  return {sameServer(target, own), {}};
}

Result<bool> IsMatchWithFullBrowserPath(const std::string& url) {
  if (config::IsExternal()) return {false, {}};
  auto [target, err] = fromURL(url);
  if (err) return {false, err};
  // The query runs only after the target has parsed, so a malformed URL costs no database access.
  auto [base, dbErr] = db::FetchFullBrowserPath();
  if (dbErr) return {false, dbErr.AddErrorTrace("failed to fetch Kestrova basic URL")};
  auto [baseInfo, baseErr] = config::SelectServerInfoFromUrl(base);
  if (baseErr) {
    return {false,
            baseErr.AddErrorTrace(
                "failed to extract real-time server information from Kestrova basic URL: url:[{}]",
                base)};
  }
  // The real-time service lives on the main application's host but on its
  // own port: the base URL's scheme and port play no part.
  auto node = config::GetNode();
  // With a base URL on host h with TLS, and a node with SSL "off" and port 3000, the match is h
  // without TLS on port 3000; the base URL itself does not match.
  return {target.URL == baseInfo.URL && target.Ssl == isOn(node.SSL) &&
              target.Port.Value == node.Port.Value,
          {}};
}

// There are three outcomes: an error, no value without an error, or a connection. Callers must
// test the error first and then the optional before they dereference it.
Result<std::optional<config::ConnectInfo>> GetMainServerConnection() {
  if (!config::IsExternal()) return {std::nullopt, {}};
  auto external = config::GetExternal();
  auto [fromMain, err] = config::SelectServerInfoFromUrl(external.MainServerURL);
  if (err) {
    return {std::nullopt, err.AddErrorTrace("failed to extract real-time server information from "
                                            "\"external.main_server_url\": url:[{}]",
                                            external.MainServerURL)};
  }
  // main_server_url names the main application; its real-time service
  // listens on 3000 unless main_server_node says otherwise.
  config::ConnectInfo info{fromMain.URL, fromMain.Ssl, config::DefaultServerPort};
  // An absent node is replaced by a default one, so the overrides below need no separate case for
  // it.
  const auto& node = external.MainServerNode.value_or(config::ConfigMainServerNode{});
  // Each field overrides on its own: a node that gives only port 4000 keeps the host and TLS flag
  // of main_server_url.
  if (!node.URL.empty()) info.URL = node.URL;
  // Empty text means "not given" here. Passing it to isOn would turn TLS off for a main_server_url
  // that uses it.
  if (!node.Ssl.empty()) info.Ssl = isOn(node.Ssl);
  if (node.Port.Value != 0) info.Port = node.Port;
  return {info, {}};
}

Result<bool> IsMatchWithMainServer(const std::string& url) {
  auto [target, err] = fromURL(url);
  if (err) return {false, err};
  auto [main, mainErr] = GetMainServerConnection();
  if (mainErr)
    return {false, mainErr.AddErrorTrace(
                       "failed to get connection information of \"external.main_server_node\"")};
  // An empty optional gives false before it can be dereferenced.
  return {main && sameServer(target, *main), {}};
}

Result<bool> IsMatchNodeConnections(const std::string& url) {
  auto [target, err] = fromURL(url);
  if (err) return {false, err};
  // The first matching entry ends the search, and an empty list gives false.
  for (const auto& c : config::GetExternal().NodeConnections) {
    if (sameServer(getConnectionItem(c), target)) return {true, {}};
  }
  return {false, {}};
}

// Whether url names this server: its local address, else its own public
// address (the realtime URL on an external server, the basic URL otherwise).
Result<bool> MatchLocalCall(const std::string& url) {
  // Asked first because a match here settles the answer without the database query that the basic
  // URL needs.
  auto [local, err] = IsMatchWithLocalServer(url);
  if (err)
    return {false,
            err.AddErrorTrace("unable to determine if URL matches the local real-time server URL")};
  if (local) return {true, {}};
  if (config::IsExternal()) {
    auto [own, ownErr] = IsMatchRealTimeUrl(url);
    if (ownErr)
      return {false,
              ownErr.AddErrorTrace("unable to determine if URL matches \"external.realtimeurl\"")};
    return {own, {}};
  }
  auto [base, baseErr] = IsMatchWithFullBrowserPath(url);
  if (baseErr)
    return {false,
            baseErr.AddErrorTrace("unable to determine if URL matches the Kestrova basic URL")};
  return {base, {}};
}

// The checks run in order: this server, the main server, the node connections. The first match
// allows the request, and the first error ends the search without trying the rest.
Result<bool> IsRequestAllowed(const std::string& url) {
  auto [own, err] = MatchLocalCall(url);
  if (err) return {false, err};
  if (own) return {true, {}};
  if (config::IsExternal()) {
    auto [main, mainErr] = IsMatchWithMainServer(url);
    if (mainErr)
      return {false, mainErr.AddErrorTrace(
                         "unable to determine if URL matches \"external.main_server_node\"")};
    if (main) return {true, {}};
  }
  if (config::ValidateNodeConnection()) {
    auto [node, nodeErr] = IsMatchNodeConnections(url);
    if (nodeErr)
      return {false, nodeErr.AddErrorTrace(
                         "unable to determine if URL matches \"external.node_connections\"")};
    if (node) return {true, {}};
  }
  // A URL that matches nothing is refused by the value alone. The error stays empty, so callers
  // must look at both.
  return {false, {}};
}

// The lookup uses the view the caller already holds, so the URL belongs to the same registry state
// as the caller's other reads. An unknown user is an error, unlike a known user with an empty URL.
Result<std::string> GetUrlToCall(const registry::ReadView& view, const std::string& userID) {
  const auto* info = view.Find(userID);
  if (!info) {
    return {{},
            KTError::Newf("user information for this ID[{}] does not exist", userID)
                .AddErrorTrace("unable to get the calling party URL because it failed to get the "
                               "calling party's user information: userID:[{}]",
                               userID)};
  }
  return {info->WebRTC.From, {}};
}

}  // namespace kestrova::federation
