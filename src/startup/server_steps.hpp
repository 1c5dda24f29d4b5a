// The steps of Execute after set-up, each owned by the folder it names.
// Execute calls them in this order; each fills in its own body in
// server_steps.cpp.
#pragma once

#include "services/services.hpp"
#include "startup/drain.hpp"
#include "support/kt_error.hpp"

namespace kestrova::startup {

// Opens the database pool from the "DB" block (host, port, user, password,
// name). An error ends the process with "DB access preparation error".
KTError OpenDatabase();

// Builds the outbound HTTP clients and, when node.proxy is in use, puts the
// proxy on the process-wide default transport.
void BuildOutboundClients();

// Builds the services the server runs with, sized by the configuration in
// force: the task pools (node.limits.task_queue) and push dispatch with the
// APNs and FCM senders, whose answers are handled on the push pool; one
// line for each platform that cannot be sent to. They live to the end of
// the process: exiting does not wait for queued work. After
// BuildOutboundClients: the credential check builds the APNs client, which
// takes the default transport's proxy.
const services::Services& BuildServices();

// Assembles the listener, router and hub on the services and serves until
// the listener returns. An error is logged as "server is down with error";
// either way the process then ends with status 0.
KTError AssembleAndRunServer(const services::Services& services, Serving& serving);

}  // namespace kestrova::startup
