/*
 * Turns session rows from the database into push targets: the users concerned, their iOS devices,
 * and their Android tokens split by system version. The Fetch functions query the rows, and a
 * Collector lists each user once and passes every pushable session to addDevice. Chat members are
 * further sorted by why they are told (mentioned, answered, or neither) and by whether the push
 * may show the text. Collectors keep views into the rows, so the row vector must stay alive and
 * unchanged while one is in use.
 */
#include "fanout/notification_targets.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "db/queries.hpp"
#include "logging/log.hpp"
#include "support/text.hpp"

namespace kestrova::fanout {

namespace {

// Both are searched for in the user agent as plain, case-sensitive substrings.
constexpr const char* iosAppToken = "KestrovaiOS";
constexpr const char* androidAppToken = "KestrovaAOS";

// A session may be pushed when it accepts pushes, has a token and comes
// from one of our apps. An empty token addresses no device, so it counts as
// none (the push services would refuse it, FCM for the whole batch).
bool pushable(const db::NullString& pushNotification, const db::NullString& deviceToken,
              const std::string& userAgent) {
  // A null setting counts as a refusal, as does any text other than "1".
  if (!pushNotification || *pushNotification != "1") return false;
  if (!deviceToken || deviceToken->empty()) return false;
  if (userAgent.empty()) return false;
  return userAgent.find(iosAppToken) != std::string::npos ||
         userAgent.find(androidAppToken) != std::string::npos;
}

// Android 7 and earlier get the older payload; a version we cannot read
// counts as 8 or later.
bool androidBelow8(const std::string& userAgent) {
  // "Android", blanks, then one or two digits: the first place that reads
  // so. Scanned by hand: the user agent comes from the client, and a
  // backtracking matcher's depth grows with the blanks it is sent.
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view ua = userAgent;
  // A place that does not fit only moves the search on: in "Android; Android 7.1" the first hit
  // has no blank after it, and the second reads 7, so the result is true.
  for (auto at = ua.find("Android"); at != std::string_view::npos;
       at = ua.find("Android", at + 1)) {
    // 7 is the length of "Android".
    std::size_t i = at + 7;
    std::size_t blanks = i;
    while (i < ua.size() && isSpace(ua[i])) ++i;
    // At least one blank is required, so "Android7" does not count. The bounds test must stay
    // ahead of isDigit, which reads ua[i].
    if (i == blanks || i >= ua.size() || !isDigit(ua[i])) continue;
    int version = ua[i] - '0';
    // "Android 10" gives 1 * 10 + 0 = 10, which is not below 8; "Android 7.1" stops at the dot and
    // gives 7.
    if (i + 1 < ua.size() && isDigit(ua[i + 1])) version = version * 10 + (ua[i + 1] - '0');
    return version <= 7;
  }
  return false;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    // The part is stored before the end is tested, so the result has at least one element: "a,b"
    // gives "a" and "b", "a," gives "a" and an empty part, and an empty text gives one empty part.
    auto comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Adds one pushable session's device to the targets.
void addDevice(NotifyTargets& targets, const std::string& userID, const std::string& deviceToken,
               const db::SessionData& sessionData, bool withSessID) {
  // Call this only for sessions that passed pushable: whatever lacks the iOS token is then taken
  // to be Android without another test.
  if (sessionData.UserAgent.find(iosAppToken) != std::string::npos) {
    // An iOS token may hold two joined by a comma: "abc,def" fills DeviceToken with abc and
    // DeviceTokenVoip with def, and further pieces are ignored. pieces[0] exists because
    // splitCommas returns at least one part. Android tokens are passed on whole.
    auto pieces = splitCommas(deviceToken);
    IOSNotifyTarget t;
    t.UserID = userID;
    t.DeviceToken = pieces[0];
    if (pieces.size() > 1) t.DeviceTokenVoip = pieces[1];
    if (withSessID) t.SessionID10 = sessionData.SessionId;
    targets.IOS.push_back(std::move(t));
  } else if (androidBelow8(sessionData.UserAgent)) {
    targets.AOSBelow7.push_back(deviceToken);
  } else {
    targets.AOSOver8.push_back(deviceToken);
  }
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  // The two must be different vectors, since insert may not take its range from the vector it
  // grows.
  to.insert(to.end(), from.begin(), from.end());
}

// Builds one NotifyTargets from session rows added one by one: each user
// once, in the order first seen, and every pushable session's device. The
// users are kept as views of the rows, which outlive the collector.
class Collector {
 public:
  Collector(NotifyTargets& targets, const ConvertToNotificationTargetsArgOptions& options)
      : targets_(targets), options_(options) {}

  // For rows of users A, A, B, A the second row is answered by last_, and the fourth by seen_, so
  // UserID ends as A, B. Their devices are still judged row by row.
  void add(const db::NotifyMember& m) {
    // A user's sessions come one after another in most row sets (the
    // member query orders by user), so the last user answers most rows.
    if ((!last_ || *last_ != m.UserID) && seen_.insert(m.UserID).second) {
      targets_.UserID.push_back(m.UserID);
    }
    last_ = &m.UserID;
    // Both refusals come after the user is listed, so someone without a pushable device, or named
    // in NoPushNotificationUsers, still appears in UserID and only the devices are left out.
    if (!pushable(m.PushNotification, m.DeviceToken, m.SessionData.UserAgent)) return;
    const auto& noPush = options_.NoPushNotificationUsers;
    if (std::find(noPush.begin(), noPush.end(), m.UserID) != noPush.end()) return;
    addDevice(targets_, m.UserID, *m.DeviceToken, m.SessionData, options_.WithSessID);
  }

 private:
  // Held by reference: the targets and options must outlive the collector.
  NotifyTargets& targets_;
  const ConvertToNotificationTargetsArgOptions& options_;
  // Views into the rows' UserID strings; a row moved or destroyed during collection would leave
  // them dangling.
  std::unordered_set<std::string_view> seen_;
  const std::string* last_ = nullptr;
};

NotifyTargets concat(const NotifyTargets& first, const NotifyTargets& second) {
  // Copies the first and appends the second list by list, without removing users or devices that
  // occur in both.
  NotifyTargets out = first;
  append(out.UserID, second.UserID);
  append(out.IOS, second.IOS);
  append(out.AOSOver8, second.AOSOver8);
  append(out.AOSBelow7, second.AOSBelow7);
  return out;
}

}  // namespace

// These three getters drop the split by visible text; the targets that may show it come first in
// each list.
NotifyTargets ChatMemberTarget::GetMentionTargets() const {
  return concat(PushMessageMentionTargets, NoPushMessageMentionTargets);
}
NotifyTargets ChatMemberTarget::GetCommentTargets() const {
  return concat(PushMessageCommentTargets, NoPushMessageCommentTargets);
}
NotifyTargets ChatMemberTarget::GetOtherTargets() const {
  return concat(PushMessageOtherTargets, NoPushMessageOtherTargets);
}

NotifyTargets ConvertToNotificationTargets(const std::vector<db::NotifyMember>& members,
                                           const ConvertToNotificationTargetsArgOptions& options) {
  // Formatting every row is costly, so it is done only when the line will be written.
  if (logging::DebugEnabled()) {
    logging::Debugf("members:  {}, options: {}", support::PlusV(members), support::PlusV(options));
  }
  NotifyTargets targets;
  Collector collect(targets, options);
  for (const auto& m : members) collect.add(m);
  return targets;
}

void detail::separateDeviceToken(NotifyTargets& targets, const db::NotifyMemberMultiPost& member) {
  // The user's entry already exists when this is called, so only the device is added. The final
  // false leaves SessionID10 unset.
  if (!pushable(member.PushNotification, member.DeviceToken, member.SessionData.UserAgent)) return;
  addDevice(targets, member.UserID, *member.DeviceToken, member.SessionData, false);
}

std::vector<NotifyTargetForMultiPost> ConvertToNotificationTargetsForMultiPost(
    const std::vector<db::NotifyMemberMultiPost>& members) {
  std::vector<NotifyTargetForMultiPost> entries;
  // Maps a user to a position in entries, not to a pointer, because push_back may move the
  // entries.
  std::map<std::string, std::size_t> byUser;
  for (const auto& m : members) {
    // The current size is the position the next entry will get, and it is kept only for a new
    // user. Rows A, B, A give A position 0 and B position 1, and the third row finds 0 again.
    auto [it, isNew] = byUser.try_emplace(m.UserID, entries.size());
    if (isNew) {
      NotifyTargetForMultiPost entry;
      entry.UserID = {m.UserID};
      // Copies just the UserAssignedChat part of the row. It comes from the user's first row;
      // later rows add devices only.
      static_cast<db::UserAssignedChat&>(entry) = static_cast<const db::UserAssignedChat&>(m);
      entries.push_back(std::move(entry));
    }
    // Outside the isNew branch, so each row's device is considered, the first one's included.
    detail::separateDeviceToken(entries[it->second], m);
  }
  return entries;
}

std::pair<std::vector<db::NotifyMember>, std::vector<db::NotifyMember>>
detail::splitIntoMentionAndOthers(const std::vector<db::NotifyMember>& members,
                                  const std::vector<std::string>& mentionMemberIDs) {
  // Each row goes to exactly one side, and both sides keep the row order.
  const std::set<std::string> mentioned(mentionMemberIDs.begin(), mentionMemberIDs.end());
  std::pair<std::vector<db::NotifyMember>, std::vector<db::NotifyMember>> out;
  for (const auto& m : members) {
    (mentioned.count(m.UserID) ? out.first : out.second).push_back(m);
  }
  return out;
}

detail::SplitMembers detail::splitNotifyMember(const std::vector<db::NotifyMember>& members,
                                               bool mentionToAll,
                                               const std::vector<std::string>& mentionMemberIDs,
                                               const std::string& commentTargetUserID) {
  SplitMembers out;
  // The kinds have a fixed rank: mention, then comment, then others. With mentionToAll every row
  // is a mention and the other two lists stay empty.
  if (mentionToAll) {
    out.Mention = members;
    return out;
  }
  // Mentions are taken out first, so a comment's target who is also mentioned lands in Mention
  // alone and is not told twice.
  auto [mentioned, others] = detail::splitIntoMentionAndOthers(members, mentionMemberIDs);
  out.Mention = std::move(mentioned);
  if (commentTargetUserID.empty()) {
    out.Others = std::move(others);
    return out;
  }
  for (auto& m : others) {
    (m.UserID == commentTargetUserID ? out.Comment : out.Others).push_back(std::move(m));
  }
  return out;
}

Result<NotifyTargets> FetchNotifyTargets(const std::vector<std::string>& userIDs, bool withSessID,
                                         const std::vector<std::string>& noPushNotificationUsers) {
  auto [members, err] = db::FetchSessionNotifyMember(userIDs);
  if (err) {
    return {NotifyTargets{}, err.AddErrorTrace("failed to fetch session information: userIDs:[{}]",
                                               support::PlusV(userIDs))};
  }
  // No rows for these users gives empty targets and no error.
  ConvertToNotificationTargetsArgOptions options;
  options.WithSessID = withSessID;
  options.NoPushNotificationUsers = noPushNotificationUsers;
  return {ConvertToNotificationTargets(members, options), {}};
}

Result<ChatMemberTarget> FetchChatMemberTargets(
    const std::string& chatID, const std::string& excludedUserID,
    const std::vector<std::string>& mentionMemberIDs, bool mentionToAll,
    const std::string& commentTargetUserID, bool withMessage,
    const std::vector<std::string>& noPushNotificationUsers) {
  auto [members, err] =
      db::FetchChatMembersToNotify(chatID, excludedUserID, mentionMemberIDs, mentionToAll);
  if (err) {
    return {ChatMemberTarget{},
            err.AddErrorTrace("failed to fetch chat members: chatID:[{}]", chatID)};
  }
  ChatMemberTarget target;
  // A chat with nobody to notify is a normal result here, unlike in FetchChatManagerFromChat.
  if (members.empty()) return {target, {}};

  ConvertToNotificationTargetsArgOptions options;
  options.NoPushNotificationUsers = noPushNotificationUsers;
  // This branch and the single walk below must sort rows by the same rules; a change to one needs
  // the same change in the other, or results would depend on the log level.
  if (logging::DebugEnabled()) {
    // Step by step, so that the debug lines of each conversion are written.
    std::vector<db::NotifyMember> pushMessage, noPushMessage;
    for (const auto& m : members) {
      // withMessage false hides the text for everyone. Otherwise a null AllowPushMessage counts as
      // consent, "1" does too, and any other value hides it.
      bool showsText = withMessage && (!m.AllowPushMessage || *m.AllowPushMessage == "1");
      (showsText ? pushMessage : noPushMessage).push_back(m);
    }
    auto push =
        detail::splitNotifyMember(pushMessage, mentionToAll, mentionMemberIDs, commentTargetUserID);
    auto noPush = detail::splitNotifyMember(noPushMessage, mentionToAll, mentionMemberIDs,
                                            commentTargetUserID);
    target.PushMessageMentionTargets = ConvertToNotificationTargets(push.Mention, options);
    target.NoPushMessageMentionTargets = ConvertToNotificationTargets(noPush.Mention, options);
    target.PushMessageCommentTargets = ConvertToNotificationTargets(push.Comment, options);
    target.NoPushMessageCommentTargets = ConvertToNotificationTargets(noPush.Comment, options);
    target.PushMessageOtherTargets = ConvertToNotificationTargets(push.Others, options);
    target.NoPushMessageOtherTargets = ConvertToNotificationTargets(noPush.Others, options);
    target.AllTargets = ConvertToNotificationTargets(members, options);
    return {target, {}};
  }

  // The same buckets in one walk of the rows, none of them copied: each row
  // goes to its kind's bucket (mentioned, answered, the others; with or
  // without the text) and to AllTargets, in row order as above.
  const std::unordered_set<std::string_view> mentioned(mentionMemberIDs.begin(),
                                                       mentionMemberIDs.end());
  // Each collector has its own record of users seen, so a user can be listed in a bucket and in
  // AllTargets as well. All of them write straight into target.
  Collector pushMention(target.PushMessageMentionTargets, options);
  Collector noPushMention(target.NoPushMessageMentionTargets, options);
  Collector pushComment(target.PushMessageCommentTargets, options);
  Collector noPushComment(target.NoPushMessageCommentTargets, options);
  Collector pushOther(target.PushMessageOtherTargets, options);
  Collector noPushOther(target.NoPushMessageOtherTargets, options);
  Collector all(target.AllTargets, options);
  for (const auto& m : members) {
    const bool showsText = withMessage && (!m.AllowPushMessage || *m.AllowPushMessage == "1");
    // The order of these tests carries the rank used by splitNotifyMember: a mention wins over
    // being the comment's target.
    if (mentionToAll || mentioned.count(m.UserID)) {
      (showsText ? pushMention : noPushMention).add(m);
    } else if (!commentTargetUserID.empty() && m.UserID == commentTargetUserID) {
      (showsText ? pushComment : noPushComment).add(m);
    } else {
      (showsText ? pushOther : noPushOther).add(m);
    }
    // Added whatever the bucket, so AllTargets covers every row.
    all.add(m);
  }
  return {target, {}};
}

Result<NotifyTargets> FetchChatManagerFromChat(const std::string& chatID) {
  auto [members, err] = db::FetchChatManagerToNotify(chatID);
  if (err) {
    return {NotifyTargets{},
            err.AddErrorTrace("failed to fetch chat administrator: chatID:[{}]", chatID)};
  }
  // An empty result is an error here, so a caller that gets no error had at least one manager row,
  // though perhaps no pushable device.
  if (members.empty()) {
    return {NotifyTargets{},
            KTError::Newf("fetched no chat managers for notify targets: chatID:[{}]", chatID)};
  }
  return {ConvertToNotificationTargets(members), {}};
}

}  // namespace kestrova::fanout
