// The steps of Execute after set-up, each owned by the folder it names.
// Execute calls them in this order; each fills in its own body in
// server_steps.cpp.
#pragma once

#include "support/kt_error.hpp"

namespace kestrova::startup {

// Opens the database pool from the "DB" block (host, port, user, password,
// name). An error ends the process with "DB access preparation error".
KTError OpenDatabase();

// Builds the outbound HTTP clients and, when node.proxy is in use, puts the
// proxy on the process-wide default transport; installs the APNs and FCM
// senders.
void BuildOutboundClients();

// Assembles the listener, router and hub and serves until the listener
// returns. An error is logged as "server is down with error"; either way the
// process then ends with status 0.
KTError AssembleAndRunServer();

}  // namespace kestrova::startup
