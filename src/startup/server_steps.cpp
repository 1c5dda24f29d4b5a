#include "startup/server_steps.hpp"

#include "config/config.hpp"
#include "db/pool.hpp"
#include "httpapi/router.hpp"
#include "outbound/client.hpp"
#include "realtime/server.hpp"
#include "startup/execute.hpp"

namespace kestrova::startup {

// Database pool (db folder): config::GetDB() gives dbs, dbport, dbuser,
// dbpwd and dbname, in the order the pool's Open takes them.
KTError OpenDatabase() {
  const auto& db = config::GetDB();
  if (!db) return KTError::New("the DB settings are missing");
  return db::Open(db->DBHost, static_cast<int>(db->DBPort.Value), db->DBUser, db->DBPassword,
                  db->DBName);
}

// Outbound HTTP (outbound folder): the clients' SetUp, then the proxy on
// the default transport when config::IsUseProxy().
void BuildOutboundClients() {
  outbound::SetUp();
  if (config::IsUseProxy()) {
    outbound::SetDefaultTransport(outbound::ConfigureProxyTransport(outbound::DefaultTransport()));
  }
}

// Listener and router (realtime and httpapi folders): New, then Run, sized
// by ThreadLimit() I/O threads.
KTError AssembleAndRunServer() {
  auto server = realtime::Server::New(ThreadLimit());
  httpapi::SetUpRouter(server->GetRouter());
  return server->Run();
}

}  // namespace kestrova::startup
