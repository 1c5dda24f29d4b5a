#include "push/send_push_notification.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "federation/forwarding.hpp"
#include "logging/log.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

namespace {

constexpr std::string_view logTag = "sendPushNotification";

// One push on its way to the task.
struct Push {
  std::string key;
  std::vector<std::string> locArgs;
  std::string senderUserID;
  fanout::NotifyTargets targets;
  SendParameterForPushNotification params;
};

// Runs one step of the task. A fault there is logged under "panic" and ends
// only that step, so that one platform's fault does not cost the other
// platforms their pushes. False after a fault.
template <class Step>
bool guarded(std::string_view step, const std::string& key, Step&& run) {
  try {
    run();
    return true;
  } catch (const std::exception& e) {
    logging::Errorf("panic", KTError::New(e.what()),
                    "recovered from a fault in a push notification task: step:[{}] key:[{}]", step,
                    key);
  } catch (...) {
    logging::Errorf("panic", KTError::New("unknown exception"),
                    "recovered from a fault in a push notification task: step:[{}] key:[{}]", step,
                    key);
  }
  return false;
}

}  // namespace

namespace detail {

void dispatchPushNotification(PushSender& sender, const std::string& key,
                              const std::vector<std::string>& locArgs,
                              const std::string& senderUserID, const fanout::NotifyTargets& targets,
                              const SendParameterForPushNotification& params) {
  logging::Debug("----- sendPushNotification -----");
  bool needed = false;
  if (!guarded("federation", key, [&] { needed = federation::NeedSendPushNotification(); })) return;
  if (!needed) {
    logging::Debug("This real-time server does not send push notifications.");
    return;
  }

  // A platform without devices is not tried at all, and one that cannot be
  // sent to (no usable credentials) is reported by its sender, briefly and
  // without a trace file: neither is a failure of this push.
  guarded("iOS", key, [&] {
    if (targets.IOS.empty() || sender.SkipsPlatform(PushPlatform::IOS, targets.IOS.size())) return;
    if (auto err = sender.SendIOS(key, locArgs, senderUserID, targets.IOS, params)) {
      logging::Error(logTag, err, "failed to iOS app push notifications");
    }
  });
  const std::size_t androidDevices = targets.AOSOver8.size() + targets.AOSBelow7.size();
  bool android = false;  // stays false when the question itself faults
  if (androidDevices > 0) {
    guarded("Android", key,
            [&] { android = !sender.SkipsPlatform(PushPlatform::Android, androidDevices); });
  }
  if (!android) return;
  // An incoming call is rendered by the app itself on every Android version.
  const bool withNotification = key != RequestCallKey;
  if (!targets.AOSOver8.empty()) {
    guarded("Android(above 8)", key, [&] {
      if (auto err = sender.SendAndroid(targets.AOSOver8, key, locArgs, withNotification, params)) {
        logging::Error(logTag, err, "failed to Android(above 8) app push notifications");
      }
    });
  }
  if (!targets.AOSBelow7.empty()) {
    guarded("Android(below 7)", key, [&] {
      if (auto err = sender.SendAndroid(targets.AOSBelow7, key, locArgs, false, params)) {
        logging::Error(logTag, err, "failed to Android(below 7) app push notifications");
      }
    });
  }
}

}  // namespace detail

void Dispatcher::Send(std::string key, std::vector<std::string> locArgs, std::string senderUserID,
                      fanout::NotifyTargets targets,
                      SendParameterForPushNotification params) const {
  auto sender = sender_;
  // Shared, not moved into the task: the pool's queue holds copyable work.
  auto push =
      std::make_shared<const Push>(Push{std::move(key), std::move(locArgs), std::move(senderUserID),
                                        std::move(targets), std::move(params)});
  bool started = pool_.TryPost([sender, push] {
    detail::dispatchPushNotification(*sender, push->key, push->locArgs, push->senderUserID,
                                     push->targets, push->params);
  });
  if (!started) {
    // Without a KTError: under overload every push is refused, and a trace
    // file each would add to the load.
    logging::Errorf(logTag, KTError{}, "push notification dropped: key:[{}] error:[{}]", push->key,
                    tasks::BusyText);
  }
}

}  // namespace kestrova::push
