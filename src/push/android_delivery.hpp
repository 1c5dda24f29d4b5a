// Pushes to the Android app: Android 8 and later get a visible notification
// block beside the data; Android 7 and earlier, and calls on any version,
// get data only and the app renders them itself. Tokens go in batches of at
// most 500, each batch on its own task; tokens FCM reports as unregistered
// are cleared in the database.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "push/fcm_client.hpp"
#include "push/push_parameters.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

// The most tokens one batch (one task) carries.
inline constexpr std::size_t FcmBatchSize = 500;

struct AndroidNotification {
  std::string Title;
  std::string TitleLocKey;
  std::vector<std::string> TitleLocArgs;
  std::string BodyLocKey;
  std::vector<std::string> BodyLocArgs;
  std::string ChannelID;
  std::string Tag;

  KT_RECORD(AndroidNotification, KT_FIELD(Title, "title", OmitEmpty),
            KT_FIELD(TitleLocKey, "title_loc_key", OmitEmpty),
            KT_FIELD(TitleLocArgs, "title_loc_args", OmitEmpty),
            KT_FIELD(BodyLocKey, "body_loc_key", OmitEmpty),
            KT_FIELD(BodyLocArgs, "body_loc_args", OmitEmpty),
            KT_FIELD(ChannelID, "channel_id", OmitEmpty), KT_FIELD(Tag, "tag", OmitEmpty))
};

struct AndroidConfig {
  std::string CollapseKey;
  std::string Priority;  // "high"
  std::chrono::seconds TTL{0};
  std::map<std::string, std::string> Data;
  std::optional<AndroidNotification> Notification;
};

// FCM v1's "android" object for a configuration.
json::object AndroidConfigJSON(const AndroidConfig& config);

using FcmClientGetter = std::function<Result<std::shared_ptr<FcmClient>>()>;

// Builds the client, cuts tokens into batches and starts one task per
// batch without waiting for it. The error is for a client that cannot be
// built or a configuration that cannot be made (then no further batch is
// sent).
KTError SendPushNotificationsToAndroid(tasks::TaskPool& pushPool,
                                       const FcmClientGetter& getFCMClient,
                                       const std::vector<std::string>& tokens,
                                       const std::string& key,
                                       const std::vector<std::string>& locArgs,
                                       bool withNotification,
                                       const SendParameterForPushNotification& params);

Result<AndroidConfig> GetAndroidConfig(const std::string& key,
                                       const std::vector<std::string>& locArgs,
                                       const SendParameterForPushNotification& params);
AndroidNotification GetAndroidNotification(const std::string& key,
                                           const std::vector<std::string>& locArgs,
                                           const SendParameterForPushNotification& params);
// Backslashes doubled, then double quotes preceded by a backslash.
std::vector<std::string> EscapeLocArgsForAndroid(const std::vector<std::string>& args);

namespace detail {
// Sends one batch and handles the answers (logs, and the clean-up of
// unregistered tokens) on a task of the push pool.
void sendPushNotificationToAndroid(tasks::TaskPool& pushPool, FcmClient& client,
                                   const json::object& android,
                                   const std::vector<std::string>& tokens);
}  // namespace detail

namespace detail {

// Handles the answers of one batch, in token order, on the calling thread.
void handleAndroidAnswers(const std::vector<std::string>& tokens,
                          const std::vector<FcmSendResult>& results);

}  // namespace detail

}  // namespace kestrova::push
