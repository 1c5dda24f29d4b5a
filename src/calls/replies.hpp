// Replies and error texts that the call handlers share.
#pragma once

#include "handling/action.hpp"
#include "handling/binding.hpp"
#include "handling/http.hpp"
#include "handling/reply.hpp"
#include "logging/log.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

#include <string>
#include <string_view>

namespace kestrova::calls {

namespace json = support::json;

// NG with "rs_error_session_unknown": the login session given is unknown,
// expired or of an inactive user.
handling::ActionResult SessionUnknown(const KTError& err, const std::string& sessionID);
// The same as an HTTP answer, logged under the route's path.
void AnswerSessionUnknown(handling::HttpResponse& res, std::string_view path, const KTError& err,
                          const std::string& sessionID);

// "failed to get "name": payload:[...] error:[...]".
KTError FieldError(std::string_view name, const json::value& shown, const KTError& err,
                   std::string_view shownName = "payload");

// The registry's text for a user it does not hold.
KTError MissingUser(const std::string& userID);

// The first steps of every call route: the action line, binding (an NG
// answer, logged under the path, when it fails) and the debug dump.
// False when the route must stop.
template <support::Record T>
bool BindCallRequest(const handling::HttpRequest& req, handling::HttpResponse& res, std::string_view handlerName,
                     std::string_view path, T& params) {
  logging::Infof(handlerName, "----- action type:  {} -----", path);
  if (auto err = handling::BindRequestParameter(req, params)) {
    handling::AnswerBindingFailure(res, err, path);
    return false;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  return true;
}

}  // namespace kestrova::calls
