#include "startup/server_steps.hpp"

#include "config/config.hpp"
#include "db/pool.hpp"
#include "operations/metrics_endpoint.hpp"
#include "routes/http_routes.hpp"
#include "routes/ws_dispatch.hpp"
#include "outbound/client.hpp"
#include "push/platform_push_sender.hpp"
#include "realtime/server.hpp"
#include "startup/drain.hpp"
#include "startup/execute.hpp"

#include <algorithm>

namespace kestrova::startup {

// Database pool (db folder): config::GetDB() gives dbs, dbport, dbuser,
// dbpwd and dbname, in the order the pool's Open takes them.
KTError OpenDatabase() {
  const auto& db = config::GetDB();
  if (!db) return KTError::New("the DB settings are missing");
  auto limits = db::kPoolLimits;
  // Kept idle connections save each fan-out a backend's start and its
  // authentication; never more than the pool may open.
  limits.MaxIdle = std::min(config::GetLimits().DBIdleConnections, limits.MaxOpen);
  return db::OpenWithLimits(db->DBHost, static_cast<int>(db->DBPort.Value), db->DBUser, db->DBPassword,
                            db->DBName, limits);
}

// Outbound HTTP (outbound folder): the clients' SetUp, then the proxy on
// the default transport when config::IsUseProxy(). The push senders come
// last: their clients take the proxy when the first push builds them.
void BuildOutboundClients() {
  outbound::SetUp();
  if (config::IsUseProxy()) {
    outbound::SetDefaultTransport(outbound::ConfigureProxyTransport(outbound::DefaultTransport()));
  }
  auto pushes = std::make_shared<push::PlatformPushSender>();
  pushes->ReportCredentials();
  push::SetPushSender(std::move(pushes));
}

// Listener and route tables (realtime and routes folders): New, then Run, sized
// by ThreadLimit() I/O threads.
KTError AssembleAndRunServer() {
  std::shared_ptr<realtime::Server> server = realtime::Server::New(ThreadLimit());
  routes::SetUpRouter(server->GetRouter());
  server->SetWsHandlers(routes::WebSocketHandlers());
  // Operations: the series read at a scrape, systemd's readiness once the
  // port is bound, and the server made reachable for a graceful stop.
  static auto metricsRegistrations = operations::RegisterServerMetrics();
  server->SetOnListening(NotifyReady);
  SetServing(server);
  return server->Run();
}

}  // namespace kestrova::startup
