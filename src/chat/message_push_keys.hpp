// Which localisation key and arguments a new message's pushes carry. Push
// itself only carries a key and its arguments; the rules that pick them
// from a message are the chat's.
#pragma once

#include <string>
#include <vector>

#include "chat/message_requests.hpp"

namespace kestrova::chat {

// The keys of one new message for its three groups of members. An empty key
// means no push (and, for Key, no notification text) for that group.
struct AddMessagePushKeys {
  std::string Key;         // the other members
  std::string MentionKey;  // mentioned members
  std::string CommentKey;  // the member the message answers

  bool operator==(const AddMessagePushKeys&) const = default;
};

// The keys for members whose pushes may show the message text. Keys of
// plain text messages get the suffix "_WITH_MESSAGE" when the message has
// text. isMention and isComment: whether mention and comment keys are wanted.
AddMessagePushKeys GetPushNotificationKeyForAddMessage(bool isMention, bool isComment,
                                                       const AddMessageReceiveParameter& request);

// The keys for members whose pushes may not show the text; all empty unless
// the message is a text message with text, or a forwarded message.
AddMessagePushKeys GetNoMessagePushNotificationKeyForAddMessage(
    bool isMention, bool isComment, const AddMessageReceiveParameter& request);

// The localisation arguments of a new message's push. withMessage: the
// message text may be among them.
std::vector<std::string> GetPushNotificationMessageArg(bool withMessage,
                                                       const AddMessageReceiveParameter& request);

}  // namespace kestrova::chat
