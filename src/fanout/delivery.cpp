#include "fanout/delivery.hpp"

#include "logging/log.hpp"
#include "registry/registry.hpp"
#include "tasks/task_pool.hpp"

#include <cmath>
#include <utility>

namespace kestrova::fanout {

namespace json = support::json;

namespace {

// JSON has no text for NaN or the infinities; a payload holding one cannot
// be sent, and saying so beats writing a frame the clients cannot parse.
std::string unsupportedValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return "json: unsupported value: NaN";
      if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
      return {};
    }
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        auto msg = unsupportedValue(e);
        if (!msg.empty()) return msg;
      }
      return {};
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        auto msg = unsupportedValue(kv.value());
        if (!msg.empty()) return msg;
      }
      return {};
    default:
      return {};
  }
}

using Frame = std::shared_ptr<const std::string>;

void logVanished(const std::string& tag, const std::string& socketID) {
  logging::Error(tag, KTError::Newf("WebSocket session is not present: id:[{}]", socketID));
}

// Queues the frame on each socket of the user's sessions that is still
// registered; the others are logged and skipped. Walks the registry in
// place: a user with 10,000 sockets costs no list of their ids. The caller
// holds the registry lock.
void writeToUser(const registry::Store& store, const std::string& userID, const std::string& excludedSocketID,
                 const Frame& frame, const std::string& tag) {
  const auto& users = store.GetAll();
  auto user = users.find(userID);
  if (user == users.end()) return;
  registry::SendBatch batch;
  for (const auto& [sessionID, session] : user->second.Sessions) {
    for (const auto& [socketID, state] : session.AutoState) {
      if (!excludedSocketID.empty() && socketID == excludedSocketID) continue;
      const auto& socket = store.GetSocket(socketID);
      if (!socket) {
        logVanished(tag, socketID);
        continue;
      }
      socket->Send(frame);
    }
  }
}

// The sockets of every user that is not offline; the caller holds the lock.
void writeToPresentUsers(const registry::Store& store, const std::vector<std::string>& userIDs,
                         const Frame& frame, const std::string& tag) {
  registry::SendBatch batch;
  for (const auto& userID : userIDs) {
    if (store.GetStateByUserID(userID).value == "offline") continue;
    writeToUser(store, userID, {}, frame, tag);
  }
}

}  // namespace

Payload::Payload(const json::object& map) : value_(map), isMap_(true) {}

Result<std::shared_ptr<const std::string>> Payload::Encode() const {
  auto msg = unsupportedValue(value_);
  if (!msg.empty()) return {nullptr, KTError::New(msg)};
  std::string text = isMap_ ? support::EncodeMap(value_) : support::Encode(value_);
  return {std::make_shared<const std::string>(std::move(text)), {}};
}

std::string Payload::ActionTag() const {
  if (!isMap_) return {};
  const auto* action = value_.get_object().if_contains("action");
  if (!action || !action->is_string()) return {};
  return std::string(action->get_string());
}

std::string Payload::PlusV() const {
  if (plusV_) return plusV_();
  return support::PlusV(value_);
}

KTError sendNotify(const std::vector<std::string>& userIDs, const Payload& payload) {
  if (logging::DebugEnabled()) {
    logging::Debugf("send params:  {}, userIDs: {}", payload.PlusV(), support::PlusV(userIDs));
  }
  auto [frame, err] = payload.Encode();
  if (err) {
    return KTError::Newf("failed to parse send parameters: sendParameter:[{}] error:[{}]",
                         payload.PlusV(), err.Error());
  }
  tasks::Start([userIDs, frame = std::move(frame), tag = payload.ActionTag()] {
    auto& store = registry::Store::Instance();
    {
      registry::WriteLock lock(store);
      for (const auto& userID : userIDs) store.DeleteExpiredSession(userID);
    }
    // The registry may change between the sweep and the writes; a socket
    // that closed in between is simply not listed any more.
    registry::ReadLock lock(store);
    writeToPresentUsers(store, userIDs, frame, tag);
  });
  return {};
}

KTError SendNotifyWithoutSpecifiedId(const std::string& userID, const std::string& excludedSocketID,
                                     const Payload& payload, bool lockHeld) {
  if (logging::DebugEnabled()) {
    logging::Debugf("send params:  {}, userID: {}", payload.PlusV(), userID);
  }
  auto [frame, err] = payload.Encode();
  if (err) {
    return KTError::Newf("failed to parse send parameters: sendParameter:[{}] error:[{}]",
                         payload.PlusV(), err.Error());
  }
  auto& store = registry::Store::Instance();
  std::optional<registry::WriteLock> lock;
  if (!lockHeld) lock.emplace(store);
  store.DeleteExpiredSession(userID);
  writeToUser(store, userID, excludedSocketID, frame, payload.ActionTag());
  return {};
}

KTError ToUser(const std::string& userID, const std::string& excludedSocketID, const Payload& payload) {
  auto& store = registry::Store::Instance();
  registry::ReadLock lock(store);
  const auto& users = store.GetAll();
  auto user = users.find(userID);
  if (user == users.end()) return {};
  // Encoded at the first socket, once: a user without sockets never meets
  // an encoding failure, as if each socket encoded for itself.
  Frame frame;
  registry::SendBatch batch;
  for (const auto& [sessionID, session] : user->second.Sessions) {
    for (const auto& [socketID, state] : session.AutoState) {
      if (!excludedSocketID.empty() && socketID == excludedSocketID) continue;
      const auto& socket = store.GetSocket(socketID);
      if (!socket) return KTError::Newf("WebSocket session is not present: id:[{}]", socketID);
      if (!frame) {
        auto encoded = payload.Encode();
        if (encoded.err) {
          return KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]", payload.PlusV(),
                               encoded.err.Error());
        }
        frame = std::move(encoded.value);
      }
      socket->Send(frame);
    }
  }
  return {};
}

KTError ToUsers(const std::vector<std::string>& userIDs, const Payload& payload) {
  auto [frame, err] = payload.Encode();
  if (err) {
    return KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]", payload.PlusV(),
                         err.Error());
  }
  auto& store = registry::Store::Instance();
  registry::SendBatch batch;
  for (const auto& userID : userIDs) {
    // Presence is read before the sweep: a user whose sessions all expired
    // a moment ago is still looked at, and then has no sockets left.
    if (store.GetStateByUserID(userID).value == "offline") continue;
    store.DeleteExpiredSession(userID);
    writeToUser(store, userID, {}, frame, {});
  }
  return {};
}

}  // namespace kestrova::fanout
