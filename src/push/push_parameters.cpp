/*
 * Fills and encodes the records that pushes carry, and holds the list of keys whose notifications
 * show message text. The encoders work in place on the record they are called on.
 */
#include "push/push_parameters.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace kestrova::push {

namespace {

// Not idempotent: "Hi" becomes "SGk=", and a second call would encode that text again. Call each
// encoder once per record.
void encodeEach(std::vector<std::string>& texts) {
  for (auto& text : texts) text = support::Base64Encode(text);
}

}  // namespace

SendParameterForPushNotification PushContextFromFrame(const support::json::object& frame) {
  SendParameterForPushNotification params;
  // The pointer is null for an absent key, so both checks are needed before the text is read.
  auto take = [&frame](std::string_view key, std::string& field) {
    const auto* v = frame.if_contains(key);
    if (v && v->is_string()) field = std::string(v->get_string());
  };
  take("chat_id", params.ChatID);
  take("chat_type", params.ChatType);
  take("new_notice", params.NewNoticeType);
  // CollapseID prefers this field: a frame with chat_id "a" and contact_id "b" collapses under
  // "b".
  take("contact_id", params.ContactChatId);
  take("from_user_name", params.CallUserName);
  take("from_user_photo", params.CallUserPhoto);
  return params;
}

void SendParameterCommonAps::EncodeTitle() { Title = support::Base64Encode(Title); }

void SendParameterCommonAps::EncodeSubTitle() { SubTitle = support::Base64Encode(SubTitle); }

void SendParameterCommonAps::EncodeLocArgs() {
  // A list that was never set stays unset, which keeps it null in the JSON instead of an empty
  // array.
  if (LocArgs) encodeEach(*LocArgs);
}

void SendParameterCommonAps::EncodeTitleLocArgs() { encodeEach(TitleLocArgs); }

const std::vector<std::string_view>& MessageTextKeys() {
  static const std::vector<std::string_view> keys = {
      "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE",
  };
  return keys;
}

bool IsMessageTextKey(std::string_view key) {
  const auto& keys = MessageTextKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace kestrova::push
