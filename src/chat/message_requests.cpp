/*
 * Turns the JSON text of a chat list into typed entries, stopping at the first value of the wrong
 * kind. A failure returns an empty list with the error, so callers never see the entries read
 * before it.
 */
#include "chat/message_requests.hpp"

#include <fmt/format.h>

namespace kestrova::chat {

Result<std::vector<NoSessionAddMassageParameterChatData>> DecodeChatDataList(
    std::string_view text) {
  using Entry = NoSessionAddMassageParameterChatData;
  auto [value, err] = support::Parse(text);
  if (err) return {{}, err};
  std::vector<Entry> entries;
  if (value.is_null()) return {std::move(entries), {}};
  if (!value.is_array()) {
    return {{},
            KTError::Newf("json: cannot unmarshal {} into Go value of type []{}",
                          support::KindName(value), Entry::RecordName)};
  }
  const auto& array = value.get_array();
  entries.reserve(array.size());
  for (const auto& item : array) {
    Entry entry;
    // A null element still adds an entry, with every field at its default, so [null, {}] gives two
    // entries and the positions match the text.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return {{},
                KTError::Newf("json: cannot unmarshal {} into Go value of type {}",
                              support::KindName(item), Entry::RecordName)};
      }
      if (auto derr = support::DecodeRecordObject(item.get_object(), entry)) {
        return {{}, KTError::New(derr.message)};
      }
    }
    entries.push_back(std::move(entry));
  }
  return {std::move(entries), {}};
}

}  // namespace kestrova::chat
