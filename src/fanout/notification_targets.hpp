// Who hears of an event: the users whose sockets get the frame, and the
// mobile devices that get a push, split by platform (iOS, Android 8 and
// later, Android 7 and earlier) because each gets its own payload.
#pragma once

#include "db/records.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kestrova::fanout {

struct IOSNotifyTarget {
  std::string UserID;
  std::string DeviceToken;      // APNs token for ordinary notifications
  std::string DeviceTokenVoip;  // APNs token for calls; empty when none was registered
  std::string SessionID10;      // the decimal session row id; only when asked for

  KT_RECORD(IOSNotifyTarget, KT_FIELD(UserID, "UserID"), KT_FIELD(DeviceToken, "DeviceToken"),
            KT_FIELD(DeviceTokenVoip, "DeviceTokenVoip"), KT_FIELD(SessionID10, "SessionID10"))
};

struct NotifyTargets {
  // Every distinct user among the sessions, pushable or not: these get
  // socket notifications. In the order first seen.
  std::vector<std::string> UserID;
  std::vector<IOSNotifyTarget> IOS;     // one per pushable iOS session, in row order
  std::vector<std::string> AOSOver8;    // FCM tokens: Android 8 and later, or version unknown
  std::vector<std::string> AOSBelow7;   // FCM tokens: Android 7 and earlier

  KT_RECORD(NotifyTargets, KT_FIELD(UserID, "UserID"), KT_FIELD(IOS, "IOS"),
            KT_FIELD(AOSOver8, "AOSOver8"), KT_FIELD(AOSBelow7, "AOSBelow7"))
};

// The members of one chat for one message. "PushMessage" buckets hold
// members whose pushes may show the message text, "NoPushMessage" the rest.
struct ChatMemberTarget {
  NotifyTargets PushMessageMentionTargets;
  NotifyTargets NoPushMessageMentionTargets;
  NotifyTargets PushMessageCommentTargets;
  NotifyTargets NoPushMessageCommentTargets;
  NotifyTargets PushMessageOtherTargets;
  NotifyTargets NoPushMessageOtherTargets;
  NotifyTargets AllTargets;

  // One kind's push-message bucket followed by its no-push-message bucket,
  // list by list. The record is not changed.
  NotifyTargets GetMentionTargets() const;
  NotifyTargets GetCommentTargets() const;
  NotifyTargets GetOtherTargets() const;

  KT_RECORD(ChatMemberTarget, KT_FIELD(PushMessageMentionTargets, "PushMessageMentionTargets"),
            KT_FIELD(NoPushMessageMentionTargets, "NoPushMessageMentionTargets"),
            KT_FIELD(PushMessageCommentTargets, "PushMessageCommentTargets"),
            KT_FIELD(NoPushMessageCommentTargets, "NoPushMessageCommentTargets"),
            KT_FIELD(PushMessageOtherTargets, "PushMessageOtherTargets"),
            KT_FIELD(NoPushMessageOtherTargets, "NoPushMessageOtherTargets"),
            KT_FIELD(AllTargets, "AllTargets"))
};

struct ConvertToNotificationTargetsArgOptions {
  bool WithSessID = false;
  // Users who get socket notifications but no push.
  std::vector<std::string> NoPushNotificationUsers;

  KT_RECORD(ConvertToNotificationTargetsArgOptions, KT_FIELD(WithSessID, "WithSessID"),
            KT_FIELD(NoPushNotificationUsers, "NoPushNotificationUsers"))
};

// One user of a post to several chats.
struct NotifyTargetForMultiPost : NotifyTargets, db::UserAssignedChat {
  KT_RECORD(NotifyTargetForMultiPost, KT_FIELD(UserID, "UserID"), KT_FIELD(IOS, "IOS"),
            KT_FIELD(AOSOver8, "AOSOver8"), KT_FIELD(AOSBelow7, "AOSBelow7"),
            KT_FIELD(AllowPushMessage, "AllowPushMessage"), KT_FIELD(AssignRoomIDs, "AssignRoomIDs"),
            KT_FIELD(AssignContactIDs, "AssignContactIDs"))
};

// Sessions of named users (contact state, invitations, accepted requests, calls).
Result<NotifyTargets> FetchNotifyTargets(const std::vector<std::string>& userIDs, bool withSessID,
                                         const std::vector<std::string>& noPushNotificationUsers);

// The members of one chat to tell of one message, except excludedUserID.
// withMessage: the event carries the message text.
Result<ChatMemberTarget> FetchChatMemberTargets(const std::string& chatID, const std::string& excludedUserID,
                                                const std::vector<std::string>& mentionMemberIDs,
                                                bool mentionToAll, const std::string& commentTargetUserID,
                                                bool withMessage,
                                                const std::vector<std::string>& noPushNotificationUsers);

// The managers of a chat (join requests); an error when none has a live session.
Result<NotifyTargets> FetchChatManagerFromChat(const std::string& chatID);

NotifyTargets ConvertToNotificationTargets(const std::vector<db::NotifyMember>& members,
                                           const ConvertToNotificationTargetsArgOptions& options = {});

// One entry per user, in the order first seen.
std::vector<NotifyTargetForMultiPost> ConvertToNotificationTargetsForMultiPost(
    const std::vector<db::NotifyMemberMultiPost>& members);

// The steps of the target functions, for their tests.
namespace detail {

// Adds the member's push target, if its session is pushable.
void separateDeviceToken(NotifyTargets& targets, const db::NotifyMemberMultiPost& member);

// (mentioned, others), each in row order.
std::pair<std::vector<db::NotifyMember>, std::vector<db::NotifyMember>> splitIntoMentionAndOthers(
    const std::vector<db::NotifyMember>& members, const std::vector<std::string>& mentionMemberIDs);

struct SplitMembers {
  std::vector<db::NotifyMember> Mention;
  std::vector<db::NotifyMember> Comment;
  std::vector<db::NotifyMember> Others;
};
// A member both mentioned and the comment target counts as mentioned; with
// mentionToAll everybody is mentioned.
SplitMembers splitNotifyMember(const std::vector<db::NotifyMember>& members, bool mentionToAll,
                               const std::vector<std::string>& mentionMemberIDs,
                               const std::string& commentTargetUserID);

}  // namespace detail

}  // namespace kestrova::fanout
