// The Android notification channel of a localisation key. The channels are
// the apps' own: a user can silence each of them on the phone, so every key
// must land in the channel its notifications belong to.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::push {

// The Android notification channel of a key; "notification_channel_id_other"
// for a key of no channel. Keys match exactly, case included.
std::string GetNotificationChannelIdFromLockKey(std::string_view key);

}  // namespace kestrova::push
