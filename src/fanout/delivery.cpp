#include "fanout/delivery.hpp"

#include "logging/log.hpp"
#include "metrics/registry.hpp"
#include "registry/registry.hpp"
#include "fanout/send_batch.hpp"
#include "tasks/task_pool.hpp"

#include <chrono>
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

using Clock = std::chrono::steady_clock;

metrics::Histogram& fanoutDuration = metrics::Registry::Default().AddHistogram(
    "kestrova_fanout_duration_seconds",
    "Time from a notification's trigger until its last frame is queued to the sockets' I/O loops.",
    metrics::LatencyBuckets());

// Observes the time from its making (or a given trigger) to its end: the
// fan-out's frames are handed over by then, as each operation below ends
// its outermost send batch before returning.
class FanoutTimer {
 public:
  explicit FanoutTimer(Clock::time_point trigger = Clock::now()) : trigger_(trigger) {}
  ~FanoutTimer() { fanoutDuration.Observe(std::chrono::duration<double>(Clock::now() - trigger_).count()); }
  FanoutTimer(const FanoutTimer&) = delete;
  FanoutTimer& operator=(const FanoutTimer&) = delete;

 private:
  Clock::time_point trigger_;
};

// Queues the frame on each socket of the user's sessions that is still
// registered and notes the others. Walks the registry in place: a user with
// 10,000 sockets costs no list of their ids.
void writeToUser(const registry::ReadView& view, const std::string& userID, const std::string& excludedSocketID,
                 const Frame& frame, VanishedSockets& vanished) {
  SendBatch batch;
  view.ForEachSocket(userID, excludedSocketID, [&](const std::string& socketID, const registry::SocketPtr& socket) {
    if (socket) {
      socket->Send(frame);
    } else {
      vanished.ids.push_back(socketID);
    }
    return true;
  });
}

// The sockets of every user that is not offline.
void writeToPresentUsers(const registry::ReadView& view, const std::vector<std::string>& userIDs,
                         const Frame& frame, VanishedSockets& vanished) {
  SendBatch batch;
  for (const auto& userID : userIDs) {
    if (view.GetStateByUserID(userID) == "offline") continue;
    writeToUser(view, userID, {}, frame, vanished);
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
  tasks::Start([userIDs, frame = std::move(frame), tag = payload.ActionTag(), trigger = Clock::now()] {
    {
      registry::WriteView view;
      for (const auto& userID : userIDs) view.DeleteExpiredSession(userID);
    }
    // The registry may change between the sweep and the writes; a socket
    // that closed in between is simply not listed any more.
    VanishedSockets vanished{tag, {}};
    {
      // From the call on: the wait for a worker is part of the fan-out.
      FanoutTimer timer(trigger);
      registry::ReadView view;
      writeToPresentUsers(view, userIDs, frame, vanished);
    }
    vanished.Log();
  });
  return {};
}

void VanishedSockets::Log() const {
  for (const auto& id : ids) logging::Error(tag, KTError::Newf("WebSocket session is not present: id:[{}]", id));
}

KTError SendNotifyWithoutSpecifiedId(const std::string& userID, const std::string& excludedSocketID,
                                     const Payload& payload) {
  if (logging::DebugEnabled()) {
    logging::Debugf("send params:  {}, userID: {}", payload.PlusV(), userID);
  }
  VanishedSockets vanished;
  KTError err;
  {
    registry::WriteView view;
    err = SendNotifyWithoutSpecifiedId(view, userID, excludedSocketID, payload, vanished);
  }
  vanished.Log();
  return err;
}

KTError SendNotifyWithoutSpecifiedId(registry::WriteView& view, const std::string& userID,
                                     const std::string& excludedSocketID, const Payload& payload,
                                     VanishedSockets& vanished) {
  FanoutTimer timer;
  auto [frame, err] = payload.Encode();
  if (err) {
    return KTError::Newf("failed to parse send parameters: sendParameter:[{}] error:[{}]",
                         payload.PlusV(), err.Error());
  }
  vanished.tag = payload.ActionTag();
  view.DeleteExpiredSession(userID);
  writeToUser(view, userID, excludedSocketID, frame, vanished);
  return {};
}

KTError ToUser(const std::string& userID, const std::string& excludedSocketID, const Payload& payload) {
  // Encoded at the first socket, once: a user without sockets never meets
  // an encoding failure, as if each socket encoded for itself.
  Frame frame;
  KTError encodeErr;
  std::string vanished;
  {
    FanoutTimer timer;
    registry::ReadView view;
    SendBatch batch;
    view.ForEachSocket(userID, excludedSocketID, [&](const std::string& socketID, const registry::SocketPtr& socket) {
      if (!socket) {
        vanished = socketID;
        return false;
      }
      if (!frame) {
        auto encoded = payload.Encode();
        if (encoded.err) {
          encodeErr = encoded.err;
          return false;
        }
        frame = std::move(encoded.value);
      }
      socket->Send(frame);
      return true;
    });
  }
  if (!vanished.empty()) return KTError::Newf("WebSocket session is not present: id:[{}]", vanished);
  if (encodeErr) {
    return KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]", payload.PlusV(), encodeErr.Error());
  }
  return {};
}

KTError ToUsers(registry::WriteView& view, const std::vector<std::string>& userIDs, const Payload& payload,
                VanishedSockets& vanished) {
  FanoutTimer timer;
  auto [frame, err] = payload.Encode();
  if (err) {
    return KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]", payload.PlusV(),
                         err.Error());
  }
  SendBatch batch;
  for (const auto& userID : userIDs) {
    // Presence is read before the sweep: a user whose sessions all expired
    // a moment ago is still looked at, and then has no sockets left.
    if (view.GetStateByUserID(userID) == "offline") continue;
    view.DeleteExpiredSession(userID);
    writeToUser(view, userID, {}, frame, vanished);
  }
  return {};
}

}  // namespace kestrova::fanout
