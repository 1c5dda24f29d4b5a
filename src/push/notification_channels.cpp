/*
 * Turns a localisation key into the name of its Android notification channel. The table is written
 * channel by channel, because that is how it is maintained, and is inverted once into a hash map
 * from key to channel. After that, each lookup is a single exact find in the map, with no lock and
 * no state that changes. A key that no list names falls to a catch-all channel, so a missing entry
 * shows up as a push in the wrong channel and not as an error.
 */
#include "push/notification_channels.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::push {

namespace {

// Built on the first call; the initialisation of a function-local static lets concurrent first
// callers wait for one build. The map is allocated and never deleted, so it stays usable while
// other statics are destroyed at exit. Its views point into string literals, which live as long as
// the process; an entry made from a temporary string would dangle.
const std::unordered_map<std::string_view, std::string_view>& channelByKey() {
  static const auto* table = [] {
    const std::pair<std::string_view, std::vector<std::string_view>> channels[] = {
        {"notification_channel_id_message",
         {"PUSH_MSG_ROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND",
          "PUSH_MSG_ROOM_COMMENT_MESSAGE_SEND", "PUSH_MSG_CONTACT_MESSAGE_SEND",
          "PUSH_MSG_CONTACT_MENTION_MESSAGE_SEND", "PUSH_MSG_CONTACT_COMMENT_MESSAGE_SEND",
          "PUSH_MSG_MYROOM_MESSAGE_SEND", "PUSH_MSG_ROOM_STAMP_SEND", "PUSH_MSG_CONTACT_STAMP_SEND",
          "PUSH_MSG_ROOM_MESSAGE_SEND_WITH_MESSAGE",
          "PUSH_MSG_ROOM_MENTION_MESSAGE_SEND_WITH_MESSAGE",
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
         {"PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_ADD",
          "PUSH_MSG_SYSTEM_NOTIFICATION_ENQUETE_SHARE"}},
        {"notification_channel_id_schedule",
         {"PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_ADD",
          "PUSH_MSG_SYSTEM_NOTIFICATION_SCHEDULE_SHARE"}},
    };
    auto* byKey = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [channel, keys] : channels) {
      // emplace keeps the entry that is already there: a key listed under two channels would
      // silently stay with the upper one.
      for (auto key : keys) byKey->emplace(key, channel);
    }
    return byKey;
  }();
  return *table;
}

}  // namespace

std::string GetNotificationChannelIdFromLockKey(std::string_view key) {
  const auto& table = channelByKey();
  auto it = table.find(key);
  // PUSH_MSG_system_request_call, for example, stands in no list and ends here, while
  // PUSH_MSG_ROOM_INVITE gives notification_channel_id_request.
  if (it == table.end()) return "notification_channel_id_other";
  return std::string(it->second);
}

}  // namespace kestrova::push
