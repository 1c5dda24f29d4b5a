// JSON text decoded into records (DecodeRecord), then encoded again
// (EncodeRecord) and rendered (PlusV), the path every request body, peer
// message and configuration file takes.
//
// Decoding may fail; nothing may crash. What EncodeRecord writes must be
// JSON, and for a record of plain fields (no lenient MaybeStringArray) it
// must read back into the same record: encode, decode into a fresh record,
// encode again gives the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat/message_requests.hpp"
#include "config/config.hpp"
#include "fanout/notification_targets.hpp"
#include "fuzz_support.hpp"
#include "handling/requests.hpp"
#include "support/json.hpp"
#include "support/record.hpp"

namespace {

namespace support = kestrova::support;
using support::JsonNumber;
using support::OmitEmpty;

struct Leaf {
  std::string Name;
  JsonNumber Count;
  std::optional<bool> On;
  KT_RECORD(Leaf, KT_FIELD(Name, "name"), KT_FIELD(Count, "count", OmitEmpty), KT_FIELD(On, "on"))
};

// Every kind of field the record tables handle, nested.
struct Everything {
  std::string Text;
  bool Flag = false;
  int Small = 0;
  std::int64_t Big = 0;
  double Real = 0;
  JsonNumber Number;
  support::MaybeStringArray Lenient;
  std::optional<JsonNumber> MaybeNumber;
  std::optional<std::vector<std::optional<JsonNumber>>> Numbers;
  std::vector<std::string> Texts;
  std::vector<Leaf> Leaves;
  std::optional<Leaf> MaybeLeaf;
  std::map<std::string, Leaf> ByName;
  std::map<std::string, std::vector<JsonNumber>> Lists;
  support::json::value Any;
  support::json::object Object;
  KT_RECORD(Everything, KT_FIELD(Text, "text"), KT_FIELD(Flag, "flag"), KT_FIELD(Small, "small"),
            KT_FIELD(Big, "big"), KT_FIELD(Real, "real"), KT_FIELD(Number, "number"),
            KT_FIELD(Lenient, "lenient"), KT_FIELD(MaybeNumber, "maybe_number", OmitEmpty),
            KT_FIELD(Numbers, "numbers"), KT_FIELD(Texts, "texts", OmitEmpty),
            KT_FIELD(Leaves, "leaves"), KT_FIELD(MaybeLeaf, "maybe_leaf", OmitEmpty),
            KT_FIELD(ByName, "by_name"), KT_FIELD(Lists, "lists", OmitEmpty), KT_FIELD(Any, "any"),
            KT_FIELD(Object, "object"))
};

template <class T>
std::string decodeAndEncode(std::string_view text) {
  T rec{};
  kestrova::KTError err = support::DecodeRecord(text, rec);
  if (err) (void)err.Error();
  std::string encoded = support::EncodeRecord(rec);
  auto parsed = support::Parse(encoded);
  KT_FUZZ_CHECK(!parsed.err && parsed.value.is_object(), encoded);
  (void)support::PlusV(rec);
  return encoded;
}

// Plain records survive a trip through their own JSON.
template <class T>
void roundTrip(std::string_view text) {
  std::string once = decodeAndEncode<T>(text);
  T again{};
  kestrova::KTError err = support::DecodeRecord(once, again);
  KT_FUZZ_CHECK(!err, err.Error() + "\n" + once);
  std::string twice = support::EncodeRecord(again);
  KT_FUZZ_CHECK(once == twice, once + "\n" + twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<kestrova::config::ConfigJSON>(text);
  roundTrip<kestrova::fanout::NotifyTargets>(text);
  roundTrip<kestrova::handling::ContactApprovalMySelfParameter>(text);
  (void)decodeAndEncode<Everything>(text);
  (void)decodeAndEncode<kestrova::handling::GetConnectStateRequestParameter>(text);
  // The new-message requests, as the main application and peers send them.
  (void)decodeAndEncode<kestrova::chat::AddMessageReceiveParameter>(text);
  (void)decodeAndEncode<kestrova::chat::NoSessionAddMassageParameterChatData>(text);
  (void)decodeAndEncode<kestrova::chat::MessageMultiPostReceiveParameter>(text);

  // The lenient list on its own: any JSON value reads as some list.
  auto lenient = support::DecodeMaybeStringArray(text);
  (void)support::PlusV(lenient);
  return 0;
}
