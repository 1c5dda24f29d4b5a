/*
 * Turns one push event into FCM messages for Android devices and deletes tokens that FCM reports
 * as unregistered. SendPushNotificationsToAndroid obtains a client, cuts the tokens into batches,
 * builds the message for a batch and queues a task for it on the push pool. That task hands the
 * batch to the client; the answers come back through a callback, which queues a second task to
 * count, log and clean up. Tokens and answers are paired by position, so their order must not
 * change on the way. The pool is held by reference and must outlive the callbacks.
 */
#include "push/android_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/queries.hpp"
#include "logging/log.hpp"
#include "push/device_tokens.hpp"
#include "push/notification_channels.hpp"
#include "push/push_metrics.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

namespace {

constexpr std::string_view logTag = "sendPushNotificationToAndroid";
// FCM keeps an undelivered message for a day; a call is delivered now or never.
constexpr std::chrono::seconds ordinaryTTL{86400};
// The title of notifications that name no chat or sender.
constexpr std::string_view appTitle = "Kestrova";

json::array toArray(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

json::object AndroidConfigJSON(const AndroidConfig& config) {
  json::object out;
  if (!config.CollapseKey.empty()) out["collapse_key"] = config.CollapseKey;
  out["priority"] = config.Priority;
  // The duration travels as text with its unit: a day becomes "86400s", a call "0s".
  out["ttl"] = fmt::format("{}s", config.TTL.count());
  json::object data;
  for (const auto& [k, v] : config.Data) data[k] = v;
  out["data"] = std::move(data);
  if (config.Notification) {
    const auto& n = *config.Notification;
    json::object block;
    if (!n.Title.empty()) block["title"] = n.Title;
    if (!n.TitleLocKey.empty()) block["title_loc_key"] = n.TitleLocKey;
    if (!n.TitleLocArgs.empty()) block["title_loc_args"] = toArray(n.TitleLocArgs);
    if (!n.BodyLocKey.empty()) block["body_loc_key"] = n.BodyLocKey;
    if (!n.BodyLocArgs.empty()) block["body_loc_args"] = toArray(n.BodyLocArgs);
    if (!n.ChannelID.empty()) block["channel_id"] = n.ChannelID;
    if (!n.Tag.empty()) block["tag"] = n.Tag;
    out["notification"] = std::move(block);
  }
  return out;
}

std::vector<std::string> EscapeLocArgsForAndroid(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string escaped;
    escaped.reserve(arg.size());
    for (char c : arg) {
      if (c == '\\')
        escaped += "\\\\";
      else
        escaped.push_back(c);
    }
    // Quotes come second because in the other order the backslash added before a quote would
    // itself be doubled. The text a"b\c becomes a"b\\c after the first pass and a\"b\\c after this
    // one.
    std::string quoted;
    quoted.reserve(escaped.size());
    for (char c : escaped) {
      if (c == '"')
        quoted += "\\\"";
      else
        quoted.push_back(c);
    }
    out.push_back(std::move(quoted));
  }
  return out;
}

Result<AndroidConfig> GetAndroidConfig(const std::string& key,
                                       const std::vector<std::string>& locArgs,
                                       const SendParameterForPushNotification& params) {
  AndroidConfig config;
  config.TTL = key == RequestCallKey ? std::chrono::seconds(0) : ordinaryTTL;

  json::object fields = support::RecordToJson(params);
  for (const auto& [k, v] : fields) {
    // FCM accepts only text values in data, so a single number or nested value in the parameters
    // fails the whole configuration.
    if (!v.is_string()) {
      return {
          {},
          KTError::Newf("failed to convert to map: json:[{}] error:[{}]", support::Encode(fields),
                        fmt::format("the value of {} is not a text", std::string_view(k)))};
    }
    config.Data[std::string(k)] = std::string(v.get_string());
  }

  SendParameterCommonAps aps;
  aps.LocKey = key;
  aps.LocArgs = locArgs;
  // Set after the copy loop, so it replaces a parameter of the same name. The arguments go in as
  // given, without the escaping used for the notification's body.
  config.Data["alert"] = support::EncodeRecord(aps);

  config.CollapseKey = params.CollapseID();
  config.Priority = "high";
  return {std::move(config), {}};
}

// Picks the title and the body arguments by key and chat type. A branch sets either Title or
// TitleLocKey, not both. In a group the title is the chat's name, so the sender moves into the
// body arguments; in a user chat the sender is the title and the body takes the message alone.
AndroidNotification GetAndroidNotification(const std::string& key,
                                           const std::vector<std::string>& locArgs,
                                           const SendParameterForPushNotification& params) {
  AndroidNotification n;
  n.ChannelID = GetNotificationChannelIdFromLockKey(key);
  // Android replaces a shown notification that has the same tag, so a chat's newer push takes the
  // place of its older one.
  n.Tag = params.ChatID;
  n.BodyLocKey = key;
  if (IsMessageTextKey(key)) {
    if (params.ChatType == "group") {
      n.Title = params.ChatName;
      n.BodyLocArgs = EscapeLocArgsForAndroid({params.SenderUserName, params.Message});
    } else if (params.ChatType == "user") {
      n.Title = params.SenderUserName;
      n.BodyLocArgs = EscapeLocArgsForAndroid({params.Message});
    } else if (params.ChatType == "self") {
      n.TitleLocKey = MyRoomTitleKey;
      n.BodyLocArgs = EscapeLocArgsForAndroid({params.Message});
    } else {
      // An unknown chat type falls back to the app's title and the caller's own arguments.
      n.Title = appTitle;
      n.BodyLocArgs = EscapeLocArgsForAndroid(locArgs);
    }
  } else if (key == MultiPostWithMessageKey) {
    n.TitleLocKey = MultiPostKey;
    n.TitleLocArgs = {params.SenderUserName};
    n.BodyLocArgs = EscapeLocArgsForAndroid({params.Message});
  } else {
    n.Title = appTitle;
    n.BodyLocArgs = EscapeLocArgsForAndroid(locArgs);
  }
  return n;
}

namespace detail {

void handleAndroidAnswers(const std::vector<std::string>& tokens,
                          const std::vector<FcmSendResult>& results) {
  for (std::size_t i = 0; i < tokens.size() && i < results.size(); ++i) {
    const auto& r = results[i];
    auto& outcome = r.Success                       ? AndroidPushes().accepted
                    : r.ErrorCode == "UNREGISTERED" ? AndroidPushes().unregistered
                                                    : AndroidPushes().rejected;
    outcome.Inc();
    if (r.Success) continue;
    logging::Errorf(logTag, KTError{},
                    "PUSH notification was not accepted by FCM: reason:[{}] devicetoken:[{}]",
                    r.Reason, ShortToken(tokens[i]));
    // Other errors may pass or concern the message itself, so the token is kept. A failed deletion
    // is logged and the loop goes on.
    if (r.ErrorCode != "UNREGISTERED") continue;
    if (auto err = db::DeleteDeviceToken(tokens[i]))
      logging::Error(logTag, err, "failed to update device token");
  }
}

}  // namespace detail

void detail::sendPushNotificationToAndroid(tasks::TaskPool& pushPool, FcmClient& client,
                                           const json::object& android,
                                           const std::vector<std::string>& tokens) {
  // A shared copy, because the answers may arrive after this function has returned and the
  // caller's vector is gone; the callback and the task it queues both hold it.
  auto batch = std::make_shared<const std::vector<std::string>>(tokens);
  auto err =
      client.SendEach(*batch, android, [&pushPool, batch](std::vector<FcmSendResult> results) {
        // The answers arrive on the client's I/O thread; clearing tokens waits
        // on the database, so the handling moves to the push pool. Their number
        // is bounded by the requests the client holds.
        pushPool.Post([batch, results = std::move(results)] {
          detail::handleAndroidAnswers(*batch, results);
        });
      });
  if (err) {
    AndroidPushes().failed.Inc(tokens.size());
    logging::Error(logTag, err, "push notification failed for Android");
  }
}

KTError SendPushNotificationsToAndroid(tasks::TaskPool& pushPool,
                                       const FcmClientGetter& getFCMClient,
                                       const std::vector<std::string>& tokens,
                                       const std::string& key,
                                       const std::vector<std::string>& locArgs,
                                       bool withNotification,
                                       const SendParameterForPushNotification& params) {
  auto [client, err] = getFCMClient();
  if (err) {
    AndroidPushes().failed.Inc(tokens.size());
    return err;
  }
  // 1200 tokens give the ranges 0-499, 500-999 and 1000-1199; an empty list starts nothing.
  for (std::size_t first = 0; first < tokens.size(); first += FcmBatchSize) {
    auto [config, configErr] = GetAndroidConfig(key, locArgs, params);
    if (configErr) return configErr;
    if (withNotification) config.Notification = GetAndroidNotification(key, locArgs, params);
    auto last = std::min(tokens.size(), first + FcmBatchSize);
    std::vector<std::string> batch(tokens.begin() + static_cast<std::ptrdiff_t>(first),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(last));
    // The closure owns the batch and shares the client, so both last as long as the task. By the
    // time a refusal is handled, batch has been moved from, so the counts below come from last -
    // first.
    bool started = pushPool.TryPost(
        [&pushPool, client, android = AndroidConfigJSON(config), batch = std::move(batch)] {
          detail::sendPushNotificationToAndroid(pushPool, *client, android, batch);
        });
    // A refused batch does not stop the later ones and is not reported to the caller.
    if (!started) {
      AndroidPushes().failed.Inc(last - first);
      // Without a KTError: under overload every batch is refused, and a
      // trace file each would add to the load.
      logging::Errorf(logTag, KTError{},
                      "push notification failed for Android: error:[{}] tokens:[{}]",
                      tasks::BusyText, last - first);
    }
  }
  return {};
}

}  // namespace kestrova::push
