// A request body and query string bound to parameter records, the way the
// HTTP routes bind them: JSON, URL-encoded and multipart bodies, with the
// query's values added.
//
// Input: byte 0 picks the Content-Type (bits 0-1: JSON, URL-encoded form,
// multipart form, none; bit 2: a spelling with parameters or odd case;
// bit 3: the body failed to arrive whole; bit 4: the query doubles as the
// Cookie header); byte 1 is the length of the query; the rest is the body.
// A multipart body's boundary is what its first line names.
//
// Binding may fail, but must neither crash nor throw, and the error it
// builds (with the masked raw body) must render.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "fanout/notification_targets.hpp"
#include "fuzz_support.hpp"
#include "handling/binding.hpp"
#include "handling/requests.hpp"

namespace {

using kestrova::KTError;
using kestrova::handling::HttpRequest;
namespace support = kestrova::support;

// A record with every kind of field binding knows, beside the real ones
// (which are mostly texts and flags).
struct Scalars {
  std::string Text;
  std::int64_t Number = 0;
  int Small = 0;
  double Ratio = 0;
  bool Flag = false;
  support::JsonNumber ID;
  KT_RECORD(Scalars, KT_FIELD(Text, "text"), KT_FIELD(Number, "number"), KT_FIELD(Small, "small"),
            KT_FIELD(Ratio, "ratio"), KT_FIELD(Flag, "flag"), KT_FIELD(ID, "id"))
};

struct EveryField {
  std::string SessionID;
  support::JsonNumber ChatID;
  std::optional<int> Limit;
  std::optional<std::string> Note;
  std::vector<std::string> UserIDs;
  std::vector<support::JsonNumber> MessageIDs;
  std::vector<bool> Flags;
  support::MaybeStringArray Targets;
  std::optional<Scalars> Inner;
  std::vector<Scalars> Items;
  std::map<std::string, int> Counts;
  support::json::value Extra;
  support::json::object Options;
  KT_RECORD(EveryField, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(ChatID, "chat_id", support::OmitEmpty),
            KT_FIELD(Limit, "limit", support::OmitEmpty), KT_FIELD(Note, "note"),
            KT_FIELD(UserIDs, "user_id"), KT_FIELD(MessageIDs, "message_id"),
            KT_FIELD(Flags, "flags"), KT_FIELD(Targets, "targets"),
            KT_FIELD(Inner, "inner", support::OmitEmpty), KT_FIELD(Items, "items"),
            KT_FIELD(Counts, "counts"), KT_FIELD(Extra, "extra"), KT_FIELD(Options, "options"))
};

template <class T>
void bind(const HttpRequest& req) {
  T rec{};
  KTError err = kestrova::handling::BindRequestParameter(req, rec);
  if (err) {
    std::string text = err.Error();
    KT_FUZZ_CHECK(!text.empty(), "an error without a message");
  }
  (void)support::PlusV(rec);
}

constexpr const char* types[2][4] = {
    {"application/json", "application/x-www-form-urlencoded",
     "multipart/form-data; boundary=", nullptr},
    {"Application/JSON; charset=utf-8", "application/x-www-form-urlencoded; charset=UTF-8",
     "multipart/form-data; charset=utf-8; boundary=\"", "text/plain"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view query = rest.substr(0, data[1]);
  std::string_view body = rest.substr(query.size());

  HttpRequest req;
  req.Method = "POST";
  req.Path = "/notify";
  req.Proto = "HTTP/1.1";
  req.Query = std::string(query);
  req.Body = std::string(body);
  req.RemoteIP = "127.0.0.1";
  int kind = mode & 3;
  bool variant = (mode & 4) != 0;
  if (const char* type = types[variant][kind]) {
    std::string value = type;
    if (kind == 2) {
      std::string_view boundary = "kestrova";
      if (body.starts_with("--")) boundary = body.substr(2, body.find("\r\n") - 2);
      value += boundary;
      if (variant) value += '"';
    }
    req.Headers.emplace_back("Content-Type", std::move(value));
  }
  req.Headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (mode & 8) req.BodyError = "http: request body too large";
  if (mode & 16) req.Headers.emplace_back("Cookie", std::string(query));

  bind<kestrova::handling::GetConnectStateRequestParameter>(req);
  bind<kestrova::handling::ContactApprovalMySelfParameter>(req);
  bind<kestrova::handling::MessageReadMyselfParameter>(req);
  bind<kestrova::fanout::ConvertToNotificationTargetsArgOptions>(req);
  bind<kestrova::config::ConfigNode>(req);
  bind<EveryField>(req);

  auto form = kestrova::handling::detail::formValues(req);
  if (!form.err) {
    for (const auto& [key, values] : form.value) KT_FUZZ_CHECK(!values.empty(), key);
  }
  auto raw = kestrova::handling::ReadBodyForString(req);
  KT_FUZZ_CHECK(!raw.err && raw.value == body, "the declared length is the body's");
  (void)kestrova::handling::SessionCookie(req);
  return 0;
}
