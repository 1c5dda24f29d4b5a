// Pushes to the iOS app: one notification per iOS session, badge and alert
// shaped per session, each answer handled on its own task, and the stored
// device token cleaned up when APNs reports it gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fanout/notification_targets.hpp"
#include "push/apns_client.hpp"
#include "push/push_parameters.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

using ApnsClientGetter = std::function<Result<std::shared_ptr<ApnsClient>>()>;

// One notification per target, in order; returns once all are handed to
// the client. The error is only for a client that cannot be had (then no
// target is tried). A target whose badge cannot be read gets no push.
KTError SendPushNotificationsToIOS(tasks::TaskPool& pushPool, const ApnsClientGetter& getAPNsClient,
                                   const std::string& key, const std::vector<std::string>& locArgs,
                                   const std::string& senderUserID,
                                   const std::vector<fanout::IOSNotifyTarget>& targets,
                                   const SendParameterForPushNotification& params);

namespace detail {
// Sends one notification; APNs' answer is handled on a task of the push
// pool (logs, and for status 410 the token clean-up).
void sendPushNotificationToIOS(tasks::TaskPool& pushPool, ApnsClient& client,
                               const fanout::IOSNotifyTarget& target, ApnsNotification notification,
                               const std::string& senderUserID);
}  // namespace detail

// The steps, for their tests.
namespace detail {

// The keys whose pending invitation or request is not yet an unread message.
bool raisesBadge(std::string_view key);

// The "alert" object of the payload: only the keys that have a value.
json::object iosAlert(const std::string& key, const std::vector<std::string>& locArgs,
                      const SendParameterForPushNotification& params);

// The whole notification of one target: device token, headers and body.
ApnsNotification newIOSNotification(const std::string& key, const std::vector<std::string>& locArgs,
                                    std::int64_t badge, const fanout::IOSNotifyTarget& target,
                                    const SendParameterForPushNotification& params,
                                    const std::string& topic,
                                    std::chrono::system_clock::time_point now);

// What a 410 answer does to the stored token value (the ordinary token, a
// comma, the VoIP token): nothing, clear it, or replace it.
struct TokenCleanUp {
  enum class Action { None, Delete, Update };
  Action action = Action::None;
  std::string stored;     // the value as it is taken to be stored
  std::string remainder;  // the new value for Update

  bool operator==(const TokenCleanUp&) const = default;
};
TokenCleanUp tokenCleanUpFor(const fanout::IOSNotifyTarget& target,
                             const std::string& rejectedToken);

// Handles APNs' answer (or the failure to get one) on the calling thread.
void handleIOSAnswer(const fanout::IOSNotifyTarget& target, const ApnsNotification& notification,
                     const std::string& senderUserID, const Result<ApnsResponse>& answer);

}  // namespace detail

}  // namespace kestrova::push
