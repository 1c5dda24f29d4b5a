/*
 * Sends encoded frames to the open sockets of a list of users. A payload is checked and encoded
 * once into shared bytes, then Deliver walks the registry under a view, queues the right frame on
 * the sockets the policy allows, and notes expired sessions and vanished sockets on the way.
 * Removal and logging come after the walk: sessions are deleted through an exclusive view, and log
 * lines are written once the view is let go. Under a caller's view, Deliver takes none of its own
 * and leaves the logging to that caller.
 */
#include "fanout/delivery.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "fanout/send_batch.hpp"
#include "logging/log.hpp"
#include "metrics/registry.hpp"
#include "registry/registry.hpp"

namespace kestrova::fanout {

namespace json = support::json;

namespace {

// JSON has no text for NaN or the infinities; a payload holding one cannot
// be sent, and saying so beats writing a frame the clients cannot parse.
std::string unsupportedValue(const json::value& v) {
  // The search is depth first and the first bad number decides the message: {"a":[1,NaN]} goes
  // through object, array and double and returns the NaN text. An empty result means no such
  // number was found.
  switch (v.kind()) {
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return "json: unsupported value: NaN";
      if (std::isinf(d)) {
        return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
      }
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

using Clock = std::chrono::steady_clock;

metrics::Histogram& fanoutDuration = metrics::Registry::Default().AddHistogram(
    "kestrova_fanout_duration_seconds",
    "Time from a notification's trigger until its last frame is queued to the sockets' I/O loops.",
    metrics::LatencyBuckets());

// Observes the time from its making to Stop (or its end): the delivery's
// frames are handed over by then, as its send batch has ended.
class FanoutTimer {
 public:
  FanoutTimer() = default;
  ~FanoutTimer() { Stop(); }
  FanoutTimer(const FanoutTimer&) = delete;
  FanoutTimer& operator=(const FanoutTimer&) = delete;

  void Stop() {
    // Deliver stops the timer early on some paths and the destructor calls Stop again; the flag
    // keeps that to one observation per delivery.
    if (stopped_) return;
    stopped_ = true;
    fanoutDuration.Observe(std::chrono::duration<double>(Clock::now() - trigger_).count());
  }

 private:
  Clock::time_point trigger_ = Clock::now();
  bool stopped_ = false;
};

// One walk of the registry under a view: the frames go to the sockets, the
// rest is noted for after the view (nothing is logged under it).
struct Walk {
  // These references point at objects Deliver holds or was given, so a Walk must not outlive that
  // call.
  const Frames& frames;
  const Policy& policy;
  VanishedSockets& vanished;
  std::vector<std::string> expiredUsers;  // users with sessions to remove
  std::string stoppedAt;                  // the vanished socket that ended it

  void run(const registry::ReadView& view, Audience users) {
    SendBatch batch;
    const bool skipExpired = policy.expired == Policy::Expired::SkipAndRemove;
    // One reading serves the whole walk, so all sessions are judged against the same instant.
    const auto now = std::chrono::system_clock::now();
    for (const auto& userID : users) {
      const auto* user = view.Find(userID);
      // A user the registry does not know is passed over without an error.
      if (!user) continue;
      bool expired = false;
      if (policy.offline == Policy::Offline::Skip && user->Offline()) {
        // Not written to, but its expired sessions go all the same.
        for (const auto& [sessionID, session] : user->Sessions) {
          expired = expired || session.ExpiredAt(now);
        }
      } else {
        for (const auto& [sessionID, session] : user->Sessions) {
          if (skipExpired && session.ExpiredAt(now)) {
            expired = true;
            continue;
          }
          // An empty onlySessions takes every session; it is tested first because calling an empty
          // std::function throws.
          if (policy.onlySessions && !policy.onlySessions(session)) continue;
          // A false ends the walk for the whole audience, not just for this user.
          if (!toSession(session)) return;
        }
      }
      // The offline branch sets expired whatever the policy says, so testing skipExpired here is
      // what keeps those sessions under Expired::Reach. A user is noted once per visit, however
      // many sessions have expired.
      if (expired && skipExpired) expiredUsers.push_back(userID);
    }
  }

  bool toSession(const registry::Session& session) {
    const Frame& frame = frames.For(session.Kind);
    return registry::ForEachSocketOf(
        session, policy.excludedSocketID,
        [&](const std::string& socketID, const registry::SocketPtr& socket) {
          if (socket) {
            socket->Send(frame);
            return true;
          }
          if (policy.vanished == Policy::Vanished::StopWithError) {
            stoppedAt = socketID;
            return false;
          }
          vanished.sockets.push_back({session.Kind, socketID});
          return true;
        });
  }
};

}  // namespace

Payload::Payload(const json::object& map) : value_(map), isMap_(true) {}

Result<std::shared_ptr<const std::string>> Payload::Encode() const {
  // Checked before encoding, so a payload with a bad number gives a null frame and the error text.
  auto msg = unsupportedValue(value_);
  if (!msg.empty()) return {nullptr, KTError::New(msg)};
  std::string text = isMap_ ? support::EncodeMap(value_) : support::Encode(value_);
  return {std::make_shared<const std::string>(std::move(text)), {}};
}

std::string Payload::ActionTag() const {
  // Must come first: value_ is only sure to be an object when the payload was made from a map. A
  // missing or non-text action gives an empty tag, not an error.
  if (!isMap_) return {};
  const auto* action = value_.get_object().if_contains("action");
  if (!action || !action->is_string()) return {};
  return std::string(action->get_string());
}

std::string Payload::PlusV() const {
  // Set only for a record, and it reads the caller's record itself, which must still be alive
  // here.
  if (plusV_) return plusV_();
  return support::PlusV(value_);
}

Frames Frames::One(Frame frame, std::string tag) {
  Frames f;
  // All three pointers share one string, so For can answer any device kind without a special case.
  // perDevice_ stays false, which gives the general log line.
  f.other_ = f.ios_ = f.android_ = std::move(frame);
  f.tag_ = std::move(tag);
  return f;
}

Frames Frames::PerDevice(Frame browser, Frame ios, Frame android, std::string tag) {
  Frames f;
  f.other_ = std::move(browser);
  f.ios_ = std::move(ios);
  f.android_ = std::move(android);
  f.tag_ = std::move(tag);
  f.perDevice_ = true;
  return f;
}

Result<Frames> Frames::Of(const Payload& payload) {
  auto [frame, err] = payload.Encode();
  if (err) {
    return {Frames{},
            KTError::Newf("failed to parse send parameters: sendParameter:[{}] error:[{}]",
                          payload.PlusV(), err.Error())};
  }
  return {One(std::move(frame), payload.ActionTag()), {}};
}

void VanishedSockets::Log() const {
  for (const auto& s : sockets) {
    if (!perDevice) {
      logging::Error(tag, KTError::Newf("WebSocket session is not present: id:[{}]", s.id));
      continue;
    }
    switch (s.kind) {
      case registry::DeviceKind::IOS:
        logging::Error(tag, KTError::Newf("iOS webSocket session is not present: id:[{}]", s.id));
        break;
      case registry::DeviceKind::Android:
        logging::Error(tag,
                       KTError::Newf("Android webSocket session is not present: id:[{}]", s.id));
        break;
      case registry::DeviceKind::Other:
        logging::Error(
            tag, KTError::Newf("Web browser's webSocket session is not present: id:[{}]", s.id));
        break;
    }
  }
}

KTError Deliver(Audience users, const Frames& frames, const Policy& policy) {
  FanoutTimer timer;
  // The monostate alternative means the caller holds no view.
  const bool underCallersView = !std::holds_alternative<std::monostate>(policy.callersView);
  VanishedSockets own;
  auto& vanished = underCallersView && policy.logLater ? *policy.logLater : own;
  vanished.tag = frames.Tag();
  vanished.perDevice = frames.PerDeviceKind();
  Walk walk{frames, policy, vanished, {}, {}};
  if (auto* exclusive = std::get_if<registry::WriteView*>(&policy.callersView)) {
    walk.run(**exclusive, users);
    timer.Stop();
    // Deleting waits until run has returned, as it would otherwise change the Sessions that run is
    // iterating.
    for (const auto& userID : walk.expiredUsers) (*exclusive)->DeleteExpiredSession(userID);
  } else if (auto* shared = std::get_if<const registry::ReadView*>(&policy.callersView)) {
    // A shared view cannot delete, so expiredUsers goes unused here; the timer is stopped by its
    // destructor on return.
    walk.run(**shared, users);
  } else {
    {
      // The block ends the shared view before the exclusive one is taken and before anything is
      // logged.
      registry::ReadView view;
      walk.run(view, users);
    }
    timer.Stop();
    // Rare: only a delivery that met an expired session takes the
    // exclusive view, and removes what is still expired then.
    if (!walk.expiredUsers.empty()) {
      registry::WriteView view;
      for (const auto& userID : walk.expiredUsers) view.DeleteExpiredSession(userID);
    }
    vanished.Log();
  }
  // Reported last, so a stopped walk still has the expired sessions it noted removed, where the
  // view allows it.
  if (walk.stoppedAt.empty()) return {};
  return KTError::Newf("WebSocket session is not present: id:[{}]", walk.stoppedAt);
}

KTError Deliver(Audience users, const Payload& payload, const Policy& policy) {
  // The guard saves building both dumps when debug logging is off.
  if (logging::DebugEnabled()) {
    logging::Debugf("send params:  {}, userIDs: {}", payload.PlusV(),
                    support::PlusV(std::vector<std::string>(users.begin(), users.end())));
  }
  auto [frames, err] = Frames::Of(payload);
  if (err) return err;
  return Deliver(users, frames, policy);
}

}  // namespace kestrova::fanout
