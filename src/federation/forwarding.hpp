// Forwarding of requests between the real-time servers of one installation.
// The server that first receives an event handles it locally and forwards a
// copy, marked "isForwarded", to its main server and node connections; a
// forwarded copy is handled locally and never forwarded again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "outbound/client.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::federation {

namespace json = support::json;

// The decoded replies of forwarded posts (for a failed post, CreateError's
// object).
struct ForwardResult {
  std::vector<json::object> replies;
  std::vector<KTError> errors;
};

struct ReplyResult {
  std::optional<json::object> reply;
  KTError err;
};

// ---------------------------------------------------------------------------
// Conversion of any request value into a JSON object map.

namespace detail {
Result<json::object> toMapFromJson(const json::value& v, const std::string& shown);
}  // namespace detail

// The %+v text of a value with its secret fields masked.
template <class T>
std::string MaskedPlusV(const T& value) {
  if constexpr (support::Record<T>) {
    T copy = value;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::decay_t<decltype(copy.*(f.member))>;
                if constexpr (std::is_same_v<M, std::string>) {
                  if (support::IsSecretKey(f.key)) {
                    copy.*(f.member) = std::string(outbound::SecretMask);
                  }
                }
              }(),
              ...);
        },
        T::Fields());
    return support::PlusV(copy);
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::value>) {
    return support::PlusV(outbound::MaskSecrets(value));
  } else {
    return support::PlusV(value);
  }
}

// Any value (record, JSON object or value, map) to a JSON object map.
template <class T>
Result<json::object> ToMapFromInterface(const T& value) {
  if constexpr (std::is_same_v<T, json::object>) {
    return {value, {}};
  } else {
    return detail::toMapFromJson(support::ToJson(value), MaskedPlusV(value));
  }
}

// ---------------------------------------------------------------------------
// The forwarding operations on converted maps. The templates below convert
// first and keep the caller's value for the traces.

namespace detail {
bool needRequestToOther(const Result<json::object>& converted, const std::string& shown);
ReplyResult requestToMainServer(const std::string& path, const Result<json::object>& converted,
                                const std::string& shown);
ForwardResult requestToNodeConnections(tasks::Pools& pools, const std::string& path,
                                       const Result<json::object>& converted,
                                       const std::string& shown);
ForwardResult requestToOthers(tasks::Pools& pools, const std::string& path,
                              const Result<json::object>& converted, const std::string& shown);
void asyncRequestToOthers(tasks::Pools& pools, std::string path,
                          std::function<Result<json::object>()> convert,
                          std::function<std::string()> show);
ReplyResult request(const std::string& url, const std::string& path,
                    const Result<json::object>& converted, const std::string& shown);
}  // namespace detail

// The payload still has to be forwarded: network separation is on and the
// payload is not itself a forwarded copy.
template <class T>
bool NeedRequestToOther(const T& payload) {
  return detail::needRequestToOther(ToMapFromInterface(payload), MaskedPlusV(payload));
}

// To the main server (relay servers only); nothing on other servers.
template <class T>
ReplyResult RequestToMainServer(const std::string& path, const T& params) {
  return detail::requestToMainServer(path, ToMapFromInterface(params), MaskedPlusV(params));
}

// To every node connection at once, each post on a task of the posting
// pool; one reply per node connection.
template <class T>
ForwardResult RequestToNodeConnections(tasks::Pools& pools, const std::string& path,
                                       const T& params) {
  return detail::requestToNodeConnections(pools, path, ToMapFromInterface(params),
                                          MaskedPlusV(params));
}

// To the main server first, then to the node connections; waits for all.
template <class T>
ForwardResult RequestToOthers(tasks::Pools& pools, const std::string& path, const T& params) {
  return detail::requestToOthers(pools, path, ToMapFromInterface(params), MaskedPlusV(params));
}

// RequestToOthers on a task of the forwarding pool: returns at once, logs
// failures and drops the replies. The value is copied, so the caller may
// change its own.
template <class T>
void AsyncRequestToOthers(tasks::Pools& pools, std::string path, T params) {
  auto shared = std::make_shared<const T>(std::move(params));
  detail::asyncRequestToOthers(
      pools, std::move(path), [shared] { return ToMapFromInterface(*shared); },
      [shared] { return MaskedPlusV(*shared); });
}

// To the one server named by url, only when this server may talk to it.
template <class T>
ReplyResult Request(const std::string& url, const std::string& path, const T& params) {
  return detail::request(url, path, ToMapFromInterface(params), MaskedPlusV(params));
}

// Logs each error of a forward to the other servers, with the path, under
// "network_separation"; refusals of a peer that is down are left out (they
// are counted, and logged once per spell).
void LogForwardErrors(const std::string& path, const std::vector<KTError>& errors);

// This server performs the once-per-installation deliveries (push
// notifications, the AI relay).
bool NeedSendPushNotification();

}  // namespace kestrova::federation
