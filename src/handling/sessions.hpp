// The login-session check of the handlers.
#pragma once

#include "db/records.hpp"
#include "support/kt_error.hpp"

#include <string>

namespace kestrova::handling {

// db::FetchSession, and when the session exists but may not be used (an
// inactive user, an expired session) the registry forgets what it holds
// for it: the whole user, or the user's expired sessions. Takes the
// registry's write lock: call with no registry view held.
Result<db::Session> FetchSession(const std::string& sessionID);

}  // namespace kestrova::handling
