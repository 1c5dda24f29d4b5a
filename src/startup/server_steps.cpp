#include "startup/server_steps.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "db/pool.hpp"
#include "operations/metrics_endpoint.hpp"
#include "outbound/client.hpp"
#include "push/platform_push_sender.hpp"
#include "realtime/server.hpp"
#include "routes/http_routes.hpp"
#include "routes/ws_dispatch.hpp"
#include "startup/drain.hpp"
#include "startup/execute.hpp"

namespace kestrova::startup {

// Database pool (db folder): config::GetDB() gives dbs, dbport, dbuser,
// dbpwd and dbname, in the order the pool's Open takes them.
KTError OpenDatabase() {
  const auto& db = config::GetDB();
  if (!db) return KTError::New("the DB settings are missing");
  auto limits = db::DefaultPoolLimits;
  // Kept idle connections save each fan-out a backend's start and its
  // authentication; never more than the pool may open.
  limits.MaxIdle = std::min(config::GetLimits().DBIdleConnections, limits.MaxOpen);
  return db::OpenWithLimits(db->DBHost, static_cast<int>(db->DBPort.Value), db->DBUser,
                            db->DBPassword, db->DBName, limits);
}

namespace {

// Workers of the default task pool: handlers wait on the database and on
// other servers, so there are many more than cores.
constexpr std::size_t DefaultTaskThreads = 64;

// What the services refer to, built once and never destroyed. The push
// senders' clients are built by the first push that needs them, so they
// take the proxy BuildOutboundClients puts on the default transport.
struct Built {
  tasks::Pools tasks;
  std::shared_ptr<push::PlatformPushSender> platforms =
      std::make_shared<push::PlatformPushSender>(tasks.Push());
  push::Dispatcher pushes{tasks.Push(), platforms};
  services::Services services{tasks, pushes};

  explicit Built(tasks::Pools::Sizes sizes) : tasks(sizes) {}
};

}  // namespace

const services::Services& BuildServices() {
  tasks::Pools::Sizes sizes;
  sizes.defaultThreads = DefaultTaskThreads;
  sizes.maxQueued = config::GetLimits().TaskQueue;
  static const auto* built = new Built(sizes);
  built->platforms->ReportCredentials();
  return built->services;
}

// Outbound HTTP (outbound folder): the clients' SetUp, then the proxy on
// the default transport when config::IsUseProxy().
void BuildOutboundClients() {
  outbound::SetUp();
  if (config::IsUseProxy()) {
    outbound::SetDefaultTransport(outbound::ConfigureProxyTransport(outbound::DefaultTransport()));
  }
}

// Listener and route tables (realtime and routes folders): New, then Run, sized
// by ThreadLimit() I/O threads.
KTError AssembleAndRunServer(const services::Services& services, Serving& serving) {
  std::shared_ptr<realtime::Server> server = realtime::Server::New(ThreadLimit(), services.tasks);
  routes::SetUpRouter(server->GetRouter(), services, server->Drain());
  server->SetWsHandlers(routes::WebSocketHandlers(services));
  // Operations: the series read at a scrape, systemd's readiness once the
  // port is bound, and the server made reachable for a graceful stop.
  static auto metricsRegistrations = operations::RegisterServerMetrics(services.tasks);
  server->SetOnListening(NotifyReady);
  serving.Set(server);
  return server->Run();
}

}  // namespace kestrova::startup
