// The reply envelope shared by the WebSocket actions and the HTTP API:
// "result" "ok" or "ng", "error" with an error's text, "error_no" where a
// handler sets one; the dispatcher adds "_msgID".
#pragma once

#include "logging/log.hpp"
#include "handling/action.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

#include <optional>
#include <utility>

namespace kestrova::handling {

namespace json = support::json;
using Reply = std::optional<json::object>;

json::object CreateNGResponse(const KTError& err, Reply reply = std::nullopt);
json::object CreateOKResponse(Reply reply = std::nullopt);

// Logs err (when there is one) under name with the message, then builds
// the envelope. The OK form keeps "ok" whatever the error.
template <class... Args>
json::object CreateNGResponseWithLog(const KTError& err, Reply reply, std::string_view name,
                                     fmt::format_string<Args...> f, Args&&... args) {
  if (err) logging::Errorf(name, err, f, std::forward<Args>(args)...);
  return CreateNGResponse(err, std::move(reply));
}

template <class... Args>
json::object CreateOKResponseWithLog(const KTError& err, Reply reply, std::string_view name,
                                     fmt::format_string<Args...> f, Args&&... args) {
  if (err) logging::Errorf(name, err, f, std::forward<Args>(args)...);
  return CreateOKResponse(std::move(reply));
}

// The usual handler return forms.
inline handling::ActionResult CreateNGResponseWithError(const KTError& err,
                                                        Reply reply = std::nullopt) {
  return {CreateNGResponse(err, std::move(reply)), err};
}
inline handling::ActionResult CreateOKResponseWithError(Reply reply, const KTError& err) {
  return {CreateOKResponse(std::move(reply)), err};
}

}  // namespace kestrova::handling
