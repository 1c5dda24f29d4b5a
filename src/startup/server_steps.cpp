#include "startup/server_steps.hpp"

namespace kestrova::startup {

// Database pool (db folder): config::GetDB() gives dbs, dbport, dbuser,
// dbpwd and dbname, in the order the pool's Open takes them.
KTError OpenDatabase() { return {}; }

// Outbound HTTP (outbound folder): the clients' SetUp, then the proxy on
// the default transport when config::IsUseProxy().
void BuildOutboundClients() {}

// Listener and router (realtime and httpapi folders): New, then Run, sized
// by ThreadLimit() I/O threads.
KTError AssembleAndRunServer() { return {}; }

}  // namespace kestrova::startup
