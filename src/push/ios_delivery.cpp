/*
 * Sends one notification per iOS target and deals with APNs' answers. SendPushNotificationsToIOS
 * obtains the client, reads each user's unread count for the badge, builds the notification and
 * hands it over without waiting. The answer is passed from the client's thread to the push pool,
 * where handleIOSAnswer counts and logs it and, on a 410, has the refused token taken out of the
 * database. An empty error from the entry point therefore says nothing about delivery.
 */
#include "push/ios_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/queries.hpp"
#include "logging/log.hpp"
#include "push/push_metrics.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

namespace {

constexpr std::string_view logTag = "sendPushNotificationToIOS";
// APNs keeps an undelivered notification for a day; a call is delivered
// now or never.
constexpr std::chrono::hours ordinaryExpiration{24};

json::array toArray(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // A character other than space exists here, so find_last_not_of cannot return npos.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// from must not be empty: find would match without anything being erased, and the loop would not
// end. tokenCleanUpFor returns early in that case.
std::string replaceAll(std::string text, const std::string& from) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.erase(at, from.size());
  return text;
}

// The notification as the debug line shows it; the device token shortened.
std::string printed(const ApnsNotification& n) {
  return fmt::format("{{{} {} {} {} {} {}}}", ShortToken(n.DeviceToken), n.Topic, n.PushType,
                     n.Expiration, n.CollapseID, n.Payload);
}

std::string printed(const ApnsResponse& r) {
  return fmt::format("{{{} {} {} {}}}", r.StatusCode, r.ApnsID, r.Reason, r.Timestamp);
}

}  // namespace

namespace detail {

bool raisesBadge(std::string_view key) {
  return key == "PUSH_MSG_ROOM_INVITE" || key == "PUSH_MSG_CONTACT_REQUEST" ||
         key == "PUSH_MSG_ROOM_REQUEST";
}

// For message texts the chat type decides the title, and the message replaces locArgs. In a group
// "Team", a "Hi" from Ann gives the title "Team", the subtitle "Ann" and the loc-args ["Hi"]. A
// chat type not listed keeps locArgs and gets no title.
json::object iosAlert(const std::string& key, const std::vector<std::string>& locArgs,
                      const SendParameterForPushNotification& params) {
  std::string title, subtitle, titleLocKey;
  std::vector<std::string> titleLocArgs;
  std::vector<std::string> args = locArgs;
  if (IsMessageTextKey(key)) {
    if (params.ChatType == "self") {
      titleLocKey = MyRoomTitleKey;
      args = {params.Message};
    } else if (params.ChatType == "user") {
      title = params.SenderUserName;
      args = {params.Message};
    } else if (params.ChatType == "group") {
      title = params.ChatName;
      subtitle = params.SenderUserName;
      args = {params.Message};
    }
  } else if (key == MultiPostWithMessageKey) {
    titleLocKey = MultiPostKey;
    titleLocArgs = {params.SenderUserName};
    args = {params.Message};
  }

  json::object alert;
  // Empty parts are left out of the object rather than sent as empty strings or arrays.
  if (!key.empty()) alert["loc-key"] = key;
  if (!args.empty()) alert["loc-args"] = toArray(args);
  if (!title.empty()) alert["title"] = title;
  if (!subtitle.empty()) alert["subtitle"] = subtitle;
  if (!titleLocKey.empty()) alert["title-loc-key"] = titleLocKey;
  if (!titleLocArgs.empty()) alert["title-loc-args"] = toArray(titleLocArgs);
  return alert;
}

ApnsNotification newIOSNotification(const std::string& key, const std::vector<std::string>& locArgs,
                                    std::int64_t badge, const fanout::IOSNotifyTarget& target,
                                    const SendParameterForPushNotification& params,
                                    const std::string& topic,
                                    std::chrono::system_clock::time_point now) {
  // This one flag picks token, topic, push type and expiration, which must agree: a call goes to
  // the VoIP token under the ".voip" topic.
  const bool call = key == RequestCallKey;
  json::object aps;
  aps["alert"] = iosAlert(key, locArgs, params);
  aps["badge"] = badge;
  aps["sound"] = "default";
  json::object body;
  body["aps"] = std::move(aps);
  body["chat_id"] = params.ChatID;
  body["chat_type"] = params.ChatType;
  body["new_notice"] = params.NewNoticeType;
  body["call_user_name"] = params.CallUserName;
  body["call_user_photo"] = params.CallUserPhoto;
  body["contact_chat_id"] = params.ContactChatId;

  auto expiration = call ? now : now + ordinaryExpiration;
  ApnsNotification n;
  n.DeviceToken = call ? target.DeviceTokenVoip : target.DeviceToken;
  n.Topic = call ? topic + ".voip" : topic;
  n.PushType = call ? "voip" : "alert";
  // In whole Unix seconds: at 1700000000 a call gets that very value, an ordinary notification
  // 1700086400.
  n.Expiration =
      std::chrono::duration_cast<std::chrono::seconds>(expiration.time_since_epoch()).count();
  n.CollapseID = params.CollapseID();
  n.Payload = support::Encode(body);
  return n;
}

TokenCleanUp tokenCleanUpFor(const fanout::IOSNotifyTarget& target,
                             const std::string& rejectedToken) {
  TokenCleanUp out;
  // Both tokens in this order, joined by a comma; the database calls are given this string to name
  // the stored entry, so its form must not change here alone.
  out.stored = target.DeviceToken + "," + target.DeviceTokenVoip;
  // An empty token occurs everywhere and names nothing to remove.
  if (rejectedToken.empty()) return out;
  out.remainder = replaceAll(out.stored, rejectedToken);
  // A lone comma means that no token is left. With "aaa" refused, "aaa,bbb" leaves ",bbb" and is
  // updated, while "aaa," leaves "," and is deleted. The comma stays in the remainder, so the
  // other token keeps its place.
  out.action =
      trimSpace(out.remainder) == "," ? TokenCleanUp::Action::Delete : TokenCleanUp::Action::Update;
  return out;
}

// Runs on the push pool, because the clean-up waits on the database. Each answer raises one
// counter: failed when none came, otherwise the one for its status.
void handleIOSAnswer(const fanout::IOSNotifyTarget& target, const ApnsNotification& notification,
                     const std::string& senderUserID, const Result<ApnsResponse>& answer) {
  if (answer.err) {
    IOSPushes().failed.Inc();
    logging::Error(logTag, answer.err, "push notification failed for iOS");
    return;
  }
  const ApnsResponse& r = answer.value;
  (r.StatusCode == 200   ? IOSPushes().accepted
   : r.StatusCode == 410 ? IOSPushes().unregistered
                         : IOSPushes().rejected)
      .Inc();
  // The test spares the formatting of the whole notification when debug logging is off.
  if (logging::DebugEnabled()) {
    logging::Debug("----- Push notification to iOS -----");
    logging::Debugf("Sender user id: [{}] device token: [{}] parameters: [{}]", senderUserID,
                    ShortToken(notification.DeviceToken), printed(notification));
    logging::Debugf("sendPushNotificationToIOS result: {}", printed(r));
  }
  if (r.StatusCode == 200) return;
  logging::Errorf(
      logTag, KTError{},
      "PUSH notification was not accepted by APNs: statusCode:[{}] reason:[{}] userID:[{}] "
      "devicetoken:[{}]",
      r.StatusCode, r.Reason, target.UserID, ShortToken(notification.DeviceToken));
  // Other refusals leave the stored tokens alone; only a 410 leads to a clean-up.
  if (r.StatusCode != 410) return;

  // The token passed is the one this notification went to, so a refused call removes the VoIP
  // token and keeps a different ordinary one.
  auto cleanUp = tokenCleanUpFor(target, notification.DeviceToken);
  KTError err;
  switch (cleanUp.action) {
    case TokenCleanUp::Action::None:
      return;
    case TokenCleanUp::Action::Delete:
      err = db::DeleteDeviceToken(cleanUp.stored);
      break;
    case TokenCleanUp::Action::Update:
      err = db::UpdateDeviceToken(cleanUp.stored, cleanUp.remainder);
      break;
  }
  if (err) logging::Error(logTag, err, "failed to update device token");
}

}  // namespace detail

