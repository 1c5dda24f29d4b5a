/*
 * Builds the refusals and error texts that the call handlers share, so that one failure carries
 * the same error number over WebSocket and HTTP.
 */
#include "calls/replies.hpp"

namespace kestrova::calls {

handling::ActionResult SessionUnknown(const KTError& err, const std::string& sessionID) {
  auto traced = err.AddErrorTrace("failed to fetch session information: sessionID:[{}]", sessionID);
  return handling::CreateNGResponseWithError(traced, json::object{{"error_no", "rs_error_session_unknown"}});
}

void AnswerSessionUnknown(handling::HttpResponse& res, std::string_view path, const KTError& err,
                          const std::string& sessionID) {
  // The explanation goes into the log line here, and the reply is built from the bare err;
  // SessionUnknown adds it to the error instead, for its caller to pass on.
  logging::Errorf(path, err, "failed to fetch session information: sessionID:[{}]", sessionID);
  res.JSON(200, handling::CreateNGResponse(err, json::object{{"error_no", "rs_error_session_unknown"}}));
}

KTError FieldError(std::string_view name, const json::value& shown, const KTError& err, std::string_view shownName) {
  return KTError::Newf("failed to get \"{}\": {}:[{}] error:[{}]", name, shownName, support::PlusV(shown),
                       err.Error());
}

KTError MissingUser(const std::string& userID) {
  return KTError::Newf("user information for this ID[{}] does not exist", userID);
}

}  // namespace kestrova::calls
