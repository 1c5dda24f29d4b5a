/*
 * Fetches a login session and, when the lookup fails with a session fault, clears the matching
 * registry entries before returning the error with an empty session.
 */
#include "handling/sessions.hpp"

#include "db/queries.hpp"
#include "registry/registry.hpp"

namespace kestrova::handling {

Result<db::Session> FetchSession(const std::string& sessionID) {
  auto found = db::FetchSession(sessionID);
  if (!found.err || found.value.Fault == db::SessionFault::None) return found;
  {
    // The inner block ends the view, and with it the write lock, before the return.
    registry::WriteView view;
    if (found.value.Fault == db::SessionFault::InactiveUser) {
      view.Delete(found.value.UserID, "", "");
    } else {
      view.DeleteExpiredSession(found.value.UserID);
    }
  }
  return {db::Session{}, found.err};
}

}  // namespace kestrova::handling