void detail::sendPushNotificationToIOS(tasks::TaskPool& pushPool, ApnsClient& client,
                                       const fanout::IOSNotifyTarget& target,
                                       ApnsNotification notification,
                                       const std::string& senderUserID) {
  // Shared by the callback and the pool task, so the notification outlives this function without
  // further copies. target and senderUserID are captured by value for the same reason; pushPool is
  // captured by reference and must outlive the pending requests.
  auto n = std::make_shared<const ApnsNotification>(std::move(notification));
  client.Push(*n, [&pushPool, target, n, senderUserID](Result<ApnsResponse> answer) {
    // The answer arrives on the client's I/O thread; the token clean-up
    // waits on the database, so the handling moves to the push pool. Their
    // number is bounded by the requests the client holds.
    pushPool.Post([target, n, senderUserID, answer = std::move(answer)] {
      detail::handleIOSAnswer(target, *n, senderUserID, answer);
    });
  });
}

KTError SendPushNotificationsToIOS(tasks::TaskPool& pushPool, const ApnsClientGetter& getAPNsClient,
                                   const std::string& key, const std::vector<std::string>& locArgs,
                                   const std::string& senderUserID,
                                   const std::vector<fanout::IOSNotifyTarget>& targets,
                                   const SendParameterForPushNotification& params) {
  logging::Debug("----- sendPushNotificationToIOS -----");
  auto [client, err] = getAPNsClient();
  if (err) {
    // Without a client nothing is sent, so every target counts as failed at once.
    IOSPushes().failed.Inc(targets.size());
    return err;
  }
  for (const auto& target : targets) {
    auto [unread, countErr] = db::FetchUnreadMessageCount(target.UserID);
    if (countErr) {
      logging::Error(logTag, countErr, "failed to get unread count");
      // Only this target is passed over; the remaining ones are still sent to.
      continue;
    }
    // The invite and request keys add one to the unread count: 3 unread messages give a badge of 4
    // for a room invite and 3 for a message.
    std::int64_t badge = unread + (detail::raisesBadge(key) ? 1 : 0);
    auto notification = detail::newIOSNotification(
        key, locArgs, badge, target, params, client->Topic(), std::chrono::system_clock::now());
    detail::sendPushNotificationToIOS(pushPool, *client, target, std::move(notification),
                                      senderUserID);
  }
  return {};
}

}  // namespace kestrova::push
