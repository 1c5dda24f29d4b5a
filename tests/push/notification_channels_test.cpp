// The Android channel of every key.
#include "push/notification_channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::push {
namespace {

// One channel together with the keys that must lead to it. The expected answers are written out in
// full, so a key moved to another channel in the code fails here until its row is moved too.
struct ChannelCase {
  std::string channel;
  std::vector<std::string> keys;
};

// Every key that has a channel, and keys that must fall to the other channel.
const std::vector<ChannelCase> channels = {
    {"notification_channel_id_message",
     {"PUSH_MSG_ROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND",
      "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND", "PUSH_MSG_CONTACT_MESSAGE_SEND",
      "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND", "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND",
      "PUSH_MSG_MYROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_STAMP_SEND", "PUSH_MSG_CONTACT_STAMP_SEND",
      "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_MYROOM_MESSAGE_SEND_WITH_MESSAGE"}},
    {"notification_channel_id_request",
     {"PUSH_MSG_ROOM_INVITE", "PUSH_MSG_ROOM_REQUEST", "PUSH_MSG_CONTACT_REQUEST",
      "PUSH_MSG_CONTACT_APPD", "PUSH_MSG_contact_system"}},
    {"notification_channel_id_system_message",
     {"PUSH_MSG_SYSTEM_ERROR", "PUSH_MSG_system_start_talk", "PUSH_MSG_system_cancel_call",
      "PUSH_MSG_ROOM_SETTING_CHANGE", "PUSH_MSG_system_external_notice",
      "PUSH_MSG_system_external_notice_plain", "PUSH_MSG_FAILED_SEND_RESERVATION",
      "PUSH_MSG_system_regist_invited_user", "PUSH_MSG_system_notification_by_admin",
      "PUSH_MSG_system_notification_to_contact_by_admin",
      "PUSH_MSG_system_notification_to_room_member_by_admin",
      "PUSH_MSG_system_notification_to_room_manager_by_admin",
      "PUSH_MSG_SYSTEM_NOTIFICATION_MEMBER_ADD"}},
    {"notification_channel_id_alarm",
     {"PUSH_MSG_system_alarm_todo", "PUSH_MSG_system_alarm_schedule"}},
    {"notification_channel_id_reminder", {"PUSH_MSG_system_alarm_reminder"}},
    {"notification_channel_id_file",
     {"PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD", "PUSH_MSG_SYSTEM_NOTIFICATION_FILE_SHARE"}},
    {"notification_channel_id_information", {"PUSH_MSG_SYSTEM_NOTIFICATION_INFO_ADD"}},
    {"notification_channel_id_task",
     {"PUSH_MSG_SYSTEM_NOTIFICATION_TASK_ADD", "PUSH_MSG_SYSTEM_NOTIFICATION_TASK_SHARE"}},
    {"notification_channel_id_topic",
     {"PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_ADD", "PUSH_MSG_SYSTEM_NOTIFICATION_TOPIC_SHARE"}},
    {"notification_channel_id_equete",
     {"PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_ADD", "PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_SHARE"}},
    {"notification_channel_id_schedule",
     {"PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_ADD", "PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_SHARE"}},
    {"notification_channel_id_other",
     {"PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND", "PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND",
      "PUSH_MSG_ROOM_FORWARD_MESSAGE_SEND_WITH_MESSAGE",
      "PUSH_MSG_CONTACT_FORWARD_MESSAGE_SEND_WITH_MESSAGE", "PUSH_MSG_MESSAGE_MULTI_POST",
      "PUSH_MSG_MESSAGE_MULTI_POST_WITH_MESSAGE", "PUSH_MSG_system_request_call",
      "PUSH_MSG_contact_request",  // a key built from notice and data type
      // the same keys in the other case are other keys
      "PUSH_MSG_system_error", "PUSH_MSG_SYSTEM_ALARM_REMINDER", "PUSH_MSG_room_invite",
      "PUSH_MSG_SYSTEM_NOTIFICATION_FILE_ADD ", "", "PUSH_MSG_"}},
};

// Keys are matched whole and with their case. PUSH_MSG_CONTACT_REQUEST belongs to the request
// channel while PUSH_MSG_contact_request falls to the other channel, and so does a known key with
// a blank at its end. Neither a shared beginning nor the ending _WITH_MESSAGE decides:
// ROOM_MESSAGE_SEND and ROOM_FORWARD_MESSAGE_SEND part ways with or without it.
TEST(NotificationChannelTest, EveryKeyGetsItsChannel) {
  // An unknown or empty key is no error; it gets the other channel. A new key that nobody assigns
  // therefore goes there silently, and only a row in this table would show it.
  for (const auto& c : channels) {
    for (const auto& k : c.keys) {
      // EXPECT lets the loop go on, so one run lists every key that is wrong. The brackets in the
      // message make an empty key or a blank at the end visible.
      EXPECT_EQ(GetNotificationChannelIdFromLockKey(k), c.channel) << "key [" << k << "]";
    }
  }
}

}  // namespace
}  // namespace kestrova::push
