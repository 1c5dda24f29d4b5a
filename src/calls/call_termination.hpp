// The end of the call a closing socket carried.
#pragma once

#include <string>

#include "calls/after_release.hpp"
#include "registry/registry.hpp"
#include "registry/socket.hpp"
#include "support/kt_error.hpp"

namespace kestrova::calls {

// What the call-termination sequence carries from one registry view to
// the next. A callee's socket that closes while ringing declines the call
// in its session's name, which wants two database look-ups (the session,
// and whether the caller is connected here); they are made with no view
// held, between two runs of the sequence.
struct CallTermination {
  explicit CallTermination(const services::Services& services) : after(services) {}

  bool prepared = false;
  int preparations = 0;
  std::string callerURL;  // the caller's origin URL the look-ups were made for
  KTError sessionErr;     // the closing socket's login session, as the database sees it
  bool callerIsLocal = false;
  // Log lines and posts to other servers, run once the view is released.
  AfterRelease after;
};

// The disconnect hook: ends the call of a socket that has the keys
// "userId", "session_id" and "socketId", under the write view and before
// the socket leaves the registry. Returns false, having changed nothing,
// when it needs PrepareCallTermination first; the caller then lets the view
// go, prepares, and runs it again under a new view. Once it returns true,
// the caller removes the socket and, with the view released, runs
// state.after.
bool TerminateCallSequence(registry::WriteView& view, const registry::SocketPtr& socket,
                           CallTermination& state);

// The database look-ups of a ringing callee's decline; no view may be held.
// Never throws: whatever happens, the next run of the sequence completes.
void PrepareCallTermination(const registry::SocketPtr& socket, CallTermination& state);

}  // namespace kestrova::calls
